#include "render/pipeline.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "assets/resources.h"

Pipeline_State pipeline_state;

const VkDynamicState PIPELINE_DYNAMIC_STATES[5] = {
    VK_DYNAMIC_STATE_VIEWPORT,
    VK_DYNAMIC_STATE_SCISSOR,
    VK_DYNAMIC_STATE_DEPTH_COMPARE_OP_EXT,
    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE_EXT,
    VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY_EXT,
};

// ---------------------------------------------------------------------------------------------
// Samplers and descriptor-set layouts
// ---------------------------------------------------------------------------------------------

static VkSampler create_sampler(VkSamplerAddressMode address_mode) {
    const VkPhysicalDeviceLimits &limits = vk->physical_device_props.limits;
    VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = address_mode;
    info.addressModeV = address_mode;
    info.addressModeW = address_mode;
    info.mipLodBias = 0;
    info.anisotropyEnable = VK_TRUE;
    info.maxAnisotropy = limits.maxSamplerAnisotropy;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = 0;
    info.maxLod = limits.maxSamplerLodBias;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkResult result = vkd.vkCreateSampler(vk->device, &info, vk->vk_allocator, &sampler);
    if (result != VK_SUCCESS) log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create sampler %s", vk_result_name(result));
    return sampler;
}

void create_samplers() {
    pipeline_state.samplers[0] = create_sampler(VK_SAMPLER_ADDRESS_MODE_REPEAT);
    pipeline_state.samplers[1] = create_sampler(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
    pipeline_state.samplers[2] = create_sampler(VK_SAMPLER_ADDRESS_MODE_REPEAT);
}

struct Layout_Binding {
    VkDescriptorType type;
    VkShaderStageFlags stages;
};

struct Layout_Description {
    std::string_view name;
    std::vector<Layout_Binding> bindings; // binding number = index
};

static const VkShaderStageFlags VERTEX_AND_FRAGMENT = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

static const Layout_Description LAYOUTS[] = {
    {"dsl:image", {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_SHADER_STAGE_FRAGMENT_BIT}}},
    {"dsl:frame",
     {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VERTEX_AND_FRAGMENT}, {VK_DESCRIPTOR_TYPE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT}}},
    {"dsl:object", {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, VERTEX_AND_FRAGMENT}}},
    {"dsl:composition",
     {{VK_DESCRIPTOR_TYPE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_SHADER_STAGE_FRAGMENT_BIT}}},
    {"dsl:instance", {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT}}}, // used by no pipeline
    {"dsl:particles", {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT}}},
};

VkDescriptorSet create_descriptor_set_layouts() {
    for (const Layout_Description &description : LAYOUTS) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (u32 i = 0; i < description.bindings.size(); i++) {
            VkDescriptorSetLayoutBinding binding = {};
            binding.binding = i;
            binding.descriptorType = description.bindings[i].type;
            binding.descriptorCount = 1;
            binding.stageFlags = description.bindings[i].stages;
            bindings.push_back(binding);
        }
        VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.bindingCount = (u32)bindings.size();
        info.pBindings = bindings.data();
        Descriptor_Set_Layout layout;
        VkResult result = vkd.vkCreateDescriptorSetLayout(vk->device, &info, vk->vk_allocator, &layout.layout);
        if (result != VK_SUCCESS) {
            log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create descriptor set layout %.*s: %s",
                        (int)description.name.size(), description.name.data(), vk_result_name(result));
        }
        add_asset(description.name, layout);
    }

    // The start-up composition set. Nothing binds it; the frames allocate their own.
    VkDescriptorSetLayout composition_layout = get_descriptor_set_layout("dsl:composition");
    VkDescriptorSetAllocateInfo allocate = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = vk_thread->descriptor_pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &composition_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult result = vkd.vkAllocateDescriptorSets(vk->device, &allocate, &set);
    if (result != VK_SUCCESS) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not allocate the composition descriptor set: %s", vk_result_name(result));
        return VK_NULL_HANDLE;
    }
    VkDescriptorImageInfo sampler_info = {};
    sampler_info.sampler = pipeline_state.samplers[0];
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    write.pImageInfo = &sampler_info;
    vkd.vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
    pipeline_state.composition_descriptor = set;
    return set;
}

