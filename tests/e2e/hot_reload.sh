#!/bin/bash
# F8 in the editor, in a scratch project laid out like the real one: root/ with the program and
# its resource/ and cache/, shaders/, and tools/build.sh; the program runs in root/ as
# tools/run.sh starts it. The build script is a stand-in that really compiles changed shaders
# with glslc, packs root/resource with the pack builder and links the program again against the
# objects of the build under test, so neither that build directory nor a second full build is
# touched.
# First a broken shader: the build fails, the editor says so and stays with its unsaved edit (a
# new box brush), and the temporary level is gone. Then the shader is mended, a brush is moved
# with its gizmo and F8 again, and a second box brush is made while that build runs, which
# builds again: the old instance exits with code 100, root/morvane_<N> runs in the editor with
# the same camera, level name, moved brush and both box brushes, the temporary level is removed
# and the executables earlier reloads left behind are deleted. Prints the time from F8 to the
# new instance's first frame.
. "$(dirname "$0")/lib.sh"
SOURCE="$(cd "$(dirname "$0")/../.." && pwd)"
LINK_RULE="$BUILD_DIR/CMakeFiles/morvane.dir/link.txt"
[ -f "$LINK_RULE" ] || fail "no link rule at $LINK_RULE (the stand-in build relinks from a Makefile build)"
PROJ="$WORK/proj"
fail() {
    echo "FAIL: $*"
    echo "---- console (both instances) ----"
    grep -E "Selected|set |Hot reload|Changed to|Editor:|error|Error" "$PROJ/root/stdout.txt" 2>/dev/null | tail -40
    echo "---- stderr ----"
    tail -20 "$PROJ/root/stderr.txt" 2>/dev/null
    exit 1
}
start_display

mkdir -p "$PROJ/root" "$PROJ/tools"
# Shaders first, the compiled ones after: only a shader changed from here on is compiled again.
cp -r "$SOURCE/shaders" "$PROJ/"
sleep 1
cp -r "$SOURCE/root/resource" "$SOURCE/root/cache" "$PROJ/root/"
rm -rf "$PROJ/root/resource/levels/_editor_temp_hotreload"
cp "$MORVANE" "$PROJ/root/morvane"
printf '#!/bin/sh\n' >"$PROJ/root/morvane_4242" # what an earlier reload left
chmod +x "$PROJ/root/morvane_4242"

