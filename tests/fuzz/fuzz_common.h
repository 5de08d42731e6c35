// What both record-reader fuzzers share: a small world (a floor), and the check that no player,
// snowball or record leaving this instance holds a value that is not finite.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "core/log.h"
#include "game/snowball.h"
#include "net/messages.h"
#include "world/brush.h"
#include "world/entity.h"
#include "world/level.h"
#include "world/raycast.h"

inline void fuzz_fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

inline bool fuzz_finite(Vector3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Brushes own their arrays: the store is emptied only after they are freed.
inline void fuzz_free_world() {
    free_level_memory();
    clear_entity_store();
}

// A floor of 100 x 100 with its top at y = 0, created and ready for collision.
inline void fuzz_make_world() {
    fuzz_free_world();
    clear_snowball_table();
    auto t = create_entity<Transform>();
    auto b = create_entity<Brush_Entity>();
    get_entity(t)->position = {-50, -100, -50};
    get_entity(b)->transform = t;
    get_entity(b)->brush = make_box_brush(100);
    apply_pending_creations();
    prepare_brushes_for_collision();
}

// Every player and snowball in the store: finite position, rotation, velocities and view.
inline void fuzz_check_world() {
    for (const Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied) continue;
        if (slot.data.type == Entity_Type::Player_1st_Person) {
            const Player_1st_Person &p = slot.data.payload.player_1st_person;
            const Transform *t = get_entity(p.transform);
            if (t && !fuzz_finite(t->position)) fuzz_fail("a player's position is not finite");
            if (!fuzz_finite(p.velocity) || !fuzz_finite(p.external_velocity) || !fuzz_finite(p.direction))
                fuzz_fail("a player's velocity or direction is not finite");
            if (!std::isfinite(p.yaw) || !std::isfinite(p.pitch)) fuzz_fail("a player's view is not finite");
        } else if (slot.data.type == Entity_Type::Snow_Ball) {
            const Snow_Ball &s = slot.data.payload.snow_ball;
            const Transform *t = get_entity(s.transform);
            if (t && !fuzz_finite(t->position)) fuzz_fail("a snowball's position is not finite");
            if (!fuzz_finite(s.velocity)) fuzz_fail("a snowball's velocity is not finite");
        }
    }
}
