// picking: the picking pass and its one-texel read-back, and the gizmo handles.

#include "render/picking.h"

#include "core/log.h"
#include "world/entity.h"

// The one picking state the editor shares through picking.h: the editor writes editor_flags,
// pick_position and gizmo_items, and this module owns the GPU objects below them.
Picking_State picking;

// ---------------------------------------------------------------------------------------------
// Resources
// ---------------------------------------------------------------------------------------------

// Always the same description, so "pipeline:picking", built against the first pass, stays
// compatible with every later one.
VkRenderPass make_picking_render_pass() {
    // Attachment 0 is the id image, one R32G32_UINT texel per pixel holding a picking value;
    // attachment 1 is depth, so that the nearest surface's id is the one left in each pixel.
    VkAttachmentDescription attachments[2] = {};
    attachments[0].format = VK_FORMAT_R32G32_UINT;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The id image ends in the layout that the copy in record_picking_pass reads from, so no
    // barrier is recorded between the end of the pass and vkCmdCopyImageToBuffer.
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Depth starts as a copy of the colour description (clear, store, undefined initial layout)
    // and then changes only its format and its final layout.
    attachments[1] = attachments[0];
    attachments[1].format = VK_FORMAT_D32_SFLOAT;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

    VkAttachmentReference color_ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth_ref = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color_ref;
    subpass.pDepthStencilAttachment = &depth_ref;

    // In: the last pick's writes and its copy are done before the targets are cleared again.
    // Out: the ids are written before the copy to the read-back buffer reads them.
    const VkPipelineStageFlags attachment_stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    const VkAccessFlags attachment_writes = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    const VkAccessFlags attachment_access = attachment_writes | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
    return make_render_pass(
        {attachments[0], attachments[1]}, subpass,
        {{VK_SUBPASS_EXTERNAL, 0, attachment_stages | VK_PIPELINE_STAGE_TRANSFER_BIT, attachment_stages, attachment_writes,
          attachment_access, 0},
         {0, VK_SUBPASS_EXTERNAL, attachment_stages, VK_PIPELINE_STAGE_TRANSFER_BIT, attachment_writes,
          VK_ACCESS_TRANSFER_READ_BIT, 0}},
        "Picking render pass");
}

// Objects are torn down in dependency order: the framebuffer goes before the images whose views it
// holds and before the render pass. Every field is then reset, so a second call finds nothing to
// destroy. The *_ok flags guard destroy_texture because a failed create leaves Texture{} in place.
static void destroy_picking_targets() {
    Picking_State &p = picking;
    if (p.framebuffer) vkd.vkDestroyFramebuffer(vk->device, p.framebuffer, vk->vk_allocator);
    if (p.color_ok) destroy_texture(p.color_image, &vk->allocators.gpu);
    if (p.depth_ok) destroy_texture(p.depth_image, &vk->allocators.gpu);
    if (p.picking_render_pass) vkd.vkDestroyRenderPass(vk->device, p.picking_render_pass, vk->vk_allocator);
    p.framebuffer = VK_NULL_HANDLE;
    p.picking_render_pass = VK_NULL_HANDLE;
    p.color_image = p.depth_image = Texture{};
    p.color_ok = p.depth_ok = false;
    p.targets_exist = false;
}

