#!/bin/bash
# The sound of a short game, written to a WAV file instead of a device: a windowed server with
# one bot; the player walks (W held) and throws (a click, then the button held), then F5 goes
# to the editor. The file must be a well-formed 48 kHz 16-bit stereo WAV whose game part is
# never silent (the testing level's looping sources), is louder where the footsteps and throws
# are, differs between left and right (3D placement), and is silent before the game and once
# the editor has ended the game run.
. "$(dirname "$0")/lib.sh"
start_display
cd "$WORK"
# Port 0: the system picks a free port for the server, and its bot is told which.
"$MORVANE" --width 640 --height 360 --windowed --server 127.0.0.1 0 --bots 1 --audio-wav game.wav \
    >stdout.txt 2>stderr.txt &
APP_PID=$!

wait_for 120 window_with_title "Morvane - Game" || fail "no window titled 'Morvane - Game'"
WINDOW=$(window_with_title "Morvane - Game")
wait_for 10 xdotool search --onlyvisible --pid "$APP_PID" || fail "window never became visible"
grep -q 'Writing the sound to "game.wav"' log.txt || fail "the sound is not written to the file"
wait_for 120 grep -q "$LOG_FIRST_FRAME" log.txt || fail "no frame was presented"
wait_for 60 grep -q "$LOG_JOINED" log*.txt || fail "the bot did not join"
sleep 2

# Where the mix is at a moment: frames in the file so far (the header is rewritten after every
# block, so the size is always whole blocks).
mark() { echo $((($(stat -c %s game.wav) - 44) / 4)); }
GAME_AT=$(mark)
xdotool windowfocus --sync "$WINDOW" >/dev/null 2>&1
xdotool keydown w
sleep 3
xdotool keyup w
WALKED_AT=$(mark)

THROW_FROM=$(mark)
throw_by_click_and_hold
sleep 1
THROWN_AT=$(mark)

press_until F5 10 window_with_title "Morvane - Editor" || fail "F5 did not switch to the editor"
EDITOR_AT=$(mark)
# The echo of the last sounds dies away within a few seconds.
sleep 6

close_window_and_expect_exit 15

python3 - game.wav "$GAME_AT" "$WALKED_AT" "$THROW_FROM" "$THROWN_AT" "$EDITOR_AT" <<'PYTHON' || fail "the WAV file does not hold the game's sound"
import array, math, struct, sys
data = open(sys.argv[1], 'rb').read()
game_at, walked_at, throw_from, thrown_at, editor_at = (int(a) for a in sys.argv[2:])
RATE = 48000

assert data[0:4] == b'RIFF' and data[8:16] == b'WAVEfmt ', 'not a RIFF WAVE file'
assert struct.unpack('<I', data[4:8])[0] == len(data) - 8, 'RIFF size'
size, fmt, channels, rate, byte_rate, align, bits = struct.unpack('<IHHIIHH', data[16:36])
assert (size, fmt, channels, rate, byte_rate, align, bits) == (16, 1, 2, RATE, RATE * 4, 4, 16), \
    'format %r' % ((size, fmt, channels, rate, byte_rate, align, bits),)
assert data[36:40] == b'data' and struct.unpack('<I', data[40:44])[0] == len(data) - 44, 'data size'
samples = array.array('h')
samples.frombytes(data[44:])
left, right = samples[0::2], samples[1::2]
frames = len(left)
assert frames >= editor_at + 4 * RATE, 'the file ends %d frames after the switch to the editor' % (frames - editor_at)

def peak(a, b): return max(max(abs(x) for x in left[a:b]), max(abs(x) for x in right[a:b]))
def rms(channel, a, b): return math.sqrt(sum(x * x for x in channel[a:b]) / max(b - a, 1))
half = RATE // 2

# Before the level is loaded nothing plays.
assert peak(0, 1024) == 0, 'the first block is not silent'
# The game: the looping sources never stop, in any half second.
for a in range(game_at, editor_at - half, half):
    assert rms(left, a, a + half) + rms(right, a, a + half) > 20, 'silence at %.1f s in the game' % (a / RATE)
# Footsteps and throws stand out above the loops, which peak below 1000 on their own.
walk_peak = peak(game_at, walked_at + half)
throw_peak = peak(throw_from, thrown_at + half)
print('peaks: walking %d, throwing %d, loops before walking %d' % (walk_peak, throw_peak, peak(game_at, game_at + half)))
assert walk_peak > 2500, 'no footsteps while walking (peak %d)' % walk_peak
assert throw_peak > 2500, 'no throws (peak %d)' % throw_peak
# 3D placement: the sides differ.
difference = math.sqrt(sum((l - r) ** 2 for l, r in zip(left[game_at:editor_at], right[game_at:editor_at])) / (editor_at - game_at))
assert difference > 5, 'left and right are the same (difference %.1f)' % difference
# The editor ends the game run and its sounds; the echo has died away after four seconds.
tail = peak(editor_at + 4 * RATE, frames)
assert tail <= 2, 'not silent in the editor (peak %d)' % tail
PYTHON
echo "PASS"
