// rendering: queues, GPU frames and the frame's passes.
//
// [SECTION] Layer arena
// [SECTION] Render context and targets
// [SECTION] Cameras, rays and the shadow fit
// [SECTION] Frame life cycle (begin, prepare, release)
// [SECTION] Recording the frame
// [SECTION] Queues
// [SECTION] Brush meshes
// [SECTION] Text
// [SECTION] Screenshots

#include "render/rendering.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <pthread.h>
#include <sched.h>

#include "world/brush.h"
#include "core/log.h"
#include "core/app_state.h"
#include "platform/platform.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

// The context create_render_context registers and destroy_render_context clears; the entry points
// below return early or do nothing while it is null.
Render_Context *render = nullptr;
static const f64 program_start = platform_seconds(); // at load time, before main
// Optional callbacks: the geometry pass calls draw_gizmos only in editor mode, and record_frame
// calls record_picking_pass between the resolve and the composition, each only when it is set.
Render_Hooks render_hooks;
// Filled by update_world_rays from the world camera, so a reader sees the rays of that call's
// mouse position.
World_Rays world_rays;

// ---------------------------------------------------------------------------------------------
// [SECTION] Layer arena
// ---------------------------------------------------------------------------------------------

constexpr u64 RENDER_ARENA_BLOCK_SIZE = 1 << 20;

// Frees every block the arena ever allocated; reset_render_arena keeps them, so blocks are given
// back only here.
Render_Arena::~Render_Arena() {
    for (Block &b : blocks) free(b.data);
}

// Bump allocation from the arena's blocks, starting at the block in use. Everything handed out
// stays valid until the next reset_render_arena. A zero alignment counts as 1.
void *arena_alloc(Render_Arena &arena, u64 bytes, u64 alignment) {
    if (alignment == 0) alignment = 1;
    for (; arena.current < arena.blocks.size(); arena.current++) {
        Render_Arena::Block &b = arena.blocks[arena.current];
        // The used offset rounded up to the alignment: with 10 bytes used and alignment 16 the
        // allocation starts at 16, and it fits only if start + bytes stays within the block's
        // size.
        u64 start = (b.used + alignment - 1) / alignment * alignment;
        if (start + bytes <= b.size) {
            b.used = start + bytes;
            return b.data + start;
        }
        // A request that does not fit moves on; a nearly full block is not revisited this frame.
    }
    Render_Arena::Block b;
    // A block is at least one mebibyte and larger for a bigger request; the extra alignment bytes
    // leave room to move the start up to the next aligned address inside malloc's memory.
    b.size = std::max<u64>(RENDER_ARENA_BLOCK_SIZE, bytes + alignment);
    b.data = (u8 *)malloc(b.size);
    MORVANE_ASSERT(b.data, "Out of memory for the render queues.");
    // The padding from malloc's address to the next multiple of the alignment: an address ending
    // in 8 with alignment 16 gives 8, and an aligned address gives 0 through the outer modulo.
    u64 start = (alignment - (u64)(uintptr_t)b.data % alignment) % alignment;
    b.used = start + bytes;
    arena.blocks.push_back(b);
    // The new block becomes the current one, so later requests this frame start there and skip the
    // blocks before it.
    arena.current = arena.blocks.size() - 1;
    return b.data + start;
}

