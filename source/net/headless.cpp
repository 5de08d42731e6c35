// headless: the dedicated server's and the bot's tick loops, bot input, child bots.

#include "net/headless.h"

#include "core/app_state.h"
#include "core/log.h"
#include "game/player.h"
#include "net/bot_crowd.h"
#include "net/client.h"
#include "net/demo_record.h"
#include "net/server.h"
#include "net/session.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"

Headless_Settings headless_settings;


// ---------------------------------------------------------------------------------------------
// Bot input
// ---------------------------------------------------------------------------------------------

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

Player_Input generate_bot_input(u64 tick, bool straight) {
    Player_Input result;
    result.tick = tick;
    result.flags = Player_Input_Flags::Forward;
    if (straight) return result;

    // Phases of two seconds: walk and turn one way, strafe, turn back; jump now and then.
    u64 phase = tick / 128;
    u32 r = hash_mix(phase * 7919 + 13);
    if (r % 3 == 1) result.flags |= Player_Input_Flags::Left;
    if (r % 5 == 2) result.flags |= Player_Input_Flags::Right;
    f32 turn = (f32)((s32)(r % 7) - 3) * 0.75f; // degrees per tick
    if (hash_mix(tick) % 90 == 0) result.flags |= Player_Input_Flags::Jump;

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
    if (aiming ? tick % 20 == 0 : tick % 64 == 0) result.flags |= Player_Input_Flags::Throw;
    result.delta_view.y = turn;
    return result;
}

bool headless_is_bot_crowd() { return !app.is_server && headless_settings.bot_crowd > 0; }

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

struct Headless_Tick {
    Tick_Statistics *stats = nullptr;
    bool bot = false;
};

static void headless_tick(App_State &state, void *user) {
    Headless_Tick &tick = *(Headless_Tick *)user;
    // The tick's own thread: the network thread works alongside on the other core.
    f64 cpu_before = platform_thread_cpu_seconds();
    Player_Input input = tick.bot ? generate_bot_input(state.current_tick, headless_settings.bot_straight) : Player_Input{};
    session_tick(input);
    f64 cpu = platform_thread_cpu_seconds() - cpu_before;
    tick.stats->ticks += 1;
    tick.stats->cpu_seconds += cpu;
    if (cpu > tick.stats->max_cpu_seconds) tick.stats->max_cpu_seconds = cpu;
}

int run_headless() {
    if (headless_is_bot_crowd()) return run_bot_crowd(headless_settings.bot_crowd);
    const bool bot = app.bot;
    // SIGINT and SIGTERM end the loop below in order, so peers hear a goodbye.
    platform_install_quit_signals();
    log_print(bot ? "Bot for %s:%u\n" : "Dedicated server on %s:%u\n", app.server_address.c_str(), (unsigned)app.server_port);
    if (!load_level(headless_settings.level)) log_error("Could not load the level \"%s\".", headless_settings.level.c_str());
    Game_Run_Options options;
    if (!bot) {
        options.bots = headless_settings.bots;
        options.bot_crowd = headless_settings.bot_crowd;
    }
    if (!begin_game_run(options)) return 1;

    const f64 start = platform_seconds();
    f64 previous = start;
    Tick_Statistics stats;
    stats.window_start = start;
    stats.process_cpu_at_start = process_cpu_seconds();
    Headless_Tick tick{&stats, bot};
    bool was_connected = false;
    while (!app.quit_requested && !platform_quit_signal_received()) {
        session_begin_frame();
        // A bot lives for its connection: it ends when the server goes, or never answers.
        if (bot) {
            if (client_connected()) was_connected = true;
            else if (was_connected || platform_seconds() - start > 15) break;
        }
        f64 now = platform_seconds();
        app.tick_accumulator += (f32)(now - previous);
        previous = now;
        // More than one tick due at once: this one starts late by at least a whole tick.
        if (app.tick_accumulator >= 2 * TICK_DURATION) stats.late_ticks += 1;
        run_ticks(app, headless_tick, &tick);
        demo_record_creations();
        apply_pending_creations();
        reset_temporary_storage();
        app.debug_messages.clear();

        if (!bot && headless_settings.stats_interval > 0 && now - stats.window_start >= headless_settings.stats_interval)
            report_statistics(stats, now);
        f64 wait = TICK_DURATION - app.tick_accumulator - (platform_seconds() - now);
        if (wait > 0) platform_sleep_seconds(wait);
    }
    log_print(bot ? "Bot stopping\n" : "Server stopping\n");
    end_game_run();
    return 0;
}
