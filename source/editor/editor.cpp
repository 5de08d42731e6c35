// editor: persisted state and notifications.

#include "editor/editor.h"

#include <filesystem>

#include "core/log.h"
#include "platform/platform.h"
#include "world/level.h"
#include "assets/resources.h"
#include "world/serialization.h"

Editor_State editor;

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
        // Without its state file the hot reload still brings the level back; the camera then
        // starts from the defaults rather than stopping the program.
        if (!read_editor_state("hot-reload-editor-state.txt"))
            log_error("could not read \"hot-reload-editor-state.txt\"; the editor starts from its defaults");
        return;
    }
    read_editor_state("editor_state.txt");
    if (editor.persisted.loaded_level != "editor_default") load_level(editor.persisted.loaded_level);
}
