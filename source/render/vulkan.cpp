// vulkan: the context, swapchain and the utilities over them.
//
// [SECTION] Tables and names
// [SECTION] Allocation and debug callbacks
// [SECTION] init_vulkan
// [SECTION] Render passes
// [SECTION] Per-thread resources
// [SECTION] Swapchain
// [SECTION] One-time commands and object names
// [SECTION] Render targets and textures
// [SECTION] Shutdown

#include "render/vulkan.h"

#include <sys/mman.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "assets/assets.h"
#include "assets/mipmaps.h"
#include "core/log.h"
#include "window/window.h"

// The three dispatch tables are filled in order: vkl from the shared library by
// load_vulkan_loader, vki once the instance exists, and vkd once the device exists. Every Vulkan
// call in this file goes through one of them, and shutdown_vulkan empties vki and vkd again.
Vulkan_Loader_Commands vkl;
Vulkan_Instance_Commands vki;
Vulkan_Device_Commands vkd;

// vk points at the context being set up, used or torn down, and most functions here dereference it
// without a check, so they may run only between init_vulkan and shutdown_vulkan. vk_thread selects
// the command and descriptor pools that one-time commands and texture descriptor sets are taken
// from.
Vulkan_Context *vk = nullptr;
Vulkan_Per_Thread *vk_thread = nullptr;
// create_texture returns this value on each of its failure paths, so a caller gets a texture value
// even when creation failed and must read the success flag to tell.
Texture default_texture;

// Both macros write to the Vulkan log section; only VK_ERROR marks the line as an error.
#define VK_LOG(...) log_section(LOG_SECTION_VULKAN, LOG_NONE, __VA_ARGS__)
#define VK_ERROR(...) log_section(LOG_SECTION_VULKAN, LOG_ERROR, __VA_ARGS__)

// ---------------------------------------------------------------------------------------------
// [SECTION] Tables and names
// ---------------------------------------------------------------------------------------------

static void *vulkan_library = nullptr; // stays open for the whole run

// The library is opened once and the handle kept, so a second init_vulkan after shutdown reuses
// it. The result is true only when the four loader entry points that create_instance calls were
// all found; any other loader command that is missing stays null.
static bool load_vulkan_loader() {
    if (!vulkan_library) vulkan_library = platform_load_library("libvulkan.so.1");
    if (!vulkan_library) return false;
#define X(name) vkl.name = (PFN_##name)platform_library_symbol(vulkan_library, #name);
    VULKAN_LOADER_COMMANDS(X)
#undef X
    return vkl.vkGetInstanceProcAddr && vkl.vkCreateInstance && vkl.vkEnumerateInstanceLayerProperties &&
           vkl.vkEnumerateInstanceExtensionProperties;
}

// Must run after vkCreateInstance, because each command is looked up for this instance; a name the
// loader does not provide leaves its slot null, which callers such as create_instance test before
// use.
static void load_instance_commands(VkInstance instance) {
#define X(name) vki.name = (PFN_##name)vkl.vkGetInstanceProcAddr(instance, #name);
    VULKAN_INSTANCE_COMMANDS(X)
#undef X
}

// Needs vki.vkGetDeviceProcAddr from the instance table, so it runs after load_instance_commands
// and after vkCreateDevice has produced the device.
static void load_device_commands(VkInstance instance, VkDevice device) {
#define X(name) vkd.name = (PFN_##name)vki.vkGetDeviceProcAddr(device, #name);
    VULKAN_DEVICE_COMMANDS(X)
#undef X
    // Debug names belong to an instance extension; some loaders only hand them out per instance.
    if (!vkd.vkSetDebugUtilsObjectNameEXT)
        vkd.vkSetDebugUtilsObjectNameEXT =
            (PFN_vkSetDebugUtilsObjectNameEXT)vkl.vkGetInstanceProcAddr(instance, "vkSetDebugUtilsObjectNameEXT");
}

// Turns a VkResult into its enumerator name for log lines; any value not listed, such as an
// extension code missing from the list, comes back as "VK_RESULT_UNKNOWN".
const char *vk_result_name(VkResult result) {
    switch (result) {
// Each R(name) expands to a case that returns the enumerator's own spelling, so the text always
// matches the constant it was made from.
#define R(name) \
    case name: return #name;
        R(VK_SUCCESS) R(VK_NOT_READY) R(VK_TIMEOUT) R(VK_EVENT_SET) R(VK_EVENT_RESET) R(VK_INCOMPLETE)
        R(VK_ERROR_OUT_OF_HOST_MEMORY) R(VK_ERROR_OUT_OF_DEVICE_MEMORY) R(VK_ERROR_INITIALIZATION_FAILED)
        R(VK_ERROR_DEVICE_LOST) R(VK_ERROR_MEMORY_MAP_FAILED) R(VK_ERROR_LAYER_NOT_PRESENT)
        R(VK_ERROR_EXTENSION_NOT_PRESENT) R(VK_ERROR_FEATURE_NOT_PRESENT) R(VK_ERROR_INCOMPATIBLE_DRIVER)
        R(VK_ERROR_TOO_MANY_OBJECTS) R(VK_ERROR_FORMAT_NOT_SUPPORTED) R(VK_ERROR_FRAGMENTED_POOL)
        R(VK_ERROR_UNKNOWN) R(VK_ERROR_OUT_OF_POOL_MEMORY) R(VK_ERROR_INVALID_EXTERNAL_HANDLE)
        R(VK_ERROR_FRAGMENTATION) R(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS) R(VK_PIPELINE_COMPILE_REQUIRED)
        R(VK_ERROR_SURFACE_LOST_KHR) R(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR) R(VK_SUBOPTIMAL_KHR)
        R(VK_ERROR_OUT_OF_DATE_KHR) R(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR) R(VK_ERROR_VALIDATION_FAILED_EXT)
#undef R
    default: return "VK_RESULT_UNKNOWN";
    }
}

// Only the four core present modes have names here; any other mode logs as
// "VK_PRESENT_MODE_UNKNOWN".
const char *present_mode_name(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "VK_PRESENT_MODE_IMMEDIATE_KHR";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "VK_PRESENT_MODE_MAILBOX_KHR";
    case VK_PRESENT_MODE_FIFO_KHR: return "VK_PRESENT_MODE_FIFO_KHR";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "VK_PRESENT_MODE_FIFO_RELAXED_KHR";
    default: return "VK_PRESENT_MODE_UNKNOWN";
    }
}

// These text helpers format into fixed stack buffers; snprintf cuts a longer result short rather
// than overrunning, and returning a std::string lets the caller use c_str() for the length of one
// log call.
static std::string memory_type_text(const VkMemoryType &type) {
    char text[64];
    snprintf(text, sizeof text, "{propertyFlags 0x%x, heapIndex %u}", type.propertyFlags, type.heapIndex);
    return text;
}

static std::string surface_format_text(const VkSurfaceFormatKHR &format) {
    char text[64];
    snprintf(text, sizeof text, "{format %d, colorSpace %d}", (int)format.format, (int)format.colorSpace);
    return text;
}

