// main: start-up, the command line, the frame loop and its fixed tick, modes and the window.
//
// [SECTION] Debug lines
// [SECTION] Ticks
// [SECTION] Update and frame loop
// [SECTION] The player's screen: HUD, chat, settings, a lost connection
// [SECTION] Start-up and shutdown

#include "app/main.h"

#include "app/demo_playback.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/hot_reload.h"
#include "app/hud.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/modes.h"
#include "app/palette.h"
#include "audio/mixer.h"
#include "net/match.h"
#include "editor/editor.h"
#include "editor/editor_frame.h"
#include "editor/export_server.h"
#include "editor/undo.h"
#include "game/emitters.h"
#include "game/player.h"
#include "net/client.h"
#include "net/demo_record.h"
#include "net/demo_verify.h"
#include "net/headless.h"
#include "net/session.h"
#include "net/transport.h"
#include "net/network.h"
#include "net/query.h"
#include "net/server.h"
#include "world/entity.h"
#include "world/level.h"
#include "core/input.h"
#include "core/log.h"
#include "render/game_view.h"
#include "render/pipeline.h"
#include "render/quality.h"
#include "window/window.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Debug lines
// ---------------------------------------------------------------------------------------------


// The developer lines: hidden in the game unless --debug-lines, shown in the editor; F3 toggles
// them in the mode it is pressed in.
struct Debug_Lines {
    bool option = false;       // --debug-lines
    bool shown[2] = {true, false}; // by App_Mode: editor, game
};
static Debug_Lines debug_lines;

