#!/bin/bash
# The program opens its window in game mode, F5 (a real key event) switches to the editor and
# back, F1 toggles full screen, focus moving away and back releases and captures the cursor, and
# closing the window ends the process with code 0 and writes the editor state.
. "$(dirname "$0")/lib.sh"
start_display
cd "$WORK"
"$MORVANE" --validation --width 800 --height 600 >stdout.txt 2>stderr.txt &
APP_PID=$!

wait_for 60 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
grep -q "$LOG_BANNER" log.txt || fail "no banner in log.txt"
grep -q "$LOG_TO_GAME" log.txt || fail "no mode switch in the log"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"

press_until F5 10 window_with_title "Morvane - Editor" || fail "F5 did not switch to the editor"
grep -q "$LOG_TO_EDITOR" log.txt || fail "no 'Changed to editor' line"
press_until F5 10 window_with_title "Morvane - Game" || fail "F5 did not switch back to the game"

# F1 twice: full screen over the whole display, then back to the same place and size.
geometry() { xdotool getwindowgeometry "$WINDOW" | tr -d '\n'; }
BEFORE=$(geometry)
SCREEN=$(xdpyinfo | awk '/dimensions:/ {print $2; exit}')
is_fullscreen() { geometry | grep -q "Position: 0,0.*Geometry: $SCREEN"; }
is_restored() { [ "$(geometry)" = "$BEFORE" ]; }
press_until F1 10 is_fullscreen || fail "F1 did not cover the display: $(geometry)"
press_until F1 10 is_restored || fail "F1 did not restore the window: $(geometry), was $BEFORE"
grep -q "$LOG_FULLSCREEN" log.txt || fail "no full-screen log line"

# Focus elsewhere (the root window) gives the cursor back; focus on the window takes it again.
ROOT=$(xwininfo -root | awk '/Window id:/ {print $4}')
xdotool windowfocus --sync "$ROOT" >/dev/null 2>&1
wait_for 10 grep -q "$LOG_CURSOR_RELEASED" log.txt || fail "losing the focus did not release the cursor"
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
wait_for 10 grep -q "$LOG_CURSOR_CAPTURED" log.txt || fail "regaining the focus did not capture the cursor"
# F1 still works with the cursor captured again.
press_until F1 10 is_fullscreen || fail "F1 after a focus change did not cover the display: $(geometry)"
press_until F1 10 is_restored || fail "F1 after a focus change did not restore the window: $(geometry)"

close_window_and_expect_exit 10
[ -f editor_state.txt ] || fail "editor_state.txt not written"
grep -q "^loaded_level = testing$" editor_state.txt || fail "editor_state.txt content: $(cat editor_state.txt)"
echo "PASS"
