// editor: the camera, shortcuts, selection by picking, start-up and the persisted state.
//
// [SECTION] Persisted state
// [SECTION] Selection
// [SECTION] Camera
// [SECTION] Update
// [SECTION] Interaction
// [SECTION] Start-up

#include "editor/editor.h"

#include <filesystem>

#include "platform/platform.h"
#include "assets/resources.h"
#include "core/app_state.h"
#include "core/log.h"
#include "editor/overlay.h"
#include "render/picking.h"
#include "render/rendering.h"
#include "world/level.h"
#include "world/serialization.h"

Editor_State editor;
Editor_Hooks editor_hooks;

// ---------------------------------------------------------------------------------------------
// [SECTION] Persisted state
// ---------------------------------------------------------------------------------------------

REFLECT_STRUCT(Editor_Persisted_State, false, FIELD(Editor_Persisted_State, camera_pitch, 0),
               FIELD(Editor_Persisted_State, camera_yaw, 0), FIELD(Editor_Persisted_State, camera_position, 0),
               FIELD(Editor_Persisted_State, camera_position_target, 0),
               FIELD(Editor_Persisted_State, camera_position_velocity, 0),
               FIELD(Editor_Persisted_State, camera_fov, 0), FIELD(Editor_Persisted_State, camera_multiplier, 0),
               FIELD(Editor_Persisted_State, loaded_level, 0),
               FIELD(Editor_Persisted_State, primary_selected_entity, 0),
               FIELD(Editor_Persisted_State, selected_entities, NOTE_DONT_SERIALIZE))

void editor_install_level_hooks() { level_state.loaded_level = &editor.persisted.loaded_level; }

bool write_editor_state(const char *path) {
    std::string text;
    write_fields(type_info_of<Editor_Persisted_State>(), &editor.persisted, text);
    bool ok = platform_write_file(path, text.data(), text.size());
    if (!ok) log_error("could not write \"%s\"", path);
    return ok;
}

bool read_editor_state(const char *path) {
    std::vector<u8> bytes;
    if (!platform_read_file(path, &bytes)) return false;
    read_fields(std::string_view((const char *)bytes.data(), bytes.size()), &editor.persisted,
                type_info_of<Editor_Persisted_State>());
    editor.persisted.selected_entities.clear();
    return true;
}

void editor_restore_state() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path hot_reload_level = fs::path(resource_directory()) / "levels" / "_editor_temp_hotreload";
    if (fs::is_directory(hot_reload_level, error)) {
        load_level("_editor_temp_hotreload");
        fs::remove_all(hot_reload_level, error);
        editor.restored_from_hot_reload = true;
        // Without its state file the hot reload still brings the level back; the camera then
        // starts from the defaults rather than stopping the program.
        if (!read_editor_state("hot-reload-editor-state.txt"))
            log_error("could not read \"hot-reload-editor-state.txt\"; the editor starts from its defaults");
        return;
    }
    read_editor_state("editor_state.txt");
    if (editor.persisted.loaded_level != "editor_default") load_level(editor.persisted.loaded_level);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Selection
// ---------------------------------------------------------------------------------------------

bool has_selection() { return !editor.persisted.selected_entities.empty(); }

void clear_selection() { editor.persisted.selected_entities.clear(); }

// The picking result of the frame before: a click on an entity selects exactly it, a click on
// nothing empties the selection.
static void handle_picking_result() {
    if (!(picking.editor_flags & Handle_Picking)) return;
    u64 n = read_picking_result();
    if (n != 0) {
        editor.persisted.selected_entities = {n - 1};
        editor.persisted.primary_selected_entity = n - 1;
        picking.editor_flags |= Mouse_Click_1_Handled;
        log_print("Selected %s", selection_name().c_str());
    } else {
        clear_selection();
    }
}

std::string selection_name() {
    if (!has_selection()) return "";
    u64 slot = editor.persisted.primary_selected_entity;
    const std::vector<Slot> &slots = entity_store.entity_slots;
    Entity_Type type = slot < slots.size() && slots[slot].occupied ? slots[slot].data.type : Entity_Type::None;
    return format_string("%s %llu", entity_type_name(type), (unsigned long long)slot);
}

