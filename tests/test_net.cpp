// Networking: the record layout, the server's queues and input rules, the client's lead,
// input sending and reconciliation, and a real server thread on a loopback port driven by plain
// ENet clients (joining, states, throws, hits, leaving, and packets no client should send).
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <functional>

#include "core/app_state.h"
#include "core/log.h"
#include "game/emitters.h"
#include "game/player.h"
#include "game/rewind.h"
#include "game/snowball.h"
#include "net/client.h"
#include "net/compact_stream.h"
#include "net/headless.h"
#include "net/network.h"
#include "net/server.h"
#include "net/session.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"
#include "log_capture.h"

namespace {

void reset_app(bool is_server) {
    app = App_State{};
    app.is_server = is_server;
    app.app_mode = App_Mode::Game;
    app.server_address = "127.0.0.1";
    app.server_port = 0; // the system picks a free port
}

void load_testing_level() {
    ASSERT_TRUE(load_level("testing"));
    begin_player_game_run();
    clear_snowball_table();
}

std::vector<Entity_Reference<Player_1st_Person>> players() { return entities_of_type<Player_1st_Person>(); }

Net_Message input_message(u64 tick, Player_Input_Flags flags = Player_Input_Flags::None, Vector2 view = {}) {
    Net_Message m = make_net_message(Net_Message_Type::Player_Input);
    m.payload.player_input.tick = tick;
    m.payload.player_input.input.tick = tick;
    m.payload.player_input.input.flags = flags;
    m.payload.player_input.input.delta_view = view;
    return m;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------------------------

TEST(NetMessage, PayloadSitsAtItsOffsetAndTheRestIsZero) {
    Net_Message m = make_net_message(Net_Message_Type::Player_State);
    m.payload.player_state = Net_Message_Player_State{};
    m.payload.player_state.input.tick = 0x1122334455667788ull;
    m.payload.player_state.input.flags = Player_Input_Flags::Throw;
    m.payload.player_state.input.delta_view = {1.5f, -2};
    m.payload.player_state.player_id = 0xBEEF;
    const u8 *bytes = (const u8 *)&m;
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[1], 0);
    u64 tick;
    memcpy(&tick, bytes + 96, 8);
    EXPECT_EQ(tick, 0x1122334455667788ull);
    EXPECT_EQ(bytes[104], 32);
    f32 view_y;
    memcpy(&view_y, bytes + 112, 4);
    EXPECT_EQ(view_y, -2.0f);
    EXPECT_EQ(bytes[16], 0xEF); // little-endian player id
    EXPECT_EQ(bytes[17], 0xBE);
    f32 w;
    memcpy(&w, bytes + 44, 4);
    EXPECT_EQ(w, 1.0f); // default rotation (0, 0, 0, 1)
    for (int i = 120; i < 128; i++) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(NetMessage, AddressText) {
    EXPECT_EQ(parse_net_address("not.a.number"), (u32)ENET_HOST_ANY);
    EXPECT_EQ(parse_net_address("localhost"), (u32)ENET_HOST_ANY);
    EXPECT_EQ(parse_net_address("256.0.0.1"), (u32)ENET_HOST_ANY);
    EXPECT_EQ(parse_net_address("1.2.3"), (u32)ENET_HOST_ANY);
    EXPECT_EQ(parse_net_address("1.2.3.4x"), (u32)ENET_HOST_ANY);
    ENetAddress a;
    a.host = parse_net_address("192.168.0.17");
    a.port = 7777;
    EXPECT_EQ(net_address_text(a), "192.168.0.17:7777");
}

// ---------------------------------------------------------------------------------------------
// Server queues and inputs (no thread)
// ---------------------------------------------------------------------------------------------

struct Server_Rules : ::testing::Test {
    // Never dereferenced: queues are only flushed by the server thread.
    alignas(8) u8 fake_peer[8] = {};
    Player_Network_State_Server state;
    void SetUp() override {
        log_set_console_enabled(false);
        reset_app(true);
        state.peer = (ENetPeer *)fake_peer;
        state.player_id = 1;
    }
    void TearDown() override { log_set_console_enabled(true); }
};

TEST_F(Server_Rules, AdjustmentRidesOnTheNextMessageOnly) {
    state.tick_adjustment = 1;
    server_enqueue_message(state, make_net_message(Net_Message_Type::Snowball_Hit_Player));
    server_enqueue_message(state, make_net_message(Net_Message_Type::Player_State));
    ASSERT_EQ(state.output_message_queue.size(), 2u);
    EXPECT_EQ(state.output_message_queue[0].adjust_tick, 1);
    EXPECT_EQ(state.output_message_queue[1].adjust_tick, 0);
    state.tick_adjustment = -1;
    server_enqueue_message(state, make_net_message(Net_Message_Type::Player_State));
    EXPECT_EQ(state.output_message_queue[2].adjust_tick, -1);

    // Without a peer (gone, or the host's own player) nothing is queued and the adjustment waits.
    Player_Network_State_Server host;
    host.tick_adjustment = 1;
    server_enqueue_message(host, make_net_message(Net_Message_Type::Player_State));
    EXPECT_TRUE(host.output_message_queue.empty());
    EXPECT_EQ(host.tick_adjustment, 1);
}

TEST_F(Server_Rules, LateAndEarlyInputs) {
    struct Case {
        u64 tick;
        s16 adjustment;
        bool kept;
    } cases[] = {
        {999, 1, false},  {1000, 1, false}, // for a tick that is due or past: dropped, run further ahead
        {1001, 0, true},  {1006, 0, true},  // in time
        {1007, -1, true}, {1100, -1, true}, // early: kept, fall back
        {1000 + SERVER_INPUT_MAX_TICKS_AHEAD + 1, -1, false}, // far future: never kept
        {~0ull, -1, false},
    };
    for (const Case &c : cases) {
        state.input_buffer.clear();
        state.tick_adjustment = 0;
        Net_Message m = input_message(c.tick);
        server_receive_input(state, m.payload.player_input, 1000);
        EXPECT_EQ(state.tick_adjustment, c.adjustment) << c.tick;
        EXPECT_EQ(state.input_buffer.size(), c.kept ? 1u : 0u) << c.tick;
    }
}

TEST_F(Server_Rules, ALateInputIsRepeatedInPlaceOfAnOlderOne) {
    state.input_buffer.clear();
    server_receive_input(state, input_message(1001, Player_Input_Flags::None).payload.player_input, 1000);
    EXPECT_EQ(server_take_input_for_tick(state, 1001).flags, Player_Input_Flags::None);
    // Walking starts at 1002, but that input only arrives with the server at 1004.
    server_receive_input(state, input_message(1002, Player_Input_Flags::Forward).payload.player_input, 1004);
    EXPECT_EQ(state.tick_adjustment, 1);
    EXPECT_TRUE(state.input_buffer.empty());
    EXPECT_EQ(server_take_input_for_tick(state, 1004).flags, Player_Input_Flags::Forward);
    // An input older than the one in use changes nothing.
    server_receive_input(state, input_message(1001, Player_Input_Flags::Jump).payload.player_input, 1005);
    EXPECT_EQ(server_take_input_for_tick(state, 1005).flags, Player_Input_Flags::Forward);
}

TEST_F(Server_Rules, BadInputsAreDroppedAndTheBufferIsBounded) {
    for (f32 bad : {NAN, INFINITY, -INFINITY}) {
        server_receive_input(state, input_message(1001, Player_Input_Flags::None, {bad, 0}).payload.player_input, 1000);
        server_receive_input(state, input_message(1001, Player_Input_Flags::None, {0, bad}).payload.player_input, 1000);
    }
    EXPECT_TRUE(state.input_buffer.empty());
    // The record's tick decides; an inner tick that disagrees cannot smuggle in a far-future input.
    Net_Message liar = input_message(1002);
    liar.payload.player_input.input.tick = 5'000'000;
    server_receive_input(state, liar.payload.player_input, 1000);
    ASSERT_EQ(state.input_buffer.size(), 1u);
    EXPECT_EQ(state.input_buffer[0].tick, 1002u);
    for (u64 t = 0; t < 10'000; t++)
        server_receive_input(state, input_message(1001 + t % 200).payload.player_input, 1000);
    EXPECT_LE(state.input_buffer.size(), SERVER_INPUT_BUFFER_LIMIT);
}

TEST_F(Server_Rules, TakingTheInputOfATick) {
    for (u64 t : {1001, 1003, 1003})
        server_receive_input(state, input_message(t, t == 1003 ? Player_Input_Flags::Jump : Player_Input_Flags::Forward)
                                        .payload.player_input, 1000);
    EXPECT_EQ(server_take_input_for_tick(state, 1001).flags, Player_Input_Flags::Forward);
    // Nothing for 1002: the last input repeats.
    EXPECT_EQ(server_take_input_for_tick(state, 1002).flags, Player_Input_Flags::Forward);
    EXPECT_EQ(server_take_input_for_tick(state, 1003).flags, Player_Input_Flags::Jump);
    EXPECT_TRUE(state.input_buffer.empty()); // the duplicate for 1003 went with it
}

// ---------------------------------------------------------------------------------------------
// Server state broadcast (game thread, no thread)
// ---------------------------------------------------------------------------------------------

struct Server_Broadcast : Server_Rules {
    Player_Network_State_Server *owner = nullptr, *other = nullptr;
    Entity_Reference<Player_1st_Person> player;
    void SetUp() override {
        Server_Rules::SetUp();
        clear_entity_store();
        server_begin_run();
        owner = server_create_host_state();
        other = server_create_host_state();
        owner->peer = other->peer = (ENetPeer *)fake_peer;
        player = spawn_player({0, 0, 0}, owner, Network_Role::Server);
        apply_pending_creations();
    }
    void TearDown() override {
        owner->peer = other->peer = nullptr;
        server_end_run();
        clear_entity_store();
        Server_Rules::TearDown();
    }
    size_t broadcast_at(u64 tick) {
        app.current_tick = tick;
        Player_1st_Person *p = get_entity(player);
        size_t before = owner->output_message_queue.size();
        server_broadcast_player_state(*p, *get_entity(p->transform), Player_Input{});
        return owner->output_message_queue.size() - before;
    }
};

TEST_F(Server_Broadcast, StillPlayerIsResentEvery21Ticks) {
    EXPECT_EQ(broadcast_at(100), 1u); // differs from the empty last state (rotation w 1 vs 1, tick 0..100)
    EXPECT_EQ(broadcast_at(110), 0u);
    EXPECT_EQ(broadcast_at(120), 0u); // 20 ticks since: not yet
    EXPECT_EQ(broadcast_at(121), 1u);
    get_entity(get_entity(player)->transform)->position.x += 0.0009f;
    EXPECT_EQ(broadcast_at(122), 0u);
    get_entity(get_entity(player)->transform)->position.x += 0.0002f;
    EXPECT_EQ(broadcast_at(123), 1u);

    // The owner hears Player_State, everyone else Opponent_State with the same payload.
    const Net_Message &mine = owner->output_message_queue.back();
    const Net_Message &theirs = other->output_message_queue.back();
    EXPECT_EQ(mine.type, Net_Message_Type::Player_State);
    EXPECT_EQ(theirs.type, Net_Message_Type::Opponent_State);
    EXPECT_EQ(memcmp(&mine.payload, &theirs.payload, sizeof(mine.payload)), 0);
}

TEST_F(Server_Broadcast, AnOwnerOnTheCompactStreamHearsItsStateEveryOtherTickAndNeverMissesTheLast) {
    owner->client_features = NET_FEATURE_COMPACT_STATES;
    EXPECT_EQ(broadcast_at(100), 1u);
    get_entity(get_entity(player)->transform)->position.x += 1;
    size_t others = other->output_message_queue.size();
    EXPECT_EQ(broadcast_at(101), 0u) << "odd tick: held back";
    EXPECT_EQ(other->output_message_queue.size(), others + 1) << "others hear it at once";
    EXPECT_EQ(broadcast_at(102), 1u) << "unchanged since, but owed";
    EXPECT_EQ(owner->output_message_queue.back().payload.player_state.position.x, 1.0f);
    EXPECT_EQ(other->output_message_queue.size(), others + 1) << "nothing new for the others";
    EXPECT_EQ(broadcast_at(104), 0u) << "nothing owed, nothing changed";
}

// ---------------------------------------------------------------------------------------------
// Client lead, input and reconciliation (no thread)
// ---------------------------------------------------------------------------------------------

struct Client_Side : ::testing::Test {
    void SetUp() override {
        log_set_console_enabled(false);
        reset_app(false);
        clear_entity_store();
        load_testing_level();
        client_begin_run();
    }
    void TearDown() override {
        client_end_run();
        free_level_memory();
        release_game_emitters();
        clear_entity_store();
        log_set_console_enabled(true);
    }
    static Net_Message game_connect(u64 server_tick, Vector3 spawn, u16 id) {
        Net_Message m = make_net_message(Net_Message_Type::Game_Connect);
        m.payload.game_connect = {server_tick, spawn, id};
        return m;
    }
    Player_1st_Person *join(u64 server_tick = 1000) {
        Vector3 spawn = pick_spawn_position();
        client_receive(game_connect(server_tick, spawn, 3));
        client_update();
        apply_pending_creations();
        Player_Network_State_Client *local = client_local_state();
        return local ? get_entity(local->player) : nullptr;
    }
    // One tick of the local player as the entity tick runs it, from the keyboard and mouse.
    void tick(Player_1st_Person &p) {
        Session_Tick_Output output;
        session_tick_player(p, *get_entity(p.transform), sample_player_input(app.current_tick), output);
        app.current_tick += 1;
    }
};

TEST_F(Client_Side, JoiningSetsTheTickAndTheLocalPlayer) {
    client_receive(make_net_message(Net_Message_Type::Player_State)); // before joining: ignored
    app.ticks_in_front_of_server = 5;
    Player_1st_Person *p = join(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(app.current_tick, 1005u);
    EXPECT_TRUE(p->is_controlled_by_this_instance);
    EXPECT_EQ(client_local_state()->player_id, 3);
    EXPECT_TRUE(client_local_state()->state_buffer.empty());
}

TEST_F(Client_Side, ReservedAndUnknownCodesOnlyCarryTheAdjustment) {
    join();
    size_t entities = entity_store.entity_slots.size();
    u64 tick = app.current_tick;
    for (u8 code : {1, 2, 8, 200}) {
        Net_Message m = make_net_message((Net_Message_Type)code);
        m.adjust_tick = 1;
        client_receive(m);
    }
    client_update();
    apply_pending_creations();
    EXPECT_EQ(entity_store.entity_slots.size(), entities);
    EXPECT_EQ(app.current_tick, tick);
    // Four requests make one step: the lead moves at most a tick per round trip.
    EXPECT_EQ(client_take_tick_adjustment(), 1);
    EXPECT_EQ(client_take_tick_adjustment(), 0);
}

TEST_F(Client_Side, UnchangedInputIsSentAgainAfter21Ticks) {
    Player_1st_Person *p = join();
    ASSERT_NE(p, nullptr);
    Player_Network_State_Client *local = client_local_state();
    input.keyboard = {};
    input.mouse = {};
    for (int i = 0; i < 30; i++) tick(*get_entity(local->player));
    // A server that offered nothing gets each input once (it would keep every copy).
    ASSERT_EQ(local->output_message_queue.size(), 2u);
    u64 first = local->output_message_queue[0].payload.player_input.tick;
    EXPECT_EQ(local->output_message_queue[1].payload.player_input.tick, first + 21);
    EXPECT_EQ(local->input_history.size(), 30u);
}

TEST_F(Client_Side, CopiesAndViewsGoOnlyToAServerThatOffersThem) {
    Player_1st_Person *p = join();
    ASSERT_NE(p, nullptr);
    Player_Network_State_Client *local = client_local_state();
    Net_Message offer = make_net_message(Net_Message_Type::Net_Features);
    offer.payload.features.features = NET_FEATURES_ALL | 0x100; // and one this client does not know
    client_receive(offer);
    client_update();
    ASSERT_EQ(local->output_message_queue.size(), 1u);
    EXPECT_EQ(local->output_message_queue[0].type, Net_Message_Type::Net_Features);
    EXPECT_EQ(local->output_message_queue[0].payload.features.features, NET_FEATURES_ALL) << "it takes what it knows";
    local->output_message_queue.clear();

    input.keyboard = {};
    input.mouse = {};
    input.mouse.buttons[0] = Pressed | This_Frame; // a throw
    u64 throw_tick = app.current_tick;
    tick(*get_entity(local->player));
    input.mouse.buttons[0] = Released;
    tick(*get_entity(local->player));
    // Each input goes out twice, the copy in the next tick; the throw's view goes with it, twice.
    std::vector<Net_Message_Type> types;
    for (const Net_Message &m : local->output_message_queue) types.push_back(m.type);
    using T = Net_Message_Type;
    EXPECT_EQ(types, (std::vector<T>{T::Player_Input, T::Input_View, T::Player_Input, T::Input_View, T::Player_Input}));
    const auto &q = local->output_message_queue;
    EXPECT_EQ(memcmp(&q[0], &q[2], sizeof(Net_Message)), 0);
    EXPECT_EQ(q[1].payload.input_view.tick, throw_tick);
    EXPECT_EQ(q[3].payload.input_view.tick, throw_tick);
    EXPECT_EQ(q[4].payload.player_input.tick, throw_tick + 1);
}

TEST_F(Client_Side, InputHistoryIsBoundedWhenNoStateComes) {
    Player_1st_Person *p = join();
    ASSERT_NE(p, nullptr);
    input.keyboard = {};
    input.mouse = {};
    for (size_t i = 0; i < CLIENT_INPUT_HISTORY_LIMIT + 100; i++) tick(*get_entity(client_local_state()->player));
    const std::vector<Input_History_Entry> &history = client_local_state()->input_history;
    ASSERT_EQ(history.size(), CLIENT_INPUT_HISTORY_LIMIT);
    EXPECT_EQ(history.back().tick, app.current_tick - 1);
    EXPECT_EQ(history.front().tick, app.current_tick - CLIENT_INPUT_HISTORY_LIMIT);
}

TEST_F(Client_Side, TheLeadFollowsTheServerOncePerRoundTripWithinABound) {
    join();
    auto receive_adjustments = [](int count, s8 adjustment) {
        for (int i = 0; i < count; i++) {
            Net_Message m = make_net_message(Net_Message_Type::Snowball_Hit_Player);
            m.adjust_tick = adjustment;
            client_receive(m);
        }
        client_update();
    };
    receive_adjustments(3, 1);
    EXPECT_EQ(client_take_tick_adjustment(), 1);
    // Asked again before that step can have reached the server: spent without effect.
    receive_adjustments(3, 1);
    EXPECT_EQ(client_take_tick_adjustment(), 0);
    app.current_tick += 64;
    receive_adjustments(2, -1);
    EXPECT_EQ(client_take_tick_adjustment(), -1);

    // A hostile flood: 100 records asking for 127 ticks each move the lead by one tick at most,
    // and never past the bound.
    app.current_tick += 64;
    receive_adjustments(100, 127);
    EXPECT_EQ(client_take_tick_adjustment(), 1);
    app.ticks_in_front_of_server = CLIENT_MAX_LEAD_TICKS;
    start_log_capture("Network");
    for (int round = 0; round < 3; round++) {
        app.current_tick += 64;
        receive_adjustments(100, 127);
        EXPECT_EQ(client_take_tick_adjustment(), 0);
    }
    EXPECT_EQ(captured_log().errors.size(), 1u);
    log_set_test_hook(nullptr);
}

TEST_F(Client_Side, StatesFarFromOurTickAreRefusedAndOldOnesReplayOnlyTheLastStretch) {
    Player_1st_Person *p = join(5529600);
    ASSERT_NE(p, nullptr);
    Player_Network_State_Client *local = client_local_state();
    input.keyboard = {};
    input.mouse = {};
    auto state_for = [&](u64 tick, Vector3 position) {
        Net_Message m = make_net_message(Net_Message_Type::Player_State);
        m.payload.player_state = Net_Message_Player_State{};
        m.payload.player_state.tick = tick;
        m.payload.player_state.player_id = local->player_id;
        m.payload.player_state.position = position;
        return m;
    };
    start_log_capture("Network");
    // The last tick there is, and the first: neither is a state of this game. Replaying from
    // tick 1 would take millions of steps; taking the last would make every later state old.
    for (u64 bad : {~0ull, 1ull}) {
        client_receive(state_for(bad, {0, 50, 0}));
        tick(*get_entity(local->player));
        EXPECT_NE(local->last_state.tick, bad);
    }
    EXPECT_EQ(captured_log().errors.size(), 1u) << "logged once";
    // Old, but not absurd: only the last stretch is replayed (no older input exists).
    u64 old = app.current_tick - CLIENT_MAX_REPLAY_TICKS - 100;
    u64 corrections = client_reconciliation_count();
    client_receive(state_for(old, {1, 30, 1}));
    tick(*get_entity(local->player));
    EXPECT_EQ(local->last_state.tick, old);
    EXPECT_EQ(client_reconciliation_count(), corrections + 1);
    EXPECT_EQ(captured_log().errors.size(), 2u);
    // Reconciliation goes on with the next honest state.
    u64 honest = app.current_tick - 3;
    client_receive(state_for(honest, get_entity(p->transform)->position));
    tick(*get_entity(local->player));
    EXPECT_EQ(local->last_state.tick, honest);
    log_set_test_hook(nullptr);
}

TEST_F(Client_Side, ACorrectionClosesOnTheViewWithoutAVisibleJump) {
    Player_1st_Person *p = join();
    ASSERT_NE(p, nullptr);
    const f32 frame = 1.0f / 60;
    // Small: gone in about 100 ms. Up to the snap distance: never more than 0.04 units a frame.
    for (f32 gap : {0.03f, 1.9f}) {
        p->view_offset = {gap, 0, 0};
        f32 seconds = 0, largest_step = 0;
        while (length(p->view_offset) > 0 && seconds < 5) {
            f32 before = length(p->view_offset);
            client_smooth_view(frame);
            largest_step = std::max(largest_step, before - length(p->view_offset));
            seconds += frame;
        }
        EXPECT_LE(largest_step, CLIENT_CORRECTION_VIEW_SPEED * frame + 1e-6f) << gap;
        EXPECT_LE(seconds, gap / CLIENT_CORRECTION_VIEW_SPEED + 0.25f) << gap;
        if (gap < 0.1f) {
            EXPECT_LE(seconds, 0.2f);
        }
    }
    // A frame that took long (a hitch) moves the view no further than one frame's step.
    p->view_offset = {1, 0, 0};
    client_smooth_view(0.1f);
    EXPECT_NEAR(length(p->view_offset), 1 - CLIENT_CORRECTION_VIEW_STEP, 1e-5f);
}

// Corrections that pile up hold the view at the snap distance: dropping the whole gap at once
// made a jump of more than 2 units out of a correction of 1.5.
TEST_F(Client_Side, TheViewTrailsACorrectionByAtMostTheSnapDistance) {
    Player_1st_Person *p = join();
    ASSERT_NE(p, nullptr);
    Player_Network_State_Client *local = client_local_state();
    input.keyboard = {};
    input.mouse = {};
    Entity_Reference<Player_1st_Person> ref = local->player;
    struct Case {
        f32 offset_before, shift, offset_after;
    };
    // The view offset points from the simulated body to where the view still is.
    const Case cases[] = {
        {0, 1.5f, -1.5f},    // closed over the next frames
        {-1, 1.5f, -2},      // the gap would be 2.5: held at 2, a jump of 0.5
        {-1.5f, 2.5f, 0},    // a big move: shown at once
    };
    for (const Case &c : cases) {
        tick(*get_entity(ref));
        Player_1st_Person &q = *get_entity(ref);
        Net_Message_Player_State s = make_player_state(q, *get_entity(q.transform), Player_Input{}, app.current_tick - 1, 3);
        s.position.x += c.shift;
        get_entity(ref)->view_offset = {c.offset_before, 0, 0};
        Net_Message m = make_net_message(Net_Message_Type::Player_State);
        m.payload.player_state = s;
        client_receive(m);
        const f32 x_before = get_entity(get_entity(ref)->transform)->position.x;
        tick(*get_entity(ref));
        Player_1st_Person &after = *get_entity(ref);
        EXPECT_NEAR(get_entity(after.transform)->position.x - x_before, c.shift, 1e-3f) << c.shift;
        EXPECT_NEAR(after.view_offset.x, c.offset_after, 1e-3f) << c.offset_before << " " << c.shift;
        EXPECT_LE(length(after.view_offset), CLIENT_CORRECTION_SNAP_DISTANCE + 1e-5f);
    }
}

TEST_F(Client_Side, AnOpponentCarriedPastItsLastStateClosesOnTheLateOnesWithoutAJump) {
    join();
    const u64 base = app.current_tick;
    Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
    spawn.payload.opponent_spawn = {{0, 0, 0}, 7};
    client_receive(spawn);
    client_update();
    apply_pending_creations();
    Player_1st_Person *o = get_entity(client_opponent(7));
    ASSERT_NE(o, nullptr);
    // Out along x at 0.1 units a tick, back from tick base + 20.
    auto truth = [&](f64 t) { return t < (f64)base + 20 ? 0.1 * (t - (f64)base) : 2 - 0.1 * (t - (f64)base - 20); };
    auto send = [&](u64 t) {
        Net_Message m = make_net_message(Net_Message_Type::Opponent_State);
        m.payload.player_state.player_id = 7;
        m.payload.player_state.tick = t;
        m.payload.player_state.position = {(f32)truth((f64)t), 0, 0};
        m.payload.player_state.velocity = {t < base + 20 ? 6.4f : -6.4f, 0, 0};
        client_receive(m);
    };
    // Each state comes a tick after its own, but those of ticks 16 to 25 (the turn) all come
    // late, at once: meanwhile the opponent is carried on outwards.
    f64 drawn = 0, shown = 0, previous_drawn = 0, previous_shown = 0;
    for (u64 k = 1; k < 60; k++) {
        app.current_tick = base + k;
        if (k < 17 || k > 26) send(base + k - 1);
        if (k == 26)
            for (u64 t = base + 16; t <= base + 25; t++) send(t);
        client_update();
        client_tick_opponent(*o, *get_entity(o->transform));
        drawn = get_entity(o->transform)->position.x;
        shown = (f64)app.current_tick - client_view_ticks();
        if (k > 1) {
            EXPECT_LE(std::abs(drawn - previous_drawn),
                      std::abs(truth(shown) - truth(previous_shown)) + CLIENT_OPPONENT_CLOSE_PER_TICK + 1e-3)
                << "tick " << k;
        }
        previous_drawn = drawn, previous_shown = shown;
    }
    EXPECT_NEAR(drawn, truth(shown), 1e-3) << "closed on the path";
}

TEST_F(Client_Side, ReconciliationCorrectsOnlyRealDifferences) {
    Player_1st_Person *p = join();
    ASSERT_NE(p, nullptr);
    Player_Network_State_Client *local = client_local_state();
    input.keyboard = {};
    input.mouse = {};
    input.keyboard.key['W'] = Pressed;
    Entity_Reference<Player_1st_Person> ref = local->player;
    // The server's view of a tick: what the client predicted then, recorded on the way.
    std::vector<Net_Message_Player_State> truth;
    for (int i = 0; i < 12; i++) {
        tick(*get_entity(ref));
        Player_1st_Person &q = *get_entity(ref);
        truth.push_back(make_player_state(q, *get_entity(q.transform), Player_Input{}, app.current_tick - 1, 3));
    }
    auto deliver = [&](Net_Message_Player_State s) {
        Net_Message m = make_net_message(Net_Message_Type::Player_State);
        m.payload.player_state = s;
        client_receive(m);
    };
    // Agreeing states, two in one tick: the newer is used, nothing is corrected.
    deliver(truth[2]);
    deliver(truth[6]);
    u64 corrections = client_reconciliation_count();
    tick(*get_entity(ref));
    EXPECT_EQ(client_reconciliation_count(), corrections);
    EXPECT_EQ(local->last_state.tick, truth[6].tick);
    EXPECT_TRUE(local->state_buffer.empty());
    for (const Input_History_Entry &e : local->input_history) EXPECT_GE(e.tick, truth[6].tick);

    // Delivered out of order (jitter): a state older than the one used is passed over. Replayed,
    // it would run over ticks whose inputs the history has dropped and correct for nothing.
    deliver(truth[7]);
    deliver(truth[4]);
    tick(*get_entity(ref));
    EXPECT_EQ(client_reconciliation_count(), corrections);
    EXPECT_EQ(local->last_state.tick, truth[7].tick);
    deliver(truth[5]);
    tick(*get_entity(ref));
    EXPECT_EQ(client_reconciliation_count(), corrections);
    EXPECT_EQ(local->last_state.tick, truth[7].tick);

    // A yaw 0.001 off replaces the player with the replayed one.
    Net_Message_Player_State off = truth[8];
    off.yaw += 0.001f;
    deliver(off);
    tick(*get_entity(ref));
    EXPECT_EQ(client_reconciliation_count(), corrections + 1);
    EXPECT_NEAR(get_entity(ref)->yaw, off.yaw, 1e-6);
}

TEST_F(Client_Side, OpponentsComeGoAndAreReplaced) {
    join();
    Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
    spawn.payload.opponent_spawn = {{1, 2, 3}, 7};
    client_receive(spawn);
    client_update();
    apply_pending_creations();
    Entity_Reference<Player_1st_Person> first = client_opponent(7);
    ASSERT_NE(get_entity(first), nullptr);

    Net_Message state = make_net_message(Net_Message_Type::Opponent_State);
    state.payload.player_state.player_id = 7;
    state.payload.player_state.position = {4, 5, 6};
    state.payload.player_state.yaw = 90;
    state.payload.player_state.input.flags = Player_Input_Flags::Forward;
    client_receive(state);
    client_update();
    // Drawn from its states at the opponent's next tick.
    client_tick_opponent(*get_entity(first), *get_entity(get_entity(first)->transform));
    EXPECT_EQ(get_entity(get_entity(first)->transform)->position, (Vector3{4, 5, 6}));
    EXPECT_EQ(get_entity(first)->yaw, 90);
    EXPECT_EQ(get_entity(first)->client_state->last_authorized_player_input.flags, Player_Input_Flags::Forward);

    // The same id again: the new one replaces the old, which leaves the world.
    client_receive(spawn);
    client_update();
    apply_pending_creations();
    EXPECT_FALSE(client_opponent(7) == first);
    EXPECT_EQ(get_entity(first), nullptr);
    EXPECT_EQ(client_opponent_count(), 1u);

    Net_Message leave = make_net_message(Net_Message_Type::Opponent_Leave);
    leave.payload.opponent_leave.player_id = 7;
    client_receive(leave);
    client_update();
    EXPECT_TRUE(is_null(client_opponent(7)));
    // A late state of an opponent that left does not bring it back.
    client_receive(state);
    client_update();
    apply_pending_creations();
    EXPECT_TRUE(is_null(client_opponent(7)));

    // A state of an opponent whose spawn notice was lost stands in for the notice.
    state.payload.player_state.player_id = 9;
    client_receive(state);
    client_update();
    apply_pending_creations();
    ASSERT_NE(get_entity(client_opponent(9)), nullptr);
    EXPECT_EQ(get_entity(get_entity(client_opponent(9))->transform)->position, (Vector3{4, 5, 6}));
    // States of an id that was not there create it at the state's place; a compact one too.
    u8 payload[COMPACT_PAYLOAD_BYTES];
    Compact_State c;
    c.player_id = 11;
    c.position = {7, 8, 9};
    c.yaw = 350;
    compact_encode(app.current_tick - 2, &c, 1, payload);
    Net_Message compact = make_net_message(Net_Message_Type::Opponent_States);
    memcpy(compact.payload.bytes, payload, sizeof payload);
    client_receive(compact);
    client_update();
    apply_pending_creations();
    client_receive(compact);
    client_update();
    Player_1st_Person *eleven = get_entity(client_opponent(11));
    ASSERT_NE(eleven, nullptr);
    client_tick_opponent(*eleven, *get_entity(eleven->transform));
    EXPECT_NEAR(get_entity(eleven->transform)->position.z, 9, COMPACT_POSITION_ERROR);
    EXPECT_NEAR(eleven->direction.x, -std::sin(10 * PLAYER_DEGREES_TO_RADIANS), 1e-3) << "yaw 350 faces a little right";
}

// ---------------------------------------------------------------------------------------------
// Hostile records (either side)
// ---------------------------------------------------------------------------------------------

namespace {
std::vector<std::string> logged_errors;
void capture_error(std::string_view text, const Log_Info &info) {
    if (info.common_flags & LOG_ERROR) logged_errors.emplace_back(text);
}
size_t errors_containing(const char *part) {
    size_t n = 0;
    for (const std::string &line : logged_errors) n += line.find(part) != std::string::npos;
    return n;
}
} // namespace

TEST_F(Server_Rules, ViewChangesNoHandCanMakeAreRefusedAndAFloodLogsOnce) {
    logged_errors.clear();
    log_set_test_hook(capture_error);
    struct Case {
        Vector2 view;
        bool kept;
    } cases[] = {
        {{0, 3.4e38f}, false}, {{3.4e38f, 0}, false}, {{0, -PLAYER_MAX_VIEW_CHANGE * 1.01f}, false},
        {{NAN, 0}, false},     {{0, -INFINITY}, false}, {{0, PLAYER_MAX_VIEW_CHANGE}, true},
        {{-80, 90}, true},
    };
    for (const Case &c : cases) {
        state.input_buffer.clear();
        server_receive_input(state, input_message(1001, Player_Input_Flags::None, c.view).payload.player_input, 1000);
        EXPECT_EQ(state.input_buffer.size(), c.kept ? 1u : 0u) << c.view.x << ", " << c.view.y;
    }
    // One client sending nothing else: one line per kind, not one per record.
    for (int i = 0; i < 1000; i++) {
        server_receive_input(state, input_message(1001, Player_Input_Flags::None, {0, 3e38f}).payload.player_input, 1000);
        server_receive_input(state, input_message(1001, Player_Input_Flags::None, {NAN, 0}).payload.player_input, 1000);
    }
    EXPECT_EQ(errors_containing("no hand can make"), 1u);
    EXPECT_EQ(errors_containing("non-finite"), 1u);
    log_set_test_hook(nullptr);
}

TEST(Net_Fault_Log, OneLineEveryFewSecondsPerKindWithTheCount) {
    log_set_console_enabled(false);
    logged_errors.clear();
    log_set_test_hook(capture_error);
    Net_Fault_Log log;
    EXPECT_TRUE(log_net_fault(log, Net_Fault::Non_Finite_Input, 100, "fault a"));
    for (int i = 0; i < 999; i++) EXPECT_FALSE(log_net_fault(log, Net_Fault::Non_Finite_Input, 100 + i * 0.004, "fault a"));
    EXPECT_TRUE(log_net_fault(log, Net_Fault::Impossible_View_Change, 101, "fault b")); // another kind
    EXPECT_TRUE(log_net_fault(log, Net_Fault::Non_Finite_Input, 100 + NET_FAULT_LOG_INTERVAL, "fault a"));
    ASSERT_EQ(logged_errors.size(), 3u);
    EXPECT_NE(logged_errors[2].find("fault a (999 more"), std::string::npos) << logged_errors[2];
    EXPECT_TRUE(log_net_fault(log, Net_Fault::Non_Finite_Input, 200, "fault a"));
    EXPECT_EQ(logged_errors[3].find("more"), std::string::npos); // nothing went unlogged since
    log_set_test_hook(nullptr);
    log_set_console_enabled(true);
}

TEST(Server_Ids, OnlyIdsNoPlayerHoldsAreHandedOut) {
    log_set_console_enabled(false);
    reset_app(true);
    server_begin_run();
    u16 still_playing = server_acquire_player_id();
    EXPECT_EQ(still_playing, 1);
    // More joins and leaves than the 16-bit counter has values: the id in use never comes back.
    for (int i = 0; i < 70'000; i++) {
        u16 id = server_acquire_player_id();
        ASSERT_NE(id, still_playing) << i;
        ASSERT_NE(id, 0) << i;
        server_release_player_id(id);
    }
    server_end_run();
    log_set_console_enabled(true);
}

TEST_F(Client_Side, TheIdOfAPlayerLongGoneMayComeBack) {
    join();
    auto deliver = [](const Net_Message &m) {
        client_receive(m);
        client_update();
        apply_pending_creations();
    };
    Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
    spawn.payload.opponent_spawn = {{1, 2, 3}, 7};
    Net_Message leave = make_net_message(Net_Message_Type::Opponent_Leave);
    leave.payload.opponent_leave.player_id = 7;
    Net_Message state = make_net_message(Net_Message_Type::Opponent_State);
    state.payload.player_state.player_id = 7;
    state.payload.player_state.position = {4, 5, 6};

    deliver(spawn);
    deliver(leave);
    deliver(state); // late, of the one who left
    EXPECT_TRUE(is_null(client_opponent(7)));
    // A newcomer under the same id: its spawn notice brings it in, its states move it.
    deliver(spawn);
    ASSERT_NE(get_entity(client_opponent(7)), nullptr);
    deliver(state);
    Player_1st_Person *newcomer = get_entity(client_opponent(7));
    client_tick_opponent(*newcomer, *get_entity(newcomer->transform)); // drawn from its states
    EXPECT_EQ(get_entity(newcomer->transform)->position, (Vector3{4, 5, 6}));
    // It leaves, and long after another newcomer's notice is lost: its state stands in.
    deliver(leave);
    app.current_tick += 64 * 11;
    state.payload.player_state.position = {7, 8, 9};
    deliver(state);
    ASSERT_NE(get_entity(client_opponent(7)), nullptr);
    EXPECT_EQ(get_entity(get_entity(client_opponent(7))->transform)->position, (Vector3{7, 8, 9}));
}

TEST_F(Client_Side, OpponentsAreBoundedAndARepeatedIdReplaces) {
    join();
    size_t players_before = players().size();
    // A flood of spawns, most of them for ids already present.
    for (int frame = 0; frame < 10; frame++) {
        for (int i = 0; i < 4000; i++) {
            Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
            spawn.payload.opponent_spawn = {{(f32)i, 0, 0}, (u16)(10 + i % 300)};
            client_receive(spawn);
        }
        client_update();
        apply_pending_creations();
        client_update(); // what was replaced while waiting for its creation goes now
    }
    EXPECT_EQ(client_opponent_count(), CLIENT_OPPONENT_LIMIT);
    EXPECT_EQ(players().size(), players_before + CLIENT_OPPONENT_LIMIT);

    // One id spawned and left within one frame, before its entity exists: nothing stays behind.
    Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
    spawn.payload.opponent_spawn = {{0, 0, 0}, 10};
    Net_Message leave = make_net_message(Net_Message_Type::Opponent_Leave);
    leave.payload.opponent_leave.player_id = 10;
    client_receive(leave);
    client_update();
    apply_pending_creations();
    client_receive(spawn);
    client_receive(leave);
    client_update();
    apply_pending_creations();
    client_update();
    session_tick({}); // an entity left pointing at a freed state would be read here
    apply_pending_creations();
    EXPECT_TRUE(is_null(client_opponent(10)));
    EXPECT_EQ(players().size(), players_before + CLIENT_OPPONENT_LIMIT - 1);
}

TEST_F(Client_Side, RecordsWithValuesNotFiniteOrOutOfBoundsAreRefusedAtTheDoor) {
    join();
    Net_Message spawn = make_net_message(Net_Message_Type::Opponent_Spawn);
    spawn.payload.opponent_spawn = {{1, 2, 3}, 7};
    client_receive(spawn);
    client_update();
    apply_pending_creations();
    const size_t entities = entities_of_type<Player_1st_Person>().size();

    auto opponent_state = [] {
        Net_Message m = make_net_message(Net_Message_Type::Opponent_State);
        m.payload.player_state.player_id = 7;
        return m;
    };
    std::vector<Net_Message> hostile;
    for (f32 bad : {NAN, INFINITY, -INFINITY, 3.4e38f}) {
        Net_Message m = opponent_state();
        m.payload.player_state.position.y = bad;
        hostile.push_back(m);
        m = opponent_state();
        m.payload.player_state.yaw = bad;
        hostile.push_back(m);
        m = opponent_state();
        m.payload.player_state.velocity.x = bad;
        hostile.push_back(m);
        m = opponent_state();
        m.payload.player_state.rotation.w = bad;
        hostile.push_back(m);
        m = opponent_state();
        m.payload.player_state.external_velocity.z = bad;
        hostile.push_back(m);
        m = opponent_state();
        m.payload.player_state.input.delta_view.y = bad;
        hostile.push_back(m);
        m.type = Net_Message_Type::Player_State;
        hostile.push_back(m);
        m = make_net_message(Net_Message_Type::Opponent_Spawn);
        m.payload.opponent_spawn = {{0, bad, 0}, 8};
        hostile.push_back(m);
        m = make_net_message(Net_Message_Type::Snowball_Thrown);
        m.payload.snowball_thrown.snowball_id = 7u << 16;
        m.payload.snowball_thrown.velocity = {bad, 0, 0};
        hostile.push_back(m);
        m.payload.snowball_thrown.velocity = {};
        m.payload.snowball_thrown.position = {0, 0, bad};
        hostile.push_back(m);
        m = make_net_message(Net_Message_Type::Snowball_State);
        m.payload.snowball_state.snowball_id = 7u << 16 | 1;
        m.payload.snowball_state.spawn_velocity = {0, bad, 0};
        hostile.push_back(m);
    }
    for (const Net_Message &m : hostile) {
        client_receive(m);
        client_update();
        apply_pending_creations();
        Player_1st_Person *opponent = get_entity(client_opponent(7));
        ASSERT_NE(opponent, nullptr);
        EXPECT_EQ(get_entity(opponent->transform)->position, (Vector3{1, 2, 3})) << net_message_type_name(m.type);
        EXPECT_EQ(opponent->yaw, 0);
        EXPECT_TRUE(client_local_state()->state_buffer.empty());
    }
    EXPECT_TRUE(is_null(client_opponent(8)));
    EXPECT_EQ(entities_of_type<Player_1st_Person>().size(), entities);
    EXPECT_TRUE(entities_of_type<Snow_Ball>().empty());
}

TEST_F(Client_Side, AnImpossibleViewChangeIsRefusedBeforeItIsSentOrPredicted) {
    Player_1st_Person *p = join();
    ASSERT_NE(p, nullptr);
    Player_Network_State_Client *local = client_local_state();
    input.keyboard = {};
    input.mouse = {};
    input.mouse.delta = {1e30f, 0}; // no hand moves a mouse this far in 1/64 s
    f32 yaw = p->yaw;
    tick(*get_entity(local->player));
    input.mouse.delta = {};
    EXPECT_EQ(get_entity(local->player)->yaw, yaw);
    ASSERT_FALSE(local->output_message_queue.empty());
    EXPECT_EQ(local->output_message_queue.back().payload.player_input.input.delta_view.y, 0);
}

// ---------------------------------------------------------------------------------------------
// A server thread on loopback, driven by plain ENet clients
// ---------------------------------------------------------------------------------------------

struct Raw_Client {
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr;
    std::vector<Net_Message> received;
    std::vector<size_t> packet_records; // records in each packet received
    bool connected = false;

    void connect(u16 port) {
        host = enet_host_create(nullptr, 1, 2, 0, 0);
        ASSERT_NE(host, nullptr);
        ENetAddress a;
        enet_address_set_host_ip(&a, "127.0.0.1");
        a.port = port;
        peer = enet_host_connect(host, &a, 2, 0);
        ASSERT_NE(peer, nullptr);
    }
    void service() {
        ENetEvent e;
        while (host && enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (e.type == ENET_EVENT_TYPE_DISCONNECT) connected = false;
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                // One record, or a batch for a client that took them.
                if (e.packet->dataLength % sizeof(Net_Message) == 0) {
                    packet_records.push_back(e.packet->dataLength / sizeof(Net_Message));
                    for (size_t at = 0; at < e.packet->dataLength; at += sizeof(Net_Message)) {
                        Net_Message m;
                        memcpy((void *)&m, e.packet->data + at, sizeof m);
                        received.push_back(m);
                    }
                }
                enet_packet_destroy(e.packet);
            }
        }
    }
    void send_bytes(const void *data, size_t size) {
        enet_peer_send(peer, 0, enet_packet_create(data, size, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
        enet_host_flush(host);
    }
    void send(const Net_Message &m) { send_bytes(&m, sizeof m); }
    void close() {
        if (!host) return;
        if (connected) {
            enet_peer_disconnect(peer, 0);
            for (int i = 0; i < 50 && connected; i++) {
                service();
                platform_sleep_seconds(0.002);
            }
        }
        enet_host_destroy(host);
        host = nullptr;
    }
    const Net_Message *last_of(Net_Message_Type type) const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->type == type) return &*it;
        return nullptr;
    }
    size_t count_of(Net_Message_Type type) const {
        size_t n = 0;
        for (const Net_Message &m : received) n += m.type == type;
        return n;
    }
};

struct Loopback_Server : ::testing::Test {
    std::vector<Raw_Client *> clients;
    bool ticking = true;

    void SetUp() override {
        log_set_console_enabled(false);
        reset_app(true);
        app.current_tick = 1000;
        clear_entity_store();
        load_testing_level();
        ASSERT_TRUE(start_network());
        for (int i = 0; i < 500 && server_bound_port() == 0; i++) platform_sleep_seconds(0.01);
        ASSERT_NE(server_bound_port(), 0);
    }
    void TearDown() override {
        for (Raw_Client *c : clients) {
            c->close();
            delete c;
        }
        stop_network();
        free_level_memory();
        release_game_emitters();
        clear_entity_store();
        log_set_console_enabled(true);
    }
    // One pass of the game thread: the tick (when ticking) and the end of the frame.
    void step() {
        for (Raw_Client *c : clients) c->service();
        if (ticking) {
            session_tick({});
            app.current_tick += 1;
        } else {
            network_publish_tick(app.current_tick); // as the tick would, without running it
            server_update();
        }
        apply_pending_creations();
        platform_sleep_seconds(0.001);
    }
    bool pump_until(const std::function<bool()> &done, f64 seconds = 10) {
        f64 end = platform_seconds() + seconds;
        while (platform_seconds() < end) {
            step();
            if (done()) return true;
        }
        return false;
    }
    Raw_Client &join() {
        Raw_Client *c = new Raw_Client;
        clients.push_back(c);
        c->connect(server_bound_port());
        EXPECT_TRUE(pump_until([&] { return c->count_of(Net_Message_Type::Game_Connect) > 0; }));
        return *c;
    }
    Player_1st_Person *server_player(u16 id) {
        for (auto ref : players()) {
            Player_1st_Person *p = get_entity(ref);
            if (p && p->server_state && p->server_state->player_id == id) return p;
        }
        return nullptr;
    }
};

TEST_F(Loopback_Server, JoiningAnnouncesPlayersBothWays) {
    Raw_Client &a = join();
    const Net_Message *ca = a.last_of(Net_Message_Type::Game_Connect);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->payload.game_connect.player_id, 1);
    EXPECT_GE(ca->payload.game_connect.server_tick, 1000u);
    EXPECT_EQ(a.count_of(Net_Message_Type::Opponent_Spawn), 0u);

    Raw_Client &b = join();
    const Net_Message *cb = b.last_of(Net_Message_Type::Game_Connect);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->payload.game_connect.player_id, 2);
    const Vector3 b_spawn = cb->payload.game_connect.spawn_position; // pumping may move b's messages
    ASSERT_TRUE(pump_until([&] {
        return b.count_of(Net_Message_Type::Opponent_Spawn) > 0 && a.count_of(Net_Message_Type::Opponent_Spawn) > 0;
    }));
    const Net_Message *sb = b.last_of(Net_Message_Type::Opponent_Spawn);
    EXPECT_EQ(sb->payload.opponent_spawn.player_id, 1);
    EXPECT_EQ(sb->payload.opponent_spawn.position, (Vector3{0, 0, 0}));
    const Net_Message *sa = a.last_of(Net_Message_Type::Opponent_Spawn);
    EXPECT_EQ(sa->payload.opponent_spawn.player_id, 2);
    EXPECT_EQ(sa->payload.opponent_spawn.position, b_spawn);
    EXPECT_EQ(server_player_count(), 2);
    EXPECT_EQ(players().size(), 2u);
}

TEST_F(Loopback_Server, InputsMoveThePlayerAndStatesReachEveryone) {
    Raw_Client &a = join();
    Raw_Client &b = join();
    // Walk forward for a while, a few ticks ahead as a client would.
    for (int i = 0; i < 40; i++) {
        a.send(input_message(app.current_tick + 3, Player_Input_Flags::Forward));
        step();
    }
    ASSERT_TRUE(pump_until([&] {
        const Net_Message *s = a.last_of(Net_Message_Type::Player_State);
        return s && s->payload.player_state.input.flags == Player_Input_Flags::Forward;
    }));
    const Net_Message *mine = a.last_of(Net_Message_Type::Player_State);
    EXPECT_EQ(mine->payload.player_state.player_id, 1);
    EXPECT_GT(length(mine->payload.player_state.velocity), 1.0f);
    ASSERT_TRUE(pump_until([&] {
        const Net_Message *s = b.last_of(Net_Message_Type::Opponent_State);
        return s && s->payload.player_state.player_id == 1 && s->payload.player_state.input.flags == Player_Input_Flags::Forward;
    }));
    EXPECT_GT(b.count_of(Net_Message_Type::Player_State), 0u); // its own, standing still
    for (const Net_Message &m : a.received) {
        if (m.type == Net_Message_Type::Opponent_State) {
            EXPECT_NE(m.payload.player_state.player_id, 1);
        }
    }
}

TEST_F(Loopback_Server, LateAndEarlyInputsSteerTheClient) {
    Raw_Client &a = join();
    auto carrying = [&](s8 adjustment) {
        size_t n = 0;
        for (const Net_Message &m : a.received) n += m.adjust_tick == adjustment;
        return n;
    };
    struct Case {
        u64 ahead; // of the tick now due
        s16 adjustment;
    } cases[] = {{0, 1}, {7, -1}};
    for (const Case &c : cases) {
        ticking = false; // hold the tick still so "late" and "early" are exact
        step();
        a.received.clear();
        a.send(input_message(app.current_tick + c.ahead));
        ASSERT_TRUE(pump_until([&] { return server_player(1)->server_state->tick_adjustment == c.adjustment; }));
        // The next message of any kind carries it, once.
        ticking = true;
        ASSERT_TRUE(pump_until([&] { return carrying((s8)c.adjustment) > 0; })) << c.ahead;
        pump_until([] { return false; }, 0.1);
        EXPECT_EQ(carrying((s8)c.adjustment), 1u) << c.ahead;
    }
}

TEST_F(Loopback_Server, ThrowsAndHitsAreAnnounced) {
    Raw_Client &a = join();
    Raw_Client &b = join();
    ASSERT_TRUE(pump_until([&] { return server_player(1) && server_player(2); }));
    // Put the target right in front of the thrower, in the open.
    Player_1st_Person *thrower = server_player(1);
    Player_1st_Person *target = server_player(2);
    Transform *tt = get_entity(thrower->transform);
    Vector3 ahead = tt->position + Vector3{0, 0, 4};
    get_entity(target->transform)->position = ahead;
    thrower->yaw = 0;
    thrower->pitch = 0;
    a.received.clear();
    b.received.clear();
    for (int i = 0; i < 3; i++) {
        a.send(input_message(app.current_tick + 2 + i, Player_Input_Flags::Throw));
        get_entity(server_player(2)->transform)->position = ahead;
        step();
    }
    ASSERT_TRUE(pump_until([&] {
        get_entity(server_player(2)->transform)->position = ahead;
        return b.count_of(Net_Message_Type::Snowball_Thrown) > 0 && a.count_of(Net_Message_Type::Snowball_Hit_Player) > 0;
    }));
    const Net_Message *thrown = b.last_of(Net_Message_Type::Snowball_Thrown);
    EXPECT_EQ(thrown->payload.snowball_thrown.snowball_id >> 16, 1u);
    EXPECT_EQ(a.count_of(Net_Message_Type::Snowball_Thrown), 0u); // not to the thrower
    ASSERT_TRUE(pump_until([&] { return b.count_of(Net_Message_Type::Snowball_Hit_Player) > 0; }));
    const Net_Message *hit = b.last_of(Net_Message_Type::Snowball_Hit_Player);
    EXPECT_EQ(hit->payload.snowball_hit_player.throw_player_id, 1);
    EXPECT_EQ(hit->payload.snowball_hit_player.hit_player_id, 2);
}

TEST_F(Loopback_Server, LeavingRemovesThePlayerAndTellsTheOthers) {
    Raw_Client &a = join();
    Raw_Client &b = join();
    ASSERT_TRUE(pump_until([&] { return players().size() == 2; }));
    b.close();
    ASSERT_TRUE(pump_until([&] { return a.count_of(Net_Message_Type::Opponent_Leave) > 0 && players().size() == 1; }));
    EXPECT_EQ(a.last_of(Net_Message_Type::Opponent_Leave)->payload.opponent_leave.player_id, 2);
    EXPECT_EQ(server_player_count(), 1);
    // A third client hears only of the one still here.
    Raw_Client &c = join();
    ASSERT_TRUE(pump_until([&] { return c.count_of(Net_Message_Type::Opponent_Spawn) > 0; }));
    pump_until([] { return false; }, 0.2);
    EXPECT_EQ(c.count_of(Net_Message_Type::Opponent_Spawn), 1u);
    EXPECT_EQ(c.last_of(Net_Message_Type::Game_Connect)->payload.game_connect.player_id, 3);
}

TEST_F(Loopback_Server, PacketsNoClientShouldSendLeaveItServing) {
    Raw_Client &a = join();
    u8 garbage[300];
    for (size_t i = 0; i < sizeof garbage; i++) garbage[i] = (u8)(i * 37 + 11);
    a.send_bytes(garbage, 1);    // short
    a.send_bytes(garbage, 127);  // one short
    a.send_bytes(garbage, 129);  // one long
    a.send_bytes(garbage, 300);  // long
    a.send_bytes(garbage, 256);  // two records: a batch, which only a client takes
    a.send_bytes(garbage, 128);  // the right size, nonsense inside
    Net_Message nan_input = input_message(app.current_tick + 3, Player_Input_Flags::Forward, {NAN, INFINITY});
    a.send(nan_input);
    a.send(input_message(~0ull));
    // A flood: far more inputs than any client sends, for ticks near and far.
    for (int i = 0; i < 3000; i++) {
        a.send(input_message(app.current_tick + 2 + (u64)i * 997 % 100000));
        if (i % 100 == 0) step();
    }
    for (int i = 0; i < 50; i++) step();
    Player_1st_Person *p = server_player(1);
    ASSERT_NE(p, nullptr);
    {
        std::lock_guard<std::mutex> lock(p->server_state->output_mutex);
        EXPECT_LE(p->server_state->input_buffer.size(), SERVER_INPUT_BUFFER_LIMIT);
    }
    EXPECT_TRUE(std::isfinite(p->yaw) && std::isfinite(p->pitch));
    // Still serving: a newcomer joins and the old client still hears states.
    Raw_Client &b = join();
    EXPECT_EQ(b.last_of(Net_Message_Type::Game_Connect)->payload.game_connect.player_id, 2);
    a.received.clear();
    EXPECT_TRUE(pump_until([&] { return a.count_of(Net_Message_Type::Opponent_State) > 0; }));
}

TEST_F(Loopback_Server, IdleServerKeepsListeningUntilStopped) {
    pump_until([] { return false; }, 1.3); // longer than a service time-out, with nobody there
    EXPECT_TRUE(network_running());
    Raw_Client &a = join();
    EXPECT_EQ(a.last_of(Net_Message_Type::Game_Connect)->payload.game_connect.player_id, 1);
    f64 before = platform_seconds();
    stop_network(); // joins the thread; the client hears a goodbye rather than a silence
    EXPECT_FALSE(network_running());
    EXPECT_LT(platform_seconds() - before, NET_STOP_WAIT_SECONDS);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        a.service();
        gone = !a.connected;
        platform_sleep_seconds(0.005);
    }
    EXPECT_TRUE(gone);
}

