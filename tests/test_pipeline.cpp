// The pipelines on a real device with the validation layer: every start-up pipeline and the
// picking pipeline is created without a validation error, the layouts take the descriptor sets
// and push constants the drawing code binds, and quads drawn by the real programs through the
// geometry, resolve and composition passes come out with the colours the lighting model predicts. Needs an X
// display (run under xvfb-run) and a Vulkan device (lavapipe does); skipped otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "render/gpu_memory.h"
#include "core/log.h"
#include "log_capture.h"
#include "render/picking.h"
#include "render/pipeline.h"
#include "render/rendering.h"
#include "window/window.h"
#include "render/vulkan.h"
#include "vulkan_test_support.h"

namespace {

// Logged errors. The debug callback logs every layer message as an error, so validation
// errors proper are counted by vulkan_validation_error_total instead.
std::vector<std::string> &errors = captured_log().errors;

// Names the test expects get_pipeline to resolve once SetUp's create_pipelines has run. The
// picking pipeline is left out because it needs a render pass and is built separately by
// create_picking_pipeline.
const char *const START_UP_PIPELINES[] = {
    "pipeline:lit", "pipeline:font", "pipeline:sprite-batch", "pipeline:composition", "pipeline:particles",
    "pipeline:grid", "pipeline:gizmo", "pipeline:unlit_color_line", "pipeline:graybox", "pipeline:shadows",
};
// Descriptor set layout assets that create_descriptor_set_layouts must register, each with a live
// VkDescriptorSetLayout.
const char *const LAYOUT_NAMES[] = {"dsl:image", "dsl:frame", "dsl:object", "dsl:composition", "dsl:instance", "dsl:particles"};

// Fixture that opens a window, brings up a validating Vulkan context with 4x multisampling and
// builds samplers, layouts and pipelines in that order. Later steps look up what earlier ones
// registered. TearDown checks that the validation error total is unchanged across the whole test.
struct Pipelines : ::testing::Test {
    std::unique_ptr<Vulkan_Context> context;
    // Read before the context exists, so every layer message from init to shutdown counts against
    // the test.
    u32 validation_errors_before = 0;

    void SetUp() override {
        // A null or empty DISPLAY both mean no X server to open the window on.
        const char *display = getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no DISPLAY (run under xvfb-run)";
        if (!vulkan_device_available()) GTEST_SKIP() << "no Vulkan device";
        // Cleared before capture starts, so only this test's log errors are searched later.
        errors.clear();
        start_log_capture();
        ASSERT_TRUE(platform_create_window("Morvane pipeline test", 320, 240, 0, 0));
        validation_errors_before = vulkan_validation_error_total();
        // The context is heap-owned so TearDown can release it and check for a device even when
        // SetUp stopped part-way.
        context = std::make_unique<Vulkan_Context>();
        // Multisampled, so the resolve pass is drawn through too (a software device would
        // otherwise start on the single-sample low preset).
        app.render_options.samples = 4;
        // The options are read by init_vulkan only. They are reset right after so later code and
        // other tests see defaults; `ok` is checked only after the reset, so a failed init cannot
        // leave them set.
        app.render_options.validation = true;
        bool ok = init_vulkan(*context);
        app.render_options = {};
        ASSERT_TRUE(ok);
        ASSERT_TRUE(context->validation_enabled) << "the validation layer must be on for this test";
        // Confirms the samples request took effect; with one sample the resolve pass in the
        // drawing tests would not be exercised.
        ASSERT_NE(context->SAMPLE_COUNT, VK_SAMPLE_COUNT_1_BIT);
        create_samplers();
        create_descriptor_set_layouts();
        create_pipelines();
    }
    void TearDown() override {
        // A null device means SetUp failed or skipped before or during init, and there is nothing
        // to wait on or destroy.
        if (context && context->device) {
            // Work from submitted ad-hoc commands must finish before pipelines and the device are
            // destroyed.
            vkd.vkDeviceWaitIdle(vk->device);
            destroy_pipelines();
            shutdown_vulkan(*context);
        }
        context.reset();
        // Removes the hook installed by start_log_capture, so later tests do not write into
        // `errors`.
        log_set_test_hook(nullptr);
        platform_destroy_window();
        // Shutdown reports leaked objects, so the count is read after it.
        EXPECT_EQ(vulkan_validation_error_total(), validation_errors_before);
    }
};

} // namespace

// Checks that every named layout and pipeline has non-null handles, that every sampler slot is
// filled and that the composition descriptor exists.
TEST_F(Pipelines, StartUpCreatesEveryPipelineAndLayout) {
    for (const char *name : LAYOUT_NAMES) {
        Asset<Descriptor_Set_Layout> handle = find_asset<Descriptor_Set_Layout>(name);
        ASSERT_NE(get_asset(handle), nullptr) << name;
        EXPECT_NE(get_asset(handle)->layout, VK_NULL_HANDLE) << name;
    }
    for (const char *name : START_UP_PIPELINES) {
        Pipeline p = get_pipeline(name);
        EXPECT_NE(p.pipeline, VK_NULL_HANDLE) << name;
        EXPECT_NE(p.layout, VK_NULL_HANDLE) << name;
    }
    for (VkSampler sampler : pipeline_state.samplers) EXPECT_NE(sampler, VK_NULL_HANDLE);
    EXPECT_NE(pipeline_state.composition_descriptor, VK_NULL_HANDLE);

    // The picking pipeline is built against a render pass the test makes and destroys itself.
    VkRenderPass picking_pass = make_picking_render_pass();
    Pipeline picking = create_picking_pipeline(picking_pass);
    EXPECT_NE(picking.pipeline, VK_NULL_HANDLE);
    // create_picking_pipeline also registers its result under "pipeline:picking", so a lookup by
    // name returns the same handle.
    EXPECT_EQ(get_pipeline("pipeline:picking").pipeline, picking.pipeline);
    vkd.vkDestroyRenderPass(vk->device, picking_pass, vk->vk_allocator);
}

