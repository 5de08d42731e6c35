// behaviours: the tick of every entity type that no network role drives: snowballs (and the
// client's snowball reconciliation), particle emitters and sound sources. Players are driven by
// net's session, which runs the entity tick: every occupied slot in store order. Called by the
// session's tick.
#pragma once

#include "game/snowball.h"
#include "world/entity.h"

// One tick of the entity in `slot` (id `id`); a player or a type without behaviour does nothing.
// What a snowball did comes back for the session to announce and sound.
Snowball_Tick_Events tick_entity_behaviour(u64 id, Slot &slot);
