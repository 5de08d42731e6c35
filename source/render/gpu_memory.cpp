// gpu_memory: the two allocator kinds, buffers placed in their blocks, deferred destruction and
// mesh upload.

#include "render/gpu_memory.h"

#include <cstring>
#include <string>

#include "core/log.h"
#include "render/vulkan.h"

// ---------------------------------------------------------------------------------------------
// Allocator bookkeeping (no Vulkan calls)
// ---------------------------------------------------------------------------------------------

static void set_allocator_fields(GPU_Allocator &a, VkDeviceMemory memory, void *memory_ptr, u64 size,
                                 const char *debug_name) {
    // memory_offset starts at 0 and is added to every offset handed out, so allocations are
    // block-relative plus this base.
    a.memory = memory;
    a.memory_ptr = (u8 *)memory_ptr;
    a.memory_size = size;
    a.memory_offset = 0;
    // A null name becomes "unnamed", so the error logs always have a string to print.
    a.debug_name = debug_name ? debug_name : "unnamed";
}

// q rounded up to a multiple of `alignment` (0: no alignment). Vulkan alignments are powers of
// two, where this equals (q + a - 1) & -a; the division keeps any other value correct too.
static u64 align_up(u64 q, u64 alignment) {
    if (alignment == 0) return q;
    return (q + alignment - 1) / alignment * alignment;
}

// Unmapped memory has a null memory_ptr, and every allocation from it then gets a null ptr.
static u8 *host_address(const GPU_Allocator &a, u64 offset) { return a.memory_ptr ? a.memory_ptr + offset : nullptr; }

void init_linear_allocator(GPU_LinearAllocator &allocator, VkDeviceMemory memory, void *memory_ptr, u64 size,
                           const char *debug_name) {
    std::lock_guard lock(allocator.base.mutex);
    set_allocator_fields(allocator.base, memory, memory_ptr, size, debug_name);
    allocator.current_offset = 0;
}

// Takes no lock. init_free_list calls it while holding the mutex, and the destructor calls it when
// nothing else uses the allocator.
void release_free_list(GPU_FreeListAllocator &allocator) {
    Free_Node *node = allocator.blocks;
    while (node) {
        Free_Node *next = node->next;
        delete node;
        node = next;
    }
    allocator.blocks = nullptr;
}

GPU_FreeListAllocator::~GPU_FreeListAllocator() { release_free_list(*this); }

void init_free_list(GPU_FreeListAllocator &allocator, VkDeviceMemory memory, void *memory_ptr, u64 size,
                    const char *debug_name) {
    std::lock_guard lock(allocator.base.mutex);
    // Re-initialising drops the old nodes before the list becomes one free node covering [0,
    // size).
    release_free_list(allocator);
    set_allocator_fields(allocator.base, memory, memory_ptr, size, debug_name);
    allocator.blocks = new Free_Node{0, size, nullptr};
}

// Bump allocation. Example: current_offset 10, alignment 16 and size 32 give q = 16 and a new
// current_offset of 48; bytes 10 to 16 are skipped padding.
bool gpu_linear_alloc(GPU_LinearAllocator &allocator, u64 size, u64 alignment, GPU_Allocation *out) {
    GPU_Allocator &a = allocator.base;
    std::lock_guard lock(a.mutex);
    u64 p = allocator.current_offset;
    u64 q = align_up(p, alignment);
    // q < p catches align_up wrapping past the u64 range. Comparing size with memory_size - q
    // avoids overflowing q + size.
    if (q < p || q > a.memory_size || size > a.memory_size - q) {
        log_error("[gpu_linear_alloc] out of memory allocation\n");
        log_error(" -> with allocator %s", a.debug_name);
        *out = {};
        return false;
    }
    allocator.current_offset = q + size;
    out->offset = a.memory_offset + q;
    // The pre-padding start is kept as well, matching the free-list allocator's fields.
    out->unaligned_offset = a.memory_offset + p;
    out->size = size;
    out->ptr = host_address(a, a.memory_offset + q);
    out->memory = a.memory;
    return true;
}

