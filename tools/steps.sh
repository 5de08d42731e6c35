# Sourced by the project's scripts. run_step prints one line for a step and keeps everything the
# step prints in a log file; when the step fails it shows the end of that output and names the
# file. A script is a list of run_step lines, so a new step is one more line.
#   run_step <log name> <what the user reads> <command...>
# Logs go to $MORVANE_STEP_LOG_DIR (each script sets it; build/logs by default).

run_step() {
    local name=$1 what=$2
    shift 2
    local dir="${MORVANE_STEP_LOG_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/logs}"
    mkdir -p "$dir"
    local log="$dir/$name.log"
    echo "$what"
    local code=0
    "$@" >"$log" 2>&1 </dev/null || code=$?
    if [ "$code" -ne 0 ]; then
        echo "Failed: $what (exit code $code). The last lines:" >&2
        tail -n 20 "$log" | sed 's/^/    /' >&2
        echo "The full output is in $log" >&2
        exit "$code"
    fi
}
