// editor: the level editor's state. Owns the fly camera, the selection and its picking handshake
// with the renderer (render/picking), the editor's start-up, and the persisted state
// ("editor_state.txt"). Gizmos (gizmo), undo, entity-group operations, the overlay (overlay)
// and the frame with its shortcuts (editor_frame) build on it. main calls editor_init at
// start-up and writes the state at exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "core/input.h"
#include "editor/gizmo.h"

struct Editor_Persisted_State {
    f32 camera_pitch = 35.0f; // degrees about world X
    f32 camera_yaw = 40.0f;   // degrees about world Y
    Vector3 camera_position = {-10, 10, -10};
    Vector3 camera_position_target = {-10, 10, -10};
    Vector3 camera_position_velocity = {0, 0, 0};
    f32 camera_fov = 85.0f;        // vertical, degrees
    f32 camera_multiplier = 1.0f;  // fly speed factor, mouse wheel
    std::string loaded_level = "testing";
    u64 primary_selected_entity = 0;    // slot index; meaningful only with a selection
    std::vector<u64> selected_entities; // slot indices; dont_serialize
};
template <> const Type_Info *type_info_of<Editor_Persisted_State>();

struct Editor_State {
    Editor_Persisted_State persisted;
    Gizmo_Meshes gizmo_meshes;
    Vector3 camera_forward = {0, 0, 1}; // of the latest update
    bool picking_available = false;
    bool restored_from_hot_reload = false; // this start picked up a hot reload's level
    bool picking_additive = false; // the pending pick came from a Shift + click: it toggles
    // F: the camera glides to frame the selection until it is close to this target.
    bool focusing = false;
    Vector3 focus_target;
};
extern Editor_State editor;

// Makes the level module keep the current level's name in persisted.loaded_level (start-up).
void editor_install_level_hooks();

constexpr f32 CAMERA_SMOOTHING_OMEGA = 20; // smoothing time 0.1 s
constexpr f32 CAMERA_SPEED = 10;           // units per second at multiplier 1
constexpr f32 CAMERA_TURN = 500;           // degrees per unit of mouse delta
constexpr f32 CAMERA_NEAR = 0.1f, CAMERA_FAR = 150.0f;

// Start-up (after the renderer, the white texture and the fonts): gizmo meshes, picking
// resources, then the state and level (see editor_restore_state).
void editor_init();
// The fly camera's step: turning and flying with the right button, else the gizmo's keys.
void update_editor_camera(f32 dt);
// The picking result of the frame before: a click on an entity selects exactly it, a click on
// nothing empties the selection; a Shift + click adds or removes the entity and a Shift + click
// on nothing changes nothing.
void editor_handle_picking_result();

// The key state as the editor reads it.
bool key_held(Key_Code k);
// A tap whose press and release land in one update leaves only "went up" in the key state; at a
// low frame rate that is most taps, and they still count.
bool pressed_this_frame(Key_Code k);
// Control held from an earlier frame: a shortcut never fires in the frame Control goes down.
bool control_held_before();
// The left button for clicks (labels, picking): a click inside one update counts as a press.
Button_State left_button_for_clicks();

// The critically damped step of one component toward its target.
void smooth_damp(f32 &position, f32 target, f32 &velocity, f32 omega, f32 dt);
// True while the selection has an element.
bool has_selection();
void clear_selection();
// Shift + click: adds `slot` as the new primary, or removes it when it is selected already (the
// primary then becomes the last one left).
void toggle_selected(u64 slot);
// The selection becomes exactly `slots` (the last one primary); empty clears it.
void select_slots(const std::vector<u64> &slots);
// "Brush_Entity 12": the primary selection's type and slot; empty without a selection.
std::string selection_name();

// Levels as the editor opens them: a level saved in the resource directory (also one saved in
// this run) before the packed one of that name. Both empty the selection; pending creations are
// applied first, so none lands in the new level.
bool open_level_for_editing(std::string_view name);
void new_level_for_editing(std::string_view name); // an empty store under a new name
// Saves the store as level `name`, which becomes the current level; false (name unchanged)
// when nothing was written.
bool save_level_as(std::string_view name);
// Packed levels and those in the resource directory, each once, packed order first.
std::vector<std::string> editor_level_names();

// Writes the persisted state to `path` (replacing it); false when it could not be written.
bool write_editor_state(const char *path);
// Applies the field lines of the file at `path` to the persisted state; false when it is absent.
bool read_editor_state(const char *path);
// Start-up: the state and level a hot reload left behind, or else "editor_state.txt" and the
// level it names (none for "editor_default").
void editor_restore_state();
