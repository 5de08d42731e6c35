// The game thread's share of networking on the testing level: one server tick with 50 players
// walking, turning and throwing (input taken, step, throws, state broadcasts to 50 queues), and
// one client tick with 50 opponents (records applied, prediction, reconciliation,
// extrapolation). The whole program under load (server with 50 bot processes, corrections
// under a bad network) is measured by bench/net_load.sh.
#include <benchmark/benchmark.h>

#include "core/app_state.h"
#include "core/log.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/client.h"
#include "net/headless.h"
#include "net/network.h"
#include "net/server.h"
#include "net/session.h"
#include "world/entity.h"
#include "world/level.h"

// Puts both benchmarks in the same start state: the game mode on the testing level at tick 1000,
// with an empty entity store and snowball table, and the console log off so logging costs stay out
// of the timings.
static void begin_world(bool is_server) {
    log_set_console_enabled(false);
    app = App_State{};
    app.is_server = is_server;
    app.app_mode = App_Mode::Game;
    app.current_tick = 1000;
    clear_entity_store();
    load_level("testing");
    begin_player_game_run();
    clear_snowball_table();
}

static void BM_ServerTick50Players(benchmark::State &bench) {
    begin_world(true);
    server_begin_run();
    // Eight static bytes give each state a non-null peer address that outlives the benchmark; all
    // 50 states share it.
    alignas(8) static u8 fake_peer[8];
    std::vector<Player_Network_State_Server *> states;
    for (int i = 0; i < 50; i++) {
        Player_Network_State_Server *s = server_create_host_state();
        s->peer = (ENetPeer *)fake_peer; // queued, never sent
        spawn_player(pick_spawn_position(), s, Network_Role::Server, s->player_id);
        states.push_back(s);
    }
    apply_pending_creations();
    // Each iteration is one server tick: fifty inputs queued, one session_tick, pending creations
    // applied, queues emptied.
    for (auto _ : bench) {
        for (size_t i = 0; i < states.size(); i++) {
            Net_Message m = make_net_message(Net_Message_Type::Player_Input);
            u64 t = app.current_tick;
            m.payload.player_input.tick = t;
            Player_Input &in = m.payload.player_input.input;
            in.tick = t;
            in.flags = Player_Input_Flags::Forward;
            // Example: player i = 0 at tick 1000 gets Left (1000 / 64 = 15, which is 0 mod 3) and
            // Throw (1000 is 0 mod 40), but no Jump (1000 mod 90 is 10). Its turn is (1000 / 128 +
            // 0) % 7 - 3 = -3.
            if ((t / 64 + i) % 3 == 0) in.flags |= Player_Input_Flags::Left;
            if ((t + i) % 40 == 0) in.flags |= Player_Input_Flags::Throw;
            if ((t + i) % 90 == 0) in.flags |= Player_Input_Flags::Jump;
            in.delta_view = {0, (f32)((t / 128 + i) % 7) - 3};
            // The push into input_buffer happens under the state's output_mutex, the lock this
            // code holds around that buffer.
            std::lock_guard<std::mutex> lock(states[i]->output_mutex);
            states[i]->input_buffer.push_back(in);
        }
        session_tick({});
        app.current_tick += 1;
        apply_pending_creations();
        // Nothing drains the broadcast queues, so they are emptied each tick; otherwise they would
        // keep growing over the run.
        for (Player_Network_State_Server *s : states) s->output_message_queue.clear();
    }
    // The fake peer is cleared before the run ends, so no state still points at the static bytes.
    for (Player_Network_State_Server *s : states) s->peer = nullptr;
    server_end_run();
    clear_entity_store();
}
BENCHMARK(BM_ServerTick50Players)->Unit(benchmark::kMicrosecond);

static void BM_ClientTick50Opponents(benchmark::State &bench) {
    begin_world(false);
    client_begin_run();
    Net_Message connect = make_net_message(Net_Message_Type::Game_Connect);
    connect.payload.game_connect = {1000, pick_spawn_position(), 1};
    client_receive(connect);
    // Ids 2 through 51 are the fifty opponents; id 1 is the one named in the connect message.
    for (u16 id = 2; id < 52; id++) {
        Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
        spawn.payload.opponent_spawn = {pick_spawn_position(), id};
        client_receive(spawn);
    }
    client_update();
    apply_pending_creations();
    u64 tick = 0;
    for (auto _ : bench) {
        // Each opponent's state arrives about every other tick, as when everyone moves.
        for (u16 id = 2; id < 52; id++) {
            // Odd sums skip, so each opponent is updated on alternate ticks, and the two halves
            // take turns.
            if ((id + tick) % 2) continue;
            Entity_Reference<Player_1st_Person> ref = client_opponent(id);
            Player_1st_Person *p = get_entity(ref);
            if (!p) continue;
            Net_Message s = make_net_message(Net_Message_Type::Opponent_State);
            Net_Message_Player_State &st = s.payload.player_state;
            st = Net_Message_Player_State{};
            st.player_id = id;
            st.position = get_entity(p->transform)->position;
            st.velocity = p->velocity;
            // Adding 1 to the yaw makes every record differ from what the client already holds.
            st.yaw = p->yaw + 1;
            st.input.flags = Player_Input_Flags::Forward;
            client_receive(s);
        }
        Player_Input input = generate_bot_input(app.current_tick, false);
        network_update();
        session_tick(input);
        app.current_tick += 1;
        apply_pending_creations();
        tick++;
        // The local player's outgoing messages are dropped each tick, so the queue stays bounded
        // without a server.
        if (Player_Network_State_Client *local = client_local_state()) local->output_message_queue.clear();
    }
    client_end_run();
    clear_entity_store();
}
BENCHMARK(BM_ClientTick50Opponents)->Unit(benchmark::kMicrosecond);
