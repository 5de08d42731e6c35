// A short match recorded and verified: three players on a small platform, driven through the
// server's own input path (late inputs, repeated inputs), walking, jumping, throwing, a hit that
// knocks a player off the edge, a join and a leave mid-match. The demo verifies; with one
// movement constant changed it fails at the first tick a player accelerates. A new round puts
// everyone back at spawn points the server drew at random; the replay takes them from the demo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/app_state.h"
#include "core/log.h"
#include "game/player.h"
#include "game/rewind.h"
#include "game/snowball.h"
#include "net/client.h"
#include "net/demo_record.h"
#include "net/demo_verify.h"
#include "net/match.h"
#include "net/server.h"
#include "net/session.h"
#include "world/entity.h"
#include "world/brush.h"
#include "world/level.h"

namespace {

using F = Player_Input_Flags;

constexpr u64 START = 5000;
constexpr u64 LENGTH = 400;
constexpr u64 WALK_FROM = START + 5;

struct Scripted_Client {
    Player_Network_State_Server *state = nullptr;
    Player_Input last_sent;
    u64 last_sent_tick = 0;
};

// What the player of each client holds at `tick` (relative to START).
Player_Input script(u16 player_id, u64 t) {
    Player_Input in;
    switch (player_id) {
    case 1: // walks a little towards the edge player, then throws at it twice
        if (t >= 5 && t < 20) in.flags = F::Forward;
        if (t == 40 || t == 60) in.flags = F::Throw;
        break;
    case 2: break; // stands near the edge until knocked off
    case 3: // joins late, turns, jumps, strafes, leaves
        if (t >= 100 && t < 110) in.delta_view.y = 2.5f;
        if (t == 120) in.flags = F::Jump;
        if (t >= 130 && t < 160) in.flags = F::Left;
        break;
    }
    return in;
}

class Demo_Match : public ::testing::Test {
protected:
    std::string path;
    void SetUp() override {
        log_set_console_enabled(false);
        path = ::testing::TempDir() + "morvane_demo_match.demo";
        app = App_State{};
        app.is_server = true;
        app.app_mode = App_Mode::Game;
        clear_entity_store();
        build_level();
    }
    void TearDown() override {
        demo_settings = Demo_Settings{};
        player_movement_constants = Player_Movement_Constants{};
        random_unit_override = nullptr;
        free_level_memory();
        clear_entity_store();
        app = App_State{};
        log_set_console_enabled(true);
    }

    // A 20 x 20 platform with its top at y = 0 and three spawn points; the second 3 units from
    // the edge the first player throws towards.
    static void build_level() {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = {-10, -20, -10};
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(20);
        for (Vector3 p : {Vector3{0, 0.1f, -3}, Vector3{0, 0.1f, 7}, Vector3{-5, 0.1f, 0}}) {
            auto st = create_entity<Transform>();
            auto sp = create_entity<Player_Spawn_Point>();
            get_entity(st)->position = p;
            get_entity(sp)->transform = st;
        }
        apply_pending_creations();
        loaded_level_name() = "platform";
    }

    // One frame of a dedicated server: handed-over joins and leaves, the inputs clients sent
    // ahead, `ticks` ticks, then the pending creations.
    void run_frame(std::vector<Scripted_Client> &clients, u64 ticks) {
        for (u64 i = 0; i < ticks; i++) {
            u64 t = app.current_tick - START;
            if (t == 0) join(clients, 1), join(clients, 2);
            if (t == 90) join(clients, 3);
            if (t == 170) leave(clients, 3);
            for (u16 id = 1; id <= 3; id++) {
                Scripted_Client &c = clients[id];
                if (!c.state) continue;
                // Sent three ticks ahead when it changed or every 21 ticks, as a client does.
                u64 for_tick = app.current_tick + 3;
                Player_Input in = script(id, for_tick - START);
                in.tick = for_tick;
                if (in.flags != c.last_sent.flags || in.delta_view.x != c.last_sent.delta_view.x ||
                    in.delta_view.y != c.last_sent.delta_view.y || for_tick - c.last_sent_tick > 20) {
                    Net_Message_Player_Input record;
                    record.tick = for_tick;
                    record.input = in;
                    server_receive_input(*c.state, record, app.current_tick);
                    c.last_sent = in;
                    c.last_sent_tick = for_tick;
                }
            }
            session_tick(Player_Input{});
            app.current_tick += 1;
            demo_record_end_tick();
            track();
        }
        demo_record_creations();
        apply_pending_creations();
    }
    void join(std::vector<Scripted_Client> &clients, u16 id) {
        auto *state = new Player_Network_State_Server;
        state->player_id = id;
        clients[id].state = state;
        server_hand_over(state, true);
        server_update();
    }
    void leave(std::vector<Scripted_Client> &clients, u16 id) {
        server_hand_over(clients[id].state, false);
        server_update();
        clients[id].state = nullptr;
    }

