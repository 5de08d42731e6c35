// The CPU side of the renderer: the shadow fit, camera matrices and rays, the layered queues,
// object and particle slots with their capacity limits, and entity submission.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

// The reference pictures are PNG files, read and written here (the program's copies are private).
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "world/entity.h"
#include "world/brush.h"
#include "world/serialization.h"
#include "world/level.h"
#include "core/log.h"
#include "log_capture.h"
#include "app/main.h"
#include "render/picking.h"
#include "render/pipeline.h"
#include "render/quality.h"
#include "window/window.h"
#include "render/game_view.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"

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
    const Array<Render_Mesh> &meshes = context.camera_world.layers[0].render_meshes;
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

// The loaders without a GPU: materials and clips come from the packed files; textures and
// meshes cannot be made, so they give the not-found handle instead of crashing.
TEST(AssetLoaders, MaterialsAndClipsLoadWithoutAGpuAndNormalMapsAreLinear) {
    clear_asset_registry();
    log_set_console_enabled(false);
    Asset<Material> pine = load_material("materials/pine_tree_01.mat");
    ASSERT_TRUE(is_set(pine));
    EXPECT_EQ(load_material("materials/pine_tree_01.mat").id, pine.id);
    const Material *m = get_asset(pine);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->normal_strength, 1.0f);
    EXPECT_FALSE(is_set(m->texture_base_color)); // no device: not loaded
    // Normal maps hold directions: read as UNORM, not decoded from sRGB like colours.
    EXPECT_EQ(texture_config_for("tree_pine_1_normal.png").format, 37u);
    EXPECT_EQ(texture_config_for("tree_pine_1_base.png").format, 43u);

    Asset<Audio_Clip> clip = load_audio_clip("audio/throw/throw_01.opus");
    ASSERT_TRUE(is_set(clip));
    EXPECT_EQ(load_audio_clip("audio/throw/throw_01.opus").id, clip.id);
    const Audio_Clip *c = get_asset(clip);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, Audio_Clip_Type::Opus_Stream);
    EXPECT_GT(c->size, 4u);
    EXPECT_EQ(memcmp(c->data, "OggS", 4), 0);
    EXPECT_FALSE(is_set(load_audio_clip("audio/none.opus")));

    EXPECT_EQ(load_texture("default_texture.png").type, Asset_Type::None);
    EXPECT_EQ(load_mesh("meshes/cone.glb").type, Asset_Type::None);
    log_set_console_enabled(true);
    clear_asset_registry();
}

// ---------------------------------------------------------------------------------------------
// Whole frames on the real device (skipped without a display and a Vulkan device): what reaches
// the composition target, brush-mesh replacement, the capacity limits, and a clean validation
// record.
// ---------------------------------------------------------------------------------------------

namespace {

std::vector<std::string> &warnings = captured_log().lines;

bool device_available() {
    const char *display = getenv("DISPLAY");
    if (!display || !*display) return false;
    void *library = platform_load_library("libvulkan.so.1");
    if (!library) return false;
    auto get = (PFN_vkGetInstanceProcAddr)platform_library_symbol(library, "vkGetInstanceProcAddr");
    auto create = get ? (PFN_vkCreateInstance)get(nullptr, "vkCreateInstance") : nullptr;
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkInstance instance = VK_NULL_HANDLE;
    if (!create || create(&info, nullptr, &instance) != VK_SUCCESS) return false;
    auto enumerate = (PFN_vkEnumeratePhysicalDevices)get(instance, "vkEnumeratePhysicalDevices");
    u32 count = 0;
    enumerate(instance, &count, nullptr);
    ((PFN_vkDestroyInstance)get(instance, "vkDestroyInstance"))(instance, nullptr);
    return count > 0;
}

struct Frames : ::testing::Test {
    std::unique_ptr<Vulkan_Context> context;
    std::unique_ptr<Render_Context> render_context;
    u32 errors_before = 0;
    // The device's preset unless a test asks otherwise, at the window's own resolution: the
    // checked pixels are the window's.
    Render_Options options = [] {
        Render_Options o;
        o.render_scale = 1;
        return o;
    }();

