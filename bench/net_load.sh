#!/bin/bash
# The whole program under load, on this machine:
#  1. a dedicated server on the testing level with N bots (default 50) for S seconds (default
#     180): its load lines (CPU per tick of the game thread, late ticks, bytes sent per client per
#     second, entities, records held) and its resident memory once a minute. The bots are light
#     ones sharing one process (--bot-crowd): each a connection of its own that joins, keeps the
#     tick lead and plays, but simulates no world, so two cores serve the server rather than fifty
#     full clients. BOT_PROCESSES=1 starts full bots, one process each, instead;
#  2. one bot walking straight through a simulated bad network (50 ms each way plus up to 10 ms
#     jitter each way, so 100 ms round trip and 20 ms jitter, and 5 % loss each way) for 60 s:
#     corrections per minute.
# Usage: bench/net_load.sh [BUILD_DIR] [BOTS] [SECONDS]. Uses a release build (tools/build.sh).
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build}"
BOTS="${2:-50}"
SECONDS_LOAD="${3:-180}"
MORVANE="$(cd "$BUILD_DIR" 2>/dev/null && pwd)/morvane"
[ -x "$MORVANE" ] || { echo "no $MORVANE; run tools/build.sh first"; exit 1; }
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

start_server() { # $1 directory, rest: options
    local dir=$1
    shift
    mkdir -p "$WORK/$dir"
    (cd "$WORK/$dir" && exec "$MORVANE" --dedicated --server 127.0.0.1 0 "$@" >console.txt 2>&1) &
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    PORT=""
    for _ in $(seq 1200); do
        PORT=$(grep -ao "Listening for connections on 127.0.0.1:[0-9]*" "$WORK/$dir/console.txt" | head -1 | sed 's/.*://')
        [ -n "$PORT" ] && return 0
        sleep 0.1
    done
    echo "server did not start"
    exit 1
}

echo "== Dedicated server, $BOTS bots, ${SECONDS_LOAD}s"
if [ "${BOT_PROCESSES:-0}" = 1 ]; then
    start_server load --bots "$BOTS" --stats 10
else
    start_server load --bot-crowd "$BOTS" --stats 10
fi
for ((t = 0; t < SECONDS_LOAD; t += 10)); do
    sleep 10
    if ((t % 60 == 50)); then
        echo "RSS after $((t + 10))s: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$SERVER_PID/status)"
    fi
done
grep -a "Server:\|Crowd:\|lost its connection" "$WORK/load/console.txt" | sed 's/\x1b\[[0-9;]*m//g'
kill -TERM "$SERVER_PID"
wait "$SERVER_PID"

echo "== One bot walking straight at 100 ms round trip, 20 ms jitter, 5 % loss, 60 s"
start_server straight --stats 0
mkdir -p "$WORK/bot"
(cd "$WORK/bot" && exec "$MORVANE" --bot --bot-straight --client 127.0.0.1 "$PORT" --net-sim 50 10 5 >console.txt 2>&1) &
BOT_PID=$!
PIDS+=("$BOT_PID")
for _ in $(seq 300); do grep -aq "Connected to server on tick" "$WORK/bot/console.txt" && break; sleep 0.1; done
# The first seconds after joining settle the tick lead; they are counted apart.
sleep 5
BEFORE=$(grep -ac "Reconciled" "$WORK/bot/console.txt")
echo "Corrections while joining (first 5 s): $BEFORE"
sleep 60
AFTER=$(grep -ac "Reconciled" "$WORK/bot/console.txt")
echo "Corrections in the next 60 s: $((AFTER - BEFORE))"