// Rewinds every block without freeing any, so a frame after the first usually allocates nothing
// new; every pointer arena_alloc returned before is stale afterwards.
void reset_render_arena(Render_Arena &arena) {
    for (Render_Arena::Block &b : arena.blocks) b.used = 0;
    arena.current = 0;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Render context and targets
// ---------------------------------------------------------------------------------------------

static void release_unheld_brush_meshes();

// Rounds up to a multiple of the alignment, zero meaning none: 200 with 256 gives 256, and 300
// gives 512.
static u64 round_up(u64 value, u64 alignment) { return alignment ? (value + alignment - 1) / alignment * alignment : value; }

// Makes each in-flight frame's buffers, semaphores, fence and timestamp pool. The context is
// registered as the global one even when something failed; false then tells the caller that frames
// are not drawn.
bool create_render_context(Render_Context &r) {
    const VkPhysicalDeviceLimits &limits = vk->physical_device_props.limits;
    // One camera block per slot at a stride the device accepts as a dynamic uniform offset: with a
    // 256-byte alignment every slot starts at a multiple of 256 bytes.
    r.camera_stride = round_up(sizeof(UBO_Camera), limits.minUniformBufferOffsetAlignment);
    // Object blocks are storage buffers at dynamic offsets: the storage limit binds them too.
    r.object_stride = round_up(sizeof(SSBO_PerObject), std::max(limits.minUniformBufferOffsetAlignment,
                                                                limits.minStorageBufferOffsetAlignment));
    // Failures are gathered over all frames and each kind is logged once after the loop, instead
    // of stopping at the first.
    bool buffers = true, sync = true;
    for (u32 i = 0; i < MAX_FRAMES_IN_FLIGHT; i++) {
        GPU_Frame &f = r.gpu_frames[i];
        f.prepared = false;
        std::string n = std::to_string(i + 1);
        // Success flags of the four buffer allocations, in the order cameras, objects, particles,
        // shadows.
        bool b[4] = {};
        f.cameras_buffer = gpu_alloc_buffer(&vk->allocators.shared, MAX_CAMERA_SLOTS * r.camera_stride,
                                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, "Frame " + n + ": Cameras buffer", &b[0]);
        f.objects_buffer = gpu_alloc_buffer(&vk->allocators.shared, MAX_OBJECT_SLOTS * r.object_stride,
                                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, "Frame " + n + ": Object buffer", &b[1]);
        f.particles_buffer = gpu_alloc_buffer(&vk->allocators.shared, MAX_PARTICLES * sizeof(Particle),
                                              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, "Frame " + n + ": Particles buffer", &b[2]);
        f.shadows_buffer = gpu_alloc_buffer(&vk->allocators.shared, SHADOWS_BUFFER_SIZE, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                            "Frame " + n + ": Shadows buffer", &b[3]);
        buffers = buffers && b[0] && b[1] && b[2] && b[3];
        VkFenceCreateInfo fence = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // Created signalled, so a wait on this fence before the frame's first submit returns at
        // once.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        const VkSemaphoreCreateInfo *semaphore = &Vulkan_Context::SemaphoreCreateInfo;
        sync = sync && vkd.vkCreateSemaphore(vk->device, semaphore, vk->vk_allocator, &f.ready) == VK_SUCCESS &&
               vkd.vkCreateSemaphore(vk->device, semaphore, vk->vk_allocator, &f.finished) == VK_SUCCESS &&
               vkd.vkCreateFence(vk->device, &fence, vk->vk_allocator, &f.is_rendering) == VK_SUCCESS;
        // Timestamp pools only where the queue has valid timestamp bits; a failed pool leaves the
        // handle null, which record_frame and read_gpu_timings both take as no timing.
        if (vk->timestamp_valid_bits) {
            VkQueryPoolCreateInfo query = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
            query.queryType = VK_QUERY_TYPE_TIMESTAMP;
            // One stamp before the first pass and one after each pass, so pass i runs from stamp i
            // to stamp i + 1.
            query.queryCount = GPU_PASS_COUNT + 1;
            if (vkd.vkCreateQueryPool(vk->device, &query, vk->vk_allocator, &f.timestamps) != VK_SUCCESS)
                f.timestamps = VK_NULL_HANDLE;
        }
    }
    render = &r;
    if (!buffers) log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create the per-frame buffers; frames are not drawn\n");
    if (!sync) log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create the frames' semaphores and fences; frames are not drawn\n");
    return buffers && sync;
}

// Destroys a framebuffer if there is one and nulls the handle, so a second call or an empty handle
// does nothing.
static void destroy_framebuffer(VkFramebuffer &fb) {
    if (fb) vkd.vkDestroyFramebuffer(vk->device, fb, vk->vk_allocator);
    fb = VK_NULL_HANDLE;
}

// The window-sized extent the targets were made at (composition, blit, screenshots) and the
// scene's extent inside it, scaled by the quality's render scale (depth, geometry, resolve).
static VkExtent2D frame_extent = {0, 0};
static VkExtent2D scene_extent = {0, 0};

// The quality's shadow size once vk exists and sets one, else the built-in SHADOW_MAP_SIZE; the
// shadow target, its framebuffer, the pass's extent and the light fit all read it here, so they
// agree.
static u32 shadow_map_size() { return vk && vk->quality.shadow_map_size ? vk->quality.shadow_map_size : (u32)SHADOW_MAP_SIZE; }
// The targets, framebuffers, the resolve pass and scene_target all branch on this one test, so
// they stay in step with each other.
static bool multisampled() { return vk->SAMPLE_COUNT != VK_SAMPLE_COUNT_1_BIT; }
// What the composition blits: the resolved colour, or the geometry target when one sample per
// pixel needs no resolve.
static const Render_Target &scene_target(const GPU_Frame &f) { return multisampled() ? f.rt_resolve : f.rt_geometry; }

// How many window pixels a side each scene pixel covers when the enlargement repeats pixels:
// 1 at the window's own size, 0 when the enlargement filters.
static u32 whole_pixel_factor(VkExtent2D frame, VkExtent2D scene) {
    // Equal extents give factor 1 whatever the quality says, which record_composition_pass uses to
    // choose an unfiltered copy.
    if (frame.width == scene.width && frame.height == scene.height) return 1;
    // Whole only when both sides divide evenly by the same factor: 1920 x 1080 over 960 x 540
    // gives 2; over 1440 x 810 the width leaves a remainder, so the result is 0.
    const bool whole = frame.width % scene.width == 0 && frame.height % scene.height == 0 &&
                       frame.width / scene.width == frame.height / scene.height;
    return vk->quality.whole_pixel_upscale && whole ? frame.width / scene.width : 0;
}

// Makes the window-sized and scene-sized targets and framebuffers of each frame in flight,
// destroying the old ones first; the shadow map is made once and survives later calls.
void create_frame_render_targets() {
    if (!render || !vk) return;
    // While minimised the surface may report a zero extent or 0xFFFFFFFF, which Vulkan uses for an
    // extent the surface leaves undecided; then only the destroy step and the shadow map happen.
    VkExtent2D extent = vk->surface_capabilities.currentExtent;
    VkExtent2D scene = scale_extent(extent, vk->quality.render_scale);
    const VkImageUsageFlags sampled_source = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    const u32 shadow_size = shadow_map_size();
    for (u32 i = 0; i < MAX_FRAMES_IN_FLIGHT; i++) {
        GPU_Frame &f = render->gpu_frames[i];
        std::string n = "Frame " + std::to_string(i) + ": ";
        // A frame with working targets loses them for the new size; the shadow map is not among
        // them, since its size does not follow the window.
        if (f.rt_initialized) {
            destroy_render_target(f.rt_depth);
            destroy_render_target(f.rt_geometry);
            destroy_render_target(f.rt_resolve);
            destroy_render_target(f.rt_composition);
            destroy_render_target(f.rt_widened);
            destroy_framebuffer(f.fb_geometry);
            destroy_framebuffer(f.fb_composition);
            destroy_framebuffer(f.fb_resolve);
            f.rt_initialized = false;
        } else if (!f.rt_shadow.image) {
            // Only on a frame's first call, when there is no shadow image yet, are the shadow map
            // and its framebuffer made, square at the quality's side length.
            f.rt_shadow = create_render_target(VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                               {shadow_size, shadow_size}, Vulkan_Context::DEPTH_FRAMEBUFFER_FORMAT,
                                               VK_IMAGE_ASPECT_DEPTH_BIT, VK_SAMPLE_COUNT_1_BIT);
            f.fb_shadow = make_framebuffer(vk->shadow_render_pass, {f.rt_shadow.view}, {shadow_size, shadow_size},
                                           n + "Shadow framebuffer");
        }
        // A skipped frame keeps rt_initialized false, which acquire_frame_image reads as a frame
        // not to draw.
        if (extent.width == 0 || extent.height == 0 || extent.width == 0xFFFFFFFF) continue; // minimised
        // Depth and geometry carry the device's sample count at the scene's size, and can be
        // copied from and sampled.
        f.rt_depth = create_render_target(sampled_source | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, scene,
                                          Vulkan_Context::DEPTH_FRAMEBUFFER_FORMAT, VK_IMAGE_ASPECT_DEPTH_BIT,
                                          vk->SAMPLE_COUNT);
        f.rt_geometry = create_render_target(sampled_source | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, scene,
                                             vk->COLOR_FRAMEBUFFER_FORMAT, VK_IMAGE_ASPECT_COLOR_BIT,
                                             vk->SAMPLE_COUNT);
        // The one-sample resolve target exists only when the geometry has several samples;
        // otherwise scene_target reads the geometry target itself.
        if (multisampled())
            f.rt_resolve = create_render_target(sampled_source | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, scene,
                                                vk->COLOR_FRAMEBUFFER_FORMAT, VK_IMAGE_ASPECT_COLOR_BIT,
                                                VK_SAMPLE_COUNT_1_BIT);
        // Composition is window-sized: the blit writes it as a transfer destination, the interface
        // pass draws into it, and the swapchain copy and screenshot read it.
        f.rt_composition = create_render_target(sampled_source | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, extent,
                                                vk->composition_format, VK_IMAGE_ASPECT_COLOR_BIT,
                                                VK_SAMPLE_COUNT_1_BIT);
        // A factor above 1 needs the widened target, window-wide but scene-tall: for 1920 x 1080
        // over 960 x 540 it is 1920 x 540.
        const bool widened = whole_pixel_factor(extent, scene) > 1;
        if (widened)
            f.rt_widened = create_render_target(sampled_source | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                {extent.width, scene.height}, vk->composition_format,
                                                VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT);
        // Names attach only to images that exist, so the optional targets are checked first.
        if (f.rt_widened.image) set_object_name(VK_OBJECT_TYPE_IMAGE, f.rt_widened.image, n + "Widened");
        set_object_name(VK_OBJECT_TYPE_IMAGE, f.rt_depth.image, n + "Depth");
        set_object_name(VK_OBJECT_TYPE_IMAGE, f.rt_geometry.image, n + "Geometry");
        if (f.rt_resolve.image) set_object_name(VK_OBJECT_TYPE_IMAGE, f.rt_resolve.image, n + "Resolve");
        set_object_name(VK_OBJECT_TYPE_IMAGE, f.rt_composition.image, n + "Composition");
        f.fb_geometry = make_framebuffer(vk->geometry_render_pass, {f.rt_geometry.view, f.rt_depth.view}, scene,
                                         n + "Geometry framebuffer");
        if (multisampled())
            f.fb_resolve = make_framebuffer(vk->resolve_render_pass, {f.rt_geometry.view, f.rt_resolve.view}, scene,
                                            n + "Resolve framebuffer");
        f.fb_composition = make_framebuffer(vk->composition_render_pass, {f.rt_composition.view}, extent,
                                            n + "Composition framebuffer");
        // A frame counts as drawable only when every target and framebuffer its settings call for
        // exists; optional ones are excused when unused, so one sample per pixel needs no resolve
        // target.
        f.rt_initialized = f.rt_depth.image && f.rt_geometry.image && (f.rt_resolve.image || !multisampled()) &&
                           f.rt_composition.image && f.fb_geometry && (f.fb_resolve || !multisampled()) &&
                           f.fb_composition && (f.rt_widened.image || !widened);
    }
    // Stored even when minimised, so surface_size_changed compares against the extent the targets
    // were last made for.
    frame_extent = extent;
    scene_extent = scene;
}

// Tears down what create_render_context and create_frame_render_targets made, after the device is
// idle so no submitted work still reads it; without a device it does nothing.
void destroy_render_context(Render_Context &r) {
    if (!vk || !vk->device) return;
    vk_check(vkd.vkDeviceWaitIdle(vk->device), "wait for the device");
    finish_touching_frame_targets(); // before the targets it writes go
    end_deferred_uploads();
    // A frame still holding sets and a command buffer gives them back first; then its queued
    // buffers, targets, framebuffers, per-frame buffers, semaphores, fence and query pool go.
    for (GPU_Frame &f : r.gpu_frames) {
        if (f.prepared) release_gpu_frame(f);
        destroy_transient_buffers(f.transient_buffers);
        for (Render_Target *t : {&f.rt_depth, &f.rt_geometry, &f.rt_resolve, &f.rt_composition, &f.rt_widened, &f.rt_shadow})
            destroy_render_target(*t);
        for (VkFramebuffer *fb : {&f.fb_geometry, &f.fb_resolve, &f.fb_composition, &f.fb_shadow}) destroy_framebuffer(*fb);
        for (GPU_Buffer *b : {&f.cameras_buffer, &f.objects_buffer, &f.particles_buffer, &f.shadows_buffer})
            destroy_gpu_buffer(*b, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
        vkd.vkDestroySemaphore(vk->device, f.ready, vk->vk_allocator);
        vkd.vkDestroySemaphore(vk->device, f.finished, vk->vk_allocator);
        vkd.vkDestroyFence(vk->device, f.is_rendering, vk->vk_allocator);
        if (f.timestamps) vkd.vkDestroyQueryPool(vk->device, f.timestamps, vk->vk_allocator);
        // Reset to defaults, so a later create starts from null handles and an unprepared frame.
        f = GPU_Frame{};
    }
    if (render == &r) render = nullptr;
    // Zero extents make surface_size_changed see a change the next time it runs.
    frame_extent = scene_extent = {0, 0};
}

// Shuts down the world's GPU side, then the context: brushes, the entity store, uploaded brush
// meshes, every texture and mesh asset, the default texture, and last the pipelines.
void destroy_render_state(Render_Context &r) {
    if (!vk || !vk->device) return;
    vk_check(vkd.vkDeviceWaitIdle(vk->device), "wait for the device");
    end_deferred_uploads();
    for (Slot &s : entity_store.entity_slots)
        if (s.occupied && s.data.type == Entity_Type::Brush_Entity) free_brush(s.data.payload.brush.brush);
    // With the store cleared, release_unheld_brush_meshes finds no holder and queues every
    // uploaded brush mesh on a frame; destroy_render_context below destroys those queued buffers.
    clear_entity_store();
    release_unheld_brush_meshes(); // all of them: no brush is left
    // Destroyed directly instead of queued on a frame: the device has been idle since the wait
    // above.
    for (Asset_Slot<Texture> &slot : asset_store<Texture>().slots) destroy_texture(slot.data.value, &vk->allocators.gpu);
    asset_store<Texture>().slots.clear();
    for (Asset_Slot<Mesh> &slot : asset_store<Mesh>().slots) {
        destroy_gpu_buffer(slot.data.value.vertex_buffer, &vk->allocators.gpu.base, GPU_Allocator_Type::Free_List);
        destroy_gpu_buffer(slot.data.value.index_buffer, &vk->allocators.gpu.base, GPU_Allocator_Type::Free_List);
    }
    asset_store<Mesh>().slots.clear();
    default_texture = {};
    // After the stores, so the buffers the mesh release queued are destroyed along with the
    // frames' transient buffers.
    destroy_render_context(r);
    // Pipelines go last, after every frame that could record with them is gone.
    destroy_pipelines();
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Cameras, rays and the shadow fit
// ---------------------------------------------------------------------------------------------

static Matrix4 rows(std::initializer_list<f32> values) {
    // Fills the matrix in row order, so the sixteen values read as its rows; translation sits in
    // elements 3, 7 and 11, which translation_of reads back.
    Matrix4 m;
    std::copy(values.begin(), values.end(), m.m);
    return m;
}

// A right-handed perspective looking down -Z, with w set to the point's distance: after the divide
// a point at distance n has depth -1 and one at f has depth +1.
Matrix4 game_perspective(f32 fov_y, f32 aspect, f32 n, f32 f) {
    f32 k = 1.0f / tanf(fov_y * 0.5f);
    return rows({k / aspect, 0, 0, 0, 0, k, 0, 0, 0, 0, -(f + n) / (f - n), -2 * f * n / (f - n), 0, 0, -1, 0});
}

Matrix4 screen_projection(f32 width, f32 height) {
    // Maps pixels to clip space with y down: x from 0 to width goes to -1..1, y from 0 to height
    // goes to 1..-1, z is scaled by -0.001 and w stays 1.
    return rows({2 / width, 0, 0, -1, 0, -2 / height, 0, 1, 0, 0, -0.001f, 0, 0, 0, 0, 1});
}

Quaternion editor_camera_rotation(f32 pitch, f32 yaw) {
    // Pitch about X is applied first and yaw about Y second, so pitch tilts the view and yaw turns
    // it around the world's vertical.
    return quaternion_from_axis_angle({0, 1, 0}, radians(yaw)) * quaternion_from_axis_angle({1, 0, 0}, radians(pitch));
}

// Pitch, yaw and fov come in degrees and go through radians; the near and far planes are fixed at
// 0.1 and 150.
void set_editor_camera(Camera &camera, f32 pitch, f32 yaw, Vector3 position, f32 fov, f32 aspect) {
    // Zero pitch and yaw look down +Z.
    Vector3 forward = rotate(editor_camera_rotation(pitch, yaw), {0, 0, 1});
    camera.view_matrix = make_look_at(position, position + forward, {0, 1, 0});
    camera.projection_matrix = game_perspective(radians(fov), aspect, 0.1f, 150.0f);
}

static Vector3 translation_of(const Matrix4 &m) { return {m.m[3], m.m[7], m.m[11]}; }

// A world-space ray through a normalised device point: the origin is the camera's position, from
// the inverse view's translation, and the direction points at the point unprojected at depth 0.5.
Ray camera_ray(const Camera &camera, Vector2 ndc) {
    Matrix4 inverse_view_projection = inverse(camera.projection_matrix * camera.view_matrix);
    Vector3 origin = translation_of(inverse(camera.view_matrix));
    Vector3 target = transform_point(inverse_view_projection, {ndc.x, ndc.y, 0.5f});
    return {origin, normalize(target - origin)};
}

void update_world_rays(Vector2 mouse_relative) {
    if (!render) return;
    world_rays.centre_ray = camera_ray(render->camera_world, {0, 0});
    // mouse_relative runs 0..1 from the window's top-left; x maps to -1..1 and y is flipped, so
    // (0.25, 0.25) becomes (-0.5, 0.5) and the window's centre is (0, 0).
    world_rays.mouse_ray =
        camera_ray(render->camera_world, {2 * mouse_relative.x - 1, 2 * (1 - mouse_relative.y) - 1});
}

// Fits an orthographic light projection around a slice of the view frustum: the slice's eight
// corners go back to world space, a light looking along (1, -1, 1) is aimed at their centre, and
// the box they span in light space becomes the projection.
UBO_Shadow fit_shadow_projection(const Matrix4 &world_view, f32 aspect, u32 map_size) {
    // The slice comes from a projection built here from fixed constants, not from the camera's own
    // projection; only the aspect comes from the caller.
    const f32 k = 1.0f / tanf(0.7417649f);
    const f32 z0 = std::bit_cast<f32>(0xBF805206u), z1 = std::bit_cast<f32>(0xBE4D0E6Bu);
    Matrix4 P = rows({k / aspect, 0, 0, 0, 0, k, 0, 0, 0, 0, z0, z1, 0, 0, -1, 0});
    // M takes device coordinates back to world space, so a corner transformed by it and divided by
    // w is that corner's world position.
    Matrix4 M = inverse(P * world_view);

    Vector3 corners[8];
    Vector3 centre;
    u32 c = 0;
    // x and y at -1 and 1 with z at 0 and 1 give the slice's near and far rectangles: 2 x 2 x 2
    // corners.
    for (f32 x : {-1.0f, 1.0f})
        for (f32 y : {-1.0f, 1.0f})
            for (f32 z : {0.0f, 1.0f}) {
                Vector4 p = M * Vector4{x, y, z, 1};
                corners[c] = {p.x / p.w, p.y / p.w, p.z / p.w};
                centre += corners[c++];
            }
    centre = centre / 8.0f;

    // An eye one unit from the centre along (-1, 1, -1): only the direction matters, since the box
    // is fitted in this view's space. That direction is never parallel to the +Y up vector.
    Matrix4 V = make_look_at(centre + Vector3{-1, 1, -1}, centre, {0, 1, 0});
    Vector3 lo = {FLT_MAX, FLT_MAX, FLT_MAX}, hi = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (Vector3 corner : corners) {
        Vector4 p = V * Vector4{corner.x, corner.y, corner.z, 1};
        lo = vmin(lo, {p.x, p.y, p.z});
        hi = vmax(hi, {p.x, p.y, p.z});
    }
    // The depth range is pushed outward by a factor of ten at both ends so casters outside the
    // slice still land in the map: lo -20 becomes -200 and hi -5 becomes -0.5.
    lo.z = lo.z < 0 ? lo.z * 10 : lo.z / 10;
    hi.z = hi.z < 0 ? hi.z / 10 : hi.z * 10;

    // The box's x and y map to -1..1: x = lo.x goes to -1 and x = hi.x goes to 1.
    Matrix4 O = rows({2 / (hi.x - lo.x), 0, 0, -(hi.x + lo.x) / (hi.x - lo.x),
                      0, 2 / (hi.y - lo.y), 0, -(hi.y + lo.y) / (hi.y - lo.y),
                      0, 0, -1 / (hi.z - lo.z), 0.5f - 0.5f * (hi.z + lo.z) / (hi.z - lo.z),
                      0, 0, 0, 1});
    // Snap the light's origin to whole shadow-map texels so the shadows do not shimmer (one
    // texel is 2 / size in the -1 .. 1 range).
    Matrix4 W = O * V;
    const f32 half = (f32)map_size / 2;
    // The world origin's place in the map, in texels from its centre: with a 2048 map (half 1024)
    // a translation of 0.0101 is 10.34 texels.
    f32 tx = W.m[3] * half, ty = W.m[7] * half;
    // Moving the translation by the fraction (there -0.34 texels, -0.34 / 1024 in clip units) puts
    // the origin on a texel boundary, so camera movement shifts the map by whole texels only.
    O.m[3] += (floorf(tx) - tx) / half;
    O.m[7] += (floorf(ty) - ty) / half;

    UBO_Shadow s;
    s.view = V;
    s.projection = O;
    // Taken from the snapped O, so view_projection includes the snap.
    s.view_projection = O * V;
    s.inverse_view = inverse(V);
    return s;
}

// Gives each queued particle, brush and mesh item of the three cameras a slot in the frame's
// object buffer, and particle items a run in the particle buffer, writing the data where the
// buffers are mapped. Returns how many items got no slot; those are skipped when drawing.
u64 assign_gpu_slots(Render_Context &r, const GPU_Slot_Target &target) {
    u64 s = 0, p = 0, dropped = 0;
    // Takes the next object slot, or GPU_SLOT_DROPPED once object_capacity is used up; without a
    // mapped objects pointer the slot is still counted, but nothing is written.
    auto object = [&](const Matrix4 &model, const Vector3 *color) -> u64 {
        if (s >= target.object_capacity) return GPU_SLOT_DROPPED;
        if (target.objects) {
            SSBO_PerObject *slot = (SSBO_PerObject *)(target.objects + s * target.object_stride);
            memcpy(&slot->model, &model, sizeof(Matrix4));
            if (color) memcpy(&slot->color, color, sizeof(Vector3));
        }
        return s++;
    };
    // Order: each camera, each layer, then particles, brushes and meshes; with room for two
    // objects and three brushes, the first two get slots 0 and 1 and the third is dropped.
    for (u32 j = 0; j < 3; j++) {
        Camera &camera = *all_cameras(r, j);
        for (Render_Layer &layer : camera.layers) {
            for (Render_Particles &item : layer.render_particles) {
                // A negative particle count counts as none.
                u64 count = item.particles.particle_count > 0 ? (u64)item.particles.particle_count : 0;
                item.gpu_object = item.gpu_start = GPU_SLOT_DROPPED;
                // A particle item needs an object slot and room for all its particles and is never
                // split: an item of 300 with 200 left is dropped whole, while later smaller items
                // may still fit.
                if (p + count > target.particle_capacity || s >= target.object_capacity) {
                    dropped++;
                    continue;
                }
                item.gpu_object = object(item.transform, nullptr);
                // The item's first particle index; draw_layer_scene starts its draw at six times
                // this vertex.
                item.gpu_start = p;
                if (target.particles && count)
                    memcpy(target.particles + p * sizeof(Particle), item.particles.particles, count * sizeof(Particle));
                p += count;
            }
            for (Render_Brush &item : layer.render_brushes) {
                item.gpu_index = object(item.transform, nullptr);
                if (item.gpu_index == GPU_SLOT_DROPPED) dropped++;
            }
            for (Render_Mesh &item : layer.render_meshes) {
                // Only meshes carry a colour into their object block; brush and particle slots
                // leave the colour field as it was.
                Vector3 color = {item.color.r, item.color.g, item.color.b};
                item.gpu_index = object(item.transform, &color);
                if (item.gpu_index == GPU_SLOT_DROPPED) dropped++;
            }
        }
    }
    return dropped;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Frame life cycle (begin, prepare, release)
// ---------------------------------------------------------------------------------------------

// The pass times of a frame whose fence has signalled, from its timestamps.
static void read_gpu_timings(GPU_Frame &f, Render_Context::Timings &t) {
    // Only a frame whose command buffer wrote stamps has results; the flag is cleared first, so a
    // failed read is not retried.
    if (!f.timestamps_written) return;
    f.timestamps_written = false;
    u64 stamps[GPU_PASS_COUNT + 1] = {};
    // No wait flag: the caller has already waited for the frame's fence, so results exist; on
    // failure the previous timings stay.
    if (vkd.vkGetQueryPoolResults(vk->device, f.timestamps, 0, GPU_PASS_COUNT + 1, sizeof stamps, stamps, sizeof(u64),
                                  VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    const f64 period = vk->physical_device_props.limits.timestampPeriod * 1e-9; // seconds per tick
    // Only timestamp_valid_bits of each stamp mean anything; masking the difference keeps a
    // counter that wrapped between stamps right: with 36 bits, 5 after 2^36 - 3 gives 8 ticks.
    const u64 mask = vk->timestamp_valid_bits >= 64 ? ~0ull : (1ull << vk->timestamp_valid_bits) - 1;
    t.gpu_total = 0;
    for (u32 i = 0; i < GPU_PASS_COUNT; i++) {
        t.gpu_passes[i] = (f64)((stamps[i + 1] - stamps[i]) & mask) * period;
        t.gpu_total += t.gpu_passes[i];
    }
}

// Opens a frame: rewinds the per-frame memory, gives each camera one empty layer, and waits for
// the GPU to finish with the slot about to be reused before freeing what it held. Queue calls fill
// the layers between this and render_frame.
void begin_frame() {
    if (!render) return;
    Render_Context &r = *render;
    // Last frame's layers lived in this arena, so each camera's array is emptied before its first
    // layer is added anew.
    reset_render_arena(r.layer_arena);
    if (vk && vk->device) reset_linear_allocator(vk->allocators.frame);
    for (u32 j = 0; j < 3; j++) {
        Camera &camera = *all_cameras(r, j);
        camera.layers = {};
        frame_array_add(r.layer_arena, camera.layers, Render_Layer{});
    }
    r.current_render_layer = 0;

    GPU_Frame &f = r.gpu_frames[r.gpu_frame_current];
    r.timings.fence_wait = 0;
    // Prepared means submitted or held by the warm-up: the fence wait ensures the GPU is done with
    // the command buffer, sets and buffers before they are freed. The pass times read here are
    // from this slot's previous submission.
    if (f.prepared) {
        f64 wait_start = platform_seconds();
        vk_check(vkd.vkWaitForFences(vk->device, 1, &f.is_rendering, VK_TRUE, UINT64_MAX), "wait for a frame");
        r.timings.fence_wait = platform_seconds() - wait_start;
        read_gpu_timings(f, r.timings);
        release_gpu_frame(f);
    } else if (!f.transient_buffers.empty() && vk && vk->device) {
        // Never submitted (minimised, or the acquire failed): only the other frame, recorded
        // earlier, can still read what was queued here.
        end_deferred_uploads(); // nor can an upload queued since
        // With two frames in flight, the other slot is 1 minus the current one.
        GPU_Frame &other = r.gpu_frames[1 - r.gpu_frame_current];
        if (other.prepared)
            vk_check(vkd.vkWaitForFences(vk->device, 1, &other.is_rendering, VK_TRUE, UINT64_MAX), "wait for a frame");
        destroy_transient_buffers(f.transient_buffers);
    }
    r.frame_open = true;
}

// Gives back what a frame held for one submission: queued buffers, its command buffer and all six
// descriptor sets, leaving it unprepared. The caller makes sure the GPU is done with them.
void release_gpu_frame(GPU_Frame &f) {
    destroy_transient_buffers(f.transient_buffers);
    if (f.command_buffer) vkd.vkFreeCommandBuffers(vk->device, vk_thread->command_pool, 1, &f.command_buffer);
    f.command_buffer = VK_NULL_HANDLE;
    VkDescriptorSet sets[6] = {f.frame_descriptor_set,       f.objects_descriptor_set, f.particles_descriptor_set,
                               f.composition_descriptor_set, f.shadows_descriptor_set, f.shadowmap_descriptor_set};
    // The six sets are allocated together or not at all, so the first one stands for all of them.
    if (f.frame_descriptor_set) vkd.vkFreeDescriptorSets(vk->device, vk_thread->descriptor_pool, 6, sets);
    f.frame_descriptor_set = f.objects_descriptor_set = f.particles_descriptor_set = VK_NULL_HANDLE;
    f.composition_descriptor_set = f.shadows_descriptor_set = f.shadowmap_descriptor_set = VK_NULL_HANDLE;
    f.prepared = false;
}

// Waits for each prepared frame and releases it; called before rebuilding what both frames may
// read.
void release_prepared_frames() {
    if (!render) return;
    for (GPU_Frame &f : render->gpu_frames) {
        if (!f.prepared) continue;
        vk_check(vkd.vkWaitForFences(vk->device, 1, &f.is_rendering, VK_TRUE, UINT64_MAX), "wait for a frame");
        release_gpu_frame(f);
    }
}

// Queues a buffer for destruction with a frame slot, freed once that slot's fence has been waited
// on. While a frame is open that is the current slot; between frames it is the one just submitted,
// since render_frame has already moved the index on.
void destroy_buffer_later(const GPU_Buffer &buffer, GPU_FreeListAllocator *allocator) {
    if (!buffer.handle) return;
    if (!render || !vk) return;
    Render_Context &r = *render;
    u32 index = r.frame_open ? r.gpu_frame_current : 1 - r.gpu_frame_current;
    r.gpu_frames[index].transient_buffers.push_back(destroy_later(buffer, allocator));
}

// Appends a write with its buffer info left unset; allocate_frame_descriptor_sets points it into
// the infos vector only after every write is added, since a later push_back could move the
// vector's storage.
static void write_buffer_descriptor(VkDescriptorSet set, u32 binding, VkDescriptorType type, VkBuffer buffer, u64 range,
                                    std::vector<VkWriteDescriptorSet> &writes, std::vector<VkDescriptorBufferInfo> &infos) {
    infos.push_back({buffer, 0, range});
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    writes.push_back(w);
}

// The same deferred scheme for a sampler-only write; the image info's view and layout stay empty.
static void write_sampler_descriptor(VkDescriptorSet set, u32 binding, VkSampler sampler,
                                     std::vector<VkWriteDescriptorSet> &writes, std::vector<VkDescriptorImageInfo> &infos) {
    VkDescriptorImageInfo info = {};
    info.sampler = sampler;
    infos.push_back(info);
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    writes.push_back(w);
}

// Written at once with a local info, as vkUpdateDescriptorSets reads the info during the call.
static void write_image_descriptor(VkDescriptorSet set, u32 binding, VkImageView view) {
    VkDescriptorImageInfo info = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w.pImageInfo = &info;
    vkd.vkUpdateDescriptorSets(vk->device, 1, &w, 0, nullptr);
}

// The frame's six descriptor sets, allocated and written; false (logged) when the pool is out.
static bool allocate_frame_descriptor_sets(GPU_Frame &f) {
    // The shadows set uses the frame set's layout: a dynamic uniform buffer at binding 0 and a
    // sampler at binding 1, as the writes below fill it.
    VkDescriptorSetLayout frame = get_descriptor_set_layout("dsl:frame");
    VkDescriptorSetLayout layouts[6] = {frame,
                                        get_descriptor_set_layout("dsl:object"),
                                        get_descriptor_set_layout("dsl:particles"),
                                        get_descriptor_set_layout("dsl:composition"),
                                        frame,
                                        get_descriptor_set_layout("dsl:image")};
    VkDescriptorSetAllocateInfo allocate = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = vk_thread->descriptor_pool;
    allocate.descriptorSetCount = 6;
    allocate.pSetLayouts = layouts;
    VkDescriptorSet sets[6] = {};
    // On failure the frame's set handles stay as they were, null after a release, which
    // acquire_frame_image and release_gpu_frame both test.
    if (vkd.vkAllocateDescriptorSets(vk->device, &allocate, sets) != VK_SUCCESS) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not allocate the frame's descriptor sets\n");
        return false;
    }
    f.frame_descriptor_set = sets[0];
    f.objects_descriptor_set = sets[1];
    f.particles_descriptor_set = sets[2];
    f.composition_descriptor_set = sets[3];
    f.shadows_descriptor_set = sets[4];
    f.shadowmap_descriptor_set = sets[5];

    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> buffers;
    std::vector<VkDescriptorImageInfo> images;
    buffers.reserve(8);
    images.reserve(8);
    write_sampler_descriptor(f.frame_descriptor_set, 1, pipeline_state.samplers[SAMPLER_TEXTURES], writes, images);
    // Dynamic descriptors cover one element; each draw's dynamic offset, such as gpu_index times
    // camera_stride, picks the slot.
    write_buffer_descriptor(f.frame_descriptor_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, f.cameras_buffer.handle,
                            sizeof(UBO_Camera), writes, buffers);
    write_buffer_descriptor(f.objects_descriptor_set, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC,
                            f.objects_buffer.handle, sizeof(SSBO_PerObject), writes, buffers);
    write_buffer_descriptor(f.shadows_descriptor_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                            f.shadows_buffer.handle, sizeof(UBO_Shadow), writes, buffers);
    write_sampler_descriptor(f.shadows_descriptor_set, 1, pipeline_state.samplers[SAMPLER_PLAIN], writes, images);
    write_sampler_descriptor(f.composition_descriptor_set, 0, pipeline_state.samplers[SAMPLER_PLAIN], writes, images);
    // The particle buffer is bound whole and without a dynamic offset: a draw picks its particles
    // through its first vertex instead.
    write_buffer_descriptor(f.particles_descriptor_set, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                            f.particles_buffer.handle, MAX_PARTICLES * sizeof(Particle), writes, buffers);
    // Pointers are set now that no more infos are added; each kind's writes and infos were
    // appended in the same order, so counting each kind pairs them up.
    size_t b = 0, i = 0;
    for (VkWriteDescriptorSet &w : writes) {
        if (w.descriptorType == VK_DESCRIPTOR_TYPE_SAMPLER) w.pImageInfo = &images[i++];
        else w.pBufferInfo = &buffers[b++];
    }
    // The shadowmap set is not written here: record_shadow_pass writes it after drawing the map,
    // and the warm-up writes it itself.
    vkd.vkUpdateDescriptorSets(vk->device, (u32)writes.size(), writes.data(), 0, nullptr);
    return true;
}

// Fills the frame's buffers and handles before the acquire: the light block, one camera block per
// camera, the object and particle slots, then descriptor sets and a command buffer. Failures are
// not returned; acquire_frame_image sees the missing handles and skips the frame.
void prepare_gpu_frame(GPU_Frame &f) {
    Render_Context &r = *render;
    // Set first, so whatever is allocated below goes back through release_gpu_frame even when a
    // later step fails.
    f.prepared = true;
    f.clear_color = r.clear_color;

    // A zero height counts as 1, keeping the aspect finite.
    f32 aspect = (f32)app.client_width / (f32)(app.client_height > 0 ? app.client_height : 1);
    UBO_Shadow shadow = fit_shadow_projection(r.camera_world.view_matrix, aspect, shadow_map_size());
    if (f.shadows_buffer.allocation.ptr) memcpy(f.shadows_buffer.allocation.ptr, &shadow, sizeof shadow);

    // Camera j takes block j at camera_stride, and its gpu_index tells the draws which dynamic
    // offset to use.
    for (u32 j = 0; j < 3; j++) {
        Camera &camera = *all_cameras(r, j);
        UBO_Camera block;
        block.view = camera.view_matrix;
        block.projection = camera.projection_matrix;
        block.view_projection = camera.projection_matrix * camera.view_matrix;
        block.inverse_view = inverse(camera.view_matrix);
        block.time = app.total_time;
        block.delta_time = app.frame_dt;
        if (f.cameras_buffer.allocation.ptr)
            memcpy((u8 *)f.cameras_buffer.allocation.ptr + j * r.camera_stride, &block, sizeof block);
        camera.gpu_index = j;
    }

    GPU_Slot_Target target;
    target.objects = (u8 *)f.objects_buffer.allocation.ptr;
    target.object_stride = r.object_stride;
    // Without a buffer the capacity is zero, so every item is dropped instead of written nowhere.
    target.object_capacity = f.objects_buffer.handle ? MAX_OBJECT_SLOTS : 0;
    target.particles = (u8 *)f.particles_buffer.allocation.ptr;
    target.particle_capacity = f.particles_buffer.handle ? MAX_PARTICLES : 0;
    r.dropped_items = assign_gpu_slots(r, target);
    if (r.dropped_items)
        log_warning("%llu render items did not fit the frame's buffers (%llu objects, %llu particles) and are "
                    "not drawn this frame.",
                    (unsigned long long)r.dropped_items, (unsigned long long)MAX_OBJECT_SLOTS,
                    (unsigned long long)MAX_PARTICLES);

    // The result is not checked here: acquire_frame_image tests frame_descriptor_set and skips the
    // frame when it is null.
    allocate_frame_descriptor_sets(f);

    VkCommandBufferAllocateInfo command = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    command.commandPool = vk_thread->command_pool;
    command.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command.commandBufferCount = 1;
    if (vkd.vkAllocateCommandBuffers(vk->device, &command, &f.command_buffer) != VK_SUCCESS) f.command_buffer = VK_NULL_HANDLE;

    std::string n = "Frame " + std::to_string(r.gpu_frame_current) + ": ";
    set_object_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, f.frame_descriptor_set, n + "DS Cameras");
    set_object_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, f.objects_descriptor_set, n + "DS Objects");
    set_object_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, f.particles_descriptor_set, n + "DS Particles");
    set_object_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, f.composition_descriptor_set, n + "DS Composition");
    set_object_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, f.shadows_descriptor_set, n + "DS Shadows");
    set_object_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, f.shadowmap_descriptor_set, n + "DS Shadowmap");
    set_object_name(VK_OBJECT_TYPE_COMMAND_BUFFER, f.command_buffer, n + "Command buffer");
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Recording the frame
// ---------------------------------------------------------------------------------------------


