// rendering: the per-frame renderer. Owns the three cameras with their layered render queues
// (filled during the update, consumed by render_frame), the two GPU frames in flight with their
// buffers, descriptor sets and full-screen targets, the shadow fit, the frame's passes (shadow,
// geometry, resolve, composition) and the blit into the swapchain, brush-mesh uploads, and the
// screenshot of the presented frame.
// Game, editor and interface code never draw: they append to the queues (queue_* and draw_text
// below, add_sprite in sprite_batch). main creates the Render_Context at start-up, calls
// begin_frame at the start of each update and render_frame at the end of each frame.
// Picking and gizmo drawing plug in through render_hooks; nothing here knows the editor.
#pragma once

#include <vector>

#include "assets/assets.h"
#include "world/entity.h"
#include "render/gpu_memory.h"
#include "render/pipeline.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"

// ---------------------------------------------------------------------------------------------
// The per-frame layer arena and its growable arrays: everything appended during a frame lives
// until the next begin_frame, then goes at once.
// ---------------------------------------------------------------------------------------------

struct Render_Arena {
    struct Block {
        u8 *data = nullptr;
        u64 size = 0;
        u64 used = 0;
    };
    std::vector<Block> blocks; // kept across frames; reset only rewinds them
    u64 current = 0;           // first block that may still have room
    Render_Arena() = default;
    Render_Arena(const Render_Arena &) = delete;
    Render_Arena &operator=(const Render_Arena &) = delete;
    ~Render_Arena();
};
void *arena_alloc(Render_Arena &arena, u64 bytes, u64 alignment);
void reset_render_arena(Render_Arena &arena);

// ---------------------------------------------------------------------------------------------
// Queue items
// ---------------------------------------------------------------------------------------------

struct Render_Mesh {
    Color color;         // red, green, blue go to the object block
    Matrix4 transform;   // model matrix
    Asset<Mesh> mesh;
    Asset<Texture> texture; // not used by the renderer
    Asset<Material> material; // "pipeline:lit" only
    Asset<Pipeline> pipeline;
    bool transparent = false; // lit meshes: no depth write
    bool only_shadow = false; // casts a shadow, skipped by the geometry pass
    u64 gpu_index = 0;        // object slot, set by prepare_gpu_frame
};
static_assert(sizeof(Render_Mesh) == 192);

struct Render_Brush {
    Matrix4 transform;
    Entity_Reference<Brush_Entity> brush;
    Asset<Pipeline> pipeline; // not used
    u64 gpu_index = 0;
};
static_assert(sizeof(Render_Brush) == 120);

struct Render_Particles {
    Matrix4 transform;
    Particles particles;
    Asset<Texture> texture; // not used
    u64 gpu_object = 0;
    u64 gpu_start = 0; // first particle in the frame's particle buffer
};
static_assert(sizeof(Render_Particles) == 128);

struct Render_Sprite_Batch {
    Sprite_Batch *batch = nullptr; // must live until render_frame has run
};

struct Render_Shaped_Text {
    GPU_Shaped_Text gpu_text;
    Color color;
    Vector2 position;
    u64 gpu_index = 0; // not read
};
static_assert(sizeof(Render_Shaped_Text) == 128);

// An object slot or particle range that did not fit this frame: the item is not drawn.
constexpr u64 GPU_SLOT_DROPPED = ~0ull;

struct Render_Layer {
    Array<Render_Mesh> render_meshes;
    Array<Render_Brush> render_brushes;
    Array<Render_Sprite_Batch> render_sprite_batches;
    Array<Render_Shaped_Text> render_shaped_texts;
    Array<Render_Particles> render_particles;
};

struct Camera {
    Matrix4 view_matrix;
    Matrix4 projection_matrix;
    Array<Render_Layer> layers; // all three cameras always have the same count
    u64 gpu_index = 0;                // slot in the frame's camera blocks
};

// Layers in use: 0 by default, 1 the editor overlay, 9 the command palette.
constexpr u8 RENDER_LAYER_EDITOR_OVERLAY = 1;
constexpr u8 RENDER_LAYER_COMMAND_PALETTE = 9;

