#!/bin/bash
# A match on one machine: a dedicated server, a bot and a window client, each in a directory of
# its own (so each keeps its own log). The window and the bot each see the other join; stopping
# the server with SIGTERM ends it cleanly and both clients hear it leave.
source "$(dirname "$0")/lib.sh"

RUN_DIRS=(server bot client)
SERVER_PID=""
BOT_PID=""
stop_all() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null
    [ -n "$BOT_PID" ] && kill "$BOT_PID" 2>/dev/null
    cleanup
}
trap stop_all EXIT

start_display
mkdir -p "$WORK/bot" "$WORK/client"
start_dedicated_server --stats 2 || fail_in_runs "the dedicated server did not start listening on a port"
echo "server listening on port $PORT"

(cd "$WORK/bot" && exec "$MORVANE" --bot --client 127.0.0.1 "$PORT" >stdout.txt 2>stderr.txt) &
BOT_PID=$!
wait_for 60 log_has bot "$LOG_JOINED" || fail_in_runs "the bot did not join"

(cd "$WORK/client" && exec "$MORVANE" --client 127.0.0.1 "$PORT" --windowed --width 640 --height 360 \
    >stdout.txt 2>stderr.txt) &
APP_PID=$!
wait_for 120 log_has client "$LOG_JOINED" || fail_in_runs "the window client did not join"

# Each sees the other: the bot joined first (id 1), the window second (id 2).
wait_for 60 log_has client "Spawned opponent with id 1" || fail_in_runs "the window client never saw the bot"
wait_for 60 log_has bot "Spawned opponent with id 2" || fail_in_runs "the bot never saw the window client"
wait_for 30 log_has server "Server: 2 players" || fail_in_runs "the server's load line does not count both players"
# The bot walks and throws: its snowballs reach the window client as announcements.
sleep 3
log_has bot "Player 1 is throwing snowball!" || fail_in_runs "the bot never threw"
# The server logs its clients' throws only when asked; by default the log stays quiet.
log_has server "$LOG_THROW" && fail_in_runs "the server logged a client's throw without being asked"

# A clean stop: the server says goodbye, the bot ends by itself, the window stays up.
kill -TERM "$SERVER_PID"
wait "$SERVER_PID"
code=$?
SERVER_PID=""
[ "$code" = 0 ] || fail_in_runs "the server ended with $code after SIGTERM"
log_has server "Server thread finished" || fail_in_runs "the server did not finish its thread"
wait_for 30 log_has client "Disconnected from the server." || fail_in_runs "the window client did not hear the server leave"
for _ in $(seq 100); do kill -0 "$BOT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$BOT_PID" 2>/dev/null && fail_in_runs "the bot did not end with its server"
BOT_PID=""
kill -0 "$APP_PID" 2>/dev/null || fail_in_runs "the window client ended with the server"

# Closing the window ends the client like any other run.
WINDOW=$(window_with_title "Morvane - Game") || fail_in_runs "no game window"
"$X11_CLOSE" "$WINDOW"
for _ in $(seq 200); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP_PID" 2>/dev/null && fail_in_runs "the window client did not quit when its window closed"
APP_PID=""
grep -i "validation" "$WORK/client"/log*.txt | grep -qi "error" && fail_in_runs "validation errors in the window client"
echo "PASS"