// Drives the failure path: a missing file yields a null module, result -1 and a logged error, and
// a pipeline using it comes back with a null pipeline but a live layout.
TEST_F(Pipelines, MissingShaderLogsAndLeavesThePipelineNull) {
    s32 result = 0;
    // Console output is muted so the expected error does not show in the test log; capture into
    // `errors` keeps working.
    log_set_console_enabled(false);
    EXPECT_EQ(load_shader_module("shaders/missing.vertex", &result), VK_NULL_HANDLE);
    EXPECT_EQ(result, -1);
    bool logged = false;
    // Any captured error containing the message is enough; the exact text, including the trailing
    // full stop, must match.
    for (const std::string &e : errors) logged |= e.find("Could not load shader module shaders/missing.vertex.") != std::string::npos;
    EXPECT_TRUE(logged);

    // Only the vertex stage is missing; the fragment stage names a real program, so the failure
    // comes from the first stage alone.
    Shader_Stage stages[] = {{"shaders/missing.vertex", VK_SHADER_STAGE_VERTEX_BIT},
                             {"shaders/grid.fragment", VK_SHADER_STAGE_FRAGMENT_BIT}};
    VkDescriptorSetLayout frame = get_descriptor_set_layout("dsl:frame");
    Pipeline_Description d;
    d.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    d.stages = stages;
    d.descriptor_set_layouts = {&frame, 1};
    d.render_pass = vk->geometry_render_pass;
    d.samples = vk->SAMPLE_COUNT;
    d.dynamic_states = PIPELINE_DYNAMIC_STATES;
    // TearDown's unchanged validation count also requires this failed build to raise no validation
    // error.
    Pipeline p = create_pipeline(d);
    log_set_console_enabled(true);
    EXPECT_EQ(p.pipeline, VK_NULL_HANDLE);
    EXPECT_NE(p.layout, VK_NULL_HANDLE);
    // The layout survives the failed build and is owned by the caller, so the test destroys it.
    vkd.vkDestroyPipelineLayout(vk->device, p.layout, nullptr);
}

