// server: the authoritative side. The server thread owns the ENet host: it accepts clients,
// buffers their inputs by tick (answering late and early ones with a tick adjustment) and sends
// what the game thread queued. The game thread (the session's tick) takes each tick's input,
// queues state, throw and hit broadcasts, and handles joins and leaves that the server thread
// hands over, so every entity is created, changed and destroyed on the game thread.
// Called by network (lifecycle), the session (tick, host player) and the dedicated server.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "game/player.h"
#include "net/messages.h"
#include "net/transport.h"

// One per connected client (and one without a peer for a windowed host's own player).
struct Player_Network_State_Server {
    ENetPeer *peer = nullptr; // null once the client is gone: nothing more is queued for it
    u16 player_id = 0;
    s16 tick_adjustment = 0; // +1 run further ahead, -1 fall back; carried by the next message
    std::mutex output_mutex; // guards peer, tick_adjustment, output_message_queue, input_buffer
    std::vector<Net_Message> output_message_queue;
    std::vector<Player_Input> input_buffer; // ticks not simulated yet, unordered, bounded
    Net_Message_Player_State last_state;
    Player_Input last_player_input;
    Entity_Reference<Player_1st_Person> player; // game thread
    f32 last_tick_y = 0;             // game thread: feet height after the last tick (falls)
    std::atomic<u16> ping_ms{0};     // written by the server thread, read by the game thread
    // Server thread only: joining (dropped when no input comes in time) and a match-record flood.
    f64 connected_at = 0;
    bool started_playing = false;
    f64 record_window_start = 0;
    s64 records_in_window = 0;
    Net_Fault_Log faults;                       // server thread: what this client sent wrong

    // Agreed after connecting (under output_mutex): what the client took of what this server
    // offers (Net_Features). 0, the records of the 128-byte protocol alone, until it answers.
    u32 client_features = 0;
    u32 features_offered = 0;  // game thread: times offered so far
    u64 received_ticks[32] = {}; // input ticks that arrived in time, at tick % 32: a late copy is no news
    bool own_state_owed = false; // game thread: a changed state was held back for the interval
    Net_Message_Input_View views[16]; // what the player's screen showed, at tick % 16
    // How many ticks ahead of the server's its latest inputs came (first copies; 0 when late),
    // at the index's turn: the least of them says how far back its throws can be decided.
    u8 input_waits[16] = {};
    u32 input_wait_count = 0, input_wait_next = 0;
    u8 state_interval_asked = 0; // State_Interval: how often it wants opponents' states (0: usual)
};

// What this server offers every client after Game_Connect; offered again every second, a few
// times, until the client answers (records are unreliable).
constexpr u32 SERVER_FEATURES = NET_FEATURES_ALL;
constexpr u32 SERVER_FEATURE_OFFERS = 5;
// Opponents' states go to clients on the compact stream every this many ticks (21 a second:
// the view clock's delay covers the interval; see also SERVER_FAST_STATES_BYTES_PER_SECOND),
// and their own whole states every this many: a full server sends them about 60 KB/s.
constexpr u64 SERVER_COMPACT_INTERVAL_TICKS = 3;
// What is queued outside a tick (a host's chat line, a stalled game thread) still leaves after
// at most this long.
constexpr f64 SERVER_FLUSH_WAIT_SECONDS = 0.02;
constexpr u64 SERVER_OWN_STATE_INTERVAL_TICKS = 2;
// A client that asks for opponents' states more often (State_Interval: its drawing is held at
// the view limit) gets them so while they cost at most this much: a full server keeps the usual
// interval, a small one sends every tick.
constexpr f64 SERVER_FAST_STATES_BYTES_PER_SECOND = 32 * 1024;
// A client that takes the rewind hears how far back its throws are decided (View_Limit) this
// often: its drawing then shows the others no further back than that.
constexpr u64 SERVER_VIEW_LIMIT_INTERVAL_TICKS = 32;

// A client may buffer at most this many inputs, and none for a tick further ahead than this:
// no peer can grow the server's memory. An honest client runs a handful of ticks ahead.
constexpr size_t SERVER_INPUT_BUFFER_LIMIT = 128;
constexpr u64 SERVER_INPUT_MAX_TICKS_AHEAD = 64 * 4;
// Records waiting for one client. The network thread empties the queues every few ms; when it
// cannot keep up (a starved core), the oldest records go first: every state is superseded by
// the next one, and an unbounded backlog would take all memory and then every client.
constexpr size_t SERVER_OUTPUT_QUEUE_LIMIT = 2048;

// Player ids: 1 to 65535, only ids no present player holds (a long-running server wraps around).
// 0 when every id is taken. Any thread; released when the player's state goes.
u16 server_acquire_player_id();
void server_release_player_id(u16 player_id);

