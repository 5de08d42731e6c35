// The match rules: name and chat cleaning, unique names, scoring, rounds, the chat limit, and
// the client's view built from the records the server sends.
#include <gtest/gtest.h>

#include "game/player.h"
#include "net/match.h"
#include "world/entity.h"

TEST(Match, NameCleaning) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Ada", "Ada"},
        {"  Ada  ", "Ada"},                              // trimmed
        {"Ada \t\n Lovelace", "Ada Lovelace"},           // controls dropped, spaces joined
        {"A\x01" "d\x7f" "a", "Ada"},                    // control characters
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOP"}, // 16 characters at most
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9"},                    // characters, not bytes; never split
        {"Ad\xff" "a", "Ada"},                           // invalid byte
        {"Ad\xc3", "Ad"},                                // truncated sequence
        {"\xc0\xaf" "x", "x"},                           // overlong '/'
        {"\xed\xa0\x80" "x", "x"},                       // surrogate
        {"\xe2\x80\xae" "evil" "\xe2\x80\xac", "evil"},  // right-to-left override and pop
        {"a\xe2\x80\x8f" "b\xe2\x80\x8b" "c", "abc"},    // right-to-left mark, zero-width space
        {"\xef\xbb\xbf" "Bom", "Bom"},                   // byte order mark
        {"a\xc2\xa0\xc2\xa0" "b", "a b"},                // no-break spaces are spaces
        {"", ""},
        {"   ", ""},
        {"\x01\x02", ""},
        {"Zo\xc3\xab", "Zo\xc3\xab"},                    // printable non-ASCII stays
    };
    for (const Case &c : cases) EXPECT_EQ(clean_player_name(c.in), c.out) << "'" << c.in << "'";
}

TEST(Match, ChatCleaningKeepsWhatFitsARecord) {
    std::string long_text(300, 'x');
    EXPECT_EQ(clean_chat_text(long_text).size(), (size_t)MATCH_CHAT_MAX_BYTES);
    std::string wide;
    for (int i = 0; i < 100; i++) wide += "\xe2\x82\xac"; // 3-byte euro signs
    std::string cut = clean_chat_text(wide);
    EXPECT_EQ(cut.size(), (size_t)(MATCH_CHAT_MAX_BYTES / 3 * 3)); // whole characters only
    EXPECT_EQ(clean_chat_text("hi\nthere\x1b[2J"), "hithere[2J");
    EXPECT_EQ(clean_chat_text("\xe2\x80\xae"), "");
}

TEST(Match, UniqueNames) {
    EXPECT_EQ(unique_player_name("Ada", {}), "Ada");
    EXPECT_EQ(unique_player_name("Ada", {"Ada"}), "Ada (2)");
    EXPECT_EQ(unique_player_name("Ada", {"Ada", "Ada (2)"}), "Ada (3)");
    // Still 16 characters at most.
    std::string n = unique_player_name("ABCDEFGHIJKLMNOP", {"ABCDEFGHIJKLMNOP"});
    EXPECT_EQ(n, "ABCDEFGHIJKL (2)");
}

// A server with three players (ids 1, 2, 3) named by the server, and the records it sent.
struct Match_Fixture {
    Match_Server m;
    std::vector<Match_Outgoing> out;
    Match_Fixture(u64 round_ticks = 64 * 60) {
        match_server_begin(m, round_ticks, 0);
        for (u16 id = 1; id <= 3; id++) match_player_joined(m, id, 0, out);
        match_set_name(m, 1, "Ada", out);
        match_set_name(m, 2, "Bob", out);
        match_set_name(m, 3, "Cy", out);
        out.clear();
    }
    Match_Score_Line line(u16 id) { return match_find_player(m, id)->line; }
    bool sent(Net_Message_Type type) {
        for (const Match_Outgoing &o : out)
            if (o.message.type == type) return true;
        return false;
    }
};

TEST(Match, TheClientKnowsWhenItsNameRequestWasAnswered) {
    Match_Client c;
    c.local_id = 3;
    Net_Message_Match_Player p{};
    p.player_id = 3;
    set_match_text_field(p.name, sizeof(p.name), "Player 3");
    match_client_receive(c, make_match_message(Net_Message_Type::Match_Player, p), 0);
    EXPECT_FALSE(c.name_confirmed); // nothing asked yet: the server's default on joining
    c.asked_name = "Ada";
    match_client_receive(c, make_match_message(Net_Message_Type::Match_Player, p), 0);
    EXPECT_FALSE(c.name_confirmed); // an older record still says the default
    set_match_text_field(p.name, sizeof(p.name), "Ada (2)");
    match_client_receive(c, make_match_message(Net_Message_Type::Match_Player, p), 0);
    EXPECT_TRUE(c.name_confirmed);
}