    // What happened, so the test knows the match had everything it should.
    bool hit = false, fell = false, jumped = false;
    void track() {
        for (auto ref : entities_of_type<Player_1st_Person>()) {
            const Player_1st_Person *p = get_entity(ref);
            const Transform *t = p ? get_entity(p->transform) : nullptr;
            if (!t || !p->server_state) continue;
            if (p->server_state->player_id == 2 && length(p->external_velocity) > 5) hit = true;
            if (p->server_state->player_id == 2 && t->position.y < -50) fell = true;
            if (p->server_state->player_id == 3 && t->position.y > 0.5f) jumped = true;
        }
    }

    // round_ticks: a round this long (0: the server's default), so a new round begins within the match.
    void record_match(u64 length = LENGTH, u64 round_ticks = 0) {
        demo_settings.record_path = path;
        std::remove(path.c_str());
        app.current_tick = START;
        begin_player_game_run();
        clear_snowball_table();
        // As a game run begins: the demo first, then the server (which notes its round's length).
        demo_record_begin(Demo_Role::Server);
        server_begin_run();
        if (round_ticks) {
            match_server_begin(server_match(), round_ticks, START);
            demo_record_sent(match_round_message(server_match(), START));
        }
        // Spawn points in order: player 1 at the first, 2 at the second, 3 at the third.
        static int draws = 0;
        draws = 0;
        random_unit_override = [] { return (f32)(draws++ % 3) / 3.0f + 0.01f; };
        std::vector<Scripted_Client> clients(4);
        // Frames of one to three ticks, as a server's frames come.
        while (app.current_tick < START + length) run_frame(clients, 1 + app.current_tick % 3);
        recorded_ticks = app.current_tick - START;
        demo_record_end();
        server_end_run();
        random_unit_override = nullptr;
        // The recorded level goes; the replay loads the demo's own.
        free_level_memory();
        clear_entity_store();
    }
    u64 recorded_ticks = 0;
};

TEST_F(Demo_Match, RecordedMatchVerifiesAndABrokenStepFailsAtItsTick) {
    record_match();
    EXPECT_TRUE(hit);
    EXPECT_TRUE(fell); // knocked off the platform: falls out and comes back
    EXPECT_TRUE(jumped);

    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    EXPECT_EQ(demo.players, (std::vector<u16>{1, 2, 3}));
    Demo_Cursor cursor;
    demo_cursor_start(demo, cursor);
    Demo_Event e;
    u64 leaves = 0, creations = 0;
    while (demo_next_event(demo, cursor, e)) {
        leaves += e.type == Demo_Event_Type::Leave;
        creations += e.type == Demo_Event_Type::Creations;
    }
    EXPECT_EQ(leaves, 1u);
    EXPECT_GE(creations, 4u); // three players and the snowballs

    Demo_Verify_Result result = verify_demo(demo);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_GE(recorded_ticks, LENGTH);
    EXPECT_EQ(result.ticks, recorded_ticks);
    EXPECT_EQ(result.players, 3u);
    EXPECT_EQ(result.message, format_string("verified %llu ticks, 3 players", (unsigned long long)recorded_ticks));

    // One movement constant off by a little: the first player's first step forward differs.
    player_movement_constants.acceleration = PLAYER_ACCELERATION * 1.01f;
    result = verify_demo(demo);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.tick, WALK_FROM) << result.message;
    EXPECT_EQ(result.player_id, 1) << result.message;
    EXPECT_TRUE(result.field == "position" || result.field == "velocity") << result.message;
}