// ---------------------------------------------------------------------------------------------
// GPU frames and the render context
// ---------------------------------------------------------------------------------------------

constexpr u32 MAX_FRAMES_IN_FLIGHT = 2;
// What the per-frame buffers hold. Items beyond these are dropped for the frame (one warning).
constexpr u64 MAX_CAMERA_SLOTS = 100;
constexpr u64 MAX_OBJECT_SLOTS = 100000;
constexpr u64 MAX_PARTICLES = 1000000;
constexpr u64 SHADOW_MAP_SIZE = 2048; // the high preset's; the quality setting chooses
constexpr u64 SHADOWS_BUFFER_SIZE = 512;

// The passes timed on the GPU, in recording order.
enum GPU_Pass : u32 { GPU_PASS_SHADOW, GPU_PASS_GEOMETRY, GPU_PASS_RESOLVE, GPU_PASS_COMPOSITION, GPU_PASS_BLIT, GPU_PASS_COUNT };

struct GPU_Frame {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    Render_Target rt_depth, rt_geometry, rt_resolve, rt_composition, rt_shadow;
    // The scene widened to the window's width at its own height, when a whole-pixel enlargement
    // repeats its rows by copies (none otherwise).
    Render_Target rt_widened;
    VkFramebuffer fb_geometry = VK_NULL_HANDLE, fb_resolve = VK_NULL_HANDLE, fb_composition = VK_NULL_HANDLE,
                  fb_shadow = VK_NULL_HANDLE;
    bool rt_initialized = false;
    VkSemaphore ready = VK_NULL_HANDLE;    // signalled by the swapchain acquire
    VkSemaphore finished = VK_NULL_HANDLE; // signalled by the submission, waited on by present
    VkFence is_rendering = VK_NULL_HANDLE; // created signalled
    GPU_Buffer cameras_buffer, objects_buffer, particles_buffer, shadows_buffer;
    VkDescriptorSet frame_descriptor_set = VK_NULL_HANDLE, objects_descriptor_set = VK_NULL_HANDLE,
                    particles_descriptor_set = VK_NULL_HANDLE, composition_descriptor_set = VK_NULL_HANDLE,
                    shadows_descriptor_set = VK_NULL_HANDLE, shadowmap_descriptor_set = VK_NULL_HANDLE;
    std::vector<Destroy_Buffer> transient_buffers; // destroyed once this frame's fence has signalled
    Color clear_color = {0, 0, 0, 1};
    bool prepared = false;
    VkQueryPool timestamps = VK_NULL_HANDLE; // one before the first pass and one after each
    bool timestamps_written = false;         // by the last recording, not read yet
};

struct Render_Context {
    VkDescriptorSet composition_descriptor = VK_NULL_HANDLE; // start-up set; bound by nothing
    GPU_Frame gpu_frames[MAX_FRAMES_IN_FLIGHT];
    u32 gpu_frame_current = 0;
    // The three cameras, also addressable as all_cameras() in this order.
    Camera camera_world, camera_screen, camera_fixed;
    u8 current_render_layer = 0;
    Color clear_color = {0.1f, 0.1f, 0.1f, 1};
    f32 grid_step = 1; // the editor's ground grid spacing (its translate snap)

    // Renderer bookkeeping: the layer arena, the strides the device's alignment asks for, and
    // whether the current frame is between begin_frame and the end of render_frame.
    Render_Arena layer_arena;
    u64 camera_stride = 264;
    u64 object_stride = 76;
    bool frame_open = false;
    bool screenshot_requested = false;
    u64 dropped_items = 0; // items of the last prepared frame that did not fit its buffers
    // Where the last frame's time went, in seconds: waiting (fence, acquire, submit and present)
    // versus recording on the CPU. For benchmarks and the start-up figure.
    struct Timings {
        f64 fence_wait = 0;
        f64 acquire = 0;
        f64 record = 0; // prepare_gpu_frame and command recording
        f64 submit_present = 0;
        f64 first_present = 0; // seconds from program start to the first present; 0 before it
        // GPU time of the frame read back last (two frames ago), from timestamps; zero when the
        // device has none.
        f64 gpu_passes[GPU_PASS_COUNT] = {};
        f64 gpu_total = 0;
    } timings;
};
inline Camera *all_cameras(Render_Context &r, u32 i) {
    Camera *cameras[3] = {&r.camera_world, &r.camera_screen, &r.camera_fixed};
    return cameras[i];
}

