// editor: the camera, the selection by picking, start-up and the persisted state.
//
// [SECTION] Persisted state
// [SECTION] Levels
// [SECTION] Selection
// [SECTION] Camera
// [SECTION] Start-up

#include "editor/editor.h"

#include <algorithm>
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

// The one editor instance that every function below reads and writes; only its persisted member is
// saved to and loaded from the state files.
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
    // The text is built from the reflected field list of Editor_Persisted_State; selected_entities
    // is the one field registered with NOTE_DONT_SERIALIZE.
    write_fields(type_info_of<Editor_Persisted_State>(), &editor.persisted, text);
    bool ok = platform_write_file(path, text.data(), text.size());
    // A failure is logged here, and the result is still returned so the caller can react.
    if (!ok) log_error("could not write \"%s\"", path);
    return ok;
}

bool read_editor_state(const char *path) {
    std::vector<u8> bytes;
    // When the file is absent, persisted is left untouched, so the defaults or the values already
    // held stay in place.
    if (!platform_read_file(path, &bytes)) return false;
    read_fields(std::string_view((const char *)bytes.data(), bytes.size()), &editor.persisted,
                type_info_of<Editor_Persisted_State>());
    // The selection is emptied after every successful read, because its slot indices only refer to
    // the entity store of the run that wrote them.
    editor.persisted.selected_entities.clear();
    return true;
}

void editor_restore_state() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path hot_reload_level = fs::path(resource_directory()) / "levels" / "_editor_temp_hotreload";
    // The hot-reload level directory takes priority over "editor_state.txt"; the error_code
    // overloads report a filesystem failure as false instead of throwing.
    if (fs::is_directory(hot_reload_level, error)) {
        load_level("_editor_temp_hotreload");
        // The temporary level is removed once it is loaded, so the next normal start falls through
        // to "editor_state.txt".
        fs::remove_all(hot_reload_level, error);
        editor.restored_from_hot_reload = true;
        // Without its state file the hot reload still brings the level back; the camera then
        // starts from the defaults rather than stopping the program.
        if (!read_editor_state("hot-reload-editor-state.txt"))
            log_error("could not read \"hot-reload-editor-state.txt\"; the editor starts from its defaults");
        return;
    }
    // The result is ignored: without the file the defaults apply, including loaded_level
    // "testing".
    read_editor_state("editor_state.txt");
    // "editor_default" is the one name that skips loading.
    if (editor.persisted.loaded_level != "editor_default") load_level(editor.persisted.loaded_level);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Levels
// ---------------------------------------------------------------------------------------------

static std::filesystem::path level_directory(std::string_view name) {
    return std::filesystem::path(resource_directory()) / "levels" / std::string(name);
}

bool open_level_for_editing(std::string_view name) {
    namespace fs = std::filesystem;
    // A creation still pending would be applied over a slot of the loaded level.
    apply_pending_creations();
    clear_selection();
    std::error_code error;
    fs::path directory = level_directory(name);
    // When the name is invalid or no such directory exists, load_level is tried with the name
    // instead.
    if (!is_valid_level_name(name) || !fs::is_directory(directory, error)) return load_level(name);
    std::vector<fs::path> paths;
    for (const fs::directory_entry &e : fs::directory_iterator(directory, error))
        if (e.is_regular_file(error) && e.path().extension() == ".txt") paths.push_back(e.path());
    // Sorting gives a load order by file name, independent of the order the filesystem lists
    // entries.
    std::sort(paths.begin(), paths.end());
    std::vector<Serialized_Entity> files;
    files.reserve(paths.size());
    for (const fs::path &path : paths) {
        std::vector<u8> bytes;
        Serialized_Entity file;
        file.name = "levels/" + std::string(name) + "/" + path.filename().string();
        if (platform_read_file(path.c_str(), &bytes)) file.data.assign((const char *)bytes.data(), bytes.size());
        files.push_back(std::move(file));
    }
    log_print("Opened level \"%.*s\" from %s (%zu files)", (int)name.size(), name.data(), directory.c_str(), files.size());
    return load_level_from_files(name, files);
}

