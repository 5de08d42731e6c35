// pipeline: the samplers, descriptor-set layouts and graphics pipelines, all created once at
// start-up and never changed, plus the byte layouts of everything the shaders read (uniform and
// storage blocks, push constants) and CPU mirrors of the shader arithmetic for tests.
// Layouts and pipelines are registered in the asset registry ("dsl:frame", "pipeline:lit", ...);
// the renderer, sprite and text drawing and the editor's picking look them up by name. Nothing
// here records commands or owns per-frame data.
#pragma once

#include <span>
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

// Every pipeline of the program sets these per draw: viewport, scissor, depth compare op,
// depth write enable, primitive topology.
extern const VkDynamicState PIPELINE_DYNAMIC_STATES[5];

// ---------------------------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------------------------

struct Pipeline_State {
    // [0] repeat: binding 1 of every frame and shadow set, binding 0 of every composition set.
    // [1] clamp to border and [2] repeat: created for completeness, bound by nothing.
    VkSampler samplers[3] = {};
    // The start-up "dsl:composition" set (binding 0 = samplers[0]); the frames use their own.
    VkDescriptorSet composition_descriptor = VK_NULL_HANDLE;
    std::vector<VkShaderModule> shader_modules; // kept alive after the pipelines are built
};
extern Pipeline_State pipeline_state;

// ---------------------------------------------------------------------------------------------
// Start-up, in this order (after init_vulkan)
// ---------------------------------------------------------------------------------------------

void create_samplers();
// The six layouts, registered under their names, then the start-up composition set, which is
// also returned (the render context keeps it as `composition_descriptor`).
VkDescriptorSet create_descriptor_set_layouts();
// The ten start-up pipelines, registered under their names.
void create_pipelines();
// "pipeline:picking" against the editor's picking pass; registered and returned.
Pipeline create_picking_pipeline(VkRenderPass picking_render_pass);

// A missing file logs "Could not load shader module %." and gives a null module, result -1.
VkShaderModule load_shader_module(std::string_view resource_path, s32 *result = nullptr);
Pipeline create_pipeline(const Pipeline_Description &description);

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

// ---------------------------------------------------------------------------------------------
// The shader arithmetic mirrored on the CPU (shaders/lighting.glsl and the programs). Kept in
// step with the GLSL by hand; the tests pin the numbers both must produce.
// ---------------------------------------------------------------------------------------------

constexpr Vector3 LIGHT_DIRECTION = {-0.577350259f, 0.577350259f, -0.577350259f}; // towards the light
constexpr f32 AMBIENT_FACTOR = 0.05f;
constexpr f32 BACK_FILL_FACTOR = 0.05f;
constexpr f32 SPECULAR_EXPONENT = 64.0f;
constexpr f32 SPECULAR_STRENGTH = 0.2f;
constexpr f32 SHADOW_TAP_SPACING = 0.000122070312f; // 1/8192 in shadow-map coordinates
constexpr f32 SHADOW_DEPTH_BIAS = 0.00005f;
constexpr u32 GRID_VERTEX_COUNT = 12012;
constexpr u32 GRID_Z_AXIS_LINE = 500;
constexpr u32 GRID_X_AXIS_LINE = 1501;

// The filmic tone curve of the geometry pass, per channel, clamped to [0, 1].
f32 tone_curve(f32 x);
Vector3 tone_curve(Vector3 x);
// The composition pass's encoding of one linear channel.
f32 linear_to_srgb(f32 c);
// Fraction (in ninths) of the 3x3 taps around the shadow-clip position that lie behind the
// sampled depth. `sample_depth` stands for the shadow-map lookup at a texture coordinate.
f32 shadow_factor(Vector4 shadow_clip, f32 (*sample_depth)(Vector2 uv, void *user), void *user);
// Lit and graybox shading of base colour `base` (already tone-mapped on return).
Vector3 shade(Vector3 base, Vector3 normal, Vector3 view_direction, f32 shadow);
// The brush base colour from the three projected texels, weighted by |blend normal|.
Vector3 triplanar_base(Vector3 blend_normal, Vector3 texel_x, Vector3 texel_y, Vector3 texel_z, Vector3 color);

struct Grid_Vertex {
    Vector3 point; // world space, y = 0
    u32 line = 0;
};
Grid_Vertex grid_vertex(u32 vertex_index);
Vector4 grid_color(u32 line, Vector3 point, Vector3 camera_position); // alpha includes the fade

struct Particle_Vertex {
    Vector2 offset; // view-space corner offset, added through the projection
    Vector2 uv;
    Vector4 color;
};
Particle_Vertex particle_vertex(const Particle &particle, u32 corner, f32 time);

// MSDF coverage of one texel (r, g, b) for a glyph drawn at the given texture-coordinate
// derivative (fwidth).
f32 msdf_opacity(Vector3 texel, f32 px_range, Vector2 atlas_size, Vector2 texcoord_fwidth);
