#!/usr/bin/env bash
# Stops the private Firebird server that start.sh started in DIR, by the PID in DIR/state,
# and waits until it is gone. Nothing to do is not an error.
# Usage: stop.sh DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"

[ $# -eq 1 ] || {
    echo "usage: $0 DIR" >&2
    exit 2
}
[ -d "$1" ] || exit 0
dir=$(cd "$1" && pwd)
pid=$(state_value "$dir/state" PID)
if [ -n "$pid" ] && is_our_server "$dir" "$pid"; then
    stop_server "$pid"
    echo "Firebird server $pid stopped"
else
    echo "No Firebird server running for $dir"
fi
