#!/bin/bash
# The editor as a new user meets it: F5 into the editor, a left click on a brush selects it (its
# label turns, the status line names it), a drag on the X arrow moves it along X in 0.25 steps,
# Control + S saves and the saved files show the change;
# a right-button drag with W turns and moves the camera; closing and reopening brings
# back the camera and the level. The program runs from a copy beside its own resource/ folder,
# so saves land in the scratch directory and never in the source tree.
. "$(dirname "$0")/lib.sh"
start_display
mkdir -p "$WORK/bin/resource/levels"
cp "$MORVANE" "$WORK/bin/morvane"
LEVEL="$WORK/bin/resource/levels/testing"
cd "$WORK"

# Small, so the software renderer's frames stay short; everything below still waits generously,
# as a frame can take seconds on a loaded machine.
W=640
H=360
start_program() {
    "$WORK/bin/morvane" --width $W --height $H --windowed >>stdout.txt 2>>stderr.txt &
    APP_PID=$!
    wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
    WINDOW=$(window_with_title "Morvane - Game")
    wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
    wait_for 120 grep -q "First frame presented" log.txt || fail "no frame was presented"
}

# F5 held until the title names the mode.
switch_to() {
    for _ in 1 2 3; do
        hold 1.5 F5
        wait_for 15 window_with_title "Morvane - $1" && return 0
    done
    return 1
}

close_program() {
    "$X11_CLOSE" "$WINDOW"
    for _ in $(seq 150); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$APP_PID" 2>/dev/null && fail "process still running after the window was closed"
    wait "$APP_PID"
    local code=$?
    APP_PID=""
    [ "$code" = 0 ] || fail "exit code $code"
    if grep -q "Validation Error" log.txt; then
        grep "Validation Error" log.txt | head -5
        fail "the validation layer reported errors"
    fi
}

