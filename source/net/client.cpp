// client: the client thread, the handed-over records, prediction and reconciliation.
//
// [SECTION] Client-wide state
// [SECTION] Queue and tick lead
// [SECTION] Received records (client thread)
// [SECTION] Applying records (game thread)
// [SECTION] Input and reconciliation (game thread)
// [SECTION] Lifecycle and client thread

#include "net/client.h"

#include <enet/enet.h>

#include <unordered_map>
#include <unordered_set>

#include "core/app_state.h"
#include "core/log.h"
#include "game/snowball.h"
#include "net/compact_stream.h"
#include "net/match.h"
#include "net/demo_record.h"
#include "net/transport.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Client-wide state
// ---------------------------------------------------------------------------------------------

// Records the client thread does not keep itself wait here for the game thread. A stalled game
// thread cannot make it grow without end: past the limit, records are dropped (they are
// unreliable anyway).
constexpr size_t CLIENT_INBOX_LIMIT = 4096;
constexpr size_t CLIENT_STATE_BUFFER_LIMIT = 64; // only the newest is ever used
// A late state of an opponent who left this recently does not bring it back; after that its id
// may belong to a newcomer whose spawn notice was lost.
constexpr u64 CLIENT_DEPARTED_MEMORY_TICKS = 64 * 10;

// An opponent on its way out: its entity may still wait for its creation at the end of the
// frame, and its state lives until the entity is gone.
struct Retired_Opponent {
    Entity_Reference<Player_1st_Person> player;
    Entity_Reference<Transform> transform;
    Player_Network_State_Client *state = nullptr;
};

struct Client {
    // Published by the game thread once complete; the client thread only reads it.
    std::atomic<Player_Network_State_Client *> local_client_state{nullptr};
    std::atomic<bool> connected{false};
    std::atomic<u64> reconciliations{0};
    // Written by the client thread: the connection ended (and the reason the server gave), the
    // round-trip time.
    std::atomic<bool> disconnected{false};
    std::atomic<u32> disconnect_reason{0};
    std::atomic<s64> ping_ms{-1};

    std::mutex inbox_mutex;
    std::vector<Net_Message> inbox; // guarded by inbox_mutex
    bool inbox_overflow_logged = false;

    // Game thread only.
    std::unordered_map<u16, Entity_Reference<Player_1st_Person>> opponents;
    std::unordered_set<u16> missing_opponents_logged;
    std::unordered_map<u16, u64> departed_opponents; // id -> tick it left
    std::vector<Retired_Opponent> retired;
    Net_Fault_Log receive_faults; // client thread
    Net_Fault_Log apply_faults;   // game thread
    std::vector<Player_Network_State_Client *> states; // every state of this run, freed at its end
    f64 next_hello = 0;  // platform_seconds of the next name request (bots keep no total_time)
    f32 started_at = 0;  // total_time the run began

    std::atomic<u32> server_features{0}; // what the server offered (Net_Features)
    // Game thread: drawing opponents and steering the lead.
    View_Clock view_clock;
    u64 view_clock_tick = 0;       // the tick the clock last moved in
    s64 last_lead = 0;             // the lead the clock's samples were measured with
    u64 lead_settle_until = 0;     // no lead request is followed before this tick
    f64 round_trips[32] = {};      // own states' age on arrival, in ticks: about one round trip
    u32 round_trip_count = 0, round_trip_next = 0;
    bool lead_limit_logged = false, far_state_logged = false, old_state_logged = false;
    Vector3 correction_sum;
    std::vector<Compact_State> decoded; // scratch of apply_opponent_states
};
static Client client;

Player_Network_State_Client *client_local_state() { return client.local_client_state.load(); }
bool client_connected() { return client.connected.load(); }
u64 client_reconciliation_count() { return client.reconciliations.load(); }
s64 client_ping_ms() { return client.ping_ms.load(); }

Client_Connection client_connection() {
    Client_Connection c;
    c.connected = client.connected.load();
    c.joined = client_local_state() != nullptr;
    c.ended = client.disconnected.load();
    c.reason = client.disconnect_reason.load();
    c.seconds = app.total_time - client.started_at;
    return c;
}

size_t client_opponent_count() { return client.opponents.size(); }
u32 client_server_features() { return client.server_features.load(); }
f64 client_view_ticks() { return client.view_clock.offset; }
Vector3 client_correction_sum() { return client.correction_sum; }

// About one round trip in ticks: how old the local player's states are when they arrive (the
// lead covers the way there, the age the way back).
static f64 round_trip_ticks() {
    if (client.round_trip_count == 0) return 8;
    f64 sorted[32];
    std::copy(client.round_trips, client.round_trips + client.round_trip_count, sorted);
    std::sort(sorted, sorted + client.round_trip_count);
    return sorted[client.round_trip_count / 2];
}

// A player's body and view as the server reported them, and back onto a player: what drawing
// an opponent and replaying the local player both start from.
static Interpolated_State state_of_record(const Net_Message_Player_State &m) {
    Interpolated_State s;
    s.tick = m.tick;
    s.position = m.position;
    s.rotation = m.rotation;
    s.direction = m.direction;
    s.velocity = m.velocity;
    s.external_velocity = m.external_velocity;
    s.yaw = m.yaw;
    s.pitch = m.pitch;
    return s;
}

