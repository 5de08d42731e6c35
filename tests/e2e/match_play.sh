#!/bin/bash
# A match as people play it: a dedicated server with a name, a player limit and two bots; Ada in
# a 1280 x 720 window and Bob in a 1920 x 1080 one. Names reach everyone; the scoreboard (Q
# held) and the feed show on screen, on dark boxes that read over the level (screenshots
# checked); Ada's chat reaches Bob; a knock-out is scored, in both feeds and the table; --query
# lists everyone; a fifth player sees "server full"; stopping the server tells the windows it
# closed, and they say so; Escape quits from there, and Enter connects again.
source "$(dirname "$0")/lib.sh"

RUN_DIRS=(server server2 ada bob extra)
SERVER_PID="" ADA_PID="" BOB_PID="" EXTRA_PID=""
stop_all() {
    for p in $SERVER_PID $ADA_PID $BOB_PID $EXTRA_PID; do kill "$p" 2>/dev/null; done
    cleanup
}
trap stop_all EXIT

log_count() { cat "$WORK/$1"/log*.txt 2>/dev/null | grep -c -- "$2"; }
window_of() { xdotool search --all --pid "$1" --name "^Morvane - Game\$" 2>/dev/null | head -1; }

# shot DIR WINDOW NAME: F12 in that window until its log names a new screenshot; prints the file.
shot() {
    local dir=$1 window=$2 name=$3 before
    before=$(log_count "$dir" "Screenshot saved to")
    for _ in 1 2 3 4; do
        xdotool windowfocus --sync "$window" >/dev/null 2>&1
        xdotool key F12
        wait_for 10 eval '[ "$(log_count '"$dir"' "Screenshot saved to")" -gt '"$before"' ]' && break
    done
    local file
    file=$(cat "$WORK/$dir"/log*.txt | grep "Screenshot saved to" | tail -1 | sed "s/.*Screenshot saved to '\(.*\)'.*/\1/")
    [ -n "$file" ] || return 1
    case "$file" in /*) ;; *) file="$WORK/$dir/$file" ;; esac
    [ -n "${MORVANE_KEEP_SCREENSHOTS:-}" ] && cp "$file" "$MORVANE_KEEP_SCREENSHOTS/match_$name.png"
    echo "$file"
}

# boxed_text FILE X0 Y0 X1 Y1: "DARK BRIGHT" -- the share of dark pixels in the box (a HUD panel
# is dark whatever lies behind it) and the number of light text pixels on it.
boxed_text() {
    python3 - "$@" <<'PYTHON'
import os, sys
sys.path.insert(0, os.environ['E2E_DIR'])
from png_read import read_png
path = sys.argv[1]
x0, y0, x1, y1 = [int(a) for a in sys.argv[2:6]]
width, height, channels, rows = read_png(path)
dark = bright = n = 0
for y in range(max(0, y0), min(height, y1)):
    r = rows[y]
    for x in range(max(0, x0), min(width, x1)):
        red, green, blue = r[x * channels], r[x * channels + 1], r[x * channels + 2]
        lum = (red + green + blue) / 3
        n += 1
        if lum < 95: dark += 1
        if lum > 170: bright += 1
print('%.2f %d' % (dark / max(n, 1), bright))
PYTHON
}
# readable FILE X0 Y0 X1 Y1 WHAT: a dark panel with text on it in that box.
readable() {
    local result dark bright
    result=$(boxed_text "$1" "$2" "$3" "$4" "$5")
    dark=${result% *}
    bright=${result#* }
    echo "$6: dark share $dark, text pixels $bright"
    python3 -c "import sys; sys.exit(0 if float('$dark') > 0.45 and int('$bright') > 60 else 1)" ||
        fail_in_runs "$6 is not a readable panel in $1 ($result)"
}

start_display
mkdir -p "$WORK/server" "$WORK/ada" "$WORK/bob" "$WORK/extra"

(cd "$WORK/server" && exec "$MORVANE" --dedicated --server 127.0.0.1 0 --bots 2 --max-players 4 \
    --server-name "E2E Fort" --round-minutes 5 --stats 0 >stdout.txt 2>stderr.txt) &
SERVER_PID=$!
wait_for 60 log_has server "Listening for connections on" || fail_in_runs "the server did not start listening"
PORT=$(grep -o "Listening for connections on 127.0.0.1:[0-9]*" "$WORK/server"/log*.txt | head -1 | sed 's/.*://')
wait_for 90 log_has server 'is called "Bot 2"' || fail_in_runs "the bots did not join with their names"

(cd "$WORK/ada" && exec "$MORVANE" --client 127.0.0.1 "$PORT" --name Ada --windowed --width 1280 --height 720 \
    >stdout.txt 2>stderr.txt) &
ADA_PID=$!
wait_for 120 log_has server 'is called "Ada"' || fail_in_runs "Ada did not join with her name"
(cd "$WORK/bob" && exec "$MORVANE" --client 127.0.0.1 "$PORT" --name Bob --windowed --width 1920 --height 1080 \
    >stdout.txt 2>stderr.txt) &
BOB_PID=$!
wait_for 120 log_has server 'is called "Bob"' || fail_in_runs "Bob did not join with his name"
wait_for 30 log_has ada "Feed: Bob joined" || fail_in_runs "Ada's feed never said Bob joined"
ADA_WINDOW=$(window_of "$ADA_PID")
BOB_WINDOW=$(window_of "$BOB_PID")
[ -n "$ADA_WINDOW" ] && [ -n "$BOB_WINDOW" ] || fail_in_runs "no game windows"

# The feed, top left, on Ada's 1280 x 720 screen.
FEED=$(shot ada "$ADA_WINDOW" feed_1280) || fail_in_runs "no screenshot from Ada"
readable "$FEED" 14 14 80 32 "Ada's feed"

# Chat: T, a line, Enter in Ada's window; Bob reads it, and so does the server's log.
xdotool windowfocus --sync "$ADA_WINDOW" >/dev/null 2>&1
xdotool key t
sleep 1
xdotool type --delay 40 "hello from Ada"
sleep 0.5
xdotool key Return
wait_for 30 log_has bob "Chat: Ada: hello from Ada" || fail_in_runs "Bob never read Ada's chat"
log_has server "Chat: Ada: hello from Ada" || fail_in_runs "the server did not log the chat"

# A knock-out: the bots throw at whoever is nearest, and their snowballs send players over the
# arena's low corners; the feed of both windows says so, and Bob's scoreboard below counts it.
wait_for 150 log_has bob "knocked out" || fail_in_runs "no knock-out reached Bob's feed in two and a half minutes"
wait_for 20 log_has ada "knocked out" || fail_in_runs "a knock-out reached Bob's feed but not Ada's"

# The scoreboard while Q is held, at both sizes; the log says what it listed.
xdotool windowfocus --sync "$BOB_WINDOW" >/dev/null 2>&1
xdotool keydown q
wait_for 20 log_has bob "Scoreboard: " || { xdotool keyup q; fail_in_runs "Bob's scoreboard did not open"; }
BOARD=$(shot bob "$BOB_WINDOW" scoreboard_1920)
xdotool keyup q
[ -n "$BOARD" ] || fail_in_runs "no screenshot of Bob's scoreboard"
readable "$BOARD" 700 380 1220 520 "Bob's scoreboard"
for who in Ada Bob "Bot 1" "Bot 2"; do
    grep "Scoreboard: " "$WORK/bob"/log*.txt | tail -1 | grep -q "$who" || fail_in_runs "the scoreboard does not list $who"
done
# Rows read "Name score (knock-outs/falls/hits)": someone has a knock-out.
grep "Scoreboard: " "$WORK/bob"/log*.txt | tail -1 | grep -q " -\?[0-9]* ([1-9][0-9]*/" ||
    fail_in_runs "Bob's scoreboard counts no knock-out"
xdotool windowfocus --sync "$ADA_WINDOW" >/dev/null 2>&1
xdotool keydown q
wait_for 20 log_has ada "Scoreboard: " || { xdotool keyup q; fail_in_runs "Ada's scoreboard did not open"; }
BOARD=$(shot ada "$ADA_WINDOW" scoreboard_1280)
xdotool keyup q
[ -n "$BOARD" ] || fail_in_runs "no screenshot of Ada's scoreboard"
readable "$BOARD" 420 250 860 350 "Ada's scoreboard"

# The query lists everyone without joining.
QUERY=$("$MORVANE" --query 127.0.0.1 "$PORT" 2>/dev/null) || fail_in_runs "--query failed"
echo "$QUERY"
for want in "E2E Fort" "Level:   testing" "Players: 4 of 4" Ada Bob "Bot 1" "Bot 2" "left"; do
    echo "$QUERY" | grep -q "$want" || fail_in_runs "--query does not show '$want'"
done

# A fifth player: "server full" on its screen.
(cd "$WORK/extra" && exec "$MORVANE" --client 127.0.0.1 "$PORT" --name Extra --windowed --width 640 --height 360 \
    >stdout.txt 2>stderr.txt) &
EXTRA_PID=$!
wait_for 120 log_has extra "Connection screen: The server is full" || fail_in_runs "the fifth player was not told the server is full"
kill "$EXTRA_PID" 2>/dev/null
wait "$EXTRA_PID" 2>/dev/null
EXTRA_PID=""

# The server stops: both windows say it closed, and keep running for the player to decide.
kill -TERM "$SERVER_PID"
wait "$SERVER_PID"
code=$?
SERVER_PID=""
[ "$code" = 0 ] || fail_in_runs "the server ended with $code after SIGTERM"
wait_for 30 log_has ada "Connection screen: The server has closed" || fail_in_runs "Ada was not told the server closed"
wait_for 30 log_has bob "Connection screen: The server has closed" || fail_in_runs "Bob was not told the server closed"
sleep 2
CLOSED=$(shot ada "$ADA_WINDOW" closed_1280) || fail_in_runs "no screenshot after the server closed"
readable "$CLOSED" 540 292 740 316 "Ada's closed-server message"
kill -0 "$ADA_PID" 2>/dev/null || fail_in_runs "Ada's window ended with the server"
# Escape quits from there.
xdotool windowfocus --sync "$ADA_WINDOW" >/dev/null 2>&1
xdotool key Escape
for _ in $(seq 200); do kill -0 "$ADA_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$ADA_PID" 2>/dev/null && fail_in_runs "Escape did not quit from the closed-server screen"
ADA_PID=""

# Enter connects again: a new server on the same port, and Bob plays on.
mkdir -p "$WORK/server2"
(cd "$WORK/server2" && exec "$MORVANE" --dedicated --server 127.0.0.1 "$PORT" --stats 0 \
    >stdout.txt 2>stderr.txt) &
SERVER_PID=$!
wait_for 60 log_has server2 "Listening for connections on" || fail_in_runs "the second server did not start listening"
xdotool windowfocus --sync "$BOB_WINDOW" >/dev/null 2>&1
xdotool key Return
wait_for 60 eval '[ "$(log_count bob "Connected to server on tick")" -ge 2 ]' ||
    fail_in_runs "Enter on the closed-server screen did not connect Bob again"
wait_for 30 log_has server2 'is called "Bob"' || fail_in_runs "Bob did not rejoin with his name"
for d in ada bob; do
    grep -i "validation" "$WORK/$d"/log*.txt | grep -qi "error" && fail_in_runs "validation errors in $d's window"
done
echo "PASS"
