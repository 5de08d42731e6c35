#!/bin/bash
# The frame benchmark beside vkcube, in the same minute and under the same virtual display: what
# presenting a frame of each size costs on this machine's device, then the testing level's
# frames (bench_rendering.cpp's frame_of_testing_level) at 1280 x 720 and 1920 x 1080.
# vkcube's time per frame is the difference of two runs (60 and 360 frames), so its start-up
# does not count. Usage: bench/frame_bench.sh [BUILD_DIR] [FILTER]. Uses a Release build with
# the benchmarks (cmake -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=ON, target morvane_bench).
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build-release}"
FILTER="${2:-frame_of_testing_level}"
BENCH="$(cd "$BUILD_DIR" 2>/dev/null && pwd)/morvane_bench"
[ -x "$BENCH" ] || { echo "no $BENCH: build the target morvane_bench in a Release build first"; exit 1; }
command -v vkcube >/dev/null || { echo "no vkcube: apt-get install vulkan-tools"; exit 1; }

if [ -z "${FRAME_BENCH_INSIDE:-}" ]; then
    export FRAME_BENCH_INSIDE=1
    exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi

vkcube_ms() { # width height present-mode
    local t0 t1 t2
    t0=$(date +%s.%N)
    vkcube --width "$1" --height "$2" --present_mode "$3" --c 60 >/dev/null 2>&1
    t1=$(date +%s.%N)
    vkcube --width "$1" --height "$2" --present_mode "$3" --c 360 >/dev/null 2>&1
    t2=$(date +%s.%N)
    echo "($t2 - $t1 - ($t1 - $t0)) * 1000 / 300" | bc -l | xargs printf "%.1f"
}
for size in "1280 720" "1920 1080"; do
    set -- $size
    echo "vkcube ${1}x${2}: $(vkcube_ms "$1" "$2" 2) ms a frame (FIFO), $(vkcube_ms "$1" "$2" 0) ms (IMMEDIATE)"
done
cd "$BUILD_DIR" && "$BENCH" --benchmark_filter="$FILTER" --benchmark_counters_tabular=true