// ---------------------------------------------------------------------------------------------
// Features agreed per connection
// ---------------------------------------------------------------------------------------------

TEST_F(Server_Rules, ALateCopyOfAnInputThatCameInTimeAsksForNothing) {
    // A client that never answered the offer: a late record is late, copy or not.
    server_receive_input(state, input_message(1001).payload.player_input, 1000);
    server_receive_input(state, input_message(1001).payload.player_input, 1001);
    EXPECT_EQ(state.tick_adjustment, 1);
    state.tick_adjustment = 0;
    Net_Message answer = make_net_message(Net_Message_Type::Net_Features);
    answer.payload.features.features = NET_FEATURE_INPUT_COPIES;
    server_receive_agreement(state, answer, 1000);
    server_receive_input(state, input_message(1002).payload.player_input, 1001);
    server_receive_input(state, input_message(1002).payload.player_input, 1002); // its copy
    EXPECT_EQ(state.tick_adjustment, 0);
    server_receive_input(state, input_message(1003).payload.player_input, 1003); // the original, late
    EXPECT_EQ(state.tick_adjustment, 1);
}

TEST_F(Server_Rules, AThrowsViewIsBoundedFromWhenTheServerHeardOfIt) {
    auto view = [](u64 tick, f32 view_ticks) {
        Net_Message m = make_net_message(Net_Message_Type::Input_View);
        m.payload.input_view = {tick, view_ticks, 0};
        return m;
    };
    server_receive_agreement(state, view(1010, 30), 1006);
    EXPECT_EQ(state.views[1010 % 16].tick, 0u) << "a client that did not take the feature";
    Net_Message answer = make_net_message(Net_Message_Type::Net_Features);
    answer.payload.features.features = NET_FEATURE_VIEW_REWIND;
    server_receive_agreement(state, answer, 1000);
    server_receive_agreement(state, view(1010, 30), 1006); // 4 ticks ahead of its tick
    EXPECT_FLOAT_EQ(state.views[1010 % 16].view_ticks, (f32)(REWIND_MAX_TICKS + 4));
    server_receive_agreement(state, view(1010, 30), 1009); // its copy, later: the first counts
    EXPECT_FLOAT_EQ(state.views[1010 % 16].view_ticks, (f32)(REWIND_MAX_TICKS + 4));
    server_receive_agreement(state, view(1011, 5), 1010);
    EXPECT_FLOAT_EQ(state.views[1011 % 16].view_ticks, 5);
}