namespace {

// Allocates one set of the named layout from the thread's descriptor pool. The handle starts as
// VK_NULL_HANDLE and the allocation result is not checked.
VkDescriptorSet allocate_set(std::string_view layout_name) {
    VkDescriptorSetLayout layout = get_descriptor_set_layout(layout_name);
    VkDescriptorSetAllocateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = vk_thread->descriptor_pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkd.vkAllocateDescriptorSets(vk->device, &info, &set);
    return set;
}

// Points one buffer descriptor at `buffer` from offset 0 for `range` bytes. For the dynamic types
// used here, the offset bound at draw time is added to that 0.
void write_buffer(VkDescriptorSet set, u32 binding, VkDescriptorType type, VkBuffer buffer, u64 range) {
    VkDescriptorBufferInfo info = {buffer, 0, range};
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = type;
    write.pBufferInfo = &info;
    vkd.vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
}

// Writes one image or sampler descriptor. For VK_DESCRIPTOR_TYPE_SAMPLER, Vulkan reads only the
// sampler, so callers pass a null view.
void write_image(VkDescriptorSet set, u32 binding, VkDescriptorType type, VkImageView view, VkSampler sampler) {
    VkDescriptorImageInfo info = {sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = type;
    write.pImageInfo = &info;
    vkd.vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
}

// Barrier over mip 0 and layer 0 of a colour image only. It cannot be used for depth images or for
// mipmapped or layered ones.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkd.vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The composition as the frame records it: the resolved scene blitted into the composition
// target, left ready to be read back.
void compose(VkCommandBuffer cb, const Render_Target &scene, const Render_Target &composed, VkExtent2D extent) {
    // The resolved scene is expected in COLOR_ATTACHMENT_OPTIMAL as the resolve pass leaves it.
    // The barrier makes its attachment writes visible to the blit's reads.
    image_barrier(cb, scene.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Coming from UNDEFINED discards the composition target's old contents, which is fine because
    // the blit overwrites the full extent.
    image_barrier(cb, composed.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit blit = {};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Equal source and destination rectangles make the blit a 1:1 copy, so nearest filtering
    // changes no pixel. The blit can convert between the scene format and composition_format.
    blit.srcOffsets[1] = blit.dstOffsets[1] = {(s32)extent.width, (s32)extent.height, 1};
    vkd.vkCmdBlitImage(cb, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, composed.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    // Leaves the composition target in TRANSFER_SRC_OPTIMAL, the layout the callers'
    // vkCmdCopyImageToBuffer names.
    image_barrier(cb, composed.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
}

// Sets the dynamic state the pipelines leave open: viewport, scissor, depth compare and write, and
// topology. It must follow each vkCmdBeginRenderPass and precede the first draw.
void set_draw_state(VkCommandBuffer cb, VkExtent2D extent, VkPrimitiveTopology topology) {
    // Negative height with origin y at the bottom flips y, so NDC y = +1 is the top row. This is
    // also why a quad's winding reads counter-clockwise on screen.
    VkViewport viewport = {0, (f32)extent.height, (f32)extent.width, -(f32)extent.height, 0, 1}; // y up
    VkRect2D scissor = {{0, 0}, extent};
    vkd.vkCmdSetViewport(cb, 0, 1, &viewport);
    vkd.vkCmdSetScissor(cb, 0, 1, &scissor);
    // LESS_OR_EQUAL with depth cleared to 1.0 lets the quads at depth 0.5 pass.
    vkd.vkCmdSetDepthCompareOpEXT(cb, VK_COMPARE_OP_LESS_OR_EQUAL);
    vkd.vkCmdSetDepthWriteEnableEXT(cb, VK_TRUE);
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, topology);
}

// Two triangles covering x0 .. x1 over the full height at depth 0.5.
void quad_corners(f32 x0, f32 x1, Vector2 out[6]) {
    // Wound (x0,-1), (x1,-1), (x1,1) then (x1,1), (x0,1), (x0,-1). Both triangles share that
    // winding, which the culling pipelines depend on.
    const Vector2 corners[6] = {{x0, -1}, {x1, -1}, {x1, 1}, {x1, 1}, {x0, 1}, {x0, -1}};
    for (int i = 0; i < 6; i++) out[i] = corners[i];
}

// Clamps to [0,1], scales to 255 and rounds to nearest. For example, 0.5 gives 127.5 and rounds to
// 128; values out of range become 0 or 255.
u8 to_unorm8(f32 v) { return (u8)std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f); }

// What the pictures should be, written out from the lighting model: the device's output is
// compared with these.
namespace expected {
// The normalised (-1, 1, -1): each component is 1/sqrt(3).
constexpr Vector3 LIGHT = {-0.577350259f, 0.577350259f, -0.577350259f}; // towards the light
// Rational curve over x, clamped to [0,1]. For example, tone(1.05) = 2.7988 / 3.4386 ≈ 0.814.
f32 tone(f32 x) { return std::clamp(x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f); }
// sRGB encoding with its linear toe below 0.0031308. For example, srgb(0.814) ≈ 0.913, which is
// 233 as a byte.
f32 srgb(f32 c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f; }
u8 pixel(f32 linear) { return to_unorm8(srgb(linear)); }
// Ambient, back fill, diffuse and highlight, shadowed by `s`, through the tone curve.
Vector3 lit(Vector3 base, Vector3 n, Vector3 view, f32 s) {
    // With n = LIGHT, dot(n, -LIGHT) is -1, so r = -L + 2L = L. The highlight then depends on how
    // closely the view direction lines up with the light.
    Vector3 r = -LIGHT - n * (2 * dot(n, -LIGHT)); // reflect(-L, N)
    // For the pixels sampled here the view direction is far from r (dot ≈ 0.34), so the 64th power
    // leaves the highlight near zero. A white quad facing the light sums to about 1.05.
    f32 highlight = std::pow(std::max(dot(view, r), 0.0f), 64.0f) * 0.2f * (1 - s);
    Vector3 out;
    for (int i = 0; i < 3; i++) {
        f32 b = (&base.x)[i];
        f32 specular_colour = b + (1 - b) * 0.05f;
        // With s = 1 only the ambient 0.05·b survives; facing away (n = -LIGHT), ambient plus back
        // fill give 0.10·b.
        f32 x = b * 0.05f + b * std::max(dot(-LIGHT, n), 0.0f) * 0.05f + b * std::max(dot(LIGHT, n), 0.0f) * (1 - s) +
                specular_colour * highlight;
        (&out.x)[i] = tone(x);
    }
    return out;
}
} // namespace expected

} // namespace

// Four bands, drawn as the frame draws them and read back after composition:
// 1, a lit quad whose texel is transparent (discarded: the clear colour shows);
// 2, a lit white quad facing the light (the lighting model's f(1.05));
// 3, a brush floor whose stored normal points down into the solid, lit as facing up;
// 4, an MSDF text quad moved into place by its pushed position, in its pushed colour.
TEST_F(Pipelines, LitAndTextDrawThroughGeometryResolveAndComposition) {
    // Four bands 16 pixels wide: NDC -1..-0.5, -0.5..0, 0..0.5 and 0.5..1. Sampling at x = 8, 24,
    // 40 and 56 lands in the middle of each band.
    const VkExtent2D extent = {64, 16};
    // Geometry and depth share the device sample count; the resolve and composition targets are
    // single-sampled.
    Render_Target geometry = create_render_target(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, extent,
                                                  vk->COLOR_FRAMEBUFFER_FORMAT, VK_IMAGE_ASPECT_COLOR_BIT, vk->SAMPLE_COUNT);
    Render_Target depth = create_render_target(VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, extent,
                                               Vulkan_Context::DEPTH_FRAMEBUFFER_FORMAT, VK_IMAGE_ASPECT_DEPTH_BIT, vk->SAMPLE_COUNT);
    Render_Target resolved = create_render_target(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, extent,
                                                  vk->COLOR_FRAMEBUFFER_FORMAT, VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT);
    const VkImageUsageFlags composed_usage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    Render_Target composed = create_render_target(composed_usage, extent, vk->composition_format, VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT);
    // The geometry framebuffer takes colour then depth and the resolve framebuffer takes the
    // multisampled colour then its resolve target. These orders must match the attachments of the
    // two render passes.
    VkFramebuffer fb_geometry = make_framebuffer(vk->geometry_render_pass, {geometry.view, depth.view}, extent, "Test geometry");
    VkFramebuffer fb_resolve = make_framebuffer(vk->resolve_render_pass, {geometry.view, resolved.view}, extent, "Test resolve");

    // The left half fully transparent, the right half opaque; all white, so any channel reads 1.
    // Wide halves keep filtering (anisotropic on some drivers) from mixing the two.
    u8 pixels[16 * 4];
    // 16 RGBA texels all 255, then texels 0..7 get alpha 0. With uv_x 0.25 a band lands on texel 4
    // (transparent); with 0.75 it lands on texel 12 (opaque).
    memset(pixels, 255, sizeof(pixels));
    for (int i = 0; i < 8; i++) pixels[i * 4 + 3] = 0;
    bool ok = false;
    Texture texture = create_texture(&vk->allocators.gpu, 16, 1, VK_FORMAT_R8G8B8A8_UNORM, 1, VK_IMAGE_ASPECT_COLOR_BIT,
                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &ok);
    ASSERT_TRUE(ok);
    texture.cpu_data.pixels = pixels;
    texture.cpu_data.size = sizeof(pixels);
    // cpu_data points at the stack array, which stays alive through the upload.
    ASSERT_TRUE(upload_texture(texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    ASSERT_NE(texture.descriptor_set, VK_NULL_HANDLE);

    // Camera, shadow and object blocks: identity matrices (camera at the origin, looking down -z).
    GPU_Buffer camera_buffer = gpu_alloc_buffer(nullptr, sizeof(UBO_Camera), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, "Test camera");
    GPU_Buffer shadow_buffer = gpu_alloc_buffer(nullptr, sizeof(UBO_Shadow), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, "Test shadow");
    GPU_Buffer object_buffer = gpu_alloc_buffer(nullptr, sizeof(SSBO_PerObject), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, "Test object");
    *(UBO_Camera *)camera_buffer.allocation.ptr = UBO_Camera{};
    *(UBO_Shadow *)shadow_buffer.allocation.ptr = UBO_Shadow{}; // shadow depth 0.5, map reads 1: lit
    *(SSBO_PerObject *)object_buffer.allocation.ptr = SSBO_PerObject{};

    // Frame set: camera block at binding 0 as a dynamic uniform buffer, sampler at binding 1. The
    // shadow block reuses the same layout with its own buffer.
    VkDescriptorSet frame_set = allocate_set("dsl:frame");
    write_buffer(frame_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, camera_buffer.handle, sizeof(UBO_Camera));
    // Any valid sampler fills binding 1; the test takes the first of pipeline_state's samplers.
    write_image(frame_set, 1, VK_DESCRIPTOR_TYPE_SAMPLER, VK_NULL_HANDLE, pipeline_state.samplers[0]);
    VkDescriptorSet shadow_set = allocate_set("dsl:frame");
    write_buffer(shadow_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, shadow_buffer.handle, sizeof(UBO_Shadow));
    write_image(shadow_set, 1, VK_DESCRIPTOR_TYPE_SAMPLER, VK_NULL_HANDLE, pipeline_state.samplers[0]);
    VkDescriptorSet object_set = allocate_set("dsl:object");
    write_buffer(object_set, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, object_buffer.handle, sizeof(SSBO_PerObject));

    // Lit quads, facing the light, white vertex colour; the left band samples the clear texel.
    // The brush quad follows them in the same buffer.
    GPU_Buffer lit_vertices = gpu_alloc_buffer(nullptr, 18 * sizeof(Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, "Test lit");
    // 18 vertices: bands 0 and 1 (vertices 0..11) for the lit pipeline, band 2 (12..17) for
    // graybox.
    Vertex *v = (Vertex *)lit_vertices.allocation.ptr;
    Vector2 corners[6];
    for (int band = 0; band < 3; band++) {
        quad_corners(-1 + band * 0.5f, -0.5f + band * 0.5f, corners);
        for (int i = 0; i < 6; i++) {
            Vertex &vertex = v[band * 6 + i];
            vertex = {};
            vertex.position = {corners[i].x, corners[i].y, 0.5f};
            // Band 0 samples the transparent half and is discarded; bands 1 and 2 sample the
            // opaque half.
            vertex.uv_x = band == 0 ? 0.25f : 0.75f;
            vertex.uv_y = 0.5f;
            // Band 2's normal points straight down. The test expects graybox to shade it as (0, 1,
            // 0), which is why floor_expected uses an upward normal.
            vertex.normal = band == 2 ? Vector3{0, -1, 0} : expected::LIGHT;
            vertex.color = {1, 1, 1, 1};
        }
    }
    // The text quad is built half a screen to the left of its band and pushed into it.
    struct Text_Vertex { Vector2 position, texcoord; };
    // The font pipeline's vertex input stride must equal this struct, two Vector2s, or the
    // positions and texcoords would be read out of step.
    static_assert(sizeof(Text_Vertex) == TEXT_VERTEX_STRIDE);
    GPU_Buffer text_vertices = gpu_alloc_buffer(nullptr, 6 * sizeof(Text_Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, "Test text");
    Text_Vertex *t = (Text_Vertex *)text_vertices.allocation.ptr;
    // Built over NDC 0..0.5 (pixels 32..48, the brush band) and offset by the pushed 0.5 to 0.5..1
    // (pixels 48..64).
    quad_corners(0.0f, 0.5f, corners);
    // Texcoords map NDC to 0..1, so u runs 0.5..0.75 and lies entirely in the opaque texels.
    for (int i = 0; i < 6; i++) t[i] = {corners[i], {corners[i].x * 0.5f + 0.5f, corners[i].y * 0.5f + 0.5f}};
    // Counter-clockwise on screen through the flipped viewport: the font pipeline culls back faces.

    GPU_Buffer readback = gpu_alloc_buffer(nullptr, extent.width * extent.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, "Test readback");

    // The clear colour is linear; the check at the left band compares it after sRGB encoding.
    const Color clear = {0.2f, 0.4f, 0.6f, 1};
    const Color text_color = {0.25f, 0.5f, 0.75f, 1};

    VkCommandBuffer cb = begin_adhoc_commands();
    VkClearValue clears[2] = {};
    clears[0].color = {{clear.r, clear.g, clear.b, clear.a}};
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = vk->geometry_render_pass;
    begin.framebuffer = fb_geometry;
    begin.renderArea = {{0, 0}, extent};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    set_draw_state(cb, extent, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);

    Pipeline lit = get_pipeline("pipeline:lit");
    vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, lit.pipeline);
    u32 camera_offset = 0;
    // Set 0 has one dynamic buffer, so exactly one offset is passed.
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, lit.layout, 0, 1, &frame_set, 1, &camera_offset);
    // Lit sets 1..5 are object, three texture slots and the shadow block. Dynamic offsets are
    // consumed in set order, so the two offsets go to the object buffer and then the shadow block.
    // The white texture stands in for the shadow map slot, which is why the map reads 1.
    VkDescriptorSet lit_sets[5] = {object_set, texture.descriptor_set, texture.descriptor_set, texture.descriptor_set, shadow_set};
    u32 lit_offsets[2] = {0, 0}; // object slot, shadow block
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, lit.layout, 1, 5, lit_sets, 2, lit_offsets);
    // Zero-initialised material pushed to both stages at offset 0; the range must match the stages
    // declared in the lit layout.
    PUSH_Material material = {0};
    vkd.vkCmdPushConstants(cb, lit.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(material), &material);
    VkDeviceSize zero = 0;
    vkd.vkCmdBindVertexBuffers(cb, 0, 1, &lit_vertices.handle, &zero);
    // Only the two lit bands are drawn here; graybox draws band 2 starting at vertex 12.
    vkd.vkCmdDraw(cb, 12, 1, 0, 0);

    Pipeline graybox = get_pipeline("pipeline:graybox");
    vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, graybox.pipeline);
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, graybox.layout, 0, 1, &frame_set, 1, &camera_offset);
    // Graybox takes one texture slot fewer than lit, so four sets follow the frame set. The same
    // two dynamic offsets apply, to object and shadow.
    VkDescriptorSet graybox_sets[4] = {object_set, texture.descriptor_set, texture.descriptor_set, shadow_set};
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, graybox.layout, 1, 4, graybox_sets, 2, lit_offsets);
    vkd.vkCmdDraw(cb, 6, 1, 12, 0);

    // The text neither tests against nor writes depth, so the lit quads' depth cannot reject it.
    vkd.vkCmdSetDepthCompareOpEXT(cb, VK_COMPARE_OP_ALWAYS);
    vkd.vkCmdSetDepthWriteEnableEXT(cb, VK_FALSE);
    Pipeline font = get_pipeline("pipeline:font");
    vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, font.pipeline);
    VkDescriptorSet font_sets[2] = {frame_set, texture.descriptor_set};
    // Font layout: frame set and then the texture; only the frame set has a dynamic offset.
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, font.layout, 0, 2, font_sets, 1, &camera_offset);
    PUSH_Font_Fragment font_fragment = {text_color, 2.0f};
    PUSH_Font_Vertex font_vertex = {{0.5f, 0}};
    // The fragment and vertex pushes use separate ranges: the fragment block at
    // PUSH_FONT_FRAGMENT_OFFSET and the vertex position at 0. Each call's stage flags must match
    // the layout's range for that offset.
    vkd.vkCmdPushConstants(cb, font.layout, VK_SHADER_STAGE_FRAGMENT_BIT, PUSH_FONT_FRAGMENT_OFFSET, sizeof(font_fragment), &font_fragment);
    vkd.vkCmdPushConstants(cb, font.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(font_vertex), &font_vertex);
    vkd.vkCmdBindVertexBuffers(cb, 0, 1, &text_vertices.handle, &zero);
    vkd.vkCmdDraw(cb, 6, 1, 0, 0);
    vkd.vkCmdEndRenderPass(cb);

    begin.renderPass = vk->resolve_render_pass;
    begin.framebuffer = fb_resolve;
    // No attachment of the resolve pass is cleared. No draws are recorded inside it; beginning and
    // ending it is all that carries the multisampled image into `resolved` for compose.
    begin.clearValueCount = 0;
    vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkd.vkCmdEndRenderPass(cb);
    compose(cb, resolved, composed, extent);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {extent.width, extent.height, 1};
    vkd.vkCmdCopyImageToBuffer(cb, composed.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle, 1, &copy);
    // Submission completes before the buffer is read on the CPU; the readback is read straight
    // through the allocation's mapped pointer.
    submit_adhoc_commands(cb);
    // Rewrites the read-back pixels in place, one per width·height, into the RGBA order the checks
    // index by byte.
    composition_pixels_to_rgba((u8 *)readback.allocation.ptr, (u64)extent.width * extent.height);

    const u8 *out = (const u8 *)readback.allocation.ptr;
    // Row-major, four bytes a pixel: (x, y) starts at byte (y·64 + x)·4.
    auto pixel = [&](u32 x, u32 y) { return out + (y * extent.width + x) * 4; };
    u32 row = extent.height / 2;

    // Left: discarded, so the clear colour, sRGB-encoded by the scene target.
    const u8 *left = pixel(extent.width / 8, row);
    EXPECT_NEAR(left[0], expected::pixel(clear.r), 1);
    EXPECT_NEAR(left[1], expected::pixel(clear.g), 1);
    EXPECT_NEAR(left[2], expected::pixel(clear.b), 1);
    // The clear alpha is 1, so the discarded band is fully opaque.
    EXPECT_EQ(left[3], 255);

    // Middle: the white surface facing the light, as the CPU model predicts (about 233).
    u32 mx = extent.width * 3 / 8;
    // Pixel centre in NDC with y flipped to match the viewport. For mx = 24 and row 8, that is
    // (-0.234, -0.0625, 0.5). The camera sits at the origin, so the direction to the eye is
    // normalize(-world).
    Vector3 world = {(mx + 0.5f) / extent.width * 2 - 1, 1 - (row + 0.5f) / extent.height * 2, 0.5f}; // pixel centre
    Vector3 lit_expected = expected::lit({1, 1, 1}, expected::LIGHT, normalize(-world), 0);
    const u8 *middle = pixel(mx, row);
    EXPECT_NEAR(middle[0], expected::pixel(lit_expected.x), 1);
    EXPECT_NEAR(middle[1], expected::pixel(lit_expected.y), 1);
    EXPECT_NEAR(middle[2], expected::pixel(lit_expected.z), 1);
    // Pins the model itself: tone(1.05) ≈ 0.814 encodes to 233, so an error shared by the model
    // and the shader would still fail here.
    EXPECT_NEAR(middle[0], 233, 1);

    // Right: the pushed text colour, fully covered (every channel of the field is 1).
    // Brush floor: white texture, white colour; weights normalise(|n|) = (0, 1, 0).
    u32 bx = extent.width * 5 / 8;
    Vector3 floor_world = {(bx + 0.5f) / extent.width * 2 - 1, 1 - (row + 0.5f) / extent.height * 2, 0.5f};
    Vector3 floor_expected = expected::lit({1, 1, 1}, {0, 1, 0}, normalize(-floor_world), 0);
    // Guards the normal choice. With the stored downward normal the pixel would get ambient and
    // back fill only, about tone(0.10).
    EXPECT_GT(floor_expected.x, 0.5f); // lit from above; facing down it would be near black
    const u8 *floor = pixel(bx, row);
    EXPECT_NEAR(floor[0], expected::pixel(floor_expected.x), 1);
    EXPECT_NEAR(floor[1], expected::pixel(floor_expected.y), 1);
    EXPECT_NEAR(floor[2], expected::pixel(floor_expected.z), 1);

    const u8 *right = pixel(extent.width * 7 / 8, row);
    // The text colour encodes through sRGB like everything else in the scene target; the field
    // term 2.0 is not modelled because coverage is full.
    EXPECT_NEAR(right[0], expected::pixel(text_color.r), 1);
    EXPECT_NEAR(right[1], expected::pixel(text_color.g), 1);
    EXPECT_NEAR(right[2], expected::pixel(text_color.b), 1);

    // Released before TearDown, because shutdown's leak report would raise the validation count
    // that TearDown compares.
    for (GPU_Buffer *b : {&camera_buffer, &shadow_buffer, &object_buffer, &lit_vertices, &text_vertices, &readback})
        destroy_gpu_buffer(*b, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
    destroy_texture(texture, &vk->allocators.gpu);
    for (VkFramebuffer fb : {fb_geometry, fb_resolve}) vkd.vkDestroyFramebuffer(vk->device, fb, vk->vk_allocator);
    for (Render_Target *rt : {&geometry, &depth, &resolved, &composed}) destroy_render_target(*rt);
}

