// gpu_memory: the two allocator kinds, buffers placed in their blocks, deferred destruction and
// mesh upload.

#include "gpu_memory.h"

#include <cstring>
#include <string>

#include "log.h"
#include "vulkan.h"

// ---------------------------------------------------------------------------------------------
// Allocator bookkeeping (no Vulkan calls)
// ---------------------------------------------------------------------------------------------

static void set_allocator_fields(GPU_Allocator &a, VkDeviceMemory memory, void *memory_ptr, u64 size,
                                 const char *debug_name) {
    a.memory = memory;
    a.memory_ptr = (u8 *)memory_ptr;
    a.memory_size = size;
    // Handed-out offsets are memory_offset plus the place inside the block; it starts at 0.
    a.memory_offset = 0;
    // A null name becomes "unnamed", so the out-of-memory logs always print one.
    a.debug_name = debug_name ? debug_name : "unnamed";
}

// q rounded up to a multiple of `alignment` (0: no alignment). Vulkan alignments are powers of
// two, where this equals (q + a - 1) & -a; the division keeps any other value correct too.
static u64 align_up(u64 q, u64 alignment) {
    if (alignment == 0) return q;
    // For example, align_up(10, 16) is (10 + 15) / 16 = 1, times 16, which gives 16.
    return (q + alignment - 1) / alignment * alignment;
}

// This is null for an unmapped block, so GPU_Allocation::ptr stays null there.
static u8 *host_address(const GPU_Allocator &a, u64 offset) { return a.memory_ptr ? a.memory_ptr + offset : nullptr; }

void init_linear_allocator(GPU_LinearAllocator &allocator, VkDeviceMemory memory, void *memory_ptr, u64 size,
                           const char *debug_name) {
    std::lock_guard lock(allocator.base.mutex);
    set_allocator_fields(allocator.base, memory, memory_ptr, size, debug_name);
    allocator.current_offset = 0;
}

// Takes no lock itself; init_free_list calls it while holding the mutex.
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
    release_free_list(allocator);
    set_allocator_fields(allocator.base, memory, memory_ptr, size, debug_name);
    // The whole block starts as one free range.
    allocator.blocks = new Free_Node{0, size, nullptr};
}

bool gpu_linear_alloc(GPU_LinearAllocator &allocator, u64 size, u64 alignment, GPU_Allocation *out) {
    GPU_Allocator &a = allocator.base;
    std::lock_guard lock(a.mutex);
    u64 p = allocator.current_offset;
    // Bump allocation: from current_offset 10 with alignment 16, the range starts at 16 and
    // current_offset becomes 16 + size. Bytes 10 to 15 are skipped.
    u64 q = align_up(p, alignment);
    // q < p catches align_up wrapping around. Comparing size with memory_size - q avoids
    // overflowing q + size. On failure current_offset stays unchanged and *out is zeroed.
    if (q < p || q > a.memory_size || size > a.memory_size - q) {
        log_error("[gpu_linear_alloc] out of memory allocation\n");
        log_error(" -> with allocator %s", a.debug_name);
        *out = {};
        return false;
    }
    allocator.current_offset = q + size;
    out->offset = a.memory_offset + q;
    out->unaligned_offset = a.memory_offset + p;
    // The size excludes the padding. Space comes back only through reset_linear_allocator or
    // init_linear_allocator.
    out->size = size;
    out->ptr = host_address(a, a.memory_offset + q);
    out->memory = a.memory;
    return true;
}

bool gpu_linear_alloc(GPU_LinearAllocator &allocator, u64 size, GPU_Allocation *out) {
    return gpu_linear_alloc(allocator, size, 0, out);
}

bool gpu_freelist_alloc(GPU_FreeListAllocator &allocator, u64 size, u64 alignment, GPU_Allocation *out) {
    GPU_Allocator &a = allocator.base;
    std::lock_guard lock(a.mutex);
    u64 need = size;
    Free_Node *previous = nullptr;
    // First fit over ranges kept in offset order. Example: a node at offset 100 holding 200 bytes,
    // alignment 64, size 50. Then q is 128, padding 28 and need 78, and the node becomes offset
    // 178, size 122.
    for (Free_Node *node = allocator.blocks; node; previous = node, node = node->next) {
        u64 b = node->offset;
        u64 q = align_up(b, alignment);
        u64 padding = q - b;
        need = size + padding;
        // The check uses two comparisons so that padding + size cannot overflow.
        if (padding > node->size || size > node->size - padding) continue;
        node->offset += need;
        node->size -= need;
        // A node trimmed to nothing is unlinked and deleted.
        if (node->size == 0) {
            if (previous) previous->next = node->next;
            else allocator.blocks = node->next;
            delete node;
        }
        out->offset = a.memory_offset + q;
        out->unaligned_offset = a.memory_offset + b;
        // The size includes the padding and unaligned_offset gives its start, so gpu_freelist_free
        // returns the whole consumed range.
        out->size = need;
        out->ptr = host_address(a, out->offset);
        out->memory = a.memory;
        return true;
    }
    // need here comes from the last node tried, or equals size when the list is empty.
    log_error("[gpu_freelist_alloc] out of memory allocation of size %llu and alignment %llu\n",
              (unsigned long long)need, (unsigned long long)alignment);
    log_error(" -> with allocator %s", a.debug_name);
    *out = {};
    return false;
}

void gpu_freelist_free(GPU_FreeListAllocator &allocator, const GPU_Allocation &allocation) {
    GPU_Allocator &a = allocator.base;
    std::lock_guard lock(a.mutex);
    // The range is rebuilt from the allocation and linked in by offset. It is not joined with
    // adjacent free ranges, so each free adds one node.
    Free_Node *node = new Free_Node{allocation.unaligned_offset - a.memory_offset, allocation.size, nullptr};
    Free_Node **link = &allocator.blocks;
    while (*link && (*link)->offset < node->offset) link = &(*link)->next;
    node->next = *link;
    *link = node;
}

void reset_linear_allocator(GPU_LinearAllocator &allocator) {
    std::lock_guard lock(allocator.base.mutex);
    // Every range handed out since init becomes available again; callers must be done with those
    // ranges first.
    allocator.current_offset = 0;
}

u64 free_list_node_count(const GPU_FreeListAllocator &allocator) {
    u64 n = 0;
    for (Free_Node *node = allocator.blocks; node; node = node->next) n++;
    return n;
}

// This is the total across nodes. One allocation of this size may still fail when the space is
// split or alignment needs padding.
u64 free_list_free_bytes(const GPU_FreeListAllocator &allocator) {
    u64 n = 0;
    for (Free_Node *node = allocator.blocks; node; node = node->next) n += node->size;
    return n;
}
