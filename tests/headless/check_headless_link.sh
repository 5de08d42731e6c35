#!/bin/bash
# The headless program must run and depend on no window, GPU or sound library.
set -euo pipefail
exe="$1"
out=$("$exe")
# The last line; another process holding log.txt adds a line about the log's name before it.
[ "$(tail -n 1 <<<"$out")" = "headless set ok" ] || { echo "unexpected output: $out"; exit 1; }
if deps=$(ldd "$exe" | grep -Ei 'libSDL2|libvulkan|libportaudio|libharfbuzz'); then
    echo "the headless program depends on: $deps"
    exit 1
fi
echo "no window, GPU or sound library"
