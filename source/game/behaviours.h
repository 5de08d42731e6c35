// behaviours: the entity tick. Once per game tick, every occupied slot in store order gets its
// type's behaviour: players, snowballs (and the client's snowball reconciliation), particle
// emitters and sound sources. Called by the fixed update (app) and the dedicated server.
#pragma once

#include <vector>

#include "core/input.h"

// Before the entities run it makes the brushes ready for collision (CPU caches of dirty brushes,
// the ray test's broad phase) and lets the network apply what it received.
void update_entities(const std::vector<Input_Event> &events);
