#!/bin/bash
# A match over a poor link: a dedicated server, one bot playing through 100 ms round trip with
# 20 ms jitter and 5 % loss each way (--net-sim 50 10 5), and one bot on a clean link, for 30 s.
# Both take the server's offer (the compact stream, views, input copies), see each other, throw,
# and neither log holds an error.
source "$(dirname "$0")/lib.sh"

RUN_DIRS=(server far near)
PIDS=()
stop_all() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    cleanup
}
trap stop_all EXIT
mkdir -p "$WORK/far" "$WORK/near"
start_dedicated_server --stats 5
started=$?
PIDS+=("$SERVER_PID")
[ "$started" = 0 ] || fail_in_runs "the dedicated server did not start listening on a port"

(cd "$WORK/far" && exec "$MORVANE" --bot --client 127.0.0.1 "$PORT" --net-sim 50 10 5 >stdout.txt 2>stderr.txt) &
PIDS+=("$!")
wait_for 60 log_has far "Connected to server on tick" || fail_in_runs "the bot on the poor link did not join"
(cd "$WORK/near" && exec "$MORVANE" --bot --client 127.0.0.1 "$PORT" >stdout.txt 2>stderr.txt) &
PIDS+=("$!")
wait_for 60 log_has near "Connected to server on tick" || fail_in_runs "the bot on the clean link did not join"
# Ids are whatever the server hands out (a lost Game_Connect makes the far bot join again).
wait_for 30 log_has far "Spawned opponent with id" || fail_in_runs "the far bot never saw the near one"

sleep 30
log_has server "Server: 2 players" || fail_in_runs "the server's load line does not count both players"
log_has far "is throwing snowball!" || fail_in_runs "the far bot never threw"
log_has near "is throwing snowball!" || fail_in_runs "the near bot never threw"
for d in server far near; do
    if grep -q "ERROR" "$WORK/$d"/log*.txt; then
        grep "ERROR" "$WORK/$d"/log*.txt | head -5
        fail_in_runs "errors in the $d log"
    fi
done
echo "PASS"
