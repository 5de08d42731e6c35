#!/bin/bash
# Demos from real runs: a dedicated server with two bots records a match in which a third bot
# joins and leaves; --verify re-simulates it and agrees. A bot records its own client demo, which
# plays in the window but does not verify. A server killed with SIGKILL keeps a demo that still
# verifies up to its last whole second. Damaged, cut and foreign demos are each one error and exit code 2.
source "$(dirname "$0")/lib.sh"

SERVER_PID=""
BOT_PID=""
stop_all() {
    [ -n "$SERVER_PID" ] && kill -9 "$SERVER_PID" 2>/dev/null
    [ -n "$BOT_PID" ] && kill "$BOT_PID" 2>/dev/null
    cleanup
}
trap stop_all EXIT
RUN_DIRS=(server bot verify play)
mkdir -p "$WORK/server" "$WORK/bot" "$WORK/verify" "$WORK/killed"

start_server() { # directory, demo file, bots
    (cd "$WORK/$1" && exec "$MORVANE" --dedicated --server 127.0.0.1 0 --bots "$3" --record "$2" \
        >stdout.txt 2>stderr.txt) &
    SERVER_PID=$!
    wait_for 60 log_has "$1" "Listening for connections on" || fail_in_runs "the server in $1 did not start"
    PORT=$(grep -o "Listening for connections on 127.0.0.1:[0-9]*" "$WORK/$1"/log*.txt | head -1 | sed 's/.*://')
}

# verify <demo> <expected exit code>: runs --verify in its own directory, output in verify.txt.
verify() {
    (cd "$WORK/verify" && "$MORVANE" --verify "$1" >verify.txt 2>&1)
    local code=$?
    [ "$code" = "$2" ] || fail_in_runs "--verify $1 ended with $code, expected $2: $(cat "$WORK/verify/verify.txt")"
}

start_server server "$WORK/match.demo" 2
wait_for 60 log_has server "Server: \|Client connected" || fail_in_runs "no bot joined"
sleep 3
(cd "$WORK/bot" && exec "$MORVANE" --bot --client 127.0.0.1 "$PORT" --record "$WORK/bot.demo" \
    >stdout.txt 2>stderr.txt) &
BOT_PID=$!
wait_for 60 log_has bot "Connected to server on tick" || fail_in_runs "the third bot did not join"
sleep 3
kill -TERM "$BOT_PID"
wait "$BOT_PID"
BOT_PID=""
wait_for 30 log_has server "Removed player 3" || fail_in_runs "the server did not see the third bot leave"
sleep 2
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" || fail_in_runs "the recording server did not end cleanly"
SERVER_PID=""
log_has server "Recording the server's demo to" || fail_in_runs "the server did not say it records"

verify "$WORK/match.demo" 0
grep -q "verified [0-9]* ticks, 3 players" "$WORK/verify/verify.txt" || fail_in_runs "no verified line: $(cat "$WORK/verify/verify.txt")"
echo "server demo: $(grep -o 'verified.*' "$WORK/verify/verify.txt" | head -1), $(stat -c %s "$WORK/match.demo") bytes"

# A client's demo reads, but only a server's holds every player's input to verify.
[ -s "$WORK/bot.demo" ] || fail_in_runs "the bot wrote no demo"
verify "$WORK/bot.demo" 2
grep -q "client's demo" "$WORK/verify/verify.txt" || fail_in_runs "a client demo was not named as such"

# Bad files: each one error line and exit code 2, none a crash.
size=$(stat -c %s "$WORK/match.demo")
head -c $((size / 2)) "$WORK/match.demo" >"$WORK/cut.demo"
cp "$WORK/match.demo" "$WORK/flipped.demo"
printf '\x55' | dd of="$WORK/flipped.demo" bs=1 seek=$((size / 3)) conv=notrunc 2>/dev/null
printf 'PK\x03\x04 not a demo at all' >"$WORK/foreign.demo"
for bad in cut flipped foreign missing; do
    verify "$WORK/$bad.demo" 2
    grep -q "Cannot verify" "$WORK/verify/verify.txt" || fail_in_runs "$bad: no clear error: $(cat "$WORK/verify/verify.txt")"
done