namespace {

// Window-less targets of one multisampled frame: geometry, resolve and composition into a
// read-back buffer, as the renderer records them.
struct Offscreen {
    // Width and height of every target and of the readback; run uses it for the render area, blit
    // and copy.
    VkExtent2D extent;
    Render_Target geometry, depth, resolved, composed;
    VkFramebuffer fb_geometry = VK_NULL_HANDLE, fb_resolve = VK_NULL_HANDLE;
    GPU_Buffer readback;

    // Builds the same four targets and two framebuffers as the single drawing test, plus a
    // readback buffer of width·height·4 bytes computed in 64 bits.
    explicit Offscreen(VkExtent2D e) : extent(e) {
        const VkFormat color = vk->COLOR_FRAMEBUFFER_FORMAT;
        geometry = create_render_target(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, e, color, VK_IMAGE_ASPECT_COLOR_BIT, vk->SAMPLE_COUNT);
        depth = create_render_target(VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, e, Vulkan_Context::DEPTH_FRAMEBUFFER_FORMAT,
                                     VK_IMAGE_ASPECT_DEPTH_BIT, vk->SAMPLE_COUNT);
        resolved = create_render_target(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, e, color,
                                        VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT);
        composed = create_render_target(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                        e, vk->composition_format, VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT);
        fb_geometry = make_framebuffer(vk->geometry_render_pass, {geometry.view, depth.view}, e, "Test geometry");
        fb_resolve = make_framebuffer(vk->resolve_render_pass, {geometry.view, resolved.view}, e, "Test resolve");
        readback = gpu_alloc_buffer(nullptr, (u64)e.width * e.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, "Test readback");
    }
    // Framebuffers go before the render targets whose views they hold.
    ~Offscreen() {
        destroy_gpu_buffer(readback, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
        for (VkFramebuffer fb : {fb_geometry, fb_resolve}) vkd.vkDestroyFramebuffer(vk->device, fb, vk->vk_allocator);
        for (Render_Target *rt : {&geometry, &depth, &resolved, &composed}) destroy_render_target(*rt);
    }

    // The geometry pass around `draw`, then resolve and composition; the composed RGBA pixels.
    template <typename F> std::vector<u8> run(Color clear, F draw) {
        // The clear values hold the given colour at attachment 0 and depth 1.0 at attachment 1, so
        // the first draw at depth 0.5 passes the LESS_OR_EQUAL test.
        VkCommandBuffer cb = begin_adhoc_commands();
        VkClearValue clears[2] = {};
        clears[0].color = {{clear.r, clear.g, clear.b, clear.a}};
        clears[1].depthStencil = {1.0f, 0};
        VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        begin.renderPass = vk->geometry_render_pass;
        begin.framebuffer = fb_geometry;
        begin.renderArea = {{0, 0}, extent};
        begin.clearValueCount = 2;
        begin.pClearValues = clears;
        vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        set_draw_state(cb, extent, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
        // `draw` runs inside the geometry pass after set_draw_state. A callback that changes depth
        // or topology state leaves that change in place for its own later draws only.
        draw(cb);
        vkd.vkCmdEndRenderPass(cb);

        begin.renderPass = vk->resolve_render_pass;
        begin.framebuffer = fb_resolve;
        begin.clearValueCount = 0;
        vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        vkd.vkCmdEndRenderPass(cb);
        compose(cb, resolved, composed, extent);
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {extent.width, extent.height, 1};
        vkd.vkCmdCopyImageToBuffer(cb, composed.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle, 1, &copy);
        submit_adhoc_commands(cb);
        composition_pixels_to_rgba((u8 *)readback.allocation.ptr, (u64)extent.width * extent.height);
        const u8 *p = (const u8 *)readback.allocation.ptr;
        // Returns a copy, so callers keep the pixels after the readback buffer is freed with the
        // Offscreen.
        return std::vector<u8>(p, p + (u64)extent.width * extent.height * 4);
    }
};

// Creates a one-row texture of `width` texels and uploads `size` bytes from `texels`, which must
// stay valid until the call returns. Failures are reported with EXPECT because the function
// returns a value.
Texture upload_test_texture(u32 width, VkFormat format, const void *texels, u64 size) {
    bool ok = false;
    Texture t = create_texture(&vk->allocators.gpu, width, 1, format, 1, VK_IMAGE_ASPECT_COLOR_BIT,
                               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &ok);
    EXPECT_TRUE(ok);
    t.cpu_data.pixels = (const u8 *)texels;
    t.cpu_data.size = size;
    EXPECT_TRUE(upload_texture(t, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    return t;
}

} // namespace

// Six bands of a lit quad, each with its own normal, vertex colour and shadow-map depth under it,
// drawn by the real lit program and compared with the lighting model: direct light, ambient and
// back fill, per-channel colour, the shadow test with its depth bias, the tone curve and the
// sRGB encoding of the scene target.
TEST_F(Pipelines, LitShadingAndShadowsMatchTheLightingModel) {
    // The shadow map is filled with 32-bit floats. If the device cannot filter that format
    // linearly, the test skips.
    VkFormatProperties float_format = {};
    vki.vkGetPhysicalDeviceFormatProperties(vk->physical_device, VK_FORMAT_R32_SFLOAT, &float_format);
    if (!(float_format.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT))
        GTEST_SKIP() << "no filtered R32_SFLOAT to stand in for the shadow map";

    const Vector3 L = expected::LIGHT;
    const Vector4 white = {1, 1, 1, 1}, red = {1, 0, 0, 1};
    struct Band {
        Vector3 normal;
        Vector4 color;
        // map_depth is what the shadow map holds under the band; shadow is the 0 (lit) or 1
        // (shadowed) the model expects from comparing it with 0.5.
        f32 map_depth; // the fragments sit at shadow depth 0.5
        f32 shadow;
        const char *what;
    } bands[] = {
        {L, white, 1.0f, 0, "facing the light"},
        {L, white, 0.0f, 1, "behind an occluder: ambient only"},
        {-L, white, 1.0f, 0, "facing away: ambient and back fill"},
        {L, red, 1.0f, 0, "colour scales each channel"},
        {L, white, 0.5f - 0.00004f, 0, "an occluder within the depth bias: lit"},
        {L, white, 0.4f, 1, "an occluder just in front: shadowed"},
    };
    // Six bands, so the target is 96×8 pixels and each band is 16 pixels wide.
    const u32 count = sizeof bands / sizeof bands[0];
    Offscreen target({16 * count, 8});

    // Two shadow-map texels per band, so a band's centre reads its own depth unfiltered.
    std::vector<f32> depths;
    // Twelve texels, two per band. The centre of band b maps to texel coordinate 2b + 1.06,
    // between texel centres 2b + 0.5 and 2b + 1.5, which both hold the same depth, so linear
    // filtering returns that depth exactly.
    for (const Band &b : bands) depths.insert(depths.end(), {b.map_depth, b.map_depth});
    // Four bytes per float: 48 bytes for twelve texels.
    Texture shadow_map = upload_test_texture(2 * count, VK_FORMAT_R32_SFLOAT, depths.data(), depths.size() * 4);
    const u8 white_texel[4] = {255, 255, 255, 255};
    // A single opaque white texel, so the base colour comes from the vertex colour alone.
    Texture base = upload_test_texture(1, VK_FORMAT_R8G8B8A8_UNORM, white_texel, 4);

    // Identity camera, object and shadow matrices: the shadow map's u is the screen's x.
    GPU_Buffer camera_buffer = gpu_alloc_buffer(nullptr, sizeof(UBO_Camera), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, "Test camera");
    GPU_Buffer shadow_buffer = gpu_alloc_buffer(nullptr, sizeof(UBO_Shadow), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, "Test shadow");
    GPU_Buffer object_buffer = gpu_alloc_buffer(nullptr, sizeof(SSBO_PerObject), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, "Test object");
    *(UBO_Camera *)camera_buffer.allocation.ptr = UBO_Camera{};
    *(UBO_Shadow *)shadow_buffer.allocation.ptr = UBO_Shadow{};
    *(SSBO_PerObject *)object_buffer.allocation.ptr = SSBO_PerObject{};
    VkDescriptorSet frame_set = allocate_set("dsl:frame");
    write_buffer(frame_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, camera_buffer.handle, sizeof(UBO_Camera));
    write_image(frame_set, 1, VK_DESCRIPTOR_TYPE_SAMPLER, VK_NULL_HANDLE, pipeline_state.samplers[0]);
    VkDescriptorSet shadow_set = allocate_set("dsl:frame");
    write_buffer(shadow_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, shadow_buffer.handle, sizeof(UBO_Shadow));
    write_image(shadow_set, 1, VK_DESCRIPTOR_TYPE_SAMPLER, VK_NULL_HANDLE, pipeline_state.samplers[0]);
    VkDescriptorSet object_set = allocate_set("dsl:object");
    write_buffer(object_set, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, object_buffer.handle, sizeof(SSBO_PerObject));

    GPU_Buffer vertices = gpu_alloc_buffer(nullptr, 6 * count * sizeof(Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, "Test bands");
    Vertex *v = (Vertex *)vertices.allocation.ptr;
    for (u32 b = 0; b < count; b++) {
        Vector2 corners[6];
        // Band b spans NDC -1 + 2b/6 to -1 + 2(b+1)/6, which is pixels 16b to 16b + 16.
        quad_corners(-1 + 2.0f * b / count, -1 + 2.0f * (b + 1) / count, corners);
        for (int i = 0; i < 6; i++) {
            Vertex &vertex = v[b * 6 + i];
            vertex = {};
            vertex.position = {corners[i].x, corners[i].y, 0.5f};
            // Every band samples the same centre texel of the one-texel base texture.
            vertex.uv_x = vertex.uv_y = 0.5f;
            vertex.normal = bands[b].normal;
            vertex.color = bands[b].color;
        }
    }

    std::vector<u8> pixels = target.run({0, 0, 0, 1}, [&](VkCommandBuffer cb) {
        Pipeline lit = get_pipeline("pipeline:lit");
        vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, lit.pipeline);
        u32 zero = 0;
        vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, lit.layout, 0, 1, &frame_set, 1, &zero);
        // Here the fourth texture slot gets the real shadow map, where the first drawing test had
        // the white texture. The object and shadow buffers take the two dynamic offsets in set
        // order.
        VkDescriptorSet sets[5] = {object_set, base.descriptor_set, base.descriptor_set, shadow_map.descriptor_set, shadow_set};
        u32 offsets[2] = {0, 0};
        vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, lit.layout, 1, 5, sets, 2, offsets);
        PUSH_Material material = {0};
        vkd.vkCmdPushConstants(cb, lit.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof material,
                               &material);
        VkDeviceSize start = 0;
        vkd.vkCmdBindVertexBuffers(cb, 0, 1, &vertices.handle, &start);
        // One draw covers all six bands: 36 vertices.
        vkd.vkCmdDraw(cb, 6 * count, 1, 0, 0);
    });

    const u32 row = target.extent.height / 2;
    for (u32 b = 0; b < count; b++) {
        // The centre pixel of band b. Filtering keeps neighbouring bands' shadow depths out of it.
        const u32 x = 16 * b + 8;
        Vector3 world = {(x + 0.5f) / target.extent.width * 2 - 1, 1 - (row + 0.5f) / target.extent.height * 2, 0.5f};
        Vector3 base_color = {bands[b].color.x, bands[b].color.y, bands[b].color.z};
        // Normals are normalised here because the model expects unit vectors; the shader's
        // handling of unnormalised input is not tested.
        Vector3 want = expected::lit(base_color, normalize(bands[b].normal), normalize(-world), bands[b].shadow);
        const u8 *got = &pixels[(row * target.extent.width + x) * 4];
        // Each channel is compared within one step of 8-bit rounding, labelled with the band's
        // description.
        for (int c = 0; c < 3; c++) EXPECT_NEAR(got[c], expected::pixel((&want.x)[c]), 1) << bands[b].what << ", channel " << c;
    }
    // Fixed points of the model: f(1.05) facing the light, f(0.05) in shadow, f(0.10) facing away.
    EXPECT_NEAR(pixels[(row * target.extent.width + 8) * 4], 233, 1);
    // Band 1 (x = 24) keeps only ambient light, 0.05, before the tone curve.
    EXPECT_NEAR(pixels[(row * target.extent.width + 24) * 4], expected::pixel(expected::tone(0.05f)), 1);
    // Band 2 (x = 40) faces away and gets ambient plus back fill, 0.10. The green channel is
    // checked; all three match on white.
    EXPECT_NEAR(pixels[(row * target.extent.width + 40) * 4 + 1], expected::pixel(expected::tone(0.10f)), 1);

    // Freed before TearDown's leak count, like the first drawing test; the Offscreen releases its
    // own targets when it goes out of scope.
    for (GPU_Buffer *b : {&camera_buffer, &shadow_buffer, &object_buffer, &vertices})
        destroy_gpu_buffer(*b, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
    destroy_texture(shadow_map, &vk->allocators.gpu);
    destroy_texture(base, &vk->allocators.gpu);
}
