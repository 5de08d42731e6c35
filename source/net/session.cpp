// session: the game run, the frame's network step, the tick loop and the entity tick.
//
// [SECTION] Game run
// [SECTION] Frame and tick loop
// [SECTION] Entity tick
// [SECTION] Bot processes

#include "net/session.h"

#include "core/log.h"
#include "game/behaviours.h"
#include "game/emitters.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/client.h"
#include "net/demo_record.h"
#include "net/network.h"
#include "net/server.h"
#include "net/transport.h"
#include "platform/platform.h"
#include "world/raycast.h"

Session_Settings session_settings;

struct Session {
    std::vector<s64> bot_pids;
};
static Session session;

// ---------------------------------------------------------------------------------------------
// [SECTION] Game run
// ---------------------------------------------------------------------------------------------

bool begin_game_run(const Game_Run_Options &options) {
    begin_player_game_run();
    clear_snowball_table();
    app.app_mode = App_Mode::Game;
    // The level as it is now, before anyone joins (--record).
    demo_record_begin(app.is_server ? Demo_Role::Server : Demo_Role::Client);
    // Without ENet the game runs alone: no thread, no clients.
    const bool networking = start_network();
    if (networking && app.is_server && (options.bots > 0 || options.bot_crowd > 0)) {
        f64 give_up = platform_seconds() + 5;
        while (server_bound_port() == 0 && platform_seconds() < give_up) platform_sleep_seconds(0.01);
        if (server_bound_port() != 0) start_bots(options.bots, options.bot_crowd, server_bound_port());
        else log_error("The server is not listening; no bots started.");
    }
    if (options.host_player && app.is_server) {
        Player_Network_State_Server *state = networking ? server_create_host_state() : nullptr;
        Entity_Reference<Player_1st_Person> host = spawn_host_player(state, state ? state->player_id : 0);
        const Player_1st_Person *player = get_entity(host);
        const Transform *transform = player ? get_entity(player->transform) : nullptr;
        if (state && transform) demo_record_join(state->player_id, transform->position);
    }
    return networking;
}

