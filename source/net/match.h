// match: what turns the snowball fight into a game. The rules the server decides (names made
// clean and unique, knock-outs, falls and hits, rounds with a winner, chat with a rate limit),
// the records that carry them (codes 192 to 200, which peers built without them ignore), and
// the client's view of the match (names, scores, the event feed, chat lines, round time,
// notices such as "server full") that the HUD draws.
//
// Nothing here touches ENet or entities: the server calls the Match_Server procedures on the
// game thread and sends the records they return; the client hands received match records to
// match_client_receive. The query tool and both sides share the record helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "net/messages.h"

// What the command line says about the match (app/options fills it in).
struct Match_Settings {
    std::string name;                           // --name: asked of the server ("": "Player <id>")
    std::string server_name = "Morvane server"; // --server-name
    s64 round_minutes = 5;                      // --round-minutes (0: rounds never end)
    s64 max_players = 16;                       // --max-players
    s64 max_per_address = 8;                    // --max-per-address: a household behind one address
    f64 join_seconds = 10;                      // a peer that sends nothing by then is dropped
};
extern Match_Settings match_settings;

// ---------------------------------------------------------------------------------------------
// Text rules
// ---------------------------------------------------------------------------------------------

constexpr s64 MATCH_NAME_MAX_CHARACTERS = 16;
constexpr s64 MATCH_NAME_MAX_BYTES = 64;  // 16 characters of at most 4 bytes
constexpr s64 MATCH_CHAT_MAX_BYTES = 112; // what fits in one record
constexpr s64 MATCH_NOTICE_MAX_BYTES = 100;

// Printable UTF-8 only: invalid sequences, control and formatting characters (direction marks,
// zero-width characters) and private-use or non-characters are dropped; every run of spaces
// becomes one space; the ends are trimmed; then at most `max_characters` characters and
// `max_bytes` bytes are kept, never splitting a character. An empty result means "nothing".
std::string clean_match_text(std::string_view text, s64 max_characters, s64 max_bytes);
inline std::string clean_player_name(std::string_view text) {
    return clean_match_text(text, MATCH_NAME_MAX_CHARACTERS, MATCH_NAME_MAX_BYTES);
}
inline std::string clean_chat_text(std::string_view text) {
    return clean_match_text(text, MATCH_CHAT_MAX_BYTES, MATCH_CHAT_MAX_BYTES);
}
s64 utf8_length(std::string_view text); // characters of valid UTF-8
// `name`, or "name (2)", "name (3)", ... : the first not in `taken` (the base is shortened so
// the result still has at most 16 characters).
std::string unique_player_name(const std::string &name, const std::vector<std::string> &taken);

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

enum class Match_Event_Kind : u8 { Knock_Out = 1, Fall = 2, Join = 3, Leave = 4 };
enum class Match_Phase : u8 { Playing = 0, Ended = 1 };
enum class Match_Notice_Kind : u8 {
    Server_Full = 1,        // refused: --max-players reached
    Address_Limit = 2,      // refused: too many connections from one address
    Join_Timeout = 3,       // dropped: never started playing
    Server_Closing = 4,     // the server is shutting down
    Chat_Rate_Limited = 5,  // to the sender of one chat message too many
};
const char *match_notice_text(Match_Notice_Kind kind);

// Connect data of a peer that only asks what the server is (morvane --query): it gets the
// server's info and every player's line, then is let go. A peer connecting with 0 joins.
constexpr u32 MATCH_QUERY_CONNECT_DATA = 0x4D515259; // "MQRY"

struct Net_Message_Match_Hello { char name[MATCH_NAME_MAX_BYTES]; }; // client: the name it asks for
struct Net_Message_Match_Player { u16 player_id; char name[MATCH_NAME_MAX_BYTES]; };
struct Net_Message_Match_Score {
    u16 player_id;
    u16 ping_ms;
    s32 score;
    u32 knock_outs;
    u32 falls;
    u32 hits;
};
struct Net_Message_Match_Event { u8 kind; u16 actor_id; u16 target_id; }; // actor: the thrower
struct Net_Message_Match_Round {
    u8 phase;         // Match_Phase
    u16 winner_id;    // when Ended (0: nobody)
    u32 round_number;
    f32 seconds_left; // of the round (Playing) or of the final table (Ended)
    f32 round_seconds; // 0: the round never ends
};
struct Net_Message_Match_Chat { u16 player_id; u8 length; char text[MATCH_CHAT_MAX_BYTES]; };
struct Net_Message_Match_Notice { u8 kind; char text[MATCH_NOTICE_MAX_BYTES]; };
struct Net_Message_Match_Server_Info {
    u16 players;
    u16 max_players;
    u8 phase;
    f32 seconds_left; // negative: the round never ends
    char name[48];
    char level[48];
};
static_assert(sizeof(Net_Message_Match_Hello) <= 120 && sizeof(Net_Message_Match_Player) <= 120);
static_assert(sizeof(Net_Message_Match_Score) <= 120 && sizeof(Net_Message_Match_Event) <= 120);
static_assert(sizeof(Net_Message_Match_Round) <= 120 && sizeof(Net_Message_Match_Chat) <= 120);
static_assert(sizeof(Net_Message_Match_Notice) <= 120 && sizeof(Net_Message_Match_Server_Info) <= 120);

