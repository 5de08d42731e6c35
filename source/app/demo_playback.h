// demo_playback: --play FILE, a window that watches a server's demo without any network. The
// server's own tick replays the demo (as --verify does) and the world is drawn and heard as in
// the game. The viewer flies the editor's camera (right mouse button with W A S D Q E, Shift
// faster) or follows any player in first person: Tab the next, Shift+Tab the previous, F flies
// free again. Space pauses, Up and Down double and halve the speed (0.25x to 8x), Left and
// Right jump 10 s back and forward: back restores the nearest snapshot kept while playing and
// re-simulates from there. Called by main, in place of the game and the editor.
#pragma once

#include <string>

#include "base/base.h"

// Reads the demo before any window opens: false (one error logged) for a bad file.
bool demo_playback_open(const std::string &path);
bool demo_playback_active();
// Once the renderer, the editor camera and the assets are up: the demo's level, its first tick.
void demo_playback_start();
// Each frame before anything of the frame is allocated: input, keys, the ticks due.
void demo_playback_update();
// Each frame in place of the game's or the editor's part: camera, listener, entities, status.
void demo_playback_draw();
void demo_playback_close();

// Jumps to `tick` (clamped to the demo); the seconds it took. Keys, tests and the benchmark.
f64 demo_playback_seek(u64 tick);
u64 demo_playback_tick();