void end_game_run() {
    demo_record_end();
    release_game_emitters();
    // Peers hear a goodbye instead of waiting for a time-out; bots end with their server.
    stop_network();
    stop_bots();
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Frame and tick loop
// ---------------------------------------------------------------------------------------------

void session_begin_frame() {
    network_update();
    if (!app.is_server) {
        s16 adjustment = client_take_tick_adjustment();
        apply_tick_adjustment(adjustment, app.ticks_in_front_of_server, app.tick_accumulator);
        client_smooth_view(app.frame_dt);
    }
}

void run_ticks(App_State &state, void (*tick)(App_State &state, void *user), void *user) {
    // No cap: after a one-second stall, 64 ticks run back to back.
    while (state.tick_accumulator >= TICK_DURATION) {
        tick(state, user);
        state.tick_accumulator -= TICK_DURATION;
        state.current_tick += 1;
        demo_record_end_tick();
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Entity tick
// ---------------------------------------------------------------------------------------------

void session_tick_player(Player_1st_Person &player, Transform &transform, const Player_Input &local_input,
                         Session_Tick_Output &output) {
    Player_Input input;
    if (player.is_controlled_by_this_instance) {
        // What is sent is what is predicted: an impossible view change is refused before both.
        input = possible_player_input(local_input);
        if (player.client_state) client_send_local_input(player, input);
    } else if (player.server_state) {
        input = server_take_input_for_tick(*player.server_state, app.current_tick);
    } else if (player.client_state) {
        // Opponents are drawn from the server's states a little in the past, not stepped.
        client_tick_opponent(player, transform);
        return;
    } else {
        set_interpolation_frame(player, transform); // stored in a level without a role: nothing drives it
        return;
    }

    // A server's demo keeps what every player's tick used; a client's, its own player's.
    if (app.is_server && player.server_state) demo_record_input(player.server_state->player_id, input);
    else if (player.is_controlled_by_this_instance && player.client_state)
        demo_record_input(player.client_state->player_id, input);

    Player_Tick_Events events = step_player(player, transform, input);
    if (events.has_throw_sound) output.sounds.push_back(events.throw_sound);

    if (app.is_server) {
        if (events.threw)
            server_broadcast_snowball_thrown(player.server_state, events.snowball_id, events.snowball_position,
                                             events.snowball_velocity);
        server_broadcast_player_state(player, transform, input);
    } else if (player.is_controlled_by_this_instance) {
        client_reconcile_local_player(player, transform);
    }
}

Session_Tick_Output session_tick(const Player_Input &local_input) {
    Session_Tick_Output output;
    prepare_brushes_for_collision();
    // What the network thread received is applied before any entity runs, so its writes never
    // interleave with the tick.
    if (app.is_server) server_begin_tick();
    else client_update();

    // Creations during the tick wait in the pending list, so the slots stay where they are.
    std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 id = 0; id < slots.size(); id++) {
        Slot &slot = slots[id];
        if (!slot.occupied) continue;
        if (slot.data.type == Entity_Type::Player_1st_Person) {
            Player_1st_Person &player = slot.data.payload.player_1st_person;
            if (Transform *transform = get_entity(player.transform))
                session_tick_player(player, *transform, local_input, output);
            continue;
        }
        Snowball_Tick_Events events = tick_entity_behaviour(id, slot);
        // Only the server's hits are announced; a client's are its own view of them.
        if (app.is_server)
            for (const Snowball_Hit &hit : events.hits) server_broadcast_snowball_hit(hit.throw_player_id, hit.hit_player_id);
        output.hits.insert(output.hits.end(), events.hits.begin(), events.hits.end());
        if (events.impact && session_settings.sounds) output.sounds.push_back(snowball_impact_sound(events.impact_position));
    }
    if (app.is_server) server_end_tick();
    else if (const Player_Network_State_Client *local = client_local_state())
        for (const Snowball_Hit &hit : output.hits)
            if (hit.throw_player_id == local->player_id) client_predict_push(hit.hit_player_id);
    return output;
}

Player_1st_Person *session_local_player() {
    for (Slot &slot : entity_store.entity_slots)
        if (slot.occupied && slot.data.type == Entity_Type::Player_1st_Person &&
            slot.data.payload.player_1st_person.is_controlled_by_this_instance)
            return &slot.data.payload.player_1st_person;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Bot processes
// ---------------------------------------------------------------------------------------------

void start_bots(s64 count, s64 crowd, u16 port) {
    std::string exe = platform_executable_path();
    for (s64 i = 0; i < count + (crowd > 0 ? 1 : 0); i++) {
        std::vector<std::string> argv = {exe, "--bot", "--client", "127.0.0.1", std::to_string(port)};
        if (i < count) argv.insert(argv.end(), {"--name", format_string("Bot %lld", (long long)i + 1)});
        if (i == count) argv = {exe, "--bot-crowd", std::to_string(crowd), "--client", "127.0.0.1", std::to_string(port)};
        const Net_Simulation &s = network_settings.simulation;
        if (s.delay_ms > 0 || s.jitter_ms > 0 || s.loss > 0) {
            argv.push_back("--net-sim");
            argv.push_back(format_string("%g", (f64)s.delay_ms));
            argv.push_back(format_string("%g", (f64)s.jitter_ms));
            argv.push_back(format_string("%g", (f64)s.loss * 100));
        }
        if (network_settings.parts_only) argv.push_back("--net-parts-only");
        s64 pid = platform_spawn(argv);
        if (pid < 0) {
            log_error("Could not start bot %lld of %lld.", (long long)i + 1, (long long)count);
            continue;
        }
        session.bot_pids.push_back(pid);
    }
    log_section(LOG_SECTION_NETWORK, 0, "Started %zu bot processes against port %u", session.bot_pids.size(), (unsigned)port);
}

void stop_bots() {
    // Bots end by themselves when the server says goodbye (or stops answering).
    for (s64 pid : session.bot_pids) platform_wait_process(pid);
    session.bot_pids.clear();
}
