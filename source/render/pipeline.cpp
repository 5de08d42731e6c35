// pipeline: samplers, layouts, the pipeline builder and the program's pipelines.
//
// [SECTION] Samplers and descriptor-set layouts
// [SECTION] Shader modules and the builder
// [SECTION] The pipeline cache on disk
// [SECTION] The program's pipelines

#include "render/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/log.h"
#include "assets/resources.h"

// The module's shared Vulkan objects: the samplers, the shader modules kept for destruction, the
// on-disk cache handle with the hash of the data last loaded or saved, and the start-up
// composition set.
Pipeline_State pipeline_state;

// Every pipeline built from the table gets these five as dynamic state. Viewport and scissor are
// set per pass. Depth compare, depth write and topology come from the extended dynamic state
// extension and are set per draw, as the picking and gizmo recorders do.
const VkDynamicState PIPELINE_DYNAMIC_STATES[5] = {
    VK_DYNAMIC_STATE_VIEWPORT,
    VK_DYNAMIC_STATE_SCISSOR,
    VK_DYNAMIC_STATE_DEPTH_COMPARE_OP_EXT,
    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE_EXT,
    VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY_EXT,
};

// ---------------------------------------------------------------------------------------------
// [SECTION] Samplers and descriptor-set layouts
// ---------------------------------------------------------------------------------------------

// `textures`: the world's textures, filtered as the quality setting says. Otherwise a plain
// bilinear read, clamped to the edge: for the scene read by composition and the shadow lookups,
// which sample one level at about one texel per pixel, so anisotropic or trilinear filtering
// would change nothing but the cost (a software device pays every anisotropic tap in full).
static VkSampler create_sampler(VkSamplerAddressMode address_mode, bool textures) {
    const VkPhysicalDeviceLimits &limits = vk->physical_device_props.limits;
    // An anisotropy of 0 in the quality settings means off, and only the world-texture sampler can
    // ever turn it on.
    const bool anisotropic = textures && vk->quality.anisotropy > 0;
    VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    // Mip levels are blended only for world textures with trilinear filtering on; every other case
    // reads the nearest level.
    info.mipmapMode = textures && vk->quality.trilinear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address_mode;
    info.addressModeV = address_mode;
    info.addressModeW = address_mode;
    info.mipLodBias = 0;
    info.anisotropyEnable = anisotropic ? VK_TRUE : VK_FALSE;
    info.maxAnisotropy = anisotropic ? vk->quality.anisotropy : 1;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = 0;
    // maxLod 0 holds the plain sampler to mip level 0, matching the one-level reads described
    // above.
    info.maxLod = textures ? limits.maxSamplerLodBias : 0;
    // The border colour is read only with a clamp-to-border address mode, and create_samplers
    // never passes one.
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkResult result = vkd.vkCreateSampler(vk->device, &info, vk->vk_allocator, &sampler);
    if (result != VK_SUCCESS) log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create sampler %s", vk_result_name(result));
    return sampler;
}

// The quality settings are read here, when the samplers are made. This must run before
// create_descriptor_set_layouts, which writes the SAMPLER_PLAIN sampler into the composition set.
void create_samplers() {
    pipeline_state.samplers[SAMPLER_TEXTURES] = create_sampler(VK_SAMPLER_ADDRESS_MODE_REPEAT, true);
    pipeline_state.samplers[SAMPLER_PLAIN] = create_sampler(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false);
    pipeline_state.samplers[2] = create_sampler(VK_SAMPLER_ADDRESS_MODE_REPEAT, true);
}

// One binding of a descriptor-set layout: a single descriptor of `type`, visible to `stages`.
struct Layout_Binding {
    VkDescriptorType type;
    VkShaderStageFlags stages;
};

struct Layout_Description {
    std::string_view name;
    std::vector<Layout_Binding> bindings; // binding number = index
};

static const VkShaderStageFlags VERTEX_AND_FRAGMENT = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