void new_level_for_editing(std::string_view name) {
    apply_pending_creations();
    clear_selection();
    // An empty file list gives an empty store under the new name.
    load_level_from_files(name, {});
    log_print("New level \"%.*s\"", (int)name.size(), name.data());
}

bool save_level_as(std::string_view name) {
    std::string previous = editor.persisted.loaded_level;
    // save_level runs with the new name already in loaded_level; for example, current "a", save as
    // "b" fails, and the name goes back to "a".
    editor.persisted.loaded_level = std::string(name);
    if (save_level()) return true;
    editor.persisted.loaded_level = previous;
    return false;
}

std::vector<std::string> editor_level_names() {
    namespace fs = std::filesystem;
    // Packed names keep their order and come first; directory names are appended only when not
    // already listed.
    std::vector<std::string> names = list_levels();
    std::error_code error;
    std::vector<std::string> on_disk;
    for (const fs::directory_entry &e : fs::directory_iterator(fs::path(resource_directory()) / "levels", error)) {
        std::string name = e.path().filename().string();
        if (!e.is_directory(error) || !is_valid_level_name(name) || name == "_editor_temp_hotreload") continue;
        // For example, packed {"x","a"} and directories {"c","a","b"} give {"x","a","b","c"}.
        if (std::find(names.begin(), names.end(), name) == names.end()) on_disk.push_back(name);
    }
    std::sort(on_disk.begin(), on_disk.end());
    names.insert(names.end(), on_disk.begin(), on_disk.end());
    return names;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Selection
// ---------------------------------------------------------------------------------------------

bool has_selection() { return !editor.persisted.selected_entities.empty(); }

void clear_selection() { editor.persisted.selected_entities.clear(); }

void toggle_selected(u64 slot) {
    Editor_Persisted_State &s = editor.persisted;
    // With selection {3,7} and primary 7, toggling 7 gives {3} with primary 3, and toggling 5 then
    // gives {3,5} with primary 5.
    auto found = std::find(s.selected_entities.begin(), s.selected_entities.end(), slot);
    if (found == s.selected_entities.end()) {
        s.selected_entities.push_back(slot);
        s.primary_selected_entity = slot;
        return;
    }
    s.selected_entities.erase(found);
    // Removing the last element leaves primary_selected_entity unchanged, which is harmless
    // because it only counts while there is a selection.
    if (s.primary_selected_entity == slot && !s.selected_entities.empty())
        s.primary_selected_entity = s.selected_entities.back();
}

void select_slots(const std::vector<u64> &slots) {
    editor.persisted.selected_entities = slots;
    // An empty list empties the selection and leaves the primary as it was.
    if (!slots.empty()) editor.persisted.primary_selected_entity = slots.back();
}


void editor_handle_picking_result() {
    // Nothing happens until the Handle_Picking flag is set.
    if (!(picking.editor_flags & Handle_Picking)) return;
    // The result is the slot plus one, with 0 meaning nothing was hit; for example, n = 13 selects
    // slot 12.
    u64 n = read_picking_result();
    if (editor.picking_additive) {
        // The additive flag is reset on every result, so the next pick counts as a plain click
        // unless Shift is held again.
        editor.picking_additive = false;
        if (n == 0) return;
        toggle_selected(n - 1);
        // Setting Mouse_Click_1_Handled marks the click as consumed for the code that checks it
        // later.
        picking.editor_flags |= Mouse_Click_1_Handled;
        log_print("Selection: %s", selection_name().c_str());
    } else if (n != 0) {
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
    // A primary slot outside the store or on an empty slot is named with Entity_Type::None rather
    // than being read.
    Entity_Type type = slot < slots.size() && slots[slot].occupied ? slots[slot].data.type : Entity_Type::None;
    std::string name = format_string("%s %llu", entity_type_name(type), (unsigned long long)slot);
    size_t count = editor.persisted.selected_entities.size();
    // For example, "3 selected, primary Brush_Entity 12".
    if (count > 1) name = format_string("%zu selected, primary %s", count, name.c_str());
    return name;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Camera
// ---------------------------------------------------------------------------------------------

void smooth_damp(f32 &position, f32 target, f32 &velocity, f32 omega, f32 dt) {
    f32 x = omega * dt;
    // k approximates exp(-x) with a cubic, which makes this a critically damped spring step; with
    // omega 20 and dt 1/60, x ≈ 0.333 and k ≈ 0.717.
    f32 k = 1.0f / (1.0f + x + 0.48f * x * x + 0.235f * x * x * x);
    f32 change = position - target;
    f32 temp = (velocity + omega * change) * dt;
    velocity = (velocity - omega * temp) * k;
    // Tracing from rest with change 1: temp ≈ 0.333, velocity ≈ -4.78, and position ends about
    // 0.956 from the target.
    position = target + (change + temp) * k;
}

bool key_held(Key_Code k) { return (input.keyboard.key[k] & Pressed) != 0; }
// A tap that went down and up inside one update also counts, through key_went_down.
bool pressed_this_frame(Key_Code k) { return input.keyboard.key[k] == (Pressed | This_Frame) || key_went_down(k); }
Button_State left_button_for_clicks() {
    // A press that happened during this update is reported as a fresh press even if the button is
    // already up again.
    return button_went_down(1) ? (Button_State)(Pressed | This_Frame) : input.mouse.buttons[0];
}
// Exact equality excludes This_Frame, so Control pressed in this same update does not count.
bool control_held_before() { return input.keyboard.key[Key_Control] == Pressed; }

void update_editor_camera(f32 dt) {
    Editor_Persisted_State &s = editor.persisted;
    f32 forward = 0, up = 0, side = 0, boost = 1;
    // Turning and flying happen only while the second mouse button is held.
    if (input.mouse.buttons[1] & Pressed) {
        s.camera_yaw -= CAMERA_TURN * input.mouse.delta.x;
        s.camera_pitch += CAMERA_TURN * input.mouse.delta.y;
        // When both keys of a pair are held, the first one tested wins, so S beats W, Q beats E
        // and D beats A.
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
    // The forward vector is local +Z turned by the camera rotation; other code reads it, for
    // example for focusing and pasting.
    editor.camera_forward = rotate(q, {0, 0, 1});
    // Only the target moves directly; with multiplier 1, Shift held and dt 0.016, it moves 2 ×
    // 0.016 × CAMERA_SPEED = 0.32 units along the view basis.
    s.camera_position_target += rotate(q, {side, up, forward}) * (s.camera_multiplier * boost * dt * CAMERA_SPEED);
    // The position follows the target one component at a time through smooth_damp.
    smooth_damp(s.camera_position.x, s.camera_position_target.x, s.camera_position_velocity.x, CAMERA_SMOOTHING_OMEGA, dt);
    smooth_damp(s.camera_position.y, s.camera_position_target.y, s.camera_position_velocity.y, CAMERA_SMOOTHING_OMEGA, dt);
    smooth_damp(s.camera_position.z, s.camera_position_target.z, s.camera_position_velocity.z, CAMERA_SMOOTHING_OMEGA, dt);
    // Without a renderer the camera state still advances, but no camera is set.
    if (render)
        set_editor_camera(render->camera_world, s.camera_pitch, s.camera_yaw, s.camera_position, s.camera_fov,
                          (f32)app.client_width / (f32)app.client_height);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Start-up
// ---------------------------------------------------------------------------------------------

void editor_init() {
    // The hook is installed before editor_restore_state, so its load_level calls run with
    // level_state.loaded_level already pointing at the persisted name.
    editor_install_level_hooks();
    editor.gizmo_meshes.arrow = load_mesh("editor/gizmo_arrow.glb");
    editor.gizmo_meshes.ring = load_mesh("editor/gizmo_circle.glb");
    editor.gizmo_meshes.cube = load_mesh("editor/gizmo_cube.glb");
    // Whether picking resources could be created is recorded here rather than stopping start-up.
    editor.picking_available = create_picking_resources();
    editor_restore_state();
    const Editor_Persisted_State &s = editor.persisted;
    // The logged position is the target, which is where the camera will settle.
    log_print("Editor: level \"%s\", camera at %g %g %g, yaw %g, pitch %g", s.loaded_level.c_str(),
              (f64)s.camera_position_target.x, (f64)s.camera_position_target.y, (f64)s.camera_position_target.z,
              (f64)s.camera_yaw, (f64)s.camera_pitch);
}
