// picking: the editor's two renderer services. On request the picking pass draws every mesh and
// brush entity into an integer image of slot ids and copies the one texel under the cursor into
// a host-visible buffer, which the editor reads on its next update; gizmo drawing renders the
// handles the editor listed on top of the scene. The editor owns the request, the read, the
// selection and the handles' geometry; this module only records GPU work. Rendering calls the
// two recorders through render_hooks, which create_picking_resources installs.
#pragma once

#include <vector>

#include "render/rendering.h"

// The editor's program-wide bit set, shared by the editor, its gizmo and the picking pass.
enum Editor_Flags : u64 {
    Needs_Picking_Frame = 1,   // the editor asks for a picking pass this frame
    Handle_Picking = 2,        // a picking result waits in the read-back buffer
    Using_Gizmo = 4,           // the gizmo owns the mouse this frame
    Mouse_Click_1_Handled = 8, // the left click of this frame has been consumed
};

// One gizmo handle to draw: a mesh at a model matrix in one colour.
struct Gizmo_Draw_Item {
    Matrix4 model;
    Color color; // sRGB
    Asset<Mesh> mesh;
};

struct Picking_State {
    u64 editor_flags = 0;   // Editor_Flags
    Vector2 pick_position;  // pixels from the top-left of the client area
    std::vector<Gizmo_Draw_Item> gizmo_items; // the editor rebuilds it every frame

    VkRenderPass picking_render_pass = VK_NULL_HANDLE;
    Texture color_image, depth_image;
    bool color_ok = false, depth_ok = false;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkExtent2D extent = {0, 0};
    bool targets_exist = false;
    GPU_Buffer readback; // 8 bytes, host-visible
    Pipeline pipeline;   // "pipeline:picking"
};
extern Picking_State picking;

// A new picking render pass (R32G32_UINT colour, depth), owned by the caller; every one is
// compatible with "pipeline:picking".
VkRenderPass make_picking_render_pass();
// Editor start-up: the targets, the read-back buffer and "pipeline:picking"; installs the render
// hooks. False when picking cannot work (clicks then select nothing).
bool create_picking_resources();
// The targets at the surface extent, replacing the previous ones.
void create_picking_targets();
// Between the resolve and composition passes when Needs_Picking_Frame is set; first remakes the
// targets when the surface's size is no longer theirs. A pick outside the image records nothing
// and stays pending.
void record_picking_pass(VkCommandBuffer command_buffer);
// End of the geometry pass in the editor: the listed handles, over everything.
void draw_gizmos(VkCommandBuffer command_buffer);
// After Handle_Picking: clears it, waits for the queue to idle and returns the picked value
// (slot index + 1, 0 for nothing).
u64 read_picking_result();
// Tests: destroys what create_picking_resources made.
void destroy_picking_resources();

// The picking value of a slot, split as the shader writes it: high half, low half.
inline u32 picking_id_high(u64 slot) { return (u32)((slot + 1) >> 32); }
inline u32 picking_id_low(u64 slot) { return (u32)(slot + 1); }