// Each row becomes a Descriptor_Set_Layout asset under its name. Pipelines refer to the rows by
// these names, and the position of a name in a pipeline's list is its set number.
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
        // Binding numbers follow the vector index; for example, dsl:composition gets the sampler
        // at binding 0 and the sampled image at binding 1.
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
        // A layout whose creation failed is logged and still registered under its name.
        add_asset(description.name, layout);
    }

    // The start-up composition set. Nothing binds it; the frames allocate their own.
    VkDescriptorSetLayout composition_layout = get_descriptor_set_layout("dsl:composition");
    VkDescriptorSetAllocateInfo allocate = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    // The set is drawn from the calling thread's descriptor pool, the same pool destroy_pipelines
    // returns it to.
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
    // A SAMPLER descriptor needs only the sampler field; binding 1, the sampled image, is left
    // unwritten here.
    sampler_info.sampler = pipeline_state.samplers[SAMPLER_PLAIN];
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    write.pImageInfo = &sampler_info;
    vkd.vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
    pipeline_state.composition_descriptor = set;
    // The same handle is returned and stored; on a failed allocation the layouts already exist and
    // null is returned.
    return set;
}

// Returns null, with an error line, for any name that no row of LAYOUTS registered.
VkDescriptorSetLayout get_descriptor_set_layout(std::string_view name) {
    Descriptor_Set_Layout *layout = get_asset(find_asset<Descriptor_Set_Layout>(name));
    if (!layout) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "Unknown descriptor set layout '%.*s'.", (int)name.size(), name.data());
        return VK_NULL_HANDLE;
    }
    return layout->layout;
}

// Returns a copy of the registered handles. An unknown name gives an all-null Pipeline, which
// callers test through its pipeline field.
Pipeline get_pipeline(std::string_view name) {
    Pipeline *pipeline = get_asset(find_asset<Pipeline>(name));
    if (!pipeline) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "Unknown pipeline '%.*s'.", (int)name.size(), name.data());
        return {};
    }
    return *pipeline;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Shader modules and the builder
// ---------------------------------------------------------------------------------------------

VkShaderModule load_shader_module(std::string_view resource_path, s32 *result) {
    // The result stays -1 until the module exists, so every early return reports failure.
    if (result) *result = -1;
    Resource_File file = read_resource(resource_path);
    // SPIR-V is a stream of 32-bit words; a file of any other length cannot be a module.
    if (!file.found || file.bytes.empty() || file.bytes.size() % 4 != 0) {
        log_error("Could not load shader module %.*s.", (int)resource_path.size(), resource_path.data());
        return VK_NULL_HANDLE;
    }
    // Packed files have no alignment; Vulkan wants the code 4-byte aligned.
    std::vector<u32> code(file.bytes.size() / 4);
    // The whole file is copied into size / 4 words; for example, 1024 bytes become 256 words.
    memcpy(code.data(), file.bytes.data(), file.bytes.size());

    VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize counts bytes, while pCode points at the word copy.
    info.codeSize = file.bytes.size();
    info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult created = vkd.vkCreateShaderModule(vk->device, &info, nullptr, &module);
    if (created != VK_SUCCESS) {
        log_error("Could not load shader module %.*s.", (int)resource_path.size(), resource_path.data());
        return VK_NULL_HANDLE;
    }
    // Every loaded module is kept until destroy_pipelines. Loading the same path twice makes two
    // modules, as the font and sprite-batch window pipelines do.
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
        // Every stage is loaded even after one has failed, so each unreadable file gets its own
        // error line.
        info.module = load_shader_module(stage.resource_path);
        info.pName = "main";
        info.pSpecializationInfo = stage.specialization;
        if (!info.module) stages_loaded = false;
        stages.push_back(info);
    }

    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (u32 b = 0; b < d.vertex_bindings.size(); b++) {
        const Vertex_Binding &binding = d.vertex_bindings[b];
        // A binding's number is its index in vertex_bindings, and each of its attributes refers
        // back to that number.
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
    // The layout is made before the stage check, so a pipeline whose shaders could not load still
    // carries a layout for destroy_pipelines to free.
    VkResult layout_result = vkd.vkCreatePipelineLayout(vk->device, &layout_info, nullptr, &result.layout);
    if (layout_result != VK_SUCCESS) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create pipeline layout: %s", vk_result_name(layout_result));
    }

    VkPipelineInputAssemblyStateCreateInfo input_assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    input_assembly.topology = d.topology;
    input_assembly.primitiveRestartEnable = VK_FALSE;

    VkPipelineViewportStateCreateInfo viewport = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed here; the viewport and scissor rectangles come from the dynamic
    // state.
    viewport.viewportCount = 1; // contents dynamic
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo rasterization = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rasterization.depthClampEnable = VK_FALSE;
    rasterization.rasterizerDiscardEnable = VK_FALSE;
    rasterization.polygonMode = d.polygon_mode;
    rasterization.cullMode = d.cull_mode;
    // Counter-clockwise winding counts as front, and the BACK and FRONT cull modes in the table
    // are relative to that.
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
    // The blend constants are set, but none of the blend factors above reads them.
    for (f32 &constant : color_blend.blendConstants) constant = 1.0f;

    VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = (u32)d.dynamic_states.size();
    // Whatever list the description carries is used; build_entry always passes
    // PIPELINE_DYNAMIC_STATES.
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
    VkResult pipeline_result =
        vkd.vkCreateGraphicsPipelines(vk->device, pipeline_state.cache, 1, &info, nullptr, &result.pipeline);
    if (pipeline_result != VK_SUCCESS) {
        log_section(LOG_SECTION_VULKAN, LOG_ERROR, "could not create pipeline: %s", vk_result_name(pipeline_result));
        // The handle is reset to null so that callers' checks on pipeline see the failure, while
        // the layout stays set.
        result.pipeline = VK_NULL_HANDLE;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] The pipeline cache on disk
