// editor_frame: the shortcuts, the status line and the interaction of one editor update.
//
// [SECTION] Status line
// [SECTION] Update
// [SECTION] Interaction

#include "editor/editor_frame.h"

#include <algorithm>
#include <cmath>

#include "core/app_state.h"
#include "core/log.h"
#include "editor/clipboard.h"
#include "editor/editor.h"
#include "editor/gizmo.h"
#include "editor/group_operations.h"
#include "editor/overlay.h"
#include "editor/selection.h"
#include "editor/undo.h"
#include "render/game_view.h"
#include "render/picking.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "world/level.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Status line
// ---------------------------------------------------------------------------------------------

std::string editor_status_text(std::string_view app_status) {
    std::string text = format_string("%s | %s | grid %g, %g deg", gizmo_mode_name(gizmo.mode),
                                     gizmo_space_name(gizmo.space), (f64)gizmo.translate_snap,
                                     (f64)(gizmo.rotate_snap * 180 / PI));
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

// Where F puts the camera target: back along the view from the selection's centre until the
// bounds of every selected group (transform positions, brush bounds) fit the field of view.
Vector3 focus_camera_target(const std::vector<Selected_Group> &groups, Vector3 forward, f32 fov_degrees) {
    std::vector<Vector3> points;
    for (const Selected_Group &g : groups) {
        const Transform *t = get_entity(g.transform);
        if (!t) continue;
        points.push_back(t->position);
        const Entity_Storage *storage = get_entity_storage(g.entity);
        if (!storage || storage->type != Entity_Type::Brush_Entity) continue;
        const AABB &box = storage->payload.brush.brush.aabb;
        for (int corner = 0; corner < 8; corner++) {
            Vector3 local = {corner & 1 ? box.max.x : box.min.x, corner & 2 ? box.max.y : box.min.y,
                             corner & 4 ? box.max.z : box.min.z};
            points.push_back(t->position + rotate(t->rotation, local));
        }
    }
    if (points.empty()) return editor.persisted.camera_position_target;
    Vector3 lo = points[0], hi = points[0];
    for (Vector3 p : points) lo = vmin(lo, p), hi = vmax(hi, p);
    Vector3 centre = (lo + hi) * 0.5f;
    f32 radius = std::max(length(hi - lo) * 0.5f, 1.0f);
    f32 distance = radius / std::sin(radians(fov_degrees) * 0.5f) * 1.1f;
    return centre - normalize(forward) * distance;
}

// The shortcuts that change the level or the selection, in a frame without a gizmo drag: each
// would close the drag's undo step halfway and leave the rest of the drag unrecorded.
static void run_shortcuts(Editor_Frame_Output &out) {
    const bool control = control_held_before();
    if (pressed_this_frame('S') && control && save_level()) undo_mark_saved();
    if (pressed_this_frame('D') && control) duplicate_selected_group();
    if (pressed_this_frame(Key_Delete)) delete_selected_group();
    if (pressed_this_frame('C') && control) copy_selection();
    if (pressed_this_frame('V') && control) {
        const Editor_Persisted_State &s = editor.persisted;
        paste_at(world_rays.mouse_ray, s.camera_position, editor.camera_forward, gizmo.translate_snap);
    }
    if (control || key_held(Key_Control)) return;
    if (pressed_this_frame(Key_Escape) && has_selection()) {
        clear_selection();
        out.escape_used = true;
        log_print("Selection cleared");
    }
    if (pressed_this_frame(KEY_LEFT_BRACKET)) change_snap_steps(gizmo, -1);
    if (pressed_this_frame(KEY_RIGHT_BRACKET)) change_snap_steps(gizmo, +1);
    if (pressed_this_frame('K') && has_selection()) {
        Quaternion q = editor_camera_rotation(editor.persisted.camera_pitch, editor.persisted.camera_yaw);
        split_selected_brush(world_rays.mouse_ray, rotate(q, {1, 0, 0}), gizmo.translate_snap);
    }
    if (pressed_this_frame('F') && has_selection() && !(input.mouse.buttons[1] & Pressed)) {
        editor.persisted.camera_position_target =
            focus_camera_target(selected_groups(), editor.camera_forward, editor.persisted.camera_fov);
        log_print("Focus on the selection");
    }
}

Editor_Frame_Output editor_update(const std::vector<Input_Event> &events, f32 dt, const Editor_Frame_Input &frame) {
    Editor_Frame_Output out;
    picking.editor_flags &= ~(u64)Mouse_Click_1_Handled;
    // Letters typed into the palette are no shortcuts ("save" would pick the rotate gizmo).
    if (frame.palette_open) return out;

    Editor_Persisted_State &s = editor.persisted;
    for (const Input_Event &e : events) {
        if (e.type != Input_Event::Mouse_Wheel) continue;
        s.camera_multiplier += 0.1f * e.mouse_wheel.y;
        if (s.camera_multiplier <= 0) s.camera_multiplier = 0.01f;
    }
    if (pressed_this_frame(Key_F8)) {
        out.hot_reload = true;
        return out;
    }
    if (!gizmo_dragging(gizmo)) run_shortcuts(out);
    update_editor_camera(dt);
    std::string status = editor_status_text(frame.app_status);
    // Once per change, so the log tells what the user was shown.
    static std::string logged_status;
    if (status != logged_status) {
        log_print("Status line: %s", status.c_str());
        logged_status = status;
    }
    draw_status_line(status);
    return out;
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
    if (selected_groups().size() > 1) what = "groups";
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

// A Shift + left drag from empty space: the rectangle from the press to the cursor.
struct Rectangle_Drag {
    bool pressed = false;  // a Shift + click that no handle or label took
    bool dragging = false; // moved far enough to be a rectangle rather than a click
    Vector2 start;
};
static Rectangle_Drag rectangle_drag;
constexpr f32 RECTANGLE_MIN_DRAG = 4; // pixels

static void draw_rectangle(Vector2 a, Vector2 b) {
    if (!render || !current_sprite_batch) return;
    Asset<Sprite> box = find_asset<Sprite>("uibox");
    Vector2 lo = {std::min(a.x, b.x), std::min(a.y, b.y)}, hi = {std::max(a.x, b.x), std::max(a.y, b.y)};
    Vector2 size = hi - lo;
    const Color fill = {0.6f, 0.7f, 1, 0.15f}, edge = {0.6f, 0.7f, 1, 0.9f};
    add_sprite(*current_sprite_batch, box, lo, size, fill);
    add_sprite(*current_sprite_batch, box, lo, {size.x, 1}, edge);
    add_sprite(*current_sprite_batch, box, {lo.x, hi.y - 1}, {size.x, 1}, edge);
    add_sprite(*current_sprite_batch, box, lo, {1, size.y}, edge);
    add_sprite(*current_sprite_batch, box, {hi.x - 1, lo.y}, {1, size.y}, edge);
}

static void update_rectangle_drag(const Matrix4 &view_projection, bool click_free) {
    Rectangle_Drag &r = rectangle_drag;
    const Vector2 mouse = input.mouse.absolute;
    if (click_free && left_button_for_clicks() == (Pressed | This_Frame) && key_held(Key_Shift)) {
        r = Rectangle_Drag{};
        r.pressed = true;
        r.start = mouse;
    }
    if (!r.pressed) return;
    Vector2 moved = mouse - r.start;
    if (std::fabs(moved.x) > RECTANGLE_MIN_DRAG || std::fabs(moved.y) > RECTANGLE_MIN_DRAG) r.dragging = true;
    if (input.mouse.buttons[0] & Pressed) {
        if (r.dragging) draw_rectangle(r.start, mouse);
        return;
    }
    if (r.dragging) {
        std::vector<u64> inside =
            entities_in_rectangle(view_projection, {(f32)app.client_width, (f32)app.client_height}, r.start, mouse);
        std::vector<u64> selection = editor.persisted.selected_entities;
        for (u64 slot : inside)
            if (std::find(selection.begin(), selection.end(), slot) == selection.end()) selection.push_back(slot);
        if (selection.size() != editor.persisted.selected_entities.size()) select_slots(selection);
        log_print("Rectangle selection: %zu inside, %s", inside.size(), selection_name().c_str());
    }
    r = Rectangle_Drag{};
}

// Several groups move and turn as one: the gizmo drags a stand-in at their common centre and
// the groups follow it; between drags the stand-in follows the groups.
static Group_Move group_move;

void editor_interaction() {
    editor_handle_picking_result();
    // An entity deleted under the selection (or a transform retyped through the palette) would
    // otherwise hide the gizmo and refuse every click until an undo.
    if (has_selection() && prune_selection()) log_print("Selection: dropped what no longer exists");
    submit_entities(1);
    Editor_Persisted_State &s = editor.persisted;
    if (has_selection()) draw_selection_outlines(s.selected_entities);
    draw_notifications();

    u8 previous_layer = render ? render->current_render_layer : 0;
    if (render) {
        render->grid_step = gizmo.translate_snap;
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
    std::vector<Selected_Group> groups = selected_groups();
    const bool several = groups.size() > 1;
    if (several && !gizmo_dragging(gizmo)) group_move = begin_group_move(groups, gizmo.translate_snap);
    if (several) in.group_proxy = &group_move.proxy;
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
    const bool moves_groups = gizmo.mode == Gizmo_Mode::Translate || gizmo.mode == Gizmo_Mode::Rotate;
    if (several && moves_groups && (gizmo_dragging(gizmo) || gizmo.drag_ended)) apply_group_move(group_move);
    if ((press && !gizmo.drag_began) || gizmo.drag_ended || adds_plane) undo_commit_change();
    in.has_selection = has_selection();
    picking.gizmo_items = gizmo_draw_items(gizmo, in, editor.gizmo_meshes);
    const bool click_free = gizmo_visible && !(picking.editor_flags & (Using_Gizmo | Mouse_Click_1_Handled));
    if (click_free && left_button_for_clicks() == (Pressed | This_Frame)) {
        picking.editor_flags |= Needs_Picking_Frame;
        picking.pick_position = input.mouse.absolute;
        editor.picking_additive = key_held(Key_Shift);
    }
    update_rectangle_drag(view_projection, click_free);
    if (render) render->current_render_layer = previous_layer;
}
