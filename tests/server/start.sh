#!/usr/bin/env bash
# Starts a private Firebird server for the tests, by hand (no init system): its own
# configuration, lock folder and security database in DIR, listening on 127.0.0.1 only, on a
# free port. Writes DIR/state: PID, PORT, PASSWORD (SYSDBA's) and DATA (where databases may go).
#
# Usage: start.sh [--fresh] DIR
#   --fresh  stops a server left in DIR and starts over with an empty folder.
# Without it an existing DIR is kept (password, databases, the port if still free): a restart.
set -euo pipefail
set +m # no job control: the background server must be $! itself

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"

fresh=0
if [ "${1:-}" = --fresh ]; then
    fresh=1
    shift
fi
[ $# -eq 1 ] || {
    echo "usage: $0 [--fresh] DIR" >&2
    exit 2
}
mkdir -p "$1"
dir=$(cd "$1" && pwd)
state="$dir/state"
# The caller's login must not leak into the tools below.
unset ISC_USER ISC_PASSWORD FIREBIRD FIREBIRD_LOCK FIREBIRD_MSG

install_server() {
    [ -x "$server_binary" ] && [ -f /usr/share/firebird/3.0/security.sql ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing firebird3.0-server"
    $sudo apt-get update -qq
    # Its own service may start on port 3050; that one is not used here.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        firebird3.0-server
    [ -x "$server_binary" ] || {
        echo "$server_binary is missing after installing firebird3.0-server" >&2
        exit 1
    }
}

sql_string() {
    printf "'%s'" "${1//\'/\'\'}"
}

# Embedded tools working on the folder's own configuration and security database.
embedded() {
    FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" LANG=C timeout -s KILL 120 "$@"
}

write_config() {
    local port=$1
    cat >"$dir/firebird.conf" <<CONF
# Written by tests/server/start.sh.
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
ServerMode = Super
SecurityDatabase = $dir/security3.fdb
DatabaseAccess = Restrict $dir/data
AuthServer = Srp
UserManager = Srp
CONF
}

setup_folder() {
    local root
    root=$(firebird_root)
    if [ -z "$root" ] || [ ! -d "$root/plugins" ]; then
        echo "Cannot find Firebird's plugins (libfbclient2 installed?)" >&2
        exit 1
    fi
    # Only a folder this script made is emptied.
    if [ -n "$(ls -A "$dir")" ] && ! grep -qs 'Written by tests/server/start.sh' \
        "$dir/firebird.conf"; then
        echo "$dir is not empty and was not made by $0; not touching it" >&2
        exit 1
    fi
    rm -rf "${dir:?}"/*
    umask 077
    mkdir -p "$dir/lock" "$dir/data"
    # FIREBIRD points the server at this folder for everything, so link in what is not ours.
    local name
    for name in plugins intl UDF lib firebird.msg fbtrace.conf; do
        [ -e "$root/$name" ] && ln -s "$root/$name" "$dir/$name"
    done
    cp "$root/plugins.conf" "$dir/plugins.conf"
    cat >"$dir/databases.conf" <<CONF
security.db = $dir/security3.fdb
{
	RemoteAccess = false
}
CONF
    write_config 3050 # not used to listen; the embedded steps only read the security path
    local password security
    password=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    security=$(sql_string "$dir/security3.fdb")
    echo "create database $security;" | embedded isql-fb -q -bail
    embedded isql-fb -q -bail -user SYSDBA -i /usr/share/firebird/3.0/security.sql \
        "$dir/security3.fdb"
    echo "create or alter user SYSDBA password $(sql_string "$password") using plugin Srp;" |
        embedded isql-fb -q -bail -user SYSDBA "$dir/security3.fdb"
    printf 'PASSWORD=%s\n' "$password" >"$state"
}

port_hex() {
    printf '%04X' "$1"
}

# Whether anything listens on the port, on any address.
port_taken() {
    local hex table tables=()
    hex=$(port_hex "$1")
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] && tables+=("$table")
    done
    awk -v h=":$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == h { found = 1 }
                      END { exit !found }' "${tables[@]}"
}

# Whether PID itself listens on 127.0.0.1:PORT (another server might hold the port).
listens() {
    local pid=$1 hex inodes fd
    hex=$(port_hex "$2")
    inodes=$(awk -v a="0100007F:$hex" 'NR > 1 && $4 == "0A" && $2 == a { print "socket:[" $10 "]" }' \
        /proc/net/tcp)
    [ -n "$inodes" ] || return 1
    for fd in "/proc/$pid/fd"/*; do
        grep -qxF "$(readlink "$fd" 2>/dev/null)" <<<"$inodes" && return 0
    done
    return 1
}

pick_port() {
    local port
    # Below the ephemeral range, so no client connection holds it by chance.
    while :; do
        port=$((20000 + RANDOM % 10000))
        port_taken "$port" || break
    done
    echo "$port"
}

# Starts the server on PORT; prints its PID, or nothing when it did not come up on that port.
launch() {
    local port=$1 pid i
    write_config "$port"
    FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" setsid "$server_binary" \
        </dev/null >>"$dir/server.out" 2>&1 &
    pid=$!
    # A busy port makes the server retry for a while instead of failing; give up on it sooner.
    for ((i = 0; i < 150; i++)); do
        if is_gone "$pid"; then
            return 0
        fi
        if listens "$pid" "$port"; then
            echo "$pid"
            return 0
        fi
        sleep 0.2
    done
    stop_server "$pid"
}

install_server
if ((fresh)) || [ ! -f "$dir/security3.fdb" ] || [ -z "$(state_value "$state" PASSWORD)" ]; then
    old=$(state_value "$state" PID)
    if [ -n "$old" ] && is_our_server "$dir" "$old"; then stop_server "$old"; fi
    setup_folder
else
    old=$(state_value "$state" PID)
    if [ -n "$old" ] && is_our_server "$dir" "$old"; then stop_server "$old"; fi
fi
password=$(state_value "$state" PASSWORD)
port=$(state_value "$state" PORT)

pid=""
for attempt in 1 2 3 4 5; do
    if [ -z "$port" ] || port_taken "$port"; then port=$(pick_port); fi
    pid=$(launch "$port")
    [ -n "$pid" ] && break
    echo "The server did not come up on port $port (attempt $attempt)" >&2
    port=""
done
if [ -z "$pid" ]; then
    echo "Cannot start the Firebird server; its output:" >&2
    tail -n 20 "$dir/server.out" >&2 || true
    exit 1
fi

# Listening is not enough: the login must work, as the tests will use it.
for ((i = 0;; i++)); do
    if LANG=C timeout -s KILL 30 fbsvcmgr "127.0.0.1/$port:service_mgr" -user SYSDBA \
        -password "$password" info_server_version >/dev/null 2>"$dir/login.err"; then
        break
    fi
    if ((i >= 50)) || ! is_our_server "$dir" "$pid"; then
        echo "The server on port $port does not accept SYSDBA's login:" >&2
        cat "$dir/login.err" >&2
        if is_our_server "$dir" "$pid"; then stop_server "$pid"; fi
        exit 1
    fi
    sleep 0.2
done

umask 077
printf 'PID=%s\nPORT=%s\nPASSWORD=%s\nDATA=%s\n' "$pid" "$port" "$password" "$dir/data" \
    >"$state.new"
mv -f "$state.new" "$state"
echo "Firebird server $pid listening on 127.0.0.1:$port, state in $state"