// A demo of the first format (CRC-32 digests) verifies as it did.
TEST_F(Demo_Match, FormatOneDemoVerifies) {
    demo_settings.record_format_version = 1;
    record_match();
    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    EXPECT_EQ(demo.format_version, 1u);
    Demo_Verify_Result result = verify_demo(demo);
    EXPECT_TRUE(result.ok) << result.message;
    player_movement_constants.acceleration = PLAYER_ACCELERATION * 1.01f;
    result = verify_demo(demo);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.tick, WALK_FROM) << result.message;
}

// A viewer's jump back restores the body history of the ticks before it, so the hits that
// follow are decided as the recording decided them; the replay then agrees with every state.
TEST_F(Demo_Match, AJumpBackKeepsTheBodiesBeforeIt) {
    record_match();
    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    Demo_Replayer r;
    ASSERT_TRUE(demo_replay_start(r, demo, &message)) << message;
    const u64 saved_at = START + 150; // players 1 and 3 moving, 2 falling
    while (app.current_tick < saved_at) demo_replay_tick(r), reset_temporary_storage();
    Demo_Replay_Snapshot snapshot;
    demo_replay_save(r, snapshot);
    auto bodies = [&] {
        std::vector<Vector3> feet;
        for (u16 id = 1; id <= 3; id++)
            for (u64 t = saved_at - REWIND_HISTORY_TICKS + 1; t < saved_at; t++) {
                Vector3 p{-1e9f, 0, 0};
                rewind_position(id, (f64)t, &p);
                feet.push_back(p);
            }
        return feet;
    };
    const std::vector<Vector3> before = bodies();
    EXPECT_NE(before.front().x, -1e9f);
    while (app.current_tick < saved_at + 100) demo_replay_tick(r), reset_temporary_storage();
    demo_replay_restore(r, snapshot);
    const std::vector<Vector3> after = bodies();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(memcmp(after.data(), before.data(), before.size() * sizeof(Vector3)), 0);
    u64 compared = 0, first_difference = 0;
    for (u64 tick = app.current_tick; !first_difference && demo_replay_tick(r); tick++, reset_temporary_storage())
        for (const Demo_Event &e : r.expected) {
            auto sent = std::find_if(demo_replay.sent_states.begin(), demo_replay.sent_states.end(),
                                     [&](const Net_Message_Player_State &s) { return s.player_id == e.player_id; });
            bool same = sent != demo_replay.sent_states.end() &&
                        (e.type == Demo_Event_Type::State ? demo_state_digest(*sent, demo.format_version) == e.digest
                                                          : demo_state_difference(e.state, *sent).empty());
            if (!same) first_difference = tick;
            compared++;
        }
    EXPECT_EQ(first_difference, 0u);
    EXPECT_GT(compared, 50u);
    demo_replay_stop(r);
}