// Under the state's output_mutex: a copy with adjust_tick taken from (and clearing) the state's
// pending adjustment. A state without a peer gets nothing and keeps its adjustment.
void server_enqueue_message(Player_Network_State_Server &state, const Net_Message &message);
// To every connected client, optionally skipping one; each gets its own adjust_tick.
void server_broadcast_message(const Net_Message &message, const Player_Network_State_Server *skip = nullptr);

// The late/early rule for one received input, with `current_tick` the tick now due: too late
// (t <= current) drops it from the buffer and asks for +1, though when it is newer than the
// input in use it becomes the one repeated; more than 6 ahead keeps it and asks for -1; inputs
// with a non-finite or impossible view change, beyond the look-ahead limit or over the buffer
// limit are dropped (the view faults logged at most every few seconds per client).
void server_receive_input(Player_Network_State_Server &state, const Net_Message_Player_Input &record, u64 current_tick);
// One record from the client whose state this is, as the server thread reads it: Player_Input
// (server_receive_input), names and chat (to the game thread, a few a second), the feature
// agreement, views and state intervals (server_receive_agreement); the rest is ignored.
void server_receive_record(Player_Network_State_Server &state, const Net_Message &message, u64 current_tick);
// How far back the server decides this client's throws (Net_Message_View_Limit), from the
// inputs it has heard lately; 0 before any.
f64 server_view_limit(Player_Network_State_Server &state);
// Every how many ticks the client gets its `opponents` opponents' states on the compact stream:
// what it asked for (State_Interval) within SERVER_FAST_STATES_BYTES_PER_SECOND, else the usual
// SERVER_COMPACT_INTERVAL_TICKS; 0 when it does not take the compact stream.
u64 server_compact_interval(Player_Network_State_Server &state, size_t opponents);
// Game thread: the input for `tick` if one arrived (it becomes last_player_input), else the last.
Player_Input server_take_input_for_tick(Player_Network_State_Server &state, u64 tick);
// Game thread: queues Player_State to the owner and Opponent_State to everyone else (but
// clients on the compact stream) when the state changed by 0.001 or more, or more than 20 ticks
// passed since the last one. An owner on the compact stream hears its own only on every
// SERVER_OWN_STATE_INTERVAL_TICKS-th tick, and then the newest even when unchanged since one
// held back. Every player's body also enters the rewind history here.
void server_broadcast_player_state(Player_1st_Person &player, const Transform &transform, const Player_Input &input);
// Game thread: a throw, to every connected client except the thrower's.
void server_broadcast_snowball_thrown(Player_Network_State_Server *thrower, u32 snowball_id, Vector3 position,
                                      Vector3 velocity);
// Game thread: one snowball hit one player (every connected client hears it).
void server_broadcast_snowball_hit(u16 throw_player_id, u16 hit_player_id);
// Game thread, windowed server: the state of the host's own player (no peer, an id of its own),
// so clients see and hear about it like any other player.
Player_Network_State_Server *server_create_host_state();

// Game thread, windowed server: a chat line of the host's own player.
void server_host_chat(std::string_view text);
// Game thread: a client taken in (joined) or gone, as the server thread hands them over; the
// next server_update handles it. A demo's replay hands its players over here.
void server_hand_over(Player_Network_State_Server *state, bool joined);
// Game thread: the players in join order; a replay's snapshot puts a saved list back.
const std::vector<Player_Network_State_Server *> &server_players();
void server_replace_players(std::vector<Player_Network_State_Server *> players);
// Game thread: the match's rules and score (a replay sets its round length and snapshots it).
struct Match_Server;
Match_Server &server_match();
// Game thread, after every entity ran its tick: the compact stream's opponent states.
void server_end_tick();
// Net_Features, Input_View or State_Interval from a client (the server thread, through
// server_receive_record), at the server's tick `current_tick`: a view is bounded from then
// (rewind_bounded_view); a state interval counts from a client that took the rewind.
void server_receive_agreement(Player_Network_State_Server &state, const Net_Message &message, u64 current_tick);

// Lifecycle (network): fresh server-wide state, the thread, game-thread updates, teardown.
void server_begin_run();
void server_thread();
void server_update(); // game thread, per frame: joins and leaves
// Game thread, before every tick's entities: publishes the tick to the server thread (its
// late/early rule) and applies joins and leaves.
void server_begin_tick();
void server_end_run();

// Live players on the server (game thread), for tests and the dedicated server's log.
s64 server_player_count();
// The bind port actually in use (0 before the host exists): tests bind port 0.
u16 server_bound_port();
// Records dropped from full output queues in this run (statistics).
u64 server_records_dropped();
// Bytes the host has sent in this run (statistics).
u64 server_bytes_sent();
// Commands ENet holds for all peers (queued, in flight, received and not taken), sampled once a
// second (statistics).
u64 server_enet_queued_commands();
