// The CPU side of the renderer: the shadow fit, camera matrices and rays, the layered queues,
// object and particle slots with their capacity limits, and entity submission.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "entity.h"
#include "log.h"
#include "main.h"
#include "rendering.h"

namespace {

Vector3 apply(const Matrix4 &m, Vector3 p) {
    Vector4 r = m * Vector4{p.x, p.y, p.z, 1};
    return {r.x / r.w, r.y / r.w, r.z / r.w};
}

// The eight corners of the view frustum the shadow map must cover (near 0.1, far 80, 85 degrees).
std::vector<Vector3> frustum_corners(const Matrix4 &view, f32 aspect) {
    Matrix4 inv = inverse(game_perspective(radians(85.0f), aspect, 0.1f, 80.0f) * view);
    std::vector<Vector3> corners;
    for (f32 x : {-1.0f, 1.0f})
        for (f32 y : {-1.0f, 1.0f})
            for (f32 z : {0.0f, 1.0f}) corners.push_back(apply(inv, {x, y, z}));
    return corners;
}

TEST(ShadowFit, CoversTheViewFrustumAndSnapsToTexels) {
    struct Case {
        Vector3 eye, target;
        f32 aspect;
    } cases[] = {
        {{-10, 10, -10}, {0, 0, 0}, 16.0f / 9.0f},
        {{3.3f, 1.7f, 8.1f}, {3.3f, 1.0f, 20}, 4.0f / 3.0f},
        {{0, 50, 0.01f}, {0, 0, 0}, 1.0f},
    };
    for (const Case &c : cases) {
        Matrix4 view = make_look_at(c.eye, c.target, {0, 1, 0});
        UBO_Shadow s = fit_shadow_projection(view, c.aspect);
        // Every corner lands inside the map (one texel of slack for the snap) and its depth range.
        for (Vector3 corner : frustum_corners(view, c.aspect)) {
            Vector3 p = apply(s.view_projection, corner);
            EXPECT_LE(std::fabs(p.x), 1.0f + 2.0f / 1024) << corner.x << " " << corner.y << " " << corner.z;
            EXPECT_LE(std::fabs(p.y), 1.0f + 2.0f / 1024);
            EXPECT_GE(p.z, 0.0f);
            EXPECT_LE(p.z, 1.0f);
        }
        // The light's translation sits on whole texels of the 2048-texel map.
        for (f32 t : {s.view_projection.m[3] * 1024, s.view_projection.m[7] * 1024})
            EXPECT_NEAR(t, std::round(t), 2e-3f);
        // The light looks along (1, -1, 1) and the stored inverse undoes the view.
        Vector3 forward = {-s.view.m[8], -s.view.m[9], -s.view.m[10]};
        Vector3 expected = normalize(Vector3{1, -1, 1});
        EXPECT_NEAR(dot(forward, expected), 1.0f, 1e-5f);
        Matrix4 identity = s.inverse_view * s.view;
        for (int i = 0; i < 16; i++) EXPECT_NEAR(identity.m[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-4f);
        // O x V is what is stored as the view-projection.
        Matrix4 product = s.projection * s.view;
        for (int i = 0; i < 16; i++) EXPECT_FLOAT_EQ(product.m[i], s.view_projection.m[i]);
    }
}

TEST(Cameras, GamePerspectiveMatchesTheShadowFitsConventionAndRaysPointForward) {
    Matrix4 p = game_perspective(radians(85.0f), 1.0f, 0.1f, 80.0f);
    EXPECT_NEAR(p.m[10], std::bit_cast<f32>(0xBF805206u), 1e-6f);
    EXPECT_NEAR(p.m[11], std::bit_cast<f32>(0xBE4D0E6Bu), 1e-6f);
    EXPECT_EQ(p.m[14], -1.0f);
    EXPECT_GT(p.m[5], 0.0f); // y up: the geometry pass's viewport does the flip

    Camera camera;
    set_editor_camera(camera, 0, 0, {1, 2, 3}, 85, 16.0f / 9.0f);
    Ray centre = camera_ray(camera, {0, 0});
    EXPECT_NEAR(centre.origin.x, 1, 1e-4f);
    EXPECT_NEAR(centre.origin.y, 2, 1e-4f);
    EXPECT_NEAR(centre.origin.z, 3, 1e-4f);
    EXPECT_NEAR(centre.direction.z, 1, 1e-4f); // yaw 0 faces +Z
    Ray right_edge = camera_ray(camera, {1, 0});
    EXPECT_LT(right_edge.direction.x, -0.1f); // the player's left is +X, so the right edge leans to -X

    // Yaw 90 faces +X; positive pitch looks down.
    set_editor_camera(camera, 30, 90, {0, 0, 0}, 85, 1);
    Ray turned = camera_ray(camera, {0, 0});
    EXPECT_NEAR(turned.direction.x, std::cos(radians(30)), 1e-3f);
    EXPECT_NEAR(turned.direction.y, -std::sin(radians(30)), 1e-3f);

    Matrix4 screen = screen_projection(800, 600);
    Vector3 top_left = apply(screen, {0, 0, 0}), bottom_right = apply(screen, {800, 600, 0});
    EXPECT_FLOAT_EQ(top_left.x, -1);
    EXPECT_FLOAT_EQ(top_left.y, 1);
    EXPECT_FLOAT_EQ(bottom_right.x, 1);
    EXPECT_FLOAT_EQ(bottom_right.y, -1);
}

struct Queues : ::testing::Test {
    Render_Context context;
    void SetUp() override {
        log_set_console_enabled(false);
        clear_entity_store();
        render = &context;
        begin_frame();
    }
    void TearDown() override {
        render = nullptr;
        clear_entity_store();
        log_set_console_enabled(true);
    }
};

TEST_F(Queues, BeginFrameLeavesOneEmptyLayerAndLayersGrowTogether) {
    Render_Mesh mesh;
    queue_mesh(mesh);
    ensure_render_layers(RENDER_LAYER_COMMAND_PALETTE + 1);
    for (u32 j = 0; j < 3; j++) EXPECT_EQ(all_cameras(context, j)->layers.count, 10);
    context.current_render_layer = RENDER_LAYER_COMMAND_PALETTE;
    queue_mesh(mesh);
    context.current_render_layer = 0;
    EXPECT_EQ(context.camera_world.layers[0].render_meshes.count, 1);
    EXPECT_EQ(context.camera_world.layers[9].render_meshes.count, 1);
    for (s64 i = 1; i < 9; i++) EXPECT_EQ(context.camera_world.layers[i].render_meshes.count, 0);

    begin_frame();
    for (u32 j = 0; j < 3; j++) {
        Camera &camera = *all_cameras(context, j);
        ASSERT_EQ(camera.layers.count, 1);
        const Render_Layer &layer = camera.layers[0];
        EXPECT_EQ(layer.render_meshes.count + layer.render_brushes.count + layer.render_particles.count +
                      layer.render_shaped_texts.count + layer.render_sprite_batches.count,
                  0);
    }
    EXPECT_EQ(context.current_render_layer, 0);

    // Many appends grow by copying; everything survives in order.
    for (int i = 0; i < 1000; i++) {
        mesh.color.r = (f32)i;
        queue_mesh(mesh);
    }
    const Frame_Array<Render_Mesh> &meshes = context.camera_world.layers[0].render_meshes;
    ASSERT_EQ(meshes.count, 1000);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(meshes[i].color.r, (f32)i);
}

TEST_F(Queues, SlotsFollowCameraLayerAndKindOrderAndOverflowIsDropped) {
    Particle particles[8];
    for (int i = 0; i < 8; i++) particles[i].scale = (f32)i;
    Render_Particles emitter;
    emitter.particles.particles = particles;
    emitter.particles.particle_count = 4;
    Render_Brush brush;
    Render_Mesh mesh;
    mesh.color = {0.25f, 0.5f, 0.75f, 1};

    queue_mesh(mesh);
    queue_brush(brush);
    queue_particles(emitter); // layer 0: particles, then brushes, then meshes
    ensure_render_layers(2);
    context.current_render_layer = 1;
    queue_particles(emitter); // 4 more particles: 8 in all, fits
    queue_particles(emitter); // would need 12: dropped
    queue_mesh(mesh);
    queue_mesh(mesh); // no object slot left for either with a capacity of 4
    context.current_render_layer = 0;

    std::vector<u8> objects(4 * 80, 0xEE);
    std::vector<Particle> particle_buffer(8);
    GPU_Slot_Target target;
    target.objects = objects.data();
    target.object_stride = 80;
    target.object_capacity = 4;
    target.particles = (u8 *)particle_buffer.data();
    target.particle_capacity = 8;
    EXPECT_EQ(assign_gpu_slots(context, target), 3u);

    Render_Layer &l0 = context.camera_world.layers[0], &l1 = context.camera_world.layers[1];
    EXPECT_EQ(l0.render_particles[0].gpu_object, 0u);
    EXPECT_EQ(l0.render_particles[0].gpu_start, 0u);
    EXPECT_EQ(l0.render_brushes[0].gpu_index, 1u);
    EXPECT_EQ(l0.render_meshes[0].gpu_index, 2u);
    EXPECT_EQ(l1.render_particles[0].gpu_object, 3u);
    EXPECT_EQ(l1.render_particles[0].gpu_start, 4u);
    EXPECT_EQ(l1.render_particles[1].gpu_object, GPU_SLOT_DROPPED);
    EXPECT_EQ(l1.render_meshes[0].gpu_index, GPU_SLOT_DROPPED);
    EXPECT_EQ(l1.render_meshes[1].gpu_index, GPU_SLOT_DROPPED);
    for (int i = 0; i < 8; i++) EXPECT_EQ(particle_buffer[i].scale, (f32)(i % 4));

    // A mesh slot carries its colour; brush and particle slots leave the colour bytes alone.
    const SSBO_PerObject *slot = (const SSBO_PerObject *)(objects.data() + 2 * 80);
    EXPECT_EQ(slot->color.x, 0.25f);
    EXPECT_EQ(slot->color.z, 0.75f);
    const u8 *brush_color = objects.data() + 1 * 80 + offsetof(SSBO_PerObject, color);
    EXPECT_EQ(brush_color[0], 0xEE);

    // The real capacities: 100 000 meshes fit, the next one does not.
    begin_frame();
    for (u64 i = 0; i < MAX_OBJECT_SLOTS + 1; i++) queue_mesh(mesh);
    GPU_Slot_Target counting; // no memory: only the numbering
    EXPECT_EQ(assign_gpu_slots(context, counting), 1u);
    EXPECT_EQ(context.camera_world.layers[0].render_meshes[MAX_OBJECT_SLOTS - 1].gpu_index, MAX_OBJECT_SLOTS - 1);
}

// Entity helpers: a transform and an entity that names it.
Entity_Reference<Transform> make_transform(Vector3 position, Quaternion rotation = {}) {
    Entity_Reference<Transform> ref = create_entity<Transform>();
    Transform *t = get_entity(ref);
    t->position = position;
    t->rotation = rotation;
    return ref;
}

TEST_F(Queues, SubmitEntitiesQueuesEveryDrawableType) {
    Quaternion quarter = quaternion_from_axis_angle({0, 1, 0}, radians(90));

    Entity_Reference<Brush_Entity> brush = create_entity<Brush_Entity>();
    Entity_Reference<Transform> brush_transform = make_transform({1, 2, 3}, quarter);
    get_entity(brush)->transform = brush_transform;

    Entity_Reference<Mesh_Entity> mesh = create_entity<Mesh_Entity>();
    Entity_Reference<Transform> mesh_transform = make_transform({0, 0, 0});
    get_entity(mesh)->transform = mesh_transform;
    get_entity(mesh)->local_position = {0, 1, 0};
    get_entity(mesh)->local_rotation = {0, radians(90), 0};
    get_entity(mesh)->transparent = true;

    Entity_Reference<Snow_Ball> ball = create_entity<Snow_Ball>();
    Entity_Reference<Transform> ball_transform = make_transform({10, 0, 0});
    get_entity(ball)->transform = ball_transform;
    get_entity(ball)->last_position = {0, 0, 0};

    Entity_Reference<Particle_Emitter> emitter = create_entity<Particle_Emitter>();
    Entity_Reference<Transform> emitter_transform = make_transform({0, 5, 0});
    get_entity(emitter)->transform = emitter_transform;

    Entity_Reference<Player_1st_Person> local = create_entity<Player_1st_Person>();
    Entity_Reference<Transform> local_transform = make_transform({4, 0, 0});
    get_entity(local)->transform = local_transform;
    get_entity(local)->interpolation_frame.position = {0, 0, 0};
    get_entity(local)->is_controlled_by_this_instance = true;
    Entity_Reference<Player_1st_Person> remote = create_entity<Player_1st_Person>();
    Entity_Reference<Transform> remote_transform = make_transform({0, 0, 8});
    get_entity(remote)->transform = remote_transform;
    get_entity(remote)->interpolation_frame.position = {0, 0, 8};
    get_entity(remote)->interpolation_frame.direction = {0, 0, 1};
    apply_pending_creations();

    app.current_tick = 100;
    get_entity(local)->last_throw_tick = 90; // threw recently: no snowball in hand
    get_entity(remote)->last_throw_tick = 84;

    submit_entities(0.25f);
    const Render_Layer &layer = context.camera_world.layers[0];

    ASSERT_EQ(layer.render_brushes.count, 1);
    EXPECT_EQ(layer.render_brushes[0].brush.id, brush.id);
    EXPECT_EQ(layer.render_brushes[0].brush.gen, brush.gen);
    EXPECT_NEAR(layer.render_brushes[0].transform.m[3], 1, 1e-6f);
    EXPECT_NEAR(layer.render_brushes[0].transform.m[2], 1, 1e-6f); // local +Z turned to +X

    ASSERT_EQ(layer.render_particles.count, 1);
    EXPECT_EQ(layer.render_particles[0].transform.m[7], 5);

    // Mesh entity, snowball (interpolated, scaled 1.2), the local player's body (shadow only),
    // the remote player's body and the snowball in its hand.
    ASSERT_EQ(layer.render_meshes.count, 5);
    const Render_Mesh &m = layer.render_meshes[0];
    EXPECT_TRUE(m.transparent);
    EXPECT_EQ(m.color.a, 1);
    EXPECT_NEAR(m.transform.m[7], 1, 1e-6f);
    EXPECT_NEAR(m.transform.m[2], 1, 1e-5f); // the local 90-degree yaw

    const Render_Mesh &snowball = layer.render_meshes[1];
    EXPECT_NEAR(snowball.transform.m[3], 2.5f, 1e-5f);
    EXPECT_NEAR(snowball.transform.m[0], 1.2f, 1e-5f);

    const Render_Mesh &local_body = layer.render_meshes[2];
    EXPECT_TRUE(local_body.only_shadow);
    EXPECT_NEAR(local_body.transform.m[3], 1.0f, 1e-5f); // a quarter of the way from 0 to 4

    EXPECT_FALSE(layer.render_meshes[3].only_shadow);
    const Render_Mesh &held = layer.render_meshes[4];
    // Hand: P + 0.2 D + 0.25 (D x up) + (0, 1.5, 0) with D = +Z: (0.25 * -1, 1.5, 8.2).
    EXPECT_NEAR(held.transform.m[3], -0.25f, 1e-5f);
    EXPECT_NEAR(held.transform.m[7], 1.5f, 1e-5f);
    EXPECT_NEAR(held.transform.m[11], 8.2f, 1e-5f);

    // At f = 1 the local player is drawn where it is.
    begin_frame();
    submit_entities(1);
    EXPECT_NEAR(context.camera_world.layers[0].render_meshes[2].transform.m[3], 4, 1e-5f);
    app.current_tick = 0;
}

} // namespace
