// main: start-up, the command line, the frame loop and its fixed tick, modes and the window.
//
// [SECTION] Application state and command line
// [SECTION] Debug lines
// [SECTION] Ticks
// [SECTION] Update and frame loop
// [SECTION] Start-up and shutdown

#include "app/main.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/hot_reload.h"
#include "app/modes.h"
#include "app/palette.h"
#include "audio/mixer.h"
#include "editor/editor.h"
#include "editor/editor_frame.h"
#include "editor/export_server.h"
#include "editor/undo.h"
#include "game/emitters.h"
#include "game/player.h"
#include "net/client.h"
#include "net/headless.h"
#include "net/session.h"
#include "net/transport.h"
#include "world/entity.h"
#include "world/level.h"
#include "core/input.h"
#include "core/log.h"
#include "render/pipeline.h"
#include "render/quality.h"
#include "window/window.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Application state and command line
// ---------------------------------------------------------------------------------------------

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_separator(char c) { return c == ';' || c == '=' || c == '(' || c == ')'; }

s64 read_number(std::string_view argument) {
    size_t i = 0;
    while (i < argument.size() && is_blank(argument[i])) i++;
    if (i == argument.size()) return 0;
    // The token: one separator alone, or the longest run of non-blank, non-separator characters.
    std::string_view token;
    if (is_separator(argument[i])) {
        token = argument.substr(i, 1);
    } else {
        size_t end = i;
        while (end < argument.size() && !is_blank(argument[end]) && !is_separator(argument[end])) end++;
        token = argument.substr(i, end - i);
    }
    size_t j = 0;
    while (j < token.size() && token[j] == ' ') j++;
    bool negative = false;
    if (j < token.size() && (token[j] == '+' || token[j] == '-')) negative = token[j++] == '-';
    u64 value = 0;
    for (; j < token.size() && token[j] >= '0' && token[j] <= '9'; j++) value = value * 10 + (u64)(token[j] - '0');
    return negative ? -(s64)value : (s64)value;
}

// The picture-quality options. A value that does not fit is refused with a logged error and the
// preset's value stays.
static void parse_render_option(Render_Options &o, std::string_view name, std::string_view value) {
    std::string text(value);
    char *end = nullptr;
    f64 number = text.empty() ? 0 : strtod(text.c_str(), &end);
    bool numeric = !text.empty() && end && *end == 0 && std::isfinite(number);
    if (name == "--quality") {
        Quality_Preset preset;
        if (parse_quality_preset(value, &preset)) o.quality = (s8)preset;
        else log_error("--quality '%s': expected low, medium or high.", text.c_str());
    } else if (name == "--render-scale") {
        if (numeric && number >= MIN_RENDER_SCALE && number <= MAX_RENDER_SCALE) o.render_scale = (f32)number;
        else log_error("--render-scale '%s': expected a number from %g to %g.", text.c_str(), (f64)MIN_RENDER_SCALE,
                       (f64)MAX_RENDER_SCALE);
    } else if (name == "--samples") {
        if (numeric && (number == 1 || number == 2 || number == 4 || number == 8)) o.samples = (u32)number;
        else log_error("--samples '%s': expected 1, 2, 4 or 8.", text.c_str());
    } else if (name == "--shadow-map-size") {
        if (numeric && number >= MIN_SHADOW_MAP_SIZE && number <= MAX_SHADOW_MAP_SIZE && number == std::floor(number))
            o.shadow_map_size = (u32)number;
        else log_error("--shadow-map-size '%s': expected a whole number from %u to %u.", text.c_str(), MIN_SHADOW_MAP_SIZE,
                       MAX_SHADOW_MAP_SIZE);
    } else if (name == "--anisotropy") {
        if (text == "off") o.anisotropy = 0;
        else if (numeric && number >= 0 && number <= 16 && number == std::floor(number)) o.anisotropy = (s32)number;
        else log_error("--anisotropy '%s': expected off or a whole number from 0 to 16.", text.c_str());
    }
}