// ---------------------------------------------------------------------------------------------

// The file: this header, then `size` bytes of the driver's cache data.
struct Pipeline_Cache_File_Header {
    // Eight ASCII bytes that mark the file; on load they are compared byte for byte with those of
    // a freshly constructed header.
    char magic[8] = {'M', 'O', 'R', 'V', 'P', 'S', 'O', '1'};
    u64 size = 0;
    u64 hash = 0; // FNV-1a of the data
};
// Three 8-byte fields with no padding, so the header is written and read as raw bytes.
static_assert(sizeof(Pipeline_Cache_File_Header) == 24);

static u64 fnv1a(const u8 *bytes, u64 count) {
    // These are the 64-bit FNV-1a offset basis and prime; an empty range hashes to the basis
    // itself.
    u64 h = 0xcbf29ce484222325ull;
    for (u64 i = 0; i < count; i++) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// The cache file sits beside the log file; a log name with no directory puts it in the current
// directory.
std::string pipeline_cache_path() {
    std::filesystem::path log = log_file_name();
    return (log.has_parent_path() ? log.parent_path() / PIPELINE_CACHE_FILE_NAME : std::filesystem::path(PIPELINE_CACHE_FILE_NAME))
        .string();
}

// Why `data` cannot seed this device's cache, or null when it can.
static const char *pipeline_cache_data_problem(const std::vector<u8> &file, std::vector<u8> *data) {
    Pipeline_Cache_File_Header header;
    // The checks run from the cheapest to the most specific: length, magic, size field, hash, and
    // finally the driver's own header.
    if (file.size() < sizeof header) return "too short";
    Pipeline_Cache_File_Header read;
    memcpy(&read, file.data(), sizeof read);
    if (memcmp(read.magic, header.magic, sizeof header.magic) != 0) return "not a pipeline cache";
    // The size field must match the bytes after the header exactly; for example, a 1024-byte file
    // needs a size of 1000.
    if (read.size != file.size() - sizeof header) return "truncated or padded";
    const u8 *bytes = file.data() + sizeof header;
    if (fnv1a(bytes, read.size) != read.hash) return "damaged";
    VkPipelineCacheHeaderVersionOne vulkan = {};
    // VkPipelineCacheHeaderVersionOne is 32 bytes: header size, version, vendor and device ids,
    // then a 16-byte UUID.
    if (read.size < sizeof vulkan) return "no driver header";
    memcpy(&vulkan, bytes, sizeof vulkan);
    const VkPhysicalDeviceProperties &p = vk->physical_device_props;
    if (vulkan.headerSize < sizeof vulkan || vulkan.headerSize > read.size ||
        vulkan.headerVersion != VK_PIPELINE_CACHE_HEADER_VERSION_ONE)
        return "unknown driver header";
    // Data made by another GPU, driver or cache UUID is rejected here instead of being handed to
    // the driver.
    if (vulkan.vendorID != p.vendorID || vulkan.deviceID != p.deviceID ||
        memcmp(vulkan.pipelineCacheUUID, p.pipelineCacheUUID, VK_UUID_SIZE) != 0)
        return "made by another device or driver";
    // Only the driver's data is kept; the file header is stripped off.
    data->assign(bytes, bytes + read.size);
    return nullptr;
}

void load_pipeline_cache(const std::string &path) {
    // The function acts only once: when a cache already exists, a second call changes nothing.
    if (!vk || !vk->device || pipeline_state.cache) return;
    std::vector<u8> data;
    std::ifstream in(path, std::ios::binary);
    // A file that is absent or cannot be opened leaves data empty, so an empty cache is created.
    if (in) {
        std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (const char *problem = pipeline_cache_data_problem(file, &data)) {
            // A rejected file is only noted in the log, and the program goes on with an empty
            // cache.
            log_section(LOG_SECTION_VULKAN, LOG_NONE, "pipeline cache '%s' ignored: %s\n", path.c_str(), problem);
            data.clear();
        }
    }
    VkPipelineCacheCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = data.size();
    info.pInitialData = data.empty() ? nullptr : data.data();
    VkResult result = vkd.vkCreatePipelineCache(vk->device, &info, vk->vk_allocator, &pipeline_state.cache);
    if (result != VK_SUCCESS && !data.empty()) { // the driver refused the data after all: start empty
        log_section(LOG_SECTION_VULKAN, LOG_NONE, "pipeline cache '%s' refused by the driver: %s\n", path.c_str(),
                    vk_result_name(result));
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        data.clear();
        result = vkd.vkCreatePipelineCache(vk->device, &info, vk->vk_allocator, &pipeline_state.cache);
    }
    if (result != VK_SUCCESS) pipeline_state.cache = VK_NULL_HANDLE; // pipelines are made without one
    // Records the hash of the data the cache was seeded with, or 0 when it was empty, so
    // save_pipeline_cache can skip a write that would reproduce the file.
    pipeline_state.loaded_hash = data.empty() ? 0 : fnv1a(data.data(), data.size());
    if (!data.empty())
        log_section(LOG_SECTION_VULKAN, LOG_NONE, "pipeline cache '%s': %zu bytes\n", path.c_str(), data.size());
}

void save_pipeline_cache(const std::string &path) {
    if (!vk || !vk->device || !pipeline_state.cache) return;
    size_t size = 0;
    // The first call only asks for the size; an empty cache writes nothing.
    if (vkd.vkGetPipelineCacheData(vk->device, pipeline_state.cache, &size, nullptr) != VK_SUCCESS || size == 0) return;
    std::vector<u8> data(size);
    if (vkd.vkGetPipelineCacheData(vk->device, pipeline_state.cache, &size, data.data()) != VK_SUCCESS) return;
    // The second call may report fewer bytes than the first, so the vector is cut down to what was
    // actually written.
    data.resize(size);
    Pipeline_Cache_File_Header header;
    header.size = data.size();
    header.hash = fnv1a(data.data(), data.size());
    // If nothing has changed since the load or the last save, the file already holds these bytes.
    if (header.hash == pipeline_state.loaded_hash) return;
    // The data is written to a side file first, so the old cache is only ever replaced by a
    // complete one.
    std::string staging = path + ".writing";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write((const char *)&header, sizeof header);
        out.write((const char *)data.data(), (std::streamsize)data.size());
        // The stream is checked after both writes, because a failed stream ignores any later
        // writes.
        if (!out) {
            log_section(LOG_SECTION_VULKAN, LOG_NONE, "could not write the pipeline cache '%s'\n", staging.c_str());
            return;
        }
    }
    std::error_code error;
    // The stream was closed at the end of the block above, so rename moves a finished file;
    // std::filesystem::rename replaces an existing file at path.
    std::filesystem::rename(staging, path, error);
    if (error) {
        log_section(LOG_SECTION_VULKAN, LOG_NONE, "could not write the pipeline cache '%s': %s\n", path.c_str(),
                    error.message().c_str());
        // The side file is removed so that a failed save leaves nothing behind; any error from the
        // removal is ignored.
        std::filesystem::remove(staging, error);
        return;
    }
    // The hash is recorded so the next save with the same data skips the write.
    pipeline_state.loaded_hash = header.hash;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] The program's pipelines
