#!/bin/bash
# The editor as a new user meets it: F5 into the editor, a left click on a brush selects it (its
# label turns, the X arrow shows, the status line names it), a drag on the X arrow moves it along
# X in 0.25 steps and Control + Z puts it back, Control + D duplicates it, Delete removes it,
# Control + Z brings it back and Control + Y removes it again, Control + S and the palette's "save"
# write the level and its files show every change; a click on a mesh outlines it; a right-button
# drag with W turns and moves the camera; closing and reopening brings back the camera and the
# level (as the program packs it). Keys go both as quick taps and held. The program runs from a
# copy beside its own resource/ folder, so saves land in the scratch directory, not the source tree.
. "$(dirname "$0")/lib.sh"
start_display
mkdir -p "$WORK/bin/resource/levels"
cp "$MORVANE" "$WORK/bin/morvane"
LEVEL="$WORK/bin/resource/levels/testing"
cd "$WORK"

# Small, so the software renderer's frames stay short; everything below still waits generously,
# as a frame can take seconds on a loaded machine.
W=640
H=360
CAMERA="-10 10 -10 40 35" # the editor's default camera, until the reopening below
start_program() {
    "$WORK/bin/morvane" --width $W --height $H --windowed >>stdout.txt 2>>stderr.txt &
    APP_PID=$!
    wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
    WINDOW=$(window_with_title "Morvane - Game")
    wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
    wait_for 120 grep -q "$LOG_FIRST_FRAME" log.txt || fail "no frame was presented"
}

# F5 held until the title names the mode.
switch_to() {
    for _ in 1 2 3; do
        hold 1.5 F5
        wait_for 15 window_with_title "Morvane - $1" && return 0
    done
    return 1
}

close_program() {
    close_window_and_expect_exit 15
    if grep -q "$LOG_VALIDATION_ERROR" log.txt; then
        grep "$LOG_VALIDATION_ERROR" log.txt | head -5
        fail "the validation layer reported errors"
    fi
}