// Payload access: the record's bytes 8..127 as the match payload (copied, so alignment is moot).
template <typename T> T match_payload(const Net_Message &m) {
    T t;
    memcpy(&t, m.payload.bytes, sizeof(T));
    return t;
}
template <typename T> Net_Message make_match_message(Net_Message_Type type, const T &payload) {
    Net_Message m = make_net_message(type);
    memcpy(m.payload.bytes, &payload, sizeof(T));
    return m;
}
// A fixed text field: the bytes up to the first zero (or the whole field).
std::string match_text_field(const char *field, size_t size);
void set_match_text_field(char *field, size_t size, std::string_view text); // zero-padded, cut

Net_Message make_match_hello(std::string_view name);
Net_Message make_match_chat(u16 player_id, std::string_view text);
Net_Message make_match_notice(Match_Notice_Kind kind);
bool is_match_message(Net_Message_Type type);

// ---------------------------------------------------------------------------------------------
// Server side (game thread)
// ---------------------------------------------------------------------------------------------

constexpr u64 MATCH_KNOCK_OUT_WINDOW_TICKS = 64 * 10;  // a hit counts for a fall within 10 s
constexpr u64 MATCH_FINAL_TABLE_TICKS = 64 * 10;       // winner and table shown for 10 s
constexpr s64 MATCH_CHAT_RATE_COUNT = 3;               // at most 3 messages ...
constexpr f64 MATCH_CHAT_RATE_SECONDS = 5;             // ... in 5 s per player
constexpr u64 MATCH_RESEND_TICKS = 64 * 3;             // everything again, for lost records

struct Match_Score_Line {
    s32 score = 0;
    u32 knock_outs = 0;
    u32 falls = 0; // falls with no hit before them (each cost 1)
    u32 hits = 0;
};

constexpr u64 MATCH_ANNOUNCE_TICKS = 2 * 64;

struct Match_Server_Player {
    u16 player_id = 0;
    std::string name;
    Match_Score_Line line;
    u16 ping_ms = 0;
    u16 last_hit_by = 0;     // thrower of the last snowball that hit this player (0: none)
    u64 last_hit_tick = 0;
    std::vector<f64> chat_times; // seconds of the recent messages, for the rate limit
    // Others hear of a joiner once its name is known, so the feed names it; a client that never
    // asks for a name is announced at `announce_tick` under the server's name for it.
    bool announced = false;
    u64 announce_tick = 0;
};

// A record to send: to everyone (to_player 0), to one player, or to everyone but one.
struct Match_Outgoing {
    Net_Message message;
    u16 to_player = 0;
    u16 except_player = 0;
};

struct Match_Server {
    std::vector<Match_Server_Player> players; // in join order
    u64 round_ticks = 64 * 60 * 5;            // 0: rounds never end
    Match_Phase phase = Match_Phase::Playing;
    u64 phase_end_tick = 0;  // Playing: the round's end; Ended: the next round's start
    u32 round_number = 1;
    u16 winner_id = 0;
    u64 next_resend_tick = 0;
};

// A fall out of the world seen between two ticks' feet heights: deep in the fall (the kill
// height is -70), then far above it at a spawn point.
inline bool player_fell_out(f32 y_before, f32 y_after) { return y_before < -60 && y_after > y_before + 5; }

