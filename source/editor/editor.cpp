// editor: the camera, the selection by picking, start-up and the persisted state.
//
// [SECTION] Persisted state
// [SECTION] Selection
// [SECTION] Camera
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

void editor_handle_picking_result() {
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

bool key_held(Key_Code k) { return (input.keyboard.key[k] & Pressed) != 0; }
bool pressed_this_frame(Key_Code k) { return input.keyboard.key[k] == (Pressed | This_Frame) || key_went_down(k); }
Button_State left_button_for_clicks() {
    return button_went_down(1) ? (Button_State)(Pressed | This_Frame) : input.mouse.buttons[0];
}
bool control_held_before() { return input.keyboard.key[Key_Control] == Pressed; }

void update_editor_camera(f32 dt) {
    Editor_Persisted_State &s = editor.persisted;
    f32 forward = 0, up = 0, side = 0, boost = 1;
    if (input.mouse.buttons[1] & Pressed) {
        s.camera_yaw -= CAMERA_TURN * input.mouse.delta.x;
        s.camera_pitch += CAMERA_TURN * input.mouse.delta.y;
        forward = key_held('S') ? -1.0f : key_held('W') ? 1.0f : 0.0f;
        up = key_held('Q') ? -1.0f : key_held('E') ? 1.0f : 0.0f;
        side = key_held('D') ? -1.0f : key_held('A') ? 1.0f : 0.0f;
        boost = key_held(Key_Shift) ? 2.0f : 1.0f;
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
