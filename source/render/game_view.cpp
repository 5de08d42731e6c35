// game_view: entity submission and the start-up asset set.

#include "render/game_view.h"

#include <cmath>

#include "core/app_state.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "world/entity.h"

// Filled by load_startup_asset_set. submit_entities reads the sledge handle for Player_Ride, so it
// keeps its default value until the asset set has been loaded.
Game_Meshes game_meshes;

// ---------------------------------------------------------------------------------------------
// Entity submission
// ---------------------------------------------------------------------------------------------

static Matrix4 translate_rotate(Vector3 position, Quaternion rotation) {
    return make_translation(position) * make_rotation(rotation);
}

// Builds the quaternion qz*qy*qx from half-angle sines and cosines, in component order (x, y, z,
// w). The rotation about x is applied first, then y, then z. Example: e = (0, 0, 0) gives (0, 0,
// 0, 1), the identity.
static Quaternion euler_quaternion(Vector3 e) {
    f32 cx = cosf(e.x / 2), sx = sinf(e.x / 2), cy = cosf(e.y / 2), sy = sinf(e.y / 2), cz = cosf(e.z / 2),
        sz = sinf(e.z / 2);
    return {sx * cy * cz - cx * sy * sz, cx * sy * cz + sx * cy * sz, cx * cy * sz - sx * sy * cz,
            cx * cy * cz + sx * sy * sz};
}


// `f` blends last-tick and current positions: 0 gives the stored previous frame and 1 gives the
// current transform. Entity kinds that store no previous position are drawn at their current
// transform whatever `f` is.
void submit_entities(f32 f) {
    // Without a render context nothing is queued and no asset is looked up.
    if (!render) return;
    // Looked up once per call and shared by every mesh item built through mesh_item.
    const Asset<Pipeline> lit = find_asset<Pipeline>("pipeline:lit");
    // The defaults are a white colour and the lit pipeline. Callers override material,
    // transparency or the shadow flag afterwards.
    auto mesh_item = [&](Asset<Mesh> mesh, const Matrix4 &transform) {
        Render_Mesh item;
        item.color = {1, 1, 1, 1};
        item.transform = transform;
        item.mesh = mesh;
        item.pipeline = lit;
        return item;
    };
    std::vector<Slot> &slots = entity_store.entity_slots;
    // `id` is the slot index. Brush entities pass it, with the slot generation, as their
    // reference.
    for (u64 id = 0; id < slots.size(); id++) {
        Slot &slot = slots[id];
        if (!slot.occupied) continue;
        Entity_Payload &e = slot.data.payload;
        // Returns null when the referenced transform no longer resolves. Each case then breaks and
        // draws nothing for that entity.
        auto transform_of = [](Entity_Reference<Transform> ref) { return get_entity(ref); };
        switch (slot.data.type) {
        case Entity_Type::Player_1st_Person: {
            Player_1st_Person &p = e.player_1st_person;
            const Transform *t = transform_of(p.transform);
            if (!t) break;
            // The view offset is added after interpolating, so it shifts both the body and the
            // hand snowball. Example: previous x 0, current x 2, f = 0.25 gives x 0.5 before the
            // offset.
            Vector3 position = lerp(p.interpolation_frame.position, t->position, f) + p.view_offset;
            Render_Mesh body = mesh_item(load_mesh("meshes/player.glb"), translate_rotate(position, t->rotation));
            // Set only for the player this instance controls. Remote players are queued as normal
            // meshes.
            body.only_shadow = p.is_controlled_by_this_instance;
            queue_mesh(body);
            // The difference is read as signed, so a last_throw_tick ahead of current_tick counts
            // as negative and hides the snowball. Example: a throw at tick 100 shows the snowball
            // again from tick 116.
            if ((s64)(app.current_tick - p.last_throw_tick) > 15) {
                Vector3 d = lerp(p.interpolation_frame.direction, p.direction, f);
                // The hand is 0.2 along the view direction, 0.25 along cross(d, up) and 1.5 up.
                // Example: d = (0, 0, -1) gives cross = (1, 0, 0), so the offset is (0.25, 1.5,
                // -0.2).
                Vector3 hand = position + d * 0.2f + cross(d, {0, 1, 0}) * 0.25f + Vector3{0, 1.5f, 0};
                queue_mesh(mesh_item(load_mesh("meshes/snowball.glb"), translate_rotate(hand, t->rotation)));
            }
            // The hook is optional and runs only for the locally controlled player, with the
            // interpolated position.
            if (p.is_controlled_by_this_instance && render_hooks.local_player_view)
                render_hooks.local_player_view(p, position, f);
            break;
        }
        case Entity_Type::Player_Ride: {
            const Transform *t = transform_of(e.player_ride.transform);
            if (t) queue_mesh(mesh_item(game_meshes.sledge, translate_rotate(t->position, t->rotation)));
            break;
        }
        case Entity_Type::Particle_Emitter: {
            const Transform *t = transform_of(e.particle_emitter.transform);
            if (!t) break;
            Render_Particles item;
            item.transform = translate_rotate(t->position, t->rotation);
            item.particles = e.particle_emitter.state;
            queue_particles(item);
            break;
        }
        case Entity_Type::Mesh_Entity: {
            Mesh_Entity &m = e.mesh;
            const Transform *t = transform_of(m.transform);
            if (!t) break;
            // The local offset is added to the position before rotating, and the local Euler
            // rotation is multiplied on after the entity's own rotation.
            Render_Mesh item = mesh_item(m.mesh, translate_rotate(t->position + m.local_position, t->rotation) *
                                                     make_rotation(euler_quaternion(m.local_rotation)));
            item.material = m.material;
            item.transparent = m.transparent;
            queue_mesh(item);
            break;
        }
        case Entity_Type::Brush_Entity: {
            const Transform *t = transform_of(e.brush.transform);
            if (!t) break;
            Render_Brush item;
            item.transform = translate_rotate(t->position, t->rotation);
            // The brush is queued as a type, slot index and generation reference rather than a
            // pointer into the slot vector.
            item.brush = {Entity_Type::Brush_Entity, id, slot.gen};
            queue_brush(item);
            break;
        }
        case Entity_Type::Snow_Ball: {
            Snow_Ball &s = e.snow_ball;
            const Transform *t = transform_of(s.transform);
            if (!t) break;
            Vector3 position = lerp(s.last_position, t->position, f);
            // Snowballs are drawn 1.2 times their mesh size, at the position interpolated from
            // last_position.
            queue_mesh(mesh_item(s.mesh, translate_rotate(position, t->rotation) * make_scale({1.2f, 1.2f, 1.2f})));
            break;
        }
        // These kinds have nothing to draw. Listing every enumerator instead of a default lets the
        // compiler flag a new type that is not handled.
        case Entity_Type::None:
        case Entity_Type::Transform:
        case Entity_Type::AI_Agent:
        case Entity_Type::Audio_Source_2D:
        case Entity_Type::Audio_Source_3D:
        case Entity_Type::Player_Spawn_Point:
        case Entity_Type::COUNT: break;
        }
    }
}

