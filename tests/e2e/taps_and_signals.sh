#!/bin/bash
# Quick taps (down and up with no delay, both inside one slow frame) still act: F5 switches to
# the editor and F12 writes a screenshot. SIGTERM and SIGINT end the program like closing the
# window: exit code 0 and a written editor state.
. "$(dirname "$0")/lib.sh"
start_display
cd "$WORK"

# tap <key>: focus, then press and release back to back.
tap() {
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    xdotool key --delay 0 "$1"
}

# stop_with <signal>: the process ends by itself with code 0 and leaves editor_state.txt.
stop_with() {
    rm -f editor_state.txt
    kill -s "$1" "$APP_PID"
    for _ in $(seq 300); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$APP_PID" 2>/dev/null && fail "still running 30 s after $1"
    wait "$APP_PID"
    local code=$?
    APP_PID=""
    [ "$code" = 0 ] || fail "exit code $code after $1"
    grep -q "^loaded_level = testing$" editor_state.txt 2>/dev/null || fail "no editor_state.txt after $1"
}

# A large window under the sanitizers and a software GPU: frames take far longer than a tap.
"$MORVANE" --width 1600 --height 900 --windowed >stdout.txt 2>stderr.txt &
APP_PID=$!
wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
sleep 1

tap F5
wait_for 30 window_with_title "Morvane - Editor" || fail "a quick tap of F5 did not switch to the editor"
tap F12
wait_for 30 grep -q "$LOG_SCREENSHOT" log.txt || fail "a quick tap of F12 wrote no screenshot"
stop_with TERM

"$MORVANE" --width 640 --height 480 --windowed >stdout.txt 2>stderr.txt &
APP_PID=$!
wait_for 120 window_with_title "Morvane - Game" || fail "no window on the second start"
stop_with INT
echo "PASS"