static std::string surface_capabilities_text(const VkSurfaceCapabilitiesKHR &c) {
    char text[256];
    snprintf(text, sizeof text,
             "{minImageCount %u, maxImageCount %u, currentExtent %ux%u, minImageExtent %ux%u, maxImageExtent %ux%u, "
             "supportedUsageFlags 0x%x}",
             c.minImageCount, c.maxImageCount, c.currentExtent.width, c.currentExtent.height, c.minImageExtent.width,
             c.minImageExtent.height, c.maxImageExtent.width, c.maxImageExtent.height, c.supportedUsageFlags);
    return text;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Allocation and debug callbacks
// ---------------------------------------------------------------------------------------------

// The heap gives 16-byte alignment; drivers may ask for more, so each block carries a header
// with the start of the heap block and the size (for reallocation).
struct Allocation_Header {
    // Start of the malloc block, which vulkan_free hands back to free; the aligned pointer given
    // to the driver lies somewhere after it inside the same block.
    void *block;
    // The byte count the driver asked for, not the padded block size; vulkan_reallocate copies at
    // most this many bytes into a new block.
    size_t size;
};
// With an alignment of at least 16 and a header of exactly 16 bytes, rounding up past the header
// always leaves room for one header directly below the returned pointer, still inside the block.
static_assert(sizeof(Allocation_Header) == 16);

// Over-allocates by the alignment plus one header, rounds the address just past the header up to
// the alignment, and writes the header right below it. Example with alignment 64 and a block at
// 4096: 4096 + 16 + 63 = 4175, masked down to 4160, so the header occupies 4144..4159. The mask
// rounds correctly only for a power-of-two alignment, which Vulkan requires of these callbacks.
static void *VKAPI_PTR vulkan_allocate(void *, size_t size, size_t alignment, VkSystemAllocationScope) {
    // Raising small alignments to 16 keeps the header itself 16-byte aligned; with alignment 16
    // and a block at 4096 the result is 4112 and the header sits at the very start of the block.
    if (alignment < 16) alignment = 16;
    u8 *block = (u8 *)malloc(size + alignment + sizeof(Allocation_Header));
    if (!block) return nullptr;
    uintptr_t start = ((uintptr_t)block + sizeof(Allocation_Header) + alignment - 1) & ~(uintptr_t)(alignment - 1);
    Allocation_Header *header = (Allocation_Header *)start - 1;
    header->block = block;
    header->size = size;
    return (void *)start;
}

// Steps back one header from the pointer to find and free the original block; a null pointer is
// accepted and ignored, as the callback contract allows.
static void VKAPI_PTR vulkan_free(void *, void *memory) {
    if (!memory) return;
    free(((Allocation_Header *)memory - 1)->block);
}

// Follows the realloc contract: a null original allocates, a zero size frees and returns null, and
// anything else allocates a new block, copies and frees the old one. When the new allocation
// fails, null is returned and the original stays valid and untouched.
static void *VKAPI_PTR vulkan_reallocate(void *user, void *original, size_t size, size_t alignment,
                                        VkSystemAllocationScope scope) {
    if (!original) return vulkan_allocate(user, size, alignment, scope);
    if (size == 0) {
        vulkan_free(user, original);
        return nullptr;
    }
    void *memory = vulkan_allocate(user, size, alignment, scope);
    if (!memory) return nullptr;
    // Copies the smaller of the recorded old size and the new size: growing 40 bytes to 100 copies
    // 40, shrinking 100 to 40 copies 40.
    size_t old_size = ((Allocation_Header *)original - 1)->size;
    memcpy(memory, original, old_size < size ? old_size : size);
    vulkan_free(user, original);
    return memory;
}

// One static table serves the live context: create_instance fills it and points c.vk_allocator at
// it, and every create and destroy call in this file passes that same pointer.
static VkAllocationCallbacks vulkan_allocation_callbacks;
// Atomic because the debug callback may run on any driver thread. It counts error reports across
// every context and is never reset here, unlike the per-context count that shutdown_vulkan clears
// along with the rest of the record.
static std::atomic<u32> validation_error_total{0};

u32 vulkan_validation_error_total() { return validation_error_total; }

// Called on whatever thread the driver chooses; touches only the log and the error counter.
static VkBool32 VKAPI_PTR vulkan_debug_callback(VkDebugReportFlagsEXT flags, VkDebugReportObjectTypeEXT, u64, size_t,
                                               s32, const char *layer_prefix, const char *message, void *user) {
    // user is the context pointer handed over in create_instance; the process-wide and per-context
    // counters rise only for error reports, warnings and performance warnings just change the log
    // level.
    Vulkan_Context *context = (Vulkan_Context *)user;
    u32 log_flags = LOG_NONE;
    if (flags & VK_DEBUG_REPORT_ERROR_BIT_EXT) {
        validation_error_total++;
        if (context) context->validation_error_count++;
        log_flags = LOG_ERROR;
    } else if (flags & (VK_DEBUG_REPORT_WARNING_BIT_EXT | VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT)) {
        log_flags = LOG_WARNING;
    }
    // Only error reports carry the error flag: the loader's information lines are not failures.
    log_section(LOG_SECTION_VULKAN, log_flags, "%s: %s\n", layer_prefix ? layer_prefix : "", message ? message : "");
    // Returning VK_FALSE lets the Vulkan call that raised the report carry on as if no callback
    // were installed.
    return VK_FALSE;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] init_vulkan
// ---------------------------------------------------------------------------------------------

static bool create_render_passes(Vulkan_Context &c);

// A linear scan with an exact, case-sensitive name match over the enumerated extension list.
static bool has_extension(const std::vector<VkExtensionProperties> &list, const char *name) {
    for (const VkExtensionProperties &e : list)
        if (strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Lowest memory type index whose flags hold all of `required` and none of `forbidden`.
static bool find_memory_type(const VkPhysicalDeviceMemoryProperties &p, VkMemoryPropertyFlags required,
                             VkMemoryPropertyFlags forbidden, u32 *index) {
    // Types are tried in index order and the first match wins. Example for the cpu role: a type
    // with host-visible, host-coherent and host-cached set qualifies unless it also carries the
    // device-coherent bit listed as forbidden. When none fits, false is returned and *index is
    // left as it was.
    for (u32 i = 0; i < p.memoryTypeCount; i++) {
        VkMemoryPropertyFlags f = p.memoryTypes[i].propertyFlags;
        if ((f & required) == required && (f & forbidden) == 0) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Allocation callbacks, the loader, layers and extensions, the instance and its debug callback.
static bool create_instance(Vulkan_Context &c) {
    // Host allocations go through our callbacks.
    vulkan_allocation_callbacks = {};
    // pUserData is set to the context, though none of the three callbacks reads it.
    vulkan_allocation_callbacks.pUserData = &c;
    vulkan_allocation_callbacks.pfnAllocation = vulkan_allocate;
    vulkan_allocation_callbacks.pfnReallocation = vulkan_reallocate;
    vulkan_allocation_callbacks.pfnFree = vulkan_free;
    // Set before anything else so that instance creation already goes through these callbacks and
    // shutdown_vulkan destroys every object with the same ones.
    c.vk_allocator = &vulkan_allocation_callbacks;

    // Without the loader nothing below can run; init_vulkan then calls shutdown_vulkan, which
    // finds no instance or device and only resets the record.
    if (!load_vulkan_loader()) {
        VK_ERROR("could not load the Vulkan loader \"libvulkan.so.1\"\n");
        return false;
    }

    // The loader reads every layer's manifest on each call: only a run that may use one asks.
    u32 count = 0;
    // With validation off the layer list stays empty, so the search below finds nothing and no
    // layer is enabled.
    if (app.render_options.validation) {
        vkl.vkEnumerateInstanceLayerProperties(&count, nullptr);
        c.available_layers.resize(count);
        vkl.vkEnumerateInstanceLayerProperties(&count, c.available_layers.data());
        c.available_layers.resize(count);
        // count is shared with the extension query below, which must start from zero so that its
        // first call only asks for the size.
        count = 0;
    }
    // Two-call pattern: the first call reports the count, the second fills the vector, and the
    // last resize trims it if the driver returned fewer entries the second time.
    vkl.vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    c.available_extensions.resize(count);
    vkl.vkEnumerateInstanceExtensionProperties(nullptr, &count, c.available_extensions.data());
    c.available_extensions.resize(count);
    VK_LOG("Available layers:");
    for (const VkLayerProperties &l : c.available_layers) VK_LOG(" - %s (%u)\n", l.layerName, l.specVersion);
    VK_LOG("Available extensions:\n");
    for (const VkExtensionProperties &e : c.available_extensions)
        VK_LOG(" - %s (%u)\n", e.extensionName, e.specVersion);

    // The validation layer when present and asked for (--validation, debug builds, tests): a
    // player's run does not pay for it.
    std::vector<const char *> layers;
    // At most one layer is ever enabled; the loop stops at the first match and only when
    // validation was asked for.
    for (const VkLayerProperties &l : c.available_layers) {
        if (app.render_options.validation && strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0) {
            layers.push_back("VK_LAYER_KHRONOS_validation");
            break;
        }
    }
    // validation_enabled records whether the layer was found, not merely requested, so later
    // checks reflect what is really loaded.
    c.validation_enabled = !layers.empty();
    // With the layer comes its synchronization checks: a hazard fails a test like any other error.
    bool validation_features = false;
    if (c.validation_enabled) {
        u32 n = 0;
        // The validation-features extension comes from the layer, not the driver, so it is looked
        // for in the layer's own extension list and appended below without checking
        // available_extensions.
        vkl.vkEnumerateInstanceExtensionProperties("VK_LAYER_KHRONOS_validation", &n, nullptr);
        std::vector<VkExtensionProperties> layer_extensions(n);
        vkl.vkEnumerateInstanceExtensionProperties("VK_LAYER_KHRONOS_validation", &n, layer_extensions.data());
        layer_extensions.resize(n);
        validation_features = has_extension(layer_extensions, "VK_EXT_validation_features");
    }
    VK_LOG("Using layers:\n");
    for (const char *l : layers) VK_LOG(" - %s\n", l);

    // Debug report, the window system's surface extensions, debug utils; one that is not
    // available is left out.
    std::vector<const char *> wanted = {"VK_EXT_debug_report"};
    // The window system's surface extensions sit between debug report and debug utils; all of them
    // go through the same availability filter.
    for (const char *e : platform_vulkan_instance_extensions()) wanted.push_back(e);
    wanted.push_back("VK_EXT_debug_utils");
    std::vector<const char *> extensions;
    // A missing extension is dropped instead of failing instance creation, so the flags set in the
    // next loop, debug_report and debug_utils_enabled, are what later code tests rather than
    // assuming the extension is there.
    for (const char *e : wanted) {
        if (has_extension(c.available_extensions, e)) extensions.push_back(e);
        else VK_LOG("instance extension %s is not available; left out\n", e);
    }
    if (validation_features) extensions.push_back("VK_EXT_validation_features");
    bool debug_report = false;
    VK_LOG("Using extensions:\n");
    for (const char *e : extensions) {
        VK_LOG(" - %s\n", e);
        if (strcmp(e, "VK_EXT_debug_report") == 0) debug_report = true;
        if (strcmp(e, "VK_EXT_debug_utils") == 0) c.debug_utils_enabled = true;
    }

    VkApplicationInfo app_info = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app_info.pApplicationName = "Morvane";
    app_info.applicationVersion = 1;
    app_info.pEngineName = "No-engine";
    app_info.engineVersion = 1;
    // apiVersion asks for the Vulkan 1.2 core; the other fields only label the application and
    // engine for the driver.
    app_info.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo instance_info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app_info;
    instance_info.enabledLayerCount = (u32)layers.size();
    instance_info.ppEnabledLayerNames = layers.data();
    instance_info.enabledExtensionCount = (u32)extensions.size();
    instance_info.ppEnabledExtensionNames = extensions.data();
    // The features struct is always built but chained into pNext only when the layer offers the
    // extension, so without it vkCreateInstance never sees the struct. synchronization must stay
    // alive until the create call returns, since features points at it.
    const VkValidationFeatureEnableEXT synchronization = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features = {VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &synchronization;
    if (validation_features) {
        instance_info.pNext = &features;
        VK_LOG("synchronization validation on\n");
    }
    // On failure the handle is cleared so shutdown_vulkan skips vkDestroyInstance; the loader
    // table vkl stays filled for a later attempt.
    VkResult result = vkl.vkCreateInstance(&instance_info, c.vk_allocator, &c.instance);
    if (result != VK_SUCCESS) {
        c.instance = VK_NULL_HANDLE;
        VK_LOG("create instance result: %s\n", vk_result_name(result));
        VK_ERROR("could not create the Vulkan instance\n");
        return false;
    }

    load_instance_commands(c.instance);
    // The report callback is made only when its extension was enabled and its entry point was
    // found; it asks for information, warnings, performance warnings and errors, and
    // vulkan_debug_callback picks the log level per report.
    if (debug_report && vki.vkCreateDebugReportCallbackEXT) {
        VkDebugReportCallbackCreateInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_REPORT_CALLBACK_CREATE_INFO_EXT};
        info.flags = VK_DEBUG_REPORT_INFORMATION_BIT_EXT | VK_DEBUG_REPORT_WARNING_BIT_EXT |
                     VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT | VK_DEBUG_REPORT_ERROR_BIT_EXT;
        info.pfnCallback = vulkan_debug_callback;
        info.pUserData = &c;
        vki.vkCreateDebugReportCallbackEXT(c.instance, &info, c.vk_allocator, &c.debug_report_callback);
    }
    VK_LOG("create instance result: %s\n", vk_result_name(result));
    return true;
}

// The first physical device, its sample count and the three memory types the blocks use.
static bool choose_physical_device(Vulkan_Context &c) {
    // With no physical device init fails here; otherwise devices[0] is taken whatever its type,
    // without comparing devices.
    u32 count = 0;
    vki.vkEnumeratePhysicalDevices(c.instance, &count, nullptr);
    if (count == 0) {
        VK_ERROR("no Vulkan physical device found\n");
        return false;
    }
    std::vector<VkPhysicalDevice> devices(count);
    vki.vkEnumeratePhysicalDevices(c.instance, &count, devices.data());
    c.physical_device = devices[0];
    vki.vkGetPhysicalDeviceProperties(c.physical_device, &c.physical_device_props);
    // Only the first queue family is read, the family 0 that create_device takes its queue from
    // and init_surface checks for presentation. When the driver reports no family,
    // timestamp_valid_bits becomes 0.
    u32 family_count = 1;
    VkQueueFamilyProperties family = {};
    vki.vkGetPhysicalDeviceQueueFamilyProperties(c.physical_device, &family_count, &family);
    c.timestamp_valid_bits = family_count ? family.timestampValidBits : 0;
    VkPhysicalDeviceFeatures available_features = {};
    vki.vkGetPhysicalDeviceFeatures(c.physical_device, &available_features);
    vki.vkGetPhysicalDeviceMemoryProperties(c.physical_device, &c.memory_properties);
    VK_LOG("physical device: %p : %s\n", (void *)c.physical_device, c.physical_device_props.deviceName);
    for (u32 i = 0; i < c.memory_properties.memoryTypeCount; i++)
        VK_LOG(" -  memory %u: %s\n", i, memory_type_text(c.memory_properties.memoryTypes[i]).c_str());
    // The quality settings are derived from the user's options, the device type, its limits and
    // whether anisotropic filtering exists; SAMPLE_COUNT is copied out because the render passes
    // and render targets read it from there.
    c.quality = resolve_render_quality(app.render_options, c.physical_device_props.deviceType,
                                       c.physical_device_props.limits, available_features.samplerAnisotropy);
    c.SAMPLE_COUNT = c.quality.samples;
    VK_LOG("quality: %s%s, render scale %g, %d samples, shadow map %u, anisotropy %g\n",
           quality_preset_name(c.quality.preset),
           app.render_options.quality < 0 && c.physical_device_props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU
               ? " (software device)" : "",
           (f64)c.quality.render_scale, (int)c.SAMPLE_COUNT, c.quality.shadow_map_size, (f64)c.quality.anisotropy);

    // All three roles must find a type or init fails. The same index may serve more than one role:
    // on a device whose first device-local type is also host-visible and coherent, gpu and shared
    // both get it.
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    struct {
        const char *name;
        VkMemoryPropertyFlags required, forbidden;
        u32 *index;
    } choices[] = {
        {"cpu", host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD,
         &c.memory_types.cpu_memory},
        {"gpu", VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, &c.memory_types.gpu_memory},
        {"shared", VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | host, 0, &c.memory_types.shared_memory},
    };
    for (auto &choice : choices) {
        if (!find_memory_type(c.memory_properties, choice.required, choice.forbidden, choice.index)) {
            VK_ERROR("no memory type fits %s memory\n", choice.name);
            return false;
        }
        VK_LOG("%s memory: %u, %s\n", choice.name, *choice.index,
               memory_type_text(c.memory_properties.memoryTypes[*choice.index]).c_str());
    }
    return true;
}

// The device with the swapchain and extended-dynamic-state extensions, its commands and queue.
static bool create_device(Vulkan_Context &c) {
    // The extension list is only logged; the two extensions below are requested unconditionally,
    // so a device that lacks either makes vkCreateDevice fail and init stop.
    u32 count = 0;
    vki.vkEnumerateDeviceExtensionProperties(c.physical_device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> device_extensions(count);
    vki.vkEnumerateDeviceExtensionProperties(c.physical_device, nullptr, &count, device_extensions.data());
    device_extensions.resize(count);
    VK_LOG("Allowed device extensions:");
    for (const VkExtensionProperties &e : device_extensions) VK_LOG(" - %s (%u)", e.extensionName, e.specVersion);

    // One queue from family 0; the priority variable must outlive the vkCreateDevice call because
    // queue_info points at it.
    f32 priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = 0;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    const char *device_extension_names[] = {"VK_KHR_swapchain", "VK_EXT_extended_dynamic_state"};
    // Chained through pNext so that extended dynamic state, which the extension alone does not
    // switch on, is enabled as a feature.
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamic_state = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
    dynamic_state.extendedDynamicState = VK_TRUE;
    // Only the features set in this struct are enabled on the device; anything else a pipeline
    // relies on has to be added here.
    VkPhysicalDeviceFeatures features = {};
    features.fillModeNonSolid = VK_TRUE;
    features.samplerAnisotropy = c.quality.anisotropy > 0 ? VK_TRUE : VK_FALSE; // only where the device has it
    VkDeviceCreateInfo device_info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.pNext = &dynamic_state;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 2;
    device_info.ppEnabledExtensionNames = device_extension_names;
    device_info.pEnabledFeatures = &features;
    VkResult result = vki.vkCreateDevice(c.physical_device, &device_info, c.vk_allocator, &c.device);
    if (result != VK_SUCCESS) {
        // The handle is cleared so that shutdown_vulkan skips the whole device teardown.
        c.device = VK_NULL_HANDLE;
        VK_ERROR("could not create device with error %s\n", vk_result_name(result));
        return false;
    }
    VK_LOG("vkCreateDevice successful");

    // Device commands can be loaded only now; graphics_queue is queue 0 of family 0, the one queue
    // every submit and present in this file uses while holding sync.mutex_queue.
    load_device_commands(c.instance, c.device);
    vkd.vkGetDeviceQueue(c.device, 0, 0, &c.graphics_queue);
    return true;
}

// The five memory blocks, mapped where the host writes them, and their sub-allocators.
static bool create_memory_blocks(Vulkan_Context &c) {
    // The staging block reuses the cpu memory type and the frame block the shared type; the gpu
    // block has no pointer because it is never mapped.
    struct Block {
        VkDeviceMemory *memory;
        u64 size;
        u32 type;
        const char *name;
        void **ptr;
    } blocks[] = {
        {&c.memory.cpu_memory, c.CPU_MEMORY_SIZE, c.memory_types.cpu_memory, "cpu", &c.memory_ptrs.cpu_memory},
        {&c.memory.gpu_memory, c.GPU_MEMORY_SIZE, c.memory_types.gpu_memory, "gpu", nullptr},
        {&c.memory.shared_memory, c.SHARED_MEMORY_SIZE, c.memory_types.shared_memory, "shared",
         &c.memory_ptrs.shared_memory},
        {&c.memory.staging_memory, c.STAGING_MEMORY_SIZE, c.memory_types.cpu_memory, "staging",
         &c.memory_ptrs.staging_memory},
        {&c.memory.frame_memory, c.FRAME_MEMORY_SIZE, c.memory_types.shared_memory, "frame",
         &c.memory_ptrs.frame_memory},
    };
    // All five blocks are allocated before any is mapped; a failure returns at once, and
    // shutdown_vulkan, called by init_vulkan, frees whichever blocks already hold a handle.
    for (Block &b : blocks) {
        VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = b.size;
        info.memoryTypeIndex = b.type;
        VkResult result = vkd.vkAllocateMemory(c.device, &info, c.vk_allocator, b.memory);
        if (result != VK_SUCCESS) {
            *b.memory = VK_NULL_HANDLE;
            VK_ERROR("could not allocate %s memory %s", b.name, vk_result_name(result));
            return false;
        }
    }
    for (Block &b : blocks) {
        if (!b.ptr) continue;
        // Each host-written block is mapped once, whole, and stays mapped until vkFreeMemory in
        // shutdown_vulkan; the cpu and shared types include host-coherent, so writes through these
        // pointers need no flush.
        VkResult result = vkd.vkMapMemory(c.device, *b.memory, 0, VK_WHOLE_SIZE, 0, b.ptr);
        if (result != VK_SUCCESS) {
            *b.ptr = nullptr;
            VK_ERROR("could not map %s memory %s", b.name, vk_result_name(result));
            return false;
        }
    }

    // The cpu, staging and frame blocks get linear allocators, reset as a whole, as
    // release_upload_staging does for staging; the gpu and shared blocks get free lists, which
    // textures draw from and return single ranges to.
    init_linear_allocator(c.allocators.cpu, c.memory.cpu_memory, c.memory_ptrs.cpu_memory, c.CPU_MEMORY_SIZE, "CPU");
    init_free_list(c.allocators.gpu, c.memory.gpu_memory, nullptr, c.GPU_MEMORY_SIZE, "GPU");
    init_free_list(c.allocators.shared, c.memory.shared_memory, c.memory_ptrs.shared_memory, c.SHARED_MEMORY_SIZE,
                   "Shared");
    init_linear_allocator(c.allocators.staging, c.memory.staging_memory, c.memory_ptrs.staging_memory,
                          c.STAGING_MEMORY_SIZE, "Staging");
    init_linear_allocator(c.allocators.frame, c.memory.frame_memory, c.memory_ptrs.frame_memory, c.FRAME_MEMORY_SIZE,
                          "Frame");
    return true;
}

// The main thread's command and descriptor pools and the start-up command buffer.
static bool create_main_thread_pools(Vulkan_Context &c) {
    // vk_thread is set before the pool check so start-up code on this thread already uses
    // main_thread's pools; on failure shutdown_vulkan destroys whichever pool exists and clears
    // vk_thread.
    c.main_thread = create_per_thread_resources();
    vk_thread = &c.main_thread;
    if (!c.main_thread.command_pool || !c.main_thread.descriptor_pool) {
        VK_ERROR("could not create the command and descriptor pools\n");
        return false;
    }
    VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    buffer_info.commandPool = c.main_thread.command_pool;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    // The start-up command buffer comes from main_thread's pool; shutdown_vulkan frees it before
    // destroying that pool.
    if (vkd.vkAllocateCommandBuffers(c.device, &buffer_info, &c.command_buffer) != VK_SUCCESS) {
        c.command_buffer = VK_NULL_HANDLE;
        VK_ERROR("could not allocate the start-up command buffer\n");
        return false;
    }
    return true;
}

// The window's surface, presentation support, its capabilities, format and present modes.
static bool init_surface(Vulkan_Context &c) {
    c.surface = (VkSurfaceKHR)(uintptr_t)platform_create_vulkan_surface(c.instance);
    if (!c.surface) {
        VK_ERROR("could not create a surface for the window\n");
        return false;
    }
    VkBool32 supported = VK_FALSE;
    // Presentation support is checked only for family 0, the family of the single device queue; a
    // device that cannot present from it fails init rather than being searched for another family.
    vki.vkGetPhysicalDeviceSurfaceSupportKHR(c.physical_device, 0, c.surface, &supported);
    if (!supported) {
        VK_ERROR("physical device doesn't support specified surface\n");
        return false;
    }

    vk_check(vki.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.physical_device, c.surface, &c.surface_capabilities),
             "read the surface");
    VK_LOG("surface capabilities: %s\n", surface_capabilities_text(c.surface_capabilities).c_str());
    u32 count = 0;
    vki.vkGetPhysicalDeviceSurfaceFormatsKHR(c.physical_device, c.surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vki.vkGetPhysicalDeviceSurfaceFormatsKHR(c.physical_device, c.surface, &count, formats.data());
    formats.resize(count);
    if (formats.empty()) {
        VK_ERROR("the surface reports no formats\n");
        return false;
    }
    // Starts from the first reported format and replaces it with the first 8-bit UNORM RGBA or
    // BGRA entry in the list. Example: a list of B8G8R8A8_SRGB then B8G8R8A8_UNORM selects the
    // second; a list with neither UNORM form keeps the first entry.
    c.surface_format = formats[0];
    for (const VkSurfaceFormatKHR &f : formats) {
        VK_LOG("surface format: %s\n", surface_format_text(f).c_str());
        if (f.format == VK_FORMAT_R8G8B8A8_UNORM || f.format == VK_FORMAT_B8G8R8A8_UNORM) {
            c.surface_format = f;
            break;
        }
    }
    VK_LOG("selected swapchain format : %s\n", surface_format_text(c.surface_format).c_str());
    // The composition format is always an 8-bit sRGB format, with the channel order of the
    // swapchain when it is one of the four 8-bit forms; composition_copies is true only in those
    // four cases.
    switch (c.surface_format.format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB: c.composition_format = VK_FORMAT_B8G8R8A8_SRGB; c.composition_copies = true; break;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB: c.composition_format = VK_FORMAT_R8G8B8A8_SRGB; c.composition_copies = true; break;
    default:
        c.composition_format = VK_FORMAT_R8G8B8A8_SRGB;
        c.composition_copies = false;
        VK_LOG("the swapchain's format is not 8-bit RGBA or BGRA: the frame is blitted\n");
        break;
    }
    // COLOR_FRAMEBUFFER_FORMAT must be set here, before create_render_passes reads it for the
    // geometry and resolve passes.
    c.COLOR_FRAMEBUFFER_FORMAT = c.composition_format;
    count = 0;
    // present_modes is the list create_swapchain and next_present_mode check a requested mode
    // against.
    vki.vkGetPhysicalDeviceSurfacePresentModesKHR(c.physical_device, c.surface, &count, nullptr);
    c.present_modes.resize(count);
    vki.vkGetPhysicalDeviceSurfacePresentModesKHR(c.physical_device, c.surface, &count, c.present_modes.data());
    c.present_modes.resize(count);
    return true;
}

static bool init_steps(Vulkan_Context &c) {
    // The order is required: memory blocks need the device, the pools use vk->device, and the
    // render passes need the sample count from choose_physical_device and the formats from
    // init_surface.
    if (!create_instance(c) || !choose_physical_device(c) || !create_device(c) || !create_memory_blocks(c) ||
        !create_main_thread_pools(c) || !init_surface(c) || !create_render_passes(c))
        return false;
    // create_swapchain may replace the default with FIFO when the surface does not offer it.
    c.current_present_mode = c.DEFAULT_PRESENT_MODE;
    // The swapchain result is not checked: a failed or skipped creation leaves
    // swapchain.initialized false, and the first acquire then reports Stale so the caller rebuilds
    // it.
    create_swapchain(c.current_present_mode);
    return true;
}

// The GPU side of the asset loaders (assets cannot reach up to the device themselves).
static const Log_Section LOG_SECTION_STBI = {"STBI"};

// Asset loaders check this before using the other hooks; it is false until init_vulkan has made a
// device and again after shutdown_vulkan.
static bool asset_device_ready() { return vk && vk->device; }

static bool create_texture_asset(std::string_view name, std::string_view label, const u8 *pixels, u32 width, u32 height,
                                 const Texture_Config &config, Asset<Texture> *out) {
    // With auto_mipmap the whole chain is made on the CPU and uploaded; otherwise only one level
    // exists.
    u32 mip_count = config.auto_mipmap ? mip_level_count(width, height) : 1;
    bool created = false;
    Texture texture = create_texture(&vk->allocators.gpu, width, height, (VkFormat)config.format, mip_count,
                                     VK_IMAGE_ASPECT_COLOR_BIT,
                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                         VK_IMAGE_USAGE_SAMPLED_BIT,
                                     &created);
    if (!created) {
        log_section(LOG_SECTION_STBI, LOG_ERROR, "could not create texture");
        return false;
    }
    std::vector<u8> chain;
    // Four bytes per pixel, computed in 64 bits so that a large image's byte count cannot overflow
    // a 32-bit product.
    texture.cpu_data = {pixels, (u64)width * (u64)height * 4, 1};
    if (mip_count > 1) {
        // chain holds the base level at its front, copied from pixels, followed by the smaller
        // levels; fill_mip_chain receives the whole buffer and whether the format is sRGB.
        chain.resize(mip_chain_size(width, height, mip_count));
        memcpy(chain.data(), pixels, texture.cpu_data.size);
        fill_mip_chain(chain.data(), width, height, mip_count, config.format == VK_FORMAT_R8G8B8A8_SRGB);
        texture.cpu_data = {chain.data(), chain.size(), mip_count};
    }
    bool uploaded = upload_texture(texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // chain is also freed when this function returns, so clearing cpu_data keeps the stored asset
    // from pointing at either buffer.
    texture.cpu_data = {}; // the caller frees the pixels; nothing reads them after the upload
    if (!uploaded) {
        // The image is returned to the same gpu free list it was created from.
        destroy_texture(texture, &vk->allocators.gpu);
        log_section(LOG_SECTION_STBI, LOG_ERROR, "could not upload texture");
        return false;
    }
    set_object_name(VK_OBJECT_TYPE_IMAGE, texture.handle, label);
    *out = add_asset<Texture>(name, texture);
    return true;
}

// When upload_mesh fails nothing is registered and false is returned.
static bool create_mesh_asset(std::string_view name, const Vertex *vertices, u64 vertex_count, const u32 *indices,
                              u64 index_count, Asset<Mesh> *out) {
    bool uploaded = false;
    Mesh mesh = upload_mesh(vertices, vertex_count, indices, index_count, name, &uploaded);
    if (!uploaded) return false;
    *out = add_asset<Mesh>(name, mesh);
    return true;
}

// Calling this on a context that already has an instance tears that context down first. vk is set
// before the steps run because the helpers reach the context only through vk. The asset hooks are
// installed first, but asset_device_ready reports false until a device exists. On failure
// shutdown_vulkan resets the record, and since vk pointed at it, vk ends up null.
bool init_vulkan(Vulkan_Context &context) {
    if (context.instance) shutdown_vulkan(context);
    vk = &context;
    asset_gpu_hooks.device_ready = asset_device_ready;
    asset_gpu_hooks.create_texture_from_pixels = create_texture_asset;
    asset_gpu_hooks.create_mesh = create_mesh_asset;
    if (init_steps(context)) return true;
    shutdown_vulkan(context);
    return false;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Render passes
// ---------------------------------------------------------------------------------------------

static VkAttachmentDescription attachment(VkFormat format, VkSampleCountFlagBits samples, VkAttachmentLoadOp load,
                                          VkAttachmentStoreOp store, VkImageLayout initial, VkImageLayout final) {
    // Stencil is don't-care for load and store: none of these passes keeps stencil data.
    VkAttachmentDescription a = {};
    a.format = format;
    a.samples = samples;
    a.loadOp = load;
    a.storeOp = store;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = initial;
    a.finalLayout = final;
    return a;
}

// The brace order follows VkSubpassDependency's fields: source subpass, destination subpass, the
// two stage masks, the two access masks, then flags.
static VkSubpassDependency dependency(u32 src, u32 dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                                      VkAccessFlags src_access, VkAccessFlags dst_access, VkDependencyFlags flags) {
    return {src, dst, src_stage, dst_stage, src_access, dst_access, flags};
}

// Makes a single-subpass pass. On failure it logs and returns VK_NULL_HANDLE, and
// create_render_passes checks all handles together at the end rather than after each call.
VkRenderPass make_render_pass(const std::vector<VkAttachmentDescription> &attachments, const VkSubpassDescription &subpass,
                              const std::vector<VkSubpassDependency> &dependencies, const char *name) {
    VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = (u32)attachments.size();
    info.pAttachments = attachments.data();
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = (u32)dependencies.size();
    info.pDependencies = dependencies.data();
    VkRenderPass pass = VK_NULL_HANDLE;
    VkResult result = vkd.vkCreateRenderPass(vk->device, &info, vk->vk_allocator, &pass);
    if (result != VK_SUCCESS) {
        VK_ERROR("could not create the %s render pass %s\n", name, vk_result_name(result));
        return VK_NULL_HANDLE;
    }
    set_object_name(VK_OBJECT_TYPE_RENDER_PASS, pass, name);
    return pass;
}

// pAttachments points into the initializer list's backing array, which lives until the full call
// expression ends, so it is valid during vkCreateFramebuffer. The views must be given in the
// pass's attachment order, e.g. colour then depth for the geometry pass.
VkFramebuffer make_framebuffer(VkRenderPass pass, std::initializer_list<VkImageView> views, VkExtent2D extent,
                               const std::string &name) {
    VkFramebufferCreateInfo info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = pass;
    info.attachmentCount = (u32)views.size();
    info.pAttachments = views.begin();
    info.width = extent.width;
    info.height = extent.height;
    info.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (vkd.vkCreateFramebuffer(vk->device, &info, vk->vk_allocator, &fb) != VK_SUCCESS) {
        VK_ERROR("could not create the framebuffer %s\n", name.c_str());
        return VK_NULL_HANDLE;
    }
    set_object_name(VK_OBJECT_TYPE_FRAMEBUFFER, fb, name);
    return fb;
}

// Reads go through c and writes through vk; init_steps is the caller and init_vulkan set vk to
// that same context, so both name one object.
static bool create_render_passes(Vulkan_Context &c) {
    const VkImageLayout undefined = VK_IMAGE_LAYOUT_UNDEFINED;
    const VkImageLayout color_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkImageLayout depth_layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    const VkAttachmentLoadOp clear = VK_ATTACHMENT_LOAD_OP_CLEAR, load = VK_ATTACHMENT_LOAD_OP_LOAD,
                             load_dont_care = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    const VkAttachmentStoreOp store = VK_ATTACHMENT_STORE_OP_STORE, store_dont_care = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    const VkPipelineStageFlags bottom = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                               early = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT,
                               color_output = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    const VkAccessFlags memory_read = VK_ACCESS_MEMORY_READ_BIT,
                        depth_rw = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                   VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                        color_rw = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    const VkDependencyFlags by_region = VK_DEPENDENCY_BY_REGION_BIT;
    const VkFormat color = c.COLOR_FRAMEBUFFER_FORMAT, depth = c.DEPTH_FRAMEBUFFER_FORMAT;
    const VkSampleCountFlagBits samples = c.SAMPLE_COUNT, one = VK_SAMPLE_COUNT_1_BIT;

    {
        // Shadow pass: one single-sample depth attachment, cleared and stored, ending in the
        // depth-attachment layout; the external dependency holds depth reads and writes at early
        // fragment tests until earlier memory reads are done.
        VkAttachmentReference depth_ref = {0, depth_layout};
        VkSubpassDescription subpass = {};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.pDepthStencilAttachment = &depth_ref;
        vk->shadow_render_pass = make_render_pass(
            {attachment(depth, one, clear, store, undefined, depth_layout)}, subpass,
            {dependency(VK_SUBPASS_EXTERNAL, 0, bottom, early, memory_read, depth_rw, by_region)}, "Shadow render pass");
    }
    {
        // Geometry pass: colour at index 0 and depth at index 1, both at SAMPLE_COUNT, both
        // cleared and stored so that the resolve or composition step can read the result.
        VkAttachmentReference color_ref = {0, color_layout};
        VkAttachmentReference depth_ref = {1, depth_layout};
        VkSubpassDescription subpass = {};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &color_ref;
        subpass.pDepthStencilAttachment = &depth_ref;
        vk->geometry_render_pass = make_render_pass(
            {attachment(color, samples, clear, store, undefined, color_layout),
             attachment(depth, samples, clear, store, undefined, depth_layout)},
            subpass,
            {dependency(VK_SUBPASS_EXTERNAL, 0, bottom, color_output, memory_read, color_rw, by_region),
             dependency(VK_SUBPASS_EXTERNAL, 0, bottom, early, memory_read, depth_rw, by_region)},
            "Geometry render pass");
    }
    // A resolve needs a multisampled source; with one sample the geometry target is read as it is.
    if (samples != one) {
        // The multisampled colour is loaded as the geometry pass left it, in colour-attachment
        // layout, and dropped afterwards; only the single-sample resolve target at index 1 is
        // stored. The outgoing dependency makes later colour work wait for the resolve writes.
        VkAttachmentReference color_ref = {0, color_layout};
        VkAttachmentReference resolve_ref = {1, color_layout};
        VkSubpassDescription subpass = {};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &color_ref;
        subpass.pResolveAttachments = &resolve_ref;
        vk->resolve_render_pass = make_render_pass(
            {attachment(color, samples, load, store_dont_care, color_layout, color_layout),
             attachment(color, one, load_dont_care, store, undefined, color_layout)},
            subpass,
            {dependency(VK_SUBPASS_EXTERNAL, 0, color_output, color_output, color_rw, color_rw, by_region),
             dependency(0, VK_SUBPASS_EXTERNAL, color_output, color_output, color_rw, color_rw, 0)},
            "Resolve render pass");
    }
    {
        // The composition attachment is loaded, not cleared, and starts in colour-attachment
        // layout, so its image must already hold content in that layout when the pass begins; it
        // ends in the same layout.
        VkAttachmentReference color_ref = {0, color_layout};
        VkSubpassDescription subpass = {};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &color_ref;
        vk->composition_render_pass = make_render_pass(
            {attachment(c.composition_format, one, load, store, color_layout, color_layout)},
            subpass, {dependency(0, VK_SUBPASS_EXTERNAL, color_output, color_output, color_rw, color_rw, 0)},
            "Composition render pass");
    }
    // The resolve pass may be null only when rendering uses one sample.
    return c.shadow_render_pass && c.geometry_render_pass && (c.resolve_render_pass || samples == one) &&
           c.composition_render_pass;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Per-thread resources
// ---------------------------------------------------------------------------------------------

Vulkan_Per_Thread create_per_thread_resources() {
    // The reset flag lets one command buffer be reset on its own, as acquire_swapchain_image does;
    // the free flag on the descriptor pool lets destroy_texture return single sets. A creation
    // that fails leaves a null handle, which the caller checks.
    VK_LOG("Creating per-thread resources...");
    Vulkan_Per_Thread r;
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = 0;
    if (vkd.vkCreateCommandPool(vk->device, &pool_info, vk->vk_allocator, &r.command_pool) != VK_SUCCESS)
        r.command_pool = VK_NULL_HANDLE;

    const VkDescriptorType types[] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,       VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
        VK_DESCRIPTOR_TYPE_SAMPLER,              VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,        VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT,
    };
    VkDescriptorPoolSize sizes[std::size(types)];
    // Each listed descriptor type gets the same count of 100 in the pool.
    for (size_t i = 0; i < std::size(types); i++) sizes[i] = {types[i], 100};
    VkDescriptorPoolCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT | VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
    info.maxSets = 10000;
    info.poolSizeCount = (u32)std::size(sizes);
    info.pPoolSizes = sizes;
    if (vkd.vkCreateDescriptorPool(vk->device, &info, vk->vk_allocator, &r.descriptor_pool) != VK_SUCCESS)
        r.descriptor_pool = VK_NULL_HANDLE;
    return r;
}

// Destroying each pool also releases the buffers and sets allocated from it. vk_thread is cleared
// if it pointed here, and zeroing the record makes a second call do nothing.
void destroy_per_thread_resources(Vulkan_Per_Thread &r) {
    if (r.descriptor_pool) vkd.vkDestroyDescriptorPool(vk->device, r.descriptor_pool, vk->vk_allocator);
    if (r.command_pool) vkd.vkDestroyCommandPool(vk->device, r.command_pool, vk->vk_allocator);
    if (vk_thread == &r) vk_thread = nullptr;
    r = {};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Swapchain
// ---------------------------------------------------------------------------------------------

static VkExtent2D swapchain_extent() {
    VkSurfaceCapabilitiesKHR &caps = vk->surface_capabilities;
    if (caps.currentExtent.width != 0xFFFFFFFF) return caps.currentExtent;
    // The window system leaves the size to the swapchain: take the window's.
    s64 left, top, width = 0, height = 0;
    platform_get_client_rect(&left, &top, &width, &height);
    VkExtent2D e = {(u32)width, (u32)height};
    // Example: a 5000x100 window with a maximum extent of 4096x4096 and a minimum of 1x1 gives
    // 4096x100.
    e.width = std::clamp(e.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    e.height = std::clamp(e.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    // Storing the chosen size makes later reads, in create_swapchain and present_clear_frame, see
    // it until the capabilities are read again.
    caps.currentExtent = e;
    return e;
}

void create_swapchain(VkPresentModeKHR present_mode) {
    Vulkan_Context &c = *vk;
    const VkSurfaceCapabilitiesKHR &caps = c.surface_capabilities;
    VkExtent2D extent = swapchain_extent();
    if (extent.width == 0 || extent.height == 0) return; // minimised: the next acquire rebuilds it
    // At least 3 images, or minImageCount itself when it is 4 or more, then capped by
    // maxImageCount where 0 means no limit. Examples: min 2 and max 8 gives 3; min 2 and max 2
    // gives 2; min 5 gives 5.
    u32 image_count = caps.minImageCount >= 4 ? caps.minImageCount : 3;
    if (caps.maxImageCount != 0 && image_count > caps.maxImageCount) image_count = caps.maxImageCount;
    bool mode_supported = false;
    // A mode not in present_modes falls back to FIFO, which Vulkan requires every surface to
    // support.
    for (VkPresentModeKHR m : c.present_modes) mode_supported |= m == present_mode;
    if (!mode_supported) {
        VK_LOG("present mode %s is not supported by the surface; using FIFO\n", present_mode_name(present_mode));
        present_mode = VK_PRESENT_MODE_FIFO_KHR;
    }
    // What the palette shows is the mode really in use.
    c.current_present_mode = present_mode;

    VkSwapchainCreateInfoKHR info = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = c.surface;
    info.minImageCount = image_count;
    info.imageFormat = c.surface_format.format;
    info.imageColorSpace = c.surface_format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT; // the frame is blitted in, never rendered into
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = present_mode;
    info.clipped = VK_TRUE;
    // On failure the swapchain stays uninitialized, and the next acquire reports Stale so the
    // caller tries again.
    VkResult result = vkd.vkCreateSwapchainKHR(c.device, &info, c.vk_allocator, &c.swapchain.handle);
    if (result != VK_SUCCESS) {
        c.swapchain.handle = VK_NULL_HANDLE;
        VK_ERROR("could not create the swapchain %s\n", vk_result_name(result));
        return;
    }
    u32 count = 0;
    // Two-call pattern again; the swapchain may hold more images than minImageCount asked for, so
    // the count comes from the driver.
    vk_check(vkd.vkGetSwapchainImagesKHR(c.device, c.swapchain.handle, &count, nullptr), "count the swapchain images");
    c.swapchain.images.resize(count);
    vk_check(vkd.vkGetSwapchainImagesKHR(c.device, c.swapchain.handle, &count, c.swapchain.images.data()),
             "get the swapchain images");
    c.swapchain.images.resize(count);
    // initialized is set only once the image list is known, since acquire and present_clear_frame
    // index into it.
    c.swapchain.initialized = true;
    for (u32 i = 0; i < count; i++)
        set_object_name(VK_OBJECT_TYPE_IMAGE, c.swapchain.images[i], "Swapchain image " + std::to_string(i));
}

void destroy_swapchain() {
    Vulkan_Context &c = *vk;
    // Nothing to do when there is no swapchain, for instance after a creation skipped while
    // minimised.
    if (!c.swapchain.handle) return;
    {
        // Presentation of the old images must be over before they go.
        std::lock_guard lock(c.sync.mutex_queue);
        // Other threads submit to the same queue, and Vulkan requires access to a queue to be
        // externally synchronised, so the wait takes the queue mutex.
        vk_check(vkd.vkQueueWaitIdle(c.graphics_queue), "wait for the queue");
    }
    vkd.vkDestroySwapchainKHR(c.device, c.swapchain.handle, c.vk_allocator);
    c.swapchain.handle = VK_NULL_HANDLE;
    c.swapchain.images.clear();
    c.swapchain.initialized = false;
}

// Returns Acquired with fence and command buffer reset, Failed when nothing can be drawn, or Stale
// when the caller must recreate the swapchain. The wait for an image has no timeout, and only the
// ready semaphore is signalled, never a fence.
Acquire_Result acquire_swapchain_image(VkSemaphore *ready, VkFence is_rendering, VkCommandBuffer command_buffer) {
    Vulkan_Context &c = *vk;
    VkResult result = VK_ERROR_OUT_OF_DATE_KHR; // no swapchain yet (made while minimised): rebuild
    if (c.swapchain.initialized)
        result = vkd.vkAcquireNextImageKHR(c.device, c.swapchain.handle, UINT64_MAX, *ready, VK_NULL_HANDLE,
                                           &c.swapchain.current_image);
    if (result == VK_SUCCESS) {
        // The capabilities are re-read on each successful acquire so that recreate_swapchain and
        // swapchain_extent see a resize.
        vk_check(vki.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.physical_device, c.surface, &c.surface_capabilities),
                 "read the surface");
        // The fence is reset before the command buffer, and a failed fence reset skips the second
        // step; on the Stale and Failed paths both are left untouched.
        bool reset = vk_check(vkd.vkResetFences(c.device, 1, &is_rendering), "reset the frame's fence") &&
                     vk_check(vkd.vkResetCommandBuffer(command_buffer, 0), "reset the frame's command buffer");
        return reset ? Acquire_Result::Acquired : Acquire_Result::Failed;
    }
    if (result != VK_SUBOPTIMAL_KHR && result != VK_ERROR_OUT_OF_DATE_KHR) {
        // Device or surface lost: nothing can be drawn; the semaphore was not signalled.
        VK_ERROR("could not acquire a swapchain image %s\n", vk_result_name(result));
        return Acquire_Result::Failed;
    }
    // A suboptimal acquire has signalled the semaphore: a fresh one keeps the next acquire valid.
    vkd.vkDestroySemaphore(c.device, *ready, c.vk_allocator);
    // The semaphore is also replaced when the swapchain is out of date or missing; *ready receives
    // the new handle, so the caller's own slot now names it.
    vk_check(vkd.vkCreateSemaphore(c.device, &c.SemaphoreCreateInfo, c.vk_allocator, ready), "replace the acquire semaphore");
    return Acquire_Result::Stale;
}

// Returns false and keeps the old swapchain while the window is minimised; on true, current_image
// starts at 0 until the next acquire sets it.
bool recreate_swapchain() {
    Vulkan_Context &c = *vk;
    // The capabilities are read first so that swapchain_extent works from the current window size
    // instead of the one seen at the last acquire.
    vk_check(vki.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.physical_device, c.surface, &c.surface_capabilities),
             "read the surface");
    VkExtent2D extent = swapchain_extent();
    if (extent.width == 0 || extent.height == 0) return false; // minimised: keep the swapchain
    destroy_swapchain();
    create_swapchain(c.current_present_mode);
    c.swapchain.current_image = 0;
    return true;
}

// The submission waits on `wait` at wait_stage and signals `finished`, and the present waits on
// `finished`. It presents swapchain.current_image, so an acquire or present_clear_frame must have
// set that index first. Both happen under the queue mutex, which every submission in this file
// also takes, so no other submission from here lands between them.
Submit_Present_Result submit_and_present(VkCommandBuffer cb, VkSemaphore wait, VkPipelineStageFlags wait_stage,
                                         VkSemaphore finished, VkFence fence) {
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &wait;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &finished;
    VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &finished;
    present.swapchainCount = 1;
    present.pSwapchains = &vk->swapchain.handle;
    present.pImageIndices = &vk->swapchain.current_image;
    Submit_Present_Result r;
    {
        std::lock_guard lock(vk->sync.mutex_queue);
        r.submitted = vkd.vkQueueSubmit(vk->graphics_queue, 1, &submit, fence);
        // The present waits on what the submission signals: nothing to present without it.
        if (r.submitted == VK_SUCCESS) r.presented = vkd.vkQueuePresentKHR(vk->graphics_queue, &present);
    }
    // Caller receives both results unchanged; only real failures are logged here, and suboptimal
    // or out-of-date presents are left for the next acquire.
    if (r.submitted != VK_SUCCESS)
        VK_ERROR("could not submit the frame %s\n", vk_result_name(r.submitted));
    else if (r.presented != VK_SUCCESS && r.presented != VK_SUBOPTIMAL_KHR && r.presented != VK_ERROR_OUT_OF_DATE_KHR)
        // Out of date and suboptimal are not errors: the next acquire rebuilds the swapchain.
        VK_ERROR("could not present the frame %s\n", vk_result_name(r.presented));
    return r;
}

// True only for VK_SUCCESS: VK_SUBOPTIMAL_KHR, VK_TIMEOUT and other non-error codes are logged and
// count as failure, so callers that accept them test the raw result instead.
bool vk_check(VkResult result, const char *what) {
    if (result == VK_SUCCESS) return true;
    VK_ERROR("could not %s %s\n", what, vk_result_name(result));
    return false;
}

// Cycles IMMEDIATE, MAILBOX, FIFO and back, skipping modes not in supported. Example: from FIFO
// with supported {FIFO, MAILBOX}, IMMEDIATE is skipped and MAILBOX returned. Any other current
// mode, such as FIFO_RELAXED, is returned unchanged.
VkPresentModeKHR next_present_mode(VkPresentModeKHR current, const std::vector<VkPresentModeKHR> &supported) {
    // FIFO is always supported, so the walk ends there at the latest.
    VkPresentModeKHR mode = current;
    for (int step = 0; step < 3; step++) {
        switch (mode) {
        case VK_PRESENT_MODE_IMMEDIATE_KHR: mode = VK_PRESENT_MODE_MAILBOX_KHR; break;
        case VK_PRESENT_MODE_MAILBOX_KHR: mode = VK_PRESENT_MODE_FIFO_KHR; break;
        case VK_PRESENT_MODE_FIFO_KHR: mode = VK_PRESENT_MODE_IMMEDIATE_KHR; break;
        default: return current;
        }
        if (mode == VK_PRESENT_MODE_FIFO_KHR || std::find(supported.begin(), supported.end(), mode) != supported.end())
            return mode;
    }
    return VK_PRESENT_MODE_FIFO_KHR;
}

void present_clear_frame(Color color) {
    Vulkan_Context &c = *vk;
    VkFormat format = c.surface_format.format;
    bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    bool rgba = format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB;
    // Skipped when there is no swapchain, when the surface is not 8-bit RGBA or BGRA, or once the
    // fence exists, so a successful call runs at most once per context.
    if (!c.swapchain.initialized || c.first_frame_fence || !(bgra || rgba)) return;
    VkExtent2D extent = swapchain_extent();
    // One row, copied to every row: a clear would make a software device compile a shader first.
    bool made = false;
    // A host-visible buffer of one row, four bytes per pixel; both the creation flag and a mapped
    // pointer are required before writing into it.
    c.first_frame_row = gpu_alloc_buffer(nullptr, (u64)extent.width * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "first frame", &made);
    if (!made || !c.first_frame_row.allocation.ptr) return;
    u8 pixel[4];
    for (int i = 0; i < 3; i++) {
        // The channels are read at consecutive float offsets starting at r, clamped to 0..1 and
        // sRGB-encoded. Example: 0.5 gives 1.055 x 0.5^(1/2.4) - 0.055 = 0.735, and 0.735 x 255 +
        // 0.5 rounds down to 188. For BGRA, red goes to byte 2 and blue to byte 0.
        f32 l = std::clamp((&color.r)[i], 0.0f, 1.0f);
        f32 encoded = l <= 0.0031308f ? l * 12.92f : 1.055f * powf(l, 1 / 2.4f) - 0.055f;
        pixel[bgra ? 2 - i : i] = (u8)(encoded * 255 + 0.5f);
    }
    pixel[3] = 255;
    // Every pixel of the row gets the same four bytes.
    for (u32 x = 0; x < extent.width; x++) memcpy((u8 *)c.first_frame_row.allocation.ptr + x * 4, pixel, 4);

    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fence and both semaphores are created in turn, and made stops further creation at the
    // first failure; semaphore 0 is waited on by the copy, semaphore 1 by the present.
    made = vk_check(vkd.vkCreateFence(c.device, &fence_info, c.vk_allocator, &c.first_frame_fence), "create a fence");
    for (VkSemaphore &s : c.first_frame_semaphores)
        made = made && vk_check(vkd.vkCreateSemaphore(c.device, &c.SemaphoreCreateInfo, c.vk_allocator, &s), "create a semaphore");
    if (!made) return; // shutdown destroys what was made
    u32 index = 0;
    VkResult acquired = vkd.vkAcquireNextImageKHR(c.device, c.swapchain.handle, UINT64_MAX, c.first_frame_semaphores[0],
                                                  VK_NULL_HANDLE, &index);
    // A suboptimal acquire still hands out an image, so it is drawn to and presented.
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) return; // the first real frame rebuilds
    VkImage image = c.swapchain.images[index];

    VkCommandBufferAllocateInfo info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = c.main_thread.command_pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (!vk_check(vkd.vkAllocateCommandBuffers(c.device, &info, &cb), "allocate the first frame's command buffer")) return;
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk_check(vkd.vkBeginCommandBuffer(cb, &begin), "begin the first frame");
    // From UNDEFINED the old contents are discarded; the barrier makes the copy wait until the
    // image is in transfer-destination layout.
    image_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // One copy region per row, each with bufferOffset 0, so the single row is read extent.height
    // times. Example: 1280x720 gives 720 regions of 1280x1 from a 5120-byte buffer.
    std::vector<VkBufferImageCopy> rows(extent.height);
    for (u32 y = 0; y < extent.height; y++) {
        rows[y] = {};
        rows[y].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        rows[y].imageOffset = {0, (s32)y, 0};
        rows[y].imageExtent = {extent.width, 1, 1};
    }
    vkd.vkCmdCopyBufferToImage(cb, c.first_frame_row.handle, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, extent.height,
                               rows.data());
    // After the copy the image moves to the present layout, which the present requires.
    image_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                  VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    if (!vk_check(vkd.vkEndCommandBuffer(cb), "end the first frame")) return;
    // submit_and_present presents swapchain.current_image, so it has to name the image just
    // filled.
    c.swapchain.current_image = index;
    // The fence is signalled once the copy finishes; shutdown_vulkan waits for the device to go
    // idle before destroying it and the row buffer.
    submit_and_present(cb, c.first_frame_semaphores[0], VK_PIPELINE_STAGE_TRANSFER_BIT, c.first_frame_semaphores[1],
                       c.first_frame_fence);
}


void cycle_present_mode() {
    // Before init or after shutdown there is no device, and nothing changes.
    if (!vk || !vk->device) return;
    Vulkan_Context &c = *vk;
    c.current_present_mode = next_present_mode(c.current_present_mode, c.present_modes);
    // The swapchain is rebuilt at once with the new mode; if the window is minimised,
    // create_swapchain makes none and the next acquire reports Stale.
    destroy_swapchain();
    create_swapchain(c.current_present_mode);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] One-time commands and object names
// ---------------------------------------------------------------------------------------------

VkCommandBuffer begin_adhoc_commands() {
    VkCommandBufferAllocateInfo info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    // Taken from the pool vk_thread points at, so the calling thread must have set vk_thread to
    // its own per-thread resources, and submit_adhoc_commands frees the buffer back to that same
    // pool.
    info.commandPool = vk_thread->command_pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vk_check(vkd.vkAllocateCommandBuffers(vk->device, &info, &cb), "allocate a one-time command buffer");
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk_check(vkd.vkBeginCommandBuffer(cb, &begin), "begin a one-time command buffer");
    set_object_name(VK_OBJECT_TYPE_COMMAND_BUFFER, cb, "Adhoc unknown command buffer");
    return cb;
}

// Uploads queued behind a start-up warm-up, with what they read, until end_deferred_uploads.
struct Deferred_Uploads {
    // While active, one-time submissions are not waited for: their command buffers and the staging
    // buffers they read pile up here until end_deferred_uploads waits once and releases them all.
    bool active = false;
    std::vector<VkCommandBuffer> commands;
    std::vector<GPU_Buffer> staging;
};
static Deferred_Uploads deferred_uploads;

void submit_adhoc_commands(VkCommandBuffer cb) {
    // A buffer that failed to record is not submitted but still freed below.
    bool recorded = vk_check(vkd.vkEndCommandBuffer(cb), "end a one-time command buffer");
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if (recorded) {
        std::lock_guard lock(vk->sync.mutex_queue);
        bool submitted = vk_check(vkd.vkQueueSubmit(vk->graphics_queue, 1, &submit, VK_NULL_HANDLE), "submit one-time commands");
        if (submitted && deferred_uploads.active) {
            deferred_uploads.commands.push_back(cb);
            return;
        }
        // Without deferral the queue is waited on while the lock is still held, so the copy is
        // finished on return and the caller may release its staging memory right after.
        if (submitted) vk_check(vkd.vkQueueWaitIdle(vk->graphics_queue), "wait for one-time commands");
    }
    vkd.vkFreeCommandBuffers(vk->device, vk_thread->command_pool, 1, &cb);
}

// If the staging block is full while uploads are deferred, ending the deferral frees the whole
// block and the allocation is tried once more; *success tells whether either attempt worked.
GPU_Buffer alloc_upload_staging(u64 bytes, bool *success) {
    GPU_Buffer staging = gpu_alloc_buffer(&vk->allocators.staging, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "Unknown", success);
    if (!*success && deferred_uploads.active) {
        // The block is full of uploads still queued: let them finish, then there is room.
        end_deferred_uploads();
        staging = gpu_alloc_buffer(&vk->allocators.staging, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "Unknown", success);
    }
    return staging;
}

// Takes the queue lock. While deferring, non-null buffers are only recorded; otherwise they are
// destroyed and the staging allocator is reset as a whole, so all staging space is reclaimed at
// once. upload_texture calls this with an empty list after a failed allocation to get that reset.
void release_upload_staging(std::initializer_list<GPU_Buffer> staging) {
    std::lock_guard lock(vk->sync.mutex_queue);
    if (deferred_uploads.active) {
        for (const GPU_Buffer &b : staging)
            if (b.handle) deferred_uploads.staging.push_back(b);
        return;
    }
    for (const GPU_Buffer &b : staging) destroy_gpu_buffer(b, &vk->allocators.staging.base, GPU_Allocator_Type::Linear);
    reset_linear_allocator(vk->allocators.staging);
}

// Deferral is not counted: two begins are ended by a single end_deferred_uploads.
void begin_deferred_uploads() { deferred_uploads.active = true; }

void end_deferred_uploads() {
    Deferred_Uploads &d = deferred_uploads;
    if (!d.active) return;
    // The flag is cleared before the device check, so deferral never outlives a context even when
    // there is no device left to wait on.
    d.active = false;
    if (!vk || !vk->device) return;
    std::lock_guard lock(vk->sync.mutex_queue);
    // One wait under the queue lock covers every deferred submission; the command buffers then go
    // back to vk_thread's pool in one call, the kept staging buffers are destroyed and the staging
    // allocator reset.
    vk_check(vkd.vkQueueWaitIdle(vk->graphics_queue), "wait for the uploads");
    if (!d.commands.empty())
        vkd.vkFreeCommandBuffers(vk->device, vk_thread->command_pool, (u32)d.commands.size(), d.commands.data());
    d.commands.clear();
    for (const GPU_Buffer &b : d.staging) destroy_gpu_buffer(b, &vk->allocators.staging.base, GPU_Allocator_Type::Linear);
    d.staging.clear();
    reset_linear_allocator(vk->allocators.staging);
}

void set_object_name(VkObjectType type, u64 handle, std::string_view name) {
    // Naming is silently skipped when names are turned off, when debug utils was not enabled or
    // its entry point is missing, or for a null handle.
    if (!Vulkan_Context::SETUP_OBJECT_NAMES || !vk || !vk->debug_utils_enabled || !vkd.vkSetDebugUtilsObjectNameEXT ||
        !handle)
        return;
    std::string text(name); // zero-terminated copy
    VkDebugUtilsObjectNameInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = text.c_str();
    vkd.vkSetDebugUtilsObjectNameEXT(vk->device, &info);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Render targets and textures
// ---------------------------------------------------------------------------------------------

// A 2D image with optimal tiling for queue family 0; VK_NULL_HANDLE (logged) on failure.
// `what` names it in the log ("render target", "texture").
static VkImage create_image_2d(u32 width, u32 height, VkFormat format, u32 mip_count, VkSampleCountFlagBits samples,
                               VkImageUsageFlags usage, const char *what, VkImageCreateFlags flags = 0) {
    // One queue family, 0, as everywhere else in this file.
    u32 family = 0;
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = flags;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = mip_count;
    info.arrayLayers = 1;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &family;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    VkResult result = vkd.vkCreateImage(vk->device, &info, vk->vk_allocator, &image);
    if (result != VK_SUCCESS) {
        VK_ERROR("could not create a %s image %s\n", what, vk_result_name(result));
        return VK_NULL_HANDLE;
    }
    return image;
}

// Logs and returns false on failure; the caller then destroys what it made.
static bool bind_image_memory(VkImage image, VkDeviceMemory memory, u64 offset, const char *what) {
    VkResult result = vkd.vkBindImageMemory(vk->device, image, memory, offset);
    if (result != VK_SUCCESS) VK_ERROR("could not bind %s memory %s\n", what, vk_result_name(result));
    return result == VK_SUCCESS;
}

static VkImageView create_image_view_2d(VkImage image, VkFormat format, VkImageAspectFlags aspect, u32 mip_count,
                                        const char *what) {
    VkImageViewCreateInfo view = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    // The view covers mip levels 0 to mip_count - 1 of a single array layer.
    view.subresourceRange = {aspect, 0, mip_count, 0, 1};
    VkImageView handle = VK_NULL_HANDLE;
    VkResult result = vkd.vkCreateImageView(vk->device, &view, vk->vk_allocator, &handle);
    if (result != VK_SUCCESS) {
        VK_ERROR("could not create a %s view %s\n", what, vk_result_name(result));
        return VK_NULL_HANDLE;
    }
    return handle;
}

// The 8-bit sRGB colour targets keep their bytes in the UNORM form and are drawn through an sRGB
// view: a blit between them then moves bytes, which a software device does on its fast path,
// where sRGB images would be decoded and encoded again on every pixel.
static VkFormat storage_format(VkFormat format) {
    // Example: a request for R8G8B8A8_SRGB stores the image as R8G8B8A8_UNORM;
    // create_render_target then adds the mutable-format flag so that an sRGB view of it is
    // allowed.
    switch (format) {
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    default: return format;
    }
}

// A software device's memory is the process's own, faulted in a page at a time on first write;
// a target's whole 2 MB stretches in huge pages take one fault each (far dearer on a virtual
// machine, where every fault also reaches the host).
static void advise_huge_pages(VkDeviceMemory memory, u64 size) {
    Vulkan_Context &c = *vk;
    const VkMemoryPropertyFlags flags = c.memory_properties.memoryTypes[c.memory_types.gpu_memory].propertyFlags;
    // Advice is given only on a CPU-type device whose gpu memory type is host-visible, since only
    // then can the memory be mapped to find its address.
    if (c.physical_device_props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU || !(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        return;
    void *p = nullptr;
    if (vkd.vkMapMemory(c.device, memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS || !p) return;
    const uintptr_t huge = 2u << 20;
    // Only whole 2 MB stretches inside the mapping are advised. Example: a mapping at 3 MB of 6 MB
    // ends at 9 MB; begin rounds up to 4 MB, end down to 8 MB, so 4 MB are advised.
    const uintptr_t begin = ((uintptr_t)p + huge - 1) & ~(huge - 1), end = ((uintptr_t)p + size) & ~(huge - 1);
    if (end > begin) madvise((void *)begin, end - begin, MADV_HUGEPAGE); // advice only: a refusal changes nothing
    vkd.vkUnmapMemory(c.device, memory);
}

// Each render target gets its own VkDeviceMemory of the gpu type rather than a range from the free
// lists. The image is created in its storage format and the view in the requested one. Each
// failure destroys what already exists and returns an empty target.
Render_Target create_render_target(VkImageUsageFlags usage, VkExtent2D extent, VkFormat format,
                                   VkImageAspectFlags aspect, VkSampleCountFlagBits samples) {
    Vulkan_Context &c = *vk;
    Render_Target t;
    const VkFormat stored = storage_format(format);
    t.image = create_image_2d(extent.width, extent.height, stored, 1, samples, usage, "render target",
                              stored != format ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0);
    if (!t.image) return {};
    VkMemoryRequirements req;
    vkd.vkGetImageMemoryRequirements(c.device, t.image, &req);
    VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = c.memory_types.gpu_memory;
    VkResult result = vkd.vkAllocateMemory(c.device, &alloc, c.vk_allocator, &t.memory);
    if (result != VK_SUCCESS) {
        VK_ERROR("could not allocate render target memory %s\n", vk_result_name(result));
        // Cleared so destroy_render_target frees only the image.
        t.memory = VK_NULL_HANDLE;
        destroy_render_target(t);
        return {};
    }
    t.size = req.size;
    if (!bind_image_memory(t.image, t.memory, 0, "render target")) {
        destroy_render_target(t);
        return {};
    }
    // Advice is given once memory is bound and before the view is made.
    advise_huge_pages(t.memory, t.size);
    t.view = create_image_view_2d(t.image, format, aspect, 1, "render target");
    if (!t.view) {
        destroy_render_target(t);
        return {};
    }
    return t;
}

// Frees in reverse order of creation and zeroes the record, so calling it twice, or on an empty
// target, does nothing.
void destroy_render_target(Render_Target &t) {
    if (t.view) vkd.vkDestroyImageView(vk->device, t.view, vk->vk_allocator);
    if (t.image) vkd.vkDestroyImage(vk->device, t.image, vk->vk_allocator);
    if (t.memory) vkd.vkFreeMemory(vk->device, t.memory, vk->vk_allocator);
    t = {};
}

// A null allocator means the shared free list. Memory comes from the free list with the image's
// required alignment; on any failure the partial work is undone, default_texture is returned and
// *success stays false. The caller must later pass the same allocator to destroy_texture.
Texture create_texture(GPU_FreeListAllocator *allocator, u32 width, u32 height, VkFormat format, u32 mip_count,
                       VkImageAspectFlags aspect, VkImageUsageFlags usage, bool *success) {
    Vulkan_Context &c = *vk;
    if (!allocator) allocator = &c.allocators.shared;
    if (success) *success = false;
    VkImage image = create_image_2d(width, height, format, mip_count, VK_SAMPLE_COUNT_1_BIT, usage, "texture");
    if (!image) return default_texture;
    VkMemoryRequirements req;
    vkd.vkGetImageMemoryRequirements(c.device, image, &req);
    GPU_Allocation allocation;
    if (!gpu_freelist_alloc(*allocator, req.size, req.alignment, &allocation)) {
        vkd.vkDestroyImage(c.device, image, c.vk_allocator);
        return default_texture;
    }
    VkImageView view = VK_NULL_HANDLE;
    // The view is made only when binding succeeded; either failure leads to the same cleanup.
    if (bind_image_memory(image, allocation.memory, allocation.offset, "texture"))
        view = create_image_view_2d(image, format, aspect, mip_count, "texture");
    if (!view) {
        vkd.vkDestroyImage(c.device, image, c.vk_allocator);
        gpu_freelist_free(*allocator, allocation);
        return default_texture;
    }
    Texture t;
    t.width = width;
    t.height = height;
    t.handle = image;
    t.allocation = allocation;
    t.view_handle = view;
    if (success) *success = true;
    return t;
}

// Covers array layer 0 only, with no queue-family transfer.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, u32 base_level, u32 level_count,
                   VkImageLayout from, VkImageLayout to, VkAccessFlags src_access, VkAccessFlags dst_access,
                   VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, base_level, level_count, 0, 1};
    vkd.vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Needs an image and pixel data. The level count is clamped to 1..32, so a count of 0 uploads one
// level and copies[] can never overflow; the pixels must hold at least the whole chain's bytes.
bool upload_texture(Texture &t, VkImageLayout final_layout) {
    Vulkan_Context &c = *vk;
    if (!t.handle || !t.cpu_data.pixels) {
        VK_ERROR("upload_texture: the texture has no image or no pixels\n");
        return false;
    }
    u32 levels = std::clamp(t.cpu_data.level_count, 1u, 32u);
    u64 bytes = mip_chain_size(t.width, t.height, levels);
    if (t.cpu_data.size < bytes) {
        VK_ERROR("upload_texture: %u levels of %ux%u need %llu bytes, the pixels hold %llu\n", levels, t.width, t.height,
                 (unsigned long long)bytes, (unsigned long long)t.cpu_data.size);
        return false;
    }
    bool ok = false;
    GPU_Buffer staging = alloc_upload_staging(bytes, &ok);
    if (!ok) {
        // Releasing an empty list resets the staging allocator when not deferring, and does
        // nothing while deferring.
        release_upload_staging({});
        return false;
    }
    memcpy(staging.allocation.ptr, t.cpu_data.pixels, bytes);

    // Each level's region follows the previous one in staging. Example for 4x2 with 3 levels:
    // level 0 at offset 0 (32 bytes), level 1 2x1 at 32 (8 bytes), level 2 1x1 at 40; halving
    // never goes below 1.
    VkBufferImageCopy copies[32] = {};
    u64 offset = 0;
    u32 w = t.width, h = t.height;
    for (u32 i = 0; i < levels && i < 32; i++) {
        copies[i].bufferOffset = offset;
        copies[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        copies[i].imageExtent = {w, h, 1};
        offset += (u64)w * h * 4;
        w = w < 2 ? 1 : w / 2, h = h < 2 ? 1 : h / 2;
    }
    VkCommandBuffer cb = begin_adhoc_commands();
    // All levels go from UNDEFINED to transfer destination, dropping old contents, then to
    // final_layout, with the fragment shader's reads waiting for the copy.
    image_barrier(cb, t.handle, VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    vkd.vkCmdCopyBufferToImage(cb, staging.handle, t.handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, levels, copies);
    image_barrier(cb, t.handle, VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, final_layout, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // Waits for the copy unless uploads are deferred, in which case the command buffer is kept
    // until end_deferred_uploads.
    submit_adhoc_commands(cb);

    // The set uses the "dsl:image" layout with one sampled image at binding 0, so the image info
    // carries no sampler. The source pool is remembered so destroy_texture frees the set from the
    // right pool. A missing layout or a failed allocation is logged, yet the upload still returns
    // true with no descriptor set.
    Descriptor_Set_Layout *layout = get_asset(find_asset<Descriptor_Set_Layout>("dsl:image"));
    if (layout && layout->layout) {
        VkDescriptorSetAllocateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = vk_thread->descriptor_pool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &layout->layout;
        if (vkd.vkAllocateDescriptorSets(c.device, &info, &t.descriptor_set) == VK_SUCCESS) {
            t.source_descriptor_pool = vk_thread->descriptor_pool;
            VkDescriptorImageInfo image = {VK_NULL_HANDLE, t.view_handle, final_layout};
            VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            write.dstSet = t.descriptor_set;
            write.dstBinding = 0;
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            write.pImageInfo = &image;
            vkd.vkUpdateDescriptorSets(c.device, 1, &write, 0, nullptr);
        } else {
            t.descriptor_set = VK_NULL_HANDLE;
            VK_ERROR("upload_texture: could not allocate the texture's descriptor set\n");
        }
    } else {
        VK_ERROR("upload_texture: \"dsl:image\" is not registered; the texture has no descriptor set\n");
    }

    // Staging is destroyed now, or kept until end_deferred_uploads while the copy may still be
    // queued.
    release_upload_staging({staging});
    return true;
}

void destroy_texture(Texture &t, GPU_FreeListAllocator *allocator) {
    Vulkan_Context &c = *vk;
    end_deferred_uploads(); // its upload may still be queued
    // The allocator must be the one the texture was created with; null again means the shared free
    // list, and an allocation of size 0 returns nothing to it.
    if (!allocator) allocator = &c.allocators.shared;
    if (t.descriptor_set && t.source_descriptor_pool)
        vkd.vkFreeDescriptorSets(c.device, t.source_descriptor_pool, 1, &t.descriptor_set);
    if (t.view_handle) vkd.vkDestroyImageView(c.device, t.view_handle, c.vk_allocator);
    if (t.handle) vkd.vkDestroyImage(c.device, t.handle, c.vk_allocator);
    if (t.allocation.size) gpu_freelist_free(*allocator, t.allocation);
    t = {};
}

Asset<Texture> create_white_texture() {
    // Sixteen bytes are 2x2 pixels at four bytes each, exactly what upload_texture checks for one
    // level.
    static const u8 white[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool ok = false;
    Texture t = create_texture(&vk->allocators.gpu, 2, 2, VK_FORMAT_R8G8B8A8_SRGB, 1, VK_IMAGE_ASPECT_COLOR_BIT,
                               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                               &ok);
    // Creation failing here stops the program through the assert; the upload's result is not
    // checked.
    MORVANE_ASSERT(ok, "Could not create default 'white' texture. The program would not work.");
    t.cpu_data.pixels = white;
    t.cpu_data.size = sizeof white;
    upload_texture(t, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    set_object_name(VK_OBJECT_TYPE_IMAGE, t.handle, "texture:white");
    return add_asset<Texture>("texture:white", t);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Shutdown
// ---------------------------------------------------------------------------------------------

void shutdown_vulkan(Vulkan_Context &c) {
    // Works on a partly built context, since every handle is tested before it is destroyed. vk is
    // pointed at c for the duration because end_deferred_uploads, destroy_swapchain and
    // destroy_per_thread_resources reach the context through vk.
    Vulkan_Context *previous = vk;
    vk = &c;
    if (c.device) {
        // Everything queued must finish before any object it uses is destroyed.
        vk_check(vkd.vkDeviceWaitIdle(c.device), "wait for the device");
        // Deferred uploads are settled first, while the staging allocator and command pool still
        // exist.
        end_deferred_uploads();
        destroy_swapchain();
        for (VkSemaphore &s : c.first_frame_semaphores)
            if (s) vkd.vkDestroySemaphore(c.device, s, c.vk_allocator), s = VK_NULL_HANDLE;
        if (c.first_frame_fence) vkd.vkDestroyFence(c.device, c.first_frame_fence, c.vk_allocator);
        c.first_frame_fence = VK_NULL_HANDLE;
        if (c.first_frame_row.handle) destroy_gpu_buffer(c.first_frame_row, &c.allocators.shared.base, GPU_Allocator_Type::Free_List);
        c.first_frame_row = {};
        for (VkRenderPass *pass : {&c.shadow_render_pass, &c.geometry_render_pass, &c.resolve_render_pass,
                                   &c.composition_render_pass})
            if (*pass) vkd.vkDestroyRenderPass(c.device, *pass, c.vk_allocator);
        // The start-up command buffer is freed before its pool is destroyed with the main thread's
        // resources.
        if (c.command_buffer) vkd.vkFreeCommandBuffers(c.device, c.main_thread.command_pool, 1, &c.command_buffer);
        destroy_per_thread_resources(c.main_thread);
        // Memory blocks are freed only after every image, buffer and pool that might use them is
        // gone.
        for (VkDeviceMemory memory : {c.memory.cpu_memory, c.memory.gpu_memory, c.memory.shared_memory,
                                      c.memory.staging_memory, c.memory.frame_memory})
            if (memory) vkd.vkFreeMemory(c.device, memory, c.vk_allocator); // unmaps too
        // The device goes before the instance, and the surface and report callback go before
        // vkDestroyInstance.
        vkd.vkDestroyDevice(c.device, c.vk_allocator);
    }
    if (c.instance) {
        // The window system's surface was made without our allocation callbacks.
        if (c.surface) vki.vkDestroySurfaceKHR(c.instance, c.surface, nullptr);
        if (c.debug_report_callback)
            vki.vkDestroyDebugReportCallbackEXT(c.instance, c.debug_report_callback, c.vk_allocator);
        vki.vkDestroyInstance(c.instance, c.vk_allocator);
    }
    // Both tables are emptied; the next init_vulkan loads them again. vkl stays filled, since the
    // library remains open.
    vkd = {};
    vki = {};
    if (vk_thread == &c.main_thread) vk_thread = nullptr;
    // Back to the default record (it holds mutexes, so it is rebuilt in place).
    c.~Vulkan_Context();
    new (&c) Vulkan_Context();
    // vk goes back to the context that was current before, or to null if that was this one.
    vk = previous == &c ? nullptr : previous;
}