// Starts the first round at `tick`.
void match_server_begin(Match_Server &m, u64 round_ticks, u64 tick);
Match_Server_Player *match_find_player(Match_Server &m, u16 player_id);
// A player joined: it gets the name "Player <id>" until it asks for another, and it hears
// everything (names, scores, the round). Everyone else hears of it when it names itself, or after
// MATCH_ANNOUNCE_TICKS if it never does.
void match_player_joined(Match_Server &m, u16 player_id, u64 tick, std::vector<Match_Outgoing> &out);
// The name a client asked for (cleaned, made unique; an empty result keeps the old name).
void match_set_name(Match_Server &m, u16 player_id, std::string_view requested, std::vector<Match_Outgoing> &out);
// A player left: its hits on others are forgotten (a later fall is then the faller's own).
void match_player_left(Match_Server &m, u16 player_id, std::vector<Match_Outgoing> &out);
// The server's simulation saw `thrower`'s snowball hit `target`.
void match_hit(Match_Server &m, u16 thrower, u16 target, u64 tick, std::vector<Match_Outgoing> &out);
// `player_id` fell below the kill height and respawned: a knock-out for the last thrower who
// hit it within 10 s, else a fall that costs the faller 1. Nothing counts between rounds.
void match_fall(Match_Server &m, u16 player_id, u64 tick, std::vector<Match_Outgoing> &out);
// Chat from a player at `now` seconds: cleaned, rate limited (the sender hears why), sent to
// everyone. Returns the cleaned text that went out (empty when nothing did), for the log.
std::string match_chat(Match_Server &m, u16 player_id, std::string_view text, f64 now,
                       std::vector<Match_Outgoing> &out);
// Round timing and periodic resends. True when a new round starts this tick: scores are reset
// and the caller respawns everyone.
bool match_update(Match_Server &m, u64 tick, std::vector<Match_Outgoing> &out);
void match_set_ping(Match_Server &m, u16 player_id, u16 ping_ms);
Net_Message match_round_message(const Match_Server &m, u64 tick);
Net_Message match_score_message(const Match_Server_Player &p);
Net_Message match_player_message(const Match_Server_Player &p);
// The winner of the table as it stands: the highest score, the earlier joiner on a tie.
u16 match_leader(const Match_Server &m);

// ---------------------------------------------------------------------------------------------
// Client side (game thread): what the player's screen shows
// ---------------------------------------------------------------------------------------------

constexpr f32 MATCH_FEED_SECONDS = 5;  // an event line stays, then fades
constexpr f32 MATCH_CHAT_SECONDS = 8;  // a chat line stays
constexpr s64 MATCH_FEED_LINES = 5;

struct Match_Client_Player {
    u16 player_id = 0;
    std::string name;
    Match_Score_Line line;
    u16 ping_ms = 0;
};

struct Match_Line {
    std::string text;
    f32 time = 0; // total_time when it arrived
};

struct Match_Client {
    u16 local_id = 0;
    std::string asked_name;      // the name this client asked for (cleaned), "" before asking
    bool name_confirmed = false; // the server has answered the request with our name
    std::vector<Match_Client_Player> players;
    std::vector<Match_Line> feed;
    std::vector<Match_Line> chat;
    u64 feed_total = 0, chat_total = 0; // lines ever added (the log follows them)
    Match_Phase phase = Match_Phase::Playing;
    f32 seconds_left = -1;     // at `round_time`; negative: no end known
    f32 round_time = 0;        // total_time when seconds_left was received
    u16 winner_id = 0;
    bool seen_round = false;
    std::string knocked_out_by; // shown for a few seconds after it happens
    f32 knocked_out_time = -1000;
    f32 last_hit_time = -1000;  // our snowball hit someone (hit marker and sound)
    std::string notice;         // the latest notice ("server full", "server closing")
    Match_Notice_Kind notice_kind = Match_Notice_Kind::Server_Full;
    bool has_notice = false;
    f32 notice_time = 0;
};

// This instance's view of the match (game thread): the client fills it from the server's
// records, a windowed server from its own; the HUD draws it.
Match_Client &match_client_view();
void match_client_reset(Match_Client &c);
// A match record (or Snowball_Hit_Player, Opponent_Leave) at `now` seconds. Returns true when
// it was one of ours.
bool match_client_receive(Match_Client &c, const Net_Message &message, f32 now);
std::string match_client_name(const Match_Client &c, u16 player_id); // "Player <id>" if unknown
Match_Client_Player *match_client_find(Match_Client &c, u16 player_id);
// Seconds left of the round (or of the final table) at `now`; negative when the round has no end.
f32 match_client_seconds_left(const Match_Client &c, f32 now);
// The table sorted as shown: score, then knock-outs, then fewer falls, then name.
std::vector<Match_Client_Player> match_client_table(const Match_Client &c);
// 1-based place of the local player in the table (0 when not in it).
s64 match_client_place(const Match_Client &c);
// A line of this instance's own for the notice place (a setting's answer, a refused value).
void match_client_local_notice(Match_Client &c, std::string text, f32 now);
// Drops feed and chat lines older than their time.
void match_client_expire(Match_Client &c, f32 now);
// "m:ss".
std::string match_clock_text(f32 seconds);