// Draws nothing when the "reticle" sprite asset is missing.
void draw_reticle(Sprite_Batch &batch, Vector2 center, Vector2 scale, Color color) {
    Asset<Sprite> reticle = find_asset<Sprite>("reticle");
    const Sprite *sprite = get_asset(reticle);
    if (!sprite) return;
    // The scaled size is halved and subtracted so the sprite is centred. Example: the 64x64
    // reticle at scale (1, 1) centred on (400, 300) is placed at (368, 268).
    Vector2 size = {sprite->size.x * scale.x, sprite->size.y * scale.y};
    add_sprite(batch, reticle, center - size * 0.5f, scale, color);
}

// ---------------------------------------------------------------------------------------------
// Start-up asset set
// ---------------------------------------------------------------------------------------------


void load_startup_asset_set() {
    // Atlases are added before the sprites that fetch them by name through get_sprite_atlas.
    Sprite_Atlas default_atlas;
    default_atlas.texture = load_texture("texture:white");
    add_asset("default", default_atlas);
    Sprite_Atlas reticle_atlas;
    reticle_atlas.texture = load_texture("reticle.png");
    add_asset("reticle", reticle_atlas);

    Sprite uibox;
    // The uibox samples the white texture over its full uv range, so its colour is only the tint.
    uibox.atlas = get_sprite_atlas("default");
    uibox.color = {1, 1, 1, 1};
    uibox.uv_size = {1, 1};
    uibox.size = {1, 1};
    add_asset("uibox", uibox);
    Sprite reticle;
    reticle.atlas = get_sprite_atlas("reticle");
    reticle.color = {1, 1, 1, 1};
    reticle.uv_size = {1, 1};
    reticle.size = {64, 64};
    // This uses the same name as the atlas above, but as a Sprite asset; draw_reticle looks it up
    // by this name and scales its 64x64 size.
    add_asset("reticle", reticle);

    game_meshes.snowball = load_mesh("meshes/snowball.glb");
    game_meshes.cone = load_mesh("meshes/cone.glb");
    game_meshes.sledge = load_mesh("meshes/blockout_sledge.glb");
}