// Alignment 0 makes align_up return the offset unchanged.
bool gpu_linear_alloc(GPU_LinearAllocator &allocator, u64 size, GPU_Allocation *out) {
    return gpu_linear_alloc(allocator, size, 0, out);
}

// First fit, carving from the front of the first node that can hold the padding plus the size.
// Example: node {100, 200}, size 64, alignment 64 gives q = 128, padding 28, need 92, and the node
// becomes {192, 108}.
bool gpu_freelist_alloc(GPU_FreeListAllocator &allocator, u64 size, u64 alignment, GPU_Allocation *out) {
    GPU_Allocator &a = allocator.base;
    std::lock_guard lock(a.mutex);
    u64 need = size;
    Free_Node *previous = nullptr;
    for (Free_Node *node = allocator.blocks; node; previous = node, node = node->next) {
        u64 b = node->offset;
        u64 q = align_up(b, alignment);
        u64 padding = q - b;
        need = size + padding;
        // Written as two subtractions from node->size so no sum can overflow.
        if (padding > node->size || size > node->size - padding) continue;
        node->offset += need;
        node->size -= need;
        // A node used up exactly is unlinked and deleted, so the list never holds empty nodes.
        if (node->size == 0) {
            if (previous) previous->next = node->next;
            else allocator.blocks = node->next;
            delete node;
        }
        out->offset = a.memory_offset + q;
        out->unaligned_offset = a.memory_offset + b;
        // The size includes the padding, so freeing returns the whole carved range starting at
        // unaligned_offset.
        out->size = need;
        out->ptr = host_address(a, out->offset);
        out->memory = a.memory;
        return true;
    }
    // `need` is the value from the last node inspected. It equals `size` when the list was empty.
    log_error("[gpu_freelist_alloc] out of memory allocation of size %llu and alignment %llu\n",
              (unsigned long long)need, (unsigned long long)alignment);
    log_error(" -> with allocator %s", a.debug_name);
    *out = {};
    return false;
}

void gpu_freelist_free(GPU_FreeListAllocator &allocator, const GPU_Allocation &allocation) {
    GPU_Allocator &a = allocator.base;
    std::lock_guard lock(a.mutex);
    // Converts back to a block-relative start. Together with the padded size, this returns exactly
    // the range the allocation carved.
    Free_Node *node = new Free_Node{allocation.unaligned_offset - a.memory_offset, allocation.size, nullptr};
    Free_Node **link = &allocator.blocks;
    while (*link && (*link)->offset < node->offset) link = &(*link)->next;
    node->next = *link;
    *link = node;
}

// Only rewinds the offset. Every earlier allocation from this allocator may be handed out again,
// and no Vulkan object is destroyed.
void reset_linear_allocator(GPU_LinearAllocator &allocator) {
    std::lock_guard lock(allocator.base.mutex);
    allocator.current_offset = 0;
}

// Walks the list without taking the mutex.
u64 free_list_node_count(const GPU_FreeListAllocator &allocator) {
    u64 n = 0;
    for (Free_Node *node = allocator.blocks; node; node = node->next) n++;
    return n;
}

