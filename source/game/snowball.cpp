// snowball: flight, hits, reconciliation and the snowball table.

#include "game/snowball.h"

#include <unordered_map>

#include "core/app_state.h"
#include "core/log.h"
#include "game/game_types.h"
#include "game/rewind.h"
#include "world/raycast.h"

struct Snowball_Table {
    std::mutex mutex; // net records may register from their own thread
    std::unordered_map<u32, Entity_Reference<Snow_Ball>> entries;
    size_t prune_at = 1024; // size at which entries of ended snowballs are dropped
};
static Snowball_Table snowball_table;

// A state older than this is not replayed tick by tick: no snowball flies that long, and a
// bogus tick must not stall the frame.
constexpr u64 SNOWBALL_MAX_REPLAY_TICKS = 64 * 10;

Entity_Reference<Snow_Ball> spawn_snowball(u16 thrower_id, u32 counter, Asset<Mesh> mesh, Vector3 position,
                                           Vector3 velocity) {
    Entity_Storage transform_storage;
    init_entity_storage(transform_storage, Entity_Type::Transform);
    transform_storage.payload.transform.position = position;
    Generic_Entity_Reference transform = create_entity_with(transform_storage);

    Entity_Storage storage;
    init_entity_storage(storage, Entity_Type::Snow_Ball);
    Snow_Ball &ball = storage.payload.snow_ball;
    ball.transform = {Entity_Type::Transform, transform.id, transform.gen};
    ball.mesh = mesh;
    ball.velocity = ball.spawn_velocity = velocity;
    ball.spawn_position = position;
    ball.last_position = position;
    ball.thrown_by_player_id = thrower_id;
    ball.snowball_id = ((u32)thrower_id << 16) | (counter & 0xFFFF);
    Generic_Entity_Reference r = create_entity_with(storage);
    return {r.type, r.id, r.gen};
}

// Slab test of the ray against the box; [t_min, t_max] is where the line is inside it. An axis
// the ray does not move along constrains nothing when the origin lies within that slab.
static bool ray_box(Vector3 origin, Vector3 direction, Vector3 lo, Vector3 hi, f32 *t_min, f32 *t_max) {
    const f32 o[3] = {origin.x, origin.y, origin.z}, d[3] = {direction.x, direction.y, direction.z};
    const f32 a[3] = {lo.x, lo.y, lo.z}, b[3] = {hi.x, hi.y, hi.z};
    f32 entry = -INFINITY, exit = INFINITY;
    for (int axis = 0; axis < 3; axis++) {
        if (d[axis] == 0) {
            if (o[axis] < a[axis] || o[axis] > b[axis]) return false;
            continue;
        }
        f32 t1 = (a[axis] - o[axis]) / d[axis], t2 = (b[axis] - o[axis]) / d[axis];
        entry = std::max(entry, std::min(t1, t2));
        exit = std::min(exit, std::max(t1, t2));
    }
    *t_min = entry;
    *t_max = exit;
    return entry <= exit;
}

// The clip is registered at start-up with the player's clips.
Game_Sound snowball_impact_sound(Vector3 position) {
    Game_Sound sound;
    sound.pitch = std::min(std::max(0.9f + 0.8000001f * random_unit(), 0.9f), 1.7f);
    sound.clip = find_asset<Audio_Clip>("audio/footsteps/snow/01.opus");
    sound.position = position;
    sound.range = 20;
    return sound;
}

// A host's own player learns of its hits here; clients hear it from the server.
static void mark_host_hit(u16 thrower_id) {
    for (Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied || slot.data.type != Entity_Type::Player_1st_Person) continue;
        Player_1st_Person &p = slot.data.payload.player_1st_person;
        if (p.is_controlled_by_this_instance && p.player_id == thrower_id) p.last_snowball_hit = app.total_time;
    }
}

