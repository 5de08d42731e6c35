// editor: persisted state and notifications.

#include "editor.h"

#include <cstdio>

#include "log.h"
#include "main.h"
#include "serialization.h"

Editor_State editor;

// selected_entities carries NOTE_DONT_SERIALIZE, unlike the camera and level fields around it.
REFLECT_STRUCT(Editor_Persisted_State, false, FIELD(Editor_Persisted_State, camera_pitch, 0),
               FIELD(Editor_Persisted_State, camera_yaw, 0), FIELD(Editor_Persisted_State, camera_position, 0),
               FIELD(Editor_Persisted_State, camera_position_target, 0),
               FIELD(Editor_Persisted_State, camera_position_velocity, 0),
               FIELD(Editor_Persisted_State, camera_fov, 0), FIELD(Editor_Persisted_State, camera_multiplier, 0),
               FIELD(Editor_Persisted_State, loaded_level, 0),
               FIELD(Editor_Persisted_State, primary_selected_entity, 0),
               FIELD(Editor_Persisted_State, selected_entities, NOTE_DONT_SERIALIZE))

void show_message(std::string_view text, f32 duration, Color color) {
    // This version appends to editor.messages, not to the notifications list.
    Display_Message m;
    m.text = std::string(text);
    m.display_start = app.total_time;
    m.duration = duration;
    m.color = color;
    editor.messages.push_back(m);
}

bool write_editor_state(const char *path) {
    std::string text;
    write_fields(type_info_of<Editor_Persisted_State>(), &editor.persisted, text);
    // The fields are formatted into text first, so a failure to open the file leaves only the log
    // line and no partial output.
    FILE *f = fopen(path, "wb");
    if (!f) {
        log_error("could not write \"%s\"", path);
        return false;
    }
    // A short fwrite counts as failure. fclose is checked as well because buffered data is flushed
    // there and can still fail; either failure returns false with the same log line.
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    if (!ok) log_error("could not write \"%s\"", path);
    return ok;
}