static void put_state(Player_1st_Person &player, Transform &transform, const Interpolated_State &s) {
    transform.position = s.position;
    transform.rotation = s.rotation;
    player.direction = s.direction;
    player.velocity = s.velocity;
    player.external_velocity = s.external_velocity;
    player.yaw = s.yaw;
    player.pitch = s.pitch;
}

Entity_Reference<Player_1st_Person> client_opponent(u16 player_id) {
    auto it = client.opponents.find(player_id);
    return it == client.opponents.end() ? Entity_Reference<Player_1st_Person>{} : it->second;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Queue and tick lead
// ---------------------------------------------------------------------------------------------

void client_enqueue_message(const Net_Message &message) {
    MORVANE_ASSERT(!app.is_server, "client_enqueue_message called on the server");
    Player_Network_State_Client *local = client_local_state();
    if (!local) return;
    std::lock_guard<std::mutex> lock(local->output_mutex);
    local->output_message_queue.push_back(message);
}

void apply_tick_adjustment(s16 &tick_adjustment, s64 &ticks_in_front_of_server, f32 &tick_accumulator) {
    while (tick_adjustment < 0) {
        tick_adjustment += 1;
        // The lead never drops below 4; an adjustment that would do so is consumed without effect.
        if (ticks_in_front_of_server >= 5) {
            ticks_in_front_of_server -= 1;
            tick_accumulator -= TICK_DURATION;
        }
    }
    while (tick_adjustment > 0) {
        tick_adjustment -= 1;
        ticks_in_front_of_server += 1;
        tick_accumulator += TICK_DURATION;
    }
}

s16 client_take_tick_adjustment() {
    Player_Network_State_Client *local = client_local_state();
    if (!local) return 0;
    s16 requested = local->tick_adjustment.exchange(0);
    if (requested == 0) return 0;
    // The server asks again on every record until our last step reaches it a round trip later;
    // following each would overshoot and swing back.
    if (app.current_tick < client.lead_settle_until) return 0;
    s16 step = requested > 0 ? 1 : -1;
    if (step > 0 && app.ticks_in_front_of_server >= CLIENT_MAX_LEAD_TICKS) {
        if (!client.lead_limit_logged)
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "The server asks for a lead beyond %lld ticks; keeping %lld.",
                        (long long)CLIENT_MAX_LEAD_TICKS, (long long)app.ticks_in_front_of_server);
        client.lead_limit_logged = true;
        return 0;
    }
    client.lead_settle_until = app.current_tick + (u64)std::ceil(round_trip_ticks()) + 2;
    return step;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Received records (client thread)
// ---------------------------------------------------------------------------------------------

bool client_is_match_record(Net_Message_Type type) {
    switch (type) {
    case Net_Message_Type::Match_Server_Info:
    case Net_Message_Type::Match_Notice:
    case Net_Message_Type::Match_Chat:
    case Net_Message_Type::Match_Round:
    case Net_Message_Type::Match_Event:
    case Net_Message_Type::Match_Score:
    case Net_Message_Type::Match_Player: return true;
    default: return false;
    }
}

// The game thread takes it up at its next frame.
static void pass_to_game(const Net_Message &message) {
    std::lock_guard<std::mutex> lock(client.inbox_mutex);
    if (client.inbox.size() >= CLIENT_INBOX_LIMIT) {
        if (!client.inbox_overflow_logged)
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "The game is not taking the server's records; dropping them.");
        client.inbox_overflow_logged = true;
        return;
    }
    client.inbox.push_back(message);
}