// What every pass of one frame looks up once.
struct Frame_Resources {
    // Looked up by name once per recorded frame; a missing pipeline has a null handle, and the
    // draws that need it are skipped.
    Pipeline shadows, grid, graybox, particles, sprite_batch, font;
    // Text and sprites of the screen and fixed cameras in the composition pass, when the scene is
    // drawn at another size than the window (null pipelines otherwise).
    Pipeline window_sprite_batch, window_font;
    Asset<Pipeline> lit_handle, unlit_line_handle;
    VkDescriptorSet white = VK_NULL_HANDLE;         // fallback for any texture that is missing
    // These four fall back to white when their texture is missing or has no set yet; they are null
    // only when white is too.
    VkDescriptorSet default_texture = VK_NULL_HANDLE;
    VkDescriptorSet blockout = VK_NULL_HANDLE;
    VkDescriptorSet particle = VK_NULL_HANDLE;
    VkDescriptorSet font_atlas = VK_NULL_HANDLE;
};

// A texture's descriptor set, or the fallback when the handle resolves to nothing or the texture
// has no set yet.
static VkDescriptorSet texture_set(Asset<Texture> handle, VkDescriptorSet fallback) {
    const Texture *t = get_asset(handle);
    return t && t->descriptor_set ? t->descriptor_set : fallback;
}

