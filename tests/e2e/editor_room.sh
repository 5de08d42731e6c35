#!/bin/bash
# A small room built as a level author would: a new level from the palette, a box brush,
# Control + D and a drag to set a copy beside it, Shift + click to select both and one drag of
# the pair on a coarser grid (]), Escape, a split of one box under the mouse (K), a material
# from the palette, Control + C / Control + V through the clipboard, "save level as", a change
# dropped by reopening the level (which asks first), and the saved files checked after each
# step. Keys go both as quick taps and held. The program runs from a copy beside its own
# resource/ folder, so saves land in the scratch directory.
. "$(dirname "$0")/lib.sh"
start_display
mkdir -p "$WORK/bin/resource/levels"
cp "$MORVANE" "$WORK/bin/morvane"
cd "$WORK"
W=640
H=360
CAMERA="-10 10 -10 40 35" # the editor's default camera
LEVELS="$WORK/bin/resource/levels"
LEVEL="$LEVELS/room"

"$WORK/bin/morvane" --width $W --height $H --windowed >>stdout.txt 2>>stderr.txt &
APP_PID=$!
wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 120 grep -q "First frame presented" log.txt || fail "no frame was presented"

count() { grep -c "$1" log.txt; }
more_than() { [ "$(count "$1")" -gt "$2" ]; }
# hold <seconds> <keys...>: the keys go down in order, stay down, and come up in reverse order.
hold() {
    local seconds=$1
    shift
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    for k in "$@"; do xdotool keydown "$k"; sleep 1; done
    sleep "$seconds"
    local keys=("$@")
    for ((i = ${#keys[@]} - 1; i >= 0; i--)); do xdotool keyup "${keys[$i]}"; done
}
# tap <keys> <pattern>: a quick tap ("ctrl+c" style); lost on a slow frame, the keys are held.
tap() {
    local before
    before=$(count "$2")
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    xdotool key "$1"
    wait_for 30 more_than "$2" "$before" && return 0
    hold 1 $(echo "$1" | tr '+' ' ')
    wait_for 30 more_than "$2" "$before"
}
# held <keys> <pattern>: the keys held down together from the start.
held() {
    local before
    before=$(count "$2")
    for _ in 1 2; do
        hold 1 $(echo "$1" | tr '+' ' ')
        wait_for 30 more_than "$2" "$before" && return 0
    done
    return 1
}
# run_palette <text> <pattern>: the palette runs the text, seen in the log.
run_palette() {
    local before
    before=$(count "$2")
    for _ in 1 2 3; do
        palette "$1"
        wait_for 30 more_than "$2" "$before" && return 0
        [ "$(count "Palette opened")" -gt "$(count "Palette closed")" ] && xdotool key Escape && sleep 2
    done
    return 1
}
level_inode() { stat -c %i "$LEVEL" 2>/dev/null; }
save() { # Control + S held; the level directory is written anew
    local before
    before=$(level_inode)
    for _ in 1 2 3; do
        hold 1 ctrl s
        wait_for 20 test "$(level_inode)" != "$before" && return 0
    done
    return 1
}
# files <command>: what the saved level holds.
files() {
    python3 - "$LEVEL" "$@" <<'PYTHON'
import sys, glob, os, re
level, command = sys.argv[1], sys.argv[2]
texts = {os.path.basename(n)[:-4]: open(n).read() for n in glob.glob(os.path.join(level, '*.txt'))}
def brushes():
    out = []
    for name, t in sorted(texts.items(), key=lambda kv: int(kv[0].split('_')[0])):
        if 'TYPE(Brush_Entity)' not in t: continue
        ref = re.search(r'transform = E\((\d+),(\d+)\)', t).groups()
        pos = re.search(r'position = (.*)', texts['%s_%s' % ref]).group(1)
        out.append((name.split('_')[0], pos, t))
    return out
if command == 'brushes': print(len(brushes()))
elif command == 'files': print(len(texts))
elif command == 'positions':  # slot x y z per brush
    for slot, pos, _ in brushes(): print(slot, pos)
elif command == 'with_material': print(sum(1 for _, _, t in brushes() if 'material = A(materials/tree.mat)' in t))
elif command == 'planes':  # plane count per brush
    print(' '.join(str(t.count('P(')) for _, _, t in brushes()))
PYTHON
}
add() { python3 -c "print($1 + $2)"; }
position_of() { files positions | awk -v s="$1" '$1 == s { print $2, $3, $4 }'; }
# click_at <x> <y> <pattern> [shift]: a quick click, and the log line it led to.
click_at() {
    local before
    before=$(count "$3")
    for _ in 1 2 3; do
        xdotool mousemove --window "$WINDOW" "$1" "$2"
        sleep 2
        xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
        [ "${4:-}" = shift ] && xdotool keydown shift && sleep 1
        xdotool click 1
        wait_for 30 more_than "$3" "$before"
        local ok=$?
        [ "${4:-}" = shift ] && xdotool keyup shift
        [ $ok = 0 ] && return 0
    done
    return 1
}

# ---- Into the editor, a new level, one box ----
for _ in 1 2 3; do
    hold 1.5 F5
    wait_for 15 window_with_title "Morvane - Editor" && break
done
window_with_title "Morvane - Editor" >/dev/null || fail "F5 did not switch to the editor"
sleep 2
run_palette "new level room" 'New level "room"' || fail "\"new level room\" made no level"
wait_for 30 window_with_title "Morvane - Editor - room" || fail "the title does not name the new level"
run_palette "make box brush" 'Palette runs "make box brush"' || fail "\"make box brush\" did not run"
save || fail "Control + S did not save the new level"
[ "$(files brushes)" = 1 ] || fail "the new level holds $(files brushes) brushes, not 1"
read -r FIRST BX BY BZ <<<"$(files positions)"
echo "the box is brush $FIRST at $BX $BY $BZ"

# ---- Select it, Control + D (held), drag the original 4 units along X ----
# (Far enough that its handles, drawn over everything, are not under a click on the copy.)
read -r PX PY <<<"$(editor_view pixel "$(add "$BX" 0.5)" 1 "$(add "$BZ" 0.5)")"
click_at "$PX" "$PY" "Selected Brush_Entity $FIRST" || fail "a click on the box did not select it"
held ctrl+d "Duplicating entity group" || fail "Control + D did not duplicate"
read -r AX AY <<<"$(editor_view arrow "$BX" "$BY" "$BZ" 0)"
read -r CX CY <<<"$(editor_view arrow "$BX" "$BY" "$BZ" 4.1)"
press_and_drag "$AX" "$AY" "$CX" "$CY"
xdotool mouseup 1
wait_for 60 grep -q "Status line: .*| undo: move brush" log.txt || fail "the drag left no undo step"
save || fail "Control + S did not save after the drag"
[ "$(files brushes)" = 2 ] || fail "after Control + D: $(files brushes) brushes"
read -r X1 _ <<<"$(position_of "$FIRST")"
COPY=$(files positions | awk -v s="$FIRST" '$1 != s { print $1 }')
read -r X0 _ <<<"$(position_of "$COPY")"
echo "original at x = $X1, copy (brush $COPY) at x = $X0"
python3 -c "import sys; sys.exit(0 if 3.5 <= $X1 - $X0 <= 4.25 else 1)" || fail "the drag moved the box to x = $X1"

# ---- Shift + click adds the copy; ] (a quick tap) coarsens the grid; one drag moves both ----
click_at "$PX" "$PY" "Selection: 2 selected" shift || fail "Shift + click did not add the copy"
tap bracketright "Status line: .*grid 0.5, 18 deg" || fail "] did not double the grid: $(grep "Status line" log.txt | tail -1)"
# The handles sit at the pair's centre, truncated to the 0.5 grid.
CENTRE=$(python3 -c "import math; print(math.trunc((($X0 + $X1) / 2) / 0.5) * 0.5)")
read -r AX AY <<<"$(editor_view arrow "$CENTRE" "$BY" "$BZ" 0)"
read -r CX CY <<<"$(editor_view arrow "$CENTRE" "$BY" "$BZ" 1.2)"
press_and_drag "$AX" "$AY" "$CX" "$CY"
xdotool mouseup 1
wait_for 60 grep -q "Status line: .*| undo: move groups" log.txt || fail "the pair's drag left no undo step"
save || fail "Control + S did not save after moving the pair"
read -r X1B _ <<<"$(position_of "$FIRST")"
read -r X0B _ <<<"$(position_of "$COPY")"
echo "after the pair's drag: $X1 -> $X1B, $X0 -> $X0B"
python3 -c "import sys; d1, d0 = $X1B - $X1, $X0B - $X0; sys.exit(0 if abs(d1 - d0) < 1e-6 and d1 >= 0.5 and (d1 / 0.5) % 1 == 0 else 1)" ||
    fail "the pair did not move together by whole 0.5 steps"

# ---- Escape clears; a click selects the copy alone; K over its top splits it ----
OPENED=$(count "Palette opened")
tap Escape "Selection cleared" || fail "Escape did not clear the selection"
sleep 2
[ "$(count "Palette opened")" = "$OPENED" ] || fail "the Escape that cleared also opened the palette"
read -r PX PY <<<"$(editor_view pixel "$(add "$X0B" 0.3)" 1 "$(add "$BZ" 0.5)")"
click_at "$PX" "$PY" "Selected Brush_Entity $COPY" || fail "a click on the copy did not select it"
tap k "Split brush $COPY" || fail "K did not split the copy: $(grep -i split log.txt | tail -2)"
save || fail "Control + S did not save after the split"
[ "$(files brushes)" = 3 ] || fail "after the split: $(files brushes) brushes"
[ "$(files planes)" = "6 6 6" ] || fail "the halves are not boxes: planes $(files planes)"

# ---- A material for both halves, from the palette ----
run_palette "material tree" 'Material materials/tree.mat given to 2' || fail "\"material tree\" did not apply"
save || fail "Control + S did not save after the material"
[ "$(files with_material)" = 2 ] || fail "$(files with_material) brushes have the material, not 2"

# ---- Control + C (a quick tap), Control + V (held): the two halves again, selected ----
tap ctrl+c "Copied 2 group(s)" || fail "Control + C copied nothing"
held ctrl+v "Pasted 4 entities in 2 group(s)" || fail "Control + V pasted nothing: $(grep -i pasted log.txt | tail -1)"
save || fail "Control + S did not save after the paste"
[ "$(files brushes)" = 5 ] || fail "after the paste: $(files brushes) brushes"
[ "$(files with_material)" = 4 ] || fail "the pasted halves lost their material"

# ---- Save as a new level; drop a change by reopening it (asked first) ----
run_palette "save level as room2" 'Palette runs "save level as room2"' || fail "\"save level as room2\" did not save"
wait_for 30 test -d "$LEVELS/room2" || fail "no level directory room2"
wait_for 30 window_with_title "Morvane - Editor - room2" || fail "the title does not name room2"
LEVEL="$LEVELS/room2"
[ "$(files brushes)" = 5 ] || fail "room2 holds $(files brushes) brushes"
tap Delete "Status line: .*undo: delete" || fail "Delete removed nothing"
wait_for 30 window_with_title "Morvane - Editor - room2 \\*" || fail "the title shows no unsaved mark"
run_palette "open level room2" "unsaved changes: Enter again to discard" || fail "reopening did not ask first"
xdotool key Return
wait_for 30 grep -q 'Opened level "room2"' log.txt || fail "a second Enter did not reopen room2"
save || fail "Control + S did not save the reopened level"
[ "$(files brushes)" = 5 ] || fail "the reopened level holds $(files brushes) brushes, not 5"
[ "$(files files)" = 10 ] || fail "the reopened level holds $(files files) files, not 10"

"$X11_CLOSE" "$WINDOW"
for _ in $(seq 150); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP_PID" 2>/dev/null && fail "process still running after the window was closed"
wait "$APP_PID"
CODE=$?
APP_PID=""
[ "$CODE" = 0 ] || fail "exit code $CODE"
echo "PASS"
