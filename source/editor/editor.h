// editor: the level editor's frame in editor mode. Owns the fly camera, the keyboard shortcuts,
// the selection and its picking handshake with the renderer (render/picking), the editor's
// start-up, and the persisted state ("editor_state.txt"). Gizmos (gizmo), entity-group
// operations and the overlay (overlay) build on it. main calls editor_init at start-up, then
// editor_update and editor_interaction every frame in editor mode, and writes the state at exit.
// The app plugs the command palette and hot reload in through editor_hooks.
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

// What the app plugs in; a null hook is skipped.
struct Editor_Hooks {
    bool (*is_palette_open)() = nullptr; // the palette takes the keyboard while open
    void (*start_hot_reload)() = nullptr; // F8
    // Group operations and undo sit above the editor's state (they read the selection), so they
    // reach the keys and the gizmo through here.
    void (*duplicate_selected_group)() = nullptr; // Control + D
    void (*delete_selected_group)() = nullptr;    // Delete
    void (*begin_change)(std::string_view name) = nullptr; // the selection is about to change
    void (*commit_change)() = nullptr;
    void (*mark_saved)() = nullptr;
    std::string (*undo_status_text)() = nullptr; // for the status line; empty when nothing to say
};
extern Editor_Hooks editor_hooks;

struct Editor_State {
    Editor_Persisted_State persisted;
    Gizmo_Meshes gizmo_meshes;
    Vector3 camera_forward = {0, 0, 1}; // of the latest update
    bool picking_available = false;
    bool restored_from_hot_reload = false; // this start picked up a hot reload's level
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
// Camera, shortcuts and status line; `events` are the frame's input events.
void editor_update(const std::vector<Input_Event> &events, f32 dt);
// Picking result, entity submission, outlines, notifications, labels, gizmo, picking request.
void editor_interaction();

// The critically damped step of one component toward its target.
void smooth_damp(f32 &position, f32 target, f32 &velocity, f32 omega, f32 dt);
// True while the selection has an element.
bool has_selection();
void clear_selection();
// "Brush_Entity 12": the primary selection's type and slot; empty without a selection.
std::string selection_name();

// Writes the persisted state to `path` (replacing it); false when it could not be written.
bool write_editor_state(const char *path);
// Applies the field lines of the file at `path` to the persisted state; false when it is absent.
bool read_editor_state(const char *path);
// Start-up: the state and level a hot reload left behind, or else "editor_state.txt" and the
// level it names (none for "editor_default").
void editor_restore_state();
