// vulkan: the context, swapchain and the utilities over them.

#include "vulkan.h"

Vulkan_Loader_Commands vkl;
Vulkan_Instance_Commands vki;
Vulkan_Device_Commands vkd;

Vulkan_Context *vk = nullptr;
thread_local Vulkan_Per_Thread *vk_thread = nullptr;
Texture default_texture;