cat >"$PROJ/tools/build.sh" <<EOF
#!/bin/bash
set -euo pipefail
BUILD="$BUILD_DIR"
cd "\$(dirname "\$0")/.."
# The test holds the build here to edit while it runs.
while [ -e "$PROJ/hold_build" ]; do sleep 0.1; done
mkdir -p obj root/resource/shaders
for s in shaders/*.vert shaders/*.frag; do
    name=\$(basename "\${s%.*}")
    case "\$s" in *.vert) out=root/resource/shaders/\$name.vertex ;; *) out=root/resource/shaders/\$name.fragment ;; esac
    [ "\$s" -nt "\$out" ] || continue
    echo "glslc \$s"
    glslc --target-env=vulkan1.2 -O -I shaders -o "\$out" "\$s"
done
(cd obj && "\$BUILD/morvane_pack_builder" "\$PWD/.." pack.bin >pack_log.txt)
sed "s|\\.incbin .*|.incbin \"\$PWD/obj/pack.bin\"|" "\$BUILD/resources/morvane_resources.S" >obj/pack.S
cc -c obj/pack.S -o obj/pack.o
LINK=\$(sed -e "s| -o morvane | -o \$PWD/root/morvane_\$1 |" \\
    -e "s|CMakeFiles/morvane_pack.dir/resources/morvane_resources.S.o|\$PWD/obj/pack.o|" "\$BUILD/CMakeFiles/morvane.dir/link.txt")
(cd "\$BUILD" && eval "\$LINK")
EOF
chmod +x "$PROJ/tools/build.sh"

# A camera away from the defaults. The file goes once the editor has read it, so only the hot
# reload's own state file can bring this camera back.
cat >"$PROJ/root/editor_state.txt" <<EOF
camera_pitch = 33
camera_yaw = 35
camera_position = -9 9 -11
camera_position_target = -9 9 -11
camera_position_velocity = 0 0 0
camera_fov = 85
camera_multiplier = 1
loaded_level = testing
primary_selected_entity = 0
EOF

# The new instance is no child of this script: found by its executable, and ended with the rest.
NEW_EXE=""
new_pid() {
    [ -n "$NEW_EXE" ] || return 1
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$NEW_EXE" ] && echo "${p#/proc/}" && return 0
    done
    return 1
}
end_all() {
    local pid
    if pid=$(new_pid); then
        kill "$pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    cleanup
}
trap end_all EXIT

# The program runs in root/, as tools/run.sh starts it; the build script is the one above.
cd "$PROJ/root"
W=640
H=360
CAMERA="-9 9 -11 35 33" # the camera of the editor_state.txt below
"$PROJ/root/morvane" --width $W --height $H --windowed >stdout.txt 2>stderr.txt &
APP_PID=$!
OLD_PID=$APP_PID
wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
wait_for 120 grep -q "$LOG_FIRST_FRAME" log.txt || fail "no frame was presented"
press_until F5 10 window_with_title "Morvane - Editor" || fail "F5 did not switch to the editor"
grep -q 'Editor: level "testing", camera at -9 9 -11, yaw 35, pitch 33' log.txt ||
    fail "the editor did not take the camera of editor_state.txt"
rm editor_state.txt
sleep 2

TEMP_LEVEL="$PROJ/root/resource/levels/_editor_temp_hotreload"
LEVEL="$PROJ/root/resource/levels/testing"
brush_count() { grep -l "^TYPE(Brush_Entity)" "$LEVEL"/*.txt 2>/dev/null | wc -l; }
BRUSHES=$(brush_count)

# ---- A build that fails: the editor stays, with its edit ----
printf '\nthis is not GLSL\n' >>"$PROJ/shaders/sprite-batch.frag"
palette "make box brush"
sleep 2
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
xdotool key F8 # a quick tap
if ! wait_for 10 grep -q "$LOG_HOT_RELOAD_BUILDING" stdout.txt; then
    press_until F8 5 grep -q "$LOG_HOT_RELOAD_BUILDING" stdout.txt || fail "F8 started no build"
fi
wait_for 120 grep -q "$LOG_HOT_RELOAD_FAILED" log.txt || fail "the failed build was not reported"
grep -q "sprite-batch.frag" stderr.txt || fail "the build did not fail in the shader compiler"
sleep 2
kill -0 "$APP_PID" 2>/dev/null || fail "the editor ended after a failed build"
[ -e "$TEMP_LEVEL" ] && fail "the temporary level is still there after the failed build"
cp "$SOURCE/shaders/sprite-batch.frag" "$PROJ/shaders/sprite-batch.frag"

# ---- Select the central platform and drag it along X ----
# The platform is a 6 x 1.5 x 6 box with its transform at its corner (-3, 0, -3).
read -r PX PY <<<"$(editor_view pixel 2 1.5 -2)"
press_to_select "$PX" "$PY" 30
grep -q "$LOG_SELECTED_BRUSH" log.txt || fail "a click on the platform selected no brush"
SLOT=$(selected_brush_slot)
sleep 1
# 1.1 units along X: from -3 to -1.75 in 0.25 steps (snapped toward zero).
read -r AX AY <<<"$(editor_view arrow -3 0 -3 0)"
read -r BX BY <<<"$(editor_view arrow -3 0 -3 1.1)"
press_and_drag "$AX" "$AY" "$BX" "$BY"
xdotool mouseup 1
sleep 2

# ---- F8 held: the new instance takes over ----
# A second box brush is made while the build runs: it is saved and built again.
touch "$PROJ/hold_build"
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
builds() { grep -c "$LOG_HOT_RELOAD_BUILDING" stdout.txt; }
second_build() { [ "$(builds)" -ge 2 ]; }
third_build() { [ "$(builds)" -ge 3 ]; }
press_until F8 5 second_build || fail "the second F8 started no build"
palette "make box brush"
wait_for 10 grep -q 'Palette runs "make box brush"' log.txt || fail "the palette did not run during the build"
rm "$PROJ/hold_build"
wait_for 120 grep -q "$LOG_HOT_RELOAD_AGAIN" stdout.txt ||
    fail "the edit made during the build did not start another build"
wait_for 30 third_build || fail "no third build"
wait_for 120 grep -q "$LOG_HOT_RELOAD_BUILT" stdout.txt || fail "the build did not finish: $(tail -3 stderr.txt)"
N=$(grep "$LOG_HOT_RELOAD_BUILT" stdout.txt | tail -1 | sed 's/.*root\/morvane_\([0-9]*\).*/\1/')
NEW_EXE="$PROJ/root/morvane_$N"
# Our child: a zombie until it is waited for.
old_gone() { ! kill -0 "$OLD_PID" 2>/dev/null || grep -q '^[0-9]* ([^)]*) Z' "/proc/$OLD_PID/stat"; }
wait_for 30 old_gone || fail "the old instance did not exit"
wait "$OLD_PID"
CODE=$?
[ "$CODE" = 100 ] || fail "the old instance exited with $CODE, not 100"
wait_for 30 new_pid || fail "root/morvane_$N is not running"
APP_PID=$(new_pid)
frames() { grep -c "$LOG_FIRST_FRAME" stdout.txt; }
two_frames() { [ "$(frames)" -ge 2 ]; }
wait_for 120 two_frames || fail "the new instance presented no frame"
# From F8 to the new instance's first frame: the build as the old instance timed it, then the
# new instance's own start-up to its first frame.
BUILD_S=$(grep "$LOG_HOT_RELOAD_BUILT" stdout.txt | tail -1 | sed 's/.*built in \([0-9.]*\) s.*/\1/')
START_MS=$(grep "$LOG_FIRST_FRAME" stdout.txt | tail -1 | sed 's/.*presented \([0-9]*\) ms.*/\1/')
echo "F8 to the new instance's first frame: $(awk "BEGIN { printf \"%.1f\", $BUILD_S + $START_MS / 1000 }") s" \
    "(build $BUILD_S s, start-up to the first frame $START_MS ms)"