void create_picking_targets() {
    // Without a device nothing can be made, and the picking state is left as it is.
    if (!vk || !vk->device) return;
    Picking_State &p = picking;
    // The wait happens only when targets were made before, because the first call has nothing on
    // the GPU to wait for.
    if (p.targets_exist) {
        // The previous frame may still read them.
        std::lock_guard lock(vk->sync.mutex_queue);
        vk_check(vkd.vkQueueWaitIdle(vk->graphics_queue), "wait for the queue");
    }
    destroy_picking_targets();
    // The render pass is made before the extent check, so create_picking_resources can build the
    // pipeline against it even while the window has no size.
    p.picking_render_pass = make_picking_render_pass();
    VkExtent2D extent = vk->surface_capabilities.currentExtent;
    p.extent = extent;
    // This is set even for an empty extent. record_picking_pass compares the stored extent with
    // the surface's and rebuilds once they differ; for example, a stored 0x0 against a surface of
    // 1280x720 triggers the rebuild.
    p.targets_exist = true;
    // In Vulkan, 0xFFFFFFFF in currentExtent means the swapchain decides the surface size, so
    // there is no size to build at in that case either.
    if (extent.width == 0 || extent.height == 0 || extent.width == 0xFFFFFFFF) return; // minimised: nothing to pick

    p.color_image = create_texture(&vk->allocators.gpu, extent.width, extent.height, VK_FORMAT_R32G32_UINT, 1,
                                   VK_IMAGE_ASPECT_COLOR_BIT,
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &p.color_ok);
    if (!p.color_ok) {
        p.color_image = Texture{}; // the default texture it hands back is no attachment
        log_error("Could not create color texture for editor picking. This will break object selection in editor.");
    }
    p.depth_image = create_texture(&vk->allocators.gpu, extent.width, extent.height, VK_FORMAT_D32_SFLOAT, 1,
                                   VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &p.depth_ok);
    if (!p.depth_ok) {
        p.depth_image = Texture{};
        log_error("Could not create depth texture for editor picking. This will break object selection in editor.");
    }
    // If either image or the render pass is missing, no framebuffer is made; record_picking_pass
    // then finds a null framebuffer and drops each request.
    if (!p.color_ok || !p.depth_ok || !p.picking_render_pass) return;
    set_object_name(VK_OBJECT_TYPE_IMAGE, p.color_image.handle, "Picking color image");
    set_object_name(VK_OBJECT_TYPE_IMAGE, p.depth_image.handle, "Picking depth image");

    p.framebuffer = make_framebuffer(p.picking_render_pass, {p.color_image.view_handle, p.depth_image.view_handle}, extent,
                                     "Picking framebuffer");
}

bool create_picking_resources() {
    if (!vk || !vk->device) return false;
    Picking_State &p = picking;
    create_picking_targets();
    // The buffer is made once and kept across target rebuilds, because its size does not depend on
    // the extent.
    if (!p.readback.handle) {
        bool ok = false;
        // 8 bytes is exactly one R32G32_UINT texel, the only region the copy ever writes.
        p.readback = gpu_alloc_buffer(&vk->allocators.shared, 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                      "Picking readback buffer", &ok);
        if (!ok) p.readback = {};
    }
    // The pipeline is built only once; a target rebuild replaces the render pass but keeps this
    // pipeline.
    if (!p.pipeline.pipeline && p.picking_render_pass) p.pipeline = create_picking_pipeline(p.picking_render_pass);
    // The hooks are installed even when something above failed; the recorder then clears each
    // request itself instead of leaving it pending.
    render_hooks.record_picking_pass = record_picking_pass;
    render_hooks.draw_gizmos = draw_gizmos;
    // Returns true only when the framebuffer, the read-back buffer and the pipeline all exist.
    return p.framebuffer && p.readback.handle && p.pipeline.pipeline;
}

void destroy_picking_resources() {
    if (!vk || !vk->device) return;
    {
        std::lock_guard lock(vk->sync.mutex_queue);
        // Waits for the whole graphics queue, holding its mutex, so that no submitted frame still
        // uses the targets or the read-back buffer.
        vk_check(vkd.vkQueueWaitIdle(vk->graphics_queue), "wait for the queue");
    }
    destroy_picking_targets();
    if (picking.readback.handle)
        destroy_gpu_buffer(picking.readback, &vk->allocators.shared.base, GPU_Allocator_Type::Free_List);
    picking.readback = {};
    picking.pipeline = {}; // the pipeline registry owns and destroys it
    // Each hook is cleared only while it still points here, so a hook that another module has
    // installed since is left alone.
    if (render_hooks.record_picking_pass == record_picking_pass) render_hooks.record_picking_pass = nullptr;
    if (render_hooks.draw_gizmos == draw_gizmos) render_hooks.draw_gizmos = nullptr;
    // Any pending request or waiting result is dropped, so a later create starts with no pick in
    // flight.
    picking.editor_flags = 0;
}

// ---------------------------------------------------------------------------------------------
// The pass
// ---------------------------------------------------------------------------------------------

static bool usable(const Mesh *mesh) {
    // An all-zero mesh, such as one from a failed upload, has null handles or no indices and is
    // skipped rather than drawn.
    return mesh && mesh->vertex_buffer.handle && mesh->index_buffer.handle && mesh->index_count;
}