static Frame_Resources look_up_frame_resources() {
    Frame_Resources fr;
    fr.shadows = get_pipeline("pipeline:shadows");
    fr.grid = get_pipeline("pipeline:grid");
    fr.graybox = get_pipeline("pipeline:graybox");
    fr.particles = get_pipeline("pipeline:particles");
    fr.sprite_batch = get_pipeline("pipeline:sprite-batch");
    fr.font = get_pipeline("pipeline:font");
    // Window pipelines are looked up only when the scene is scaled; at scale 1 they stay null and
    // interface_in_window is false.
    if (vk->quality.render_scale != 1) {
        fr.window_sprite_batch = get_pipeline("pipeline:sprite-batch:window");
        fr.window_font = get_pipeline("pipeline:font:window");
    }
    fr.lit_handle = find_asset<Pipeline>("pipeline:lit");
    fr.unlit_line_handle = find_asset<Pipeline>("pipeline:unlit_color_line");
    fr.white = texture_set(find_asset<Texture>("texture:white"), VK_NULL_HANDLE);
    // Each frame asks for these files again; until one has a set, its draws use white.
    fr.default_texture = texture_set(load_texture("default_texture.png"), fr.white);
    fr.blockout = texture_set(load_texture("blockout_unit_gray.png"), fr.white);
    fr.particle = texture_set(load_texture("particle_sand.png"), fr.white);
    fr.font_atlas = texture_set(load_texture("fonts/sharetechmono.png"), fr.white);
    return fr;
}

// The mesh a queued brush draws with, or null for a dropped slot, a gone entity, or a mesh without
// both buffers and indices; callers skip null.
static const Mesh *brush_mesh(const Render_Brush &item) {
    if (is_null(item.brush) || item.gpu_index == GPU_SLOT_DROPPED) return nullptr;
    Brush_Entity *entity = get_entity(item.brush);
    if (!entity) return nullptr;
    const Mesh &mesh = entity->brush.cache.mesh;
    return mesh.vertex_buffer.handle && mesh.index_buffer.handle && mesh.index_count ? &mesh : nullptr;
}

// The same test for a mesh asset: dropped slot, missing asset, or a mesh without buffers or
// indices gives null.
static const Mesh *item_mesh(const Render_Mesh &item) {
    if (item.gpu_index == GPU_SLOT_DROPPED) return nullptr;
    const Mesh *mesh = get_asset(item.mesh);
    return mesh && mesh->vertex_buffer.handle && mesh->index_buffer.handle && mesh->index_count ? mesh : nullptr;
}

// Binds a mesh's buffers unless they are the ones bound last.
struct Mesh_Binder {
    // Null at first, so a new binder always binds; one binder is made per loop, since the command
    // buffer's bound buffers are not known there.
    VkBuffer vertex = VK_NULL_HANDLE, index = VK_NULL_HANDLE;
    void bind(VkCommandBuffer cb, const Mesh &mesh) {
        if (mesh.vertex_buffer.handle == vertex && mesh.index_buffer.handle == index) return;
        VkDeviceSize offset = 0;
        vkd.vkCmdBindVertexBuffers(cb, 0, 1, &mesh.vertex_buffer.handle, &offset);
        vkd.vkCmdBindIndexBuffer(cb, mesh.index_buffer.handle, 0, VK_INDEX_TYPE_UINT32);
        vertex = mesh.vertex_buffer.handle;
        index = mesh.index_buffer.handle;
    }
};

// Depth compare and depth write are dynamic state, set through the extended-dynamic-state entry
// points before the draws that need them.
static void set_depth(VkCommandBuffer cb, VkCompareOp compare, bool write) {
    vkd.vkCmdSetDepthCompareOpEXT(cb, compare);
    vkd.vkCmdSetDepthWriteEnableEXT(cb, write ? VK_TRUE : VK_FALSE);
}

// A flipped viewport starts at the bottom with a negative height, which turns clip-space y upside
// down in the target; the scissor always covers the whole extent.
static void set_viewport(VkCommandBuffer cb, VkExtent2D extent, bool flipped) {
    VkViewport viewport = {0, 0, (f32)extent.width, (f32)extent.height, 0, 1};
    if (flipped) viewport = {0, (f32)extent.height, (f32)extent.width, -(f32)extent.height, 0, 1};
    VkRect2D scissor = {{0, 0}, extent};
    vkd.vkCmdSetViewport(cb, 0, 1, &viewport);
    vkd.vkCmdSetScissor(cb, 0, 1, &scissor);
}

// Draws every brush and mesh of the world camera's layers into the shadow map from the light, then
// makes the map readable by fragment shaders and points the shadowmap set at it. Meshes marked
// only_shadow are drawn here too.
static void record_shadow_pass(VkCommandBuffer cb, GPU_Frame &f, const Frame_Resources &fr) {
    Render_Context &r = *render;
    VkClearValue clear = {};
    clear.depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = vk->shadow_render_pass;
    begin.framebuffer = f.fb_shadow;
    // Square, at the same side length the map and its framebuffer were made with.
    const VkExtent2D shadow_extent = {shadow_map_size(), shadow_map_size()};
    begin.renderArea = {{0, 0}, shadow_extent};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    set_viewport(cb, shadow_extent, false);
    // Without the pipeline the pass still runs and clears depth to 1, so the map holds no casters.
    if (fr.shadows.pipeline) {
        set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, true);
        vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
        vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, fr.shadows.pipeline);
        u32 zero = 0;
        // Set 0 is the light's block at offset 0; set 1 changes per caster.
        vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, fr.shadows.layout, 0, 1, &f.shadows_descriptor_set,
                                    1, &zero);
        Mesh_Binder binder;
        auto draw_caster = [&](const Mesh *mesh, u64 gpu_index) {
            if (!mesh) return;
            // The caster's object block: slot index times object_stride, the offset the dynamic
            // storage binding adds.
            u32 offset = (u32)(gpu_index * r.object_stride);
            vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, fr.shadows.layout, 1, 1,
                                        &f.objects_descriptor_set, 1, &offset);
            binder.bind(cb, *mesh);
            vkd.vkCmdDrawIndexed(cb, mesh->index_count, 1, 0, 0, 0);
        };
        for (const Render_Layer &layer : r.camera_world.layers) {
            for (const Render_Brush &item : layer.render_brushes) draw_caster(brush_mesh(item), item.gpu_index);
            for (const Render_Mesh &item : layer.render_meshes) draw_caster(item_mesh(item), item.gpu_index);
        }
    }
    vkd.vkCmdEndRenderPass(cb);
    // From depth writes to fragment reads: the geometry pass samples the map after this barrier.
    image_barrier(cb, f.rt_shadow.image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // The set points at the map only after the pass that writes it this frame has been recorded;
    // the geometry pass binds it.
    write_image_descriptor(f.shadowmap_descriptor_set, 0, f.rt_shadow.view);
}

// True only when both window pipelines exist, so the interface is never split between the two
// passes.
static bool interface_in_window(const Frame_Resources &fr) {
    return fr.window_sprite_batch.pipeline && fr.window_font.pipeline;
}

// The editor's ground grid, over what is solid: tested against the depth the level left and
// blended onto it without writing depth. Drawn first, as it once was, it hid the floor under
// every line (the floor lies just below the grid's plane), so the lines showed the sky's colour,
// and inside shadows too.
static void draw_grid(VkCommandBuffer cb, GPU_Frame &f, const Frame_Resources &fr) {
    Render_Context &r = *render;
    // The world camera's block: the grid is drawn in world space.
    u32 offset = (u32)(r.camera_world.gpu_index * r.camera_stride);
    vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, fr.grid.pipeline);
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, fr.grid.layout, 0, 1, &f.frame_descriptor_set, 1, &offset);
    PUSH_Grid push;
    // A step outside 0.01..100 is clamped to the nearer end.
    push.step = std::clamp(r.grid_step, 0.01f, 100.0f);
    vkd.vkCmdPushConstants(cb, fr.grid.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(push), &push);
    set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, false);
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_LINE_LIST);
    vkd.vkCmdDraw(cb, GRID_VERTEX_COUNT, 1, 0, 0);
    // Restores what the pass's other draws expect: triangles with depth writes on.
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, true);
}

