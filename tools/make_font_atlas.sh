#!/bin/sh
# Builds tools/font_atlas.cpp (FreeType, stb_image_write; not part of the
# program's build) and renders the distance-field atlas of the game's font.
# Needs: g++, libfreetype-dev (2.11 or newer, for its SDF renderer), libstb-dev.
set -eu
tools=$(cd "$(dirname "$0")" && pwd)
resource=${1:-"$tools/../root/resource"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -Wall -Wextra -o "$work/font_atlas" "$tools/font_atlas.cpp" \
    $(pkg-config --cflags --libs freetype2)
mkdir -p "$resource/textures/fonts" "$resource/fonts"
# The font loader reads "fonts/NAME.json" and loads the texture "fonts/NAME.png",
# which the texture loader looks up under "textures/".
"$work/font_atlas" "$resource/fonts/sharetechmono.ttf" \
    "$resource/textures/fonts/sharetechmono.png" "$resource/fonts/sharetechmono.json" 32 2