VkDescriptorSetLayout get_descriptor_set_layout(std::string_view name) {
    Descriptor_Set_Layout *layout = get_asset(find_asset<Descriptor_Set_Layout>(name));
    if (!layout) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "Unknown descriptor set layout '%.*s'.", (int)name.size(), name.data());
        return VK_NULL_HANDLE;
    }
    return layout->layout;
}

Pipeline get_pipeline(std::string_view name) {
    Pipeline *pipeline = get_asset(find_asset<Pipeline>(name));
    if (!pipeline) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "Unknown pipeline '%.*s'.", (int)name.size(), name.data());
        return {};
    }
    return *pipeline;
}

// ---------------------------------------------------------------------------------------------
// Shader modules and the builder
// ---------------------------------------------------------------------------------------------

VkShaderModule load_shader_module(std::string_view resource_path, s32 *result) {
    if (result) *result = -1;
    Resource_File file = read_resource(resource_path);
    // SPIR-V is a stream of 32-bit words; a file of any other length cannot be a module.
    if (!file.found || file.bytes.empty() || file.bytes.size() % 4 != 0) {
        log_error("Could not load shader module %.*s.", (int)resource_path.size(), resource_path.data());
        return VK_NULL_HANDLE;
    }
    // Packed files have no alignment; Vulkan wants the code 4-byte aligned.
    std::vector<u32> code(file.bytes.size() / 4);
    memcpy(code.data(), file.bytes.data(), file.bytes.size());

    VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = file.bytes.size();
    info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult created = vkd.vkCreateShaderModule(vk->device, &info, nullptr, &module);
    if (created != VK_SUCCESS) {
        log_error("Could not load shader module %.*s.", (int)resource_path.size(), resource_path.data());
        return VK_NULL_HANDLE;
    }
    pipeline_state.shader_modules.push_back(module);
    if (result) *result = 0;
    return module;
}

