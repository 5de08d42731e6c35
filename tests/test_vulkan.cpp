// The Vulkan context end to end on a real window: start-up with the validation layer, textures
// with mips, mesh upload, deferred buffer release, swapchain re-creation after a resize and on
// present-mode changes, and a clean shutdown. Needs an X display (run under xvfb-run) and a
// Vulkan device (lavapipe does); skipped otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "assets/mipmaps.h"
#include "render/gpu_memory.h"
#include "core/log.h"
#include "log_capture.h"
#include "window/window.h"
#include "render/vulkan.h"
#include "vulkan_test_support.h"

namespace {

std::vector<std::string> &vulkan_errors = captured_log().errors, &vulkan_lines = captured_log().lines;

// Copies one mip level of a shader-readable RGBA8 texture into host memory.
std::vector<u8> read_texture_level(const Texture &t, u32 level, u32 width, u32 height) {
    // Each texel is 4 bytes and rows are tightly packed, so a 2 x 2 level is 16 bytes. The copy's
    // bufferRowLength and bufferImageHeight stay zero, which tells Vulkan to pack the buffer to
    // imageExtent.
    u64 size = (u64)width * height * 4;
    // A null allocator puts the buffer in the shared allocator's mapped memory. The destroy call
    // below returns it there, and the bytes are read through allocation.ptr.
    GPU_Buffer target = gpu_alloc_buffer(nullptr, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, "Read-back");
    VkCommandBuffer cb = begin_adhoc_commands();
    // The texture must already be in SHADER_READ_ONLY_OPTIMAL. Only the requested level moves to
    // the transfer-source layout, after fragment-shader reads of it have finished.
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.handle;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
    vkd.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkd.vkCmdCopyImageToBuffer(cb, t.handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.handle, 1, &copy);
    // Swapping the layouts and access masks reuses the same barrier to put the level back to
    // shader-readable. The texture is left as it was found, so it can be sampled or read again;
    // the wide texture is read once per level.
    std::swap(b.oldLayout, b.newLayout);
    std::swap(b.srcAccessMask, b.dstAccessMask);
    vkd.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
    // The mapped bytes are copied straight after this call, so the read-back depends on the copy
    // having completed by the time it returns.
    submit_adhoc_commands(cb);
    // The vector copies exactly size bytes. The buffer is freed on the next line, so nothing may
    // keep pointing into it.
    std::vector<u8> bytes((u8 *)target.allocation.ptr, (u8 *)target.allocation.ptr + size);
    destroy_gpu_buffer(target, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
    return bytes;
}

// A stand-in for the renderer's frame in flight: what acquire and present need.
struct Test_Frame {
    // ready is handed to acquire and then waited on by the submit; finished and is_rendering are
    // handed to submit_and_present.
    VkSemaphore ready = VK_NULL_HANDLE, finished = VK_NULL_HANDLE;
    VkFence is_rendering = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
};
// A single global frame lets draw_frame take no arguments. The test creates its handles before the
// first draw and resets it to {} once they are destroyed.
Test_Frame test_frame;

// Acquire, clear the image and move it to the present layout, then the program's submit and
// present. Returns acquire's answer.
Acquire_Result draw_frame() {
    Test_Frame &f = test_frame;
    // Waits for the last submit of this command buffer before it is recorded again. The fence is
    // created signalled, so the first call returns at once.
    vkd.vkWaitForFences(vk->device, 1, &f.is_rendering, VK_TRUE, UINT64_MAX);
    Acquire_Result acquired = acquire_swapchain_image(&f.ready, f.is_rendering, f.command_buffer);
    // Any result other than Acquired, such as Stale after a resize, returns before recording, so
    // nothing is submitted for that call.
    if (acquired != Acquire_Result::Acquired) return acquired;
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkd.vkBeginCommandBuffer(f.command_buffer, &begin);
    VkImage image = vk->swapchain.images[vk->swapchain.current_image];
    // UNDEFINED as the old layout discards whatever the image held. That is fine because the whole
    // image is cleared next.
    image_barrier(f.command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue blue = {{0.1f, 0.2f, 0.8f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkd.vkCmdClearColorImage(f.command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &blue, 1, &range);
    // Presentation needs PRESENT_SRC_KHR, so the cleared image is moved there before the command
    // buffer ends.
    image_barrier(f.command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    vkd.vkEndCommandBuffer(f.command_buffer);
    // The wait stage is transfer, the first stage that touches the image, so the clear does not
    // start before the acquire semaphore is signalled.
    submit_and_present(f.command_buffer, f.ready, VK_PIPELINE_STAGE_TRANSFER_BIT, f.finished, f.is_rendering);
    return Acquire_Result::Acquired;
}

// SetUp empties the captured lines and starts capture under "Vulkan". TearDown drops the log hook
// and destroys any window, so each test starts with no window even if the previous one stopped at
// an assertion.
struct Vulkan : ::testing::Test {
    void SetUp() override {
        vulkan_errors.clear();
        vulkan_lines.clear();
        start_log_capture("Vulkan");
    }
    void TearDown() override {
        log_set_test_hook(nullptr);
        platform_destroy_window();
    }
};

// With no window, init_vulkan must fail without leaving a partial context: vk stays null, and the
// instance, device and GPU blocks stay empty.
TEST_F(Vulkan, StartsWithoutWindowFailsCleanly) {
    platform_destroy_window();
    auto context = std::make_unique<Vulkan_Context>();
    // The console is silenced only around the expected failure, so its error lines reach the
    // capture but not the terminal.
    log_set_console_enabled(false);
    bool ok = init_vulkan(*context);
    log_set_console_enabled(true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(vk, nullptr);
    EXPECT_EQ(context->instance, VK_NULL_HANDLE);
    EXPECT_EQ(context->device, VK_NULL_HANDLE);
    EXPECT_EQ(context->allocators.gpu.blocks, nullptr);
    ASSERT_FALSE(vulkan_errors.empty()); // the reason, whichever step failed
}

TEST_F(Vulkan, WithoutValidationLayerUsesNoLayers) {
    if (!vulkan_device_available()) GTEST_SKIP() << "no Vulkan device";
    platform_destroy_window();
    // The loader variable hides the validation layer, so the layer list logged by init is empty.
    // It is unset right after init so later tests get validation again.
    setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_KHRONOS_validation", 1);
    auto context = std::make_unique<Vulkan_Context>();
    log_set_console_enabled(false);
    bool ok = init_vulkan(*context); // no window: fails at the surface, after the layers
    log_set_console_enabled(true);
    unsetenv("VK_LOADER_LAYERS_DISABLE");
    EXPECT_FALSE(ok);
    size_t i = 0;
    while (i < vulkan_lines.size() && vulkan_lines[i] != "Using layers:\n") i++;
    // i + 1 < size proves both that the "Using layers" heading was found and that a line follows
    // it. With no layers, that next line must be the extensions heading.
    ASSERT_LT(i + 1, vulkan_lines.size());
    EXPECT_EQ(vulkan_lines[i + 1], "Using extensions:\n"); // an empty list
}

TEST_F(Vulkan, ContextSwapchainUploadsResizeAndShutdown) {
    const char *display = getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY (run under xvfb-run)";
    if (!vulkan_device_available()) GTEST_SKIP() << "no Vulkan device";
    ASSERT_TRUE(platform_create_window("Morvane Vulkan test", 320, 240, 0, 0));
    // The total is read before init so the end of the test can compare only the errors raised by
    // this run.
    u32 errors_before = vulkan_validation_error_total();

    auto context = std::make_unique<Vulkan_Context>();
    f64 start = platform_seconds();
    ASSERT_TRUE(init_vulkan(*context));
    printf("init_vulkan took %.1f ms\n", (platform_seconds() - start) * 1000.0);
    Vulkan_Context &c = *context;
    EXPECT_EQ(vk, &c);
    EXPECT_TRUE(c.validation_enabled);
    EXPECT_NE(vk_thread, nullptr);
    // SAMPLE_COUNT must be supported by both colour and depth framebuffer attachments, or the
    // render passes could not use it.
    EXPECT_TRUE(c.physical_device_props.limits.framebufferColorSampleCounts & c.SAMPLE_COUNT);
    EXPECT_TRUE(c.physical_device_props.limits.framebufferDepthSampleCounts & c.SAMPLE_COUNT);
    EXPECT_LE((u32)c.SAMPLE_COUNT, 8u);
    EXPECT_NE(vkd.vkCmdSetCullModeEXT, nullptr);
    EXPECT_NE(vkd.vkCmdSetDepthCompareOpEXT, nullptr);
    EXPECT_NE(c.shadow_render_pass, VK_NULL_HANDLE);
    EXPECT_NE(c.geometry_render_pass, VK_NULL_HANDLE);
    // One sample per pixel (the low preset) needs no resolve.
    EXPECT_EQ(c.resolve_render_pass != VK_NULL_HANDLE, c.SAMPLE_COUNT != VK_SAMPLE_COUNT_1_BIT);
    EXPECT_NE(c.composition_render_pass, VK_NULL_HANDLE);
    EXPECT_STREQ(c.allocators.gpu.base.debug_name, "GPU");
    EXPECT_EQ(c.allocators.shared.base.memory_size, Vulkan_Context::SHARED_MEMORY_SIZE);
    EXPECT_NE(c.memory_ptrs.staging_memory, nullptr);
    ASSERT_TRUE(c.swapchain.initialized);
    EXPECT_GE(c.swapchain.images.size(), 3u);
    EXPECT_EQ(c.surface_capabilities.currentExtent.width, 320u);
    EXPECT_EQ(c.surface_capabilities.currentExtent.height, 240u);
    EXPECT_EQ(c.current_present_mode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_TRUE(c.surface_format.format == VK_FORMAT_B8G8R8A8_UNORM ||
                c.surface_format.format == VK_FORMAT_R8G8B8A8_UNORM);

    // The texture-set layout the pipeline module normally registers.
    VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout_info.bindingCount = 1;
    layout_info.pBindings = &binding;
    Descriptor_Set_Layout image_layout;
    // The layout is registered as an asset before any texture is made. The white texture below is
    // then expected to come back with a descriptor set.
    ASSERT_EQ(vkd.vkCreateDescriptorSetLayout(c.device, &layout_info, c.vk_allocator, &image_layout.layout), VK_SUCCESS);
    Asset<Descriptor_Set_Layout> image_layout_asset = add_asset("dsl:image", image_layout);

    // The white texture.
    Asset<Texture> white = create_white_texture();
    // The white texture must be reachable both through the asset name and through the returned
    // handle, and both must give the same object.
    Texture *white_texture = get_asset(find_asset<Texture>("texture:white"));
    ASSERT_NE(white_texture, nullptr);
    EXPECT_EQ(get_asset(white), white_texture);
    EXPECT_EQ(white_texture->width, 2u);
    EXPECT_NE(white_texture->descriptor_set, VK_NULL_HANDLE);
    EXPECT_EQ(c.allocators.staging.current_offset, 0u); // staging reset after the upload
    std::vector<u8> white_pixels = read_texture_level(*white_texture, 0, 2, 2);
    // A 2 x 2 RGBA8 level is 16 bytes, and every one must be 0xFF.
    EXPECT_EQ(white_pixels, std::vector<u8>(16, 0xFF));

    // A 300 x 5 texture: 9 levels down to 1 x 1, made on the CPU and uploaded with one copy; each
    // level reads back as it was made.
    ASSERT_EQ(mip_level_count(300, 5), 9u);
    ASSERT_EQ(mip_level_count(1, 1), 1u);
    bool ok = false;
    Texture wide = create_texture(&c.allocators.gpu, 300, 5, VK_FORMAT_R8G8B8A8_UNORM, 9, VK_IMAGE_ASPECT_COLOR_BIT,
                                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                      VK_IMAGE_USAGE_SAMPLED_BIT,
                                  &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wide.allocation.memory, c.memory.gpu_memory);
    // The chain is the sum of the level sizes: 6000 + 1200 + 300 + 148 + 72 + 36 + 16 + 8 + 4 =
    // 7784 bytes.
    std::vector<u8> chain(mip_chain_size(300, 5, 9));
    // Only level 0 gets the test pattern, with i * 7 wrapping modulo 256. fill_mip_chain writes
    // the smaller levels after it in place.
    for (size_t i = 0; i < 300 * 5 * 4; i++) chain[i] = (u8)(i * 7);
    fill_mip_chain(chain.data(), 300, 5, 9, false);
    wide.cpu_data = {chain.data(), chain.size(), 9};
    ASSERT_TRUE(upload_texture(wide, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    u32 sizes[9][2] = {{300, 5}, {150, 2}, {75, 1}, {37, 1}, {18, 1}, {9, 1}, {4, 1}, {2, 1}, {1, 1}};
    // offset walks the chain in the same level order it was packed, so each read-back is compared
    // with exactly the bytes uploaded for that level.
    u64 offset = 0;
    for (u32 level = 0; level < 9; level++) {
        u64 bytes = (u64)sizes[level][0] * sizes[level][1] * 4;
        std::vector<u8> want(chain.begin() + offset, chain.begin() + offset + bytes);
        EXPECT_EQ(read_texture_level(wide, level, sizes[level][0], sizes[level][1]), want) << "level " << level;
        offset += bytes;
    }
    // Fewer pixels than the levels need: refused, not read past.
    Texture short_chain = wide;
    // The copy shares wide's image; only cpu_data changes. 7780 bytes against the 7784 needed must
    // be refused with exactly one error. That error is cleared so the final check at the end does
    // not count it.
    short_chain.cpu_data = {chain.data(), chain.size() - 4, 9};
    EXPECT_FALSE(upload_texture(short_chain, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    ASSERT_EQ(vulkan_errors.size(), 1u);
    EXPECT_NE(vulkan_errors[0].find("9 levels of 300x5 need 7784 bytes"), std::string::npos);
    vulkan_errors.clear();

    // One level: the level ends shader-readable.
    Texture dot = create_texture(&c.allocators.gpu, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, 1, VK_IMAGE_ASPECT_COLOR_BIT,
                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                     VK_IMAGE_USAGE_SAMPLED_BIT,
                                 &ok);
    ASSERT_TRUE(ok);
    u8 one_pixel[4] = {1, 2, 3, 4};
    dot.cpu_data = {one_pixel, 4};
    upload_texture(dot, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(read_texture_level(dot, 0, 1, 1), (std::vector<u8>{1, 2, 3, 4}));

    // A texture too large for its allocator: the default texture and false.
    default_texture.width = 77;
    GPU_FreeListAllocator tiny;
    // A 1024-byte allocator cannot hold a 512 x 512 RGBA8 image of 1,048,576 bytes.
    init_free_list(tiny, c.memory.gpu_memory, nullptr, 1024, "Tiny");
    Texture failed = create_texture(&tiny, 512, 512, VK_FORMAT_R8G8B8A8_UNORM, 1, VK_IMAGE_ASPECT_COLOR_BIT,
                                    VK_IMAGE_USAGE_SAMPLED_BIT, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(failed.width, 77u);
    default_texture = {};

    // A triangle: 144 vertex bytes and 12 index bytes, copied exactly.
    Vertex vertices[3] = {};
    for (int i = 0; i < 3; i++) {
        vertices[i].position = {(f32)i, (f32)(i * 2), 3};
        vertices[i].color = {1, 0.5f, 0.25f, 1};
    }
    u32 indices[3] = {0, 2, 1};
    Mesh mesh = upload_mesh(vertices, 3, indices, 3, "Triangle", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mesh.index_count, 3u);
    // The check is greater-or-equal because the allocation may be larger than the 144 bytes of
    // vertex data.
    EXPECT_GE(mesh.vertex_buffer.allocation.size, 144u);
    EXPECT_EQ(mesh.vertex_buffer.allocation.memory, c.memory.gpu_memory);
    EXPECT_EQ(c.allocators.staging.current_offset, 0u);
    // A mesh with zero vertices and zero indices is refused: ok is false and no buffer handle is
    // made.
    Mesh empty = upload_mesh(vertices, 0, indices, 0, "Empty", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(empty.vertex_buffer.handle, VK_NULL_HANDLE);

    // Deferred release gives the range back once the list is processed.
    u64 shared_free = free_list_free_bytes(c.allocators.shared);
    GPU_Buffer text_vertices = gpu_alloc_buffer(nullptr, 4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, "Text", &ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(text_vertices.allocation.ptr, nullptr);
    EXPECT_LT(free_list_free_bytes(c.allocators.shared), shared_free);
    std::vector<Destroy_Buffer> transient = {destroy_later(text_vertices, (GPU_FreeListAllocator *)nullptr)};
    destroy_transient_buffers(transient);
    EXPECT_TRUE(transient.empty());
    EXPECT_EQ(free_list_free_bytes(c.allocators.shared), shared_free);

    // Frames: draw, then resize the window; the swapchain code releases the frames, rebuilds the
    // swapchain and the targets at the new size, and the next frame draws again.
    Test_Frame &f = test_frame;
    vkd.vkCreateSemaphore(c.device, &c.SemaphoreCreateInfo, c.vk_allocator, &f.ready);
    vkd.vkCreateSemaphore(c.device, &c.SemaphoreCreateInfo, c.vk_allocator, &f.finished);
    // The fence starts signalled so the first draw_frame's wait does not block.
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    vkd.vkCreateFence(c.device, &fence_info, c.vk_allocator, &f.is_rendering);
    VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    // The command buffer comes from the context thread's pool and is freed back into the same pool
    // at shutdown.
    buffer_info.commandPool = vk_thread->command_pool;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    vkd.vkAllocateCommandBuffers(c.device, &buffer_info, &f.command_buffer);
    // A first frame of one colour before the frames: it runs to its end (validation and its
    // synchronization checks see it), a second call does nothing, and the frames follow it.
    present_clear_frame({0.5f, 0.5f, 0.8f, 1});
    ASSERT_NE(c.first_frame_fence, VK_NULL_HANDLE);
    // The timeout is 5 seconds, given in nanoseconds.
    EXPECT_EQ(vkd.vkWaitForFences(c.device, 1, &c.first_frame_fence, VK_TRUE, 5'000'000'000ull), VK_SUCCESS);
    VkFence first_fence = c.first_frame_fence;
    present_clear_frame({1, 0, 0, 1});
    // The second call, with a different colour, must leave the same fence, showing it drew no
    // second first frame.
    EXPECT_EQ(c.first_frame_fence, first_fence);
    const Acquire_Result drawn = Acquire_Result::Acquired;
    for (int i = 0; i < 3; i++) EXPECT_EQ(draw_frame(), drawn);
    // Going fullscreen is how the test changes the surface size. The check below confirms the size
    // really changed; otherwise acquire would never report Stale.
    ASSERT_TRUE(platform_set_fullscreen(true));
    s64 left, top, width = 0, height = 0;
    platform_get_client_rect(&left, &top, &width, &height);
    ASSERT_TRUE(width != 320 || height != 240) << "the window did not change size";
    bool stale = false;
    // The resize gets up to 20 event pumps and draws to reach the swapchain, stopping at the first
    // Stale.
    for (int i = 0; i < 20 && !stale; i++) {
        platform_pump_events([](const Platform_Event &) {});
        stale = draw_frame() == Acquire_Result::Stale;
    }
    ASSERT_TRUE(stale);
    // Waits for the last submit before rebuilding, so no recorded work still refers to the old
    // swapchain's images.
    vkd.vkWaitForFences(c.device, 1, &f.is_rendering, VK_TRUE, UINT64_MAX);
    VkSwapchainKHR old_swapchain = c.swapchain.handle;
    ASSERT_TRUE(recreate_swapchain());
    EXPECT_NE(c.swapchain.handle, VK_NULL_HANDLE);
    EXPECT_NE(c.swapchain.handle, old_swapchain);
    // The rebuilt extent must match the client rectangle read after the resize.
    EXPECT_EQ(c.surface_capabilities.currentExtent.width, (u32)width);
    EXPECT_EQ(c.surface_capabilities.currentExtent.height, (u32)height);
    EXPECT_EQ(draw_frame(), drawn);
    EXPECT_EQ(draw_frame(), drawn);

    // Three vsync toggles come back to FIFO, rebuilding the swapchain each time.
    const VkPresentModeKHR expected[3] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                          VK_PRESENT_MODE_FIFO_KHR};
    // Starting from FIFO, each call must step to the next mode in the order IMMEDIATE, MAILBOX,
    // FIFO. The swapchain must stay usable after each step.
    for (VkPresentModeKHR mode : expected) {
        cycle_present_mode();
        EXPECT_STREQ(present_mode_name(c.current_present_mode), present_mode_name(mode));
        EXPECT_TRUE(c.swapchain.initialized);
        EXPECT_EQ(draw_frame(), drawn);
    }
    c.current_present_mode = VK_PRESENT_MODE_FIFO_RELAXED_KHR; // outside the cycle: left alone
    cycle_present_mode();
    EXPECT_EQ(c.current_present_mode, VK_PRESENT_MODE_FIFO_RELAXED_KHR);
    EXPECT_EQ(draw_frame(), drawn);

    // Shutdown: everything made here goes first, then the context.
    vkd.vkWaitForFences(c.device, 1, &f.is_rendering, VK_TRUE, UINT64_MAX);
    vkd.vkDeviceWaitIdle(c.device);
    vkd.vkDestroySemaphore(c.device, f.ready, c.vk_allocator);
    vkd.vkDestroySemaphore(c.device, f.finished, c.vk_allocator);
    vkd.vkDestroyFence(c.device, f.is_rendering, c.vk_allocator);
    vkd.vkFreeCommandBuffers(c.device, vk_thread->command_pool, 1, &f.command_buffer);
    test_frame = {};
    destroy_gpu_buffer(mesh.vertex_buffer, &c.allocators.gpu.base, GPU_Allocator_Type::Free_List);
    destroy_gpu_buffer(mesh.index_buffer, &c.allocators.gpu.base, GPU_Allocator_Type::Free_List);
    destroy_texture(wide, &c.allocators.gpu);
    destroy_texture(dot, &c.allocators.gpu);
    destroy_texture(*white_texture, &c.allocators.gpu);
    vkd.vkDestroyDescriptorSetLayout(c.device, image_layout.layout, c.vk_allocator);
    // The stored asset must no longer hold the handle that was just destroyed.
    get_asset(image_layout_asset)->layout = VK_NULL_HANDLE;
    EXPECT_EQ(c.validation_error_count, 0u);
    shutdown_vulkan(c);
    EXPECT_EQ(vk, nullptr);
    // Compared with the count read at the start, so errors from earlier tests do not count here.
    EXPECT_EQ(vulkan_validation_error_total() - errors_before, 0u);
    // Any error still captured fails the test, which is why the expected upload error was cleared
    // earlier.
    for (const std::string &e : vulkan_errors) ADD_FAILURE() << "Vulkan error: " << e;
}

} // namespace