grep -q 'Editor: level "testing", camera at -9 9 -11, yaw 35, pitch 33' log.txt ||
    fail "the new instance has another camera: $(grep "Editor: level" log.txt)"
[ -e "$TEMP_LEVEL" ] && fail "the temporary level is still on disk"
LEFT=$(ls "$PROJ/root" | grep -E '^morvane_[0-9]+$' | grep -vx "morvane_$N" || true)
[ -z "$LEFT" ] && [ ! -e "$PROJ/root/morvane_4242" ] || fail "executables of earlier reloads are still there: $LEFT"
[ -e "$PROJ/root/morvane" ] || fail "the program the user started was removed"
# It comes back in the editor, where F8 was pressed.
wait_for 30 window_with_title "Morvane - Editor" || fail "the new instance did not start in the editor"
WINDOW=$(window_with_title "Morvane - Editor")
grep -q "$LOG_HOT_RELOAD_CONTINUING" log.txt || fail "the new instance did not say it continues in the editor"

# Control + S in the new editor saves into the level that was being edited.
sleep 2
BEFORE=$(stat -c %i "$LEVEL")
saved() { [ "$(stat -c %i "$LEVEL" 2>/dev/null)" != "$BEFORE" ]; }
for _ in 1 2 3; do
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    xdotool keydown ctrl
    sleep 1
    xdotool keydown s
    wait_for 10 saved
    xdotool keyup s
    xdotool keyup ctrl
    saved && break
done
saved || fail "Control + S did not save in the new instance"
[ "$(brush_count)" = $((BRUSHES + 2)) ] || fail "the new instance saved $(brush_count) brushes, expected $((BRUSHES + 2))"
BRUSH_FILE=$(ls "$LEVEL/${SLOT}_"*.txt)
TRANSFORM=$(sed -n 's/^transform = E(\([0-9]*\),\([0-9]*\))/\1_\2/p' "$BRUSH_FILE")
grep -q "^position = -1.75 0 -3$" "$LEVEL/$TRANSFORM.txt" ||
    fail "the moved platform is at $(grep position "$LEVEL/$TRANSFORM.txt"), not -1.75 0 -3"

"$X11_CLOSE" "$WINDOW"
new_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }
wait_for 30 new_gone || fail "the new instance did not end when its window closed"
APP_PID=""
if grep -q "$LOG_VALIDATION_ERROR" log.txt stdout.txt; then
    grep "$LOG_VALIDATION_ERROR" log.txt stdout.txt | head -5
    fail "the validation layer reported errors"
fi
echo "PASS"