TEST(Match, NamesAreMadeUniqueAndTold) {
    Match_Fixture f;
    match_player_joined(f.m, 4, 10, f.out);
    EXPECT_EQ(match_find_player(f.m, 4)->name, "Player 4");
    f.out.clear();
    match_set_name(f.m, 4, " Ada\x01 ", f.out);
    EXPECT_EQ(match_find_player(f.m, 4)->name, "Ada (2)");
    // The asker hears its name; the others hear the name, the score and then the join.
    ASSERT_EQ(f.out.size(), 4u);
    EXPECT_EQ(f.out[0].to_player, 4);
    for (size_t i = 1; i < 4; i++) EXPECT_EQ(f.out[i].except_player, 4);
    // An empty or unprintable request keeps the name and answers only the asker.
    f.out.clear();
    match_set_name(f.m, 4, "\xe2\x80\x8f", f.out);
    EXPECT_EQ(match_find_player(f.m, 4)->name, "Ada (2)");
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].to_player, 4);
    // A later rename is told to everyone, without a second join.
    f.out.clear();
    match_set_name(f.m, 4, "Dee", f.out);
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_FALSE(f.sent(Net_Message_Type::Match_Event));
}

// The feed of the others names a joiner: it is announced when its name arrives, or under the
// server's name when it never asks (a client that knows nothing of names); a joiner that leaves
// before it was announced is not in the feed at all.
TEST(Match, AJoinerIsAnnouncedByItsName) {
    Match_Fixture f;
    Match_Client bob;
    bob.local_id = 2;
    for (const Match_Server_Player &p : f.m.players) match_client_receive(bob, match_player_message(p), 0);
    auto deliver = [&](f32 now) {
        for (const Match_Outgoing &o : f.out)
            if (o.to_player == 0 ? o.except_player != 2 : o.to_player == 2) match_client_receive(bob, o.message, now);
        f.out.clear();
    };
    match_player_joined(f.m, 4, 100, f.out);
    match_update(f.m, 101, f.out);
    deliver(1);
    EXPECT_TRUE(bob.feed.empty());
    match_set_name(f.m, 4, "Dee", f.out);
    deliver(2);
    ASSERT_EQ(bob.feed.size(), 1u);
    EXPECT_EQ(bob.feed[0].text, "Dee joined");

    match_player_joined(f.m, 5, 200, f.out);
    match_update(f.m, 200 + MATCH_ANNOUNCE_TICKS - 1, f.out);
    deliver(3);
    EXPECT_EQ(bob.feed.size(), 1u);
    match_update(f.m, 200 + MATCH_ANNOUNCE_TICKS, f.out);
    deliver(4);
    ASSERT_EQ(bob.feed.size(), 2u);
    EXPECT_EQ(bob.feed[1].text, "Player 5 joined");

    match_player_joined(f.m, 6, 300, f.out);
    match_player_left(f.m, 6, f.out);
    match_update(f.m, 300 + MATCH_ANNOUNCE_TICKS, f.out);
    deliver(5);
    EXPECT_EQ(bob.feed.size(), 2u);
}

