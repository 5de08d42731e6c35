// The match over a real server thread on loopback: peers that speak only the original records
// still join and play; names, chat, the player limits, the join time-out, the query and the
// closing notice travel in the match records; and our client against a server that knows none
// of them.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <functional>

#include "core/app_state.h"
#include "core/log.h"
#include "game/emitters.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/client.h"
#include "net/match.h"
#include "net/network.h"
#include "net/query.h"
#include "net/server.h"
#include "net/session.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"

namespace match_net_test {

// A peer that speaks only the 128-byte records: it connects (with connect data of its choice),
// collects what it receives and the reason of a disconnection.
struct Peer {
    // Created by connect and reset to null by close; service tests it, so servicing a closed peer
    // does nothing.
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr;
    // Every packet whose length is exactly sizeof(Net_Message), in arrival order; packets of any
    // other length are dropped in service.
    std::vector<Net_Message> received;
    bool connected = false, disconnected = false;
    // The data of the disconnect event, which the tests compare with a Match_Notice_Kind value.
    u32 disconnect_data = 0;

    // One outgoing connection on two channels; data becomes the connect data, which the query test
    // sets to MATCH_QUERY_CONNECT_DATA to ask without joining.
    void connect(u16 port, u32 data = 0) {
        host = enet_host_create(nullptr, 1, 2, 0, 0);
        ASSERT_NE(host, nullptr);
        ENetAddress a;
        enet_address_set_host_ip(&a, "127.0.0.1");
        a.port = port;
        // The connection is only requested here; connected turns true when a later service sees
        // the connect event.
        peer = enet_host_connect(host, &a, 2, data);
        ASSERT_NE(peer, nullptr);
    }
    // Drains pending events without waiting (time-out 0), so it must be called again and again, as
    // step does for every peer.
    void service() {
        ENetEvent e;
        while (host && enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (e.type == ENET_EVENT_TYPE_DISCONNECT) {
                connected = false;
                disconnected = true;
                disconnect_data = e.data;
            }
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                if (e.packet->dataLength == sizeof(Net_Message)) {
                    Net_Message m;
                    // Copied out of the packet, so the record outlives the packet destroyed below.
                    memcpy((void *)&m, e.packet->data, sizeof m);
                    received.push_back(m);
                }
                // Every received packet is destroyed, whether it was kept or not.
                enet_packet_destroy(e.packet);
            }
        }
    }
    void send(const Net_Message &m) {
        // Flushed at once, so the record goes out without waiting for the next service call.
        enet_peer_send(peer, 0, enet_packet_create(&m, sizeof m, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
        enet_host_flush(host);
    }
    // Asks to disconnect and services for up to 50 rounds of 2 ms until the event arrives; the
    // null check makes a second call harmless, as when TearDown closes a peer a test already
    // closed.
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
    size_t count_of(Net_Message_Type type) const {
        size_t n = 0;
        for (const Net_Message &m : received) n += m.type == type;
        return n;
    }
    // Searches from the newest record; the pointer is into received and becomes invalid once
    // service appends more.
    const Net_Message *last_of(Net_Message_Type type) const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->type == type) return &*it;
        return nullptr;
    }
    // The id from the latest Game_Connect, or 0 while the peer has not joined.
    u16 id() const {
        const Net_Message *c = last_of(Net_Message_Type::Game_Connect);
        return c ? c->payload.game_connect.player_id : 0;
    }
    // What a client of the match would make of the records so far.
    Match_Client view() const {
        // Rebuilt from scratch on each call by replaying every record at time 0, so the result
        // always reflects everything received so far.
        Match_Client v;
        v.local_id = id();
        for (const Net_Message &m : received) match_client_receive(v, m, 0);
        return v;
    }
};

// The tick is set both on the record and on the input it carries.
Net_Message input(u64 tick) {
    Net_Message m = make_net_message(Net_Message_Type::Player_Input);
    m.payload.player_input.tick = tick;
    m.payload.player_input.input.tick = tick;
    return m;
}

struct Match_Server_Test : ::testing::Test {
    std::vector<Peer *> peers;
    // Taken when the fixture is built, before any test body changes match_settings, so TearDown
    // can put back whatever a test changed.
    Match_Settings saved = match_settings;