// ---------------------------------------------------------------------------------------------

// The mesh Vertex: position, uv_x, normal, uv_y, colour.
static const Vertex_Attribute MESH_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32B32_SFLOAT},
    {1, 12, VK_FORMAT_R32_SFLOAT},
    {2, 16, VK_FORMAT_R32G32B32_SFLOAT},
    {3, 28, VK_FORMAT_R32_SFLOAT},
    {4, 32, VK_FORMAT_R32G32B32A32_SFLOAT},
};
// Position only, read with the full Vertex stride, for pipelines that need no shading inputs.
static const Vertex_Attribute MESH_POSITION_ATTRIBUTES[] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT}};
// Graybox reads the position, the normal at byte 16 and the colour at byte 32, skipping both uv
// halves.
static const Vertex_Attribute GRAYBOX_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32B32_SFLOAT},
    {1, 16, VK_FORMAT_R32G32B32_SFLOAT},
    {2, 32, VK_FORMAT_R32G32B32A32_SFLOAT},
};
// Two floats of position, two floats of uv at byte 8, and a colour packed into four bytes at byte
// 16, which the shader sees as floats from 0 to 1.
static const Vertex_Attribute SPRITE_BATCH_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32_SFLOAT},
    {1, 8, VK_FORMAT_R32G32_SFLOAT},
    {2, 16, VK_FORMAT_R8G8B8A8_UNORM},
};
// Text vertices carry only a position and a uv.
static const Vertex_Attribute TEXT_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32_SFLOAT},
    {1, 8, VK_FORMAT_R32G32_SFLOAT},
};