TEST(Match, ScoringRules) {
    struct Case {
        const char *what;
        std::vector<std::tuple<char, u16, u16, u64>> steps; // 'h' thrower target tick, 'f' faller tick, 'l' leaver
        std::vector<std::pair<u16, Match_Score_Line>> expected;
    } cases[] = {
        {"a hit then a fall within 10 s is a knock-out",
         {{'h', 1, 2, 100}, {'f', 2, 0, 100 + 64 * 9}},
         {{1, {1, 1, 0, 1}}, {2, {0, 0, 0, 0}}}},
        {"a fall more than 10 s after the hit is the faller's own",
         {{'h', 1, 2, 100}, {'f', 2, 0, 100 + 64 * 10 + 1}},
         {{1, {0, 0, 0, 1}}, {2, {-1, 0, 1, 0}}}},
        {"two throwers: the last hit counts",
         {{'h', 1, 2, 100}, {'h', 3, 2, 200}, {'f', 2, 0, 300}},
         {{1, {0, 0, 0, 1}}, {3, {1, 1, 0, 1}}, {2, {0, 0, 0, 0}}}},
        {"the thrower leaving before the fall: the fall is the faller's own",
         {{'h', 1, 2, 100}, {'l', 1, 0, 150}, {'f', 2, 0, 200}},
         {{2, {-1, 0, 1, 0}}}},
        {"a fall with no hit costs 1",
         {{'f', 3, 0, 50}},
         {{3, {-1, 0, 1, 0}}}},
        {"a hit counts once per fall",
         {{'h', 1, 2, 100}, {'f', 2, 0, 110}, {'f', 2, 0, 120}},
         {{1, {1, 1, 0, 1}}, {2, {-1, 0, 1, 0}}}},
        {"hitting oneself counts nothing",
         {{'h', 2, 2, 100}, {'f', 2, 0, 110}},
         {{2, {-1, 0, 1, 0}}}},
    };
    for (const Case &c : cases) {
        Match_Fixture f;
        for (auto [kind, a, b, tick] : c.steps) {
            if (kind == 'h') match_hit(f.m, a, b, tick, f.out);
            if (kind == 'f') match_fall(f.m, a, tick, f.out);
            if (kind == 'l') match_player_left(f.m, a, f.out);
        }
        for (auto [id, e] : c.expected) {
            Match_Score_Line l = f.line(id);
            EXPECT_EQ(l.score, e.score) << c.what << " (player " << id << ")";
            EXPECT_EQ(l.knock_outs, e.knock_outs) << c.what;
            EXPECT_EQ(l.falls, e.falls) << c.what;
            EXPECT_EQ(l.hits, e.hits) << c.what;
        }
    }
}

TEST(Match, KnockOutReachesTheClientFeed) {
    Match_Fixture f;
    Match_Client c;
    c.local_id = 2;
    // The client heard the names when it joined.
    for (const Match_Server_Player &p : f.m.players) match_client_receive(c, match_player_message(p), 0);
    match_hit(f.m, 1, 2, 100, f.out);
    match_fall(f.m, 2, 200, f.out);
    for (const Match_Outgoing &o : f.out) match_client_receive(c, o.message, 1);
    ASSERT_EQ(c.feed.size(), 1u);
    EXPECT_EQ(c.feed[0].text, "Ada knocked out Bob");
    EXPECT_EQ(c.knocked_out_by, "Ada");
    EXPECT_EQ(match_client_find(c, 1)->line.score, 1);
    std::vector<Match_Client_Player> table = match_client_table(c);
    EXPECT_EQ(table[0].name, "Ada");
    EXPECT_EQ(match_client_place(c), 2); // Bob 0 ties Cy 0, Bob first by name
}

TEST(Match, RoundTiming) {
    const u64 round = 64 * 60;
    Match_Fixture f(round);
    match_hit(f.m, 1, 2, 10, f.out);
    match_fall(f.m, 2, 20, f.out);
    f.out.clear();
    EXPECT_FALSE(match_update(f.m, round - 1, f.out));
    EXPECT_EQ(f.m.phase, Match_Phase::Playing);
    EXPECT_FALSE(match_update(f.m, round, f.out)); // time is up: winner and table
    EXPECT_EQ(f.m.phase, Match_Phase::Ended);
    EXPECT_EQ(f.m.winner_id, 1);
    EXPECT_TRUE(f.sent(Net_Message_Type::Match_Round));
    // Nothing counts while the table shows.
    match_fall(f.m, 3, round + 5, f.out);
    EXPECT_EQ(f.line(3).score, 0);
    EXPECT_FALSE(match_update(f.m, round + MATCH_FINAL_TABLE_TICKS - 1, f.out));
    EXPECT_TRUE(match_update(f.m, round + MATCH_FINAL_TABLE_TICKS, f.out)); // next round: reset
    EXPECT_EQ(f.m.phase, Match_Phase::Playing);
    EXPECT_EQ(f.m.round_number, 2u);
    EXPECT_EQ(f.line(1).score, 0);
    EXPECT_EQ(f.line(1).hits, 0u);

    // A joiner mid-round is told the time left.
    f.out.clear();
    u64 now = round + MATCH_FINAL_TABLE_TICKS + 64 * 15;
    match_player_joined(f.m, 9, now, f.out);
    Match_Client c;
    for (const Match_Outgoing &o : f.out)
        if (o.to_player == 9) match_client_receive(c, o.message, 100);
    EXPECT_NEAR(match_client_seconds_left(c, 100), 45, 0.01);
    EXPECT_NEAR(match_client_seconds_left(c, 110), 35, 0.01);
    EXPECT_EQ(c.players.size(), 4u); // everyone's name and score
    EXPECT_EQ(match_clock_text(35), "0:35");
    EXPECT_EQ(match_clock_text(125.5f), "2:06");

    // Zero minutes: the round never ends.
    Match_Fixture endless(0);
    EXPECT_FALSE(match_update(endless.m, 64ull * 3600 * 24, endless.out));
    EXPECT_EQ(endless.m.phase, Match_Phase::Playing);
    Match_Client e;
    match_client_receive(e, match_round_message(endless.m, 5), 0);
    EXPECT_LT(match_client_seconds_left(e, 0), 0);
}

