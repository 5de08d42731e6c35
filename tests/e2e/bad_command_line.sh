#!/bin/bash
# Odd command lines never crash: a 0 x 0 window, non-numeric values, unknown options, quality
# values out of range, and an option whose value is missing; each bad value is one error line.
# --help lists the options.
. "$(dirname "$0")/lib.sh"
start_display
cd "$WORK"
for args in "--width 0 --height 0" "--width abc --height ;;; --bogus" "--client" "--server --fullscreen" "--height" \
    "--quality ultra --samples 3 --render-scale 0 --shadow-map-size 1e9 --anisotropy 99" "--quality"; do
    rm -f log.txt editor_state.txt
    # shellcheck disable=SC2086
    "$MORVANE" --validation $args >stdout.txt 2>stderr.txt &
    APP_PID=$!
    wait_for 60 window_with_title "Morvane - Game" || fail "no window for: $args"
    WINDOW=$(window_with_title "Morvane - Game")
    "$X11_CLOSE" "$WINDOW"
    for _ in $(seq 100); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    wait "$APP_PID"
    CODE=$?
    APP_PID=""
    [ "$CODE" = 0 ] || fail "exit code $CODE for: $args"
    case "$args" in
    --quality\ ultra*)
        for option in quality samples render-scale shadow-map-size anisotropy; do
            grep -q -- "--$option '" log.txt || fail "no error line for the bad --$option"
        done
        grep -q "quality: low (software device)" log.txt || fail "bad values did not leave the device's preset"
        ;;
    --width\ abc*)
        # One way for every option: an error naming the value, and the setting keeps its own.
        grep -q -- "--width 'abc': expected a whole number" log.txt || fail "no error line for --width abc"
        grep -q -- "Unknown option --bogus" log.txt || fail "no error line for --bogus"
        ;;
    esac
done
# --help lists every option, one line each, and starts nothing.
"$MORVANE" --help >help.txt 2>/dev/null || fail "--help did not end cleanly"
for option in --width --name --max-players --query --sensitivity --fov --invert-mouse --volume --round-minutes; do
    grep -q -- "  $option" help.txt || fail "--help does not list $option"
done
echo "PASS"