TEST_F(Server_Rules, TheViewLimitIsTheBoundAtTheLeastWaitOfTheLatestInputs) {
    EXPECT_EQ(server_view_limit(state), 0) << "no input heard yet";
    struct Case {
        const char *what;
        u64 tick, heard_at;
        f64 limit;
    } cases[] = {
        {"3 ticks early", 1003, 1000, REWIND_MAX_TICKS + 3},
        {"5 early: the least counts", 1010, 1005, REWIND_MAX_TICKS + 3},
        {"2 early", 1012, 1010, REWIND_MAX_TICKS + 2},
        {"a copy, later", 1012, 1011, REWIND_MAX_TICKS + 2},
        {"late", 1013, 1013, REWIND_MAX_TICKS},
    };
    for (const Case &c : cases) {
        server_receive_input(state, input_message(c.tick).payload.player_input, c.heard_at);
        EXPECT_DOUBLE_EQ(server_view_limit(state), c.limit) << c.what;
    }
    // The late one and the early ones pass out of the window; far ahead counts as the bound's most.
    for (u64 t = 1100; t < 1116; t++) server_receive_input(state, input_message(t + 20).payload.player_input, t);
    EXPECT_DOUBLE_EQ(server_view_limit(state), REWIND_MAX_TICKS + REWIND_MAX_WAIT_TICKS);
}

