// editor_frame: the shortcuts, the status line and the interaction of one editor update.
//
// [SECTION] Status line
// [SECTION] Update
// [SECTION] Interaction

#include "editor/editor_frame.h"

#include "core/app_state.h"
#include "core/log.h"
#include "editor/editor.h"
#include "editor/gizmo.h"
#include "editor/group_operations.h"
#include "editor/overlay.h"
#include "editor/undo.h"
#include "render/picking.h"
#include "render/rendering.h"
#include "world/level.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Status line
// ---------------------------------------------------------------------------------------------

std::string editor_status_text(std::string_view app_status) {
    std::string text = format_string("%s | %s", gizmo_mode_name(gizmo.mode), gizmo_space_name(gizmo.space));
    if (has_selection()) text += " | " + selection_name();
    if (!app_status.empty()) text += " | " + std::string(app_status);
    Undo_Status undo = undo_status();
    if (!undo.undo_name.empty()) text += " | undo: " + undo.undo_name;
    if (undo.unsaved_changes) text += " | unsaved changes";
    return text;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Update
// ---------------------------------------------------------------------------------------------

bool editor_update(const std::vector<Input_Event> &events, f32 dt, const Editor_Frame_Input &frame) {
    picking.editor_flags &= ~(u64)Mouse_Click_1_Handled;
    // Letters typed into the palette are no shortcuts ("save" would pick the rotate gizmo).
    if (frame.palette_open) return false;

    Editor_Persisted_State &s = editor.persisted;
    for (const Input_Event &e : events) {
        if (e.type != Input_Event::Mouse_Wheel) continue;
        s.camera_multiplier += 0.1f * e.mouse_wheel.y;
        if (s.camera_multiplier <= 0) s.camera_multiplier = 0.01f;
    }
    if (pressed_this_frame(Key_F8)) return true;
    // Saving, duplicating and deleting wait for a gizmo drag to end: each would close the drag's
    // undo step halfway and leave the rest of the drag unrecorded.
    if (!gizmo_dragging(gizmo)) {
        if (pressed_this_frame('S') && control_held_before() && save_level()) undo_mark_saved();
        if (pressed_this_frame('D') && control_held_before()) duplicate_selected_group();
        if (pressed_this_frame(Key_Delete)) delete_selected_group();
    }
    update_editor_camera(dt);
    std::string status = editor_status_text(frame.app_status);
    // Once per change, so the log tells what the user was shown.
    static std::string logged_status;
    if (status != logged_status) {
        log_print("Status line: %s", status.c_str());
        logged_status = status;
    }
    draw_status_line(status);
    return false;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Interaction
// ---------------------------------------------------------------------------------------------

// "move brush", "rotate entity", "reshape brush": what the undo entry calls a drag.
static std::string drag_step_name() {
    const std::vector<Slot> &slots = entity_store.entity_slots;
    u64 slot = editor.persisted.primary_selected_entity;
    bool brush = slot < slots.size() && slots[slot].occupied && slots[slot].data.type == Entity_Type::Brush_Entity;
    const char *what = brush ? "brush" : "entity";
    switch (gizmo.mode) {
    case Gizmo_Mode::Translate: return format_string("move %s", what);
    case Gizmo_Mode::Rotate: return format_string("rotate %s", what);
    case Gizmo_Mode::Brush:
    case Gizmo_Mode::Brush_Planes: break;
    }
    return "reshape brush";
}

static Gizmo_Input gizmo_input() {
    Gizmo_Input in;
    in.mouse_ray = world_rays.mouse_ray;
    in.camera_position = editor.persisted.camera_position;
    in.camera_forward = editor.camera_forward;
    in.left_button = input.mouse.buttons[0];
    in.control_held = key_held(Key_Control);
    in.space_pressed = pressed_this_frame(Key_Space);
    in.has_selection = has_selection();
    in.primary_selected_entity = editor.persisted.primary_selected_entity;
    return in;
}

void editor_interaction() {
    editor_handle_picking_result();
    submit_entities(1);
    Editor_Persisted_State &s = editor.persisted;
    if (has_selection()) draw_selection_outlines(s.selected_entities);
    draw_notifications();

    u8 previous_layer = render ? render->current_render_layer : 0;
    if (render) {
        ensure_render_layers(RENDER_LAYER_EDITOR_OVERLAY + 1);
        render->current_render_layer = RENDER_LAYER_EDITOR_OVERLAY;
    }
    Matrix4 view_projection;
    if (render) view_projection = render->camera_world.projection_matrix * render->camera_world.view_matrix;
    bool had_click = picking.editor_flags & Mouse_Click_1_Handled;
    draw_entity_labels(view_projection, {(f32)app.client_width, (f32)app.client_height}, input.mouse.absolute,
                       left_button_for_clicks(), {s.selected_entities, s.primary_selected_entity}, picking.editor_flags);
    if (!had_click && (picking.editor_flags & Mouse_Click_1_Handled)) log_print("Selected %s", selection_name().c_str());

    Gizmo_Input in = gizmo_input();
    // A whole drag, from the press to the release, is one undo step; a press that starts no drag
    // commits at once (and records nothing when nothing changed). Space's plane is a step of its
    // own, or part of the drag it comes in.
    const bool press = in.left_button == (Pressed | This_Frame);
    const bool dragging = gizmo_dragging(gizmo);
    const bool adds_plane =
        in.space_pressed && gizmo.mode == Gizmo_Mode::Brush_Planes && in.has_selection && !press && !dragging;
    if (in.has_selection) {
        if (press) undo_begin_selection_change(drag_step_name());
        else if (adds_plane) undo_begin_selection_change("add brush plane");
    }
    bool gizmo_visible = update_gizmo(gizmo, in, picking.editor_flags);
    if ((press && !gizmo.drag_began) || gizmo.drag_ended || adds_plane) undo_commit_change();
    in.has_selection = has_selection();
    picking.gizmo_items = gizmo_draw_items(gizmo, in, editor.gizmo_meshes);
    if (gizmo_visible && !(picking.editor_flags & (Using_Gizmo | Mouse_Click_1_Handled)) &&
        left_button_for_clicks() == (Pressed | This_Frame)) {
        picking.editor_flags |= Needs_Picking_Frame;
        picking.pick_position = input.mouse.absolute;
    }
    if (render) render->current_render_layer = previous_layer;
}
