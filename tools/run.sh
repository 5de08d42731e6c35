#!/bin/bash
# Installs what is missing, builds, and starts Morvane in root/ (where it keeps its log and
# editor state). Without a display it starts a virtual one (Xvfb) and says so.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/tools/install-dependencies.sh"
"$ROOT/tools/build.sh"
cd "$ROOT/root"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting Morvane on a virtual display (Xvfb). Nothing will be visible;"
    echo "the log is in root/log.txt, and F12 screenshots go next to it."
    exec xvfb-run -a -s "-screen 0 1920x1200x24" "$ROOT/build/morvane" "$@"
fi
exec "$ROOT/build/morvane" "$@"