// The picking value is slot + 1, so that 0, the clear colour, means nothing was hit. For example,
// slot 4 pushes high 0 and low 5, and slot 0x100000000 pushes high 1 and low 1.
static void draw_picked(VkCommandBuffer cb, const Mesh &mesh, const Matrix4 &model, u64 slot) {
    PUSH_Picking push;
    push.transform = model;
    push.entity_id_1 = picking_id_high(slot);
    push.entity_id_2 = picking_id_low(slot);
    vkd.vkCmdPushConstants(cb, picking.pipeline.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof push, &push);
    VkDeviceSize offset = 0;
    vkd.vkCmdBindVertexBuffers(cb, 0, 1, &mesh.vertex_buffer.handle, &offset);
    // Indices are 32-bit, as upload_mesh stores them; one instance is drawn from the start of both
    // buffers.
    vkd.vkCmdBindIndexBuffer(cb, mesh.index_buffer.handle, 0, VK_INDEX_TYPE_UINT32);
    vkd.vkCmdDrawIndexed(cb, mesh.index_count, 1, 0, 0, 0);
}

void record_picking_pass(VkCommandBuffer cb) {
    Picking_State &p = picking;
    // Nothing is recorded unless the editor asked for a pick this frame and a renderer exists.
    if (!(p.editor_flags & Needs_Picking_Frame) || !render) return;
    // The window's size changed since the targets were made (the swapchain was rebuilt).
    const VkExtent2D surface = vk->surface_capabilities.currentExtent;
    if (p.targets_exist && (surface.width != p.extent.width || surface.height != p.extent.height)) create_picking_targets();
    // Without targets a click can select nothing; the request is dropped rather than kept forever.
    if (!p.framebuffer || !p.pipeline.pipeline || !p.readback.handle) {
        p.editor_flags &= ~(u64)Needs_Picking_Frame;
        return;
    }
    f32 x = p.pick_position.x, y = p.pick_position.y;
    // A cursor outside the image returns with the request still set, so it is tried again next
    // frame. The test runs on floats before the cast: x = 1279.6 in a 1280-wide image passes and
    // copies column 1279, while x = -0.4 is rejected instead of truncating to 0.
    if (x < 0 || y < 0 || x >= (f32)p.extent.width || y >= (f32)p.extent.height) return;
    Render_Context &r = *render;
    GPU_Frame &f = r.gpu_frames[r.gpu_frame_current];

    VkClearValue clears[2] = {};
    // Colour clears to 0 in both channels, the value for nothing picked. Depth clears to 1, the
    // far plane, so any drawn surface passes LESS_OR_EQUAL.
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = p.picking_render_pass;
    begin.framebuffer = p.framebuffer;
    begin.renderArea = {{0, 0}, p.extent};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkd.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // The negative height, with y at the bottom, flips the vertical axis, so clip-space +y lands
    // on row 0, the top row, from which pick_position's y counts.
    VkViewport viewport = {0, (f32)p.extent.height, (f32)p.extent.width, -(f32)p.extent.height, 0, 1};
    VkRect2D scissor = {{0, 0}, p.extent};
    vkd.vkCmdSetViewport(cb, 0, 1, &viewport);
    vkd.vkCmdSetScissor(cb, 0, 1, &scissor);
    // These states are dynamic in every pipeline, so they are set here instead of relying on
    // whatever an earlier pass in this command buffer left.
    vkd.vkCmdSetDepthCompareOpEXT(cb, VK_COMPARE_OP_LESS_OR_EQUAL);
    vkd.vkCmdSetDepthWriteEnableEXT(cb, VK_TRUE);
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline.pipeline);
    // The dynamic offset picks the world camera's block in the frame's uniform buffer as index ×
    // stride; for example, index 2 with a 256-byte stride gives 512.
    u32 camera_offset = (u32)(r.camera_world.gpu_index * r.camera_stride);
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline.layout, 0, 1, &f.frame_descriptor_set, 1,
                                &camera_offset);

    // Mesh entities at their transform (their local offset is not picked), then brushes.
    std::vector<Slot> &slots = entity_store.entity_slots;
    // The loop index is the slot index that draw_picked encodes, so the value read back maps
    // straight to a slot.
    for (u64 id = 0; id < slots.size(); id++) {
        Slot &slot = slots[id];
        if (!slot.occupied || slot.data.type != Entity_Type::Mesh_Entity) continue;
        const Mesh_Entity &m = slot.data.payload.mesh;
        const Transform *t = get_entity(m.transform);
        const Mesh *mesh = get_asset(m.mesh);
        // Entities without a transform or without a usable mesh are not drawn and so can never be
        // picked.
        if (t && usable(mesh)) draw_picked(cb, *mesh, make_translation(t->position) * make_rotation(t->rotation), id);
    }
    // Brushes are drawn second. Under LESS_OR_EQUAL, a brush at exactly the same depth as a mesh
    // entity overwrites that entity's id.
    for (u64 id = 0; id < slots.size(); id++) {
        Slot &slot = slots[id];
        if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) continue;
        Brush_Entity &b = slot.data.payload.brush;
        const Transform *t = get_entity(b.transform);
        // The frame rebuilt every queued brush before recording; one without a mesh is not picked.
        if (t && usable(&b.brush.cache.mesh))
            draw_picked(cb, b.brush.cache.mesh, make_translation(t->position) * make_rotation(t->rotation), id);
    }
    vkd.vkCmdEndRenderPass(cb);

    // Only the texel under the cursor is copied: one 1×1 region at (x, y) from the colour aspect,
    // mip 0, layer 0, into the 8-byte buffer at offset 0.
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {(s32)x, (s32)y, 0};
    copy.imageExtent = {1, 1, 1};
    vkd.vkCmdCopyImageToBuffer(cb, p.color_image.handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, p.readback.handle, 1, &copy);
    // The barrier makes the transfer write available to host reads; read_picking_result still
    // waits for the queue before reading.
    VkBufferMemoryBarrier barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = p.readback.handle;
    barrier.size = VK_WHOLE_SIZE;
    vkd.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &barrier,
                             0, nullptr);
    p.editor_flags &= ~(u64)Needs_Picking_Frame;
    // Handle_Picking tells the editor that a result will be in the buffer once this command buffer
    // has run.
    p.editor_flags |= Handle_Picking;
}