// A camera layer's brushes, meshes and particles; with_grid puts the editor grid after the
// solid ones.
static void draw_layer_scene(VkCommandBuffer cb, GPU_Frame &f, const Frame_Resources &fr, Camera &camera, u32 layer_index,
                             bool with_grid) {
    Render_Context &r = *render;
    Render_Layer &layer = camera.layers[layer_index];
    // This camera's block offset, shared by every draw of the layer.
    u32 camera_offset = (u32)(camera.gpu_index * r.camera_stride);
    const VkPipelineBindPoint graphics = VK_PIPELINE_BIND_POINT_GRAPHICS;

    // Brushes. (A missing texture set would be an invalid bind: such draws are skipped.)
    if (fr.graybox.pipeline && fr.blockout) {
        Mesh_Binder binder;
        bool bound = false;
        for (const Render_Brush &item : layer.render_brushes) {
            const Mesh *mesh = brush_mesh(item);
            if (!mesh) continue;
            // The pipeline and camera set are bound at the first drawable brush only, so a layer
            // without one binds nothing.
            if (!bound) {
                vkd.vkCmdBindPipeline(cb, graphics, fr.graybox.pipeline);
                vkd.vkCmdBindDescriptorSets(cb, graphics, fr.graybox.layout, 0, 1, &f.frame_descriptor_set, 1, &camera_offset);
                bound = true;
            }
            // A brush with a material shows its base colour in place of the blockout texture.
            VkDescriptorSet texture = fr.blockout;
            if (const Brush_Entity *entity = get_entity(item.brush); entity && is_set(entity->material))
                if (const Material *m = get_asset(entity->material)) texture = texture_set(m->texture_base_color, fr.blockout);
            // Sets 1 to 4; the two dynamic offsets go, in set order, to the object block (storage)
            // and the light block (uniform, slot 0).
            VkDescriptorSet sets[4] = {f.objects_descriptor_set, texture, f.shadowmap_descriptor_set,
                                       f.shadows_descriptor_set};
            u32 offsets[2] = {(u32)(item.gpu_index * r.object_stride), 0};
            vkd.vkCmdBindDescriptorSets(cb, graphics, fr.graybox.layout, 1, 4, sets, 2, offsets);
            binder.bind(cb, *mesh);
            vkd.vkCmdDrawIndexed(cb, mesh->index_count, 1, 0, 0, 0);
        }
    }

    // Meshes.
    {
        Mesh_Binder binder;
        // An empty handle, so the first item always binds its pipeline.
        Asset<Pipeline> last;
        last.type = Asset_Type::None;
        const Pipeline *pipeline = nullptr;
        for (const Render_Mesh &item : layer.render_meshes) {
            if (item.only_shadow) continue;
            const Mesh *mesh = item_mesh(item);
            if (!mesh) continue;
            // A pipeline is rebound only when the handle changes from the previous item's, so
            // queueing meshes of one pipeline together saves binds.
            if (!(item.pipeline == last)) {
                const Pipeline *p = get_asset(item.pipeline);
                // A missing pipeline skips the item without updating last, so the next item looks
                // it up again.
                if (!p || !p->pipeline) continue;
                pipeline = p;
                last = item.pipeline;
                vkd.vkCmdBindPipeline(cb, graphics, pipeline->pipeline);
                vkd.vkCmdBindDescriptorSets(cb, graphics, pipeline->layout, 0, 1, &f.frame_descriptor_set, 1, &camera_offset);
            }
            u32 object_offset = (u32)(item.gpu_index * r.object_stride);
            // Only the lit and unlit-line pipelines get per-item sets and push constants; any
            // other pipeline draws with just its camera set bound.
            if (item.pipeline == fr.lit_handle) {
                VkDescriptorSet base = fr.default_texture, normal = fr.default_texture;
                PUSH_Material material;
                if (const Material *m = is_set(item.material) ? get_asset(item.material) : nullptr) {
                    base = texture_set(m->texture_base_color, base);
                    normal = texture_set(m->texture_normal, normal);
                    material.normal_strength = m->normal_strength;
                }
                // Both sets can be null only when the default texture and white are both missing;
                // binding null would be invalid, so the item is skipped.
                if (!base || !normal) continue;
                // Transparent items test depth without writing it, so items behind them still
                // draw.
                vkd.vkCmdSetDepthWriteEnableEXT(cb, item.transparent ? VK_FALSE : VK_TRUE);
                vkd.vkCmdPushConstants(cb, pipeline->layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                       sizeof material, &material);
                VkDescriptorSet sets[5] = {f.objects_descriptor_set, base, normal, f.shadowmap_descriptor_set,
                                           f.shadows_descriptor_set};
                u32 offsets[2] = {object_offset, 0};
                vkd.vkCmdBindDescriptorSets(cb, graphics, pipeline->layout, 1, 5, sets, 2, offsets);
            } else if (item.pipeline == fr.unlit_line_handle) {
                vkd.vkCmdBindDescriptorSets(cb, graphics, pipeline->layout, 1, 1, &f.objects_descriptor_set, 1,
                                            &object_offset);
                // A fixed colour for every unlit line item; the item's own colour is not pushed.
                PUSH_Unlit_Color color = {{0, 0, 0.9f, 1}};
                vkd.vkCmdPushConstants(cb, pipeline->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof color, &color);
            }
            binder.bind(cb, *mesh);
            vkd.vkCmdDrawIndexed(cb, mesh->index_count, 1, 0, 0, 0);
        }
    }

    if (with_grid) draw_grid(cb, f, fr);

    // Particles, far to near.
    if (layer.render_particles.count && fr.particles.pipeline && fr.particle) {
        // Particles test depth but do not write it, so overlapping particles all blend.
        vkd.vkCmdBindPipeline(cb, graphics, fr.particles.pipeline);
        vkd.vkCmdBindDescriptorSets(cb, graphics, fr.particles.layout, 0, 1, &f.frame_descriptor_set, 1, &camera_offset);
        set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, false);
        // The eye's position, for the distance sort below.
        Vector3 eye = translation_of(inverse(camera.view_matrix));
        std::vector<const Render_Particles *> order;
        for (const Render_Particles &item : layer.render_particles) order.push_back(&item);
        // A stable sort by the distance of each item's origin from the eye, farthest first, so
        // nearer particles blend over farther ones; equal distances keep queue order.
        std::stable_sort(order.begin(), order.end(), [&](const Render_Particles *a, const Render_Particles *b) {
            return length(translation_of(a->transform) - eye) > length(translation_of(b->transform) - eye);
        });
        for (const Render_Particles *item : order) {
            // Dropped and empty items draw nothing.
            if (item->gpu_object == GPU_SLOT_DROPPED || item->particles.particle_count <= 0) continue;
            VkDescriptorSet sets[3] = {f.objects_descriptor_set, fr.particle, f.particles_descriptor_set};
            u32 offset = (u32)(item->gpu_object * r.object_stride);
            vkd.vkCmdBindDescriptorSets(cb, graphics, fr.particles.layout, 1, 3, sets, 1, &offset);
            // Six vertices per particle, two triangles, starting at the item's run in the shared
            // buffer: gpu_start 100 with 10 particles draws vertices 600 to 659.
            vkd.vkCmdDraw(cb, (u32)(6 * item->particles.particle_count), 1, (u32)(6 * item->gpu_start), 0);
        }
    }

}

// A camera layer's sprite batch (screen camera, layer 0 only) and texts, with the given
// pipelines: the geometry pass's, or the composition pass's when the interface is drawn there.
static void draw_layer_interface(VkCommandBuffer cb, GPU_Frame &f, const Frame_Resources &fr, Camera &camera,
                                 u32 layer_index, bool is_screen_camera, const Pipeline &sprite_batch, const Pipeline &font) {
    Render_Context &r = *render;
    Render_Layer &layer = camera.layers[layer_index];
    u32 camera_offset = (u32)(camera.gpu_index * r.camera_stride);
    const VkPipelineBindPoint graphics = VK_PIPELINE_BIND_POINT_GRAPHICS;
    // Sprite batches are drawn only for the screen camera's first layer, which is where
    // queue_sprite_batch puts them.
    if (is_screen_camera && layer_index == 0 && sprite_batch.pipeline) {
        for (const Render_Sprite_Batch &item : layer.render_sprite_batches) {
            Sprite_Batch *batch = item.batch;
            if (!batch || batch->index_buffer.empty()) continue;
            // Each batch is uploaded again every frame; its buffers are queued for release with
            // the open frame whether or not the upload worked, so they outlive this frame's GPU
            // work.
            bool uploaded = upload_sprite_batch(*batch);
            for (const GPU_Buffer &buffer : batch->prepared_gpu_resources) destroy_buffer_later(buffer, &vk->allocators.shared);
            if (!uploaded) continue; // nothing drawn this frame; the log says why
            const Sprite_Atlas *atlas = get_asset(batch->atlas);
            VkDescriptorSet atlas_set = atlas ? texture_set(atlas->texture, fr.white) : fr.white;
            if (!atlas_set) continue;
            set_depth(cb, VK_COMPARE_OP_ALWAYS, false);
            vkd.vkCmdBindPipeline(cb, graphics, sprite_batch.pipeline);
            VkDescriptorSet sets[2] = {f.frame_descriptor_set, atlas_set};
            vkd.vkCmdBindDescriptorSets(cb, graphics, sprite_batch.layout, 0, 2, sets, 1, &camera_offset);
            VkDeviceSize zero = 0;
            // prepared_gpu_resources holds the vertex buffer first and the index buffer second.
            vkd.vkCmdBindVertexBuffers(cb, 0, 1, &batch->prepared_gpu_resources[0].handle, &zero);
            vkd.vkCmdBindIndexBuffer(cb, batch->prepared_gpu_resources[1].handle, 0, VK_INDEX_TYPE_UINT32);
            vkd.vkCmdDrawIndexed(cb, (u32)batch->index_buffer.size(), 1, 0, 0, 0);
        }
    }

    // Text, over everything drawn so far.
    set_depth(cb, VK_COMPARE_OP_ALWAYS, false);
    // Text needs its pipeline and the atlas set; without either no text draws this frame.
    if (layer.render_shaped_texts.count && font.pipeline && fr.font_atlas) {
        vkd.vkCmdBindPipeline(cb, graphics, font.pipeline);
        VkDescriptorSet sets[2] = {f.frame_descriptor_set, fr.font_atlas};
        vkd.vkCmdBindDescriptorSets(cb, graphics, font.layout, 0, 2, sets, 1, &camera_offset);
        for (const Render_Shaped_Text &item : layer.render_shaped_texts) {
            // A run whose buffer was not built, or that has no vertices, draws nothing.
            if (!item.gpu_text.buffer.handle || !item.gpu_text.vertex_count) continue;
            // Colour goes to the fragment stage and position to the vertex stage: the run's
            // vertices are relative to the pen's start.
            PUSH_Font_Fragment fragment = {item.color, 2.0f};
            PUSH_Font_Vertex vertex = {item.position};
            vkd.vkCmdPushConstants(cb, font.layout, VK_SHADER_STAGE_FRAGMENT_BIT, PUSH_FONT_FRAGMENT_OFFSET,
                                   sizeof fragment, &fragment);
            vkd.vkCmdPushConstants(cb, font.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof vertex, &vertex);
            VkDeviceSize zero = 0;
            vkd.vkCmdBindVertexBuffers(cb, 0, 1, &item.gpu_text.buffer.handle, &zero);
            vkd.vkCmdDraw(cb, item.gpu_text.vertex_count, 1, 0, 0);
        }
    }
}

// The scene pass at the scene's size: clears colour to the frame's clear colour and depth to 1,
// then draws every layer of every camera, with the grid and gizmos in editor mode.
static void record_geometry_pass(VkCommandBuffer cb, GPU_Frame &f, const Frame_Resources &fr) {
    Render_Context &r = *render;
    VkClearValue clears[2] = {};
    clears[0].color = {{f.clear_color.r, f.clear_color.g, f.clear_color.b, f.clear_color.a}};
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = vk->geometry_render_pass;
    begin.framebuffer = f.fb_geometry;
    begin.renderArea = {{0, 0}, scene_extent};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    set_viewport(cb, scene_extent, true);
    set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, true);
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);

    // The grid belongs to editor mode only and needs its pipeline.
    const bool grid = app.app_mode == App_Mode::Editor && fr.grid.pipeline;
    // With no layers the loop below draws nothing, so the grid is drawn on its own.
    if (grid && r.camera_world.layers.count == 0) draw_grid(cb, f, fr);

    // Every layer 0 item of all cameras before any layer 1 item; the depth state carries over.
    for (s64 i = 0; i < r.camera_world.layers.count; i++) {
        // Layers are counted by the world camera; another camera's layers beyond that count are
        // not drawn, and ensure_render_layers gives all three the same count.
        for (u32 j = 0; j < 3; j++) {
            Camera &camera = *all_cameras(r, j);
            if (i >= camera.layers.count) continue;
            // The grid goes with camera 0's first layer, after its solid items and before its
            // particles.
            draw_layer_scene(cb, f, fr, camera, (u32)i, grid && i == 0 && j == 0);
            // Camera 0's interface always stays in this pass; the others' goes here unless the
            // composition pass draws it at the window's size.
            if (j == 0 || !interface_in_window(fr))
                draw_layer_interface(cb, f, fr, camera, (u32)i, j == 1, fr.sprite_batch, fr.font);
        }
    }
    // Gizmos draw last, over the scene and the interface.
    if (app.app_mode == App_Mode::Editor && render_hooks.draw_gizmos) render_hooks.draw_gizmos(cb);
    vkd.vkCmdEndRenderPass(cb);
}

static void record_screenshot_copy(VkCommandBuffer cb, GPU_Frame &f, GPU_Buffer *readback);
static void write_screenshot(const GPU_Buffer &readback, VkExtent2D extent);

// The swapchain and the full-screen targets at the surface's size, after the frames that use them
// are done. Kept while minimised.
static void rebuild_swapchain_and_targets() {
    release_prepared_frames(); // waits for both frames: the other may read what this one queued
    // A failed rebuild keeps the old targets, and the next frame tries again.
    if (!recreate_swapchain()) return;
    create_frame_render_targets();
}

// Rebuilds the swapchain and targets when the window's size no longer matches the frame's:
// not every window system reports it through the acquire.
static bool surface_size_changed() {
    // Asked afresh each frame, so a size the acquire does not report is still seen.
    VkSurfaceCapabilitiesKHR caps = {};
    if (vki.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk->physical_device, vk->surface, &caps) != VK_SUCCESS) return false;
    VkExtent2D e = caps.currentExtent;
    // An undecided or zero extent is a minimised or unsized window: no rebuild.
    if (e.width == 0xFFFFFFFF || e.width == 0 || e.height == 0) return false;
    // An uninitialised swapchain is rebuilt even at an unchanged size.
    if (e.width == frame_extent.width && e.height == frame_extent.height && vk->swapchain.initialized) return false;
    log_section(LOG_SECTION_VULKAN, LOG_NONE, "window size %ux%u: rebuilding the swapchain\n", e.width, e.height);
    // The current frame is then skipped, since the rebuild released its sets and command buffer.
    rebuild_swapchain_and_targets();
    return true;
}

