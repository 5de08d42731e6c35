// modes: the mode switch with its game run, full screen and the window title.

#include "app/modes.h"

#include "audio/mixer.h"
#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "game/emitters.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/headless.h"
#include "net/network.h"
#include "net/server.h"
#include "platform/platform.h"
#include "window/window.h"
#include "world/entity.h"

void set_window_title() {
    std::string title = format_string("%s - %s", PRODUCT_NAME, app_mode_name(app.app_mode));
    platform_set_window_title(title.c_str());
}

static void start_game_run() {
    // Without ENet the game runs alone: no thread, no player.
    if (!start_network()) return;
    if (app.is_server && (headless_settings.bots > 0 || headless_settings.bot_crowd > 0)) {
        for (int i = 0; i < 500 && server_bound_port() == 0; i++) platform_sleep_seconds(0.01);
        if (server_bound_port() != 0) start_bots(headless_settings.bots, server_bound_port());
    }
}

static void stop_game_run() {
    release_game_audio();
    release_game_emitters();
    stop_network();
    stop_bots();
}

void switch_app_mode() {
    reset_input();
    if (app.app_mode == App_Mode::Game) {
        platform_capture_cursor(false);
        app.app_mode = App_Mode::Editor;
        stop_game_run();
        restore_entity_snapshot();
        log_print("Changed to editor");
    } else {
        take_entity_snapshot();
        begin_player_game_run();
        clear_snowball_table();
        platform_capture_cursor(true);
        app.app_mode = App_Mode::Game;
        start_game_run();
        // A windowed server plays too: its own player, whether or not clients join.
        if (app.is_server) spawn_host_player();
        log_print("Changed to game");
    }
    set_window_title();
}

void toggle_fullscreen(bool wanted) {
    platform_set_fullscreen(wanted);
    log_print("desire_fullscreen=%s\n", wanted ? "true" : "false");
}