TEST(Match, ChatRateLimitAndCleaning) {
    Match_Fixture f;
    EXPECT_EQ(match_chat(f.m, 1, "hello\x07", 0.0, f.out), "hello");
    EXPECT_EQ(match_chat(f.m, 1, "two", 1.0, f.out), "two");
    EXPECT_EQ(match_chat(f.m, 1, "three", 2.0, f.out), "three");
    f.out.clear();
    EXPECT_EQ(match_chat(f.m, 1, "four", 3.0, f.out), ""); // 4th within 5 s
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].message.type, Net_Message_Type::Match_Notice);
    EXPECT_EQ(f.out[0].to_player, 1);
    EXPECT_EQ(match_chat(f.m, 2, "other player", 3.0, f.out), "other player"); // per player
    EXPECT_EQ(match_chat(f.m, 1, "later", 5.0, f.out), "later");               // the first has aged out
    EXPECT_EQ(match_chat(f.m, 1, "\x01\x02", 20.0, f.out), "");                // nothing printable: nothing sent

    Match_Client c;
    for (const Match_Server_Player &p : f.m.players) match_client_receive(c, match_player_message(p), 0);
    match_client_receive(c, make_match_chat(2, "hi all"), 1);
    ASSERT_EQ(c.chat.size(), 1u);
    EXPECT_EQ(c.chat[0].text, "Bob: hi all");
    match_client_expire(c, 1 + MATCH_CHAT_SECONDS + 0.1f);
    EXPECT_TRUE(c.chat.empty());
}

TEST(Match, ClientDistrustsRecords) {
    // A hostile server's records: unterminated text, control characters, absurd times.
    Match_Client c;
    Net_Message_Match_Player p;
    p.player_id = 5;
    memset(p.name, 'A', sizeof(p.name)); // no terminating zero
    p.name[3] = '\x1b';
    match_client_receive(c, make_match_message(Net_Message_Type::Match_Player, p), 0);
    ASSERT_NE(match_client_find(c, 5), nullptr);
    EXPECT_EQ(match_client_find(c, 5)->name, "AAAAAAAAAAAAAAAA");
    Net_Message_Match_Round r{};
    r.seconds_left = NAN;
    match_client_receive(c, make_match_message(Net_Message_Type::Match_Round, r), 0);
    EXPECT_FALSE(c.seen_round);
    Net_Message_Match_Chat chat{};
    chat.player_id = 5;
    chat.length = 255; // longer than the field
    memset(chat.text, 'b', sizeof(chat.text));
    match_client_receive(c, make_match_message(Net_Message_Type::Match_Chat, chat), 0);
    ASSERT_EQ(c.chat.size(), 1u);
    EXPECT_EQ(c.chat[0].text.size(), 16 + 2 + sizeof(chat.text));
}

// The server sees a fall out of the world as the feet's jump between two ticks: every respawn
// of a real falling player is seen, and nothing else is.
TEST(Match, EveryFallOutIsSeenAndNothingElse) {
    clear_entity_store(); // no brushes: the player falls for ever
    player_module.respawn_position = {0, 1, 0};
    Player_1st_Person player;
    Transform transform;
    transform.position = {0, 1, 0};
    s64 seen = 0, respawns = 0;
    for (int i = 0; i < 64 * 10; i++) {
        f32 before = transform.position.y;
        Player_Input input;
        input.flags = i % 50 == 0 ? Player_Input_Flags::Jump : Player_Input_Flags::Forward;
        simulate_player(player, transform, input);
        if (transform.position == player_module.respawn_position && player.velocity == Vector3{}) respawns++;
        if (player_fell_out(before, transform.position.y)) seen++;
    }
    EXPECT_GE(respawns, 3);
    EXPECT_EQ(seen, respawns);
    // A jump, a ramp or a knock-back never moves the feet that far in one tick.
    EXPECT_FALSE(player_fell_out(0, 3));
    EXPECT_FALSE(player_fell_out(-59, 10));
}
