/*
 * Defines the one App_State instance and keeps the on-screen debug lines, one per call site. A
 * message from a site already listed replaces that entry's text and colour instead of adding a
 * line. Sites match when line and column agree and the paths are equal or end in the same file
 * name.
 */
#include "core/app_state.h"

App_State app;

static std::string_view file_name_of(std::string_view path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const char *app_mode_name(App_Mode mode) { return mode == App_Mode::Game ? "Game" : "Editor"; }

void add_debug_message(std::string_view content, Color color, Source_Code_Location location) {
    for (Debug_Message &m : app.debug_messages) {
        if (m.location.line_number != location.line_number ||
            m.location.character_number != location.character_number)
            continue;
        // Comparing the bare file name as well lets one site reported under different path
        // spellings update a single line. Two files with the same name in different folders also
        // match when line and column agree.
        if (m.location.fully_pathed_filename != location.fully_pathed_filename &&
            file_name_of(m.location.fully_pathed_filename) != file_name_of(location.fully_pathed_filename))
            continue;
        m.content = std::string(content);
        m.color = color;
        return;
    }
    app.debug_messages.push_back({location, std::string(content), color});
}
