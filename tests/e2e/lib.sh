# Shared by the end-to-end scripts: a virtual display when none is set, a scratch directory,
# and waiting helpers. Source it; $1 of the caller is the morvane executable.
set -u
MORVANE="$(readlink -f "$1")"
# Where the scripts' shared Python helpers are (png_read.py, editor_camera.py).
export E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# No leak check at the program's exit (play_game.sh makes the one exception, at a small window):
# it scans the software GPU's device memory (about a gigabyte of host memory on lavapipe at a
# large window) and can take half a minute per exit, which the shutdown checks cannot wait for.
# The unit tests check leaks, module by module.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
BUILD_DIR="$(dirname "$MORVANE")"
X11_CLOSE="$BUILD_DIR/x11_close"
WORK="$(mktemp -d)"
XVFB_PID=""
APP_PID=""

# The log lines the scripts wait for, in one place: a changed message is changed here.
LOG_BANNER="Morvane, v0.1"
LOG_FIRST_FRAME="First frame presented"
LOG_SCREENSHOT="Screenshot saved to"
LOG_SELECTED="Selected"
LOG_SELECTED_BRUSH="Selected Brush_Entity"
LOG_THROW="is throwing snowball!"
LOG_JOINED="Connected to server on tick"
LOG_LISTENING="Listening for connections on"
LOG_TO_GAME="Changed to game"
LOG_TO_EDITOR="Changed to editor"
LOG_FULLSCREEN="desire_fullscreen=true"
LOG_CURSOR_RELEASED="Cursor released (focus lost)"
LOG_CURSOR_CAPTURED="Cursor captured (focus gained)"
LOG_PALETTE_OPENED="Palette opened"
LOG_PALETTE_CLOSED="Palette closed"
LOG_UNDO_BOX="Undo: create box brush"
LOG_REDO_BOX="Redo: create box brush"
LOG_HOT_RELOAD_BUILDING="Hot reload: building"
LOG_HOT_RELOAD_FAILED="Hot reload: the build ended with exit code"
LOG_HOT_RELOAD_AGAIN="Hot reload: the level changed during the build; building again"
LOG_HOT_RELOAD_BUILT="Hot reload: built in"
LOG_HOT_RELOAD_CONTINUING="Hot reload: continuing in the editor"
LOG_VALIDATION_ERROR="Validation Error"

