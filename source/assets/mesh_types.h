// mesh_types: the 48-byte Vertex and the Mesh record with the GPU buffers it holds. Data only,
// no Vulkan header, so mesh caches, brushes and the entity store use them without a device;
// render/gpu_memory fills them in.
#pragma once

#include "base/base.h"

// Same typedefs as vulkan_core.h on 64-bit targets, so both headers can be included together.
typedef struct VkBuffer_T *VkBuffer;
typedef struct VkDeviceMemory_T *VkDeviceMemory;

struct GPU_Allocation {
    u64 offset = 0;           // aligned start inside `memory`
    u64 unaligned_offset = 0; // start of the consumed range before alignment padding
    u64 size = 0;             // bytes consumed (free-list kind: padding included)
    void *ptr = nullptr;      // host address when the block is mapped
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
