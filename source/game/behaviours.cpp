// behaviours: the per-type entity tick.

#include "game/behaviours.h"

#include "core/app_state.h"
#include "game/emitters.h"
#include "game/player.h"
#include "game/snowball.h"
#include "world/entity.h"
#include "world/raycast.h"

static void update_snowball_entity(u64 id, Slot &slot) {
    Snow_Ball &ball = slot.data.payload.snow_ball;
    Transform *transform = get_entity(ball.transform);
    if (!transform) return;
    // Nothing but the snowball refers to its own transform, so the snowball and the transform
    // are all that ends with it (the transform too, or one would pile up per throw).
    const std::vector<Generic_Entity_Reference> doomed = {{Entity_Type::Snow_Ball, id, slot.gen}, ball.transform};
    update_snowball(ball, *transform, doomed, false);
    if (!app.is_server && slot.occupied) reconcile_snowball(ball, *transform);
}

void update_entities(const std::vector<Input_Event> &events) {
    prepare_brushes_for_collision();
    if (player_net_hooks.begin_tick) player_net_hooks.begin_tick();

    // Creations during the tick wait in the pending list, so the slots stay where they are.
    std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 id = 0; id < slots.size(); id++) {
        Slot &slot = slots[id];
        if (!slot.occupied) continue;
        switch (slot.data.type) {
        case Entity_Type::Player_1st_Person: {
            Player_1st_Person &player = slot.data.payload.player_1st_person;
            if (Transform *transform = get_entity(player.transform)) update_player(player, *transform, events);
            break;
        }
        case Entity_Type::Snow_Ball: update_snowball_entity(id, slot); break;
        case Entity_Type::Particle_Emitter: {
            Particle_Emitter &emitter = slot.data.payload.particle_emitter;
            // Frame time, not the tick: the emitters' motion is defined per rendered frame.
            if (const Transform *transform = get_entity(emitter.transform))
                update_particle_emitter(emitter, *transform, app.frame_dt);
            break;
        }
        case Entity_Type::Audio_Source_2D:
        case Entity_Type::Audio_Source_3D: update_audio_source(slot.data); break;
        case Entity_Type::None:
        case Entity_Type::Transform:
        case Entity_Type::Player_Ride:
        case Entity_Type::AI_Agent:
        case Entity_Type::Mesh_Entity:
        case Entity_Type::Brush_Entity:
        case Entity_Type::Player_Spawn_Point:
        case Entity_Type::COUNT: break;
        }
    }
}