// One binding each, advancing per vertex. The three mesh variants share sizeof(Vertex) as their
// stride and differ only in which attributes they read.
static const Vertex_Binding MESH_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, sizeof(Vertex), MESH_ATTRIBUTES}};
static const Vertex_Binding MESH_POSITION_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, sizeof(Vertex), MESH_POSITION_ATTRIBUTES}};
static const Vertex_Binding GRAYBOX_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, sizeof(Vertex), GRAYBOX_ATTRIBUTES}};
static const Vertex_Binding SPRITE_BATCH_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, SPRITE_BATCH_VERTEX_STRIDE, SPRITE_BATCH_ATTRIBUTES}};
static const Vertex_Binding TEXT_BINDING[] = {{VK_VERTEX_INPUT_RATE_VERTEX, TEXT_VERTEX_STRIDE, TEXT_ATTRIBUTES}};

static const VkPushConstantRange PUSH_MATERIAL_RANGE[] = {{VERTEX_AND_FRAGMENT, 0, sizeof(PUSH_Material)}};
// Font splits its push constants by stage: vertex data starts at 0 and fragment data at
// PUSH_FONT_FRAGMENT_OFFSET.
static const VkPushConstantRange PUSH_FONT_RANGES[] = {
    {VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(PUSH_Font_Vertex)},
    {VK_SHADER_STAGE_FRAGMENT_BIT, PUSH_FONT_FRAGMENT_OFFSET, sizeof(PUSH_Font_Fragment)},
};
static const VkPushConstantRange PUSH_GRID_RANGE[] = {{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(PUSH_Grid)}};
static const VkPushConstantRange PUSH_GIZMO_RANGE[] = {{VERTEX_AND_FRAGMENT, 0, sizeof(PUSH_Gizmo)}};
static const VkPushConstantRange PUSH_UNLIT_COLOR_RANGE[] = {{VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(PUSH_Unlit_Color)}};
static const VkPushConstantRange PUSH_PICKING_RANGE[] = {{VERTEX_AND_FRAGMENT, 0, sizeof(PUSH_Picking)}};

// One row of the pipeline table; the shader pair is "shaders/<shader>.vertex" / ".fragment".
struct Pipeline_Entry {
    std::string_view name;
    std::string_view shader;
    std::span<const Vertex_Binding> vertex_bindings;
    // Layout names in set order, so index 0 is set 0; a name may appear more than once, as
    // dsl:frame does in the lit row.
    std::vector<std::string_view> set_layouts;
    std::span<const VkPushConstantRange> push_constants;
    VkPrimitiveTopology topology;
    VkCullModeFlags cull_mode;
    VkPolygonMode polygon_mode;
    bool blend;
    // Selects the render pass and sample count in create_pipelines: Geometry uses the geometry
    // pass's sample count, and the other two are single-sampled.
    enum Pass { Geometry, Composition, Shadow } pass;
};

