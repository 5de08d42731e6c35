#!/bin/bash
# Playing alone on a windowed server: the program's own player walks (W held), jumps (Space
# tapped and held), turns with the mouse and throws (left button clicked and held); throws are
# logged, F12 still writes a screenshot of the first-person view, and the program keeps running
# until its window is closed, then ends without leaks.
. "$(dirname "$0")/lib.sh"
# This one run checks the whole program for leaks at its exit, at a window small enough for the
# exit's scan of the software GPU's memory to take seconds.
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1"
start_display
cd "$WORK"
"$MORVANE" --width 800 --height 600 --windowed >stdout.txt 2>stderr.txt &
APP_PID=$!

wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1


xdotool keydown w; sleep 2; xdotool keyup w
xdotool key space
xdotool keydown space; sleep 1; xdotool keyup space
xdotool mousemove_relative -- 40 0

# A click (down and up at once) throws; so does holding the button. Repeat a few times: a
# throw within 16 ticks of the previous one is ignored by design.
throw_by_click_and_hold

shot() { grep -q "$LOG_SCREENSHOT" log.txt; }
press_until F12 10 shot || fail "F12 wrote no screenshot"
kill -0 "$APP_PID" 2>/dev/null || fail "the program ended while playing"

"$X11_CLOSE" "$WINDOW"
for _ in $(seq 600); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP_PID" 2>/dev/null && fail "process still running after the window was closed"
wait "$APP_PID"
CODE=$?
APP_PID=""
grep -q "LeakSanitizer" stderr.txt && { grep -A12 "leak of" stderr.txt | head -40; fail "the program leaked"; }
[ "$CODE" = 0 ] || fail "exit code $CODE"
if grep -q "$LOG_VALIDATION_ERROR" log.txt; then
    grep "$LOG_VALIDATION_ERROR" log.txt | head -5
    fail "the validation layer reported errors"
fi
# MORVANE_E2E_KEEP names a directory to keep the screenshots in, for a person to look at.
[ -n "${MORVANE_E2E_KEEP:-}" ] && mkdir -p "$MORVANE_E2E_KEEP" && cp ./*.png "$MORVANE_E2E_KEEP/"
echo "PASS"