// A client's demo: the server's records as its network thread took them in and its own inputs.
// Its replay joins at the recorded Game_Connect (the clock moves to the server's), walks its
// own player with the recorded inputs, takes the server's correction, draws the opponent from
// its states and sends nothing. --verify keeps refusing it.
TEST_F(Demo_Match, AClientsDemoReplaysItsOwnPlayerAndTheOthers) {
    Demo_Header header;
    header.role = Demo_Role::Client;
    header.start_tick = 100;
    header.level_name = "platform";
    std::vector<Serialized_Entity> level = demo_capture_level(entity_store.entity_slots, header.level_name);
    header.level_hash = demo_level_hash(level);
    free_level_memory();
    clear_entity_store();
    Demo_Writer w;
    ASSERT_TRUE(demo_writer_open(w, path, header, level));
    Net_Message connect = make_net_message(Net_Message_Type::Game_Connect);
    connect.payload.game_connect = {1000, {0, 0.1f, -3}, 2};
    demo_write_record(w, 100, connect);
    const u64 joined = 1000 + (u64)App_State{}.ticks_in_front_of_server;
    Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
    spawn.payload.opponent_spawn = {{0, 0.1f, 7}, 1};
    demo_write_record(w, joined, spawn);
    Player_Input walk;
    walk.flags = F::Forward;
    demo_write_input(w, joined, 2, walk);
    demo_write_creations(w, joined + 1); // the frame's end: the players come into the store
    for (u64 t = joined + 1; t < joined + 60; t++) {
        if (t % 2 == 0) {
            Net_Message m = make_net_message(Net_Message_Type::Opponent_State);
            m.payload.player_state.tick = t - 8;
            m.payload.player_state.player_id = 1;
            m.payload.player_state.position = {(f32)(t - joined) * 0.1f, 0.1f, 7};
            demo_write_record(w, t, m);
        }
        if (t == joined + 20) { // the server had the player elsewhere
            Net_Message m = make_net_message(Net_Message_Type::Player_State);
            m.payload.player_state.tick = t - 4;
            m.payload.player_state.player_id = 2;
            m.payload.player_state.position = {-6, 0.1f, -6};
            m.payload.player_state.input = walk;
            demo_write_record(w, t, m);
        }
        demo_writer_end_tick(w, t);
    }
    demo_writer_close(w, joined + 60);

    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    Demo_Replayer r;
    ASSERT_TRUE(demo_replay_start(r, demo, &message)) << message;
    EXPECT_FALSE(app.is_server);
    while (demo_replay_tick(r)) reset_temporary_storage();
    EXPECT_EQ(app.current_tick, joined + 60);
    const Player_1st_Person *own = nullptr, *opponent = nullptr;
    for (auto ref : entities_of_type<Player_1st_Person>()) {
        const Player_1st_Person *p = get_entity(ref);
        if (p && p->player_id == 2) own = p;
        if (p && p->player_id == 1) opponent = p;
    }
    ASSERT_TRUE(own && opponent);
    EXPECT_TRUE(own->is_controlled_by_this_instance);
    const Transform *own_at = get_entity(own->transform);
    const Transform *opponent_at = get_entity(opponent->transform);
    ASSERT_TRUE(own_at && opponent_at);
    // Corrected to the server's position (x), then walked on from there (+z, on the platform).
    EXPECT_NEAR(own_at->position.x, -6.0f, 0.5f);
    EXPECT_GT(own_at->position.z, -3.0f) << own_at->position.z;
    EXPECT_NEAR(own_at->position.y, 0.0f, 0.2f);
    EXPECT_GT(opponent_at->position.x, 3.0f); // drawn from its states, a little behind the newest
    ASSERT_TRUE(client_local_state());
    EXPECT_TRUE(client_local_state()->output_message_queue.empty());
    demo_replay_stop(r);

    Demo_Verify_Result result = verify_demo(demo);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("client's demo"), std::string::npos) << result.message;
}

TEST_F(Demo_Match, ANewRoundsSpawnPointsComeFromTheDemo) {
    // The round ends at 64 ticks; its table shows for 10 s; then everyone respawns.
    constexpr u64 ROUND = 64;
    record_match(ROUND + MATCH_FINAL_TABLE_TICKS + 60, ROUND);
    Demo demo;
    std::string message;
    ASSERT_EQ(read_demo_file(path, demo, &message), Demo_Error::None) << message;
    Demo_Cursor cursor;
    demo_cursor_start(demo, cursor);
    Demo_Event e;
    std::vector<u16> respawned;
    bool second_round = false;
    while (demo_next_event(demo, cursor, e)) {
        if (e.type == Demo_Event_Type::Respawn) {
            EXPECT_EQ(e.tick, START + ROUND + MATCH_FINAL_TABLE_TICKS);
            respawned.push_back(e.player_id);
        }
        if (e.type == Demo_Event_Type::Record && e.record.type == Net_Message_Type::Match_Round)
            second_round |= match_payload<Net_Message_Match_Round>(e.record).round_number == 2;
    }
    EXPECT_EQ(respawned, (std::vector<u16>{1, 2})); // the third left before
    EXPECT_TRUE(second_round);
    // The replay draws no spawn point of its own: whatever it would draw, the recorded ones hold.
    random_unit_override = [] { return 0.99f; };
    Demo_Verify_Result result = verify_demo(demo);
    EXPECT_TRUE(result.ok) << result.message;
}

} // namespace