// The context's `render`: main's Render_Context once it exists; null in headless runs, where
// every queue and draw call below does nothing.
extern Render_Context *render;

// Call points for the editor's picking and gizmos and the first-person view.
struct Render_Hooks {
    void (*draw_gizmos)(VkCommandBuffer command_buffer) = nullptr;  // end of the geometry pass, editor only
    void (*record_picking_pass)(VkCommandBuffer command_buffer) = nullptr; // after the resolve pass
    // submit_entities (game_view), for the local player: the first-person view, its sounds and
    // reticle at the interpolated position (app: they reach audio and the network client).
    void (*local_player_view)(Player_1st_Person &player, Vector3 interpolated_position, f32 fraction) = nullptr;
};
extern Render_Hooks render_hooks;

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

// The per-frame buffers, semaphores and fences (fences signalled) of `r`, the strides, and the
// hooks the swapchain code, the brush rebuild and the asset loaders call. Needs init_vulkan.
bool create_render_context(Render_Context &r);
// Creates (first call) or recreates both frames' full-screen targets at the surface extent.
void create_frame_render_targets();
// Start-up, on a software device: a thread writes a byte to each page of the first frame's
// targets, so that frame does not fault them in on the device's threads. The next submission
// (or destroy_render_context) stops it where it is.
void start_touching_frame_targets();
void finish_touching_frame_targets();
// Start-up, on a software device, once the default textures exist: create_pipelines calls
// warm_up_pipeline after each pipeline, which draws one pixel with it so the device builds its
// code while the start-up goes on; end_pipeline_warm_up after the last. Uploads from begin on are
// queued without waiting, until the first frame.
void begin_pipeline_warm_up();
void warm_up_pipeline(std::string_view pipeline_name);
void end_pipeline_warm_up();
// Tests: waits for the GPU and destroys everything create_render_context and the targets made.
void destroy_render_context(Render_Context &r);
// Tests and benchmarks that bring the device up and down: frees every brush's arrays and clears
// the entities, destroys every loaded texture and mesh on the device, then the render context and
// the pipelines; what is left for shutdown_vulkan is the context itself.
void destroy_render_state(Render_Context &r);

// ---------------------------------------------------------------------------------------------
// Frame
// ---------------------------------------------------------------------------------------------

// Once per frame before anything is queued: empties the queues (one layer per camera, layer 0
// current) and releases the GPU frame about to be reused once its fence has signalled.
void begin_frame();
// Records, submits and presents the frame (not while minimised).
void render_frame();
void prepare_gpu_frame(GPU_Frame &frame);
void release_gpu_frame(GPU_Frame &frame);
// Waits for and releases every prepared frame (the swapchain code's hook).
void release_prepared_frames();
// Writes a PNG of the next presented frame into the current directory.
void request_screenshot();
// Start of render_frame: rebuilds the dirty caches of the queued brushes and uploads the meshes of
// those rebuilt since their last upload; releases (deferred) every mesh it uploaded that no brush
// of the store or of the game run's snapshot holds any more.
void upload_brush_meshes();
// Bytes read back from a composition target, put in R, G, B, A order in place.
void composition_pixels_to_rgba(u8 *pixels, u64 count);

// Buffers the GPU may still read: destroyed with the frame that was recorded last (or is being
// recorded), so after every frame that could use them has finished.
void destroy_buffer_later(const GPU_Buffer &buffer, GPU_FreeListAllocator *allocator);

// ---------------------------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------------------------