static std::string status_text() {
    std::string text = format_string("%s | %s", gizmo_mode_name(gizmo.mode), gizmo_space_name(gizmo.space));
    if (has_selection()) text += " | " + selection_name();
    if (editor_hooks.undo_status_text) {
        std::string undo = editor_hooks.undo_status_text();
        if (!undo.empty()) text += " | " + undo;
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Camera
// ---------------------------------------------------------------------------------------------

void smooth_damp(f32 &position, f32 target, f32 &velocity, f32 omega, f32 dt) {
    f32 x = omega * dt;
    f32 k = 1.0f / (1.0f + x + 0.48f * x * x + 0.235f * x * x * x);
    f32 change = position - target;
    f32 temp = (velocity + omega * change) * dt;
    velocity = (velocity - omega * temp) * k;
    position = target + (change + temp) * k;
}

static bool held(Key_Code k) { return (input.keyboard.key[k] & Pressed) != 0; }
// A tap whose press and release land in one update leaves only "went up" in the key state; at a
// low frame rate that is most taps, and they still count.
static bool pressed_this_frame(Key_Code k) { return input.keyboard.key[k] == (Pressed | This_Frame) || key_went_down(k); }
// The left button for clicks (labels, picking): a click inside one update counts as a press.
static Button_State left_button_for_clicks() {
    return button_went_down(1) ? (Button_State)(Pressed | This_Frame) : input.mouse.buttons[0];
}
// Control held from an earlier frame: a shortcut never fires in the frame Control goes down.
static bool control_held_before() { return input.keyboard.key[Key_Control] == Pressed; }

static void update_camera(f32 dt) {
    Editor_Persisted_State &s = editor.persisted;
    f32 forward = 0, up = 0, side = 0, boost = 1;
    if (input.mouse.buttons[1] & Pressed) {
        s.camera_yaw -= CAMERA_TURN * input.mouse.delta.x;
        s.camera_pitch += CAMERA_TURN * input.mouse.delta.y;
        forward = held('S') ? -1.0f : held('W') ? 1.0f : 0.0f;
        up = held('Q') ? -1.0f : held('E') ? 1.0f : 0.0f;
        side = held('D') ? -1.0f : held('A') ? 1.0f : 0.0f;
        boost = held(Key_Shift) ? 2.0f : 1.0f;
    } else if (input.keyboard.key[Key_Control] == Released && !key_went_down(Key_Control)) {
        // Control + Z belongs to undo, not to the gizmo's Z, also when Control went down or up
        // in the same update as the Z.
        apply_gizmo_keys(gizmo, input.keyboard);
    }
    Quaternion q = editor_camera_rotation(s.camera_pitch, s.camera_yaw);
    editor.camera_forward = rotate(q, {0, 0, 1});
    s.camera_position_target += rotate(q, {side, up, forward}) * (s.camera_multiplier * boost * dt * CAMERA_SPEED);
    smooth_damp(s.camera_position.x, s.camera_position_target.x, s.camera_position_velocity.x, CAMERA_SMOOTHING_OMEGA, dt);
    smooth_damp(s.camera_position.y, s.camera_position_target.y, s.camera_position_velocity.y, CAMERA_SMOOTHING_OMEGA, dt);
    smooth_damp(s.camera_position.z, s.camera_position_target.z, s.camera_position_velocity.z, CAMERA_SMOOTHING_OMEGA, dt);
    if (render)
        set_editor_camera(render->camera_world, s.camera_pitch, s.camera_yaw, s.camera_position, s.camera_fov,
                          (f32)app.client_width / (f32)app.client_height);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Update
// ---------------------------------------------------------------------------------------------

void editor_update(const std::vector<Input_Event> &events, f32 dt) {
    picking.editor_flags &= ~(u64)Mouse_Click_1_Handled;
    if (editor_hooks.is_palette_open && editor_hooks.is_palette_open()) return;

    Editor_Persisted_State &s = editor.persisted;
    for (const Input_Event &e : events) {
        if (e.type != Input_Event::Mouse_Wheel) continue;
        s.camera_multiplier += 0.1f * e.mouse_wheel.y;
        if (s.camera_multiplier <= 0) s.camera_multiplier = 0.01f;
    }
    if (pressed_this_frame(Key_F8)) {
        if (editor_hooks.start_hot_reload) editor_hooks.start_hot_reload();
        else log_print("Hot reload is not available in this build.");
        return;
    }
    // Saving, duplicating and deleting wait for a gizmo drag to end: each would close the drag's
    // undo step halfway and leave the rest of the drag unrecorded.
    if (!gizmo_dragging(gizmo)) {
        if (pressed_this_frame('S') && control_held_before() && save_level() && editor_hooks.mark_saved)
            editor_hooks.mark_saved();
        if (pressed_this_frame('D') && control_held_before() && editor_hooks.duplicate_selected_group)
            editor_hooks.duplicate_selected_group();
        if (pressed_this_frame(Key_Delete) && editor_hooks.delete_selected_group) editor_hooks.delete_selected_group();
    }
    update_camera(dt);
    std::string status = status_text();
    // Once per change, so the log tells what the user was shown.
    static std::string logged_status;
    if (status != logged_status) {
        log_print("Status line: %s", status.c_str());
        logged_status = status;
    }
    draw_status_line(status);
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
    in.control_held = held(Key_Control);
    in.space_pressed = pressed_this_frame(Key_Space);
    in.has_selection = has_selection();
    in.primary_selected_entity = editor.persisted.primary_selected_entity;
    return in;
}

void editor_interaction() {
    handle_picking_result();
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
    if (editor_hooks.begin_change && in.has_selection) {
        if (press) editor_hooks.begin_change(drag_step_name());
        else if (adds_plane) editor_hooks.begin_change("add brush plane");
    }
    bool gizmo_visible = update_gizmo(gizmo, in, picking.editor_flags);
    if (editor_hooks.commit_change && ((press && !gizmo.drag_began) || gizmo.drag_ended || adds_plane))
        editor_hooks.commit_change();
    in.has_selection = has_selection();
    picking.gizmo_items = gizmo_draw_items(gizmo, in, editor.gizmo_meshes);
    if (gizmo_visible && !(picking.editor_flags & (Using_Gizmo | Mouse_Click_1_Handled)) &&
        left_button_for_clicks() == (Pressed | This_Frame)) {
        picking.editor_flags |= Needs_Picking_Frame;
        picking.pick_position = input.mouse.absolute;
    }
    if (render) render->current_render_layer = previous_layer;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Start-up
// ---------------------------------------------------------------------------------------------

void editor_init() {
    editor_install_level_hooks();
    editor.gizmo_meshes.arrow = load_mesh("editor/gizmo_arrow.glb");
    editor.gizmo_meshes.ring = load_mesh("editor/gizmo_circle.glb");
    editor.gizmo_meshes.cube = load_mesh("editor/gizmo_cube.glb");
    editor.picking_available = create_picking_resources();
    editor_restore_state();
    const Editor_Persisted_State &s = editor.persisted;
    log_print("Editor: level \"%s\", camera at %g %g %g, yaw %g, pitch %g", s.loaded_level.c_str(),
              (f64)s.camera_position_target.x, (f64)s.camera_position_target.y, (f64)s.camera_position_target.z,
              (f64)s.camera_yaw, (f64)s.camera_pitch);
}
