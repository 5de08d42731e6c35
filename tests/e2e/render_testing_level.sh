#!/bin/bash
# The testing level on screen: the real program under a virtual display with the software Vulkan
# driver and the validation layer. In the editor an F12 screenshot must show the level's brushes
# in their colours over the game's clear colour, and the debug lines top left; resizing and
# minimising keep it drawing; the validation layer reports no error.
. "$(dirname "$0")/lib.sh"
SOURCE_ROOT="$(readlink -f "$(dirname "$0")/../..")"
LEVEL_DIR="$SOURCE_ROOT/root/resource/levels/testing"
start_display
cd "$WORK"
"$MORVANE" --validation --width 1280 --height 720 --windowed --debug-lines >stdout.txt 2>stderr.txt &
APP_PID=$!

wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
grep -q -- "- VK_LAYER_KHRONOS_validation" log.txt || fail "the validation layer is not on"

# Reads a PNG with the standard library alone and answers questions about its pixels.
png_check() {
    python3 - "$@" <<'PYTHON'
import colorsys, glob, os, re, sys
sys.path.insert(0, os.environ['E2E_DIR'])
from png_read import read_png

def pixel(rows, channels, x, y):
    r = rows[y]
    return r[x * channels], r[x * channels + 1], r[x * channels + 2]

command, path = sys.argv[1], sys.argv[2]
width, height, channels, rows = read_png(path)
if command == 'size':
    print('%dx%d' % (width, height))
    sys.exit(0)

# Every 2nd pixel is plenty for these statistics.
samples = [pixel(rows, channels, x, y) for y in range(0, height, 2) for x in range(0, width, 2)]
distinct = len(set(samples))
if distinct < 50:
    print('FAIL: only %d distinct colours: a solid picture' % distinct)
    sys.exit(1)

# The clear colour (0.5, 0.5, 0.8) as the composition pass encodes it: about (188, 188, 231).
def near(p, q, d): return all(abs(a - b) <= d for a, b in zip(p, q))
sky = sum(1 for p in samples if near(p, (188, 188, 231), 6))
if sky < len(samples) // 50:
    print('FAIL: the clear colour covers only %d of %d samples' % (sky, len(samples)))
    sys.exit(1)

if command == 'level':
    level_dir = sys.argv[3]
    colours = set()
    for name in glob.glob(os.path.join(level_dir, '*.txt')):
        for m in re.finditer(r'C\(([-0-9.e ]+)\)', open(name).read()):
            r, g, b = [float(v) for v in m.group(1).split()[:3]]
            colours.add((round(r, 3), round(g, 3), round(b, 3)))
    if not colours:
        print('FAIL: no brush colours in %s' % level_dir)
        sys.exit(1)
    hsv = [colorsys.rgb_to_hsv(*[v / 255 for v in p]) for p in samples]
    checked = found = 0
    for c in sorted(colours):
        h, s, v = colorsys.rgb_to_hsv(*c)
        if s < 0.3 or v < 0.2:
            continue  # greys: their hue says nothing
        checked += 1
        hits = sum(1 for (ph, ps, pv) in hsv
                   if ps > 0.2 and pv > 0.05 and min(abs(ph - h), 1 - abs(ph - h)) < 0.05)
        print('brush colour %s: %d pixels of its hue' % (c, hits))
        found += hits >= 30
    if checked and found < max(1, checked // 2):
        print('FAIL: only %d of %d brush colours seen' % (found, checked))
        sys.exit(1)
    # Lit and shadowed: the level's surfaces are far from one flat shade.
    values = sorted(v for (_, _, v) in hsv)
    if values[len(values) * 9 // 10] - values[len(values) // 10] < 0.2:
        print('FAIL: hardly any variation in brightness')
        sys.exit(1)

# The debug lines: green and cyan text with its darker drop shadow in the top-left corner
# (x 32..400, y 30..130), where the scene shows the sky.
text = shadow = 0
for y in range(30, min(130, height)):
    for x in range(32, min(400, width)):
        r, g, b = pixel(rows, channels, x, y)
        text += g >= 170 and r <= 130
        shadow += 0.3 * r + 0.59 * g + 0.11 * b < 140
if text < 150 or shadow < 30:
    print('FAIL: no debug text top left (%d text, %d shadow pixels)' % (text, shadow))
    sys.exit(1)
print('ok: %d distinct colours, %d sky samples, %d text and %d shadow pixels' % (distinct, sky, text, shadow))
PYTHON
}

# hold_until <key> <seconds> <check...>: like press_until, but the key stays down for two
# seconds: with software rendering under the sanitizers one frame can take more than one, and
# a key that goes down and up between two updates is never seen going down.
hold_until() {
    local key=$1 seconds=$2
    shift 2
    for _ in 1 2 3; do
        xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
        xdotool keydown "$key"
        sleep 2
        xdotool keyup "$key"
        wait_for "$seconds" "$@" && return 0
    done
    return 1
}

# F12 until one more "Screenshot saved" line than before names a file; prints its name. (Run in
# a command substitution, so the count before is taken from the log, not kept in a variable.)
screenshot() {
    local before
    before=$(grep -c "$LOG_SCREENSHOT" log.txt)
    shot_taken() { [ "$(grep -c "$LOG_SCREENSHOT" log.txt)" -gt "$before" ]; }
    hold_until F12 10 shot_taken || return 1
    grep "$LOG_SCREENSHOT" log.txt | tail -1 | sed "s/.*Screenshot saved to '\(.*\)'.*/\1/"
}

hold_until F5 10 window_with_title "Morvane - Editor" || fail "F5 did not switch to the editor"
sleep 1
SHOT=$(screenshot) || fail "F12 wrote no screenshot"
[ -f "$SHOT" ] || fail "screenshot '$SHOT' is not in the working directory"
[ "$(png_check size "$SHOT")" = "1280x720" ] || fail "screenshot size $(png_check size "$SHOT")"
OUT=$(png_check level "$SHOT" "$LEVEL_DIR") || fail "editor picture: $OUT"
echo "$OUT"
[ -n "${MORVANE_KEEP_SCREENSHOTS:-}" ] && cp "$SHOT" "$MORVANE_KEEP_SCREENSHOTS/editor.png"

# A smaller window: the swapchain and targets follow, the picture keeps its content.
xdotool windowsize --sync "$WINDOW" 900 560 >/dev/null 2>&1 || xdotool windowsize "$WINDOW" 900 560
sleep 1
SHOT=$(screenshot) || fail "no screenshot after the resize"
[ "$(png_check size "$SHOT")" = "900x560" ] || fail "screenshot after the resize is $(png_check size "$SHOT")"
OUT=$(png_check level "$SHOT" "$LEVEL_DIR") || fail "after the resize: $OUT"
[ -n "${MORVANE_KEEP_SCREENSHOTS:-}" ] && cp "$SHOT" "$MORVANE_KEEP_SCREENSHOTS/resized.png"

# Minimised (unmapped: a bare X server has no window manager to iconify) and restored.
xdotool windowunmap --sync "$WINDOW" >/dev/null 2>&1
sleep 1
kill -0 "$APP_PID" 2>/dev/null || fail "the program ended while minimised"
xdotool windowmap --sync "$WINDOW" >/dev/null 2>&1
sleep 1
SHOT=$(screenshot) || fail "no screenshot after restoring the window"
OUT=$(png_check level "$SHOT" "$LEVEL_DIR") || fail "after minimise and restore: $OUT"

# Back to the game: its picture is drawn too.
hold_until F5 10 window_with_title "Morvane - Game" || fail "F5 did not switch back to the game"
sleep 0.5
SHOT=$(screenshot) || fail "no screenshot in the game"
OUT=$(png_check text "$SHOT") || fail "game picture: $OUT"

close_window_and_expect_exit 10
if grep -q "$LOG_VALIDATION_ERROR" log.txt; then
    grep "$LOG_VALIDATION_ERROR" log.txt | head -5
    fail "the validation layer reported errors"
fi
grep -q "$LOG_SCREENSHOT" log.txt || fail "no screenshot line"
echo "PASS"