    void SetUp() override {
        log_set_console_enabled(false);
        app = App_State{};
        app.is_server = true;
        app.app_mode = App_Mode::Game;
        app.server_address = "127.0.0.1";
        // Port 0 lets the server bind any free port, which start reads back from
        // server_bound_port.
        app.server_port = 0;
        // Starts at 1000 and step adds one per call.
        app.current_tick = 1000;
        clear_entity_store();
        ASSERT_TRUE(load_level("testing"));
        begin_player_game_run();
        clear_snowball_table();
    }
    // Tests change match_settings before calling this; it polls every 10 ms, up to 500 times,
    // until the server thread reports its bound port.
    void start() {
        ASSERT_TRUE(start_network());
        for (int i = 0; i < 500 && server_bound_port() == 0; i++) platform_sleep_seconds(0.01);
        ASSERT_NE(server_bound_port(), 0);
    }
    void TearDown() override {
        for (Peer *p : peers) {
            p->close();
            delete p;
        }
        stop_network();
        match_settings = saved;
        free_level_memory();
        release_game_emitters();
        clear_entity_store();
        log_set_console_enabled(true);
    }
    // One server tick: peers drain their events, the session ticks with an empty local input, the
    // tick advances and pending creations are applied.
    void step() {
        for (Peer *p : peers) p->service();
        session_tick(Player_Input{});
        app.current_tick += 1;
        apply_pending_creations();
        platform_sleep_seconds(0.001);
    }
    // done is checked only after each step, against a wall-clock limit; false on time-out, which
    // the callers' ASSERT_TRUE turns into a failure.
    bool pump_until(const std::function<bool()> &done, f64 seconds = 10) {
        f64 end = platform_seconds() + seconds;
        while (platform_seconds() < end) {
            step();
            if (done()) return true;
        }
        return false;
    }
    Peer &connect(u32 data = 0) {
        // Allocated on the heap so references handed out stay valid as the vector grows; TearDown
        // closes and deletes each one.
        Peer *p = new Peer;
        peers.push_back(p);
        p->connect(server_bound_port(), data);
        return *p;
    }
    Peer &join() {
        Peer &p = connect();
        // EXPECT rather than ASSERT: a time-out records a failure but the peer is still returned.
        EXPECT_TRUE(pump_until([&] { return p.count_of(Net_Message_Type::Game_Connect) > 0; }));
        return p;
    }
    // A peer keeps playing: an input a few ticks ahead, as a client sends them.
    void play(Peer &p) { p.send(input(app.current_tick + 3)); }
};

TEST_F(Match_Server_Test, APeerOfTheOriginalRecordsJoinsPlaysAndGetsAName) {
    start();
    Peer &a = join();
    EXPECT_EQ(a.id(), 1);
    // It plays as before: states come back for its inputs.
    ASSERT_TRUE(pump_until([&] {
        // Inputs are sent on every pump, so the server keeps treating the peer as playing.
        play(a);
        return a.count_of(Net_Message_Type::Player_State) > 0;
    }));
    // The match records it does not know arrive with their own codes, which it ignores; the
    // server named it.
    Match_Client v = a.view();
    // The server's default name, given to a peer that never asked for one.
    EXPECT_EQ(match_client_name(v, 1), "Player 1");
    EXPECT_TRUE(v.seen_round);
    EXPECT_FALSE(a.disconnected);
}

TEST_F(Match_Server_Test, NamesAndChatReachEveryone) {
    start();
    Peer &a = join();
    Peer &b = join();
    a.send(make_match_hello("Ada"));
    // Cleans to the same "Ada" as the first request, so the second asker gets "Ada (2)".
    b.send(make_match_hello(" Ada\x01"));
    ASSERT_TRUE(pump_until([&] {
        play(a), play(b);
        Match_Client v = a.view();
        return match_client_name(v, 1) == "Ada" && match_client_name(v, 2) == "Ada (2)";
    }));
    // Sent with player id 0; the line reaches b under the sender's name with the newline dropped.
    a.send(make_match_chat(0, "snow\nball!"));
    ASSERT_TRUE(pump_until([&] {
        play(a), play(b);
        Match_Client v = b.view();
        return !v.chat.empty();
    }));
    EXPECT_EQ(b.view().chat.back().text, "Ada: snowball!");
}