Pipeline create_pipeline(const Pipeline_Description &d) {
    Pipeline result;

    std::vector<VkPipelineShaderStageCreateInfo> stages;
    bool stages_loaded = true;
    for (const Shader_Stage &stage : d.stages) {
        VkPipelineShaderStageCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage = stage.stage;
        info.module = load_shader_module(stage.resource_path);
        info.pName = "main";
        if (!info.module) stages_loaded = false;
        stages.push_back(info);
    }

    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (u32 b = 0; b < d.vertex_bindings.size(); b++) {
        const Vertex_Binding &binding = d.vertex_bindings[b];
        bindings.push_back({b, binding.stride, binding.input_rate});
        for (const Vertex_Attribute &a : binding.attributes) attributes.push_back({a.location, b, a.format, a.offset});
    }
    VkPipelineVertexInputStateCreateInfo vertex_input = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = (u32)bindings.size();
    vertex_input.pVertexBindingDescriptions = bindings.data();
    vertex_input.vertexAttributeDescriptionCount = (u32)attributes.size();
    vertex_input.pVertexAttributeDescriptions = attributes.data();

    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = (u32)d.descriptor_set_layouts.size();
    layout_info.pSetLayouts = d.descriptor_set_layouts.data();
    layout_info.pushConstantRangeCount = (u32)d.push_constant_ranges.size();
    layout_info.pPushConstantRanges = d.push_constant_ranges.data();
    VkResult layout_result = vkd.vkCreatePipelineLayout(vk->device, &layout_info, nullptr, &result.layout);
    if (layout_result != VK_SUCCESS) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create pipeline layout: %s", vk_result_name(layout_result));
    }

    VkPipelineInputAssemblyStateCreateInfo input_assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    input_assembly.topology = d.topology;
    input_assembly.primitiveRestartEnable = VK_FALSE;

    VkPipelineViewportStateCreateInfo viewport = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1; // contents dynamic
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo rasterization = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rasterization.depthClampEnable = VK_FALSE;
    rasterization.rasterizerDiscardEnable = VK_FALSE;
    rasterization.polygonMode = d.polygon_mode;
    rasterization.cullMode = d.cull_mode;
    rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rasterization.depthBiasEnable = VK_FALSE;
    rasterization.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = d.samples;
    multisample.sampleShadingEnable = VK_FALSE;
    multisample.alphaToCoverageEnable = VK_FALSE;

    // Compare op and write enable are set per draw; these are the values until then.
    VkPipelineDepthStencilStateCreateInfo depth_stencil = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depth_stencil.depthTestEnable = VK_TRUE;
    depth_stencil.depthWriteEnable = VK_TRUE;
    depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    depth_stencil.depthBoundsTestEnable = VK_FALSE;
    depth_stencil.stencilTestEnable = VK_FALSE;

    // Alpha is subtracted, not added: the geometry target's alpha is never read, and this keeps
    // the established blend equation.
    VkPipelineColorBlendAttachmentState blend = {};
    blend.blendEnable = d.blend_enable ? VK_TRUE : VK_FALSE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_SUBTRACT;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo color_blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    color_blend.logicOpEnable = VK_FALSE;
    color_blend.attachmentCount = 1;
    color_blend.pAttachments = &blend;
    for (f32 &constant : color_blend.blendConstants) constant = 1.0f;

    VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = (u32)d.dynamic_states.size();
    dynamic.pDynamicStates = d.dynamic_states.data();

    // A stage without a module is no valid pipeline: creating one anyway could take the driver
    // down, so such a pipeline stays null (its layout exists) and draws with it are skipped.
    if (!stages_loaded) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "Pipeline not created: a shader stage could not be loaded.");
        return result;
    }

    VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = (u32)stages.size();
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_stencil;
    info.pColorBlendState = &color_blend;
    info.pDynamicState = &dynamic;
    info.layout = result.layout;
    info.renderPass = d.render_pass;
    info.subpass = 0;
    info.basePipelineHandle = VK_NULL_HANDLE;
    info.basePipelineIndex = -1;
    VkResult pipeline_result = vkd.vkCreateGraphicsPipelines(vk->device, VK_NULL_HANDLE, 1, &info, nullptr, &result.pipeline);
    if (pipeline_result != VK_SUCCESS) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create pipeline: %s", vk_result_name(pipeline_result));
        result.pipeline = VK_NULL_HANDLE;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The program's pipelines
// ---------------------------------------------------------------------------------------------

// The mesh Vertex: position, uv_x, normal, uv_y, colour.
static const Vertex_Attribute MESH_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32B32_SFLOAT},
    {1, 12, VK_FORMAT_R32_SFLOAT},
    {2, 16, VK_FORMAT_R32G32B32_SFLOAT},
    {3, 28, VK_FORMAT_R32_SFLOAT},
    {4, 32, VK_FORMAT_R32G32B32A32_SFLOAT},
};
static const Vertex_Attribute MESH_POSITION_ATTRIBUTES[] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT}};
static const Vertex_Attribute GRAYBOX_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32B32_SFLOAT},
    {1, 16, VK_FORMAT_R32G32B32_SFLOAT},
    {2, 32, VK_FORMAT_R32G32B32A32_SFLOAT},
};
static const Vertex_Attribute SPRITE_BATCH_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32_SFLOAT},
    {1, 8, VK_FORMAT_R32G32_SFLOAT},
    {2, 16, VK_FORMAT_R8G8B8A8_UNORM},
};
static const Vertex_Attribute TEXT_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32_SFLOAT},
    {1, 8, VK_FORMAT_R32G32_SFLOAT},
};

static const Vertex_Binding MESH_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, sizeof(Vertex), MESH_ATTRIBUTES}};
static const Vertex_Binding MESH_POSITION_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, sizeof(Vertex), MESH_POSITION_ATTRIBUTES}};
static const Vertex_Binding GRAYBOX_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, sizeof(Vertex), GRAYBOX_ATTRIBUTES}};
static const Vertex_Binding SPRITE_BATCH_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, SPRITE_BATCH_VERTEX_STRIDE, SPRITE_BATCH_ATTRIBUTES}};
static const Vertex_Binding TEXT_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, TEXT_VERTEX_STRIDE, TEXT_ATTRIBUTES}};