void client_receive(const Net_Message &message) {
    if (!net_record_is_sane(message)) {
        log_net_fault(client.receive_faults, Net_Fault::Bad_Record, platform_seconds(),
                      "Refused a %s record from the server with a value that is not finite or out of bounds.",
                      net_message_type_name(message.type));
        return;
    }
    Player_Network_State_Client *local = client_local_state();
    // Only the direction counts (one tick per round trip at most), and what waits stays small.
    if (local && message.adjust_tick != 0 && std::abs(local->tick_adjustment.load()) < 64)
        local->tick_adjustment.fetch_add(message.adjust_tick > 0 ? 1 : -1);
    switch (message.type) {
    case Net_Message_Type::Player_State:
        if (local) {
            std::lock_guard<std::mutex> lock(local->state_buffer_mutex);
            if (local->state_buffer.size() >= CLIENT_STATE_BUFFER_LIMIT) local->state_buffer.erase(local->state_buffer.begin());
            local->state_buffer.push_back(message.payload.player_state);
        }
        return;
    case Net_Message_Type::Game_Connect:
    case Net_Message_Type::Opponent_Spawn:
    case Net_Message_Type::Opponent_State:
    case Net_Message_Type::Snowball_State:
    case Net_Message_Type::Snowball_Hit_Player:
    case Net_Message_Type::Snowball_Thrown:
    case Net_Message_Type::Opponent_Leave:
    case Net_Message_Type::Net_Features:
    case Net_Message_Type::Opponent_States:
    case Net_Message_Type::View_Limit: pass_to_game(message); return;
    case Net_Message_Type::Player_Connect:
    case Net_Message_Type::Player_Tick:
    case Net_Message_Type::Player_Input:
    case Net_Message_Type::Snowball_Hit:
    case Net_Message_Type::Match_Hello:
    case Net_Message_Type::Input_View:
    case Net_Message_Type::State_Interval:
        return;
    default: break;
    }
    // The match's records go to the game; codes this client does not know are ignored, as the
    // protocol expects.
    if (client_is_match_record(message.type)) pass_to_game(message);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Applying records (game thread)
// ---------------------------------------------------------------------------------------------

static Player_Network_State_Client *new_client_state(u16 player_id) {
    auto *state = new Player_Network_State_Client;
    state->player_id = player_id;
    client.states.push_back(state);
    return state;
}

static void free_client_state(Player_Network_State_Client *state) {
    std::erase(client.states, state);
    delete state;
}

static bool entity_is_created(Generic_Entity_Reference ref) {
    return ref.id < entity_store.entity_slots.size() && entity_store.entity_slots[ref.id].occupied &&
           entity_store.entity_slots[ref.id].gen == ref.gen;
}

static void destroy_retired_opponent(const Retired_Opponent &r) {
    if (Player_1st_Person *opponent = get_entity(r.player)) opponent->client_state = nullptr;
    destroy_entity(r.player);
    destroy_entity(r.transform);
    if (r.state) free_client_state(r.state);
}

// The opponent leaves the world and the table; its entity and state go now, or, for one spawned
// in this frame and still waiting to be created, at the next update.
static void retire_opponent(u16 player_id) {
    auto it = client.opponents.find(player_id);
    if (it == client.opponents.end()) return;
    Retired_Opponent r;
    r.player = it->second;
    Player_1st_Person *opponent = get_entity(r.player);
    if (opponent) {
        r.transform = opponent->transform;
        r.state = opponent->client_state;
    }
    client.opponents.erase(it);
    if (opponent && !entity_is_created(r.player)) client.retired.push_back(r);
    else destroy_retired_opponent(r);
}

static void remove_retired_opponents() {
    std::vector<Retired_Opponent> waiting;
    for (const Retired_Opponent &r : client.retired) {
        if (!entity_is_created(r.player) && get_entity(r.player)) waiting.push_back(r);
        else destroy_retired_opponent(r);
    }
    client.retired.swap(waiting);
}

static void apply_game_connect(const Net_Message_Game_Connect &m) {
    if (client_local_state()) {
        log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Ignored a second Game_Connect (player id %u).", (unsigned)m.player_id);
        return;
    }
    log_section(LOG_SECTION_NETWORK, 0, "Connected to server on tick %llu...", (unsigned long long)m.server_tick);
    app.current_tick = (u64)app.ticks_in_front_of_server + m.server_tick;
    Player_Network_State_Client *state = new_client_state(m.player_id);
    state->player = spawn_player(m.spawn_position, state, Network_Role::Client, m.player_id);
    if (Player_1st_Person *player = get_entity(state->player)) player->is_controlled_by_this_instance = true;
    client.last_lead = app.ticks_in_front_of_server;
    client.local_client_state.store(state);
    Match_Client &view = match_client_view();
    view.local_id = m.player_id;
    client.next_hello = 0; // the name goes out with the first input
}

// Our name, until the server has answered with it (records can be lost).
static void send_hello() {
    Match_Client &view = match_client_view();
    // No name asked for: the server's "Player <id>" stands, nothing to send.
    f64 now = platform_seconds();
    if (match_settings.name.empty() || !client_local_state() || view.name_confirmed || now < client.next_hello) return;
    client.next_hello = now + 2;
    view.asked_name = clean_player_name(match_settings.name);
    client_enqueue_message(make_match_hello(match_settings.name));
}

void client_send_chat(std::string_view text) {
    if (!client_local_state()) return;
    client_enqueue_message(make_match_chat(0, text));
}

// A repeat for an opponent still waiting for its creation (spawned in this frame) puts that one
// where the new notice says, as a fresh spawn would: nobody has seen it yet, and a flood of
// repeats then creates nothing and keeps the pending list (searched by every look-up) short.
static bool respawn_pending_opponent(Entity_Reference<Player_1st_Person> ref, Vector3 position) {
    if (entity_is_created(ref)) return false;
    Player_1st_Person *opponent = get_entity(ref);
    Transform *transform = opponent ? get_entity(opponent->transform) : nullptr;
    if (!transform || !opponent->client_state) return false;
    Entity_Storage fresh;
    init_entity_storage(fresh, Entity_Type::Player_1st_Person);
    Player_1st_Person &p = fresh.payload.player_1st_person;
    p.transform = opponent->transform;
    p.interpolation_frame.position = position;
    p.interpolation_frame.direction = p.direction;
    p.player_id = opponent->player_id;
    p.client_state = opponent->client_state;
    p.client_state->last_authorized_player_input = {};
    p.client_state->buffer = {};
    *opponent = p;
    transform->position = position;
    transform->rotation = Quaternion{};
    return true;
}

static void apply_opponent_spawn(const Net_Message_Opponent_Spawn &m) {
    // The same id again replaces the earlier opponent: a repeated notice must not add a player.
    auto present = client.opponents.find(m.player_id);
    if (present != client.opponents.end() && respawn_pending_opponent(present->second, m.position)) return;
    retire_opponent(m.player_id);
    if (client.opponents.size() >= CLIENT_OPPONENT_LIMIT) {
        log_net_fault(client.apply_faults, Net_Fault::Opponent_Limit, platform_seconds(),
                      "Ignored the spawn of opponent %u: already %zu opponents, more than a server has players.",
                      (unsigned)m.player_id, client.opponents.size());
        return;
    }
    client.departed_opponents.erase(m.player_id); // a newcomer under the id of one long gone
    Player_Network_State_Client *state = new_client_state(m.player_id);
    state->player = spawn_player(m.position, state, Network_Role::Client, m.player_id);
    client.opponents[m.player_id] = state->player;
    log_section(LOG_SECTION_NETWORK, 0, "Spawned opponent with id %u", (unsigned)m.player_id);
}

// A state for an opponent: kept in tick order for drawing, and its lateness measured. An
// opponent standing still is not re-sent until it moves (or 21 ticks pass), so the state before
// a gap is taken to have lasted until the tick before the new one.
static void add_opponent_state(Player_Network_State_Client &opponent, const Interpolated_State &state) {
    Interpolation_Buffer &buffer = opponent.buffer;
    const u64 newest = buffer.count > 0 ? buffer.states[buffer.count - 1].tick : state.tick;
    const u64 interval = newest < state.tick ? state.tick - newest : 0; // the view clock's margin
    if (buffer.count > 0) {
        Interpolated_State last = buffer.states[buffer.count - 1];
        if (last.tick + 1 < state.tick && length(last.velocity) < 0.001f && length(last.external_velocity) < 0.001f) {
            last.tick = state.tick - 1;
            interpolation_buffer_add(buffer, last);
        }
    }
    if (interpolation_buffer_add(buffer, state))
        view_clock_observe(client.view_clock, (f64)app.current_tick + (f64)app.tick_accumulator * 64, state.tick, interval);
}

// The opponent a state is about; null when it has none (yet), in which case the state stands in
// for its lost spawn notice.
static Player_1st_Person *find_opponent(u16 player_id, Vector3 position) {
    Player_1st_Person *opponent = nullptr;
    auto it = client.opponents.find(player_id);
    if (it != client.opponents.end()) opponent = get_entity(it->second);
    Transform *transform = opponent ? get_entity(opponent->transform) : nullptr;
    if (opponent && transform && opponent->client_state) return opponent;
    // Its spawn notice was lost (records are unreliable), or the opponent is still being
    // created: the state stands in for the notice, so the opponent is not invisible for good.
    // That is the protocol working around a lost record, not a fault.
    Player_Network_State_Client *local = client_local_state();
    auto departed = client.departed_opponents.find(player_id);
    bool left_lately = departed != client.departed_opponents.end() &&
                       app.current_tick - departed->second < CLIENT_DEPARTED_MEMORY_TICKS;
    if (it == client.opponents.end() && player_id != 0 && !(local && local->player_id == player_id) && !left_lately) {
        log_section(LOG_SECTION_NETWORK, 0, "Opponent %u appeared without its spawn notice", (unsigned)player_id);
        Net_Message_Opponent_Spawn spawn;
        spawn.position = position;
        spawn.player_id = player_id;
        apply_opponent_spawn(spawn);
        return nullptr;
    }
    // A late state of one who left is no news. Anything else (our own id, id 0) is a fault of
    // the server; every such state would log this, 64 times a second: once per id.
    if (it == client.opponents.end() && !left_lately && client.missing_opponents_logged.insert(player_id).second)
        log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Trying to update state of missing opponent %u!", (unsigned)player_id);
    return nullptr;
}

static void apply_opponent_state(const Net_Message_Player_State &m) {
    Player_1st_Person *opponent = find_opponent(m.player_id, m.position);
    if (!opponent) return;
    add_opponent_state(*opponent->client_state, state_of_record(m));
    opponent->client_state->last_authorized_player_input = m.input;
}

static void apply_opponent_states(const Net_Message &message) {
    u64 tick = 0;
    if (!compact_decode(message.payload.bytes, &tick, client.decoded)) return;
    for (const Compact_State &c : client.decoded) {
        Player_1st_Person *opponent = find_opponent(c.player_id, c.position);
        if (!opponent) continue;
        Interpolated_State state;
        state.tick = tick;
        state.position = c.position;
        state.velocity = c.velocity;
        state.external_velocity = c.external_velocity;
        // The record wraps yaw into [0, 360); the buffer interpolates the unwrapped angle.
        const Interpolation_Buffer &buffer = opponent->client_state->buffer;
        f32 yaw = c.yaw;
        if (buffer.count > 0) yaw += 360.0f * std::round((buffer.states[buffer.count - 1].yaw - yaw) / 360.0f);
        state.yaw = yaw;
        state.pitch = c.pitch;
        Quaternion q_yaw = quaternion_from_axis_angle({0, 1, 0}, yaw * PLAYER_DEGREES_TO_RADIANS);
        Quaternion q_pitch = quaternion_from_axis_angle({1, 0, 0}, c.pitch * PLAYER_DEGREES_TO_RADIANS);
        state.rotation = q_yaw;
        state.direction = rotate(q_yaw * q_pitch, {0, 0, 1});
        add_opponent_state(*opponent->client_state, state);
    }
}

static void apply_features(const Net_Message_Features &m) {
    if (network_settings.parts_only) return;
    client.server_features = m.features;
    // The answer says what this client takes; the server offers again until it hears one.
    Net_Message answer = make_net_message(Net_Message_Type::Net_Features);
    answer.payload.features.features = m.features & CLIENT_FEATURES;
    client_enqueue_message(answer);
}

static void apply_snowball_state(const Net_Message_Snowball_State &m) {
    if (Snow_Ball *snowball = get_entity(find_snowball(m.snowball_id))) {
        snowball->is_pending_server_authorization = false;
        if (m.tick > snowball->authorized_state.tick) {
            snowball->authorized_state = m;
            snowball->is_state_reconciled = false;
        }
        return;
    }
    u16 thrower = (u16)(m.snowball_id >> 16);
    Player_Network_State_Client *local = client_local_state();
    if (local && thrower == local->player_id) return;
    Entity_Reference<Snow_Ball> ref =
        spawn_snowball(thrower, m.snowball_id, player_module.snowball_mesh, m.spawn_position, m.spawn_velocity);
    register_snowball(m.snowball_id, ref);
}

static void apply_opponent_leave(const Net_Message_Opponent_Leave &m) {
    if (!client.opponents.contains(m.player_id)) return;
    retire_opponent(m.player_id);
    client.departed_opponents[m.player_id] = app.current_tick;
    client.missing_opponents_logged.erase(m.player_id);
    log_section(LOG_SECTION_NETWORK, 0, "Opponent %u left", (unsigned)m.player_id);
}

// The match view takes it; what the player reads (feed, chat, notices) goes to the log too.
static void apply_match_record(const Net_Message &message) {
    Match_Client &view = match_client_view();
    u64 feed = view.feed_total, chat = view.chat_total;
    match_client_receive(view, message, app.total_time);
    if (view.feed_total != feed) log_print("Feed: %s", view.feed.back().text.c_str());
    if (view.chat_total != chat) log_print("Chat: %s", view.chat.back().text.c_str());
    if (message.type == Net_Message_Type::Match_Notice) log_print("Notice from the server: %s", view.notice.c_str());
}

static void apply_record(const Net_Message &message) {
    const Net_Message_Payload &p = message.payload;
    switch (message.type) {
    case Net_Message_Type::Game_Connect: apply_game_connect(p.game_connect); return;
    case Net_Message_Type::Opponent_Spawn: apply_opponent_spawn(p.opponent_spawn); return;
    case Net_Message_Type::Opponent_State: apply_opponent_state(p.player_state); return;
    case Net_Message_Type::Snowball_State: apply_snowball_state(p.snowball_state); return;
    case Net_Message_Type::Snowball_Hit_Player:
        if (Player_Network_State_Client *local = client_local_state())
            if (p.snowball_hit_player.throw_player_id == local->player_id) local->last_snowball_hit = app.total_time;
        match_client_receive(match_client_view(), message, app.total_time);
        return;
    case Net_Message_Type::Snowball_Thrown: {
        const Net_Message_Snowball_Thrown &t = p.snowball_thrown;
        spawn_snowball((u16)(t.snowball_id >> 16), t.snowball_id, player_module.snowball_mesh, t.position, t.velocity);
        return;
    }
    case Net_Message_Type::Opponent_Leave: apply_opponent_leave(p.opponent_leave); return;
    case Net_Message_Type::Net_Features: apply_features(p.features); return;
    case Net_Message_Type::Opponent_States: apply_opponent_states(message); return;
    case Net_Message_Type::View_Limit:
        // Within what any honest server asks: a hostile one cannot stall the drawing.
        if (!network_settings.parts_only) {
            client.view_clock.limit = std::clamp((f64)p.view_limit.view_ticks, CLIENT_MIN_VIEW_LIMIT_TICKS, CLIENT_MAX_VIEW_LIMIT_TICKS);
            // Answered every time (records are unreliable): how often the drawing needs states.
            Net_Message answer = make_net_message(Net_Message_Type::State_Interval);
            answer.payload.state_interval.interval_ticks = view_clock_state_interval(client.view_clock);
            client_enqueue_message(answer);
        }
        return;
    case Net_Message_Type::Input_View:
    case Net_Message_Type::State_Interval:
    case Net_Message_Type::Player_Connect:
    case Net_Message_Type::Player_Tick:
    case Net_Message_Type::Player_Input:
    case Net_Message_Type::Player_State:
    case Net_Message_Type::Snowball_Hit:
    case Net_Message_Type::Match_Hello:
        return;
    default: break;
    }
    if (client_is_match_record(message.type)) apply_match_record(message);
}

void client_update() {
    remove_retired_opponents();
    // A lead step moves the client's ticks against the server's: what the view clock measured
    // moves with them, so the opponents drawn do not jump.
    if (client_local_state() && app.ticks_in_front_of_server != client.last_lead) {
        view_clock_shift(client.view_clock, (f64)(app.ticks_in_front_of_server - client.last_lead));
        client.last_lead = app.ticks_in_front_of_server;
    }
    std::vector<Net_Message> records;
    {
        std::lock_guard<std::mutex> lock(client.inbox_mutex);
        records.swap(client.inbox);
    }
    for (const Net_Message &m : records) {
        demo_record_received(m);
        apply_record(m);
    }
    send_hello();
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Input and reconciliation (game thread)
// ---------------------------------------------------------------------------------------------

void client_send_local_input(Player_1st_Person &player, const Player_Input &input) {
    Player_Network_State_Client *state = player.client_state;
    if (!state) return;
    add_debug_message(format_string("Input history length: %zu", state->input_history.size()), {1, 0.5f, 0.2f, 1}, HERE);
    const Player_Input &last = state->last_player_input;
    u64 tick = app.current_tick;
    const u32 features = client.server_features.load();
    // To a server that offered it, every input goes out twice: once in its own tick and again in
    // the next, ahead of that tick's own. A lost record would leave the server repeating the
    // previous input, which the prediction did not, and cost a correction; now both copies must
    // be lost. A server that did not offer it may keep every copy (its buffer would grow) and
    // takes a late copy for a late input: it gets each input once.
    if (state->resend_last_input && (features & NET_FEATURE_INPUT_COPIES)) {
        Net_Message copy = make_net_message(Net_Message_Type::Player_Input);
        copy.payload.player_input.tick = player.last_input_update;
        copy.payload.player_input.input = last;
        client_enqueue_message(copy);
    }
    state->resend_last_input = false;
    if (state->resend_view) {
        Net_Message view = make_net_message(Net_Message_Type::Input_View);
        view.payload.input_view = state->last_view;
        client_enqueue_message(view);
        state->resend_view = false;
    }
    if (tick - player.last_input_update > 20 || input.flags != last.flags || input.delta_view.x != last.delta_view.x ||
        input.delta_view.y != last.delta_view.y) {
        Net_Message m = make_net_message(Net_Message_Type::Player_Input);
        m.payload.player_input.tick = tick;
        m.payload.player_input.input = input;
        client_enqueue_message(m);
        player.last_input_update = tick;
        state->last_player_input = input;
        state->resend_last_input = true;
    }
    // A throw tells a server that offered it what the screen showed, so the hit is decided there
    // as the thrower saw it (twice, like the input).
    if (has_flag(input.flags, Player_Input_Flags::Throw) && (features & NET_FEATURE_VIEW_REWIND)) {
        Net_Message view = make_net_message(Net_Message_Type::Input_View);
        view.payload.input_view.tick = tick;
        view.payload.input_view.view_ticks = (f32)client.view_clock.offset;
        client_enqueue_message(view);
        state->last_view = view.payload.input_view;
        state->resend_view = true;
    }
    std::vector<Input_History_Entry> &history = state->input_history;
    history.push_back({tick, input});
    // In tick order: the oldest go first when no state arrives for long.
    if (history.size() > CLIENT_INPUT_HISTORY_LIMIT)
        history.erase(history.begin(), history.begin() + (s64)(history.size() - CLIENT_INPUT_HISTORY_LIMIT));
}


void client_reconcile_local_player(Player_1st_Person &player, Transform &transform) {
    Player_Network_State_Client *state = player.client_state;
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->state_buffer_mutex);
    if (state->state_buffer.empty()) return;
    // A client's demo keeps its own states as the tick takes them up.
    for (const Net_Message_Player_State &received : state->state_buffer) {
        Net_Message m = make_net_message(Net_Message_Type::Player_State);
        m.payload.player_state = received;
        demo_record_received(m);
    }
    // The newest by tick: a reordered network can deliver an older state last. One not newer
    // than the state already used would be replayed over inputs the history has dropped since.
    // A tick far from our own is no state of this game (a hostile or broken server): taken, it
    // would stall the frame replaying or, far ahead, make every later state look old.
    const u64 now = app.current_tick;
    const Net_Message_Player_State *newest = nullptr;
    for (const Net_Message_Player_State &candidate : state->state_buffer) {
        bool near = candidate.tick <= now + CLIENT_STATE_TICK_RANGE && candidate.tick + CLIENT_STATE_TICK_RANGE >= now;
        if (!near) {
            if (!client.far_state_logged)
                log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Refused a player state for tick %llu at our tick %llu.",
                            (unsigned long long)candidate.tick, (unsigned long long)now);
            client.far_state_logged = true;
            continue;
        }
        if (!newest || candidate.tick > newest->tick) newest = &candidate;
    }
    if (!newest || (state->last_state.tick != 0 && newest->tick <= state->last_state.tick)) {
        std::vector<Net_Message_Player_State>().swap(state->state_buffer);
        return;
    }
    Net_Message_Player_State s = *newest;
    state->last_state = s;
    if (now >= s.tick) {
        client.round_trips[client.round_trip_next] = (f64)(now - s.tick);
        client.round_trip_next = (client.round_trip_next + 1) % 32;
        client.round_trip_count = std::min(client.round_trip_count + 1, 32u);
    }

    std::vector<Input_History_Entry> &history = state->input_history;
    std::erase_if(history, [&](const Input_History_Entry &e) { return e.tick < s.tick; });
    // No input older than the history is known: a very old state is replayed over the last
    // stretch only, as a snowball's is.
    u64 replay_from = s.tick + 1;
    if (now > s.tick + CLIENT_MAX_REPLAY_TICKS) {
        replay_from = now - CLIENT_MAX_REPLAY_TICKS + 1;
        if (!client.old_state_logged)
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Player state of tick %llu is %llu ticks old; replaying the last %llu.",
                        (unsigned long long)s.tick, (unsigned long long)(now - s.tick),
                        (unsigned long long)CLIENT_MAX_REPLAY_TICKS);
        client.old_state_logged = true;
    }

    Player_1st_Person scratch = player;
    Transform scratch_transform = transform;
    put_state(scratch, scratch_transform, state_of_record(s));
    // The replay draws no debug lines; the physics does not depend on this flag.
    scratch.is_controlled_by_this_instance = false;
    for (u64 j = replay_from; j <= now; j++) {
        Player_Input input;
        for (const Input_History_Entry &e : history)
            if (e.tick == j) {
                input = e.input;
                break;
            }
        simulate_player(scratch, scratch_transform, input);
    }
    scratch.is_controlled_by_this_instance = player.is_controlled_by_this_instance;

    if (differs(scratch_transform.position, transform.position) || differs(scratch.yaw, player.yaw) ||
        differs(scratch.pitch, player.pitch) || differs(scratch.velocity, player.velocity) ||
        differs(scratch.external_velocity, player.external_velocity)) {
        Vector3 moved = scratch_transform.position - transform.position;
        client.correction_sum += moved;
        // The view keeps showing where the player was and closes the gap over about 100 ms;
        // a move this large (a respawn, a big knock-back) is shown at once. Small corrections
        // piling up never leave the view further behind than that: it is pulled in to the snap
        // distance, a jump of only the excess, instead of dropping the whole gap in one frame.
        Vector3 offset = player.view_offset - moved;
        const f32 gap = length(offset);
        if (length(moved) > CLIENT_CORRECTION_SNAP_DISTANCE) offset = {};
        else if (gap > CLIENT_CORRECTION_SNAP_DISTANCE) offset = offset * (CLIENT_CORRECTION_SNAP_DISTANCE / gap);
        scratch.view_offset = offset;
        player = scratch;
        transform.position = scratch_transform.position;
        transform.rotation = scratch_transform.rotation;
        client.reconciliations.fetch_add(1);
        log_section(LOG_SECTION_NETWORK, 0, "Reconciled %llu!", (unsigned long long)app.current_tick);
    }
    std::vector<Net_Message_Player_State>().swap(state->state_buffer);
}

