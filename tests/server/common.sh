# shellcheck shell=bash
# Shared by start.sh and stop.sh: finding and stopping the private server of a folder.

server_binary=/usr/sbin/firebird

# The folder the Debian packages treat as Firebird's root: plugins, intl, messages.
firebird_root() {
    local msg
    msg=$(dpkg -L libfbclient2 2>/dev/null | grep '/firebird\.msg$' | head -n1 || true)
    if [ -n "$msg" ]; then
        dirname "$msg"
    else
        local dir
        for dir in /usr/lib/*/firebird/3.0; do
            [ -d "$dir" ] && echo "$dir" && return 0
        done
    fi
}

# Whether PID is a live server started for folder DIR (and not a reused PID or a zombie).
is_our_server() {
    local dir=$1 pid=$2
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$server_binary" ] || return 1
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "FIREBIRD=$dir"
}

is_gone() {
    local pid=$1 state
    [ -e "/proc/$pid" ] || return 0
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ]
}

# Asks the server to stop, forces it after ten seconds, and waits until it is gone.
stop_server() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        is_gone "$pid" && return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    while ! is_gone "$pid"; do sleep 0.1; done
}

# A value of the state file, or nothing.
state_value() {
    local file=$1 key=$2
    [ -f "$file" ] || return 0
    sed -n "s/^$key=//p" "$file" | head -n1
}
