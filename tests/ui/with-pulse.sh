#!/usr/bin/env bash
# Runs a command against a private PulseAudio server whose one output is a null sink: nothing
# is heard, and the user's own sound system is never touched. The server lives in a temporary
# folder with its own runtime and configuration paths, needs no session or D-Bus, runs as root
# (CI) or as a normal user, and is stopped by its PID afterwards.
# The command sees PULSE_SERVER (the server's socket), PULSE_COOKIE and BLOBINSERTS_PULSE_PID.
set -uo pipefail
for tool in pulseaudio pactl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (bash .ci/deps --test)" >&2; exit 1; }
done
# A short base: a socket path may not exceed 107 bytes.
dir=$(mktemp -d /tmp/blobinserts-pulse.XXXXXX) || exit 1
chmod 700 "$dir"
mkdir "$dir/home" "$dir/config" "$dir/runtime"
# Access is anonymous; a cookie only keeps clients from warning that they have none.
head -c 256 /dev/urandom >"$dir/cookie"
server=
child=
is_gone() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ]
}
stop() {
    local pid i
    for pid in $child $server; do
        kill -TERM "$pid" 2>/dev/null || continue
        for ((i = 0; i < 50; i++)); do
            is_gone "$pid" && break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# -n: no default script, only the two modules; no shared memory, real-time or idle exit.
# As root it warns that it is meant for --system, and runs all the same.
env HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
    PULSE_RUNTIME_PATH="$dir/runtime/pulse" PULSE_STATE_PATH="$dir/state" \
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --use-pid-file=no --realtime=no \
    --high-priority=no --disable-shm=yes --log-target=stderr \
    --load="module-null-sink sink_name=blobinserts_null" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    >"$dir/log" 2>&1 &
server=$!
export PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" BLOBINSERTS_PULSE_PID=$server
for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    is_gone "$server" && break
    sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
    echo "the private PulseAudio server did not start:" >&2
    cat "$dir/log" >&2
    exit 1
fi
# In the background so that a TERM from a test runner's time limit ends both at once.
"$@" &
child=$!
wait "$child"
status=$?
child=
exit "$status"
