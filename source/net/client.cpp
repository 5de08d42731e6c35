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
    return local ? local->tick_adjustment.exchange(0) : 0;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Received records (client thread)
// ---------------------------------------------------------------------------------------------

void client_receive(const Net_Message &message) {
    if (!net_record_is_sane(message)) {
        log_net_fault(client.receive_faults, Net_Fault::Bad_Record, platform_seconds(),
                      "Refused a %s record from the server with a value that is not finite or out of bounds.",
                      net_message_type_name(message.type));
        return;
    }
    Player_Network_State_Client *local = client_local_state();
    if (local) local->tick_adjustment.fetch_add(message.adjust_tick);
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
    case Net_Message_Type::Match_Server_Info:
    case Net_Message_Type::Match_Notice:
    case Net_Message_Type::Match_Chat:
    case Net_Message_Type::Match_Round:
    case Net_Message_Type::Match_Event:
    case Net_Message_Type::Match_Score:
    case Net_Message_Type::Match_Player: {
        std::lock_guard<std::mutex> lock(client.inbox_mutex);
        if (client.inbox.size() >= CLIENT_INBOX_LIMIT) {
            if (!client.inbox_overflow_logged)
                log_section(LOG_SECTION_NETWORK, LOG_ERROR, "The game is not taking the server's records; dropping them.");
            client.inbox_overflow_logged = true;
            return;
        }
        client.inbox.push_back(message);
        return;
    }
    case Net_Message_Type::Player_Connect:
    case Net_Message_Type::Player_Tick:
    case Net_Message_Type::Player_Input:
    case Net_Message_Type::Snowball_Hit:
    case Net_Message_Type::Match_Hello:
        return;
    }
    // Codes this client does not know: ignored, as the protocol expects.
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

static void apply_opponent_state(const Net_Message_Player_State &m) {
    Player_1st_Person *opponent = nullptr;
    auto it = client.opponents.find(m.player_id);
    if (it != client.opponents.end()) opponent = get_entity(it->second);
    Transform *transform = opponent ? get_entity(opponent->transform) : nullptr;
    if (!opponent || !transform || !opponent->client_state) {
        // Every state of a missing opponent would log this, 64 times a second: once per id.
        if (client.missing_opponents_logged.insert(m.player_id).second)
            log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Trying to update state of missing opponent %u!", (unsigned)m.player_id);
        // Its spawn notice was lost (records are unreliable), or the opponent is still being
        // created: the state stands in for the notice, so the opponent is not invisible for good.
        Player_Network_State_Client *local = client_local_state();
        auto departed = client.departed_opponents.find(m.player_id);
        bool left_lately = departed != client.departed_opponents.end() &&
                           app.current_tick - departed->second < CLIENT_DEPARTED_MEMORY_TICKS;
        if (it == client.opponents.end() && m.player_id != 0 && !(local && local->player_id == m.player_id) &&
            !left_lately) {
            Net_Message_Opponent_Spawn spawn;
            spawn.position = m.position;
            spawn.player_id = m.player_id;
            apply_opponent_spawn(spawn);
        }
        return;
    }
    transform->position = m.position;
    transform->rotation = m.rotation;
    opponent->direction = m.direction;
    opponent->velocity = m.velocity;
    opponent->external_velocity = m.external_velocity;
    opponent->yaw = m.yaw;
    opponent->pitch = m.pitch;
    opponent->client_state->last_authorized_player_input = m.input;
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
    case Net_Message_Type::Player_Connect:
    case Net_Message_Type::Player_Tick:
    case Net_Message_Type::Player_Input:
    case Net_Message_Type::Player_State:
    case Net_Message_Type::Snowball_Hit:
    case Net_Message_Type::Match_Hello:
        return;
    case Net_Message_Type::Match_Server_Info:
    case Net_Message_Type::Match_Notice:
    case Net_Message_Type::Match_Chat:
    case Net_Message_Type::Match_Round:
    case Net_Message_Type::Match_Event:
    case Net_Message_Type::Match_Score:
    case Net_Message_Type::Match_Player: apply_match_record(message); return;
    }
}

void client_update() {
    remove_retired_opponents();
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
    // Every input goes out twice: once in its own tick and again in the next, ahead of that
    // tick's own. A lost record would leave the server repeating the previous input, which the
    // prediction did not, and cost a correction; now both copies must be lost. The copy is an
    // ordinary record for its tick, so any server takes it (a duplicate for a tick is the same
    // input); arriving a tick later, it moves the lead the server steers up by about one tick.
    if (state->resend_last_input) {
        Net_Message copy = make_net_message(Net_Message_Type::Player_Input);
        copy.payload.player_input.tick = player.last_input_update;
        copy.payload.player_input.input = last;
        client_enqueue_message(copy);
        state->resend_last_input = false;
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
    state->input_history.push_back({tick, input});
}

static bool differs(f32 a, f32 b) { return !(std::fabs(a - b) < 0.001f); }
static bool differs(Vector3 a, Vector3 b) { return differs(a.x, b.x) || differs(a.y, b.y) || differs(a.z, b.z); }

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
    Net_Message_Player_State s = state->state_buffer.back();
    for (const Net_Message_Player_State &candidate : state->state_buffer)
        if (candidate.tick > s.tick) s = candidate;
    if (state->last_state.tick != 0 && s.tick <= state->last_state.tick) {
        std::vector<Net_Message_Player_State>().swap(state->state_buffer);
        return;
    }
    state->last_state = s;

    std::vector<Input_History_Entry> &history = state->input_history;
    for (size_t i = 0; i < history.size();) {
        if (history[i].tick < s.tick) {
            history[i] = history.back();
            history.pop_back();
        } else {
            i++;
        }
    }

    Player_1st_Person scratch = player;
    scratch.yaw = s.yaw;
    scratch.pitch = s.pitch;
    scratch.velocity = s.velocity;
    scratch.external_velocity = s.external_velocity;
    scratch.direction = s.direction;
    // The replay draws no debug lines; the physics does not depend on this flag.
    scratch.is_controlled_by_this_instance = false;
    Transform scratch_transform = transform;
    scratch_transform.position = s.position;
    scratch_transform.rotation = s.rotation;
    for (u64 j = s.tick + 1; j <= app.current_tick; j++) {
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
        player = scratch;
        transform.position = scratch_transform.position;
        transform.rotation = scratch_transform.rotation;
        client.reconciliations.fetch_add(1);
        log_section(LOG_SECTION_NETWORK, 0, "Reconciled %llu!", (unsigned long long)app.current_tick);
    }
    std::vector<Net_Message_Player_State>().swap(state->state_buffer);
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
    bool failure_logged = false;
    while (!network_stop_requested()) {
        if (!net_service(host, NET_SERVICE_TIMEOUT_MS, handlers)) {
            if (!failure_logged) log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Servicing the connection failed.");
            failure_logged = true;
            platform_sleep_seconds(0.01);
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