TEST_F(Match_Server_Test, OverTheLimitsAPeerIsToldWhy) {
    match_settings.max_players = 2;
    start();
    Peer &a = join();
    Peer &b = join();
    Peer &c = connect();
    ASSERT_TRUE(pump_until([&] {
        play(a), play(b);
        return c.disconnected;
    }));
    // The reason travels twice: as the disconnect data and as a Match_Notice record that reads
    // "server full".
    EXPECT_EQ(c.disconnect_data, (u32)Match_Notice_Kind::Server_Full);
    const Net_Message *notice = c.last_of(Net_Message_Type::Match_Notice);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(c.view().notice, "server full");
    EXPECT_EQ(c.count_of(Net_Message_Type::Game_Connect), 0u);
    EXPECT_EQ(server_player_count(), 2);
    // A place frees when someone leaves.
    a.close();
    ASSERT_TRUE(pump_until([&] { return server_player_count() == 1; }));
    Peer &d = join();
    EXPECT_GT(d.id(), 0);
}

TEST_F(Match_Server_Test, OneAddressCannotTakeEverySlot) {
    match_settings.max_per_address = 2;
    start();
    join();
    join();
    Peer &c = connect();
    ASSERT_TRUE(pump_until([&] { return c.disconnected; }));
    EXPECT_EQ(c.disconnect_data, (u32)Match_Notice_Kind::Address_Limit);
    EXPECT_EQ(c.count_of(Net_Message_Type::Game_Connect), 0u);
}

TEST_F(Match_Server_Test, APeerThatNeverPlaysIsDropped) {
    // The idle peer never sends an input, so after 1.5 s it is dropped while the playing one
    // stays.
    match_settings.join_seconds = 1.5;
    start();
    Peer &player = join();
    play(player);
    Peer &idle = join();
    ASSERT_TRUE(pump_until([&] {
        play(player);
        return idle.disconnected;
    }));
    EXPECT_EQ(idle.disconnect_data, (u32)Match_Notice_Kind::Join_Timeout);
    // A hundred more ticks show the active player is kept and counted alone.
    for (int i = 0; i < 100; i++) {
        play(player);
        step();
    }
    EXPECT_FALSE(player.disconnected);
    EXPECT_EQ(server_player_count(), 1);
}

TEST_F(Match_Server_Test, AQueryListsEveryoneWithoutJoining) {
    match_settings.server_name = "Snow Fort";
    start();
    Peer &a = join();
    a.send(make_match_hello("Ada"));
    Peer &b = join();
    ASSERT_TRUE(pump_until([&] {
        play(a), play(b);
        return match_client_name(a.view(), 1) == "Ada";
    }));
    f64 renewed = platform_seconds() + 1.2; // the ready answer is renewed once a second
    // Its result is not used: this only lets time pass until the answer has been renewed with
    // Ada's name.
    pump_until([&] {
        play(a), play(b);
        return platform_seconds() > renewed;
    });
    // The query peer receives the listing and is then disconnected, never getting a Game_Connect
    // or counting as a player.
    Peer &q = connect(MATCH_QUERY_CONNECT_DATA);
    ASSERT_TRUE(pump_until([&] {
        play(a), play(b);
        return q.disconnected;
    }));
    EXPECT_EQ(q.count_of(Net_Message_Type::Game_Connect), 0u);
    EXPECT_EQ(server_player_count(), 2);
    std::string report = query_report_text(q.received);
    EXPECT_NE(report.find("Server:  Snow Fort"), std::string::npos) << report;
    EXPECT_NE(report.find("Level:   testing"), std::string::npos) << report;
    EXPECT_NE(report.find("Players: 2 of 16"), std::string::npos) << report;
    EXPECT_NE(report.find("Ada"), std::string::npos) << report;
    EXPECT_NE(report.find("Player 2"), std::string::npos) << report;
    EXPECT_NE(report.find("left"), std::string::npos) << report;
}

TEST_F(Match_Server_Test, StoppingTellsTheClientsTheServerCloses) {
    start();
    Peer &a = join();
    play(a);
    step();
    // Step no longer runs, so the peer services itself for up to 200 rounds of 5 ms.
    stop_network();
    for (int i = 0; i < 200 && !a.disconnected; i++) {
        a.service();
        platform_sleep_seconds(0.005);
    }
    EXPECT_TRUE(a.disconnected);
    EXPECT_EQ(a.disconnect_data, (u32)Match_Notice_Kind::Server_Closing);
}