    void SetUp() override {
        if (!device_available()) GTEST_SKIP() << "no display or Vulkan device";
        warnings.clear();
        log_set_console_enabled(false);
        start_log_capture();
        clear_entity_store();
        clear_asset_registry();
        ASSERT_TRUE(platform_create_window("Morvane rendering test", 320, 240, 0, 0));
        errors_before = vulkan_validation_error_total();
        context = std::make_unique<Vulkan_Context>();
        options.validation = true;
        app.render_options = options;
        bool ok = init_vulkan(*context);
        app.render_options = {};
        ASSERT_TRUE(ok);
        render_context = std::make_unique<Render_Context>();
        ASSERT_TRUE(create_render_context(*render_context));
        create_frame_render_targets();
        create_samplers();
        render_context->composition_descriptor = create_descriptor_set_layouts();
        // As the program starts: on a software device the pipelines are drawn with as they are
        // made, and the uploads until the first frame queue behind them.
        load_texture("default_texture.png");
        load_texture("blockout_unit_gray.png");
        create_white_texture();
        begin_pipeline_warm_up();
        create_pipelines(warm_up_pipeline);
        init_text();
        end_pipeline_warm_up();
        load_startup_asset_set();
        app.client_width = 320;
        app.client_height = 240;
        app.app_mode = App_Mode::Game; // no editor grid over the checked pixels
    }

    void TearDown() override {
        if (context && context->device) {
            destroy_render_state(*render_context);
            shutdown_vulkan(*context);
        }
        app.app_mode = App_Mode::Editor;
        clear_asset_registry();
        text_state.initialized = false;
        render = nullptr;
        context.reset();
        render_context.reset();
        platform_destroy_window();
        log_set_test_hook(nullptr);
        log_set_console_enabled(true);
        // Shutdown reports objects left alive, so the count is read after it.
        EXPECT_EQ(vulkan_validation_error_total(), errors_before);
    }