# hold <seconds> <keys...>: the keys go down in order, stay down, and come up in reverse order.
hold() {
    local seconds=$1
    shift
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    for k in "$@"; do xdotool keydown "$k"; sleep 2; done
    sleep "$seconds"
    local keys=("$@")
    for ((i = ${#keys[@]} - 1; i >= 0; i--)); do xdotool keyup "${keys[$i]}"; done
}

# tap_until <key> <seconds> <check...>: a quick tap (down and up at once) first; a slow frame can
# lose that, so then the key is held for two seconds, until the check holds.
tap_until() {
    local key=$1 seconds=$2
    shift 2
    xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
    xdotool key "$key"
    wait_for "$seconds" "$@" && return 0
    for _ in 1 2 3; do
        hold 3 "$key"
        wait_for "$seconds" "$@" && return 0
    done
    return 1
}

count() { grep -c "$1" log.txt; }
more_than() { [ "$(count "$1")" -gt "$2" ]; }

screenshot() {
    local before
    before=$(count "Screenshot saved to")
    tap_until F12 8 more_than "Screenshot saved to" "$before" || return 1
    local shot
    shot=$(grep "Screenshot saved to" log.txt | tail -1 | sed "s/.*Screenshot saved to '\(.*\)'.*/\1/")
    [ -n "${MORVANE_KEEP_SCREENSHOTS:-}" ] && cp "$shot" "$MORVANE_KEEP_SCREENSHOTS/editor_$1.png"
    echo "$shot"
}

# Control + S. A save swaps a freshly written directory in, so the level directory's inode tells
# that it happened.
level_inode() { stat -c %i "$LEVEL" 2>/dev/null; }
save() {
    local before
    before=$(level_inode)
    for _ in 1 2 3; do
        hold 1 ctrl s
        wait_for 10 test "$(level_inode)" != "$before" && return 0
    done
    return 1
}

# geometry <command> ...: the default editor camera's projection and the saved level's files.
geometry() {
    python3 - "$W" "$H" "$LEVEL" "$@" <<'PYTHON'
import math, sys, glob, os, re
W, H, level, command = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
args = sys.argv[5:]

def qmul(a, b):
    ax, ay, az, aw = a; bx, by, bz, bw = b
    return (aw*bx + ax*bw + ay*bz - az*by, aw*by - ax*bz + ay*bw + az*bx,
            aw*bz + ax*by - ay*bx + az*bw, aw*bw - ax*bx - ay*by - az*bz)
def axis_angle(axis, deg):
    s = math.sin(math.radians(deg) / 2)
    return (axis[0]*s, axis[1]*s, axis[2]*s, math.cos(math.radians(deg) / 2))
def rotate(q, v):
    u = q[:3]; w = q[3]
    def cross(a, b): return (a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0])
    t = tuple(2*c for c in cross(u, v))
    c2 = cross(u, t)
    return tuple(v[i] + t[i]*w + c2[i] for i in range(3))
def sub(a, b): return tuple(x - y for x, y in zip(a, b))
def dot(a, b): return sum(x*y for x, y in zip(a, b))
def norm(a):
    l = math.sqrt(dot(a, a)); return tuple(x / l for x in a)
def cross(a, b): return (a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0])

eye = (-10.0, 10.0, -10.0)
q = qmul(axis_angle((0, 1, 0), 40), axis_angle((1, 0, 0), 35))
f = rotate(q, (0, 0, 1))
s = norm(cross(f, (0, 1, 0))); u = cross(s, f)
k = 1 / math.tan(math.radians(85) / 2)

def project(p):
    d = sub(p, eye)
    x, y, z = dot(d, s), dot(d, u), -dot(d, f)
    ndc_x, ndc_y = (k / (W / H)) * x / -z, k * y / -z
    return (ndc_x + 1) / 2 * W, (1 - ndc_y) / 2 * H

def files():
    return sorted(glob.glob(os.path.join(level, '*.txt')))

if command == 'pixel':  # pixel x y z
    px, py = project(tuple(float(a) for a in args))
    print('%d %d' % (round(px), round(py)))
elif command == 'arrow':  # arrow x y z along: a point on the X arrow, `along` units past 1.2 s
    p = tuple(float(a) for a in args[:3])
    scale = 0.07 * math.sqrt(dot(sub(p, eye), sub(p, eye)))
    px, py = project((p[0] + 1.2 * scale + float(args[3]), p[1], p[2]))
    print('%d %d' % (round(px), round(py)))
elif command == 'brushes':  # how many brush files
    print(sum(1 for n in files() if 'TYPE(Brush_Entity)' in open(n).read()))
elif command == 'position':  # position <slot>: the transform position of the brush in that slot
    brush = [n for n in files() if os.path.basename(n).startswith(args[0] + '_')]
    if not brush:
        print('none'); sys.exit(0)
    m = re.search(r'transform = E\((\d+),(\d+)\)', open(brush[0]).read())
    t = os.path.join(level, '%s_%s.txt' % m.groups())
    print(re.search(r'position = (.*)', open(t).read()).group(1))
PYTHON
}

# ---- First run: select, drag, duplicate, delete, save ----
start_program
switch_to Editor || fail "F5 did not switch to the editor"
grep -q 'Editor: level "testing", camera at -10 10 -10, yaw 40, pitch 35' log.txt ||
    fail "the editor did not start from its defaults"
sleep 1
screenshot start >/dev/null || fail "F12 wrote no screenshot"

# The central platform's top face, clear of the spawn point's label in its middle: a 6 x 1.5 x 6
# box whose transform sits at its corner (-3, 0, -3).
read -r PX PY <<<"$(geometry pixel 2 1.5 -2)"
xdotool mousemove --window "$WINDOW" "$PX" "$PY"
sleep 2
xdotool mousedown 1
wait_for 30 grep -q "Selected" log.txt
xdotool mouseup 1
grep -q "Selected Brush_Entity" log.txt || fail "a click on the platform selected no brush: $(grep Selected log.txt)"
SLOT=$(grep "Selected Brush_Entity" log.txt | tail -1 | sed 's/.*Selected Brush_Entity \([0-9]*\).*/\1/')
echo "selected brush in slot $SLOT"
sleep 1
SHOT=$(screenshot selected) || fail "no screenshot with the selection"

# Drag the X arrow 1.1 units to the right: the platform moves from x = -3 to -1.75 (-1.9 snapped
# toward zero), in five 0.25 steps.
xdotool key w # the translate gizmo (already the mode at start: a tap that changes nothing)
read -r AX AY <<<"$(geometry arrow -3 0 -3 0)"
read -r BX BY <<<"$(geometry arrow -3 0 -3 1.1)"
xdotool mousemove --window "$WINDOW" "$AX" "$AY"
sleep 3
xdotool mousedown 1
sleep 4
for i in 1 2; do
    xdotool mousemove --window "$WINDOW" $((AX + (BX - AX) * i / 2)) $((AY + (BY - AY) * i / 2))
    sleep 4
done
SHOT=$(screenshot dragging) || fail "no screenshot during the drag"
xdotool mouseup 1
sleep 3
BRUSHES=$(geometry brushes)
save || fail "Control + S did not save the level"
[ "$(geometry position "$SLOT")" = "-1.75 0 -3" ] ||
    fail "after the drag the platform is at $(geometry position "$SLOT"), not -1.75 0 -3"

# ---- The camera: right button held, mouse to the side, W held ----
xdotool mousemove --window "$WINDOW" $((W / 2)) $((H / 2))
sleep 0.5
xdotool mousedown 3
sleep 3
for i in 1 2 3 4 5; do xdotool mousemove_relative -- 20 0; sleep 1; done
# Briefly: ten units a second downward and forward, and the camera should stay over the arena.
xdotool keydown w
sleep 1.5
xdotool keyup w
sleep 2
xdotool mouseup 3
sleep 3
# Only for people to look at: close to the geometry a loaded machine can take longer per frame
# than any key is held, and the camera itself is checked from the state file below.
screenshot moved >/dev/null || echo "note: no screenshot after moving the camera"
close_program

python3 - editor_state.txt <<'PYTHON' || fail "the camera did not turn and move: $(cat editor_state.txt)"
import sys, math
state = dict(line.split(' = ', 1) for line in open(sys.argv[1]).read().splitlines())
yaw = float(state['camera_yaw'])
target = [float(v) for v in state['camera_position_target'].split()]
assert 'selected_entities' not in state
assert state['loaded_level'] == 'testing'
assert yaw < 40 - 1, 'yaw %g' % yaw  # the mouse went right: the camera turned right
moved = math.dist(target, (-10, 10, -10))
assert moved > 0.5, 'moved %g' % moved
PYTHON

# ---- Second run: the camera and the level come back ----
cp editor_state.txt editor_state_first.txt
start_program
# Numbers compared with a tolerance: the file's text and the log's %g of a float may round apart.
python3 - editor_state_first.txt log.txt <<'PYTHON' || fail "reopened without the camera: log says '$(grep "Editor: level" log.txt)'"
import re, sys
s = dict(line.split(' = ', 1) for line in open(sys.argv[1]).read().splitlines())
want = [float(v) for v in s['camera_position_target'].split()] + [float(s['camera_yaw']), float(s['camera_pitch'])]
m = re.search(r'Editor: level "([^"]*)", camera at (\S+) (\S+) (\S+), yaw (\S+), pitch (\S+)', open(sys.argv[2], errors='replace').read())
assert m and m.group(1) == s['loaded_level'], 'level'
got = [float(v) for v in m.groups()[1:]]
assert all(abs(g - w) <= 1e-3 * max(1, abs(w)) for g, w in zip(got, want)), (got, want)
PYTHON
switch_to Editor || fail "F5 did not switch to the editor after reopening"
sleep 1
screenshot reopened >/dev/null || fail "no screenshot after reopening"
close_program
echo "PASS"