u64 free_list_free_bytes(const GPU_FreeListAllocator &allocator) {
    u64 n = 0;
    for (Free_Node *node = allocator.blocks; node; node = node->next) n += node->size;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------------------------

static bool allocate_range(GPU_FreeListAllocator &a, u64 size, u64 alignment, GPU_Allocation *out) {
    return gpu_freelist_alloc(a, size, alignment, out);
}
static bool allocate_range(GPU_LinearAllocator &a, u64 size, u64 alignment, GPU_Allocation *out) {
    return gpu_linear_alloc(a, size, alignment, out);
}
// Linear ranges are never given back one by one; only reset_linear_allocator reclaims them.
static void release_range(GPU_FreeListAllocator &a, const GPU_Allocation &allocation) { gpu_freelist_free(a, allocation); }
static void release_range(GPU_LinearAllocator &, const GPU_Allocation &) {}

template <typename Allocator>
static GPU_Buffer alloc_buffer(Allocator &a, u64 size, u32 usage, std::string_view label, bool *success) {
    // Cleared first, so every early return leaves it false.
    if (success) *success = false;
    VkDevice device = vk->device;
    u32 family = 0;
    VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 1;
    // With exclusive sharing, Vulkan ignores the queue family list.
    info.pQueueFamilyIndices = &family;
    VkBuffer handle = VK_NULL_HANDLE;
    // A zero-sized buffer is invalid in Vulkan: refused here like a failed creation.
    if (size == 0 || vkd.vkCreateBuffer(device, &info, vk->vk_allocator, &handle) != VK_SUCCESS) {
        log_error("[gpu_linear_alloc] could not create vulkan buffer\n");
        log_error(" -> with allocator %s", a.base.debug_name);
        return {};
    }
    VkMemoryRequirements req;
    // The range is sized and aligned by the driver's requirements, which may exceed the requested
    // size.
    vkd.vkGetBufferMemoryRequirements(device, handle, &req);
    GPU_Allocation allocation;
    if (!allocate_range(a, req.size, req.alignment, &allocation)) {
        vkd.vkDestroyBuffer(device, handle, vk->vk_allocator);
        return {};
    }
    // allocation.offset already includes the allocator's memory_offset, so it is the offset within
    // the VkDeviceMemory.
    if (vkd.vkBindBufferMemory(device, handle, allocation.memory, allocation.offset) != VK_SUCCESS) {
        log_error("[gpu_alloc_buffer] could not bind buffer to memory\n");
        log_error(" -> with allocator %s", a.base.debug_name);
        vkd.vkDestroyBuffer(device, handle, vk->vk_allocator);
        // On a failed bind, both the buffer and its range are given back before returning the
        // empty buffer.
        release_range(a, allocation);
        return {};
    }
    set_object_name(VK_OBJECT_TYPE_BUFFER, handle, label);
    if (success) *success = true;
    return {handle, allocation};
}

GPU_Buffer gpu_alloc_buffer(GPU_FreeListAllocator *allocator, u64 size, u32 usage, std::string_view label,
                            bool *success) {
    // A null pointer falls back to the shared free-list allocator.
    return alloc_buffer(allocator ? *allocator : vk->allocators.shared, size, usage, label, success);
}

GPU_Buffer gpu_alloc_buffer(GPU_LinearAllocator *allocator, u64 size, u32 usage, std::string_view label,
                            bool *success) {
    // A null linear allocator also falls back to the shared free-list allocator, not to a linear
    // one.
    if (!allocator) return alloc_buffer(vk->allocators.shared, size, usage, label, success);
    return alloc_buffer(*allocator, size, usage, label, success);
}

// A literal nullptr would match both pointer overloads; this overload takes it and uses the shared
// allocator.
GPU_Buffer gpu_alloc_buffer(std::nullptr_t, u64 size, u32 usage, std::string_view label, bool *success) {
    return alloc_buffer(vk->allocators.shared, size, usage, label, success);
}

// Linear ranges are left in place. A zero-size allocation, as in the empty buffer a failed
// allocation returns, frees nothing.
void destroy_gpu_buffer(const GPU_Buffer &buffer, GPU_Allocator *allocator, GPU_Allocator_Type type) {
    if (buffer.handle) vkd.vkDestroyBuffer(vk->device, buffer.handle, vk->vk_allocator);
    // `base` is the first member of both allocator kinds (standard layout).
    if (type == GPU_Allocator_Type::Free_List && allocator && buffer.allocation.size)
        gpu_freelist_free(*reinterpret_cast<GPU_FreeListAllocator *>(allocator), buffer.allocation);
}

Destroy_Buffer destroy_later(const GPU_Buffer &buffer, GPU_FreeListAllocator *allocator) {
    // A null pointer is recorded as the shared allocator, matching the fallback in
    // gpu_alloc_buffer.
    if (!allocator) allocator = &vk->allocators.shared;
    return {buffer, &allocator->base, GPU_Allocator_Type::Free_List};
}

Destroy_Buffer destroy_later(const GPU_Buffer &buffer, GPU_LinearAllocator *allocator) {
    return {buffer, &allocator->base, GPU_Allocator_Type::Linear};
}

// Destroys in list order, then empties the vector, so a second call does nothing.
void destroy_transient_buffers(std::vector<Destroy_Buffer> &transient_buffers) {
    for (const Destroy_Buffer &d : transient_buffers) destroy_gpu_buffer(d.buffer, d.allocator, d.allocator_type);
    transient_buffers.clear();
}

// ---------------------------------------------------------------------------------------------
// Mesh upload
// ---------------------------------------------------------------------------------------------

Mesh upload_mesh(const Vertex *vertices, u64 vertex_count, const u32 *indices, u64 index_count,
                 std::string_view label, bool *success) {
    if (success) *success = false;
    // Either count being zero would need a zero-sized buffer, which alloc_buffer refuses. This
    // returns earlier, with a clearer message.
    if (vertex_count == 0 || index_count == 0) {
        log_error("upload_mesh: \"%.*s\" has no vertices or no indices", (int)label.size(), label.data());
        return {};
    }
    Allocators &allocators = vk->allocators;
    const u64 vertex_bytes = vertex_count * sizeof(Vertex), index_bytes = index_count * sizeof(u32);
    // ok[1] starts true and nothing writes it, so `all` depends on the staging buffer and the two
    // device buffers.
    bool ok[4] = {false, true};
    // One staging buffer: a second allocation may wait for the queue and reset the block.
    GPU_Buffer staging = alloc_upload_staging(vertex_bytes + index_bytes, &ok[0]);
    Mesh mesh;
    // The "Unknown" labels are replaced with names derived from `label` once the upload succeeds.
    mesh.vertex_buffer = gpu_alloc_buffer(&allocators.gpu, vertex_bytes,
                                          VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                          "Unknown", &ok[2]);
    mesh.index_buffer = gpu_alloc_buffer(&allocators.gpu, index_bytes,
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                         "Unknown", &ok[3]);
    bool all = ok[0] && ok[1] && ok[2] && ok[3];
    if (all) {
        // Staging layout: vertices from byte 0, indices right after them. Example: 3 vertices and
        // 6 indices put the 24 index bytes at offset 3 * sizeof(Vertex).
        memcpy(staging.allocation.ptr, vertices, vertex_bytes);
        memcpy((u8 *)staging.allocation.ptr + vertex_bytes, indices, index_bytes);
        VkCommandBuffer cb = begin_adhoc_commands();
        // The source offsets follow the staging layout, and each copy writes from the start of its
        // destination buffer.
        VkBufferCopy vertex_copy = {0, 0, vertex_bytes}, index_copy = {vertex_bytes, 0, index_bytes};
        vkd.vkCmdCopyBuffer(cb, staging.handle, mesh.vertex_buffer.handle, 1, &vertex_copy);
        vkd.vkCmdCopyBuffer(cb, staging.handle, mesh.index_buffer.handle, 1, &index_copy);
        submit_adhoc_commands(cb);
        std::string name(label);
        set_object_name(VK_OBJECT_TYPE_BUFFER, mesh.vertex_buffer.handle, name + ": vertex buffer");
        set_object_name(VK_OBJECT_TYPE_BUFFER, mesh.index_buffer.handle, name + ": index buffer");
        // The u32 cast matches the Mesh field.
        mesh.index_count = (u32)index_count;
    } else {
        // Half-made meshes would be drawn with missing buffers: give back what was made.
        destroy_gpu_buffer(mesh.vertex_buffer, &allocators.gpu.base, GPU_Allocator_Type::Free_List);
        destroy_gpu_buffer(mesh.index_buffer, &allocators.gpu.base, GPU_Allocator_Type::Free_List);
        // Resetting the mesh leaves index_count at 0 and the buffer handles null.
        mesh = {};
    }
    // The staging buffer is released on both the success and the failure path.
    release_upload_staging({staging});
    // True only when the staging buffer and both device buffers were made.
    if (success) *success = all;
    return mesh;
}