static void draw_debug_messages() {
    if (!render || !debug_lines.shown[(int)app.app_mode]) return;
    const f32 size = 18;
    f32 y = 50;
    for (const Debug_Message &m : app.debug_messages) {
        draw_text(render->camera_fixed, m.content, size, {33, y + 1}, {0, 0, 0, 1});
        draw_text(render->camera_fixed, m.content, size, {32, y}, srgb_to_linear(m.color));
        y += text_line_height(size);
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Update and frame loop
// ---------------------------------------------------------------------------------------------

static void apply_f5_f1_rules() {
    if (key_went_down(Key_F5)) app.mode_switch_requested = true;
    if (key_went_down(Key_F1)) app.fullscreen_toggle_requested = true;
    if (key_went_down(Key_F12)) request_screenshot();
    if (key_went_down(Key_F3)) {
        bool &shown = debug_lines.shown[(int)app.app_mode];
        shown = !shown;
    }
}

// The world camera from the editor's persisted camera. In the game the local player's view
// replaces it while its entities are submitted.
static void set_world_camera_from_editor() {
    if (!render) return;
    const Editor_Persisted_State &s = editor.persisted;
    set_editor_camera(render->camera_world, s.camera_pitch, s.camera_yaw, s.camera_position, s.camera_fov,
                      (f32)app.client_width / (f32)app.client_height);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] The player's screen: HUD, chat, settings, a lost connection
// ---------------------------------------------------------------------------------------------

// A client whose server went away (or never answered) stops playing and says so over the empty
// level: Enter connects again, Escape quits.
struct Connection_Screen {
    bool shown = false;
    std::string message;
    bool reconnect_requested = false; // Enter: applied at the start of the next update
};
static Connection_Screen connection_screen;

static std::string connection_lost_text(const Client_Connection &c) {
    u32 reason = c.reason;
    const Match_Client &view = match_client_view();
    if (reason == 0 && view.has_notice && view.notice_kind != Match_Notice_Kind::Chat_Rate_Limited) reason = (u32)view.notice_kind;
    switch ((Match_Notice_Kind)reason) {
    case Match_Notice_Kind::Server_Full: return "The server is full (server full)";
    case Match_Notice_Kind::Address_Limit: return "Refused: too many connections from your address";
    case Match_Notice_Kind::Join_Timeout: return "The server dropped us: joining took too long";
    case Match_Notice_Kind::Server_Closing: return "The server has closed";
    case Match_Notice_Kind::Chat_Rate_Limited: break;
    }
    if (!c.joined && !c.ended) return format_string("No answer from the server at %s port %u", app.server_address.c_str(),
                                                    (unsigned)app.server_port);
    return "Lost the connection to the server (it stopped answering)";
}

// Game runs start again from the level as it was when the game began.

// At the start of an update, before anything of the frame holds on to an entity: the run stops
// or starts again only there, as a mode switch does.
static void check_connection() {
    if (app.app_mode != App_Mode::Game) return;
    if (connection_screen.reconnect_requested) {
        log_print("Connection screen: connecting again");
        connection_screen = {};
        platform_capture_cursor(true);
        restart_game_run(true);
        return;
    }
    if (app.is_server || connection_screen.shown || !network_running()) return;
    Client_Connection c = client_connection();
    const f32 NO_ANSWER_SECONDS = 10;
    if (!c.ended && (c.connected || c.joined || c.seconds < NO_ANSWER_SECONDS)) return;
    connection_screen.shown = true;
    connection_screen.message = connection_lost_text(c);
    log_print("Connection screen: %s", connection_screen.message.c_str());
    restart_game_run(false);
    platform_capture_cursor(false);
}

// Enter connects again, Escape quits; nothing else reaches the game or the palette.
static bool connection_screen_input(const std::vector<Input_Event> &events) {
    if (!connection_screen.shown) return false;
    for (const Input_Event &e : events) {
        if (e.type != Input_Event::Key || e.key.flags != Key_Event_Pressed) continue;
        if (e.key.key_code == Key_Escape) {
            log_print("Connection screen: quit");
            app.quit_requested = true;
        } else if (e.key.key_code == Key_Return) {
            connection_screen.reconnect_requested = true;
        }
    }
    withhold_input();
    return true;
}

// The settings reach the game every frame, so a palette command applies at once.
static void apply_player_settings() {
    player_module.mouse_sensitivity = player_settings.sensitivity;
    player_module.invert_mouse = player_settings.invert_mouse;
    set_master_volume(player_settings.volume);
}

static void send_chat() {
    for (const std::string &text : hud_take_chat()) {
        if (app.is_server) server_host_chat(text);
        else client_send_chat(text);
    }
}

static void draw_hud() {
    if (!render) return;
    Match_Client &view = match_client_view();
    match_client_expire(view, app.total_time);
    Hud_Frame frame;
    frame.match = &view;
    frame.ping_ms = app.is_server ? -1 : client_ping_ms();
    frame.view_projection = render->camera_world.projection_matrix * render->camera_world.view_matrix;
    frame.eye = first_person_view.eye;
    frame.disconnected = connection_screen.message;
    if (!connection_screen.shown) frame.disconnected.clear();
    for (Entity_Reference<Player_1st_Person> ref : entities_of_type<Player_1st_Person>()) {
        const Player_1st_Person *p = get_entity(ref);
        const Transform *t = p ? get_entity(p->transform) : nullptr;
        if (!t) continue;
        if (p->is_controlled_by_this_instance) {
            frame.playing = true;
            continue;
        }
        u16 id = p->player_id;
        if (id == 0) continue;
        frame.names.push_back({t->position + Vector3{0, 2.35f, 0}, match_client_name(view, id)});
    }
    if (hud_draw(frame, app.total_time) && frame.playing)
        play_sound_3d(player_module.footstep_clips[0], first_person_view.eye, 5, 1, 2, 1.7f);
}

// The game's sky; the editor keeps the colour the last game tick left.
constexpr Color GAME_SKY_COLOR = {0.5f, 0.5f, 0.8f, 1};

static void play_game_sound(const Game_Sound &sound) {
    if (is_set(sound.clip)) play_sound_3d(sound.clip, sound.position, sound.range, sound.volume, sound.channel, sound.pitch);
}

// Focus changes while a local player plays. Only a change of state reaches the window, so the
// focus events a full-screen toggle brings do not grab again and again.
static void capture_cursor_on_focus(const std::vector<Input_Event> &events) {
    for (const Input_Event &e : events) {
        if (e.type != Input_Event::Focus_Change || !session_local_player()) continue;
        bool captured = e.is_focused && app.app_mode == App_Mode::Game;
        if (platform_capture_cursor(captured))
            log_print(captured ? "Cursor captured (focus gained)" : "Cursor released (focus lost)");
    }
}

static void game_tick(App_State &, void *) {
    const std::vector<Input_Event> &events = update_input();
    apply_f5_f1_rules(); // F5, F1 and F12 work with the palette open too
    const bool screen_has_input = connection_screen_input(events);
    // An open palette has the keyboard and mouse: nothing typed or clicked there walks, jumps
    // or throws. So has the chat field.
    const bool palette_has_input = palette.palette_open;
    std::vector<Input_Event> palette_events = palette_has_input ? withhold_input() : std::vector<Input_Event>{};
    const bool chat_has_input = !screen_has_input && hud_handle_input(events, palette_has_input);
    if (chat_has_input) withhold_input();
    if (render) render->clear_color = GAME_SKY_COLOR;
    capture_cursor_on_focus(events);
    Session_Tick_Output output = session_tick(sample_player_input(app.current_tick));
    for (const Game_Sound &sound : output.sounds) play_game_sound(sound);
    if (palette_has_input) palette_handle_input(palette_events);
    else if (!chat_has_input && !screen_has_input) palette_handle_input(events);
}

// The reticle lives in an atlas of its own; a batch draws from one atlas.
static Sprite_Batch reticle_batch;

static void update() {
    // Watching a demo: its ticks run before the frame allocates anything (a jump runs hundreds).
    if (demo_playback_active()) demo_playback_update();
    if (app.mode_switch_requested && !demo_playback_active()) {
        switch_app_mode();
        app.mode_switch_requested = false;
    }
    if (app.fullscreen_toggle_requested) {
        toggle_fullscreen(!app.is_fullscreen);
        app.is_fullscreen = !app.is_fullscreen;
        app.fullscreen_toggle_requested = false;
    }
    check_connection();
    if (render) {
        update_world_rays(input.mouse.relative);
        begin_frame();
        reset_sprite_batch(*current_sprite_batch);
        queue_sprite_batch(current_sprite_batch);
        reset_sprite_batch(reticle_batch);
        queue_sprite_batch(&reticle_batch);
    }
    update_audio_display(app.frame_dt);
    if (render) {
        Matrix4 pixels = screen_projection((f32)app.client_width, (f32)app.client_height);
        render->camera_screen.view_matrix = render->camera_fixed.view_matrix = Matrix4{};
        render->camera_screen.projection_matrix = render->camera_fixed.projection_matrix = pixels;
    }

    app.fps_time += app.frame_dt;
    app.fps_frames += 1;
    if (app.fps_time > 0.5f) {
        app.average_fps = (f32)app.fps_frames / app.fps_time;
        app.fps_time = 0;
        app.fps_frames = 0;
    }
    add_debug_message(format_string("Average FPS: %g", (f64)app.average_fps), {0, 0.9f, 0, 1}, HERE);
    // The game has no status line: a hot reload says here that it builds or waits for the editor.
    if (app.app_mode == App_Mode::Game && hot_reload_state.building)
        add_debug_message("Hot reload: " + hot_reload_status(), {1, 0.8f, 0.2f, 1}, HERE);

    apply_player_settings();
    if (demo_playback_active()) {
        demo_playback_draw();
    } else if (app.app_mode == App_Mode::Game) {
        app.tick_accumulator += app.frame_dt;
        session_begin_frame();
        run_ticks(app, game_tick, nullptr);
        if (!app.is_server)
            add_debug_message(format_string("In front of server: %lld ticks", (long long)app.ticks_in_front_of_server),
                              {1, 1, 0.1f, 1}, HERE);
        set_world_camera_from_editor();
        submit_entities(app.tick_accumulator * 64);
        send_chat();
        draw_hud();
    } else {
        // The game's screen ends with the game: back in it, a run starts afresh.
        connection_screen = {};
        hud.chat_open = false;
        const std::vector<Input_Event> &events = update_input();
        apply_f5_f1_rules(); // F5, F1 and F12 work with the palette open too
        // An open palette has the keyboard and mouse: a click there selects or drags nothing.
        const bool palette_has_input = palette.palette_open;
        std::vector<Input_Event> palette_events = palette_has_input ? withhold_input() : std::vector<Input_Event>{};
        Editor_Frame_Input frame;
        frame.palette_open = palette_has_input;
        frame.app_status = hot_reload_status();
        Editor_Frame_Output out = editor_update(events, app.frame_dt, frame);
        if (out.hot_reload) start_hot_reload();
        editor_interaction();
        if (!palette_has_input) undo_handle_keys(events);
        if (palette_has_input) {
            palette_handle_input(palette_events);
        } else if (out.escape_used) {
            // The Escape that emptied the selection does not open the palette as well.
            std::vector<Input_Event> rest = events;
            std::erase_if(rest, [](const Input_Event &e) {
                return e.type == Input_Event::Key && e.key.key_code == Key_Escape;
            });
            palette_handle_input(rest);
        } else {
            palette_handle_input(events);
        }
    }
    set_window_title(); // the level's name and the unsaved mark follow every change
    // Keys typed into the palette must not reach the game or the editor in later frames.
    if (palette.palette_open) {
        input.keyboard = Keyboard{};
        input.mouse = Mouse{};
    }
    palette_update();
}

void run_frame(f64 *previous_frame_end, bool pace) {
    if (pace) platform_wait_for_next_refresh();
    app.debug_messages.clear();
    f64 frame_start = platform_seconds();

    s64 left = 0, top = 0, width = 0, height = 0;
    if (!platform_get_client_rect(&left, &top, &width, &height)) left = top = width = height = 0;
    app.client_left = left;
    app.client_top = top;
    app.client_width = width < 2 ? 1 : width;
    app.client_height = height < 2 ? 1 : height;

    update();

    add_debug_message(format_string("Game:   %gms", (platform_seconds() - frame_start) * 1000.0),
                      {0, 0.9f, 0.9f, 1}, HERE);
    add_debug_message(format_string("Frame:  %gms", (f64)app.frame_dt * 1000.0), {0, 0.9f, 0.9f, 1}, HERE);
    draw_debug_messages();
    if (!app.window_minimized) render_frame();
    demo_record_creations(); // a recorded game's entities come into the store here
    apply_pending_creations();
    export_server_serve_requests();
    update_hot_reload();

    f64 now = platform_seconds();
    app.frame_dt = (f32)(now - *previous_frame_end);
    app.total_time += app.frame_dt;
    *previous_frame_end = now;
    app.frame_count += 1;
    reset_temporary_storage();
}

static void frame_loop() {
    f64 previous_frame_end = platform_seconds();
    while (!app.quit_requested) {
        run_frame(&previous_frame_end, true);
        // Control + C or a service manager's stop: the same orderly end as closing the window.
        if (platform_quit_signal_received()) app.quit_requested = true;
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Start-up and shutdown
// ---------------------------------------------------------------------------------------------

static void crash_line(const char *text) { log_error("%s", text); }

// The local player's view: camera, listener, reticle and footsteps, once per rendered frame.
static void set_game_camera(const First_Person_View &view) {
    if (!render) return;
    render->camera_world.view_matrix = make_look_at(view.eye, view.eye + view.direction, {0, 1, 0});
    render->camera_world.projection_matrix =
        game_perspective(radians(view.fov), view.aspect, PLAYER_VIEW_NEAR, PLAYER_VIEW_FAR);
}

static void local_player_view(Player_1st_Person &player, Vector3, f32 fraction) {
    player.fov = player_settings.fov;
    Transform *transform = get_entity(player.transform);
    if (!transform) return;
    // A client hears of its snowballs' hits from the server.
    f32 network_last_hit = player.client_state ? player.client_state->last_snowball_hit : -INFINITY;
    const First_Person_View &view = update_first_person_view(player, *transform, fraction, network_last_hit);
    if (view.footstep_played) play_game_sound(view.footstep_sound);
    set_audio_listener(view.listener_position, view.listener_forward);
    set_game_camera(view);
    draw_reticle(reticle_batch, view.reticle_center, view.reticle_scale, view.reticle_color);
}

static void install_game_hooks() {
    session_settings.sounds = true;
    render_hooks.local_player_view = local_player_view;
}

// Where start-up spends its time, in the log: milliseconds since the process began.
static const f64 process_start = platform_seconds(); // at load time, before main
static void log_startup_step(const char *step) {
    log_print("start-up: %s at %.0f ms", step, (platform_seconds() - process_start) * 1000);
}

// After the last frame, however the quit was asked for (window, palette, signal).
static void shutdown() {
    cancel_hot_reload();
    // Watching a demo loaded the demo's level: the editor keeps the state it had.
    if (demo_playback_active()) demo_playback_close();
    else write_editor_state("editor_state.txt");
    wait_for_level_saves();
    end_game_run();
    stop_export_server();
    shutdown_audio();
    // What the run held until the end is given back, so a leak check at exit shows only leaks.
    release_game_emitters();
    restore_entity_snapshot();
    free_level_memory();
    platform_destroy_window();
    log_close();
}

int morvane_main(int argc, char **argv) {
    log_print("%s, v0.1\n", PRODUCT_NAME);
    platform_install_crash_handler(crash_line);
    platform_install_quit_signals();
    remove_earlier_hot_reload_executables();
    // The settings file first: what the command line says wins for this run.
    read_player_settings(PLAYER_SETTINGS_FILE, player_settings);
    Command_Line line;
    line.app = &app;
    line.network = &network_settings;
    line.headless = &headless_settings;
    line.match = &match_settings;
    line.player = &player_settings;
    line.debug_lines = &debug_lines.option;
    parse_options(line, argc, argv);
    debug_lines.shown[(int)App_Mode::Game] = debug_lines.option;
    if (line.help) {
        fputs(options_help_text().c_str(), stdout);
        log_close();
        return 0;
    }
    if (line.query) {
        int code = run_server_query(line.query_address, line.query_port);
        log_close();
        return code;
    }
    hot_reload_state.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Verifying a demo needs no window, device or sound stream either.
    if (!demo_settings.verify_path.empty()) {
        int code = run_demo_verify(demo_settings.verify_path);
        log_close();
        return code;
    }
    // A demo to watch is read before any window opens: a bad file is one error and exit code 2.
    if (!demo_settings.play_path.empty() && !demo_playback_open(demo_settings.play_path)) {
        log_close();
        return DEMO_EXIT_BAD_FILE;
    }
    // A dedicated server or a bot never opens a window, a device or a sound stream.
    if (app.dedicated || app.bot || headless_is_bot_crowd()) {
        int code = run_headless();
        // As the window's shutdown does: what the run held is given back, so a leak check at
        // exit shows only leaks.
        release_game_emitters();
        restore_entity_snapshot();
        free_level_memory();
        log_close();
        return code;
    }

    if (!platform_create_window(PRODUCT_NAME, app.window_width, app.window_height, 32, 32)) {
        log_error("Could not create the window.");
        log_close();
        return 1;
    }
    if (app.start_fullscreen) {
        app.is_fullscreen = true;
        toggle_fullscreen(true);
    }
    input_hooks.pump_events = platform_pump_events;
    input_hooks.cursor_position = platform_cursor_position;
    input_hooks.mouse_speed = platform_mouse_speed;
    input_init();

    // Nothing else starts without Vulkan, and the editor state is not written.
    log_startup_step("window");
    static Vulkan_Context vulkan_context;
    if (!init_vulkan(vulkan_context)) {
        platform_destroy_window();
        log_close();
        return 0;
    }
    present_clear_frame(GAME_SKY_COLOR);
    log_startup_step("a first frame of the sky's colour");
    static Render_Context render_context;
    create_render_context(render_context);
    create_frame_render_targets();
    start_touching_frame_targets();
    log_startup_step("Vulkan and the frame targets");

    Audio_Config audio_config;
    audio_config.open_stream = !app.dedicated;
    audio_config.wav_path = app.audio_wav_path;
    init_audio(audio_config);
    create_samplers();
    render_context.composition_descriptor = create_descriptor_set_layouts();
    load_pipeline_cache(pipeline_cache_path());
    Asset<Texture> default_handle = load_texture("default_texture.png");
    if (Texture *t = get_asset(default_handle)) default_texture = *t;
    else log_warning("Default texture could not be loaded. Expect issues.");
    if (!is_set(load_texture("blockout_unit_gray.png"))) log_warning("Default blockout texture could not be loaded.");
    create_white_texture();
    log_startup_step("default textures");
    // Each pipeline is drawn with once as soon as it exists (on a software device); the font
    // loads while the device builds their code.
    begin_pipeline_warm_up();
    create_pipelines(warm_up_pipeline);
    log_startup_step("pipelines");
    init_text();
    end_pipeline_warm_up();
    log_startup_step("font");
    platform_capture_cursor(false);
    editor_init();
    start_export_server({app.export_address, app.export_port});
    log_startup_step("editor");
    load_startup_asset_set();
    log_startup_step("start-up asset set");
    init_player_assets();
    install_game_hooks();
    set_window_title();
    // A hot reload comes back where F8 was pressed: in the editor, with no game run started.
    if (demo_playback_active()) {
        demo_playback_start();
    } else if (editor.restored_from_hot_reload) {
        log_print("Hot reload: continuing in the editor");
        if (render) render->clear_color = GAME_SKY_COLOR; // as the editor had it before F8
    } else {
        switch_app_mode();
    }
    log_startup_step("level and mode");
    save_pipeline_cache(pipeline_cache_path());
    log_startup_step("pipeline cache saved");

    frame_loop();
    shutdown();
    return 0;
}
