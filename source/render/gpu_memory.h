// gpu_memory: sub-allocation of the five device-memory blocks (linear and free-list allocators),
// buffers placed in them, deferred destruction of buffers a GPU frame may still read, and mesh
// upload. The allocator bookkeeping here needs no Vulkan header, so unit tests can use it without
// a device; the calls that create Vulkan objects (buffers, mesh upload) need the context of
// vulkan.h. The records a Mesh is made of live lower down, in assets/mesh_types.h.
// Called by vulkan, rendering, sprite_batch, assets and the brush code.
#pragma once

#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "assets/mesh_types.h"
#include "base/base.h"

// ---------------------------------------------------------------------------------------------
// Allocators. Each hands out ranges of one block; the mutex is held for every allocate, free
// and reset, so any thread may use them. No path calls Vulkan.
// ---------------------------------------------------------------------------------------------

struct GPU_Allocator {
    VkDeviceMemory memory = nullptr;
    u8 *memory_ptr = nullptr; // host address of byte 0 of the block; null when not mapped
    u64 memory_size = 0;      // bytes managed
    u64 memory_offset = 0;    // start of the managed range inside `memory`
    std::mutex mutex;
    const char *debug_name = "unnamed"; // shown in error lines
};

// Bump allocator, reset as a whole.
struct GPU_LinearAllocator {
    GPU_Allocator base;
    u64 current_offset = 0; // bytes used from the start of the range
};

struct Free_Node {
    u64 offset = 0; // relative to the start of the range
    u64 size = 0;
    Free_Node *next = nullptr;
};

// First fit over free ranges kept in ascending offset order. Freed ranges are never merged
// with their neighbours. Owns its nodes.
struct GPU_FreeListAllocator {
    GPU_Allocator base;
    Free_Node *blocks = nullptr;
    GPU_FreeListAllocator() = default;
    ~GPU_FreeListAllocator();
};

// Destroy_Buffer keeps a GPU_Allocator pointer and recovers the outer record from it.
static_assert(std::is_standard_layout_v<GPU_LinearAllocator>);
static_assert(std::is_standard_layout_v<GPU_FreeListAllocator>);

enum class GPU_Allocator_Type : u8 { Linear = 0, Free_List = 1 };

void init_linear_allocator(GPU_LinearAllocator &allocator, VkDeviceMemory memory, void *memory_ptr, u64 size,
                           const char *debug_name = "unnamed");
// Sets the fields and the single free node {0, size}; releases any nodes held before.
void init_free_list(GPU_FreeListAllocator &allocator, VkDeviceMemory memory, void *memory_ptr, u64 size,
                    const char *debug_name = "unnamed");
void release_free_list(GPU_FreeListAllocator &allocator); // frees every node; nothing is free after

// Allocation: `alignment` 0 means none. On failure: the error lines, false and an all-zero
// allocation; the allocator is unchanged.
bool gpu_linear_alloc(GPU_LinearAllocator &allocator, u64 size, u64 alignment, GPU_Allocation *out);
bool gpu_linear_alloc(GPU_LinearAllocator &allocator, u64 size, GPU_Allocation *out);
bool gpu_freelist_alloc(GPU_FreeListAllocator &allocator, u64 size, u64 alignment, GPU_Allocation *out);
// Returns a range of this allocator to its free list (one new node, no merging).
void gpu_freelist_free(GPU_FreeListAllocator &allocator, const GPU_Allocation &allocation);
// The caller guarantees nothing allocated before is still in use.
void reset_linear_allocator(GPU_LinearAllocator &allocator);

// Free-list inspection for tests and statistics.
u64 free_list_node_count(const GPU_FreeListAllocator &allocator);
u64 free_list_free_bytes(const GPU_FreeListAllocator &allocator);

// ---------------------------------------------------------------------------------------------
// Buffers (need the Vulkan context of vulkan.h). `usage` is a VkBufferUsageFlags value.
// A failed request logs why and returns an all-zero GPU_Buffer with `*success` false.
// ---------------------------------------------------------------------------------------------

// Null allocator: the `shared` block.
GPU_Buffer gpu_alloc_buffer(GPU_FreeListAllocator *allocator, u64 size, u32 usage, std::string_view label,
                            bool *success = nullptr);
GPU_Buffer gpu_alloc_buffer(GPU_LinearAllocator *allocator, u64 size, u32 usage, std::string_view label,
                            bool *success = nullptr);
GPU_Buffer gpu_alloc_buffer(std::nullptr_t, u64 size, u32 usage, std::string_view label, bool *success = nullptr);

// Destroys the buffer object; for the free-list kind also returns the range.
void destroy_gpu_buffer(const GPU_Buffer &buffer, GPU_Allocator *allocator, GPU_Allocator_Type type);

// A buffer a GPU frame's command buffer may still read: queued on that frame's
// `transient_buffers` and destroyed once its fence has signalled.
struct Destroy_Buffer {
    GPU_Buffer buffer;
    GPU_Allocator *allocator = nullptr;
    GPU_Allocator_Type allocator_type = GPU_Allocator_Type::Free_List;
};
Destroy_Buffer destroy_later(const GPU_Buffer &buffer, GPU_FreeListAllocator *allocator);
Destroy_Buffer destroy_later(const GPU_Buffer &buffer, GPU_LinearAllocator *allocator);
// Destroys every entry in order and empties the list (release of a GPU frame).
void destroy_transient_buffers(std::vector<Destroy_Buffer> &transient_buffers);

// Copies a CPU mesh into device-local vertex and index buffers of the `gpu` block through
// `staging`; blocks until the copy is done. Buffers are named "<label>: vertex buffer" and
// "<label>: index buffer". An empty mesh or a failed request gives an all-zero Mesh and false.
Mesh upload_mesh(const Vertex *vertices, u64 vertex_count, const u32 *indices, u64 index_count,
                 std::string_view label, bool *success = nullptr);
