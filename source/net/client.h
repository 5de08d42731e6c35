// client: the side a person (or a bot) plays on. The client thread owns the connection to one
// server: it sends the local player's queued inputs, keeps the server's states for
// reconciliation and hands every other record to the game thread. The game thread (the
// session's tick) records and sends the local player's inputs, reconciles with the newest server
// state, steers the tick lead, and applies the handed-over records: joining, opponents, their
// states and departures, snowballs and hits. Called by network (lifecycle) and the session.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "game/player.h"
#include "net/interpolation.h"
#include "net/messages.h"

struct Input_History_Entry {
    u64 tick = 0;
    Player_Input input;
};

// One for the local player and one per opponent.
struct Player_Network_State_Client {
    u16 player_id = 0;
    std::atomic<s16> tick_adjustment{0}; // local: adjust_tick values received, not yet applied
    std::mutex output_mutex;             // guards output_message_queue
    std::vector<Net_Message> output_message_queue;
    std::mutex state_buffer_mutex; // guards state_buffer
    std::vector<Net_Message_Player_State> state_buffer;
    std::vector<Input_History_Entry> input_history; // local, game thread; in tick order
    Player_Input last_authorized_player_input;      // opponents
    Player_Input last_player_input;                 // local: last sent
    bool resend_last_input = false;                 // local: it goes out once more next tick
    Net_Message_Player_State last_state;            // local: newest server state used
    f32 last_snowball_hit = -1000;                  // local: total_time of our last hit; long ago
    Entity_Reference<Player_1st_Person> player;
    Interpolation_Buffer buffer;                    // opponents: the server's states, drawn from (game thread)
    Vector3 draw_offset;                            // opponents: drawn minus the path, closing
    Vector3 last_drawn;                             // opponents: the path's position sampled last tick
    f64 last_shown = 0;                             // opponents: the time it was sampled at
    bool drawn = false;                             // opponents: last_drawn and last_shown hold
    Vector3 put_knock_back;                         // opponents: the knock-back drawn this tick
    bool resend_view = false;                       // local: the last Input_View goes out once more
    Net_Message_Input_View last_view;
};

// More opponents than a server has players (50 clients and a host) come only from a broken or
// hostile server; their spawns are refused.
constexpr size_t CLIENT_OPPONENT_LIMIT = 64;
// The local player's input history covers at most this many ticks: it shrinks when a server
// state arrives, and a server that stops answering must not make it grow for ever.
constexpr size_t CLIENT_INPUT_HISTORY_LIMIT = 256;
// A server state is replayed over at most this many ticks (the history holds no older input),
// and one whose tick lies further than this from the client's own is refused.
constexpr u64 CLIENT_MAX_REPLAY_TICKS = CLIENT_INPUT_HISTORY_LIMIT;
constexpr u64 CLIENT_STATE_TICK_RANGE = 64 * 30;
// The lead the server may ask for: two seconds ahead of it at most.
constexpr s64 CLIENT_MAX_LEAD_TICKS = 128;
// A correction moves the simulation at once and the view over about 100 ms; one this large (a
// respawn, a big knock-back) is shown at once, and the view never trails by more than this.
constexpr f32 CLIENT_CORRECTION_SNAP_DISTANCE = 2;
constexpr f32 CLIENT_CORRECTION_SMOOTHING_SECONDS = 0.1f;
// The view closes a correction at most this fast (units a second): 0.04 units a 60 Hz frame,
// and never more than CLIENT_CORRECTION_VIEW_STEP in one frame, however long it took.
constexpr f32 CLIENT_CORRECTION_VIEW_SPEED = 2.4f;
constexpr f32 CLIENT_CORRECTION_VIEW_STEP = 0.04f;
// An opponent's drawn path closes on what later states said about it within about 50 ms, at
// most this much a tick (a snap is 0.25 units a frame beyond the opponent's own motion); a change
// this large (a respawn) is shown at once.
constexpr f32 CLIENT_OPPONENT_CLOSE_PER_TICK = 0.15f;
constexpr f32 CLIENT_OPPONENT_KEEP_PER_TICK = 0.4f; // three e-folds in about 50 ms
constexpr f32 CLIENT_OPPONENT_SNAP_DISTANCE = 2;
// A server's View_Limit is taken within these bounds (ticks behind the input tick), and
// answered with State_Interval (how often the drawing then needs opponents' states).
constexpr f64 CLIENT_MIN_VIEW_LIMIT_TICKS = 4;
constexpr f64 CLIENT_MAX_VIEW_LIMIT_TICKS = 128;
// Connected, but no Game_Connect this long after: it was lost; the client joins afresh.
constexpr f64 CLIENT_JOIN_WAIT_SECONDS = 3;
// What this client takes of what a server offers.
constexpr u32 CLIENT_FEATURES = NET_FEATURES_ALL;