static const VkPushConstantRange PUSH_MATERIAL_RANGE[] = {{VERTEX_AND_FRAGMENT, 0, sizeof(PUSH_Material)}};
static const VkPushConstantRange PUSH_FONT_RANGES[] = {
    {VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(PUSH_Font_Vertex)},
    {VK_SHADER_STAGE_FRAGMENT_BIT, PUSH_FONT_FRAGMENT_OFFSET, sizeof(PUSH_Font_Fragment)},
};
static const VkPushConstantRange PUSH_GIZMO_RANGE[] = {{VERTEX_AND_FRAGMENT, 0, sizeof(PUSH_Gizmo)}};
static const VkPushConstantRange PUSH_UNLIT_COLOR_RANGE[] = {{VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(PUSH_Unlit_Color)}};
static const VkPushConstantRange PUSH_PICKING_RANGE[] = {{VERTEX_AND_FRAGMENT, 0, sizeof(PUSH_Picking)}};

// One row of the pipeline table; the shader pair is "shaders/<shader>.vertex" / ".fragment".
struct Pipeline_Entry {
    std::string_view name;
    std::string_view shader;
    std::span<const Vertex_Binding> vertex_bindings;
    std::vector<std::string_view> set_layouts;
    std::span<const VkPushConstantRange> push_constants;
    VkPrimitiveTopology topology;
    VkCullModeFlags cull_mode;
    VkPolygonMode polygon_mode;
    bool blend;
    enum Pass { Geometry, Composition, Shadow } pass;
};