u64 read_picking_result() {
    // The flag is cleared first, so a failed read is not retried and the editor simply sees 0.
    picking.editor_flags &= ~(u64)Handle_Picking;
    if (!vk || !vk->device || !picking.readback.allocation.ptr) return 0;
    {
        std::lock_guard lock(vk->sync.mutex_queue);
        // Waiting for the whole queue covers the submission that holds the copy. A failed wait
        // returns 0, which reads as nothing picked.
        if (!vk_check(vkd.vkQueueWaitIdle(vk->graphics_queue), "wait for the picking result")) return 0;
    }
    u64 n = 0;
    memcpy(&n, picking.readback.allocation.ptr, sizeof n); // little-endian: red is the low half
    return n;
}

// ---------------------------------------------------------------------------------------------
// Gizmo handles
// ---------------------------------------------------------------------------------------------

void draw_gizmos(VkCommandBuffer cb) {
    // With no handles listed this frame, or no renderer, there is nothing to bind.
    if (picking.gizmo_items.empty() || !render) return;
    // The pipeline is looked up by name on every call; if it is absent, the handles are skipped
    // for this frame.
    Pipeline pipeline = get_pipeline("pipeline:gizmo");
    if (!pipeline.pipeline) return;
    Render_Context &r = *render;
    GPU_Frame &f = r.gpu_frames[r.gpu_frame_current];
    vkd.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
    u32 camera_offset = (u32)(r.camera_world.gpu_index * r.camera_stride);
    vkd.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.layout, 0, 1, &f.frame_descriptor_set, 1,
                                &camera_offset);
    // ALWAYS draws every handle over the scene whatever its depth, while depth is still written;
    // between overlapping handles, list order decides which one shows.
    vkd.vkCmdSetDepthCompareOpEXT(cb, VK_COMPARE_OP_ALWAYS);
    vkd.vkCmdSetDepthWriteEnableEXT(cb, VK_TRUE);
    vkd.vkCmdSetPrimitiveTopologyEXT(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    for (const Gizmo_Draw_Item &item : picking.gizmo_items) {
        const Mesh *mesh = get_asset(item.mesh);
        if (!usable(mesh)) continue;
        PUSH_Gizmo push;
        push.transform = item.model;
        // Gizmo_Draw_Item holds sRGB colour, and the shader is given linear colour.
        push.color = srgb_to_linear(item.color);
        vkd.vkCmdPushConstants(cb, pipeline.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                               sizeof push, &push);
        VkDeviceSize offset = 0;
        vkd.vkCmdBindVertexBuffers(cb, 0, 1, &mesh->vertex_buffer.handle, &offset);
        vkd.vkCmdBindIndexBuffer(cb, mesh->index_buffer.handle, 0, VK_INDEX_TYPE_UINT32);
        vkd.vkCmdDrawIndexed(cb, mesh->index_count, 1, 0, 0, 0);
    }
}
