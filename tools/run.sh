#!/bin/bash
# Installs what is missing, builds, and starts Morvane in root/ (where it keeps its log and
# editor state). One line per step; each step's full output is in build/logs/, named when the
# step fails. Without a display it starts a virtual one (Xvfb) and says so.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${MORVANE_BUILD_DIR:-$ROOT/build}"
export MORVANE_STEP_LOG_DIR="$BUILD_DIR/logs"
. "$ROOT/tools/steps.sh"

"$ROOT/tools/install-dependencies.sh"
run_step build "Building Morvane into ${BUILD_DIR#"$ROOT"/}/" "$ROOT/tools/build.sh"

cd "$ROOT/root"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting Morvane on a virtual display (Xvfb), as no display was found. Nothing will be"
    echo "visible; the log is in root/log.txt, and F12 screenshots go next to it."
    exec xvfb-run -a -s "-screen 0 1920x1200x24" "$BUILD_DIR/morvane" "$@"
fi
echo "Starting Morvane (log: root/log.txt)"
exec "$BUILD_DIR/morvane" "$@"