// Appends a copy to the local player's queue. A programming error on the server.
void client_enqueue_message(const Net_Message &message);

// Game thread, each frame before the ticks: the server's steering of the lead. Negative values
// run one tick fewer each (never taking the lead below 4), positive ones one more.
void apply_tick_adjustment(s16 &tick_adjustment, s64 &ticks_in_front_of_server, f32 &tick_accumulator);
// Game thread: the adjustment to apply now (0 before joining). A request is followed at most
// once per round trip (those arriving before the last step can have shown are spent without
// effect), by one tick, and never beyond CLIENT_MAX_LEAD_TICKS.
s16 client_take_tick_adjustment();

// Handles one received record as the client thread does (tests call it directly). A record with
// a value that is not finite or out of bounds is refused whole.
void client_receive(const Net_Message &message);
// A record of the match the server sends its clients (names, scores, rounds, chat): the client
// shows it, and a replay of a client's demo keeps it.
bool client_is_match_record(Net_Message_Type type);
// The local player's share of the tick: before the step, queue the input when due and record it
// in the history; after it, replay from the newest server state (uses simulate_player).
void client_send_local_input(Player_1st_Person &player, const Player_Input &input);
void client_reconcile_local_player(Player_1st_Person &player, Transform &transform);
// Game thread, once a frame: the local player's view closes on its simulated position
// (the offset a correction left) by the frame's share of CLIENT_CORRECTION_SMOOTHING_SECONDS,
// at most at CLIENT_CORRECTION_VIEW_SPEED and CLIENT_CORRECTION_VIEW_STEP.
void client_smooth_view(f32 seconds);
// An opponent's tick: drawn from its buffer of server states at the view clock's time. When a
// state changes what the buffer says of a time already drawn (one arrived after the drawing had
// carried the opponent forward past it), the difference closes over a few ticks.
void client_tick_opponent(Player_1st_Person &player, Transform &transform);
// The local player's snowball hit this opponent in this tick (game thread, after the tick's
// entities ran): the push it got here is what the server gives it at this tick when it agrees,
// so the drawing carries it from then on before a state says so.
void client_predict_push(u16 opponent_id);
// How far behind its own tick the client draws opponents (ticks); what a throw tells the server.
f64 client_view_ticks();
// Features the server offered (0 for a server that announced none).
u32 client_server_features();
// Sum of every correction's move of the local player in this run (benchmarks).
Vector3 client_correction_sum();

// Lifecycle (network).
void client_begin_run();
void client_thread();
void client_update(); // game thread: applies received records
void client_end_run();

Player_Network_State_Client *client_local_state(); // null until joined
Entity_Reference<Player_1st_Person> client_opponent(u16 player_id); // null reference when absent
size_t client_opponent_count();
bool client_connected(); // the connection to the server is up
u64 client_reconciliation_count(); // corrections made in this run
s64 client_ping_ms(); // round-trip time to the server, -1 before it is known

// What became of the connection in this run, for the player's screen.
struct Client_Connection {
    bool connected = false; // up now
    bool joined = false;    // the server gave us a player
    bool ended = false;     // it was up and went away
    u32 reason = 0;         // the server's reason (a Match_Notice_Kind), 0: none given or a time-out
    f32 seconds = 0;        // since the run began
};
Client_Connection client_connection();
// Game thread: a chat line for the server.
void client_send_chat(std::string_view text);
