// rewind: what the server needs to decide a hit as the thrower saw it. It keeps every player's
// feet position over the last REWIND_HISTORY_TICKS ticks, and for each snowball how far behind
// the server's tick its thrower's screen showed the others when it threw. The snowball's hit test
// then takes the other players' boxes from that moment of the history (bounded to
// REWIND_MAX_TICKS), while the knock-back still acts on the player where it is now. The server
// records and sets; the snowball tick reads. Main thread only, but rewind_bounded_view, a pure
// function, is also called where the throw arrives.
#pragma once

#include <unordered_map>

#include "base/base.h"

constexpr u64 REWIND_HISTORY_TICKS = 32;  // 500 ms of bodies (at least the 250 ms a throw may look back, with room)
// 200 ms, counted from the tick the server heard of the throw: no hit around a corner far in the
// past. The ticks its input then waits to run at its own tick are the client's margin against
// lateness, not the past; at most REWIND_MAX_WAIT_TICKS of them count (an input further ahead
// draws a request to fall back).
constexpr f64 REWIND_MAX_TICKS = 12.8;
constexpr f64 REWIND_MAX_WAIT_TICKS = 6;
constexpr u32 REWIND_MAX_PLAYERS = 256;   // bodies kept at most; more players than the server takes
constexpr u32 REWIND_MAX_SNOWBALLS = 4096; // snowballs remembered at most

// A player's feet after the server's tick `tick`.
void rewind_record(u16 player_id, u64 tick, Vector3 feet);
// The feet at `tick` (fractional), between the recorded ticks around it; false when that tick is
// not in the history (too old, not yet recorded, or an unknown player).
bool rewind_position(u16 player_id, f64 tick, Vector3 *feet);
// A player who left: its history goes.
void rewind_forget_player(u16 player_id);

// How far a throw may look back: its screen showed the others `view_ticks` behind the throw's
// tick, and the server heard of it `waited_ticks` before that tick.
f64 rewind_bounded_view(f64 view_ticks, f64 waited_ticks);
// The snowball `snowball_id`, thrown at tick `throw_tick`, looks back `rewind_ticks` (bounded
// with rewind_bounded_view; kept here within [0, REWIND_MAX_TICKS + REWIND_MAX_WAIT_TICKS]).
void rewind_set_snowball(u32 snowball_id, u64 throw_tick, f64 rewind_ticks);
// How far to look back for this snowball (0: test the players where they are).
f64 rewind_snowball_ticks(u32 snowball_id);

void rewind_clear(); // a new game run

struct Rewind_Body_History {
    u64 ticks[REWIND_HISTORY_TICKS] = {};
    Vector3 feet[REWIND_HISTORY_TICKS];
    bool filled[REWIND_HISTORY_TICKS] = {};
};
struct Rewind_Snowball_View {
    u64 throw_tick = 0;
    f64 view_ticks = 0;
};
struct Rewind_State {
    std::unordered_map<u16, Rewind_Body_History> bodies;
    std::unordered_map<u32, Rewind_Snowball_View> snowballs;
    u64 newest_tick = 0;
};
// The whole history, for a demo replay that jumps back: the ticks before the point it returns
// to are gone from the live history by then.
const Rewind_State &rewind_save();
void rewind_restore(const Rewind_State &saved);