TEST_F(Server_Rules, OpponentsStatesComeAsOftenAsAskedWithinTheByteBudget) {
    auto agree = [&](u32 features) {
        Net_Message m = make_net_message(Net_Message_Type::Net_Features);
        m.payload.features.features = features;
        server_receive_agreement(state, m, 1000);
    };
    auto ask = [&](u8 interval) {
        Net_Message m = make_net_message(Net_Message_Type::State_Interval);
        m.payload.state_interval.interval_ticks = interval;
        server_receive_agreement(state, m, 1000);
    };
    EXPECT_EQ(server_compact_interval(state, 1), 0u) << "no compact stream taken";
    agree(NET_FEATURE_COMPACT_STATES);
    ask(1);
    EXPECT_EQ(server_compact_interval(state, 1), SERVER_COMPACT_INTERVAL_TICKS) << "asked without taking the rewind";
    agree(NET_FEATURES_ALL);
    EXPECT_EQ(server_compact_interval(state, 1), SERVER_COMPACT_INTERVAL_TICKS) << "nothing asked yet";
    struct Case {
        const char *what;
        u8 asked;
        size_t opponents;
        u64 interval;
    } cases[] = {
        {"every tick, one opponent", 1, 1, 1},
        {"every tick, 4 records a tick", 1, 20, 1},
        {"every tick, 5 records: every 2nd", 1, 21, 2},
        {"every tick, a full server: as usual", 1, 49, SERVER_COMPACT_INTERVAL_TICKS},
        {"every 2nd", 2, 1, 2},
        {"as the server chooses", 0, 1, SERVER_COMPACT_INTERVAL_TICKS},
        {"slower than usual: as usual", 200, 1, SERVER_COMPACT_INTERVAL_TICKS},
    };
    for (const Case &c : cases) {
        ask(c.asked);
        EXPECT_EQ(server_compact_interval(state, c.opponents), c.interval) << c.what;
    }
}