# hold <seconds> <keys...>: the keys go down in order, stay down, and come up in reverse order.
hold() {
    local seconds=$1
    shift
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    for k in "$@"; do xdotool keydown "$k"; sleep 2; done
    sleep "$seconds"
    local keys=("$@")
    for ((i = ${#keys[@]} - 1; i >= 0; i--)); do xdotool keyup "${keys[$i]}"; done
}

# tap_until <key> <seconds> <check...>: a quick tap (down and up at once) first; a slow frame can
# lose that, so then the key is held for two seconds, until the check holds.
tap_until() {
    local key=$1 seconds=$2
    shift 2
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    xdotool key "$key"
    wait_for "$seconds" "$@" && return 0
    for _ in 1 2 3; do
        hold 3 "$key"
        wait_for "$seconds" "$@" && return 0
    done
    return 1
}

count() { grep -c "$1" log.txt; }
more_than() { [ "$(count "$1")" -gt "$2" ]; }

screenshot() {
    local before
    before=$(count "$LOG_SCREENSHOT")
    tap_until F12 8 more_than "$LOG_SCREENSHOT" "$before" || return 1
    local shot
    shot=$(grep "$LOG_SCREENSHOT" log.txt | tail -1 | sed "s/.*Screenshot saved to '\(.*\)'.*/\1/")
    [ -n "${MORVANE_KEEP_SCREENSHOTS:-}" ] && cp "$shot" "$MORVANE_KEEP_SCREENSHOTS/editor_$1.png"
    echo "$shot"
}

# Control + S. A save swaps a freshly written directory in, so the level directory's inode tells
# that it happened.
level_inode() { stat -c %i "$LEVEL" 2>/dev/null; }
save() {
    local before
    before=$(level_inode)
    for _ in 1 2 3; do
        hold 1 ctrl s
        wait_for 10 test "$(level_inode)" != "$before" && return 0
    done
    return 1
}

# geometry <command> ...: the saved level's files.
geometry() {
    python3 - "$LEVEL" "$@" <<'PYTHON'
import sys, glob, os, re
level, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]

def files():
    return sorted(glob.glob(os.path.join(level, '*.txt')))

if command == 'brushes':  # how many brush files
    print(sum(1 for n in files() if 'TYPE(Brush_Entity)' in open(n).read()))
elif command == 'slots_at':  # slots_at x y z: the brushes whose transform is there
    want = ' '.join(args)
    slots = []
    for n in files():
        text = open(n).read()
        m = re.search(r'transform = E\((\d+),(\d+)\)', text)
        if 'TYPE(Brush_Entity)' not in text or not m: continue
        t = open(os.path.join(level, '%s_%s.txt' % m.groups())).read()
        if re.search(r'position = (.*)', t).group(1) == want:
            slots.append(os.path.basename(n).split('_')[0])
    print(' '.join(slots))
elif command == 'position':  # position <slot>: the transform position of the brush in that slot
    brush = [n for n in files() if os.path.basename(n).startswith(args[0] + '_')]
    if not brush:
        print('none'); sys.exit(0)
    m = re.search(r'transform = E\((\d+),(\d+)\)', open(brush[0]).read())
    t = os.path.join(level, '%s_%s.txt' % m.groups())
    print(re.search(r'position = (.*)', open(t).read()).group(1))
PYTHON
}

# ---- Pictures: a PNG read with the standard library alone ----
png() {
    python3 - "$@" <<'PYTHON'
import math, os, sys
sys.path.insert(0, os.environ['E2E_DIR'])
from png_read import read_png

command, path = sys.argv[1], sys.argv[2]
args = [int(a) for a in sys.argv[3:]]
width, height, channels, rows = read_png(path)
def pixel(x, y):
    r = rows[y]
    return r[x * channels], r[x * channels + 1], r[x * channels + 2]
def inside(x, y): return 0 <= x < width and 0 <= y < height

if command == 'red_along':  # red_along x0 y0 x1 y1: strongly red pixels within 4 px of the segment
    x0, y0, x1, y1 = args
    n, seen = 0, set()
    steps = max(abs(x1 - x0), abs(y1 - y0), 1)
    for i in range(steps + 1):
        cx, cy = x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps
        for y in range(cy - 4, cy + 5):
            for x in range(cx - 4, cx + 5):
                if (x, y) in seen or not inside(x, y): continue
                seen.add((x, y))
                r, g, b = pixel(x, y)
                if r > 120 and r > 2 * g and r > 2 * b: n += 1
    print(n)
elif command == 'tint':  # tint x0 y0 x1 y1: mean (red + green) / 2 - blue of the light pixels in the box
    x0, y0, x1, y1 = args
    total, n = 0, 0
    for y in range(y0, y1):
        for x in range(x0, x1):
            if not inside(x, y): continue
            r, g, b = pixel(x, y)
            if r + g + b < 450: continue  # the label's letters and what shows through them
            total += (r + g) / 2 - b; n += 1
    print('%.1f %d' % (total / n if n else 0, n))
elif command == 'outline':  # outline x y radius: pixels of the outline's light blue around a point
    cx, cy, radius = args
    def light_blue(r, g, b): return b >= 230 and r >= 120 and b - r >= 60 and b - g >= 60
    print(sum(1 for y in range(cy - radius, cy + radius + 1) for x in range(cx - radius, cx + radius + 1)
              if inside(x, y) and light_blue(*pixel(x, y))))
PYTHON
}

wait_log() { # wait_log <seconds> <pattern> <count before>: a new log line matching the pattern
    wait_for "$1" more_than "$2" "$3"
}

# ctrl_tap <key> <pattern>: Control + key as a quick tap; a lost tap is held instead.
ctrl_tap() {
    local before
    before=$(count "$2")
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    xdotool key "ctrl+$1"
    wait_log 60 "$2" "$before" && return 0
    hold 1 ctrl "$1"
    wait_log 60 "$2" "$before"
}

# ctrl_hold <key> <pattern>: Control held from an earlier frame, then the key, both held.
ctrl_hold() {
    local before
    before=$(count "$2")
    for _ in 1 2 3; do
        hold 1 ctrl "$1"
        wait_log 30 "$2" "$before" && return 0
    done
    return 1
}

# palette_save: Tab (a quick tap), "save", Enter; the level directory is written anew.
palette_save() {
    local before opened ran
    before=$(level_inode)
    for _ in 1 2 3; do
        opened=$(count "$LOG_PALETTE_OPENED")
        ran=$(count 'Palette runs "save level"')
        xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
        xdotool key Tab
        if wait_log 30 "$LOG_PALETTE_OPENED" "$opened"; then
            xdotool type --delay 50 "save"
            sleep 1
            xdotool key Return
            wait_log 60 'Palette runs "save level"' "$ran" &&
                wait_for 60 test "$(level_inode)" != "$before" && return 0
            # Keys lost on a slow frame: close the palette and start again.
            [ "$(count "$LOG_PALETTE_OPENED")" -gt "$(count "$LOG_PALETTE_CLOSED")" ] && xdotool key Escape && sleep 2
        fi
    done
    return 1
}

# ---- First run: select, drag and undo it, duplicate, delete, undo, redo, save ----
start_program
switch_to Editor || fail "F5 did not switch to the editor"
grep -q 'Editor: level "testing", camera at -10 10 -10, yaw 40, pitch 35' log.txt ||
    fail "the editor did not start from its defaults"
wait_for 60 grep -q "Status line: Translate | Global | grid 0.25, 9 deg$" log.txt || fail "no status line: $(grep "Status line" log.txt)"
START_SHOT=$(screenshot start) || fail "F12 wrote no screenshot"
cp "$START_SHOT" start.png

# The central platform's top face, clear of the spawn point's label in its middle: a 6 x 1.5 x 6
# box whose transform sits at its corner (-3, 0, -3).
read -r PX PY <<<"$(editor_view pixel 2 1.5 -2)"
press_to_select "$PX" "$PY" 60
grep -q "$LOG_SELECTED_BRUSH" log.txt || fail "a click on the platform selected no brush: $(grep Selected log.txt)"
SLOT=$(selected_brush_slot)
echo "selected brush in slot $SLOT"
wait_for 30 grep -q "Status line: Translate | Global | grid 0.25, 9 deg | Brush_Entity $SLOT$" log.txt ||
    fail "the status line does not name the brush: $(grep "Status line" log.txt | tail -1)"
SHOT=$(screenshot selected) || fail "no screenshot with the selection"
cp "$SHOT" selected.png

# The picture: the X arrow now shows, red, from the brush's corner; the label at that corner
# turns from white to the selection's light yellow.
read -r AX AY <<<"$(editor_view arrow -3 0 -3 -1.2)"
read -r BX BY <<<"$(editor_view arrow -3 0 -3 0.8)"
RED_BEFORE=$(png red_along start.png "$AX" "$AY" "$BX" "$BY")
RED_AFTER=$(png red_along selected.png "$AX" "$AY" "$BX" "$BY")
echo "red pixels along the X arrow: $RED_BEFORE before the click, $RED_AFTER after"
[ "$RED_AFTER" -ge 12 ] && [ "$RED_AFTER" -gt $((RED_BEFORE * 3)) ] || fail "no X arrow in the picture"
read -r LX LY <<<"$(editor_view pixel -3 0 -3)"
read -r TINT_BEFORE N_BEFORE <<<"$(png tint start.png $((LX - 6)) $((LY - 12)) $((LX + 60)) $((LY + 2)))"
read -r TINT_AFTER N_AFTER <<<"$(png tint selected.png $((LX - 6)) $((LY - 12)) $((LX + 60)) $((LY + 2)))"
echo "label tint: $TINT_BEFORE over $N_BEFORE pixels before, $TINT_AFTER over $N_AFTER after"
python3 -c "import sys; sys.exit(0 if $TINT_AFTER - $TINT_BEFORE >= 8 and $N_AFTER >= 50 else 1)" ||
    fail "the label did not turn yellow"

# Drag the X arrow 1.1 units to the right: the platform moves from x = -3 to -1.75 (-1.9 snapped
# toward zero), in five 0.25 steps.
xdotool key w # the translate gizmo (already the mode at start: a tap that changes nothing)
read -r AX AY <<<"$(editor_view arrow -3 0 -3 0)"
read -r BX BY <<<"$(editor_view arrow -3 0 -3 1.1)"
press_and_drag "$AX" "$AY" "$BX" "$BY"
screenshot dragging >/dev/null || fail "no screenshot during the drag"
xdotool mouseup 1
# The whole drag is one step, recorded when the button comes up.
wait_for 60 grep -q "Status line: .*| undo: move brush" log.txt ||
    fail "the drag left no undo step: $(grep "Status line" log.txt | tail -1)"
save || fail "Control + S did not save the level"
BRUSHES=$(geometry brushes)
[ "$(geometry position "$SLOT")" = "-1.75 0 -3" ] ||
    fail "after the drag the platform is at $(geometry position "$SLOT"), not -1.75 0 -3"

# Control + Z, a quick tap: the whole drag goes back at once.
ctrl_tap z "Undo: move brush" || fail "Control + Z did not undo the drag"
save || fail "Control + S did not save after the undo"
[ "$(geometry position "$SLOT")" = "-3 0 -3" ] ||
    fail "after undoing the drag the platform is at $(geometry position "$SLOT"), not -3 0 -3"

# Control + D, held: a second platform in the same place, the selection stays on the first.
ctrl_hold d "Duplicating entity group" || fail "Control + D did not duplicate"
save || fail "Control + S did not save after the duplicate"
[ "$(geometry brushes)" = $((BRUSHES + 1)) ] || fail "after Control + D: $(geometry brushes) brushes, not $((BRUSHES + 1))"
COPY=$(geometry slots_at -3 0 -3 | tr ' ' '\n' | grep -vx "$SLOT")
[ -n "$COPY" ] || fail "no copy of the platform at -3 0 -3: $(geometry slots_at -3 0 -3)"
echo "the copy is in slot $COPY"

# Delete, a quick tap, with a held one when the tap is lost: the selected platform goes.
tap_until Delete 30 grep -q "Status line: Translate | Global | grid 0.25, 9 deg | undo: delete" log.txt ||
    fail "Delete did not remove the platform: $(grep "Status line" log.txt | tail -1)"
save || fail "Control + S did not save after the delete"
[ "$(geometry position "$SLOT")" = "none" ] || fail "the deleted platform is still saved"
[ "$(geometry brushes)" = "$BRUSHES" ] || fail "after Delete: $(geometry brushes) brushes, not $BRUSHES"

# Control + Z, held this time: the platform comes back in its slot, selected again.
ctrl_hold z "Undo: delete" || fail "Control + Z did not undo the delete"
wait_for 30 grep -q "Status line: Translate | Global | grid 0.25, 9 deg | Brush_Entity $SLOT | undo: duplicate" log.txt ||
    fail "the platform did not come back selected: $(grep "Status line" log.txt | tail -1)"
save || fail "Control + S did not save after undoing the delete"
[ "$(geometry position "$SLOT")" = "-3 0 -3" ] || fail "the platform came back at $(geometry position "$SLOT")"

# Control + Y, a quick tap: deleted again. The palette's "save" writes it.
ctrl_tap y "Redo: delete" || fail "Control + Y did not redo the delete"
palette_save || fail "the palette's \"save\" wrote no level"
[ "$(geometry position "$SLOT")" = "none" ] || fail "after Control + Y the platform is still saved"
[ "$(geometry brushes)" = "$BRUSHES" ] || fail "after Control + Y: $(geometry brushes) brushes, not $BRUSHES"
[ "$(geometry position "$COPY")" = "-3 0 -3" ] || fail "the copy is at $(geometry position "$COPY")"
# Letters typed into the palette are not the editor's: the "e" of "save" picks no rotate gizmo.
grep -q "Status line: Translate | Global | grid 0.25, 9 deg | undo: delete$" log.txt && ! grep -q "Status line: Rotate" log.txt ||
    fail "typing into the palette changed the editor: $(grep "Status line" log.txt | tail -1)"

# A click on the platform's place selects the copy. Then a click on the cone standing on the
# platform selects the cone and outlines it: the spawn point's label lies over the cone, and a
# label takes no click while another entity is selected, so the click goes to picking.
click_selects() { # click_selects <x> <y> <pattern>: a quick click, and what it selected
    local before
    before=$(count "$LOG_SELECTED")
    xdotool mousemove --window "$WINDOW" "$1" "$2"
    sleep 2
    xdotool click 1
    wait_log 60 "$LOG_SELECTED" "$before" || return 1
    grep "$LOG_SELECTED" log.txt | tail -1 | grep -q "$3"
}
read -r PX PY <<<"$(editor_view pixel 2 1.5 -2)"
click_selects "$PX" "$PY" "Selected Brush_Entity $COPY$" ||
    fail "a click on the platform's place did not select the copy: $(grep Selected log.txt | tail -1)"
xdotool mousemove --window "$WINDOW" $((W / 2)) 10
sleep 2
BEFORE_SHOT=$(screenshot before_mesh) || fail "no screenshot before selecting the cone"
cp "$BEFORE_SHOT" before_mesh.png
read -r CX CY <<<"$(editor_view pixel -3 1.8 2.2)"
click_selects "$CX" "$CY" "Selected Mesh_Entity" ||
    fail "a click on the cone did not select it: $(grep Selected log.txt | tail -1)"
xdotool mousemove --window "$WINDOW" $((W / 2)) 10
sleep 2
SHOT=$(screenshot mesh_selected) || fail "no screenshot with the cone selected"
read -r CX CY <<<"$(editor_view pixel -3 2.2 2.2)"
OUTLINE_BEFORE=$(png outline before_mesh.png "$CX" "$CY" 15)
OUTLINE_AFTER=$(png outline "$SHOT" "$CX" "$CY" 15)
echo "outline pixels around the cone: $OUTLINE_BEFORE before the click, $OUTLINE_AFTER after"
[ "$OUTLINE_AFTER" -ge $((OUTLINE_BEFORE + 15)) ] || fail "no outline around the selected cone"

# ---- The camera: right button held, mouse to the side, W held ----
# A short flight, so the platform stays in view for the check after reopening.
xdotool mousemove --window "$WINDOW" $((W / 2)) $((H / 2))
sleep 0.5
xdotool mousedown 3
sleep 3
for i in 1 2 3 4 5; do xdotool mousemove_relative -- 4 0; sleep 1; done
xdotool keydown w
sleep 0.3
xdotool keyup w
sleep 2
xdotool mouseup 3
sleep 3
# Only for people to look at: close to the geometry a loaded machine can take longer per frame
# than any key is held, and the camera itself is checked from the state file below.
screenshot moved >/dev/null || echo "note: no screenshot after moving the camera"
close_program

python3 - editor_state.txt <<'PYTHON' || fail "the camera did not turn and move: $(cat editor_state.txt)"
import sys, math
state = dict(line.split(' = ', 1) for line in open(sys.argv[1]).read().splitlines())
yaw = float(state['camera_yaw'])
target = [float(v) for v in state['camera_position_target'].split()]
assert 'selected_entities' not in state
assert state['loaded_level'] == 'testing'
assert yaw < 40 - 1, 'yaw %g' % yaw  # the mouse went right: the camera turned right
moved = math.dist(target, (-10, 10, -10))
assert moved > 0.5, 'moved %g' % moved
PYTHON

# ---- Second run: the camera and the level come back ----
cp editor_state.txt editor_state_first.txt
mv log.txt log_first.txt
start_program
# Numbers compared with a tolerance: the file's text and the log's %g of a float may round apart.
python3 - editor_state_first.txt log.txt <<'PYTHON' || fail "reopened without the camera: log says '$(grep "Editor: level" log.txt)'"
import re, sys
s = dict(line.split(' = ', 1) for line in open(sys.argv[1]).read().splitlines())
want = [float(v) for v in s['camera_position_target'].split()] + [float(s['camera_yaw']), float(s['camera_pitch'])]
m = re.search(r'Editor: level "([^"]*)", camera at (\S+) (\S+) (\S+), yaw (\S+), pitch (\S+)', open(sys.argv[2], errors='replace').read())
assert m and m.group(1) == s['loaded_level'], 'level'
got = [float(v) for v in m.groups()[1:]]
assert all(abs(g - w) <= 1e-3 * max(1, abs(w)) for g, w in zip(got, want)), (got, want)
PYTHON
switch_to Editor || fail "F5 did not switch to the editor after reopening"
sleep 1
screenshot reopened >/dev/null || fail "no screenshot after reopening"
# The level comes back as the program packs it: a save reaches the program at its next build,
# so the platform's place shows the original again, seen from the restored camera, while the
# saved files stay as they were written.
export CAMERA="$(python3 - editor_state_first.txt <<'PYTHON'
import sys
s = dict(line.split(' = ', 1) for line in open(sys.argv[1]).read().splitlines())
print(s['camera_position'], s['camera_yaw'], s['camera_pitch'])
PYTHON
)"
POSITION=$(editor_view pixel 2 1.5 -2) || fail "the platform is out of view from $CAMERA"
read -r PX PY <<<"$POSITION"
xdotool mousemove --window "$WINDOW" "$PX" "$PY"
sleep 2
xdotool click 1
wait_for 60 grep -q "$LOG_SELECTED" log.txt || fail "a click on the platform after reopening selected nothing"
grep -q "Selected Brush_Entity $SLOT$" log.txt ||
    fail "after reopening the platform is not the packed one in slot $SLOT: $(grep Selected log.txt)"
[ "$(geometry position "$SLOT")" = "none" ] && [ "$(geometry position "$COPY")" = "-3 0 -3" ] ||
    fail "reopening changed the saved level"
close_program
echo "PASS"