void client_smooth_view(f32 seconds) {
    Player_Network_State_Client *local = client_local_state();
    Player_1st_Person *player = local ? get_entity(local->player) : nullptr;
    if (!player || !(seconds > 0)) return;
    // Exponential: a third of the smoothing time is one e-fold, so 95 % is gone after it. No
    // faster than CLIENT_CORRECTION_VIEW_SPEED, though: a larger correction closing in 100 ms
    // would itself be a visible jump.
    f32 keep = std::exp(-seconds * 3 / CLIENT_CORRECTION_SMOOTHING_SECONDS);
    f32 gap = length(player->view_offset);
    f32 closed = std::min({gap * (1 - keep), CLIENT_CORRECTION_VIEW_SPEED * seconds, CLIENT_CORRECTION_VIEW_STEP});
    player->view_offset = gap > 0 ? player->view_offset * ((gap - closed) / gap) : Vector3{};
    if (length(player->view_offset) < 0.0005f) player->view_offset = {};
}

void client_tick_opponent(Player_1st_Person &player, Transform &transform) {
    player.interpolation_frame = {transform.position, player.direction, player.velocity};
    Player_Network_State_Client *state = player.client_state;
    if (!state) return;
    // One clock for every opponent, moved once a tick.
    if (client.view_clock_tick != app.current_tick) {
        view_clock_advance(client.view_clock);
        client.view_clock_tick = app.current_tick;
    }
    f64 shown = (f64)app.current_tick - client.view_clock.offset;
    Interpolated_State s;
    if (interpolation_buffer_sample(state->buffer, shown, &s) == Interpolation_Result::Empty) return;
    // Where the buffer now puts the time drawn last tick, against what was drawn then: a state
    // that came after the drawing carried the opponent past its time moves the path, and the
    // drawing keeps the difference and closes it gently instead of jumping.
    Interpolated_State before;
    if (state->drawn && interpolation_buffer_sample(state->buffer, state->last_shown, &before) != Interpolation_Result::Empty)
        state->draw_offset += state->last_drawn - before.position;
    state->last_drawn = s.position;
    state->last_shown = shown;
    state->drawn = true;
    f32 gap = length(state->draw_offset);
    if (gap > CLIENT_OPPONENT_SNAP_DISTANCE || gap < 0.0005f) state->draw_offset = {};
    else state->draw_offset *= std::max(gap * CLIENT_OPPONENT_KEEP_PER_TICK, gap - CLIENT_OPPONENT_CLOSE_PER_TICK) / gap;
    put_state(player, transform, s);
    state->put_knock_back = s.external_velocity;
    transform.position += state->draw_offset;
    interpolation_buffer_trim(state->buffer, shown - 1);
}

