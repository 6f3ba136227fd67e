#!/usr/bin/env bash
# Runs a command with a private D-Bus session bus and the accessibility bus and registry a
# desktop would start, so that at-spi clients see the program's accessible tree; Qt exposes it
# without asking the desktop's settings. Everything is stopped by its PID afterwards.
set -uo pipefail
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && launcher=$candidate && break
done
if ! command -v dbus-launch >/dev/null || [ -z "$launcher" ]; then
    echo "dbus-launch or at-spi-bus-launcher is missing (bash .ci/deps --test)" >&2
    exec "$@"
fi
eval "$(dbus-launch --sh-syntax)" || exec "$@"
"$launcher" --launch-immediately >/dev/null 2>&1 &
bus=$!
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 BLOBINSERTS_ATSPI=1
"$@"
status=$?
kill "$bus" 2>/dev/null
wait "$bus" 2>/dev/null
kill "$DBUS_SESSION_BUS_PID" 2>/dev/null
exit "$status"