void ensure_render_layers(u32 n);
// Each appends a copy to layers[current_render_layer] of the camera named.
void queue_mesh(const Render_Mesh &item);           // camera_world
void queue_brush(const Render_Brush &item);         // camera_world
void queue_particles(const Render_Particles &item); // camera_world
void queue_shaped_text(Camera &camera, const Render_Shaped_Text &item);
void queue_sprite_batch(Sprite_Batch *batch); // layer 0 of camera_screen
// Shapes, builds and queues `text` on the camera's current layer; returns the run's advance
// width in pixels (0 when nothing is drawn). Empty text draws nothing.
f32 draw_text(Camera &camera, std::string_view text, f32 size, Vector2 position, Color color);
// The same in two halves, for one text drawn in many places: a run shaped and built once
// (vertex_count 0 when there is nothing to draw; its buffer lives until the frame is done),
// then queued at any number of positions and colours during this frame.
GPU_Shaped_Text build_text_run(std::string_view text, f32 size);
void queue_text_run(Camera &camera, const GPU_Shaped_Text &run, Vector2 position, Color color);

// ---------------------------------------------------------------------------------------------
// Cameras and the CPU side of the frame (pure; tested without a GPU)
// ---------------------------------------------------------------------------------------------

// The game's perspective convention: rows (k/a, 0, 0, 0), (0, k, 0, 0), (0, 0, -(f+n)/(f-n),
// -2fn/(f-n)), (0, 0, -1, 0) with k = 1/tan(fov/2); y up, the geometry pass's viewport flips it.
Matrix4 game_perspective(f32 fov_y_radians, f32 aspect, f32 near_z, f32 far_z);
// x 0..width -> -1..1, y 0..height -> 1..-1, z scaled by -0.001.
Matrix4 screen_projection(f32 width, f32 height);
// The editor's fly camera: yaw about Y (degrees) applied after pitch about X.
Quaternion editor_camera_rotation(f32 pitch_degrees, f32 yaw_degrees);
void set_editor_camera(Camera &camera, f32 pitch_degrees, f32 yaw_degrees, Vector3 position, f32 fov_degrees,
                       f32 aspect);

struct Ray {
    Vector3 origin;
    Vector3 direction; // unit length
};
// Through the point (x, y) of normalised device coordinates, from the camera's position.
Ray camera_ray(const Camera &camera, Vector2 ndc);
// Recomputed once per update from the world camera: the centre ray and the mouse ray.
struct World_Rays {
    Ray centre_ray;
    Ray mouse_ray;
};
extern World_Rays world_rays;
void update_world_rays(Vector2 mouse_relative);

// `map_size`: texels per side of the shadow map, for snapping the light's origin to whole texels.
UBO_Shadow fit_shadow_projection(const Matrix4 &world_view, f32 aspect, u32 map_size = SHADOW_MAP_SIZE);

// Where prepare_gpu_frame writes object slots and particles; capacities in records.
struct GPU_Slot_Target {
    u8 *objects = nullptr;
    u64 object_stride = 76;
    u64 object_capacity = MAX_OBJECT_SLOTS;
    u8 *particles = nullptr; // 48-byte Particle records
    u64 particle_capacity = MAX_PARTICLES;
};
// Gives every queued item its slot in the frame's buffers (prepare_gpu_frame), across cameras,
// layers, particles, brushes and meshes.
// Items that do not fit get GPU_SLOT_DROPPED; returns how many were dropped.
u64 assign_gpu_slots(Render_Context &r, const GPU_Slot_Target &target);

// ---------------------------------------------------------------------------------------------
// Plain-array helpers for the queues
// ---------------------------------------------------------------------------------------------

// The queues are base's Array grown in the layer arena instead of the heap: to max(8, 2 x
// capacity) by copying, the old storage reclaimed with the arena. Never array_add or array_free
// one of them.
template <typename T> void frame_array_add(Render_Arena &arena, Array<T> &a, const T &value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (a.count == a.capacity) {
        s64 capacity = a.capacity * 2 > 8 ? a.capacity * 2 : 8;
        T *data = (T *)arena_alloc(arena, (u64)capacity * sizeof(T), alignof(T));
        if (a.count) memcpy((void *)data, (const void *)a.data, (size_t)a.count * sizeof(T));
        a.data = data;
        a.capacity = capacity;
    }
    a.data[a.count++] = value;
}