void client_predict_push(u16 opponent_id) {
    Player_1st_Person *player = get_entity(client_opponent(opponent_id));
    Player_Network_State_Client *state = player ? player->client_state : nullptr;
    if (!state || !state->drawn) return;
    // The snowball added its push to what was drawn this tick.
    Vector3 push = player->external_velocity - state->put_knock_back;
    if (length(push) > INTERPOLATION_PUSH_SPEED) interpolation_buffer_predict_push(state->buffer, app.current_tick, push);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Lifecycle and client thread
// ---------------------------------------------------------------------------------------------

void client_begin_run() {
    client.local_client_state = nullptr;
    client.connected = false;
    client.disconnected = false;
    client.disconnect_reason = 0;
    client.ping_ms = -1;
    client.started_at = app.total_time;
    client.reconciliations = 0;
    match_client_reset(match_client_view());
    client.inbox.clear();
    client.inbox_overflow_logged = false;
    client.opponents.clear();
    client.missing_opponents_logged.clear();
    client.departed_opponents.clear();
    client.retired.clear();
    client.receive_faults = {};
    client.apply_faults = {};
    client.server_features = 0;
    client.view_clock = {};
    client.view_clock_tick = 0;
    client.last_lead = app.ticks_in_front_of_server;
    client.lead_settle_until = 0;
    client.round_trip_count = client.round_trip_next = 0;
    client.lead_limit_logged = client.far_state_logged = client.old_state_logged = false;
    client.correction_sum = {};
}

void client_end_run() {
    // The thread has ended. Entities still pointing at these states belong to the game run,
    // which ends with them.
    for (Player_Network_State_Client *state : client.states) {
        if (Player_1st_Person *player = get_entity(state->player)) player->client_state = nullptr;
        delete state;
    }
    client.states.clear();
    client.local_client_state = nullptr;
    client.opponents.clear();
    client.retired.clear();
    client.inbox.clear();
}

static void on_connect(ENetPeer *) {
    client.connected = true;
    log_section(LOG_SECTION_NETWORK, 0, "Connection to the server is up.");
}

static void on_disconnect(ENetPeer *peer) {
    client.connected = false;
    client.disconnect_reason = peer->eventData; // what the server said (0: nothing, or a time-out)
    client.disconnected = true;
    log_section(LOG_SECTION_NETWORK, 0, "Disconnected from the server.");
}

static void on_receive(ENetPeer *peer, const Net_Message &message) {
    // Joined: say so at once, from this thread, so a game still busy starting (a first frame can
    // take seconds on a slow machine) is not taken for a peer that never plays. A server that
    // does not know the record ignores it.
    if (message.type == Net_Message_Type::Game_Connect && !client_local_state()) {
        net_send_packet(peer, make_match_hello(match_settings.name));
        enet_host_flush(peer->host);
    }
    client_receive(message);
}

static void flush_local_queue(ENetHost *host, ENetPeer *peer) {
    Player_Network_State_Client *local = client_local_state();
    if (!local) return;
    std::lock_guard<std::mutex> lock(local->output_mutex);
    if (local->output_message_queue.empty()) return;
    if (peer->state == ENET_PEER_STATE_CONNECTED) send_net_messages(peer, local->output_message_queue);
    else std::vector<Net_Message>().swap(local->output_message_queue);
    enet_host_flush(host);
}

void client_thread() {
    ENetHost *host = net_create_host(nullptr, 1, NET_CLIENT_MAXIMUM_WAITING_DATA);
    if (!host) {
        log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Could not create client.");
        return;
    }
    ENetAddress address;
    address.host = parse_net_address(app.server_address);
    address.port = app.server_port;
    ENetPeer *peer = enet_host_connect(host, &address, 2, 0);
    if (!peer) {
        log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Could not connect to host.");
        enet_host_destroy(host);
        return;
    }
    log_section(LOG_SECTION_NETWORK, 0, "Connecting to host %s", net_address_text(address).c_str());

    Net_Event_Handlers handlers;
    handlers.connect = on_connect;
    handlers.disconnect = on_disconnect;
    handlers.receive = on_receive;
    handlers.batches = true; // from a server that sends them to a client that took them
    bool failure_logged = false;
    f64 connect_started = platform_seconds();
    while (!network_stop_requested()) {
        if (!net_service(host, NET_SERVICE_TIMEOUT_MS, handlers)) {
            if (!failure_logged) log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Servicing the connection failed.");
            failure_logged = true;
            platform_sleep_seconds(0.01);
        }
        // Game_Connect travels unreliably and nothing asks for it again: when it does not come,
        // join afresh (the server drops the half-joined player when this connection goes).
        if (!client_local_state() && client.connected && platform_seconds() - connect_started > CLIENT_JOIN_WAIT_SECONDS) {
            log_section(LOG_SECTION_NETWORK, 0, "No Game_Connect after %g s; connecting again.", CLIENT_JOIN_WAIT_SECONDS);
            enet_peer_disconnect_now(peer, 0);
            client.connected = false;
            ENetPeer *again = enet_host_connect(host, &address, 2, 0);
            if (again) peer = again;
            connect_started = platform_seconds();
        }
        flush_local_queue(host, peer);
        if (peer->state == ENET_PEER_STATE_CONNECTED) client.ping_ms = (s64)peer->roundTripTime;
        reset_temporary_storage();
    }

    // A graceful goodbye, so the server removes our player at once rather than after a time-out.
    if (peer->state == ENET_PEER_STATE_CONNECTED) {
        enet_peer_disconnect(peer, 0);
        Net_Event_Handlers quiet;
        f64 end = platform_seconds() + 0.3;
        while (platform_seconds() < end && peer->state != ENET_PEER_STATE_DISCONNECTED) net_service(host, 10, quiet);
    }
    if (peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(peer, 0);
    client.connected = false;
    enet_host_destroy(host);
    log_section(LOG_SECTION_NETWORK, 0, "Client finished.");
}
