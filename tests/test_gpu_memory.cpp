// The two GPU sub-allocator kinds, bookkeeping only: no device is needed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/gpu_memory.h"
#include "core/log.h"
#include "log_capture.h"

namespace {

// Every test shares one vector of captured error lines. SetUp clears it before capture starts, so
// the counts checked below include only errors logged by the current test.
std::vector<std::string> &errors = captured_log().errors;

// Node is a plain copy of one free-list node's range. Whole lists can then be compared with == and
// printed in failure messages.
struct Node {
    u64 offset, size;
    bool operator==(const Node &) const = default;
};
// nodes() walks the list from a.blocks along next, so the expected vectors check the order of the
// nodes as well as their ranges. An empty list gives an empty vector.
std::vector<Node> nodes(const GPU_FreeListAllocator &a) {
    std::vector<Node> list;
    for (Free_Node *n = a.blocks; n; n = n->next) list.push_back({n->offset, n->size});
    return list;
}
// gtest finds this overload by argument-dependent lookup, so a failing list comparison prints
// {offset, size} pairs instead of raw bytes.
void PrintTo(const Node &n, std::ostream *os) { *os << "{" << n.offset << ", " << n.size << "}"; }

struct Gpu_Memory : ::testing::Test {
    // A fake block: the allocators only do arithmetic on it.
    alignas(16) u8 block[4096] = {};
    // The handle is never given to a device; the tests only check that allocations carry it back
    // unchanged.
    VkDeviceMemory memory = (VkDeviceMemory)(uintptr_t)0x1234;
    // The console is turned off because several tests cause out-of-memory errors on purpose and
    // only inspect them through the capture.
    void SetUp() override {
        errors.clear();
        log_set_console_enabled(false);
        start_log_capture();
    }
    // TearDown removes the hook and turns the console back on, so later suites log as usual.
    void TearDown() override {
        log_set_test_hook(nullptr);
        log_set_console_enabled(true);
    }
};

// Trace: the first request takes [0,100). The aligned request starts at the node's offset 100 and
// rounds up to 256, which costs 156 bytes of padding. The reported size is therefore 206, and the
// node that remains is {306, 694}.
TEST_F(Gpu_Memory, FreeListAlignmentPaddingIsConsumedAndReturned) {
    GPU_FreeListAllocator a;
    init_free_list(a, memory, block, 1000, "Test");
    GPU_Allocation first, aligned;
    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &first));
    ASSERT_TRUE(gpu_freelist_alloc(a, 50, 256, &aligned));
    EXPECT_EQ(aligned.unaligned_offset, 100u);
    EXPECT_EQ(aligned.offset, 256u);
    EXPECT_EQ(aligned.size, 50u + 156u);
    EXPECT_EQ(aligned.ptr, block + 256);
    EXPECT_EQ(aligned.memory, memory);
    EXPECT_EQ(nodes(a), (std::vector<Node>{{306, 694}}));

    gpu_freelist_free(a, aligned);
    // The whole 206 bytes come back as their own node at the unaligned offset 100. The node is
    // placed before {306, 694} and is not merged with it, even though 100 + 206 = 306.
    EXPECT_EQ(nodes(a), (std::vector<Node>{{100, 206}, {306, 694}}));
    EXPECT_EQ(free_list_free_bytes(a), 900u);
}

// With no host mapping, ptr stays null instead of becoming an offset added to a null base.
TEST_F(Gpu_Memory, FreeListUnmappedBlockGivesNoHostAddress) {
    GPU_FreeListAllocator a;
    init_free_list(a, memory, nullptr, 1000, "GPU");
    GPU_Allocation x;
    ASSERT_TRUE(gpu_freelist_alloc(a, 10, 16, &x));
    EXPECT_EQ(x.ptr, nullptr);
}

