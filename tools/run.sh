#!/bin/bash
# Installs what is missing, builds, and starts Morvane in root/ (where it keeps its log and
# editor state). One line per step; each step's full output is in build/logs/, named when the
# step fails. Without a display it starts a virtual one (Xvfb) and says so.
#
# With no role on the command line it starts a match on this machine: a dedicated server on
# loopback with a few bots, and the game window as a client; the server (and its bots) stop when
# the window closes. With --server, --client, --dedicated or --bot the arguments go to the
# program as they are. Other options (--windowed, --net-sim ...) go to the window of the match.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${MORVANE_BUILD_DIR:-$ROOT/build}"
export MORVANE_STEP_LOG_DIR="$BUILD_DIR/logs"
. "$ROOT/tools/steps.sh"

"$ROOT/tools/install-dependencies.sh"
run_step build "Building Morvane into ${BUILD_DIR#"$ROOT"/}/" "$ROOT/tools/build.sh"

cd "$ROOT/root"
MORVANE="$BUILD_DIR/morvane"

run_window() {
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "No display found: starting Morvane on a virtual display (Xvfb). Nothing will be visible;"
        echo "the log is in root/log.txt, and F12 screenshots go next to it."
        xvfb-run -a -s "-screen 0 1920x1200x24" "$MORVANE" "$@"
    else
        "$MORVANE" "$@"
    fi
}

for arg in "$@"; do
    case "$arg" in
    --server | --client | --dedicated | --bot)
        if [[ " $* " == *" --dedicated "* || " $* " == *" --bot "* ]]; then exec "$MORVANE" "$@"; fi
        run_window "$@"
        exit $?
        ;;
    esac
done

# A match. The server keeps its log in root/match/; port 0 lets the system pick a free port,
# which the server's log names.
BOTS="${MORVANE_BOTS:-3}"
mkdir -p match
rm -f match/console.txt
(cd match && exec "$MORVANE" --dedicated --server 127.0.0.1 0 --bots "$BOTS" >console.txt 2>&1) &
SERVER_PID=$!
stop_server() {
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
}
trap stop_server EXIT

PORT=""
for _ in $(seq 300); do
    PORT=$(grep -ao "Listening for connections on 127.0.0.1:[0-9]*" match/console.txt 2>/dev/null | head -1 | sed 's/.*://') || true
    [ -n "$PORT" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$PORT" ]; then
    echo "The match server did not start; see root/match/console.txt."
    exit 1
fi
echo "Match on 127.0.0.1:$PORT with $BOTS bots. WASD walks, the mouse turns, space jumps, the left button throws."
run_window --client 127.0.0.1 "$PORT" "$@"