// Rows with no vertex bindings, namely particles, composition and grid, take no vertex input at
// all.
static const Pipeline_Entry PIPELINES[] = {
    // The first game frame's first: a software device builds their code as they are made.
    {"pipeline:lit", "lit", MESH_BINDING, {"dsl:frame", "dsl:object", "dsl:image", "dsl:image", "dsl:image", "dsl:frame"},
     PUSH_MATERIAL_RANGE, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:graybox", "graybox", GRAYBOX_BINDING, {"dsl:frame", "dsl:object", "dsl:image", "dsl:image", "dsl:frame"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL, false, Pipeline_Entry::Geometry},
    {"pipeline:shadows", "shadows", MESH_POSITION_BINDING, {"dsl:frame", "dsl:object"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, false, Pipeline_Entry::Shadow},
    {"pipeline:particles", "particles", {}, {"dsl:frame", "dsl:object", "dsl:image", "dsl:particles"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_FRONT_BIT, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:font", "font", TEXT_BINDING, {"dsl:frame", "dsl:image"}, PUSH_FONT_RANGES,
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:sprite-batch", "sprite-batch", SPRITE_BATCH_BINDING, {"dsl:frame", "dsl:image"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:composition", "composition", {}, {"dsl:composition"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, false, Pipeline_Entry::Composition},
    {"pipeline:grid", "grid", {}, {"dsl:frame"}, PUSH_GRID_RANGE,
     VK_PRIMITIVE_TOPOLOGY_LINE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:gizmo", "gizmo", MESH_POSITION_BINDING, {"dsl:frame"}, PUSH_GIZMO_RANGE,
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Geometry},
    {"pipeline:unlit_color_line", "unlit_color", MESH_POSITION_BINDING, {"dsl:frame", "dsl:object"}, PUSH_UNLIT_COLOR_RANGE,
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_LINE, true, Pipeline_Entry::Geometry},
};

static Pipeline build_entry(const Pipeline_Entry &entry, VkRenderPass render_pass, VkSampleCountFlagBits samples) {
    // For example, shader "lit" gives shaders/lit.vertex and shaders/lit.fragment.
    std::string vertex_path = "shaders/" + std::string(entry.shader) + ".vertex";
    std::string fragment_path = "shaders/" + std::string(entry.shader) + ".fragment";
    // The quality's constants, the same for every program.
    const s32 constants[3] = {vk->quality.shadow_filter ? 1 : 0, vk->quality.render_scale != 1 ? 1 : 0,
                              vk->quality.triplanar_blend ? 1 : 0};
    const VkSpecializationMapEntry entry_map[3] = {{SPECIALIZATION_SHADOW_FILTER_RADIUS, 0, sizeof(s32)},
                                                   {SPECIALIZATION_SCENE_SCALED, sizeof(s32), sizeof(s32)},
                                                   {SPECIALIZATION_TRIPLANAR_BLEND, 2 * sizeof(s32), sizeof(s32)}};
    const VkSpecializationInfo specialization = {3, entry_map, sizeof constants, constants};
    // Both stages share one specialization. Its pointers refer to locals, which create_pipeline
    // uses before this function returns.
    Shader_Stage stages[2] = {{vertex_path, VK_SHADER_STAGE_VERTEX_BIT, &specialization},
                              {fragment_path, VK_SHADER_STAGE_FRAGMENT_BIT, &specialization}};
    std::vector<VkDescriptorSetLayout> set_layouts;
    // An unknown name yields a null layout after an error line.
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
    // The pipeline is registered even when creation failed, so get_pipeline finds the name and
    // returns a null pipeline instead of an unknown-name error, and destroy_pipelines still frees
    // its layout.
    add_asset(entry.name, pipeline);
    return pipeline;
}

// Text and sprites again, for the composition pass: a scene drawn smaller than the window
// keeps its interface at the window's own resolution, sharp.
static const Pipeline_Entry WINDOW_PIPELINES[] = {
    {"pipeline:font:window", "font", TEXT_BINDING, {"dsl:frame", "dsl:image"}, PUSH_FONT_RANGES,
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Composition},
    {"pipeline:sprite-batch:window", "sprite-batch", SPRITE_BATCH_BINDING, {"dsl:frame", "dsl:image"}, {},
     VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_NONE, VK_POLYGON_MODE_FILL, true, Pipeline_Entry::Composition},
};

// The optional after_each is called with each entry's name once building that entry has finished,
// whether it succeeded or not.
void create_pipelines(void (*after_each)(std::string_view name)) {
    auto build = [](const Pipeline_Entry &entry) {
        switch (entry.pass) {
        case Pipeline_Entry::Geometry: build_entry(entry, vk->geometry_render_pass, vk->SAMPLE_COUNT); break;
        case Pipeline_Entry::Composition: build_entry(entry, vk->composition_render_pass, VK_SAMPLE_COUNT_1_BIT); break;
        case Pipeline_Entry::Shadow: build_entry(entry, vk->shadow_render_pass, VK_SAMPLE_COUNT_1_BIT); break;
        }
    };
    auto build_one = [&](const Pipeline_Entry &entry) {
        build(entry);
        if (after_each) after_each(entry.name);
    };
    for (const Pipeline_Entry &entry : PIPELINES) build_one(entry);
    // The window copies exist only when the scene is scaled; at scale 1 the geometry-pass font and
    // sprite pipelines are used.
    if (vk->quality.render_scale != 1)
        for (const Pipeline_Entry &entry : WINDOW_PIPELINES) build_one(entry);
}

// Kept out of create_pipelines because its render pass is made by the picking module, which calls
// this once picking resources are created.
Pipeline create_picking_pipeline(VkRenderPass picking_render_pass) {
    static const Pipeline_Entry PICKING = {"pipeline:picking", "picking", MESH_POSITION_BINDING, {"dsl:frame"}, PUSH_PICKING_RANGE,
                                           VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_CULL_MODE_BACK_BIT, VK_POLYGON_MODE_FILL,
                                           false, Pipeline_Entry::Geometry};
    // The result is registered as an asset, so destroy_pipelines, not the picking module, destroys
    // it.
    return build_entry(PICKING, picking_render_pass, VK_SAMPLE_COUNT_1_BIT);
}

void destroy_pipelines() {
    if (!vk) return;
    // Slots are emptied but kept, so names still resolve, now to null handles.
    for (Asset_Slot<Pipeline> &slot : asset_store<Pipeline>().slots) {
        if (slot.data.value.pipeline) vkd.vkDestroyPipeline(vk->device, slot.data.value.pipeline, nullptr);
        if (slot.data.value.layout) vkd.vkDestroyPipelineLayout(vk->device, slot.data.value.layout, nullptr);
        slot.data.value = {};
    }
    // Modules outlive their pipelines until this point, because load_shader_module kept every one.
    for (VkShaderModule module : pipeline_state.shader_modules) vkd.vkDestroyShaderModule(vk->device, module, nullptr);
    if (pipeline_state.cache) vkd.vkDestroyPipelineCache(vk->device, pipeline_state.cache, vk->vk_allocator);
    pipeline_state.cache = VK_NULL_HANDLE;
    pipeline_state.loaded_hash = 0;
    // The start-up composition set goes back to the calling thread's pool; this is skipped when
    // that thread state no longer exists.
    if (pipeline_state.composition_descriptor && vk_thread) {
        vkd.vkFreeDescriptorSets(vk->device, vk_thread->descriptor_pool, 1, &pipeline_state.composition_descriptor);
    }
    // Layouts are destroyed only after the pipelines and pipeline layouts that were built from
    // them.
    for (Asset_Slot<Descriptor_Set_Layout> &slot : asset_store<Descriptor_Set_Layout>().slots) {
        if (slot.data.value.layout) vkd.vkDestroyDescriptorSetLayout(vk->device, slot.data.value.layout, vk->vk_allocator);
        slot.data.value = {};
    }
    for (VkSampler sampler : pipeline_state.samplers) {
        if (sampler) vkd.vkDestroySampler(vk->device, sampler, vk->vk_allocator);
    }
    // Every field is reset, including the module list and the sampler array, so the create calls
    // can run again.
    pipeline_state = {};
}
