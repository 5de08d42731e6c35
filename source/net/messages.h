// messages: the one record server and clients exchange. A Net_Message is 128 bytes; its memory
// layout is the wire format (little-endian, IEEE floats) and each record travels as one ENet
// packet on channel 0, unreliable and sequenced. This module owns the record, its payloads and
// the address text; transport sends records, server and client queue and handle them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/base.h"
#include "game/player.h"
#include "world/entity.h"

typedef struct _ENetPeer ENetPeer;
typedef struct _ENetAddress ENetAddress;

enum class Net_Message_Type : u8 {
    Game_Connect = 0,
    Player_Connect = 1, // reserved
    Player_Tick = 2,    // reserved
    Player_Input = 3,
    Player_State = 4,
    Opponent_Spawn = 5,
    Opponent_State = 6,
    Snowball_State = 7,
    Snowball_Hit = 8,   // reserved
    Snowball_Hit_Player = 9,
    Snowball_Thrown = 10,
    // A player left the server (disconnect or time-out). Clients that predate it ignore it, as
    // they ignore every code they do not handle.
    Opponent_Leave = 11,
    // What this server and this client agree on after connecting, counting up from 128.
    // Peers built without them ignore them.
    Net_Features = 128,    // both ways: Net_Message_Features
    Input_View = 129,      // client to a server that offered NET_FEATURE_VIEW_REWIND
    Opponent_States = 130, // server to a client that took NET_FEATURE_COMPACT_STATES (compact_stream)
    View_Limit = 131,      // server to a client that took NET_FEATURE_VIEW_REWIND: Net_Message_View_Limit
    State_Interval = 132,  // client to a server that sent View_Limit: Net_Message_State_Interval
    // The match (net/match): names, score, rounds, chat, notices and the server query. Taken
    // from the top of the unused range downwards; codes from 128 upwards belong to others.
    Match_Server_Info = 192, // server to a query peer: name, level, player count, round
    Match_Notice = 194,      // server to one client: a refusal, closing, a chat limit
    Match_Chat = 195,        // client to server: text; server to clients: sender and text
    Match_Round = 196,       // server to clients: phase, time left, winner
    Match_Event = 197,       // server to clients: knock-out, fall, join, leave (the feed)
    Match_Score = 198,       // server to clients: one player's score line and ping
    Match_Player = 199,      // server to clients: a player's id and cleaned, unique name
    Match_Hello = 200,       // client to server: the name the player asks for
};

// What a server offers (announced after Game_Connect, again until answered) and what a client
// takes (its answer: the offered features it uses). A client that never answers keeps the
// 128-byte records of every other code and nothing else.
enum Net_Feature : u32 {
    NET_FEATURE_INPUT_COPIES = 1,   // the server takes a second copy of an input calmly (no +1 for a late copy)
    NET_FEATURE_VIEW_REWIND = 2,    // the server decides hits where the thrower saw the target (Input_View)
    NET_FEATURE_COMPACT_STATES = 4, // opponents' states as Opponent_States instead of Opponent_State
    NET_FEATURE_RECORD_BATCHES = 8, // several records, one after another, in one packet from the server
};
constexpr u32 NET_FEATURES_ALL =
    NET_FEATURE_INPUT_COPIES | NET_FEATURE_VIEW_REWIND | NET_FEATURE_COMPACT_STATES | NET_FEATURE_RECORD_BATCHES;

struct Net_Message_Features {
    u32 features = 0;
    u16 version = 1;
};

// At input tick `tick` the player's screen showed the others as they were `view_ticks` server
// ticks earlier.
struct Net_Message_Input_View {
    u64 tick = 0;
    f32 view_ticks = 0;
    u16 player_id = 0; // whose view, in a server's demo (a client leaves it 0; the server knows the sender)
};

// The server looks back at most `view_ticks` behind a throw's input tick (the rewind bound,
// counted from when it hears of an input, as early as this client's inputs have lately come):
// a screen that shows the others further back would aim at what the server does not test.
struct Net_Message_View_Limit {
    f32 view_ticks = 0;
};

// Answers View_Limit: how often the client asks for its opponents' states on the compact stream
// (every `interval_ticks` ticks; 0: as the server chooses). A client drawing at the limit has
// no margin left for states every few ticks.
struct Net_Message_State_Interval {
    u8 interval_ticks = 0;
};

struct Net_Message_Game_Connect {
    u64 server_tick = 0;
    Vector3 spawn_position;
    u16 player_id = 0;
};

struct Net_Message_Player_Input {
    u64 tick = 0;
    Player_Input input;
};

struct Net_Message_Player_State {
    u64 tick = 0;
    u16 player_id = 0;
    Vector3 position;
    Quaternion rotation; // (0, 0, 0, 1) by default
    Vector3 direction;
    Vector3 velocity;
    Vector3 external_velocity;
    f32 yaw = 0;
    f32 pitch = 0;
    Player_Input input; // what the server simulated in `tick`
};

struct Net_Message_Opponent_Spawn {
    Vector3 position;
    u16 player_id = 0;
};

struct Net_Message_Snowball_Hit_Player {
    u64 tick = 0;
    u16 throw_player_id = 0;
    u16 hit_player_id = 0;
};

struct Net_Message_Snowball_Thrown {
    u64 tick = 0;
    u32 snowball_id = 0;
    Vector3 position;
    Vector3 velocity;
};

struct Net_Message_Opponent_Leave {
    u16 player_id = 0;
};

// Net_Message_Snowball_State lives with the snowball entity (world/entity.h) that embeds it.

