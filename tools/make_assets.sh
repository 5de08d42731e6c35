#!/bin/sh
# Regenerates every asset this project makes itself under root/resource/:
# textures, meshes (.glb), sounds (Ogg-Opus), materials and the font atlas.
# The outputs are committed; run this after changing a generator.
#
# Needs: python3 (standard library only), opusenc (opus-tools), g++,
# libfreetype-dev and libstb-dev for the font atlas; npm only when the font
# file itself is missing.
set -eu
tools=$(cd "$(dirname "$0")" && pwd)
resource=$(cd "$tools/../root/resource" && pwd)
python=${PYTHON:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "textures"
"$python" "$tools/assets/make_textures.py" "$resource"

echo "meshes"
"$python" "$tools/assets/make_meshes.py" "$resource"
(cd "$resource" && "$python" "$tools/assets/inspect_glb.py" meshes/*.glb editor/*.glb)

echo "sounds"
"$python" "$tools/assets/make_sounds.py" "$work"
mkdir -p "$resource/audio/footsteps/snow" "$resource/audio/throw"
encode() {
    # A fixed stream serial keeps the files identical from run to run.
    opusenc --quiet --bitrate 32 --serial "$3" "$work/$1" "$resource/$2"
}
for k in 1 2 3 4 5; do
    encode "footstep_snow_0$k.wav" "audio/footsteps/snow/0$k.opus" "$k"
done
encode throw_01.wav audio/throw/throw_01.opus 11
encode throw_02.wav audio/throw/throw_02.opus 12

echo "materials"
"$python" "$tools/assets/make_materials.py" "$resource"

echo "font"
if [ ! -f "$resource/fonts/sharetechmono.ttf" ]; then
    # Share Tech Mono (SIL Open Font License) as packaged on npm.
    (cd "$work" && npm pack --silent @expo-google-fonts/share-tech-mono@0.4.1 >/dev/null &&
        tar xzf expo-google-fonts-share-tech-mono-0.4.1.tgz)
    mkdir -p "$resource/fonts"
    cp "$work/package/400Regular/ShareTechMono_400Regular.ttf" "$resource/fonts/sharetechmono.ttf"
    cp "$work/package/LICENSE_FONT" "$resource/fonts/OFL.txt"
fi
"$tools/make_font_atlas.sh" "$resource"
