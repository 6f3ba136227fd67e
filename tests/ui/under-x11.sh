#!/usr/bin/env bash
# Runs a command on a private Xvfb display with openbox as its window manager; both are stopped
# by their PIDs afterwards.
set -uo pipefail
for tool in Xvfb openbox; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (bash .ci/deps --test)" >&2; exit 1; }
done
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
display=$(head -n1 "$displayfile"); rm -f "$displayfile"
[ -n "$display" ] || { echo "Xvfb did not start" >&2; kill "$xvfb" 2>/dev/null; exit 1; }
export DISPLAY=":$display"
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
"$@"
status=$?
kill "$wm" "$xvfb" 2>/dev/null
wait "$wm" "$xvfb" 2>/dev/null
exit "$status"