void parse_command_line(App_State &state, int argc, const char *const *argv) {
    // A missing value reads as an empty argument.
    auto arg = [&](int i) -> std::string_view { return i < argc ? std::string_view(argv[i]) : std::string_view(); };
    for (int i = 0; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--width") {
            state.window_width = read_number(arg(i + 1));
        } else if (a == "--height") {
            state.window_height = read_number(arg(i + 1));
        } else if (a == "--server" || a == "--client") {
            state.is_server = a == "--server";
            state.server_address = std::string(arg(i + 1));
            state.server_port = (u16)read_number(arg(i + 2));
        } else if (a == "--windowed") {
            state.start_fullscreen = false;
        } else if (a == "--fullscreen") {
            state.start_fullscreen = true;
        } else if (a == "--dedicated") {
            state.dedicated = true;
            state.is_server = true;
        } else if (a == "--audio-wav") {
            state.audio_wav_path = std::string(arg(i + 1));
        } else if (a == "--export-address") {
            state.export_address = std::string(arg(i + 1));
        } else if (a == "--export-port") {
            state.export_port = (u16)read_number(arg(i + 1));
        } else if (a == "--bot") {
            state.bot = true;
            state.is_server = false;
        } else if (a == "--quality" || a == "--render-scale" || a == "--samples" || a == "--shadow-map-size" ||
                   a == "--anisotropy") {
            parse_render_option(state.render_options, a, arg(i + 1));
        } else if (a == "--validation") {
            state.render_options.validation = true;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Debug lines
// ---------------------------------------------------------------------------------------------


static void draw_debug_messages() {
    if (!render) return;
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
}

// The world camera from the editor's persisted camera. In the game the local player's view
// replaces it while its entities are submitted.
static void set_world_camera_from_editor() {
    if (!render) return;
    const Editor_Persisted_State &s = editor.persisted;
    set_editor_camera(render->camera_world, s.camera_pitch, s.camera_yaw, s.camera_position, s.camera_fov,
                      (f32)app.client_width / (f32)app.client_height);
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
    // An open palette has the keyboard and mouse: nothing typed or clicked there walks, jumps
    // or throws.
    const bool palette_has_input = palette.palette_open;
    std::vector<Input_Event> palette_events = palette_has_input ? withhold_input() : std::vector<Input_Event>{};
    if (render) render->clear_color = GAME_SKY_COLOR;
    capture_cursor_on_focus(events);
    Session_Tick_Output output = session_tick(sample_player_input(app.current_tick));
    for (const Game_Sound &sound : output.sounds) play_game_sound(sound);
    palette_handle_input(palette_has_input ? palette_events : events);
}

// The reticle lives in an atlas of its own; a batch draws from one atlas.
static Sprite_Batch reticle_batch;

static void update() {
    if (app.mode_switch_requested) {
        switch_app_mode();
        app.mode_switch_requested = false;
    }
    if (app.fullscreen_toggle_requested) {
        toggle_fullscreen(!app.is_fullscreen);
        app.is_fullscreen = !app.is_fullscreen;
        app.fullscreen_toggle_requested = false;
    }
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

    if (app.app_mode == App_Mode::Game) {
        app.tick_accumulator += app.frame_dt;
        session_begin_frame();
        run_ticks(app, game_tick, nullptr);
        if (!app.is_server)
            add_debug_message(format_string("In front of server: %lld ticks", (long long)app.ticks_in_front_of_server),
                              {1, 1, 0.1f, 1}, HERE);
        set_world_camera_from_editor();
        submit_entities(app.tick_accumulator * 64);
    } else {
        const std::vector<Input_Event> &events = update_input();
        apply_f5_f1_rules(); // F5, F1 and F12 work with the palette open too
        // An open palette has the keyboard and mouse: a click there selects or drags nothing.
        const bool palette_has_input = palette.palette_open;
        std::vector<Input_Event> palette_events = palette_has_input ? withhold_input() : std::vector<Input_Event>{};
        Editor_Frame_Input frame;
        frame.palette_open = palette_has_input;
        frame.app_status = hot_reload_status();
        if (editor_update(events, app.frame_dt, frame)) start_hot_reload();
        editor_interaction();
        if (!palette_has_input) undo_handle_keys(events);
        palette_handle_input(palette_has_input ? palette_events : events);
    }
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

static void draw_reticle(Vector2 center, Vector2 scale, Color color) {
    Asset<Sprite> reticle = find_asset<Sprite>("reticle");
    const Sprite *sprite = get_asset(reticle);
    if (!sprite) return;
    Vector2 size = {sprite->size.x * scale.x, sprite->size.y * scale.y};
    add_sprite(reticle_batch, reticle, center - size * 0.5f, scale, srgb_to_linear(color));
}

static void local_player_view(Player_1st_Person &player, Vector3, f32 fraction) {
    Transform *transform = get_entity(player.transform);
    if (!transform) return;
    // A client hears of its snowballs' hits from the server.
    f32 network_last_hit = player.client_state ? player.client_state->last_snowball_hit : -INFINITY;
    const First_Person_View &view = update_first_person_view(player, *transform, fraction, network_last_hit);
    if (view.footstep_played) play_game_sound(view.footstep_sound);
    set_audio_listener(view.listener_position, view.listener_forward);
    set_game_camera(view);
    draw_reticle(view.reticle_center, view.reticle_scale, view.reticle_color);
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
    write_editor_state("editor_state.txt");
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
    parse_command_line(app, argc, argv);
    hot_reload_state.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    parse_network_command_line(network_settings, argc, argv);
    parse_headless_command_line(headless_settings, argc, argv);
    // A dedicated server or a bot never opens a window, a device or a sound stream.
    if (app.dedicated || app.bot || headless_is_bot_crowd()) {
        int code = run_headless();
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
    static Render_Context render_context;
    create_render_context(render_context);
    create_frame_render_targets();
    log_startup_step("Vulkan and the frame targets");

    Audio_Config audio_config;
    audio_config.open_stream = !app.dedicated;
    audio_config.wav_path = app.audio_wav_path;
    init_audio(audio_config);
    create_samplers();
    render_context.composition_descriptor = create_descriptor_set_layouts();
    load_pipeline_cache(pipeline_cache_path());
    create_pipelines();
    log_startup_step("pipelines");
    Asset<Texture> default_handle = load_texture("default_texture.png");
    if (Texture *t = get_asset(default_handle)) default_texture = *t;
    else log_print(" ***Warning*** Default texture could not be loaded. Expect issues.\n");
    if (!is_set(load_texture("blockout_unit_gray.png")))
        log_print(" ***Warning*** Default blockout texture could not be loaded.\n");
    init_text();
    create_white_texture();
    log_startup_step("default textures and font");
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
    if (editor.restored_from_hot_reload) {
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