TEST_F(Loopback_Server, OnlyAClientThatAnswersTheOfferGetsTheCompactStream) {
    Raw_Client &parts = join(); // built without the extensions: never answers
    Raw_Client &ours = join();
    ASSERT_TRUE(pump_until([&] { return ours.count_of(Net_Message_Type::Net_Features) > 0; }));
    const Net_Message *offer = ours.last_of(Net_Message_Type::Net_Features);
    EXPECT_EQ(offer->payload.features.features, SERVER_FEATURES);
    Net_Message answer = make_net_message(Net_Message_Type::Net_Features);
    answer.payload.features.features = NET_FEATURES_ALL;
    ours.send(answer);
    pump_until([] { return false; }, 0.2);
    size_t offers = parts.count_of(Net_Message_Type::Net_Features);
    ours.received.clear();
    parts.received.clear();
    ours.packet_records.clear();
    parts.packet_records.clear();
    // Both walk; each hears of the other.
    for (int i = 0; i < 40; i++) {
        parts.send(input_message(app.current_tick + 3, Player_Input_Flags::Forward));
        ours.send(input_message(app.current_tick + 3, Player_Input_Flags::Back));
        step();
    }
    ASSERT_TRUE(pump_until([&] {
        return ours.count_of(Net_Message_Type::Opponent_States) > 2 && parts.count_of(Net_Message_Type::Opponent_State) > 2;
    }));
    EXPECT_EQ(ours.count_of(Net_Message_Type::Opponent_State), 0u);
    EXPECT_EQ(parts.count_of(Net_Message_Type::Opponent_States), 0u);
    // A tick's records come batched to the client that took batches, one by one to the other.
    for (size_t n : parts.packet_records) EXPECT_EQ(n, 1u);
    EXPECT_GT(*std::max_element(ours.packet_records.begin(), ours.packet_records.end()), 1u);
    for (size_t n : ours.packet_records) EXPECT_LE(n, NET_BATCH_RECORDS);
    u64 tick = 0;
    std::vector<Compact_State> states;
    ASSERT_TRUE(compact_decode(ours.last_of(Net_Message_Type::Opponent_States)->payload.bytes, &tick, states));
    ASSERT_EQ(states.size(), 1u) << "the other player, not itself";
    EXPECT_EQ(states[0].player_id, 1);
    EXPECT_GT(length(states[0].velocity), 1.0f);
    // Its own state still comes whole, for the replay.
    EXPECT_GT(ours.count_of(Net_Message_Type::Player_State), 0u);
    // How far back its throws are decided: the bound from its inputs' arrival, a few ticks early.
    ASSERT_GT(ours.count_of(Net_Message_Type::View_Limit), 0u);
    f32 limit = ours.last_of(Net_Message_Type::View_Limit)->payload.view_limit.view_ticks;
    EXPECT_GE(limit, (f32)REWIND_MAX_TICKS);
    EXPECT_LE(limit, (f32)(REWIND_MAX_TICKS + 3));
    EXPECT_EQ(parts.count_of(Net_Message_Type::View_Limit), 0u);
    // Opponents' states every 3rd tick, and every tick once asked for; the other client's
    // stream does not change for it.
    auto state_ticks = [&] {
        std::vector<u64> ticks;
        for (const Net_Message &m : ours.received) {
            if (m.type != Net_Message_Type::Opponent_States) continue;
            u64 t = 0;
            if (compact_decode(m.payload.bytes, &t, states)) ticks.push_back(t);
        }
        return ticks;
    };
    for (u64 t : state_ticks()) EXPECT_EQ(t % SERVER_COMPACT_INTERVAL_TICKS, 0u);
    Net_Message every_tick = make_net_message(Net_Message_Type::State_Interval);
    every_tick.payload.state_interval.interval_ticks = 1;
    ours.send(every_tick);
    parts.send(every_tick);
    pump_until([] { return false; }, 0.2);
    offers += parts.count_of(Net_Message_Type::Net_Features);
    ours.received.clear();
    parts.received.clear();
    for (int i = 0; i < 12; i++) {
        parts.send(input_message(app.current_tick + 3, i % 2 ? Player_Input_Flags::Left : Player_Input_Flags::Right));
        ours.send(input_message(app.current_tick + 3, Player_Input_Flags::Back));
        step();
    }
    pump_until([] { return false; }, 0.2);
    std::vector<u64> ticks = state_ticks();
    ASSERT_GE(ticks.size(), 8u);
    for (size_t i = 1; i < ticks.size(); i++) EXPECT_EQ(ticks[i], ticks[i - 1] + 1);
    EXPECT_EQ(parts.count_of(Net_Message_Type::Opponent_States), 0u);
    // The client that never answers hears the offer a few times, then no more.
    ASSERT_TRUE(pump_until([&] { return offers + parts.count_of(Net_Message_Type::Net_Features) >= SERVER_FEATURE_OFFERS; }));
    pump_until([] { return false; }, 0.5);
    EXPECT_EQ(offers + parts.count_of(Net_Message_Type::Net_Features), SERVER_FEATURE_OFFERS);
}
