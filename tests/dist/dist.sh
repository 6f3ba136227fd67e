#!/usr/bin/env bash
# The program as users get it: the install tree, the .deb, lintian, and starting the program
# from the extracted package, also as another user.
# Usage: dist.sh install|deb|lintian|run|icon BUILD_DIR PACKAGE_DIR VERSION
set -euo pipefail

step=$1 build=$2 package_dir=$3 version=$4
arch=$(dpkg --print-architecture)
deb=$package_dir/blobinserts_${version}_${arch}.deb
nobody=65534

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

is_gone() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ]
}

scratch_dirs=()
pids=() # started and not yet waited for
forget() {
    local keep=() pid
    for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
    pids=("${keep[@]}")
}
cleanup() {
    local pid i
    # TERM first: a killed Xvfb leaves its lock file and socket behind.
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for ((i = 0; i < 50; i++)); do
            is_gone "$pid" && break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    ((${#scratch_dirs[@]} == 0)) || rm -rf "${scratch_dirs[@]}"
}
trap cleanup EXIT

# A fresh folder, in the variable named $1, that another user may enter (for the runs as
# $nobody). Not through $(...): the subshell would lose it for the cleanup.
scratch() {
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/blobinserts-dist.XXXXXX")
    chmod 755 "$dir"
    scratch_dirs+=("$dir")
    printf -v "$1" %s "$dir"
}

need() {
    command -v "$1" >/dev/null || fail "$1 is missing (Debian package $2; bash .ci/deps --test)"
}

# The package's program, in $program, from the package unpacked into a scratch root.
extract_program() {
    [ -f "$deb" ] || fail "no $deb"
    local base
    scratch base
    dpkg-deb -x "$deb" "$base/root"
    program=$base/root/usr/bin/blobinserts
}

check_install() {
    need desktop-file-validate desktop-file-utils
    need appstreamcli appstream
    need man man-db
    local base root usr
    scratch base
    root=$base/root
    DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
    usr=$root/usr

    # Only the program: no test or benchmark executables.
    local expected files
    expected=$(cat <<'EOF'
./usr/bin/blobinserts
./usr/share/applications/blobinserts.desktop
./usr/share/doc/blobinserts/changelog.gz
./usr/share/doc/blobinserts/copyright
./usr/share/icons/hicolor/128x128/apps/blobinserts.png
./usr/share/icons/hicolor/16x16/apps/blobinserts.png
./usr/share/icons/hicolor/256x256/apps/blobinserts.png
./usr/share/icons/hicolor/32x32/apps/blobinserts.png
./usr/share/icons/hicolor/48x48/apps/blobinserts.png
./usr/share/icons/hicolor/64x64/apps/blobinserts.png
./usr/share/icons/hicolor/scalable/apps/blobinserts.svg
./usr/share/man/man1/blobinserts.1.gz
./usr/share/metainfo/org.blobinserts.blobinserts.metainfo.xml
EOF
    )
    files=$(cd "$root" && find . -type f)
    diff -u <(sort <<<"$expected") <(sort <<<"$files") ||
        fail "the installed files differ from the expected ones (above)"

    local png size
    for png in "$usr"/share/icons/hicolor/*x*/apps/blobinserts.png; do
        size=$(basename "$(dirname "$(dirname "$png")")")
        file -b "$png" | grep -q "^PNG image data, ${size/x/ x }," ||
            fail "$png is not a ${size} PNG: $(file -b "$png")"
    done

    local desktop=$usr/share/applications/blobinserts.desktop
    desktop-file-validate "$desktop" || fail "desktop-file-validate: $desktop"
    local exec
    exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    [ -x "$usr/bin/$exec" ] || fail "the menu entry starts '$exec', which is not in bin/"
    appstreamcli validate --no-net "$usr"/share/metainfo/*.xml || fail "appstreamcli validate"
    # The tree check also finds the menu entry and icon the metadata names.
    appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"

    local man=$usr/share/man/man1/blobinserts.1.gz warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"

    # A release bumps the version everywhere users see it.
    local seen
    seen=$(zcat "$usr/share/doc/blobinserts/changelog.gz" |
        sed -n '1s/^blobinserts (\([^)]*\)).*/\1/p')
    [ "$seen" = "$version" ] || fail "changelog's last entry is '$seen', not $version"
    seen=$(grep -o '<release version="[^"]*"' "$usr"/share/metainfo/*.xml | head -n1 |
        cut -d'"' -f2)
    [ "$seen" = "$version" ] || fail "metainfo's newest release is '$seen', not $version"
    zcat "$man" | grep -q "^\.TH BLOBINSERTS 1 .*\"blobinserts $version\"" ||
        fail "the man page does not name version $version"
}

check_deb() {
    need dpkg-shlibdeps dpkg-dev
    rm -rf "$package_dir"
    mkdir -p "$package_dir"
    local log=$package_dir/cpack.log
    (cd "$build" && cpack -G DEB -B "$package_dir") >"$log" 2>&1 || {
        cat "$log"
        fail "cpack -G DEB"
    }
    [ -f "$deb" ] ||
        fail "cpack made $(ls "$package_dir"/*.deb 2>/dev/null || echo nothing), not $deb"

    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    local names
    names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | grep -v '^$')
    # shlibdeps finds the linked libraries; the rest is loaded at run time.
    local required
    for required in libqt6core6 libqt6gui6 libqt6widgets6 libfbclient2 firebird3.0-server-core \
        fonts-dejavu-core; do
        grep -qxF "$required" <<<"$names" || fail "Depends lacks $required"
    done
    local name
    while read -r name; do
        case $name in
        *-dev | *-dbg | cmake | make | g++* | gcc* | clang* | libqt6test6 | libqt6sql6-ibase | \
            firebird3.0-server | firebird3.0-utils | xvfb | openbox | lintian | dpkg-dev)
            fail "Depends names $name, which only building or testing needs"
            ;;
        esac
    done <<<"$names"

    # Every clause is met by what is installed here, where the program runs in the tests: a
    # misspelt or too new dependency would make apt refuse the package.
    local clause alternative met pkg op want have re='\(([<>=]+)[[:space:]]*([^)]+)\)'
    while read -r clause; do
        met=no
        while read -r alternative; do
            pkg=$(sed 's/(.*//; s/[[:space:]]//g' <<<"$alternative")
            have=$(dpkg-query -W -f='${Status} ${Version}' "$pkg" 2>/dev/null |
                sed -n 's/^install ok installed //p')
            [ -n "$have" ] || continue
            if [[ $alternative =~ $re ]]; then
                op=${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}
                case $op in
                '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; '=') op=eq ;;
                esac
                dpkg --compare-versions "$have" "$op" "$want" || continue
            fi
            met=yes
        done < <(tr '|' '\n' <<<"$clause")
        [ $met = yes ] || fail "no installed package meets '$clause'"
    done < <(tr ',' '\n' <<<"$depends" | sed 's/^[[:space:]]*//')
}

check_lintian() {
    need lintian lintian
    [ -f "$deb" ] || fail "no $deb"
    # Warnings are shown; errors fail.
    local output status=0
    output=$(lintian --fail-on error --display-info "$deb" 2>&1) || status=$?
    grep -v 'running with root privileges' <<<"$output" || true
    [ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"
}

# Starts $program in a fresh folder as user $1 (empty: this user), waits until it has created
# its database there, ends it with SIGTERM and checks the database it leaves.
start_and_close() {
    local as=$1 base dir home runtime
    scratch base
    dir=$base/start home=$base/home runtime=$base/runtime
    mkdir "$dir" "$home" "$runtime"
    chmod 700 "$runtime"
    local run=()
    if [ -n "$as" ]; then
        chown "$as:$as" "$dir" "$home" "$runtime"
        run=(setpriv --reuid="$as" --regid="$as" --clear-groups)
    fi
    # The environment a desktop session gives; no lock folder or test settings leak in from
    # the caller.
    (cd "$dir" && exec "${run[@]}" env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
        XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen "$program" >"$base/output" 2>&1) &
    local pid=$! i size last=-1 stable=0
    pids+=("$pid")
    # Created: the file is there and has kept its size for two seconds.
    for ((i = 0; i < 120 && stable < 4; i++)); do
        sleep 0.5
        if is_gone "$pid"; then
            cat "$base/output"
            fail "the program ended before creating its database"
        fi
        size=$(stat -c %s "$dir/test.gdb" 2>/dev/null || echo -1)
        if [ "$size" -gt 0 ] && [ "$size" = "$last" ]; then
            stable=$((stable + 1))
        else
            stable=0
        fi
        last=$size
    done
    ((stable >= 4)) || {
        cat "$base/output"
        fail "no test.gdb in the start folder after 60 s"
    }

    kill -TERM "$pid"
    for ((i = 0; i < 60; i++)); do
        is_gone "$pid" && break
        sleep 0.5
    done
    is_gone "$pid" || fail "the program did not end within 30 s of SIGTERM"
    local status=0
    wait "$pid" || status=$?
    forget "$pid"
    cat "$base/output"
    [ "$status" -eq 143 ] || fail "exit status $status after SIGTERM, not 143 (128 + 15)"

    if [ -n "$as" ]; then
        [ "$(stat -c %u "$dir/test.gdb")" = "$as" ] || fail "test.gdb does not belong to user $as"
    fi
    # Its own lock folder, not one shared with other users.
    [ -d "$runtime/firebird" ] || fail "no lock folder in the user's runtime folder"
    # The database is complete and free again: the trigger is the creation script's last step.
    local query="SELECT RDB\$TRIGGER_NAME FROM RDB\$TRIGGERS
        WHERE RDB\$TRIGGER_NAME = 'SET_TEST_ID';"
    local triggers
    triggers=$(FIREBIRD_LOCK=$base/isql-lock isql-fb -q -u SYSDBA -p bluegrove "$dir/test.gdb" \
        2>&1 <<<"$query")
    grep -q SET_TEST_ID <<<"$triggers" || fail "test.gdb is incomplete or still in use: $triggers"
}

check_run() {
    need isql-fb firebird3.0-utils
    local program
    extract_program
    start_and_close ""
    if [ "$(id -u)" -eq 0 ]; then
        need setpriv util-linux
        start_and_close "$nobody"
    else
        echo "not root: the run as another user is left out"
    fi
}

# The window's icon is the program's own: on X11 it is the window's _NET_WM_ICON.
check_icon() {
    need Xvfb xvfb
    need xprop x11-utils
    local program base
    extract_program
    scratch base
    mkdir "$base/home" "$base/runtime"
    chmod 700 "$base/runtime"
    exec 3>"$base/display"
    Xvfb -displayfd 3 -nolisten tcp >"$base/xvfb.log" 2>&1 &
    pids+=($!)
    exec 3>&-
    local i display=
    for ((i = 0; i < 100; i++)); do
        display=$(cat "$base/display")
        [ -z "$display" ] || break
        sleep 0.1
    done
    [ -n "$display" ] || fail "Xvfb did not start: $(cat "$base/xvfb.log")"
    export DISPLAY=:$display
    (cd "$base" && exec env -i PATH=/usr/bin:/bin HOME="$base/home" LANG=C.UTF-8 \
        XDG_RUNTIME_DIR="$base/runtime" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb "$program" \
        >"$base/output" 2>&1) &
    pids+=($!)
    local window=
    for ((i = 0; i < 100; i++)); do
        window=$(xwininfo -root -tree 2>/dev/null |
            sed -n 's/^ *\(0x[0-9a-f]*\) .*("blobinserts" "blobinserts").*/\1/p' | head -n1)
        [ -z "$window" ] || break
        sleep 0.2
    done
    [ -n "$window" ] || fail "no blobinserts window within 20 s: $(cat "$base/output")"
    local icon
    icon=$(xprop -id "$window" -notype 32c _NET_WM_ICON | sed 's/^_NET_WM_ICON = //' | tr -d ' ')
    IFS=, read -r -a icon <<<"$icon"
    [ "${icon[0]:-}" = 256 ] && [ "${icon[1]:-}" = 256 ] ||
        fail "the window's icon is not the 256 px one: ${icon[*]:0:2}"
    # ARGB pixels after width and height; the arrow's shaft is red at (154, 27).
    local pixel=$((icon[2 + 27 * 256 + 154]))
    printf 'pixel on the arrow: %08x\n' "$pixel"
    (((pixel >> 24) > 0xf0 && (pixel >> 16 & 0xff) > 0xc0 && (pixel >> 8 & 0xff) < 0x20 &&
        (pixel & 0xff) < 0x20)) || fail "the window's icon is not the program's"
}

case $step in
install) check_install ;;
deb) check_deb ;;
lintian) check_lintian ;;
run) check_run ;;
icon) check_icon ;;
*) fail "unknown step $step" ;;
esac
echo "ok: $step"