// A swapchain image for frame `f`, rebuilding what a changed surface asks for; false when this
// frame cannot be drawn.
static bool acquire_frame_image(GPU_Frame &f) {
    // A missing handle from prepare_gpu_frame or a failed target build skips the frame instead of
    // recording with null handles.
    if (surface_size_changed() || !f.rt_initialized || !f.command_buffer || !f.frame_descriptor_set) return false;
    switch (acquire_swapchain_image(&f.ready, f.is_rendering, f.command_buffer)) {
    case Acquire_Result::Acquired: return true;
    // A stale swapchain is rebuilt now and this frame skipped; the next frame acquires from the
    // new one.
    case Acquire_Result::Stale: rebuild_swapchain_and_targets(); return false;
    case Acquire_Result::Failed: return false;
    }
    return false;
}

// With one sample there is nothing to resolve and no resolve framebuffer.
static void record_resolve_pass(VkCommandBuffer cb, GPU_Frame &f) {
    if (!multisampled()) return;
    VkRenderPassBeginInfo pass = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    pass.renderPass = vk->resolve_render_pass;
    pass.framebuffer = f.fb_resolve;
    pass.renderArea = {{0, 0}, scene_extent};
    // No draws: the pass is begun and ended over the geometry and resolve attachments, and
    // whatever the render pass does with them happens at its end.
    vkd.vkCmdBeginRenderPass(cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
    set_viewport(cb, scene_extent, true);
    vkd.vkCmdEndRenderPass(cb);
}

// A whole-pixel enlargement in two steps: a blit repeats each pixel across (the scene widened to
// the window's width), then copies repeat each row, which a software device does at memory speed
// where its blitter draws every window pixel.
static void enlarge_by_whole_pixels(VkCommandBuffer cb, GPU_Frame &f, const Render_Target &scene) {
    // At least 2 here, since the widened target exists only then.
    const u32 factor = whole_pixel_factor(frame_extent, scene_extent);
    // UNDEFINED discards the last frame's contents, which the blit overwrites in full.
    image_barrier(cb, f.rt_widened.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {(s32)scene_extent.width, (s32)scene_extent.height, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Only the width is stretched: 960 x 540 becomes 1920 x 540, each pixel repeated twice across.
    blit.dstOffsets[1] = {(s32)frame_extent.width, (s32)scene_extent.height, 1};
    vkd.vkCmdBlitImage(cb, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.rt_widened.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    image_barrier(cb, f.rt_widened.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Kept between frames so its storage is reused, and cleared on each call.
    static std::vector<VkImageCopy> rows;
    rows.clear();
    for (u32 y = 0; y < frame_extent.height; y++) {
        VkImageCopy row = {};
        row.srcSubresource = row.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // Window row y copies widened row y / factor: with factor 2, rows 0 and 1 both come from
        // row 0, so each scene row appears twice.
        row.srcOffset = {0, (s32)(y / factor), 0};
        row.dstOffset = {0, (s32)y, 0};
        row.extent = {frame_extent.width, 1, 1};
        rows.push_back(row);
    }
    // One copy command with one region per window row, 1080 regions at 1080 rows; the composition
    // target must already be a transfer destination.
    vkd.vkCmdCopyImage(cb, f.rt_widened.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.rt_composition.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, (u32)rows.size(), rows.data());
}

// The first frame would fault in every page of its targets on the device's threads; on a
// software device a thread writes one byte a page while the CPU goes on loading, and stops
// where it is when that frame is submitted (the device faults in the rest).
struct Page_Toucher {
    // Started once by start_touching_frame_targets and joined by finish_touching_frame_targets or
    // the destructor.
    std::thread thread;
    // Checked before each page, so setting it stops the thread within one page.
    std::atomic<bool> stop = false;
    // Memory mapped for the thread; finish_touching_frame_targets unmaps it after the join.
    std::vector<VkDeviceMemory> mapped;
    // A run that ends before its first frame (or never submits one) still exits cleanly.
    ~Page_Toucher() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};
// One toucher for the whole program; its destructor stops and joins a thread still running at
// exit.
static Page_Toucher page_toucher;

// Runs on its own thread over the spans it was given, writing a zero into the first byte of each
// 4096-byte page.
static void touch_pages(std::vector<std::pair<u8 *, u64>> spans) {
#ifdef SCHED_IDLE
    // Only a core nobody else wants: the start-up's own work comes first.
    sched_param none = {};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
#endif
    for (auto [p, size] : spans)
        for (u64 at = 0; at < size; at += 4096) {
            // Relaxed order suffices: the flag only ends the loop and guards no other data.
            if (page_toucher.stop.load(std::memory_order_relaxed)) return;
            ((volatile u8 *)p)[at] = 0;
        }
}

// Starts the toucher over the current frame's targets on a software device whose GPU memory the
// CPU can map; it does nothing once a thread has been started, or on any other device.
void start_touching_frame_targets() {
    if (!render || !vk || page_toucher.thread.joinable()) return;
    const VkMemoryPropertyFlags flags = vk->memory_properties.memoryTypes[vk->memory_types.gpu_memory].propertyFlags;
    // Only CPU devices with host-visible memory: elsewhere the targets cannot be mapped for
    // writing.
    if (vk->physical_device_props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU || !(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        return;
    std::vector<std::pair<u8 *, u64>> spans;
    GPU_Frame &f = render->gpu_frames[render->gpu_frame_current];
    // Only the current frame's targets, since the warm-up draws into the other frame's.
    for (Render_Target *t : {&f.rt_shadow, &f.rt_depth, &f.rt_geometry, &f.rt_resolve, &f.rt_widened, &f.rt_composition}) {
        void *p = nullptr;
        // Targets without memory, or whose mapping fails, are left to the device to fault in.
        if (!t->memory || vkd.vkMapMemory(vk->device, t->memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS || !p) continue;
        page_toucher.mapped.push_back(t->memory);
        // The whole target: t->size bytes from the mapped start.
        spans.push_back({(u8 *)p, t->size});
    }
    // Cleared in case an earlier stop set it.
    page_toucher.stop = false;
    if (!spans.empty()) page_toucher.thread = std::thread(touch_pages, std::move(spans));
}

// Stops and joins the toucher and unmaps its memory; with nothing mapped it returns at once. Runs
// before each submit and at teardown.
void finish_touching_frame_targets() {
    if (page_toucher.mapped.empty()) return;
    page_toucher.stop = true;
    if (page_toucher.thread.joinable()) page_toucher.thread.join();
    for (VkDeviceMemory m : page_toucher.mapped) vkd.vkUnmapMemory(vk->device, m);
    page_toucher.mapped.clear();
}

// Window-sized: the scene is copied (stretched, when drawn at another size) into the composition
// target by a blit, which moves bytes where a full-window shader pass would decode, filter and
// encode every pixel; the screen and fixed cameras' interface is drawn on top when the scene is
// scaled. Filtering between the stored bytes blends in sRGB space, not linear: only the edges of
// a scene stretched bilinearly see it.
static void record_composition_pass(VkCommandBuffer cb, GPU_Frame &f, const Frame_Resources &fr) {
    Render_Context &r = *render;
    // The resolve target or the geometry target, whichever holds the one-sample scene.
    const Render_Target &scene = scene_target(f);
    // Left so: the next frame's geometry pass starts from an undefined layout.
    image_barrier(cb, scene.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The last frame's copies out of this target are done with it before the blit overwrites it.
    image_barrier(cb, f.rt_composition.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The widened target exists only for a whole-pixel factor of 2 or more; otherwise a single
    // blit copies or stretches.
    if (f.rt_widened.image) {
        enlarge_by_whole_pixels(cb, f, scene);
    } else {
        // At the window's size a copy; otherwise bilinear.
        const bool same_size = whole_pixel_factor(frame_extent, scene_extent) == 1;
        // The whole scene rectangle into the whole window: 960 x 540 into 1920 x 1080 doubles both
        // sides.
        VkImageBlit blit = {};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[1] = {(s32)scene_extent.width, (s32)scene_extent.height, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.dstOffsets[1] = {(s32)frame_extent.width, (s32)frame_extent.height, 1};
        vkd.vkCmdBlitImage(cb, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.rt_composition.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                           same_size ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    }
    // Without window pipelines the interface was drawn in the geometry pass, so the composition
    // only moves to the transfer source layout the swapchain copy and the screenshot read.
    if (!interface_in_window(fr)) {
        image_barrier(cb, f.rt_composition.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        return;
    }
    // Drawing needs the colour-attachment layout, and the blit's writes must land before the pass
    // reads or writes the target.
    image_barrier(cb, f.rt_composition.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    VkRenderPassBeginInfo pass = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    pass.renderPass = vk->composition_render_pass;
    pass.framebuffer = f.fb_composition;
    pass.renderArea = {{0, 0}, frame_extent};
    // The render area is the whole window; no clear values are passed.
    vkd.vkCmdBeginRenderPass(cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
    set_viewport(cb, frame_extent, true);
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    for (s64 i = 0; i < r.camera_world.layers.count; i++) {
        // Cameras 1 and 2 only: camera 0's interface was drawn with the scene. Camera 1 is the
        // screen camera.
        for (u32 j = 1; j < 3; j++) {
            Camera &camera = *all_cameras(r, j);
            if (i < camera.layers.count)
                draw_layer_interface(cb, f, fr, camera, (u32)i, j == 1, fr.window_sprite_batch, fr.window_font);
        }
    }
    vkd.vkCmdEndRenderPass(cb);
    // Back to the transfer source layout for the swapchain copy and the screenshot.
    image_barrier(cb, f.rt_composition.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
}

// The composition into the acquired swapchain image (a blit when their layouts differ), which
// ends ready to present.
static void record_copy_to_swapchain(VkCommandBuffer cb, GPU_Frame &f) {
    // current_image is the index the acquire gave this frame.
    VkImage swapchain_image = vk->swapchain.images[vk->swapchain.current_image];
    // The acquire's semaphore is waited on at the transfer stage, so the transition follows it.
    image_barrier(cb, swapchain_image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    // With composition_copies a plain copy; the blit path uses equal source and destination
    // rectangles, so it converts between the formats without scaling.
    if (vk->composition_copies) {
        VkImageCopy copy = {};
        copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // The whole window: composition and swapchain image share frame_extent.
        copy.extent = {frame_extent.width, frame_extent.height, 1};
        vkd.vkCmdCopyImage(cb, f.rt_composition.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, swapchain_image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    } else {
        VkImageBlit blit = {};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[1] = {(s32)frame_extent.width, (s32)frame_extent.height, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.dstOffsets[1] = {(s32)frame_extent.width, (s32)frame_extent.height, 1};
        vkd.vkCmdBlitImage(cb, f.rt_composition.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, swapchain_image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    }
    // Presenting needs no access mask: the submit's semaphore makes the write visible to it.
    image_barrier(cb, swapchain_image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

// Every pass of the frame, with a timestamp before the first and after each (GPU_Pass order), and
// the screenshot's read-back when one was asked for. False when the command buffer could not be
// recorded.
static bool record_frame(GPU_Frame &f, GPU_Buffer *screenshot_readback) {
    VkCommandBuffer cb = f.command_buffer;
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Nothing is recorded on failure; render_frame then releases the frame and replaces the
    // acquire's semaphore.
    if (!vk_check(vkd.vkBeginCommandBuffer(cb, &begin), "begin the frame's command buffer")) return false;
    Frame_Resources fr = look_up_frame_resources();

    // Reset inside the command buffer, before the first stamp, so the pool can be reused each
    // submission.
    if (f.timestamps) vkd.vkCmdResetQueryPool(cb, f.timestamps, 0, GPU_PASS_COUNT + 1);
    auto mark = [&](u32 i) {
        // A bottom-of-pipe stamp is written once earlier commands are done, so two stamps bracket
        // the pass between them.
        if (f.timestamps) vkd.vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, f.timestamps, i);
    };
    mark(0);
    record_shadow_pass(cb, f, fr);
    // Stamp 1 + GPU_PASS_X follows pass X, and read_gpu_timings turns it into gpu_passes[X]; the
    // picking hook runs between the resolve and composition stamps, so its time counts as
    // composition.
    mark(1 + GPU_PASS_SHADOW);
    record_geometry_pass(cb, f, fr);
    mark(1 + GPU_PASS_GEOMETRY);
    record_resolve_pass(cb, f);
    mark(1 + GPU_PASS_RESOLVE);
    if (render_hooks.record_picking_pass) render_hooks.record_picking_pass(cb);
    record_composition_pass(cb, f, fr);
    mark(1 + GPU_PASS_COMPOSITION);
    record_copy_to_swapchain(cb, f);
    mark(1 + GPU_PASS_BLIT);
    // Tells read_gpu_timings that results will exist once this frame's fence has passed.
    f.timestamps_written = f.timestamps != VK_NULL_HANDLE;

    // After the swapchain copy, reading the composition still in its transfer source layout.
    if (render->screenshot_requested) record_screenshot_copy(cb, f, screenshot_readback);
    return vk_check(vkd.vkEndCommandBuffer(cb), "end the frame's command buffer");
}

// Submits and presents frame `f`; false when the GPU never saw it.
static bool submit_frame(GPU_Frame &f) {
    // The toucher must stop writing the targets' mapped memory before the device works on them.
    finish_touching_frame_targets();
    Submit_Present_Result result =
        submit_and_present(f.command_buffer, f.ready, VK_PIPELINE_STAGE_TRANSFER_BIT, f.finished, f.is_rendering);
    if (result.submitted != VK_SUCCESS) {
        // The GPU never saw this frame and its fence will not signal: free it now, and replace
        // the acquire's semaphore, which nothing will wait on.
        release_gpu_frame(f);
        vkd.vkDestroySemaphore(vk->device, f.ready, vk->vk_allocator);
        vk_check(vkd.vkCreateSemaphore(vk->device, &Vulkan_Context::SemaphoreCreateInfo, vk->vk_allocator, &f.ready),
                 "replace the acquire semaphore");
        return false;
    }
    // Suboptimal and out-of-date results count as presented; first_present is set by the first
    // such frame and stays 0 until then.
    bool presented = result.presented == VK_SUCCESS || result.presented == VK_SUBOPTIMAL_KHR ||
                     result.presented == VK_ERROR_OUT_OF_DATE_KHR;
    if (presented && render->timings.first_present == 0) {
        render->timings.first_present = platform_seconds() - program_start;
        log_print("First frame presented %.0f ms after start.", render->timings.first_present * 1000);
    }
    return true;
}

// Waits for the submitted frame and writes its read-back; frees the read-back either way.
static void finish_screenshot(GPU_Frame &f, GPU_Buffer &readback, bool submitted) {
    // No read-back buffer: no screenshot was asked for, or its allocation failed.
    if (!readback.handle) return;
    // A blocking wait, so the screenshot's frame is finished before render_frame returns.
    if (submitted && vk_check(vkd.vkWaitForFences(vk->device, 1, &f.is_rendering, VK_TRUE, UINT64_MAX),
                              "wait for the screenshot's frame"))
        write_screenshot(readback, frame_extent);
    destroy_gpu_buffer(readback, &vk->allocators.cpu.base, GPU_Allocator_Type::Linear);
    // The cpu allocator is linear; the reset returns the read-back's space for the next
    // screenshot.
    reset_linear_allocator(vk->allocators.cpu);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Warm-up
// ---------------------------------------------------------------------------------------------

// A software device builds a pipeline's machine code for the state of its first draw, on its one
// queue thread, 15 to 30 ms each: the first frame would wait for them one after another. Each
// pipeline the first frame draws with gets a one-pixel draw as soon as it exists, so the device
// builds its code while the main thread creates the next pipeline and loads the level. The draws
// use the other frame's targets and sets (the page toucher writes only the first frame's); that
// frame stands prepared until its fence says the device is done with them.
struct Pipeline_Warm_Up {
    // Non-null from a successful begin_pipeline_warm_up until end_pipeline_warm_up;
    // warm_up_pipeline does nothing while it is null.
    GPU_Frame *frame = nullptr;
    VkBuffer geometry = VK_NULL_HANDLE; // zeros: every vertex in one place, so no draw covers a pixel
    std::vector<std::string> waiting;   // made before the texture they draw with was loaded
};
static Pipeline_Warm_Up warm_up;

// A one-pixel render area and scissor at the origin.
static const VkRect2D WARM_UP_PIXEL = {{0, 0}, {1, 1}};

// Begins a pass of the kind the real frame uses over one pixel, with the same viewport flip (none
// for the shadow map); two clear values cover the geometry pass's two attachments.
static void begin_warm_up_pass(VkCommandBuffer cb, VkRenderPass pass, VkFramebuffer framebuffer, VkExtent2D extent) {
    VkClearValue clears[2] = {};
    clears[0].depthStencil = clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = WARM_UP_PIXEL;
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    set_viewport(cb, extent, pass != vk->shadow_render_pass);
    vkd.vkCmdSetScissor(cb, 0, 1, &WARM_UP_PIXEL);
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
}

// The first frame's layouts for what the draws read, and the enlargement's blit of one pixel.
static void record_warm_up_start(VkCommandBuffer cb, GPU_Frame &f) {
    // The graybox and lit draws read the shadowmap set, so the map is moved into the layout that
    // set names before any of them.
    image_barrier(cb, f.rt_shadow.image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    const u32 factor = whole_pixel_factor(frame_extent, scene_extent);
    // No widened target, or a factor below 2: there is no enlargement to warm.
    if (!f.rt_widened.image || factor < 2) return;
    const Render_Target &scene = scene_target(f);
    image_barrier(cb, scene.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    image_barrier(cb, f.rt_widened.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {1, 1, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // One scene pixel becomes factor pixels across, as the real blit repeats pixels.
    blit.dstOffsets[1] = {(s32)factor, 1, 1};
    vkd.vkCmdBlitImage(cb, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.rt_widened.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
}

// One draw with pipeline `name` in the pass the first frame draws it in, with the sets and the
// kind of texture it draws with there. False for a pipeline the first game frame does not use
// (particles start a few frames in: their code is built then, not ahead of the first frame).
static bool record_pipeline_warm_up(VkCommandBuffer cb, GPU_Frame &f, std::string_view name) {
    // A pipeline not found or not built yet records nothing, and the caller frees the command
    // buffer.
    const Pipeline *p = get_asset(find_asset<Pipeline>(name));
    if (!p || !p->pipeline) return false;
    // The same test look_up_frame_resources uses, so the warm-up picks the sprite and font
    // pipelines the first frame draws with.
    const bool in_window = vk->quality.render_scale != 1; // the interface is drawn in the composition pass
    enum Kind { Shadows, Graybox, Lit, Sprites, Text } kind;
    if (name == "pipeline:shadows") kind = Shadows;
    else if (name == "pipeline:graybox") kind = Graybox;
    else if (name == "pipeline:lit") kind = Lit;
    else if (name == (in_window ? "pipeline:sprite-batch:window" : "pipeline:sprite-batch")) kind = Sprites;
    else if (name == (in_window ? "pipeline:font:window" : "pipeline:font")) kind = Text;
    else return false;
    // Textures are found by name, not loaded, so one not loaded yet falls back to white.
    VkDescriptorSet white = texture_set(find_asset<Texture>("texture:white"), VK_NULL_HANDLE);
    VkDescriptorSet texture = VK_NULL_HANDLE;
    switch (kind) {
    case Shadows: break;
    case Graybox: texture = texture_set(find_asset<Texture>("blockout_unit_gray.png"), white); break;
    case Lit: texture = texture_set(find_asset<Texture>("default_texture.png"), white); break;
    case Sprites: texture = white; break;
    case Text: texture = texture_set(find_asset<Texture>("fonts/sharetechmono.png"), white); break;
    }
    // Without even white there is no set to bind.
    if (kind != Shadows && !texture) return false;
    // A font still resolving to white has not loaded: the name is kept for end_pipeline_warm_up to
    // try again.
    if (kind == Text && texture == white) {
        warm_up.waiting.push_back(std::string(name)); // the font is loaded while the pipelines are made
        return false;
    }

    // Each kind draws in the pass the real frame uses: shadows into the shadow map, sprites and
    // text into the composition when the interface is drawn at the window's size, the rest into
    // the geometry target.
    if (kind == Shadows) begin_warm_up_pass(cb, vk->shadow_render_pass, f.fb_shadow, {shadow_map_size(), shadow_map_size()});
    else if ((kind == Sprites || kind == Text) && in_window) {
        // The composition target's contents are discarded as it becomes a colour attachment; a
        // warm-up draw covers no pixel.
        image_barrier(cb, f.rt_composition.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                      VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        begin_warm_up_pass(cb, vk->composition_render_pass, f.fb_composition, frame_extent);
    } else begin_warm_up_pass(cb, vk->geometry_render_pass, f.fb_geometry, scene_extent);

    const VkPipelineBindPoint graphics = VK_PIPELINE_BIND_POINT_GRAPHICS;
    // Zero offsets for every dynamic binding; at most three are passed.
    const u32 offsets[3] = {0, 0, 0};
    VkDeviceSize zero = 0;
    vkd.vkCmdBindPipeline(cb, graphics, p->pipeline);
    // The zero buffer serves as vertex and index buffer: every index is 0, so the draw's three
    // vertices are one point and no pixel is covered.
    vkd.vkCmdBindVertexBuffers(cb, 0, 1, &warm_up.geometry, &zero);
    vkd.vkCmdBindIndexBuffer(cb, warm_up.geometry, 0, VK_INDEX_TYPE_UINT32);
    switch (kind) {
    case Shadows: {
        set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, true);
        VkDescriptorSet sets[2] = {f.shadows_descriptor_set, f.objects_descriptor_set};
        // Two dynamic offsets: the light block and the object block, in set order.
        vkd.vkCmdBindDescriptorSets(cb, graphics, p->layout, 0, 2, sets, 2, offsets);
        break;
    }
    case Graybox: {
        set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, true);
        VkDescriptorSet sets[5] = {f.frame_descriptor_set, f.objects_descriptor_set, texture, f.shadowmap_descriptor_set,
                                   f.shadows_descriptor_set};
        // Three dynamic offsets: camera, object and light blocks, in set order.
        vkd.vkCmdBindDescriptorSets(cb, graphics, p->layout, 0, 5, sets, 3, offsets);
        break;
    }
    case Lit: {
        set_depth(cb, VK_COMPARE_OP_LESS_OR_EQUAL, true);
        VkDescriptorSet sets[6] = {f.frame_descriptor_set, f.objects_descriptor_set,   texture,
                                   texture,                f.shadowmap_descriptor_set, f.shadows_descriptor_set};
        // The same texture as base and normal, as a lit mesh without a material gets the default
        // texture for both.
        vkd.vkCmdBindDescriptorSets(cb, graphics, p->layout, 0, 6, sets, 3, offsets);
        PUSH_Material material;
        vkd.vkCmdPushConstants(cb, p->layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof material,
                               &material);
        break;
    }
    case Sprites:
    case Text: {
        set_depth(cb, VK_COMPARE_OP_ALWAYS, false);
        VkDescriptorSet sets[2] = {f.frame_descriptor_set, texture};
        vkd.vkCmdBindDescriptorSets(cb, graphics, p->layout, 0, 2, sets, 1, offsets);
        if (kind == Text) {
            PUSH_Font_Fragment fragment = {};
            PUSH_Font_Vertex vertex = {};
            vkd.vkCmdPushConstants(cb, p->layout, VK_SHADER_STAGE_FRAGMENT_BIT, PUSH_FONT_FRAGMENT_OFFSET, sizeof fragment,
                                   &fragment);
            vkd.vkCmdPushConstants(cb, p->layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof vertex, &vertex);
        }
        break;
    }
    }
    // Text draws without an index buffer, as the real text draw does.
    if (kind == Text) vkd.vkCmdDraw(cb, 3, 1, 0, 0);
    else vkd.vkCmdDrawIndexed(cb, 3, 1, 0, 0, 0);
    vkd.vkCmdEndRenderPass(cb);
    // The shadow pass leaves the map as an attachment; it goes back to the read layout the later
    // graybox and lit warm-ups expect.
    if (kind == Shadows)
        image_barrier(cb, f.rt_shadow.image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1,
                      VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    return true;
}

// Warm-up runs on a software device only: the slot the first frame does not use gets zero
// geometry, descriptor sets and an unsignalled fence; each warm_up_pipeline adds a draw, and
// end_pipeline_warm_up signals the fence behind them.
void begin_pipeline_warm_up() {
    if (!render || !vk || !vk->device || vk->physical_device_props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) return;
    GPU_Frame &f = render->gpu_frames[1 - render->gpu_frame_current];
    // A slot still in use, without targets or without a shadow framebuffer cannot take the draws.
    if (f.prepared || !f.rt_initialized || !f.fb_shadow) return;
    bool allocated = false;
    GPU_Buffer geometry = gpu_alloc_buffer(&vk->allocators.shared, 256,
                                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                           "Warm-up geometry", &allocated);
    // Without the buffer there is no warm-up, and the frame stays unprepared.
    if (!allocated || !geometry.allocation.ptr) return;
    memset(geometry.allocation.ptr, 0, 256);
    // Queued on the frame, so the release after its fence frees it.
    f.transient_buffers.push_back(destroy_later(geometry, &vk->allocators.shared));
    f.prepared = true; // from here the frame's release gives back what the warm-up holds
    // On failure warm_up.frame stays null, so the later warm-up calls do nothing; the fence was
    // not reset, so the next wait on this frame passes and releases it.
    if (!allocate_frame_descriptor_sets(f)) return;
    // Written here, as no shadow pass of this frame writes it.
    write_image_descriptor(f.shadowmap_descriptor_set, 0, f.rt_shadow.view);
    // Unsignalled from here until the empty submit in end_pipeline_warm_up, so a wait on this
    // frame covers every warm-up draw.
    if (!vk_check(vkd.vkResetFences(vk->device, 1, &f.is_rendering), "reset the warm-up's fence")) return;
    warm_up.frame = &f;
    warm_up.geometry = geometry.handle;
    // The draws and the uploads until the first frame queue up without waiting for each other.
    begin_deferred_uploads();
    VkCommandBuffer cb = begin_adhoc_commands();
    record_warm_up_start(cb, f);
    submit_adhoc_commands(cb);
}

// Records one warm-up draw for the named pipeline and submits it on its own; when nothing was
// recorded the command buffer is freed instead.
void warm_up_pipeline(std::string_view name) {
    if (!warm_up.frame) return;
    VkCommandBuffer cb = begin_adhoc_commands();
    if (record_pipeline_warm_up(cb, *warm_up.frame, name)) submit_adhoc_commands(cb);
    else vkd.vkFreeCommandBuffers(vk->device, vk_thread->command_pool, 1, &cb);
}

// Retries the pipelines whose font was missing, then ends the warm-up with an empty submit that
// signals the frame's fence after all its draws.
void end_pipeline_warm_up() {
    if (!warm_up.frame) return;
    // Moved out first: warm_up_pipeline may push a name back onto warm_up.waiting, which would
    // otherwise grow the list being walked.
    std::vector<std::string> waiting = std::move(warm_up.waiting);
    warm_up.waiting.clear();
    for (const std::string &name : waiting) warm_up_pipeline(name);
    warm_up.waiting.clear(); // the texture never came: the first frame builds that one
    GPU_Frame &f = *warm_up.frame;
    // Cleared only after the retries, which need warm_up.frame.
    warm_up = {};
    // Signals when the device is past every draw above: the frame's next wait is on it.
    std::lock_guard lock(vk->sync.mutex_queue);
    // An empty submit with a fence signals it once all earlier work on the queue is done; the
    // queue mutex keeps other submitters off the queue meanwhile.
    if (!vk_check(vkd.vkQueueSubmit(vk->graphics_queue, 0, nullptr, f.is_rendering), "submit the warm-up's fence")) {
        // On failure a new signalled fence replaces it, so the frame's next wait does not block
        // forever.
        vkd.vkDestroyFence(vk->device, f.is_rendering, vk->vk_allocator);
        VkFenceCreateInfo fence = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        vk_check(vkd.vkCreateFence(vk->device, &fence, vk->vk_allocator, &f.is_rendering), "replace the warm-up's fence");
    }
}

// Draws the open frame: deferred uploads end, brush meshes upload, the frame is prepared and an
// image acquired, then it is recorded, submitted and presented and the index moves to the other
// slot. A frame that is not acquired is dropped and keeps the index.
void render_frame() {
    if (!render || !vk || !vk->device) return;
    // Uploads queued since the last frame are submitted before this frame's work.
    end_deferred_uploads();
    Render_Context &r = *render;
    GPU_Frame &f = r.gpu_frames[r.gpu_frame_current];

    // Meshes are uploaded (and the replaced ones queued for release) before anything records.
    f64 start = platform_seconds();
    upload_brush_meshes();
    prepare_gpu_frame(f);
    f64 prepared = platform_seconds();
    bool acquired = acquire_frame_image(f);
    f64 record_start = platform_seconds();
    // The acquire time includes any swapchain rebuild it caused.
    r.timings.acquire = record_start - prepared;
    if (!acquired) {
        release_prepared_frames(); // waits for both frames: the other may read what this one queued
        r.frame_open = false;
        return;
    }

    GPU_Buffer readback;
    bool recorded = record_frame(f, &readback);
    f64 submit_start = platform_seconds();
    // Record time counts preparing and recording, not the acquire between them.
    r.timings.record = (prepared - start) + (submit_start - record_start);
    bool submitted = false;
    if (recorded) {
        submitted = submit_frame(f);
    } else {
        // Nothing to submit: the acquire's semaphore is signalled and would never be waited on.
        release_gpu_frame(f);
        vkd.vkDestroySemaphore(vk->device, f.ready, vk->vk_allocator);
        vk_check(vkd.vkCreateSemaphore(vk->device, &Vulkan_Context::SemaphoreCreateInfo, vk->vk_allocator, &f.ready),
                 "replace the acquire semaphore");
    }
    r.timings.submit_present = platform_seconds() - submit_start;
    // Called either way, so the read-back is freed even when the frame never reached the GPU.
    finish_screenshot(f, readback, submitted);
    // The next begin_frame works on the other slot and waits for its fence.
    r.gpu_frame_current = 1 - r.gpu_frame_current;
    r.frame_open = false;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Queues
// ---------------------------------------------------------------------------------------------

void ensure_render_layers(u32 n) {
    // Grows each camera's layer list to at least n empty layers in the frame arena; longer lists
    // stay as they are. Queueing into layer i needs this done with at least i + 1 first.
    if (!render) return;
    for (u32 j = 0; j < 3; j++) {
        Camera &camera = *all_cameras(*render, j);
        while (camera.layers.count < (s64)n) frame_array_add(render->layer_arena, camera.layers, Render_Layer{});
    }
}

// The layer current_render_layer names for this camera, or null when it has no such layer; the
// queue calls then drop the item.
static Render_Layer *current_layer(Camera &camera) {
    if (!render || render->current_render_layer >= camera.layers.count) return nullptr; // the caller forgot ensure_render_layers
    return &camera.layers[render->current_render_layer];
}

// Meshes, brushes and particles always go to the world camera's current layer.
void queue_mesh(const Render_Mesh &item) {
    if (Render_Layer *layer = render ? current_layer(render->camera_world) : nullptr) {
        // Copied into the arena with the slot index zeroed; assign_gpu_slots gives the real one
        // when the frame is prepared.
        Render_Mesh copy = item;
        copy.gpu_index = 0;
        frame_array_add(render->layer_arena, layer->render_meshes, copy);
    }
}

void queue_brush(const Render_Brush &item) {
    if (Render_Layer *layer = render ? current_layer(render->camera_world) : nullptr) {
        Render_Brush copy = item;
        copy.gpu_index = 0;
        frame_array_add(render->layer_arena, layer->render_brushes, copy);
    }
}

void queue_particles(const Render_Particles &item) {
    if (Render_Layer *layer = render ? current_layer(render->camera_world) : nullptr) {
        Render_Particles copy = item;
        copy.gpu_object = copy.gpu_start = 0;
        frame_array_add(render->layer_arena, layer->render_particles, copy);
    }
}

// Text goes to the given camera's current layer.
void queue_shaped_text(Camera &camera, const Render_Shaped_Text &item) {
    if (Render_Layer *layer = current_layer(camera)) {
        Render_Shaped_Text copy = item;
        copy.gpu_index = 0;
        frame_array_add(render->layer_arena, layer->render_shaped_texts, copy);
    }
}

void queue_sprite_batch(Sprite_Batch *batch) {
    // Batches always go to the screen camera's first layer, whatever the current layer, since only
    // that layer's batches are drawn.
    if (!render || render->camera_screen.layers.count == 0) return;
    frame_array_add(render->layer_arena, render->camera_screen.layers[0].render_sprite_batches, Render_Sprite_Batch{batch});
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Brush meshes
// ---------------------------------------------------------------------------------------------

// Every brush mesh this module uploaded, by its vertex buffer. A mesh stays while any brush of the
// store or of the game run's snapshot (which borrows the editor's meshes) still holds it.
static std::unordered_map<VkBuffer, Mesh> uploaded_brush_meshes;

// Queues both buffers of a mesh for release after a frame's fence; without a device nothing is
// queued.
static void release_brush_mesh(const Mesh &mesh) {
    if (vk && vk->device) {
        destroy_buffer_later(mesh.vertex_buffer, &vk->allocators.gpu);
        destroy_buffer_later(mesh.index_buffer, &vk->allocators.gpu);
    }
}

// Releases every uploaded brush mesh that no brush in the store or the snapshot still holds,
// matched by vertex buffer handle.
static void release_unheld_brush_meshes() {
    if (uploaded_brush_meshes.empty()) return;
    std::unordered_set<VkBuffer> held;
    auto hold = [&](const std::vector<Slot> &slots) {
        for (const Slot &s : slots)
            if (s.occupied && s.data.type == Entity_Type::Brush_Entity && s.data.payload.brush.brush.cache.mesh.vertex_buffer.handle)
                held.insert(s.data.payload.brush.brush.cache.mesh.vertex_buffer.handle);
    };
    hold(entity_store.entity_slots);
    if (entity_store.has_snapshot) hold(entity_store.snapshot);
    // erase returns the next element, so the iterator advances by hand only for kept entries.
    for (auto i = uploaded_brush_meshes.begin(); i != uploaded_brush_meshes.end();) {
        if (held.count(i->first)) {
            ++i;
            continue;
        }
        release_brush_mesh(i->second);
        i = uploaded_brush_meshes.erase(i);
    }
}

// Uploads a brush's rebuilt triangles as a new mesh and records it by vertex buffer; the mesh it
// replaces is not freed here.
static void upload_brush_mesh(Brush &brush) {
    Brush_Cache &cache = brush.cache;
    cache.mesh_outdated = false;
    // The mesh it replaces goes with the next release of unheld meshes (a snapshot may hold it).
    cache.mesh = {};
    // A brush without triangles keeps an empty mesh (nothing to upload, nothing drawn).
    if (!vk || !vk->device || cache.temp_vertex_buffer.count == 0 || cache.temp_index_buffer.count == 0) return;
    bool ok = false;
    Mesh mesh = upload_mesh(cache.temp_vertex_buffer.data, (u64)cache.temp_vertex_buffer.count, cache.temp_index_buffer.data,
                            (u64)cache.temp_index_buffer.count, "Brush mesh", &ok);
    // On failure the brush keeps the empty mesh and draws nothing.
    if (!ok) return;
    cache.mesh = mesh;
    // Keyed by the vertex buffer handle, the key release_unheld_brush_meshes matches holders by.
    uploaded_brush_meshes[mesh.vertex_buffer.handle] = mesh;
}

// Brings each brush queued for the world camera up to date, rebuilding caches and uploading
// outdated meshes, with unheld meshes released before and after; brushes not queued this frame are
// not looked at.
void upload_brush_meshes() {
    // The first release frees meshes whose brushes went since the last frame.
    release_unheld_brush_meshes();
    if (!render) return;
    for (const Render_Layer &layer : render->camera_world.layers) {
        for (const Render_Brush &item : layer.render_brushes) {
            Brush_Entity *entity = is_null(item.brush) ? nullptr : get_entity(item.brush);
            if (!entity) continue;
            rebuild_brush_cache(entity->brush);
            if (entity->brush.cache.mesh_outdated) upload_brush_mesh(entity->brush);
        }
    }
    // Replaced meshes no brush holds any more go now, not a frame later.
    release_unheld_brush_meshes();
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Text
// ---------------------------------------------------------------------------------------------

GPU_Shaped_Text build_text_run(std::string_view text, f32 size) {
    // Empty text, no context or an uninitialised text system gives an empty run.
    if (text.empty() || !render || !vk || !text_state.initialized) return {};
    shape_text(text);
    GPU_FreeListAllocator *shared = &vk->allocators.shared;
    // The vertices start at the pen's origin (0, 0); each draw adds its position.
    GPU_Shaped_Text shaped = build_shaped_text(text_state.font, text_state.buffer, size, {0, 0}, shared);
    if (!shaped.vertex_count) return {};
    // Queued for release as soon as it is made: the buffer goes when that frame slot is next
    // waited on, so a run is meant for the frame it was built in.
    destroy_buffer_later(shaped.buffer, shared);
    return shaped;
}

void queue_text_run(Camera &camera, const GPU_Shaped_Text &run, Vector2 position, Color color) {
    // An empty run queues nothing.
    if (!run.vertex_count) return;
    // The vertices are relative to the pen's start; the position goes in with the draw.
    Render_Shaped_Text item;
    item.gpu_text = run;
    item.gpu_text.position = position;
    item.color = color;
    item.position = position;
    queue_shaped_text(camera, item);
}

// Builds, queues and returns the run's width in one call, for a text drawn once this frame.
f32 draw_text(Camera &camera, std::string_view text, f32 size, Vector2 position, Color color) {
    GPU_Shaped_Text run = build_text_run(text, size);
    queue_text_run(camera, run, position, color);
    return run.size.x;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Screenshots
// ---------------------------------------------------------------------------------------------

void request_screenshot() {
    // The next recorded frame takes it.
    if (render) render->screenshot_requested = true;
}

static void record_screenshot_copy(VkCommandBuffer cb, GPU_Frame &f, GPU_Buffer *readback) {
    // Cleared first, so a failed allocation does not retry on every frame.
    render->screenshot_requested = false;
    bool ok = false;
    // Four bytes a pixel, tightly packed: 1920 x 1080 takes 8294400 bytes.
    u64 size = (u64)frame_extent.width * frame_extent.height * 4;
    *readback = gpu_alloc_buffer(&vk->allocators.cpu, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, "Screenshot", &ok);
    if (!ok) {
        *readback = {};
        log_error("Could not take a screenshot: no room for the image.");
        return;
    }
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // A zero bufferRowLength packs rows at the image's width.
    copy.imageExtent = {frame_extent.width, frame_extent.height, 1};
    vkd.vkCmdCopyImageToBuffer(cb, f.rt_composition.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->handle, 1, &copy);
    // Makes the copy's writes visible to host reads once the fence has passed.
    VkBufferMemoryBarrier b = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.buffer = readback->handle;
    b.size = VK_WHOLE_SIZE;
    vkd.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &b, 0,
                             nullptr);
}

// Swaps the first and third bytes of each pixel in place for a BGRA sRGB composition; any other
// format is left as it is.
void composition_pixels_to_rgba(u8 *pixels, u64 count) {
    if (vk->composition_format != VK_FORMAT_B8G8R8A8_SRGB) return;
    for (u64 i = 0; i < count; i++) std::swap(pixels[i * 4], pixels[i * 4 + 2]);
}

static void write_screenshot(const GPU_Buffer &readback, VkExtent2D extent) {
    Platform_Utc_Time t = platform_utc_now();
    std::string name;
    // A name from the current UTC time, with _1, _2 and so on appended while a file of that name
    // exists.
    for (u32 n = 0;; n++) {
        name = format_string("screenshot_%04d%02d%02d_%02d%02d%02d%s.png", t.year, t.month, t.day, t.hour, t.minute,
                             t.second, n ? format_string("_%u", n).c_str() : "");
        std::error_code error;
        // The error-code overload does not throw; on an error it returns false and that name is
        // used.
        if (!std::filesystem::exists(name, error)) break;
    }
    u8 *pixels = (u8 *)readback.allocation.ptr;
    const u64 count = (u64)extent.width * extent.height;
    composition_pixels_to_rgba(pixels, count);
    for (u64 i = 0; i < count; i++) pixels[i * 4 + 3] = 255; // the composition's alpha means nothing
    // The row stride is width times 4 bytes, matching the packed read-back.
    if (stbi_write_png(name.c_str(), (int)extent.width, (int)extent.height, 4, pixels, (int)extent.width * 4))
        log_print("Screenshot saved to '%s'.", name.c_str());
    else
        log_error("Could not write the screenshot '%s'.", name.c_str());
}