    // One frame as the update builds it: the editor camera at `eye` looking at the origin, then
    // whatever `queue` adds; returns the composition target's RGBA pixels.
    template <typename F> std::vector<u8> frame(F queue, Vector3 eye = {-4, 4, -4}) {
        Render_Context &r = *render;
        // A frame can be dropped when the swapchain is rebuilt (a window system may report the
        // new window's size only now); the update then simply runs again.
        for (int attempt = 0; attempt < 3; attempt++) {
            u32 before = r.gpu_frame_current;
            begin_frame();
            reset_sprite_batch(*current_sprite_batch);
            queue_sprite_batch(current_sprite_batch);
            r.camera_screen.projection_matrix = r.camera_fixed.projection_matrix = screen_projection(320, 240);
            Vector3 d = normalize(-eye);
            f32 yaw = std::atan2(d.x, d.z) * 180 / PI, pitch = -std::asin(d.y) * 180 / PI;
            set_editor_camera(r.camera_world, pitch, yaw, eye, 85, 320.0f / 240.0f);
            queue();
            render_frame();
            if (r.gpu_frame_current != before) break;
        }
        vkd.vkDeviceWaitIdle(vk->device);
        const GPU_Frame &f = r.gpu_frames[1 - r.gpu_frame_current];
        const u64 size = 320 * 240 * 4;
        GPU_Buffer target = gpu_alloc_buffer(nullptr, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, "Read-back");
        VkCommandBuffer cb = begin_adhoc_commands();
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {320, 240, 1};
        vkd.vkCmdCopyImageToBuffer(cb, f.rt_composition.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.handle, 1, &copy);
        submit_adhoc_commands(cb);
        composition_pixels_to_rgba((u8 *)target.allocation.ptr, 320 * 240);
        std::vector<u8> pixels((u8 *)target.allocation.ptr, (u8 *)target.allocation.ptr + size);
        destroy_gpu_buffer(target, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
        return pixels;
    }
    static Color_U8 at(const std::vector<u8> &p, int x, int y) {
        const u8 *q = &p[(y * 320 + x) * 4];
        return {q[0], q[1], q[2], q[3]};
    }
};

TEST_F(Frames, ClearSpriteTextAndBrushReachTheScreen) {
    render->clear_color = {0.5f, 0.5f, 0.8f, 1};
    std::vector<u8> empty = frame([] {});
    Color_U8 sky = at(empty, 160, 120); // the clear colour, sRGB-encoded by the composition pass
    EXPECT_NEAR(sky.r, 188, 2);
    EXPECT_NEAR(sky.g, 188, 2);
    EXPECT_NEAR(sky.b, 231, 2);

    // A solid red rectangle from the "default" atlas (the white texture) and a line of text.
    std::vector<u8> interface = frame([] {
        add_sprite(*current_sprite_batch, get_sprite("uibox"), {10, 150}, {40, 30}, {1, 0, 0, 1});
        draw_text(render->camera_fixed, "MMMM", 40, {100, 60}, {0, 0, 0, 1});
    });
    Color_U8 inside = at(interface, 30, 165), outside = at(interface, 60, 165);
    EXPECT_GE(inside.r, 250);
    EXPECT_LE(inside.g, 5);
    EXPECT_NEAR(outside.r, 188, 2);
    int dark = 0;
    for (int y = 20; y < 70; y++)
        for (int x = 100; x < 200; x++) dark += at(interface, x, y).r < 60;
    EXPECT_GT(dark, 200) << "the text left no dark pixels";

    // A box brush in the middle of the view: uploaded on first draw, drawn in its colour.
    Entity_Reference<Brush_Entity> brush = create_entity<Brush_Entity>();
    Entity_Reference<Transform> transform = create_entity<Transform>();
    get_entity(transform)->position = {-1, -1, -1};
    get_entity(brush)->transform = transform;
    get_entity(brush)->brush = make_box_brush(2);
    for (Color &c : get_entity(brush)->brush.colors) c = {0.1f, 0.9f, 0.1f, 1};
    apply_pending_creations();
    std::vector<u8> box = frame([] { submit_entities(1); });
    const Mesh first = get_entity(brush)->brush.cache.mesh;
    EXPECT_NE(first.vertex_buffer.handle, nullptr);
    EXPECT_EQ(first.index_count, 36u);
    Color_U8 centre = at(box, 160, 120);
    EXPECT_GT(centre.g, centre.r + 20) << (int)centre.r << " " << (int)centre.g << " " << (int)centre.b;
    EXPECT_GT(centre.g, centre.b + 20);

    // Recoloured and marked dirty: a new mesh, the old one released once the GPU is done with it.
    Brush &b = get_entity(brush)->brush;
    for (Color &c : b.colors) c = {0.9f, 0.1f, 0.1f, 1};
    b.is_dirty = true;
    std::vector<u8> red = frame([] { submit_entities(1); });
    EXPECT_NE(get_entity(brush)->brush.cache.mesh.vertex_buffer.handle, nullptr);
    Color_U8 recoloured = at(red, 160, 120);
    EXPECT_GT(recoloured.r, recoloured.g + 20);
    const GPU_Frame &drawn = render->gpu_frames[1 - render->gpu_frame_current];
    bool old_mesh_queued = false;
    for (const Destroy_Buffer &d : drawn.transient_buffers) old_mesh_queued |= d.buffer.handle == first.vertex_buffer.handle;
    EXPECT_TRUE(old_mesh_queued);
    EXPECT_EQ(context->validation_error_count, 0u);
}

// The editor grid as its program draws it: the two coloured axes near the camera, nothing of a
// line 100 or more units away (its fade is gone there).
TEST_F(Frames, GridShowsItsAxesNearTheCameraAndFadesFarOff) {
    app.app_mode = App_Mode::Editor;
    render->clear_color = {0.5f, 0.5f, 0.8f, 1};
    auto count = [](const std::vector<u8> &p, bool blue) {
        int n = 0;
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 320; x++) {
                Color_U8 c = at(p, x, y);
                n += blue ? c.b > c.r + 80 && c.b > c.g + 80 && c.r < 120 : c.r > c.b + 80 && c.r > c.g + 80;
            }
        return n;
    };
    std::vector<u8> above = frame([] {}, {0.01f, 5, 0.01f});
    EXPECT_GT(count(above, true), 100) << "the Z axis";
    EXPECT_GT(count(above, false), 100) << "the X axis";
    int dark = 0; // the plain lines darken the sky
    for (int x = 0; x < 320; x++) dark += at(above, x, 60).r < 170;
    EXPECT_GT(dark, 10);

