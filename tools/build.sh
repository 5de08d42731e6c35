#!/bin/bash
# Builds the program into build/ (or $MORVANE_BUILD_DIR). Hot reload runs this script with a
# build number and then starts root/morvane_<N>: with an argument N the fresh executable is
# also copied there.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${MORVANE_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target morvane
if [ $# -ge 1 ]; then
    cp "$BUILD_DIR/morvane" "$ROOT/root/morvane_$1"
fi