union Net_Message_Payload {
    Net_Message_Game_Connect game_connect;
    Net_Message_Player_Input player_input;
    Net_Message_Player_State player_state; // also Opponent_State
    Net_Message_Opponent_Spawn opponent_spawn;
    Net_Message_Snowball_State snowball_state;
    Net_Message_Snowball_Hit_Player snowball_hit_player;
    Net_Message_Snowball_Thrown snowball_thrown;
    Net_Message_Opponent_Leave opponent_leave;
    Net_Message_Features features;
    Net_Message_Input_View input_view;
    Net_Message_View_Limit view_limit;
    Net_Message_State_Interval state_interval;
    u8 bytes[120]; // also the Opponent_States payload (compact_stream)
    Net_Message_Payload() { memset(bytes, 0, sizeof(bytes)); }
};

//   0      1            2 .. 7    8 .. 127
//   type   adjust_tick  padding   payload (bytes after the selected record are zero)
struct Net_Message {
    Net_Message_Type type = Net_Message_Type::Game_Connect;
    s8 adjust_tick = 0; // server to client: tick correction; 0 from clients
    u8 padding[6] = {};
    Net_Message_Payload payload;
};

static_assert(sizeof(Player_Input) == 24);
static_assert(sizeof(Net_Message) == 128);
static_assert(std::is_trivially_copyable_v<Net_Message>);
static_assert(offsetof(Net_Message, adjust_tick) == 1);
static_assert(offsetof(Net_Message, payload) == 8);
static_assert(sizeof(Net_Message_Game_Connect) == 24);
static_assert(offsetof(Net_Message_Game_Connect, spawn_position) + 8 == 16);
static_assert(offsetof(Net_Message_Game_Connect, player_id) + 8 == 28);
static_assert(sizeof(Net_Message_Player_Input) == 32);
static_assert(offsetof(Net_Message_Player_Input, input) + 8 == 16);
static_assert(offsetof(Player_Input, flags) == 8 && offsetof(Player_Input, delta_view) == 12);
static_assert(sizeof(Net_Message_Player_State) == 112);
static_assert(offsetof(Net_Message_Player_State, player_id) + 8 == 16);
static_assert(offsetof(Net_Message_Player_State, position) + 8 == 20);
static_assert(offsetof(Net_Message_Player_State, rotation) + 8 == 32);
static_assert(offsetof(Net_Message_Player_State, direction) + 8 == 48);
static_assert(offsetof(Net_Message_Player_State, velocity) + 8 == 60);
static_assert(offsetof(Net_Message_Player_State, external_velocity) + 8 == 72);
static_assert(offsetof(Net_Message_Player_State, yaw) + 8 == 84);
static_assert(offsetof(Net_Message_Player_State, pitch) + 8 == 88);
static_assert(offsetof(Net_Message_Player_State, input) + 8 == 96);
static_assert(sizeof(Net_Message_Opponent_Spawn) == 16);
static_assert(offsetof(Net_Message_Opponent_Spawn, player_id) + 8 == 20);
static_assert(sizeof(Net_Message_Snowball_State) == 64);
static_assert(offsetof(Net_Message_Snowball_State, snowball_id) + 8 == 16);
static_assert(offsetof(Net_Message_Snowball_State, position) + 8 == 20);
static_assert(offsetof(Net_Message_Snowball_State, velocity) + 8 == 32);
static_assert(offsetof(Net_Message_Snowball_State, spawn_position) + 8 == 44);
static_assert(offsetof(Net_Message_Snowball_State, spawn_velocity) + 8 == 56);
static_assert(sizeof(Net_Message_Snowball_Hit_Player) == 16);
static_assert(offsetof(Net_Message_Snowball_Hit_Player, throw_player_id) + 8 == 16);
static_assert(offsetof(Net_Message_Snowball_Hit_Player, hit_player_id) + 8 == 18);
static_assert(sizeof(Net_Message_Snowball_Thrown) == 40);
static_assert(offsetof(Net_Message_Snowball_Thrown, snowball_id) + 8 == 16);
static_assert(offsetof(Net_Message_Snowball_Thrown, position) + 8 == 20);
static_assert(offsetof(Net_Message_Snowball_Thrown, velocity) + 8 == 32);

// The state record of one player after `tick`: its transform, view, velocities and the input
// simulated in that tick (Player_State and Opponent_State carry it).
Net_Message_Player_State make_player_state(const Player_1st_Person &player, const Transform &transform,
                                           const Player_Input &input, u64 tick, u16 player_id);

// The largest coordinate, speed or angle a record may carry: far beyond any level, and small
// enough that lengths and sums of such values stay finite.
constexpr f32 NET_MAX_MAGNITUDE = 1e9f;
// Every float the record's type uses is finite and within NET_MAX_MAGNITUDE (a view change in
// an input record is left to the input rules). Codes without floats are sane.
bool net_record_is_sane(const Net_Message &message);

// A record with the payload area cleared, `type` set and adjust_tick 0: how every sender starts.
Net_Message make_net_message(Net_Message_Type type);
const char *net_message_type_name(Net_Message_Type type); // "Unknown" past the last code

// "%.%.%.%:%": IPv4, or the last four bytes of an IPv4-mapped IPv6 address, and the port.
std::string net_address_text(const ENetAddress &address);
// Numeric IPv4 text to a host-order-free ENet host value; any other text (a host name such as
// "localhost") gives the unspecified address.
u32 parse_net_address(std::string_view text);
