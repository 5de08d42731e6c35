#!/bin/bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test (unit, end-to-end under a virtual display, Vulkan with validation).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${MORVANE_TEST_BUILD_DIR:-$ROOT/build-test}"
export MORVANE_STEP_LOG_DIR="$BUILD_DIR/logs"
"$ROOT/tools/install-dependencies.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON -DMORVANE_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# Leaks are checked at the end of every test process, except the whole program's runs in the
# end-to-end scripts (tests/e2e/lib.sh says why).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/tools/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export VK_LOADER_LAYERS_DISABLE="${VK_LOADER_LAYERS_DISABLE:-}"
cd "$BUILD_DIR"
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure "$@"
fi
exec ctest --output-on-failure "$@"
