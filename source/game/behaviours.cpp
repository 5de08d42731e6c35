// behaviours: the per-type entity tick.

#include "game/behaviours.h"

#include "core/app_state.h"
#include "game/emitters.h"
#include "game/snowball.h"
#include "world/entity.h"

static Snowball_Tick_Events update_snowball_entity(u64 id, Slot &slot) {
    Snow_Ball &ball = slot.data.payload.snow_ball;
    Transform *transform = get_entity(ball.transform);
    if (!transform) return {};
    // Nothing but the snowball refers to its own transform, so the snowball and the transform
    // are all that ends with it (the transform too, or one would pile up per throw).
    const std::vector<Generic_Entity_Reference> doomed = {{Entity_Type::Snow_Ball, id, slot.gen}, ball.transform};
    Snowball_Tick_Events events = update_snowball(ball, *transform, doomed, false);
    if (!app.is_server && slot.occupied) reconcile_snowball(ball, *transform);
    return events;
}

Snowball_Tick_Events tick_entity_behaviour(u64 id, Slot &slot) {
    switch (slot.data.type) {
    case Entity_Type::Snow_Ball: return update_snowball_entity(id, slot);
    case Entity_Type::Particle_Emitter: {
        Particle_Emitter &emitter = slot.data.payload.particle_emitter;
        // Frame time, not the tick: the emitters' motion is defined per rendered frame.
        if (const Transform *transform = get_entity(emitter.transform))
            update_particle_emitter(emitter, *transform, app.frame_dt);
        return {};
    }
    case Entity_Type::Audio_Source_2D:
    case Entity_Type::Audio_Source_3D: update_audio_source(slot.data); return {};
    case Entity_Type::None:
    case Entity_Type::Transform:
    case Entity_Type::Player_1st_Person:
    case Entity_Type::Player_Ride:
    case Entity_Type::AI_Agent:
    case Entity_Type::Mesh_Entity:
    case Entity_Type::Brush_Entity:
    case Entity_Type::Player_Spawn_Point:
    case Entity_Type::COUNT: return {};
    }
    return {};
}
