// editor: the fly camera, click selection, gizmos, entity-group operations, the overlay of
// labels and notifications, the persisted editor state and the level-geometry export server.
// Runs on the main thread in editor mode (main calls editor_update and editor_interaction).
// Timed notifications are core's (core/notifications.h); the editor draws them.
#pragma once

#include <string>
#include <vector>

#include "core/base.h"

struct Editor_Persisted_State {
    f32 camera_pitch = 35.0f;
    f32 camera_yaw = 40.0f;
    Vector3 camera_position = {-10, 10, -10};
    Vector3 camera_position_target = {-10, 10, -10};
    Vector3 camera_position_velocity = {0, 0, 0};
    f32 camera_fov = 85.0f;
    f32 camera_multiplier = 1.0f;
    std::string loaded_level = "testing";
    u64 primary_selected_entity = 0;
    std::vector<u64> selected_entities; // dont_serialize
};
template <> const Type_Info *type_info_of<Editor_Persisted_State>();

struct Editor_State {
    Editor_Persisted_State persisted;
};
extern Editor_State editor;

// Makes the level module keep the current level's name in persisted.loaded_level (start-up).
void editor_install_level_hooks();

// Writes the persisted state to `path` (replacing it); false when it could not be written.
bool write_editor_state(const char *path);
// Applies the field lines of the file at `path` to the persisted state; false when it is absent.
bool read_editor_state(const char *path);
// Start-up: the state and level a hot reload left behind, or else "editor_state.txt" and the
// level it names (none for "editor_default").
void editor_restore_state();