static const Pipeline_Entry PIPELINES[] = {
    {"pipeline:lit", "lit", MESH_BINDING, {"dsl:frame", "dsl:object", "dsl:image", "dsl:image", "dsl:image", "dsl:frame"},
     PUSH_MATERIAL_RANGE, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:font", "font", TEXT_BINDING, {"dsl:frame", "dsl:image"}, PUSH_FONT_RANGES,
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:sprite-batch", "sprite-batch", SPRITE_BATCH_BINDING, {"dsl:frame", "dsl:image"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:composition", "composition", {}, {"dsl:composition"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, false, Pipeline_Entry::Composition},
    {"pipeline:particles", "particles", {}, {"dsl:frame", "dsl:object", "dsl:image", "dsl:particles"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_FRONT_BIT, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:grid", "grid", {}, {"dsl:frame"}, {},
     VK_PRIMITIVE_TOPOLOGY_LINE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:gizmo", "gizmo", MESH_POSITION_BINDING, {"dsl:frame"}, PUSH_GIZMO_RANGE,
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:unlit_color_line", "unlit_color", MESH_POSITION_BINDING, {"dsl:frame", "dsl:object"}, PUSH_UNLIT_COLOR_RANGE,
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_LINE, true, Pipeline_Entry::Geometry},
    {"pipeline:graybox", "graybox", GRAYBOX_BINDING, {"dsl:frame", "dsl:object", "dsl:image", "dsl:image", "dsl:frame"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL, false, Pipeline_Entry::Geometry},
    {"pipeline:shadows", "shadows", MESH_POSITION_BINDING, {"dsl:frame", "dsl:object"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, false, Pipeline_Entry::Shadow},
};

static Pipeline build_entry(const Pipeline_Entry &entry, VkRenderPass render_pass, VkSampleCountFlagBits samples) {
    std::string vertex_path = "shaders/" + std::string(entry.shader) + ".vertex";
    std::string fragment_path = "shaders/" + std::string(entry.shader) + ".fragment";
    Shader_Stage stages[2] = {{vertex_path, VK_SHADER_STAGE_VERTEX_BIT}, {fragment_path, VK_SHADER_STAGE_FRAGMENT_BIT}};
    std::vector<VkDescriptorSetLayout> set_layouts;
    for (std::string_view name : entry.set_layouts) set_layouts.push_back(get_descriptor_set_layout(name));

    Pipeline_Description d;
    d.topology = entry.topology;
    d.cull_mode = entry.cull_mode;
    d.stages = stages;
    d.vertex_bindings = entry.vertex_bindings;
    d.descriptor_set_layouts = set_layouts;
    d.push_constant_ranges = entry.push_constants;
    d.render_pass = render_pass;
    d.samples = samples;
    d.polygon_mode = entry.polygon_mode;
    d.blend_enable = entry.blend;
    d.dynamic_states = PIPELINE_DYNAMIC_STATES;
    Pipeline pipeline = create_pipeline(d);
    if (pipeline.pipeline) set_object_name(VK_OBJECT_TYPE_PIPELINE, pipeline.pipeline, entry.name);
    add_asset(entry.name, pipeline);
    return pipeline;
}

void create_pipelines() {
    for (const Pipeline_Entry &entry : PIPELINES) {
        switch (entry.pass) {
        case Pipeline_Entry::Geometry: build_entry(entry, vk->geometry_render_pass, vk->SAMPLE_COUNT); break;
        case Pipeline_Entry::Composition: build_entry(entry, vk->composition_render_pass, VK_SAMPLE_COUNT_1_BIT); break;
        case Pipeline_Entry::Shadow: build_entry(entry, vk->shadow_render_pass, VK_SAMPLE_COUNT_1_BIT); break;
        }
    }
}

Pipeline create_picking_pipeline(VkRenderPass picking_render_pass) {
    static const Pipeline_Entry PICKING = {"pipeline:picking", "picking", MESH_POSITION_BINDING, {"dsl:frame"}, PUSH_PICKING_RANGE,
                                           VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL,
                                           false, Pipeline_Entry::Geometry};
    return build_entry(PICKING, picking_render_pass, VK_SAMPLE_COUNT_1_BIT);
}

void destroy_pipelines() {
    if (!vk) return;
    for (Asset_Slot<Pipeline> &slot : asset_store<Pipeline>().slots) {
        if (slot.data.value.pipeline) vkd.vkDestroyPipeline(vk->device, slot.data.value.pipeline, nullptr);
        if (slot.data.value.layout) vkd.vkDestroyPipelineLayout(vk->device, slot.data.value.layout, nullptr);
        slot.data.value = {};
    }
    for (VkShaderModule module : pipeline_state.shader_modules) vkd.vkDestroyShaderModule(vk->device, module, nullptr);
    if (pipeline_state.composition_descriptor && vk_thread) {
        vkd.vkFreeDescriptorSets(vk->device, vk_thread->descriptor_pool, 1, &pipeline_state.composition_descriptor);
    }
    for (Asset_Slot<Descriptor_Set_Layout> &slot : asset_store<Descriptor_Set_Layout>().slots) {
        if (slot.data.value.layout) vkd.vkDestroyDescriptorSetLayout(vk->device, slot.data.value.layout, vk->vk_allocator);
        slot.data.value = {};
    }
    for (VkSampler sampler : pipeline_state.samplers) {
        if (sampler) vkd.vkDestroySampler(vk->device, sampler, vk->vk_allocator);
    }
    pipeline_state = {};
}

// ---------------------------------------------------------------------------------------------
// CPU mirrors of the shader arithmetic
// ---------------------------------------------------------------------------------------------

f32 tone_curve(f32 x) {
    f32 v = x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f);
    return std::clamp(v, 0.0f, 1.0f);
}

Vector3 tone_curve(Vector3 x) { return {tone_curve(x.x), tone_curve(x.y), tone_curve(x.z)}; }

f32 linear_to_srgb(f32 c) {
    return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

f32 shadow_factor(Vector4 shadow_clip, f32 (*sample_depth)(Vector2 uv, void *user), void *user) {
    Vector3 n = {shadow_clip.x / shadow_clip.w, shadow_clip.y / shadow_clip.w, shadow_clip.z / shadow_clip.w};
    Vector2 uv = {n.x * 0.5f + 0.5f, n.y * 0.5f + 0.5f};
    f32 s = 0;
    for (s32 i = -1; i <= 1; i++) {
        for (s32 j = -1; j <= 1; j++) {
            Vector2 tap = uv + Vector2{(f32)i, (f32)j} * SHADOW_TAP_SPACING;
            if (sample_depth(tap, user) < n.z - SHADOW_DEPTH_BIAS) s += 0.111111112f;
        }
    }
    return s;
}

static Vector3 reflect(Vector3 i, Vector3 n) { return i - n * (2.0f * dot(n, i)); }
static Vector3 mul(Vector3 a, Vector3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }

Vector3 shade(Vector3 base, Vector3 normal, Vector3 view_direction, f32 shadow) {
    Vector3 l = LIGHT_DIRECTION;
    Vector3 ambient = base * AMBIENT_FACTOR;
    Vector3 back = base * std::max(dot(-l, normal), 0.0f) * BACK_FILL_FACTOR;
    Vector3 diffuse = base * std::max(dot(l, normal), 0.0f) * (1 - shadow);
    Vector3 specular_color = base * 0.95f + Vector3{1, 1, 1} * 0.05f;
    f32 highlight = std::pow(std::max(dot(view_direction, reflect(-l, normal)), 0.0f), SPECULAR_EXPONENT);
    Vector3 specular = specular_color * (highlight * SPECULAR_STRENGTH * (1 - shadow));
    return tone_curve(diffuse + ambient + back + specular);
}

Vector3 triplanar_base(Vector3 blend_normal, Vector3 texel_x, Vector3 texel_y, Vector3 texel_z, Vector3 color) {
    Vector3 w = normalize(Vector3{std::fabs(blend_normal.x), std::fabs(blend_normal.y), std::fabs(blend_normal.z)});
    return mul(texel_x, color) * w.x + mul(texel_y, color) * w.y + mul(texel_z, color) * w.z;
}

Grid_Vertex grid_vertex(u32 k) {
    u32 i = k / 2;
    u32 axis = (i / 1001) % 2;
    f32 o = (f32)(i % 1001) - 500.0f;
    Vector3 a = axis == 0 ? Vector3{1, 0, 0} : Vector3{0, 0, 1};
    Vector3 d = axis == 0 ? Vector3{0, 0, 1} : Vector3{1, 0, 0};
    return {a * o + d * (500.0f * (k % 2 == 0 ? -1.0f : 1.0f)), i};
}

Vector4 grid_color(u32 line, Vector3 point, Vector3 camera_position) {
    f32 fade = 1 - std::clamp(length(point - camera_position) * 0.01f, 0.0f, 1.0f);
    Vector4 color = {0, 0, 0, 0.3f};
    if (line == GRID_Z_AXIS_LINE) color = {0, 0, 1, 1};
    if (line == GRID_X_AXIS_LINE) color = {1, 0, 0, 1};
    return {color.x, color.y, color.z, fade * fade * color.w};
}

Particle_Vertex particle_vertex(const Particle &p, u32 corner, f32 time) {
    static const Vector2 CORNERS[6] = {{-1, -1}, {-1, 1}, {1, 1}, {1, 1}, {1, -1}, {-1, -1}};
    static const Vector2 UVS[6] = {{0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 0}, {0, 0}};
    corner %= 6;
    f32 life = p.alive_for / p.lifetime;
    Vector2 offset = CORNERS[corner] * (0.5f * p.scale);
    offset = offset * (std::clamp(life, 0.0f, 0.8f) + 0.2f);
    f32 r = time * length(p.velocity) * 0.1f + p.angle;
    Particle_Vertex v;
    v.offset = {offset.x * std::cos(r) - offset.y * std::sin(r), offset.x * std::sin(r) + offset.y * std::cos(r)};
    v.uv = UVS[corner];
    f32 shade = 0.2f * p.velocity.y;
    v.color = {shade, shade, shade, (1 - std::clamp(life, 0.0f, 1.0f)) * std::clamp(10 * p.alive_for, 0.0f, 1.0f)};
    return v;
}

f32 msdf_opacity(Vector3 texel, f32 px_range, Vector2 atlas_size, Vector2 texcoord_fwidth) {
    f32 median = std::max(std::min(texel.x, texel.y), std::min(std::max(texel.x, texel.y), texel.z));
    Vector2 unit = Vector2{px_range, px_range} / atlas_size;
    f32 screen_range = std::max(0.5f * (unit.x / texcoord_fwidth.x + unit.y / texcoord_fwidth.y), 1.0f);
    return std::clamp(screen_range * (median - 0.5f) + 0.5f, 0.0f, 1.0f);
}