Snowball_Tick_Events update_snowball(Snow_Ball &snowball, Transform &transform,
                                     const std::vector<Generic_Entity_Reference> &doomed, bool replay) {
    Snowball_Tick_Events events;
    snowball.last_position = transform.position;
    transform.position += snowball.velocity / 64.0f;
    snowball.velocity.y -= SNOWBALL_GRAVITY_PER_TICK;
    if (!replay && transform.position.y < SNOWBALL_KILL_HEIGHT) {
        destroy_entities(doomed);
        return events;
    }

    Vector3 d = normalize(snowball.velocity);
    f32 brush_distance = INFINITY;
    for (const Raycast_Result &hit : raycast_brushes(transform.position, d, SNOWBALL_LOOK_AHEAD).results)
        brush_distance = std::min(brush_distance, hit.distance_along_ray);

    if (!replay) {
        const f64 rewind_ticks = app.is_server ? rewind_snowball_ticks(snowball.snowball_id) : 0;
        for (Slot &slot : entity_store.entity_slots) {
            if (!slot.occupied || slot.data.type != Entity_Type::Player_1st_Person) continue;
            Player_1st_Person &player = slot.data.payload.player_1st_person;
            u16 id = player.player_id;
            if (id == snowball.thrown_by_player_id) continue;
            const Transform *body = get_entity(player.transform);
            if (!body) continue;
            Vector3 p = body->position;
            // The server tests the body where the thrower's screen showed it (bounded); the
            // knock-back below still acts on the player where it is now.
            if (app.is_server && rewind_ticks > 0) rewind_position(id, (f64)app.current_tick - rewind_ticks, &p);
            f32 t_min = 0, t_max = 0;
            // The box must not lie wholly behind the snowball: one it has already passed on its
            // line would otherwise count as a hit.
            if (!ray_box(transform.position, d, p + Vector3{-0.5f, 0, -0.5f}, p + Vector3{0.5f, 2, 0.5f}, &t_min, &t_max))
                continue;
            if (!(t_min < SNOWBALL_LOOK_AHEAD && t_max >= 0)) continue;
            player.external_velocity += SNOWBALL_KNOCK_BACK_SPEED * d + Vector3{0, SNOWBALL_KNOCK_BACK_LIFT, 0};
            destroy_entities(doomed);
            events.hits.push_back({snowball.thrown_by_player_id, id});
            if (app.is_server) mark_host_hit(snowball.thrown_by_player_id);
        }
    }

    if (!replay && brush_distance < SNOWBALL_LOOK_AHEAD) {
        events.impact = true;
        events.impact_position = transform.position;
        destroy_entities(doomed);
    }
    return events;
}

void reconcile_snowball(Snow_Ball &snowball, Transform &transform) {
    if (app.is_server || snowball.is_pending_server_authorization || snowball.is_state_reconciled) return;
    Snow_Ball scratch = snowball;
    Transform scratch_transform = transform;
    scratch_transform.position = snowball.authorized_state.position;
    scratch.velocity = snowball.authorized_state.velocity;
    u64 from = snowball.authorized_state.tick;
    if (app.current_tick >= from + 1) {
        u64 ticks = app.current_tick - from;
        if (ticks > SNOWBALL_MAX_REPLAY_TICKS) {
            log_error("Snowball %u: authorised state of tick %llu is %llu ticks old; replaying the last %llu.",
                      snowball.snowball_id, (unsigned long long)from, (unsigned long long)ticks,
                      (unsigned long long)SNOWBALL_MAX_REPLAY_TICKS);
            ticks = SNOWBALL_MAX_REPLAY_TICKS;
        }
        for (u64 i = 0; i < ticks; i++) update_snowball(scratch, scratch_transform, {}, true);
    }
    if (differs(scratch_transform.position, transform.position) || differs(scratch.velocity, snowball.velocity)) {
        snowball = scratch;
        transform.position = scratch_transform.position;
        transform.rotation = scratch_transform.rotation;
        log_print("Reconciled snowball %llu!", (unsigned long long)app.current_tick);
    }
    snowball.is_state_reconciled = true;
}

void register_snowball(u32 snowball_id, Entity_Reference<Snow_Ball> snowball) {
    std::lock_guard<std::mutex> lock(snowball_table.mutex);
    std::unordered_map<u32, Entity_Reference<Snow_Ball>> &entries = snowball_table.entries;
    // A look-up treats an ended snowball as absent, so its entry can go: otherwise a server
    // with many throwers gains an entry per throw for as long as it runs. The new snowball may
    // still wait for its creation, so it is entered after the pruning.
    if (entries.size() >= snowball_table.prune_at) {
        std::erase_if(entries, [](const auto &entry) { return get_entity(entry.second) == nullptr; });
        snowball_table.prune_at = std::max<size_t>(1024, entries.size() * 2);
    }
    entries[snowball_id] = snowball;
}

Entity_Reference<Snow_Ball> find_snowball(u32 snowball_id) {
    std::lock_guard<std::mutex> lock(snowball_table.mutex);
    auto it = snowball_table.entries.find(snowball_id);
    if (it == snowball_table.entries.end()) return {};
    return it->second;
}

void clear_snowball_table() {
    std::lock_guard<std::mutex> lock(snowball_table.mutex);
    snowball_table.entries.clear();
    snowball_table.prune_at = 1024;
}
