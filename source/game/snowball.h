// snowball: thrown snowballs. Owns their creation, one tick of flight and collision (brushes
// ahead, player bodies, knock-back, impact sound), the client's re-simulation from a state the
// server authorised, and the snowball table (snowball id -> entity).
// Called by the player's throw, the entity tick (behaviours) and net (records from the server).
// Main thread, except that spawn_snowball and the table may be used from a network thread.
#pragma once

#include <vector>

#include "game/game_types.h"
#include "world/entity.h"

constexpr f32 SNOWBALL_GRAVITY_PER_TICK = 0.153125f; // 9.8 units/s^2
constexpr f32 SNOWBALL_LOOK_AHEAD = 0.2f;
constexpr f32 SNOWBALL_KILL_HEIGHT = -100;
constexpr f32 SNOWBALL_KNOCK_BACK_SPEED = 20;
constexpr f32 SNOWBALL_KNOCK_BACK_LIFT = 1;

// Creates the snowball and its transform, complete, at `position`; its id is
// (thrower_id << 16) | the low 16 bits of `counter`.
Entity_Reference<Snow_Ball> spawn_snowball(u16 thrower_id, u32 counter, Asset<Mesh> mesh, Vector3 position,
                                           Vector3 velocity);

struct Snowball_Hit {
    u16 throw_player_id = 0;
    u16 hit_player_id = 0;
};

// What one tick of a snowball did: the players it hit (on any instance; the server announces its
// own) and whether it ended against a brush (where the impact sounds).
struct Snowball_Tick_Events {
    std::vector<Snowball_Hit> hits;
    bool impact = false;
    Vector3 impact_position;
};

// One tick. `doomed` are destroyed when the snowball ends (it and whatever references its
// transform). `replay` re-simulates without side effects: no sound, push or destruction.
Snowball_Tick_Events update_snowball(Snow_Ball &snowball, Transform &transform,
                                     const std::vector<Generic_Entity_Reference> &doomed, bool replay);
// The impact's sound at `position` (the clip and a random pitch).
Game_Sound snowball_impact_sound(Vector3 position);
// Client, right after the snowball's tick: adopt the server's authorised state when it disagrees.
void reconcile_snowball(Snow_Ball &snowball, Transform &transform);

// The snowball table. Entries are never removed: resolve what find_snowball returns with
// get_entity (main thread), which gives null once the snowball is gone.
void register_snowball(u32 snowball_id, Entity_Reference<Snow_Ball> snowball);
Entity_Reference<Snow_Ball> find_snowball(u32 snowball_id);
void clear_snowball_table(); // a new game run