TEST_F(Gpu_Memory, FreeListExactFitRemovesNodeAndFirstFitTakesLowestRange) {
    GPU_FreeListAllocator a;
    init_free_list(a, memory, block, 1000, "Test");
    GPU_Allocation A, B, C, D, E;
    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &A));
    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &B));
    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &C));
    // The freed hole goes into the list ahead of the remaining tail, which keeps the nodes in
    // offset order.
    gpu_freelist_free(a, B);
    EXPECT_EQ(nodes(a), (std::vector<Node>{{100, 100}, {300, 700}}));

    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &D)); // fills B's hole exactly
    EXPECT_EQ(D.offset, 100u);
    EXPECT_EQ(nodes(a), (std::vector<Node>{{300, 700}}));
    // After D fills the hole exactly, E is carved from the front of the tail, which leaves {310,
    // 690}.
    ASSERT_TRUE(gpu_freelist_alloc(a, 10, 0, &E));
    EXPECT_EQ(E.offset, 300u);

    // The first node that fits wins, even when a later one fits more tightly.
    gpu_freelist_free(a, A); // {0, 100}
    gpu_freelist_free(a, D); // {100, 100}
    GPU_Allocation F;
    // Both freed 100-byte nodes and the 690-byte tail can hold 60 bytes, but the walk stops at the
    // first one, at offset 0.
    ASSERT_TRUE(gpu_freelist_alloc(a, 60, 0, &F));
    EXPECT_EQ(F.offset, 0u);
}

TEST_F(Gpu_Memory, FreeListNeverMergesNeighbours) {
    GPU_FreeListAllocator a;
    init_free_list(a, memory, block, 300, "Test");
    GPU_Allocation A, B, C;
    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &A));
    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &B));
    ASSERT_TRUE(gpu_freelist_alloc(a, 100, 0, &C));
    // Three 100-byte allocations fill the 300-byte block exactly, so the last node is removed and
    // the list is empty.
    EXPECT_EQ(a.blocks, nullptr); // every byte allocated

    GPU_Allocation none;
    EXPECT_FALSE(gpu_freelist_alloc(a, 1, 0, &none)); // empty list
    // The failure on the empty list also logs two lines. They are cleared here so that the count
    // at the end sees only the second failure.
    errors.clear();

    gpu_freelist_free(a, B);
    gpu_freelist_free(a, A);
    EXPECT_EQ(nodes(a), (std::vector<Node>{{0, 100}, {100, 100}}));

    GPU_Allocation big;
    // offset is set beforehand so the test can prove that a failed allocation overwrites the
    // output with zeros.
    big.offset = 77;
    EXPECT_FALSE(gpu_freelist_alloc(a, 200, 0, &big)); // 200 free bytes, but in two nodes
    EXPECT_EQ(big.offset, 0u);
    EXPECT_EQ(big.size, 0u);
    EXPECT_EQ(big.memory, nullptr);
    EXPECT_EQ(nodes(a), (std::vector<Node>{{0, 100}, {100, 100}})); // unchanged
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "[gpu_freelist_alloc] out of memory allocation of size 200 and alignment 0\n");
    EXPECT_EQ(errors[1], " -> with allocator Test");
}

TEST_F(Gpu_Memory, FreeListFailureReportsPaddingOfLastNodeExamined) {
    GPU_FreeListAllocator a;
    init_free_list(a, memory, block, 300, "Shared");
    GPU_Allocation A;
    ASSERT_TRUE(gpu_freelist_alloc(a, 10, 0, &A)); // free node now starts at 10
    GPU_Allocation x;
    // Trace: the node is {10, 290}. Alignment 64 moves the start to 64, which adds 54 bytes of
    // padding. The request needs 290 + 54 = 344 bytes, more than the node holds, and 344 is the
    // size the error reports.
    EXPECT_FALSE(gpu_freelist_alloc(a, 290, 64, &x)); // 290 + 54 padding > 290
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "[gpu_freelist_alloc] out of memory allocation of size 344 and alignment 64\n");
    EXPECT_EQ(errors[1], " -> with allocator Shared");
}

