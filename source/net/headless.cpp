// headless: the dedicated server's and the bot's tick loops, bot input, child bots.

#include "net/headless.h"

#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "game/behaviours.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/bot_crowd.h"
#include "net/client.h"
#include "net/network.h"
#include "net/server.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"

Headless_Settings headless_settings;

struct Headless {
    std::vector<s64> bot_pids;
};
static Headless headless;

void parse_headless_command_line(Headless_Settings &settings, int argc, const char *const *argv) {
    auto value = [&](int i) -> const char * { return i < argc ? argv[i] : ""; };
    for (int i = 0; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--bots" || a == "--bot-crowd") {
            char *end = nullptr;
            long n = strtol(value(i + 1), &end, 10);
            if (end == value(i + 1) || *end || n < 0 || n > 50) {
                log_error("%s needs a count from 0 to 50 (the server takes 50 clients); no bots started.", argv[i]);
                continue;
            }
            (a == "--bots" ? settings.bots : settings.bot_crowd) = n;
            i++;
        } else if (a == "--bot-straight") {
            settings.bot_straight = true;
        } else if (a == "--level") {
            settings.level = value(i + 1);
            i++;
        } else if (a == "--stats") {
            char *end = nullptr;
            f64 seconds = strtod(value(i + 1), &end);
            if (end == value(i + 1) || *end || !(seconds >= 0)) {
                log_error("--stats needs a number of seconds (0 for none); keeping %g.", settings.stats_interval);
                continue;
            }
            settings.stats_interval = seconds;
            i++;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bot input
// ---------------------------------------------------------------------------------------------

// A small hash of the tick, so a bot's behaviour is varied but repeatable.
static u32 mix(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return (u32)x;
}

// The nearest opponent within reach, as a direction from the bot's feet; false when none.
static bool nearest_opponent(const Player_1st_Person &self, Vector3 *to) {
    const Transform *own = get_entity(self.transform);
    if (!own) return false;
    f32 best = 30;
    bool found = false;
    for (Entity_Reference<Player_1st_Person> ref : entities_of_type<Player_1st_Person>()) {
        const Player_1st_Person *other = get_entity(ref);
        if (!other || other == &self) continue;
        const Transform *t = get_entity(other->transform);
        if (!t) continue;
        Vector3 d = t->position - own->position;
        f32 distance = length(d);
        if (distance < best) {
            best = distance;
            *to = d;
            found = true;
        }
    }
    return found;
}

void generate_bot_input(u64 tick, bool straight) {
    begin_input_update();
    Key_State *key = input.keyboard.key;
    for (Key_Code k : {(Key_Code)'W', (Key_Code)'A', (Key_Code)'S', (Key_Code)'D', (Key_Code)Key_Space}) key[k] = Released;
    input.mouse.buttons[0] = Released;
    key['W'] = Pressed;
    if (straight) return;

    // Phases of two seconds: walk and turn one way, strafe, turn back; jump now and then.
    u64 phase = tick / 128;
    u32 r = mix(phase * 7919 + 13);
    if (r % 3 == 1) key['A'] = Pressed;
    if (r % 5 == 2) key['D'] = Pressed;
    f32 turn = (f32)((s32)(r % 7) - 3) * 0.75f; // degrees per tick
    if (mix(tick) % 90 == 0) key[Key_Space] = Pressed | This_Frame;

    // With someone near: turn towards them and throw once roughly facing them, so a match has
    // snowballs flying at people rather than at walls.
    Player_Network_State_Client *local = client_local_state();
    const Player_1st_Person *self = local ? get_entity(local->player) : nullptr;
    Vector3 to;
    bool aiming = false;
    if (self && nearest_opponent(*self, &to)) {
        f32 wanted = atan2f(to.x, to.z) * (180.0f / PI);
        f32 error = remainderf(wanted - self->yaw, 360.0f);
        turn = fmaxf(-6.0f, fminf(6.0f, error));
        aiming = fabsf(error) < 10;
    }
    if (aiming ? tick % 20 == 0 : tick % 64 == 0) input.mouse.buttons[0] = Pressed | This_Frame;
    // sample_player_input turns mouse motion into degrees: yaw change = -delta.x * 50000 / 64.
    input.mouse.delta.x = -turn * 64.0f / 50000.0f;
}

// ---------------------------------------------------------------------------------------------
// Child bots
// ---------------------------------------------------------------------------------------------

bool headless_is_bot_crowd() { return !app.is_server && headless_settings.bot_crowd > 0; }

void start_bots(s64 count, u16 port) {
    std::string exe = platform_executable_path();
    const s64 crowd = headless_settings.bot_crowd;
    for (s64 i = 0; i < count + (crowd > 0 ? 1 : 0); i++) {
        std::vector<std::string> argv = {exe, "--bot", "--client", "127.0.0.1", std::to_string(port)};
        if (i == count) argv = {exe, "--bot-crowd", std::to_string(crowd), "--client", "127.0.0.1", std::to_string(port)};
        const Net_Simulation &s = network_settings.simulation;
        if (s.delay_ms > 0 || s.jitter_ms > 0 || s.loss > 0) {
            argv.push_back("--net-sim");
            argv.push_back(format_string("%g", (f64)s.delay_ms));
            argv.push_back(format_string("%g", (f64)s.jitter_ms));
            argv.push_back(format_string("%g", (f64)s.loss * 100));
        }
        s64 pid = platform_spawn(argv);
        if (pid < 0) {
            log_error("Could not start bot %lld of %lld.", (long long)i + 1, (long long)count);
            continue;
        }
        headless.bot_pids.push_back(pid);
    }
    log_section(LOG_SECTION_NETWORK, 0, "Started %zu bot processes against port %u", headless.bot_pids.size(), (unsigned)port);
}

void stop_bots() {
    // Bots end by themselves when the server says goodbye (or stops answering).
    for (s64 pid : headless.bot_pids) platform_wait_process(pid);
    headless.bot_pids.clear();
}

// ---------------------------------------------------------------------------------------------
// Tick loop
// ---------------------------------------------------------------------------------------------

struct Tick_Statistics {
    f64 window_start = 0;
    u64 ticks = 0;
    u64 late_ticks = 0; // ticks that started more than one tick after they were due
    f64 cpu_seconds = 0; // in the ticks themselves
    f64 max_cpu_seconds = 0;
    f64 process_cpu_at_start = 0; // every thread, over the whole window
};

static f64 process_cpu_seconds() { return platform_process_cpu_seconds(); }

static void report_statistics(Tick_Statistics &stats, f64 now) {
    f64 span = now - stats.window_start;
    if (stats.ticks == 0 || span <= 0) return;
    s64 players = server_player_count();
    u64 sent = server_bytes_sent();
    static u64 last_sent = 0;
    f64 per_client = players > 0 ? (f64)(sent - last_sent) / span / (f64)players : 0;
    last_sent = sent;
    f64 process_cpu = process_cpu_seconds();
    u64 entities = 0, snowballs = 0;
    for (const Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied) continue;
        entities++;
        if (slot.data.type == Entity_Type::Snow_Ball) snowballs++;
    }
    log_print("Server: %lld players, %llu ticks, CPU per tick %.3f ms (max %.3f ms; all threads %.3f ms), %llu late, "
              "%.0f bytes/s sent per client; %llu entities (%llu snowballs) in %zu slots, %llu records held by ENet, "
              "%llu dropped from full queues",
              (long long)players, (unsigned long long)stats.ticks, stats.cpu_seconds / (f64)stats.ticks * 1000,
              stats.max_cpu_seconds * 1000, (process_cpu - stats.process_cpu_at_start) / (f64)stats.ticks * 1000,
              (unsigned long long)stats.late_ticks, per_client, (unsigned long long)entities,
              (unsigned long long)snowballs, entity_store.entity_slots.size(),
              (unsigned long long)server_enet_queued_commands(), (unsigned long long)server_records_dropped());
    stats = {};
    stats.window_start = now;
    stats.process_cpu_at_start = process_cpu;
}

int run_headless() {
    if (headless_is_bot_crowd()) return run_bot_crowd(headless_settings.bot_crowd);
    const bool bot = app.bot;
    // SIGINT and SIGTERM end the loop below in order, so peers hear a goodbye.
    platform_install_quit_signals();
    log_print(bot ? "Bot for %s:%u\n" : "Dedicated server on %s:%u\n", app.server_address.c_str(), (unsigned)app.server_port);
    if (!load_level(headless_settings.level)) log_error("Could not load the level \"%s\".", headless_settings.level.c_str());
    app.app_mode = App_Mode::Game;
    begin_player_game_run();
    clear_snowball_table();
    if (!start_network()) return 1;

    if (!bot && (headless_settings.bots > 0 || headless_settings.bot_crowd > 0)) {
        f64 give_up = platform_seconds() + 5;
        while (server_bound_port() == 0 && platform_seconds() < give_up) platform_sleep_seconds(0.01);
        if (server_bound_port() != 0) start_bots(headless_settings.bots, server_bound_port());
        else log_error("The server is not listening; no bots started.");
    }

    const f64 start = platform_seconds();
    f64 previous = start;
    Tick_Statistics stats;
    stats.window_start = start;
    stats.process_cpu_at_start = process_cpu_seconds();
    bool was_connected = false;
    static const std::vector<Input_Event> no_events;
    while (!app.quit_requested && !platform_quit_signal_received()) {
        network_update();
        if (bot) {
            s16 adjustment = client_take_tick_adjustment();
            apply_tick_adjustment(adjustment, app.ticks_in_front_of_server, app.tick_accumulator);
            // A bot lives for its connection: it ends when the server goes, or never answers.
            if (client_connected()) was_connected = true;
            else if (was_connected || platform_seconds() - start > 15) break;
        }
        f64 now = platform_seconds();
        app.tick_accumulator += (f32)(now - previous);
        previous = now;
        // More than one tick due at once: this one starts late by at least a whole tick.
        if (app.tick_accumulator >= 2 * TICK_DURATION) stats.late_ticks += 1;
        while (app.tick_accumulator >= TICK_DURATION) {
            // The tick's own thread: the network thread works alongside on the other core.
            f64 cpu_before = platform_thread_cpu_seconds();
            if (bot) generate_bot_input(app.current_tick, headless_settings.bot_straight);
            update_entities(no_events);
            app.tick_accumulator -= TICK_DURATION;
            app.current_tick += 1;
            f64 cpu = platform_thread_cpu_seconds() - cpu_before;
            stats.ticks += 1;
            stats.cpu_seconds += cpu;
            if (cpu > stats.max_cpu_seconds) stats.max_cpu_seconds = cpu;
        }
        apply_pending_creations();
        reset_temporary_storage();
        app.debug_messages.clear();

        if (!bot && headless_settings.stats_interval > 0 && now - stats.window_start >= headless_settings.stats_interval)
            report_statistics(stats, now);
        f64 wait = TICK_DURATION - app.tick_accumulator - (platform_seconds() - now);
        if (wait > 0) platform_sleep_seconds(wait);
    }
    log_print(bot ? "Bot stopping\n" : "Server stopping\n");
    stop_network();
    stop_bots();
    return 0;
}
