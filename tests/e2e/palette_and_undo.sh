#!/bin/bash
# In the game, clicks and keys go to the open palette and throw nothing. In the editor: Tab
# opens the command palette, "make box brush" and Enter creates a box, "save"
# and Enter saves the level into the resource directory beside the executable; Control + Z takes
# the box back and Control + Y brings it again, each seen in the saved files.
. "$(dirname "$0")/lib.sh"
start_display
cd "$WORK"
# A copy beside its own resource directory, so saves land in the scratch directory.
cp "$MORVANE" "$WORK/morvane"
mkdir -p "$WORK/resource/levels"
"$WORK/morvane" --width 800 --height 600 >stdout.txt 2>stderr.txt &
APP_PID=$!

wait_for 60 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
wait_for 60 grep -q "$LOG_FIRST_FRAME" log.txt || fail "no frame was presented"

# In the game the open palette has the mouse and keyboard: a click, a held button and typed
# text throw nothing. Closed again, a click and a held button throw.
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
xdotool key Tab
wait_for 10 grep -q "$LOG_PALETTE_OPENED" log.txt || fail "Tab did not open the palette in the game"
BEFORE=$(throws)
xdotool click 1
xdotool mousedown 1
sleep 1
xdotool mouseup 1
xdotool type --delay 30 "w w"
sleep 1
[ "$(throws)" = "$BEFORE" ] || fail "clicks into the open palette threw snowballs"
xdotool key Escape
wait_for 10 grep -q "$LOG_PALETTE_CLOSED" log.txt || fail "Escape did not close the palette"
throw_by_click_and_hold

press_until F5 10 window_with_title "Morvane - Editor" || fail "F5 did not switch to the editor"
# The switch releases the mouse grab; keys typed while it goes can be lost.
sleep 2

LEVEL="$WORK/resource/levels/testing"
file_count() { ls "$LEVEL"/*.txt 2>/dev/null | wc -l; }
brush_count() { grep -l "^TYPE(Brush_Entity)" "$LEVEL"/*.txt 2>/dev/null | wc -l; }

# save_and_wait: saves through the palette and waits for the level directory.
save_and_wait() {
    rm -rf "$LEVEL"
    palette "save"
    wait_for 60 test -d "$LEVEL" || fail "\"save\" in the palette wrote no level; text typed: save"
}

save_and_wait
FILES=$(file_count)
BRUSHES=$(brush_count)
[ "$FILES" -gt 0 ] || fail "the saved level has no files"

palette "make box brush"
sleep 1
save_and_wait
[ "$(file_count)" = $((FILES + 2)) ] || fail "after make box brush: $(file_count) files, expected $((FILES + 2))"
[ "$(brush_count)" = $((BRUSHES + 1)) ] || fail "after make box brush: $(brush_count) brushes"

# Control + Z held for a moment.
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
xdotool keydown ctrl
xdotool keydown z
sleep 0.4
xdotool keyup z
xdotool keyup ctrl
wait_for 30 grep -q "$LOG_UNDO_BOX" log.txt || fail "Control + Z did not undo"
save_and_wait
[ "$(file_count)" = "$FILES" ] || fail "after Control + Z: $(file_count) files, expected $FILES"

# Control + Y as a quick tap.
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
xdotool key ctrl+y
wait_for 30 grep -q "$LOG_REDO_BOX" log.txt || fail "Control + Y did not redo"
save_and_wait
[ "$(file_count)" = $((FILES + 2)) ] || fail "after Control + Y: $(file_count) files, expected $((FILES + 2))"

# The palette lists the undo step under its name; running it undoes again.
undo_count_is() { [ "$(grep -c "$LOG_UNDO_BOX" log.txt)" = "$1" ]; }
palette "undo"
wait_for 30 undo_count_is 2 || fail "the palette's undo entry did not undo"

close_window_and_expect_exit 30
echo "PASS"