# A recorder killed outright keeps every whole second. Its bot is ours to end (a server's own
# bots would outlive it until their time-out).
start_server killed "$WORK/killed.demo" 0
(cd "$WORK/bot" && exec "$MORVANE" --bot --client 127.0.0.1 "$PORT" >stdout2.txt 2>stderr2.txt) &
BOT_PID=$!
wait_for 60 log_has killed "Client connected" || fail_in_runs "no bot joined the second server"
sleep 4
kill -9 "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
SERVER_PID=""
kill "$BOT_PID" 2>/dev/null
wait "$BOT_PID" 2>/dev/null
BOT_PID=""
verify "$WORK/killed.demo" 0
grep -q "no end mark" "$WORK/verify/verify.txt" || fail_in_runs "a killed recorder's demo was not said to be cut short"
grep -q "verified [0-9]* ticks" "$WORK/verify/verify.txt" || fail_in_runs "the killed recorder's demo did not verify"
# Watching: the window replays the match without network; a jump forward and back, following a
# player, the match's table, and closing the window end it with exit code 0. A bad file opens no window.
start_display
mkdir -p "$WORK/play"
play_has() { grep -q -- "$1" "$WORK/play"/log*.txt 2>/dev/null; }
(cd "$WORK/play" && exec "$MORVANE" --play "$WORK/match.demo" --windowed --width 640 --height 360 \
    >stdout.txt 2>stderr.txt) &
APP_PID=$!
wait_for 120 play_has "Playing .*match.demo" || fail_in_runs "--play did not start the demo"
wait_for 30 xdotool search --onlyvisible --pid "$APP_PID" || fail_in_runs "no playback window"
WINDOW=$(xdotool search --onlyvisible --pid "$APP_PID" | head -1)
press_until Right 30 play_has "Demo: jumped to tick" || fail_in_runs "Right did not jump forward"
# Ten seconds in (or at the end) the two first bots are there to follow.
press_until Tab 30 play_has "Demo: following player" || fail_in_runs "Tab did not follow a player"
# The match as its players saw it: the table (Q held) lists the players, their scores and counts.
press_until q 30 play_has "Scoreboard: [^|]* -\?[0-9]* ([0-9]*/[0-9]*/[0-9]*)" || fail_in_runs "Q showed no table of the match"
jumps_now() { cat "$WORK/play"/log*.txt | grep -c "Demo: jumped to tick"; }
jumps=$(jumps_now)
more_jumps() { [ "$(jumps_now)" -gt "$jumps" ]; }
press_until Left 30 more_jumps || fail_in_runs "Left did not jump back"
"$X11_CLOSE" "$WINDOW"
for _ in $(seq 300); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP_PID" 2>/dev/null && fail_in_runs "the playback window did not close"
wait "$APP_PID"
code=$?
APP_PID=""
[ "$code" = 0 ] || fail_in_runs "--play ended with $code"
grep -i "validation" "$WORK/play"/log*.txt | grep -qi "error" && fail_in_runs "validation errors while playing"
# A client's demo plays too: its own player from the inputs it recorded, the others as it drew
# them; back means from its start again.
mkdir -p "$WORK/play_client"
client_has() { grep -q -- "$1" "$WORK/play_client"/log*.txt 2>/dev/null; }
(cd "$WORK/play_client" && exec "$MORVANE" --play "$WORK/bot.demo" --windowed --width 640 --height 360 \
    >stdout.txt 2>stderr.txt) &
APP_PID=$!
wait_for 120 client_has "Playing .*bot.demo: a client's demo" || fail_in_runs "--play did not start the client's demo"
wait_for 30 xdotool search --onlyvisible --pid "$APP_PID" || fail_in_runs "no playback window for the client's demo"
WINDOW=$(xdotool search --onlyvisible --pid "$APP_PID" | head -1)
press_until Right 30 client_has "Demo: jumped to tick" || fail_in_runs "Right did not jump in the client's demo"
press_until Tab 30 client_has "Demo: following player" || fail_in_runs "Tab did not follow a player in the client's demo"
client_jumps() { cat "$WORK/play_client"/log*.txt | grep -c "Demo: jumped to tick"; }
jumps=$(client_jumps)
more_client_jumps() { [ "$(client_jumps)" -gt "$jumps" ]; }
press_until Left 30 more_client_jumps || fail_in_runs "Left did not jump back in the client's demo"
"$X11_CLOSE" "$WINDOW"
for _ in $(seq 300); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP_PID" 2>/dev/null && fail_in_runs "the client's playback window did not close"
wait "$APP_PID"
code=$?
APP_PID=""
[ "$code" = 0 ] || fail_in_runs "--play of the client's demo ended with $code"
(cd "$WORK/play" && "$MORVANE" --play "$WORK/flipped.demo" >bad.txt 2>&1)
code=$?
[ "$code" = 2 ] || fail_in_runs "--play of a damaged demo ended with $code, expected 2"
grep -q "Cannot play" "$WORK/play/bad.txt" || fail_in_runs "--play of a damaged demo said no clear error"
echo "PASS"
