// modes: the mode switch with its game run, full screen and the window title.

#include "app/modes.h"

#include "audio/mixer.h"
#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "editor/editor.h"
#include "editor/undo.h"
#include "net/headless.h"
#include "net/session.h"
#include "platform/platform.h"
#include "window/window.h"
#include "world/entity.h"

// Outside the editor the title is only the product and mode names; in the editor it adds the
// loaded level and a trailing " *" when the undo history reports unsaved changes.
std::string window_title() {
    std::string title = format_string("%s - %s", PRODUCT_NAME, app_mode_name(app.app_mode));
    if (app.app_mode != App_Mode::Editor) return title;
    title += " - " + editor.persisted.loaded_level;
    if (undo_status().unsaved_changes) title += " *";
    return title;
}

void set_window_title() {
    // Holds the last title handed to the platform, so the platform call is made only when the text
    // differs; it starts empty, so the first call always sets the title.
    static std::string shown;
    std::string title = window_title();
    if (title == shown) return;
    platform_set_window_title(title.c_str());
    shown = title;
}

void switch_app_mode() {
    reset_input();
    // Leaving the game, the order matters: game audio and the run end first, and then the entities
    // go back to the snapshot taken when the game began.
    if (app.app_mode == App_Mode::Game) {
        platform_capture_cursor(false);
        app.app_mode = App_Mode::Editor;
        release_game_audio();
        end_game_run();
        restore_entity_snapshot();
        log_print("Changed to editor");
    } else {
        // The snapshot is taken before the run starts, so the editor's entities can be restored
        // unchanged when the game ends.
        take_entity_snapshot();
        platform_capture_cursor(true);
        Game_Run_Options options;
        options.host_player = true; // a windowed server plays too, whether or not clients join
        options.bots = headless_settings.bots;
        options.bot_crowd = headless_settings.bot_crowd;
        begin_game_run(options); // app_mode becomes Game
        log_print("Changed to game");
    }
    set_window_title();
}

// The run ends and the level is restored as in a switch to the editor, then a fresh snapshot is
// taken so a later restart or switch returns to this same level state.
void restart_game_run(bool with_network) {
    release_game_audio();
    end_game_run();
    restore_entity_snapshot();
    take_entity_snapshot();
    if (!with_network) return; // the level stays as it was, without players
    Game_Run_Options options;
    options.host_player = true;
    options.bots = headless_settings.bots;
    options.bot_crowd = headless_settings.bot_crowd;
    begin_game_run(options);
}

void toggle_fullscreen(bool wanted) {
    platform_set_fullscreen(wanted);
    log_print("desire_fullscreen=%s\n", wanted ? "true" : "false");
}