    // The lines follow the editor's step: twice as many lines at half the step.
    auto lines = [](const std::vector<u8> &p) {
        int n = 0;
        for (int x = 1; x < 320; x++) n += at(p, x, 200).r < 170 && at(p, x - 1, 200).r >= 170;
        return n;
    };
    render->grid_step = 0.5f;
    std::vector<u8> fine = frame([] {}, {0.01f, 5, 0.01f});
    render->grid_step = 1;
    EXPECT_GT(lines(fine), lines(above) * 3 / 2);

    // 300 units out along X, looking back at the origin: the Z axis is too far to show.
    std::vector<u8> far = frame([] {}, {300, 5, 0.01f});
    EXPECT_EQ(count(far, true), 0);
    EXPECT_EQ(context->validation_error_count, 0u);
}

// Particles through their program: invisible when born, a faded billboard halfway through life.
TEST_F(Frames, ParticlesFadeInAndOut) {
    render->clear_color = {0.5f, 0.5f, 0.8f, 1};
    static Particle particle;
    particle = {};
    particle.scale = 3;
    particle.lifetime = 4;
    particle.velocity = {0, 5, 0}; // grey 1.0
    auto queue = [] {
        Render_Particles item;
        item.particles.particles = &particle;
        item.particles.particle_count = 1;
        queue_particles(item);
    };
    particle.alive_for = 0;
    std::vector<u8> born = frame(queue);
    particle.alive_for = 2;
    std::vector<u8> middle = frame(queue);
    particle.alive_for = 4;
    std::vector<u8> dead = frame(queue);
    Color_U8 sky = {188, 188, 231, 255};
    auto differs = [&](const std::vector<u8> &p) {
        int n = 0;
        for (int y = 100; y < 140; y++)
            for (int x = 140; x < 180; x++) {
                Color_U8 c = at(p, x, y);
                n += std::abs(c.r - sky.r) + std::abs(c.g - sky.g) + std::abs(c.b - sky.b) > 6;
            }
        return n;
    };
    EXPECT_EQ(differs(born), 0);
    EXPECT_GT(differs(middle), 20);
    EXPECT_EQ(differs(dead), 0);
    EXPECT_EQ(context->validation_error_count, 0u);
}

// Half the window's resolution and four samples: the scene is resolved, then stretched over the
// whole window-sized composition target.
struct Scaled_Multisampled_Frames : Frames {
    Scaled_Multisampled_Frames() {
        options.render_scale = 0.5f;
        options.samples = 4;
    }
};

TEST_F(Scaled_Multisampled_Frames, TheSceneFillsTheWindow) {
    ASSERT_EQ(context->quality.render_scale, 0.5f);
    ASSERT_NE(context->SAMPLE_COUNT, VK_SAMPLE_COUNT_1_BIT);
    render->clear_color = {0.5f, 0.5f, 0.8f, 1};
    Entity_Reference<Brush_Entity> brush = create_entity<Brush_Entity>();
    Entity_Reference<Transform> transform = create_entity<Transform>();
    get_entity(transform)->position = {-1, -1, -1};
    get_entity(brush)->transform = transform;
    get_entity(brush)->brush = make_box_brush(2);
    for (Color &c : get_entity(brush)->brush.colors) c = {0.1f, 0.9f, 0.1f, 1};
    apply_pending_creations();
    std::vector<u8> box = frame([] { submit_entities(1); });
    Color_U8 centre = at(box, 160, 120);
    EXPECT_GT(centre.g, centre.r + 20);
    for (auto [x, y] : {std::pair{2, 2}, {317, 2}, {2, 237}, {317, 237}}) { // the corners: sky, not black
        Color_U8 sky = at(box, x, y);
        EXPECT_NEAR(sky.r, 188, 2) << x << "," << y;
        EXPECT_NEAR(sky.b, 231, 2) << x << "," << y;
    }
    // Across the box's edges: on a software device each scene pixel covers 2 x 2 window pixels
    // exactly; elsewhere the enlargement filters, so some blocks blend.
    int blended_blocks = 0;
    for (int y = 0; y < 240; y += 2)
        for (int x = 0; x < 320; x += 2) {
            Color_U8 c = at(box, x, y);
            for (auto [dx, dy] : {std::pair{1, 0}, {0, 1}, {1, 1}}) {
                Color_U8 d = at(box, x + dx, y + dy);
                if (d.r != c.r || d.g != c.g || d.b != c.b) {
                    blended_blocks++;
                    break;
                }
            }
        }
    if (context->quality.whole_pixel_upscale) EXPECT_EQ(blended_blocks, 0);
    else EXPECT_GT(blended_blocks, 0);

    // The interface keeps the window's resolution: a rectangle on odd pixel edges stays sharp,
    // where the half-size scene would blur both its edges.
    std::vector<u8> interface = frame([] {
        add_sprite(*current_sprite_batch, get_sprite("uibox"), {11, 150}, {40, 30}, {1, 0, 0, 1});
        draw_text(render->camera_fixed, "MMMM", 40, {100, 60}, {0, 0, 0, 1});
    });
    for (int x : {11, 50}) {
        Color_U8 edge = at(interface, x, 165);
        EXPECT_GE(edge.r, 250) << x;
        EXPECT_LE(edge.g, 5) << x;
    }
    for (int x : {10, 51}) EXPECT_NEAR(at(interface, x, 165).r, 188, 2) << x;
    int dark = 0;
    for (int y = 20; y < 70; y++)
        for (int x = 100; x < 200; x++) dark += at(interface, x, y).r < 60;
    EXPECT_GT(dark, 200) << "the text left no dark pixels";
    EXPECT_EQ(context->validation_error_count, 0u);
}

TEST_F(Frames, ItemsBeyondTheBuffersAreDroppedWithOneWarningPerFrame) {
    Particle particle;
    std::vector<Particle> many(MAX_PARTICLES + 1, particle);
    auto count_warnings = [] {
        int n = 0;
        for (const std::string &w : warnings) n += w.find("did not fit the frame's buffers") != std::string::npos;
        return n;
    };
    frame([&] {
        // Items without a mesh still take their slots: the numbering is what overflows.
        Render_Mesh mesh;
        for (u64 i = 0; i < MAX_OBJECT_SLOTS + 4; i++) queue_mesh(mesh);
        mesh.mesh = load_mesh("meshes/cone.glb");
        mesh.pipeline = find_asset<Pipeline>("pipeline:lit");
        queue_mesh(mesh); // beyond the buffer: not drawn
        Render_Particles too_many;
        too_many.particles.particles = many.data();
        too_many.particles.particle_count = (s64)many.size();
        queue_particles(too_many);
    });
    EXPECT_EQ(render->dropped_items, 6u);
    EXPECT_EQ(count_warnings(), 1);
    frame([] {});
    EXPECT_EQ(render->dropped_items, 0u);
    EXPECT_EQ(count_warnings(), 1);
    EXPECT_EQ(context->validation_error_count, 0u);
}


// Uploads queued behind a busy queue (the start-up warm-up) are read by the device later: each
// must still find its own bytes then, whatever was uploaded after it.
TEST_F(Frames, UploadsQueuedBehindABusyQueueKeepTheirOwnBytes) {
    end_deferred_uploads(); // whatever the fixture's start-up left queued
    VkEventCreateInfo event_info = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    VkEvent gate = VK_NULL_HANDLE;
    ASSERT_EQ(vkd.vkCreateEvent(vk->device, &event_info, nullptr, &gate), VK_SUCCESS);
    begin_deferred_uploads();
    VkCommandBuffer wait = begin_adhoc_commands(); // the queue stays busy until the gate opens
    vkd.vkCmdWaitEvents(wait, 1, &gate, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0, nullptr,
                        0, nullptr);
    submit_adhoc_commands(wait);

    const u32 side = 4;
    const u8 shades[3] = {40, 140, 240};
    Texture textures[3];
    for (int i = 0; i < 3; i++) {
        std::vector<u8> pixels(side * side * 4, shades[i]);
        bool ok = false;
        textures[i] = create_texture(&vk->allocators.gpu, side, side, VK_FORMAT_R8G8B8A8_UNORM, 1, VK_IMAGE_ASPECT_COLOR_BIT,
                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                         VK_IMAGE_USAGE_SAMPLED_BIT,
                                     &ok);
        ASSERT_TRUE(ok);
        textures[i].cpu_data = {pixels.data(), pixels.size(), 1};
        ASSERT_TRUE(upload_texture(textures[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
        textures[i].cpu_data = {};
    }
    vkd.vkSetEvent(vk->device, gate);
    end_deferred_uploads();

    for (int i = 0; i < 3; i++) {
        GPU_Buffer target = gpu_alloc_buffer(nullptr, side * side * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, "Read-back");
        VkCommandBuffer cb = begin_adhoc_commands();
        image_barrier(cb, textures[i].handle, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {side, side, 1};
        vkd.vkCmdCopyImageToBuffer(cb, textures[i].handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.handle, 1, &copy);
        submit_adhoc_commands(cb);
        const u8 *read = (const u8 *)target.allocation.ptr;
        int wrong = 0;
        for (u32 b = 0; b < side * side * 4; b++) wrong += read[b] != shades[i];
        EXPECT_EQ(wrong, 0) << "texture " << i << " reads " << (int)read[0] << ", not " << (int)shades[i];
        destroy_gpu_buffer(target, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
        destroy_texture(textures[i], &vk->allocators.gpu);
    }
    vkd.vkDestroyEvent(vk->device, gate, nullptr);
    EXPECT_EQ(context->validation_error_count, 0u);
}

TEST_F(Frames, TexturesAndMeshesLoadOnceAndMissingOnesRetry) {
    Asset<Texture> reticle = load_texture("reticle.png");
    ASSERT_TRUE(is_set(reticle));
    EXPECT_EQ(load_texture("reticle.png").id, reticle.id);
    const Texture *t = get_asset(reticle);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(t->width, 0u);
    EXPECT_NE(t->descriptor_set, VK_NULL_HANDLE);

    Asset<Mesh> cone = load_mesh("meshes/cone.glb");
    ASSERT_TRUE(is_set(cone));
    EXPECT_EQ(load_mesh("meshes/cone.glb").id, cone.id);
    EXPECT_GT(get_asset(cone)->index_count, 0u);

    auto missing_lines = [] {
        int n = 0;
        for (const std::string &w : warnings) n += w.find("returned null pointer for image 'textures/nope.png'") != std::string::npos;
        return n;
    };
    EXPECT_EQ(load_texture("nope.png").type, Asset_Type::None);
    EXPECT_EQ(load_texture("nope.png").type, Asset_Type::None);
    EXPECT_EQ(missing_lines(), 2); // nothing registered: every request tries again
    EXPECT_EQ(context->validation_error_count, 0u);
}

// The picking pass: the nearest entity under the cursor, 0 for the sky, and a request outside
// the image waits.
TEST_F(Frames, PickingReadsTheNearestEntityUnderTheCursor) {
    ASSERT_TRUE(create_picking_resources());
    auto box = [](Vector3 position, f32 size) {
        Entity_Reference<Transform> t = create_entity<Transform>();
        Entity_Reference<Brush_Entity> b = create_entity<Brush_Entity>();
        get_entity(t)->position = position;
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(size);
        return b;
    };
    box({-1, -1, -1}, 2);
    Entity_Reference<Brush_Entity> near = box({-2.5f, 1.5f, -2.5f}, 1); // between the eye and the first
    apply_pending_creations();
    frame([] { submit_entities(1); }); // the brushes get their meshes

    auto pick = [&](Vector2 at) {
        picking.editor_flags = Needs_Picking_Frame;
        picking.pick_position = at;
        frame([] { submit_entities(1); });
        EXPECT_EQ(picking.editor_flags, (u64)Handle_Picking);
        return read_picking_result();
    };
    EXPECT_EQ(pick({160, 120}), near.id + 1);
    EXPECT_EQ(pick({5, 5}), 0u); // the sky above the horizon
    picking.editor_flags = Needs_Picking_Frame;
    picking.pick_position = {320, 10};
    frame([] { submit_entities(1); });
    EXPECT_EQ(picking.editor_flags, (u64)Needs_Picking_Frame);
    picking.editor_flags = 0;
    destroy_picking_resources();
    EXPECT_EQ(context->validation_error_count, 0u);
}

} // namespace

// A window that changes size gets a new swapchain and targets from the renderer (through the
// acquire or the size check), frames keep drawing, and the next pick uses targets of the new size.
TEST_F(Frames, AResizedWindowKeepsDrawingAndPickingAtTheNewSize) {
    ASSERT_TRUE(create_picking_resources());
    frame([] {});
    ASSERT_TRUE(platform_set_fullscreen(true));
    s64 left, top, width = 0, height = 0;
    platform_get_client_rect(&left, &top, &width, &height);
    ASSERT_TRUE(width > 320 && height > 240) << "the window did not grow";
    Render_Context &r = *render;
    auto draw = [&] {
        u32 before = r.gpu_frame_current;
        platform_pump_events([](const Platform_Event &) {});
        begin_frame();
        render_frame();
        return r.gpu_frame_current != before;
    };
    bool resized = false;
    for (int i = 0; i < 20 && !resized; i++) {
        draw();
        VkExtent2D e = vk->surface_capabilities.currentExtent;
        resized = e.width == (u32)width && e.height == (u32)height;
    }
    ASSERT_TRUE(resized);
    int drawn = 0;
    for (int i = 0; i < 3; i++) drawn += draw();
    EXPECT_GE(drawn, 2);

    // Outside the old 320 x 240 targets: only targets of the new size can take this pick.
    picking.editor_flags = Needs_Picking_Frame;
    picking.pick_position = {(f32)width - 5, (f32)height - 5};
    for (int i = 0; i < 3 && picking.editor_flags != (u64)Handle_Picking; i++) draw();
    EXPECT_EQ(picking.editor_flags, (u64)Handle_Picking);
    EXPECT_EQ(picking.extent.width, (u32)width);
    EXPECT_EQ(read_picking_result(), 0u);
    destroy_picking_resources();
    platform_set_fullscreen(false);
    EXPECT_EQ(context->validation_error_count, 0u);
}

// The game run's snapshot borrows the editor's brush meshes: a brush changed in the game gets a
// mesh of its own, the editor's stays alive through the run, and the game's goes once the editor
// is back.
TEST_F(Frames, BrushMeshesBorrowedByTheGameRunOutliveItAndTheGamesOwnGoAfter) {
    Entity_Reference<Brush_Entity> brush = create_entity<Brush_Entity>();
    Entity_Reference<Transform> transform = create_entity<Transform>();
    get_entity(transform)->position = {-1, -1, -1};
    get_entity(brush)->transform = transform;
    get_entity(brush)->brush = make_box_brush(2);
    apply_pending_creations();
    frame([] { submit_entities(1); });
    const VkBuffer editor_mesh = get_entity(brush)->brush.cache.mesh.vertex_buffer.handle;
    ASSERT_NE(editor_mesh, nullptr);
    auto queued_for_release = [&](VkBuffer handle) {
        for (const GPU_Frame &f : render->gpu_frames)
            for (const Destroy_Buffer &d : f.transient_buffers)
                if (d.buffer.handle == handle) return true;
        return false;
    };

    take_entity_snapshot();
    frame([] { submit_entities(1); });
    EXPECT_EQ(get_entity(brush)->brush.cache.mesh.vertex_buffer.handle, editor_mesh); // borrowed, not uploaded
    Brush &game_brush = get_entity(brush)->brush;
    game_brush.planes[0].position.x += 1;
    game_brush.is_dirty = true;
    frame([] { submit_entities(1); });
    const VkBuffer game_mesh = get_entity(brush)->brush.cache.mesh.vertex_buffer.handle;
    EXPECT_NE(game_mesh, nullptr);
    EXPECT_NE(game_mesh, editor_mesh);
    EXPECT_FALSE(queued_for_release(editor_mesh));

    restore_entity_snapshot();
    frame([] { submit_entities(1); });
    EXPECT_EQ(get_entity(brush)->brush.cache.mesh.vertex_buffer.handle, editor_mesh);
    EXPECT_TRUE(queued_for_release(game_mesh));
    EXPECT_FALSE(queued_for_release(editor_mesh));
    EXPECT_EQ(context->validation_error_count, 0u);
}

// The reticle's colour is sRGB and becomes linear once, in the sprite batch.
TEST_F(Frames, TheReticleKeepsItsColour) {
    Sprite_Batch batch;
    draw_reticle(batch, {160, 120}, {0.65f, 0.65f}, {0.9f, 0.9f, 1, 1});
    ASSERT_EQ(batch.vertex_buffer.size(), 4u);
    const Color_U8 expected = sprite_color_u8({0.9f, 0.9f, 1, 1});
    for (const Sprite_Batch_Vertex &v : batch.vertex_buffer) {
        EXPECT_EQ(v.color.r, expected.r);
        EXPECT_EQ(v.color.g, expected.g);
        EXPECT_EQ(v.color.b, expected.b);
    }
    EXPECT_EQ(expected.b, 255);
    EXPECT_GE(expected.r, 200); // 0.9 in sRGB is about 0.79 linear, not the 0.6 a second conversion gives
}

// The testing level at each preset, as a player sees it, against a committed picture: a change
// beyond the allowance fails. Missing pictures (or MORVANE_UPDATE_SCREENSHOTS=1) are written
// instead, for review and commit.
struct Preset_Frames : Frames, ::testing::WithParamInterface<s8> {
    Preset_Frames() {
        options = Render_Options{};
        options.quality = GetParam();
    }
};

TEST_P(Preset_Frames, TheTestingLevelLooksAsItDid) {
    ASSERT_TRUE(load_level("testing"));
    render->clear_color = {0.5f, 0.5f, 0.8f, 1}; // the game's sky
    std::vector<u8> picture = frame([] { submit_entities(1); }, {-6, 5, -9});
    for (u64 i = 0; i < 320 * 240; i++) picture[i * 4 + 3] = 255;
    const std::string name = std::string(quality_preset_name((Quality_Preset)GetParam()));
    const std::string path = std::string(MORVANE_TEST_FIXTURES) + "/screenshots/testing_" + name + ".png";
    const char *update = getenv("MORVANE_UPDATE_SCREENSHOTS");
    int w = 0, h = 0, channels = 0;
    u8 *reference = (update && *update == '1') ? nullptr : stbi_load(path.c_str(), &w, &h, &channels, 4);
    if (!reference) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(stbi_write_png(path.c_str(), 320, 240, 4, picture.data(), 320 * 4));
        GTEST_SKIP() << "wrote " << path << ": look at it and commit it";
    }
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 240);
    // Allowed: rounding and filtering differences everywhere, and a few changed pixels along edges.
    u64 changed = 0, total_difference = 0;
    for (u64 i = 0; i < 320 * 240; i++) {
        int worst = 0;
        for (int c = 0; c < 3; c++) {
            int d = std::abs((int)picture[i * 4 + c] - (int)reference[i * 4 + c]);
            worst = std::max(worst, d);
            total_difference += (u64)d;
        }
        changed += worst > 24;
    }
    stbi_image_free(reference);
    const f64 mean = (f64)total_difference / (320.0 * 240 * 3);
    EXPECT_LE(changed, 320u * 240 / 100) << "pixels that changed by more than 24 levels";
    EXPECT_LE(mean, 2.0) << "mean difference per channel";
    EXPECT_EQ(context->validation_error_count, 0u);
}
INSTANTIATE_TEST_SUITE_P(Presets, Preset_Frames, ::testing::Values<s8>(0, 1, 2),
                         [](const ::testing::TestParamInfo<s8> &info) {
                             return std::string(quality_preset_name((Quality_Preset)info.param));
                         });