cleanup() {
    [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "---- log ----"
    cat "$WORK"/log*.txt 2>/dev/null | tail -50
    echo "---- stderr ----"
    cat "$WORK"/stderr.txt 2>/dev/null | tail -20
    exit 1
}

# Scripts that run several programs, each in its own directory under $WORK, name those
# directories in RUN_DIRS; a failure then shows the end of each one's log and standard error.
RUN_DIRS=()
fail_in_runs() {
    local d
    for d in "${RUN_DIRS[@]}"; do
        echo "---- $d log ----"
        tail -40 "$WORK/$d"/log*.txt 2>/dev/null
        echo "---- $d stderr ----"
        tail -10 "$WORK/$d/stderr.txt" 2>/dev/null
    done
    echo "FAIL: $*"
    exit 1
}

# Always a display of our own, whatever DISPLAY says: a known size and depth, no window
# manager, and nothing else drawing on it.
start_display() {
    # -displayfd lets the server pick a free display and tell us which: no races with other
    # servers starting at the same time. Its own server needs no authority file.
    unset XAUTHORITY
    Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 300); do [ -s "$WORK/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -1 "$WORK/display")"
    # A loaded machine can take a while; SDL quietly falls back to an off-screen driver when
    # the server does not answer yet.
    wait_for 60 xdpyinfo || fail "the virtual display $DISPLAY did not start"
}

# wait_for <seconds> <command...>: true once the command succeeds.
wait_for() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    while [ $SECONDS -lt $end ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    return 1
}

# log_has <dir> <text>: the log in $WORK/<dir> holds the text (the network scripts give each
# program a directory, so a log, of its own).
log_has() { grep -q -- "$2" "$WORK/$1"/log*.txt 2>/dev/null; }

# start_dedicated_server [server options...]: a dedicated server in $WORK/server on a port the
# system picks; sets SERVER_PID and PORT (read from its log). False when it does not listen.
start_dedicated_server() {
    mkdir -p "$WORK/server"
    (cd "$WORK/server" && exec "$MORVANE" --dedicated --server 127.0.0.1 0 "$@" >stdout.txt 2>stderr.txt) &
    SERVER_PID=$!
    wait_for 60 log_has server "$LOG_LISTENING" || return 1
    PORT=$(grep -o "$LOG_LISTENING 127.0.0.1:[0-9]*" "$WORK/server"/log*.txt | head -1 | sed 's/.*://')
    [ -n "$PORT" ] && [ "$PORT" != 0 ]
}

# Prints the id of the program's window with exactly this title; fails when there is none.
window_with_title() {
    local id
    # The editor adds " - <level>" and an unsaved mark after the mode.
    id=$(xdotool search --all --pid "$APP_PID" --name "^$1( - .*)?\$" 2>/dev/null | head -1)
    [ -n "$id" ] && echo "$id"
}

# press_until <key> <seconds> <check...>: focuses the window and holds the key down until the
# check holds. A bare Xvfb has no window manager, so focus must be given by hand and can be
# lost when the window changes. The key stays down while the program works: a press and
# release inside one update reads as "went up" only, and slow software-rendered frames make
# that likely for short presses. Held keys do not act twice; repeats change no key state.
press_until() {
    local key=$1 seconds=$2
    shift 2
    for _ in 1 2 3; do
        xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
        xdotool keydown "$key"
        if wait_for "$seconds" "$@"; then
            xdotool keyup "$key"
            return 0
        fi
        xdotool keyup "$key"
    done
    return 1
}

# The local player throws twice, by a quick click and by holding the button, each seen in the
# log ($WINDOW is the game's window, log.txt its log).
throws() { grep -c "$LOG_THROW" log.txt; }
more_throws_than() { [ "$(throws)" -gt "$1" ]; }
throw_by_click_and_hold() {
    local BEFORE
    BEFORE=$(throws)
    for _ in $(seq 10); do
        xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
        xdotool click 1
        wait_for 3 more_throws_than "$BEFORE" && break
    done
    more_throws_than "$BEFORE" || fail "a click did not throw"
    BEFORE=$(throws)
    for _ in $(seq 10); do
        xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
        xdotool mousedown 1
        wait_for 3 more_throws_than "$BEFORE"
        xdotool mouseup 1
        more_throws_than "$BEFORE" && break
    done
    more_throws_than "$BEFORE" || fail "holding the button did not throw"
}

# press_and_drag AX AY BX BY: presses the left button at A in $WINDOW and moves to B in two
# steps, each held long enough for a slow software-drawn frame to see it; the button stays down.
press_and_drag() {
    local ax=$1 ay=$2 bx=$3 by=$4 i
    xdotool mousemove --window "$WINDOW" "$ax" "$ay"
    sleep 3
    xdotool mousedown 1
    sleep 4
    for i in 1 2; do
        xdotool mousemove --window "$WINDOW" $((ax + (bx - ax) * i / 2)) $((ay + (by - ay) * i / 2))
        sleep 4
    done
}

# editor_view pixel X Y Z | arrow X Y Z ALONG: a world point's pixel in the $W x $H window under
# the editor camera "$CAMERA" ("x y z yaw pitch"); see editor_camera.py.
editor_view() { python3 "$E2E_DIR/editor_camera.py" "$W" "$H" "$CAMERA" "$@"; }

# palette TEXT: Tab (a quick tap) in $WINDOW, the text, Enter.
palette() {
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    xdotool key Tab
    sleep 0.5
    xdotool type --delay 30 "$1"
    sleep 0.3
    xdotool key Return
}

# press_to_select X Y SECONDS: presses the left button at X Y until the log says "Selected" (or
# SECONDS pass), then releases it; selected_brush_slot: the slot of the latest selected brush.
press_to_select() {
    xdotool mousemove --window "$WINDOW" "$1" "$2"
    sleep 2
    xdotool mousedown 1
    wait_for "$3" grep -q "$LOG_SELECTED" log.txt
    xdotool mouseup 1
}
selected_brush_slot() { grep "$LOG_SELECTED_BRUSH" log.txt | tail -1 | sed 's/.*Selected Brush_Entity \([0-9]*\).*/\1/'; }

# close_window_and_expect_exit SECONDS: closes $WINDOW as a window manager would and expects the
# program ($APP_PID) to end within SECONDS with exit code 0.
close_window_and_expect_exit() {
    local code
    "$X11_CLOSE" "$WINDOW"
    for _ in $(seq $(($1 * 10))); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$APP_PID" 2>/dev/null && fail "process still running after the window was closed"
    wait "$APP_PID"
    code=$?
    APP_PID=""
    [ "$code" = 0 ] || fail "exit code $code"
}