// Our client against a server that knows only the original records: it joins and plays; its
// name request goes unanswered and changes nothing; when that server drops it, it knows.
TEST(Match_Client_Test, AgainstAServerOfTheOriginalRecords) {
    // No fixture here: the test builds and tears down its own state, with a bare ENet host in
    // place of the server.
    log_set_console_enabled(false);
    app = App_State{};
    app.is_server = false;
    app.app_mode = App_Mode::Game;
    clear_entity_store();
    ASSERT_TRUE(load_level("testing"));
    begin_player_game_run();
    clear_snowball_table();
    // Paired with enet_deinitialize at the end, since this test drives ENet directly.
    ASSERT_EQ(enet_initialize(), 0);
    ENetAddress bind;
    bind.host = ENET_HOST_ANY;
    // The address is set to loopback after ENET_HOST_ANY; port 0 picks a free port, read back from
    // server->address.port.
    enet_address_set_host_ip(&bind, "127.0.0.1");
    bind.port = 0;
    ENetHost *server = enet_host_create(&bind, 4, 2, 0, 0);
    ASSERT_NE(server, nullptr);
    app.server_address = "127.0.0.1";
    app.server_port = server->address.port;
    Match_Settings saved = match_settings;
    // The name the client asks for in its Match_Hello.
    match_settings.name = "Ada";
    ASSERT_TRUE(start_network());

    ENetPeer *client_peer = nullptr;
    std::vector<Net_Message> from_client;
    // Answers each connect with a Game_Connect whose last field, 7, becomes the client's local id;
    // keeps only records of exactly sizeof m.
    auto serve = [&] {
        ENetEvent e;
        while (enet_host_service(server, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) {
                client_peer = e.peer;
                Net_Message m = make_net_message(Net_Message_Type::Game_Connect);
                m.payload.game_connect = {500, pick_spawn_position(), 7};
                enet_peer_send(e.peer, 0, enet_packet_create(&m, sizeof m, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
            }
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                Net_Message m;
                if (e.packet->dataLength == sizeof m) {
                    memcpy((void *)&m, e.packet->data, sizeof m);
                    from_client.push_back(m);
                }
                enet_packet_destroy(e.packet);
            }
        }
        enet_host_flush(server);
    };
    // One client frame: the tick advances by one and total_time by 1/64 s.
    auto frame = [&] {
        serve();
        network_update();
        session_tick(Player_Input{});
        app.current_tick += 1;
        app.total_time += 1.0f / 64;
        apply_pending_creations();
        platform_sleep_seconds(0.002);
    };
    f64 end = platform_seconds() + 10;
    bool sent_input = false, sent_hello = false;
    // Runs until both an input and a hello have come from the client, or 10 s pass.
    while (platform_seconds() < end && !(sent_input && sent_hello)) {
        frame();
        for (const Net_Message &m : from_client) {
            sent_input |= m.type == Net_Message_Type::Player_Input;
            sent_hello |= m.type == Net_Message_Type::Match_Hello;
        }
    }
    EXPECT_TRUE(sent_input);
    EXPECT_TRUE(sent_hello); // a record that server ignores
    Client_Connection c = client_connection();
    EXPECT_TRUE(c.joined);
    EXPECT_FALSE(c.ended);
    EXPECT_EQ(match_client_view().local_id, 7);
    // That server goes away without a word: the client knows it is gone, and no reason given.
    ASSERT_NE(client_peer, nullptr);
    // Disconnect data 0: the client must end with reason 0.
    enet_peer_disconnect(client_peer, 0);
    end = platform_seconds() + 5;
    while (platform_seconds() < end && !client_connection().ended) frame();
    EXPECT_TRUE(client_connection().ended);
    EXPECT_EQ(client_connection().reason, 0u);
    // Undone in the fixture's order, plus restoring match_settings and destroying the bare server
    // host.
    stop_network();
    match_settings = saved;
    enet_host_destroy(server);
    enet_deinitialize();
    free_level_memory();
    release_game_emitters();
    clear_entity_store();
    log_set_console_enabled(true);
}

} // namespace match_net_test