TEST_F(Gpu_Memory, FreeListHugeRequestDoesNotWrapAround) {
    GPU_FreeListAllocator a;
    init_free_list(a, memory, block, 1000, "Test");
    GPU_Allocation A, x;
    ASSERT_TRUE(gpu_freelist_alloc(a, 1, 0, &A));
    // The node starts at 1, so alignment 16 adds 15 bytes of padding. Added naively, (2^64 - 5) +
    // 15 wraps around to 10, which would fit. The test requires a failure and an unchanged list.
    EXPECT_FALSE(gpu_freelist_alloc(a, ~0ull - 4, 16, &x));
    EXPECT_EQ(nodes(a), (std::vector<Node>{{1, 999}}));
}

TEST_F(Gpu_Memory, LinearAlignsAndFailsPastTheEnd) {
    GPU_LinearAllocator a;
    init_linear_allocator(a, memory, block, 1000, "Staging");
    GPU_Allocation x, y, z;
    // Without an alignment, x starts at the current offset 0 and moves it to 10.
    ASSERT_TRUE(gpu_linear_alloc(a, 10, &x)); // no alignment
    EXPECT_EQ(x.offset, 0u);
    // Trace: the offset 10 rounds up to 64, and the 100 bytes end at 164. The padding moves the
    // offset but is not counted in y.size.
    ASSERT_TRUE(gpu_linear_alloc(a, 100, 64, &y));
    EXPECT_EQ(y.unaligned_offset, 10u);
    EXPECT_EQ(y.offset, 64u);
    EXPECT_EQ(y.size, 100u); // the linear kind reports the requested size
    EXPECT_EQ(y.ptr, block + 64);
    EXPECT_EQ(a.current_offset, 164u);

    // Aligned start beyond the end: fails and leaves the offset.
    EXPECT_FALSE(gpu_linear_alloc(a, 1, 1024, &z));
    EXPECT_EQ(a.current_offset, 164u);
    EXPECT_EQ(z.ptr, nullptr);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "[gpu_linear_alloc] out of memory allocation\n");
    EXPECT_EQ(errors[1], " -> with allocator Staging");

    // Too large from an aligned start inside the block, and an exact fit.
    EXPECT_FALSE(gpu_linear_alloc(a, 1000 - 164 + 1, &z));
    EXPECT_FALSE(gpu_linear_alloc(a, ~0ull, &z));
    EXPECT_EQ(a.current_offset, 164u);
    EXPECT_TRUE(gpu_linear_alloc(a, 1000 - 164, &z));
    EXPECT_EQ(a.current_offset, 1000u);
}

TEST_F(Gpu_Memory, LinearResetStartsAgainAtZero) {
    GPU_LinearAllocator a;
    init_linear_allocator(a, memory, nullptr, 1000, "Frame");
    GPU_Allocation x;
    ASSERT_TRUE(gpu_linear_alloc(a, 600, &x));
    EXPECT_FALSE(gpu_linear_alloc(a, 600, &x));
    // Reset puts the offset back to 0, so 600 bytes fit again. Aligning 0 to 256 leaves it at 0.
    reset_linear_allocator(a);
    ASSERT_TRUE(gpu_linear_alloc(a, 600, 256, &x));
    EXPECT_EQ(x.offset, 0u);
    EXPECT_EQ(x.ptr, nullptr); // unmapped block
}

TEST_F(Gpu_Memory, AllocatorNameDefaultsToUnnamed) {
    // A default allocator has a zero-sized block, so every request fails. The second error line
    // then shows the default name.
    GPU_LinearAllocator a;
    EXPECT_STREQ(a.base.debug_name, "unnamed");
    GPU_Allocation x;
    EXPECT_FALSE(gpu_linear_alloc(a, 1, &x)); // size 0 block
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], " -> with allocator unnamed");
}

} // namespace
