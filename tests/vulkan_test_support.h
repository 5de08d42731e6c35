// Shared by the tests that need a real Vulkan device: they skip themselves without one.
#pragma once

#include "platform/platform.h"
#include "render/vulkan.h"

// Whether a bare instance sees at least one device (without touching the context's tables).
inline bool vulkan_device_available() {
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
