// gpu_memory: sub-allocation of the five device-memory blocks (linear and free-list allocators),
// buffers placed in them, deferred destruction of buffers a GPU frame may still read, and mesh
// upload. The data records here are plain and need no Vulkan header, so the entity store and the
// headless server can hold meshes without touching the GPU. Called by vulkan, rendering, assets.
#pragma once

#include "base.h"

// Same typedefs as vulkan_core.h on 64-bit targets, so both headers can be included together.
typedef struct VkBuffer_T *VkBuffer;
typedef struct VkDeviceMemory_T *VkDeviceMemory;

struct GPU_Allocation {
    u64 offset = 0;           // aligned start inside `memory`
    u64 unaligned_offset = 0; // start of the consumed range before alignment padding
    u64 size = 0;
    void *ptr = nullptr; // host address when the block is mapped
    VkDeviceMemory memory = nullptr;
};

struct GPU_Buffer {
    VkBuffer handle = nullptr;
    GPU_Allocation allocation;
};

struct Mesh {
    GPU_Buffer vertex_buffer;
    GPU_Buffer index_buffer;
    u32 index_count = 0;
};

// The 48-byte mesh vertex shared by mesh caches, brushes and the lit pipeline.
struct Vertex {
    Vector3 position;
    f32 uv_x = 0;
    Vector3 normal;
    f32 uv_y = 0;
    Vector4 color;
};
static_assert(sizeof(Vertex) == 48);
