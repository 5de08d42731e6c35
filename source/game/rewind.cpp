// rewind: the body history and the snowballs' view delays.

#include "game/rewind.h"

#include <algorithm>
#include <cmath>

using Body_History = Rewind_Body_History;
// All rewind data lives in this one value; rewind_clear, rewind_save and rewind_restore act on the
// whole of it.
static Rewind_State rewind_state;

// Each player has a ring buffer: tick 100 lands in slot 100 % 32 = 4, replacing tick 68. A player
// without a history gets one only while fewer than REWIND_MAX_PLAYERS are kept; otherwise the
// position is dropped.
void rewind_record(u16 player_id, u64 tick, Vector3 feet) {
    auto it = rewind_state.bodies.find(player_id);
    if (it == rewind_state.bodies.end()) {
        if (rewind_state.bodies.size() >= REWIND_MAX_PLAYERS) return;
        it = rewind_state.bodies.emplace(player_id, Body_History{}).first;
    }
    u32 slot = (u32)(tick % REWIND_HISTORY_TICKS);
    it->second.ticks[slot] = tick;
    it->second.feet[slot] = feet;
    it->second.filled[slot] = true;
    rewind_state.newest_tick = std::max(rewind_state.newest_tick, tick);
}

// The slot must hold exactly this tick. A slot reused by a later tick does not answer, and neither
// does one never written, whose tick defaults to 0.
static bool recorded(const Body_History &h, u64 tick, Vector3 *feet) {
    u32 slot = (u32)(tick % REWIND_HISTORY_TICKS);
    if (!h.filled[slot] || h.ticks[slot] != tick) return false;
    *feet = h.feet[slot];
    return true;
}

bool rewind_position(u16 player_id, f64 tick, Vector3 *feet) {
    auto it = rewind_state.bodies.find(player_id);
    // !(tick >= 0) rejects NaN as well as negative ticks.
    if (it == rewind_state.bodies.end() || !(tick >= 0)) return false;
    u64 lo = (u64)std::floor(tick);
    // Tick 99.25 gives lo 99 and t 0.25. It needs ticks 99 and 100 recorded, and returns the point
    // a quarter of the way from the first to the second. A whole tick needs only its own entry.
    f32 t = (f32)(tick - (f64)lo);
    Vector3 a, b;
    if (!recorded(it->second, lo, &a)) return false;
    if (t == 0) {
        *feet = a;
        return true;
    }
    if (!recorded(it->second, lo + 1, &b)) return false;
    *feet = a + (b - a) * t;
    return true;
}

void rewind_forget_player(u16 player_id) { rewind_state.bodies.erase(player_id); }

f64 rewind_bounded_view(f64 view_ticks, f64 waited_ticks) {
    if (!std::isfinite(view_ticks)) return 0;
    // Non-finite input counts as 0. A view of 20 with 3 ticks waited is bounded to 12.8 + 3 =
    // 15.8.
    f64 waited = std::isfinite(waited_ticks) ? std::clamp(waited_ticks, 0.0, REWIND_MAX_WAIT_TICKS) : 0;
    return std::clamp(view_ticks, 0.0, REWIND_MAX_TICKS + waited);
}

void rewind_set_snowball(u32 snowball_id, u64 throw_tick, f64 rewind_ticks) {
    // When the table is full, entries thrown more than 640 ticks before this throw are dropped. If
    // that frees nothing, every entry goes. A repeated id replaces its entry.
    if (rewind_state.snowballs.size() >= REWIND_MAX_SNOWBALLS) {
        // No snowball flies for ten seconds: older ones have landed long ago.
        std::erase_if(rewind_state.snowballs, [&](const auto &e) { return e.second.throw_tick + 640 < throw_tick; });
        if (rewind_state.snowballs.size() >= REWIND_MAX_SNOWBALLS) rewind_state.snowballs.clear();
    }
    if (!std::isfinite(rewind_ticks)) rewind_ticks = 0;
    rewind_state.snowballs[snowball_id] = {throw_tick, std::clamp(rewind_ticks, 0.0, REWIND_MAX_TICKS + REWIND_MAX_WAIT_TICKS)};
}

f64 rewind_snowball_ticks(u32 snowball_id) {
    auto it = rewind_state.snowballs.find(snowball_id);
    return it == rewind_state.snowballs.end() ? 0 : it->second.view_ticks;
}

void rewind_clear() { rewind_state = {}; }

// This is a reference to the live state, so copy it before later records change it.
const Rewind_State &rewind_save() { return rewind_state; }
void rewind_restore(const Rewind_State &saved) { rewind_state = saved; }
