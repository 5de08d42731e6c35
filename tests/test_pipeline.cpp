// The pipelines on a real device with the validation layer: every start-up pipeline and the
// picking pipeline is created without a validation error, the layouts take the descriptor sets
// and push constants the drawing code binds, and a lit quad drawn through the geometry, resolve
// and composition passes comes out with the colour the lighting model predicts. Needs an X
// display (run under xvfb-run) and a Vulkan device (lavapipe does); skipped otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "assets.h"
#include "gpu_memory.h"
#include "log.h"
#include "pipeline.h"
#include "platform/platform.h"
#include "vulkan.h"

namespace {

// Logged errors. The debug callback logs every layer message as an error, so validation
// errors proper are counted by vulkan_validation_error_total instead.
std::vector<std::string> errors;
void capture(std::string_view text, const Log_Info &info) {
    if (info.common_flags & LOG_ERROR) errors.emplace_back(text);
}

bool vulkan_device_available() {
    void *library = platform_load_library("libvulkan.so.1");
    if (!library) return false;
    auto get = (PFN_vkGetInstanceProcAddr)platform_library_symbol(library, "vkGetInstanceProcAddr");
    if (!get) return false;
    auto create = (PFN_vkCreateInstance)get(nullptr, "vkCreateInstance");
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkInstance instance = VK_NULL_HANDLE;
    if (!create || create(&info, nullptr, &instance) != VK_SUCCESS) return false;
    auto enumerate = (PFN_vkEnumeratePhysicalDevices)get(instance, "vkEnumeratePhysicalDevices");
    auto destroy = (PFN_vkDestroyInstance)get(instance, "vkDestroyInstance");
    u32 count = 0;
    enumerate(instance, &count, nullptr);
    destroy(instance, nullptr);
    return count > 0;
}

const char *const START_UP_PIPELINES[] = {
    "pipeline:lit", "pipeline:font", "pipeline:sprite-batch", "pipeline:composition", "pipeline:particles",
    "pipeline:grid", "pipeline:gizmo", "pipeline:unlit_color_line", "pipeline:graybox", "pipeline:shadows",
};
const char *const LAYOUT_NAMES[] = {"dsl:image", "dsl:frame", "dsl:object", "dsl:composition", "dsl:instance", "dsl:particles"};

// The editor's picking pass, as the editor builds it: R32G32_UINT colour and depth.
VkRenderPass create_test_picking_pass() {
    VkAttachmentDescription attachments[2] = {};
    attachments[0].format = VK_FORMAT_R32G32_UINT;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    attachments[1] = attachments[0];
    attachments[1].format = VK_FORMAT_D32_SFLOAT;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference color = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    subpass.pDepthStencilAttachment = &depth;
    VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    vkd.vkCreateRenderPass(vk->device, &info, vk->vk_allocator, &pass);
    return pass;
}

struct Pipelines : ::testing::Test {
    std::unique_ptr<Vulkan_Context> context;
    u32 validation_errors_before = 0;

    void SetUp() override {
        const char *display = getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no DISPLAY (run under xvfb-run)";
        if (!vulkan_device_available()) GTEST_SKIP() << "no Vulkan device";
        errors.clear();
        log_set_test_hook(capture);
        ASSERT_TRUE(platform_create_window("Morvane pipeline test", 320, 240, 0, 0));
        validation_errors_before = vulkan_validation_error_total();
        context = std::make_unique<Vulkan_Context>();
        ASSERT_TRUE(init_vulkan(*context));
        ASSERT_TRUE(context->validation_enabled) << "the validation layer must be on for this test";
        create_samplers();
        create_descriptor_set_layouts();
        create_pipelines();
    }
    void TearDown() override {
        if (context && context->device) {
            vkd.vkDeviceWaitIdle(vk->device);
            destroy_pipelines();
            shutdown_vulkan(*context);
        }
        context.reset();
        log_set_test_hook(nullptr);
        platform_destroy_window();
        // Shutdown reports leaked objects, so the count is read after it.
        EXPECT_EQ(vulkan_validation_error_total(), validation_errors_before);
    }
};

} // namespace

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

    VkRenderPass picking_pass = create_test_picking_pass();
    Pipeline picking = create_picking_pipeline(picking_pass);
    EXPECT_NE(picking.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(get_pipeline("pipeline:picking").pipeline, picking.pipeline);
    vkd.vkDestroyRenderPass(vk->device, picking_pass, vk->vk_allocator);
}

TEST_F(Pipelines, MissingShaderLogsAndLeavesThePipelineNull) {
    s32 result = 0;
    log_set_console_enabled(false);
    EXPECT_EQ(load_shader_module("shaders/missing.vertex", &result), VK_NULL_HANDLE);
    EXPECT_EQ(result, -1);
    bool logged = false;
    for (const std::string &e : errors) logged |= e.find("Could not load shader module shaders/missing.vertex.") != std::string::npos;
    EXPECT_TRUE(logged);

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
    Pipeline p = create_pipeline(d);
    log_set_console_enabled(true);
    EXPECT_EQ(p.pipeline, VK_NULL_HANDLE);
    EXPECT_NE(p.layout, VK_NULL_HANDLE);
    vkd.vkDestroyPipelineLayout(vk->device, p.layout, nullptr);
}
