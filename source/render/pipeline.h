// pipeline: the samplers, descriptor-set layouts and graphics pipelines, all created once at
// start-up and never changed, plus the byte layouts of everything the shaders read (uniform and
// storage blocks, push constants).
// Layouts and pipelines are registered in the asset registry ("dsl:frame", "pipeline:lit", ...);
// the renderer, sprite and text drawing and the editor's picking look them up by name. Nothing
// here records commands or owns per-frame data.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "world/entity.h" // Particle
#include "render/vulkan.h"

// The asset value registered as "pipeline:...".
struct Pipeline {
    VkPipeline pipeline = VK_NULL_HANDLE; // null when a shader could not be loaded: skip the draw
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

// ---------------------------------------------------------------------------------------------
// The pipeline builder
// ---------------------------------------------------------------------------------------------

struct Shader_Stage {
    std::string_view resource_path; // SPIR-V resource, e.g. "shaders/lit.vertex"
    VkShaderStageFlagBits stage = VK_SHADER_STAGE_VERTEX_BIT;
    const VkSpecializationInfo *specialization = nullptr; // quality constants, see below
};

struct Vertex_Attribute {
    u32 location = 0;
    u32 offset = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
};

// Its binding number is its index in the description's array.
struct Vertex_Binding {
    VkVertexInputRate input_rate = VK_VERTEX_INPUT_RATE_VERTEX;
    u32 stride = 0;
    std::span<const Vertex_Attribute> attributes;
};

struct Pipeline_Description {
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST; // class must match the dynamic one
    VkCullModeFlags cull_mode = VK_CULL_MODE_NONE;
    std::span<const Shader_Stage> stages;
    std::span<const Vertex_Binding> vertex_bindings; // empty: the shaders pull their vertices
    std::span<const VkDescriptorSetLayout> descriptor_set_layouts; // set numbers follow the order
    std::span<const VkPushConstantRange> push_constant_ranges;
    VkRenderPass render_pass = VK_NULL_HANDLE; // subpass 0
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkPolygonMode polygon_mode = VK_POLYGON_MODE_FILL;
    bool blend_enable = false;
    std::span<const VkDynamicState> dynamic_states;
};

// Specialization constants every stage is given (a stage that does not declare one ignores it).
// constant_id 0: the shadow filter, 1 for the soft edge (2x2 taps), 0 for the centre tap alone
// (the quality's shadow_filter).
// constant_id 1: whether the scene is drawn at another size than the window (the quality's
// render scale is not 1), so composition must filter it.
// constant_id 2: whether brushes blend their three texture projections (the quality's
// triplanar_blend) or read only the one their face is closest to.
constexpr u32 SPECIALIZATION_SHADOW_FILTER_RADIUS = 0;
constexpr u32 SPECIALIZATION_SCENE_SCALED = 1;
constexpr u32 SPECIALIZATION_TRIPLANAR_BLEND = 2;

// Every pipeline of the program sets these per draw: viewport, scissor, depth compare op,
// depth write enable, primitive topology.
extern const VkDynamicState PIPELINE_DYNAMIC_STATES[5];

// ---------------------------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------------------------

enum : u32 { SAMPLER_TEXTURES = 0, SAMPLER_PLAIN = 1 };

struct Pipeline_State {
    // [SAMPLER_TEXTURES] repeat, the quality setting's filtering: binding 1 of every frame set.
    // [SAMPLER_PLAIN] clamp to edge, bilinear, one level: binding 1 of every shadow set (the
    // shadow lookups) and binding 0 of every composition set (the scene).
    // [2] repeat: created for completeness, bound by nothing.
    VkSampler samplers[3] = {};
    // The start-up "dsl:composition" set (binding 0 = the plain sampler); the frames use their own.
    VkDescriptorSet composition_descriptor = VK_NULL_HANDLE;
    std::vector<VkShaderModule> shader_modules; // kept alive after the pipelines are built
    // Every pipeline is created through it; seeded from disk at start-up when the file is this
    // device's, written back once start-up has made them all.
    VkPipelineCache cache = VK_NULL_HANDLE;
    u64 loaded_hash = 0; // of the data read from disk, to skip writing back the same bytes
};
extern Pipeline_State pipeline_state;

// ---------------------------------------------------------------------------------------------
// Start-up, in this order (after init_vulkan)
// ---------------------------------------------------------------------------------------------

void create_samplers();
// The six layouts, registered under their names, then the start-up composition set, which is
// also returned (the render context keeps it as `composition_descriptor`).
VkDescriptorSet create_descriptor_set_layouts();
// The ten start-up pipelines (and the window's two when the scene is scaled), registered under
// their names; `after_each` hears of each as it is made.
void create_pipelines(void (*after_each)(std::string_view name) = nullptr);
// "pipeline:picking" against the editor's picking pass; registered and returned.
Pipeline create_picking_pipeline(VkRenderPass picking_render_pass);

// A missing file logs "Could not load shader module %." and gives a null module, result -1.
VkShaderModule load_shader_module(std::string_view resource_path, s32 *result = nullptr);
Pipeline create_pipeline(const Pipeline_Description &description);

// The pipeline cache on disk, next to the log: a small header of our own (magic, size, hash)
// over the driver's data, whose own header must name this device. A missing, damaged or foreign
// file is ignored with a logged line and an empty cache is used; the program never fails on it.
constexpr const char *PIPELINE_CACHE_FILE_NAME = "pipeline_cache.bin";
std::string pipeline_cache_path(); // beside log_file_name()
void load_pipeline_cache(const std::string &path);
// Writes the cache when it holds something new: to a temporary name, then renamed over the file,
// so a reader never sees half a file.
void save_pipeline_cache(const std::string &path);

// Look-ups for drawing code. The names always exist after start-up; an unknown name gives null
// handles (and a logged error) rather than a crash.
Pipeline get_pipeline(std::string_view name);
VkDescriptorSetLayout get_descriptor_set_layout(std::string_view name);

// Destroys everything above and nulls the registered values. The program never calls it (the
// objects live until exit); tests do before shutdown_vulkan.
void destroy_pipelines();

// ---------------------------------------------------------------------------------------------
// Shader interface records: the bytes the shaders read, written by rendering, sprites, text
// and picking. Matrices are the row-major Matrix4 copied verbatim.
// ---------------------------------------------------------------------------------------------

struct UBO_Camera {
    Matrix4 view;
    Matrix4 projection;
    Matrix4 view_projection;
    Matrix4 inverse_view;
    f32 time = 0;
    f32 delta_time = 0;
};
static_assert(sizeof(UBO_Camera) == 264 && offsetof(UBO_Camera, time) == 256);

struct UBO_Shadow {
    Matrix4 view;
    Matrix4 projection;
    Matrix4 view_projection;
    Matrix4 inverse_view; // bytes 192-255: inverse of `view`
};
static_assert(sizeof(UBO_Shadow) == 256);

struct SSBO_PerObject {
    Matrix4 model;
    Vector3 color;
};
static_assert(sizeof(SSBO_PerObject) == 76 && offsetof(SSBO_PerObject, color) == 64);

struct PUSH_Material {
    f32 normal_strength = 0;
};
static_assert(sizeof(PUSH_Material) == 4);

struct PUSH_Picking {
    Matrix4 transform;
    u32 entity_id_1 = 0; // high 32 bits of slot index + 1
    u32 entity_id_2 = 0; // low 32 bits
};
static_assert(sizeof(PUSH_Picking) == 72);

struct PUSH_Grid {
    f32 step = 1; // spacing of the lines near the ground
};
static_assert(sizeof(PUSH_Grid) == 4);

struct PUSH_Gizmo {
    Matrix4 transform;
    Color color;
};
static_assert(sizeof(PUSH_Gizmo) == 80);

struct PUSH_Font_Vertex {
    Vector2 position;
};
static_assert(sizeof(PUSH_Font_Vertex) == 8);

// Pushed at PUSH_FONT_FRAGMENT_OFFSET, clear of the vertex stage's bytes.
struct PUSH_Font_Fragment {
    Color color;
    f32 px_range = 0;
};
static_assert(sizeof(PUSH_Font_Fragment) == 20);
constexpr u32 PUSH_FONT_FRAGMENT_OFFSET = 32;
static_assert(PUSH_FONT_FRAGMENT_OFFSET >= sizeof(PUSH_Font_Vertex)); // the two stages' bytes stay apart

// "pipeline:unlit_color_line": the colour, fragment stage, offset 0.
struct PUSH_Unlit_Color {
    Color color;
};
static_assert(sizeof(PUSH_Unlit_Color) == 16);

static_assert(sizeof(Particle) == 48 && offsetof(Particle, velocity) == 16 && offsetof(Particle, angle) == 32);

// Vertex strides the pipelines are built for (the records live with sprite and text drawing).
constexpr u32 SPRITE_BATCH_VERTEX_STRIDE = 20; // position Vector2, uv Vector2, colour 4 x u8
constexpr u32 TEXT_VERTEX_STRIDE = 16;         // position Vector2, texcoord Vector2

// The editor grid's draw: the 1001 + 1001 line lattice once. Its picture is the lattice blended
// three times over; the fragment program blends the three in one, a third of the lines to
// rasterise (the grid was most of an editor frame on a software device).
constexpr u32 GRID_VERTEX_COUNT = 4004;
