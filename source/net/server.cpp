// server: the server thread, input buffering, joins and leaves, and the broadcasts.
//
// [SECTION] Server-wide state
// [SECTION] Queues and broadcasts
// [SECTION] Inputs
// [SECTION] State broadcast
// [SECTION] Joins and leaves (game thread)
// [SECTION] Server thread

#include "net/server.h"

#include <enet/enet.h>

#include <algorithm>
#include <atomic>

#include "core/app_state.h"
#include "core/log.h"
#include "game/rewind.h"
#include "net/compact_stream.h"
#include "net/match.h"
#include "net/query.h"
#include "net/demo_record.h"
#include "net/transport.h"
#include "platform/platform.h"
#include "world/level.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] Server-wide state
// ---------------------------------------------------------------------------------------------

// A connection, a disconnection or a match record (a name, a chat line), handed from the
// server thread to the game thread.
struct Server_Event {
    enum Kind : u8 { Joined, Left, Record } kind = Joined;
    Player_Network_State_Server *state = nullptr;
    Net_Message record; // Record
};

struct Server {
    ENetHost *host = nullptr; // server thread
    std::atomic<u16> bound_port{0};
    std::atomic<u64> bytes_sent{0};
    std::mutex ids_mutex;               // guards next_player_id and ids_in_use
    u16 next_player_id = 1;             // where the search for a free id starts; wraps at 16 bits
    std::vector<bool> ids_in_use = std::vector<bool>(65536);
    std::atomic<u64> records_dropped{0};
    std::atomic<u64> enet_queued_commands{0}; // over all peers, sampled once a second
    f64 next_queue_sample = 0;                // server thread

    std::mutex inbox_mutex;
    std::vector<Server_Event> inbox; // guarded by inbox_mutex

    // Game thread only. Players in join order (the host's own first when it has one); every
    // broadcast goes through this list, never through the host's peer array.
    std::vector<Player_Network_State_Server *> players;
    std::vector<Player_Network_State_Server *> leaving; // left before their entity existed

    // The match (game thread): its rules' state and the records they asked to send.
    Match_Server match;
    std::vector<Match_Outgoing> match_out;
    u16 host_player_id = 0;
    f64 next_query_answer = 0;
    // Server thread: players accepted and not yet gone (the host's own counts too), for the limit.
    std::atomic<s64> accepted_players{0};
    // Game thread: every player's state of this tick, for the compact stream.
    std::vector<Compact_State> tick_states;
    u64 tick_states_tick = 0;
    // Ticks whose records are all queued (game thread writes): the server thread hands the
    // queues to ENet once per tick, so a client gets a tick's records in one datagram.
    std::atomic<u64> ticks_queued{0};
    u64 ticks_flushed = 0;  // server thread
    f64 last_flush = 0;     // server thread
};

static Server server;

u16 server_acquire_player_id() {
    std::lock_guard<std::mutex> lock(server.ids_mutex);
    for (u32 i = 0; i < 65536; i++) {
        u16 id = (u16)(server.next_player_id + i);
        if (id == 0 || server.ids_in_use[id]) continue;
        server.ids_in_use[id] = true;
        server.next_player_id = (u16)(id + 1);
        return id;
    }
    return 0;
}

void server_release_player_id(u16 player_id) {
    std::lock_guard<std::mutex> lock(server.ids_mutex);
    server.ids_in_use[player_id] = false;
}

static bool compact_client(Player_Network_State_Server &state) {
    std::lock_guard<std::mutex> lock(state.output_mutex);
    return state.peer && (state.client_features & NET_FEATURE_COMPACT_STATES);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Queues and broadcasts
// ---------------------------------------------------------------------------------------------

void server_enqueue_message(Player_Network_State_Server &state, const Net_Message &message) {
    MORVANE_ASSERT(app.is_server, "server_enqueue_message called on a client");
    std::lock_guard<std::mutex> lock(state.output_mutex);
    if (!state.peer) return;
    Net_Message copy = message;
    copy.adjust_tick = (s8)(state.tick_adjustment & 0xFF);
    state.tick_adjustment = 0;
    std::vector<Net_Message> &queue = state.output_message_queue;
    if (queue.size() >= SERVER_OUTPUT_QUEUE_LIMIT) {
        // A quarter at once, so a backlog costs one move per many records.
        size_t drop = SERVER_OUTPUT_QUEUE_LIMIT / 4;
        queue.erase(queue.begin(), queue.begin() + (s64)drop);
        server.records_dropped += drop;
    }
    queue.push_back(copy);
}

void server_broadcast_message(const Net_Message &message, const Player_Network_State_Server *skip) {
    for (Player_Network_State_Server *state : server.players)
        if (state != skip) server_enqueue_message(*state, message);
}

// What the thrower's screen showed at `tick`, in ticks behind it (0 when it never said).
static f64 view_ticks_at(Player_Network_State_Server &state, u64 tick) {
    std::lock_guard<std::mutex> lock(state.output_mutex);
    if (!(state.client_features & NET_FEATURE_VIEW_REWIND)) return 0;
    // The throw's own tick, or the nearest the client described (a late input moves a throw).
    for (u64 d = 0; d <= 4; d++)
        for (u64 t : {tick - d, tick + d}) {
            const Net_Message_Input_View &v = state.views[t % 16];
            if (v.tick == t && t != 0) return v.view_ticks;
        }
    return 0;
}

void server_broadcast_snowball_thrown(Player_Network_State_Server *thrower, u32 snowball_id, Vector3 position,
                                      Vector3 velocity) {
    if (thrower) {
        f32 view_ticks = view_ticks_at(*thrower, app.current_tick);
        rewind_set_snowball(snowball_id, app.current_tick, view_ticks);
        // The view came from the network, not from the inputs a demo keeps: the demo keeps it
        // too, so its replay decides the hit as this tick did.
        if (view_ticks != 0) {
            Net_Message view = make_net_message(Net_Message_Type::Input_View);
            view.payload.input_view = {app.current_tick, view_ticks, thrower->player_id};
            demo_record_received(view);
        }
    }
    Net_Message m = make_net_message(Net_Message_Type::Snowball_Thrown);
    m.payload.snowball_thrown.tick = app.current_tick;
    m.payload.snowball_thrown.snowball_id = snowball_id;
    m.payload.snowball_thrown.position = position;
    m.payload.snowball_thrown.velocity = velocity;
    server_broadcast_message(m, thrower);
}

// The match's records: to their players; what is meant for a windowed server's own player goes
// straight into this instance's view of the match.
static void send_match_records() {
    for (const Match_Outgoing &o : server.match_out) {
        if (o.to_player == 0) demo_record_sent(o.message);
        // Knock-outs and falls go to the server's log as the feed shows them.
        if (o.message.type == Net_Message_Type::Match_Event) {
            auto e = match_payload<Net_Message_Match_Event>(o.message);
            auto name = [](u16 id) {
                Match_Server_Player *p = match_find_player(server.match, id);
                return p ? p->name : format_string("Player %u", (unsigned)id);
            };
            if (e.kind == (u8)Match_Event_Kind::Knock_Out)
                log_print("Match: %s knocked out %s", name(e.actor_id).c_str(), name(e.target_id).c_str());
            else if (e.kind == (u8)Match_Event_Kind::Fall)
                log_print("Match: %s fell", name(e.target_id).c_str());
        }
        for (Player_Network_State_Server *state : server.players) {
            if (o.to_player && state->player_id != o.to_player) continue;
            if (o.except_player && state->player_id == o.except_player) continue;
            if (state->player_id == server.host_player_id && server.host_player_id != 0)
                match_client_receive(match_client_view(), o.message, app.total_time);
            else
                server_enqueue_message(*state, o.message);
        }
    }
    server.match_out.clear();
}

void server_broadcast_snowball_hit(u16 throw_player_id, u16 hit_player_id) {
    Net_Message m = make_net_message(Net_Message_Type::Snowball_Hit_Player);
    m.payload.snowball_hit_player.tick = app.current_tick;
    m.payload.snowball_hit_player.throw_player_id = throw_player_id;
    m.payload.snowball_hit_player.hit_player_id = hit_player_id;
    server_broadcast_message(m);
    if (throw_player_id == server.host_player_id && server.host_player_id != 0)
        match_client_receive(match_client_view(), m, app.total_time);
    match_hit(server.match, throw_player_id, hit_player_id, app.current_tick, server.match_out);
    send_match_records();
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Inputs
// ---------------------------------------------------------------------------------------------

void server_receive_input(Player_Network_State_Server &state, const Net_Message_Player_Input &record, u64 current_tick) {
    Player_Input input = record.input;
    if (!std::isfinite(input.delta_view.x) || !std::isfinite(input.delta_view.y)) {
        log_net_fault(state.faults, Net_Fault::Non_Finite_Input, platform_seconds(),
                      "Dropped an input of player %u with a non-finite view change.", (unsigned)state.player_id);
        return;
    }
    if (!player_view_change_is_possible(input)) {
        log_net_fault(state.faults, Net_Fault::Impossible_View_Change, platform_seconds(),
                      "Dropped an input of player %u with a view change no hand can make (%g, %g degrees).",
                      (unsigned)state.player_id, (f64)input.delta_view.x, (f64)input.delta_view.y);
        return;
    }
    // The record's tick decides; the stored copy carries the same tick, whatever the client wrote.
    u64 t = record.tick;
    input.tick = t;
    std::lock_guard<std::mutex> lock(state.output_mutex);
    // A first copy: how early inputs come (a second copy is always later).
    if (state.received_ticks[t % 32] != t) {
        state.input_waits[state.input_wait_next] = (u8)std::min<u64>(t > current_tick ? t - current_tick : 0, 255);
        state.input_wait_next = (state.input_wait_next + 1) % 16;
        state.input_wait_count = std::min(state.input_wait_count + 1, 16u);
    }
    if (t < current_tick + 1) {
        // A late second copy of an input that came in time says nothing about the lead.
        bool copy = (state.client_features & NET_FEATURE_INPUT_COPIES) && state.received_ticks[t % 32] == t;
        if (!copy) state.tick_adjustment = 1;
        // Too late for its own tick, but the newest word of what the player holds: the ticks
        // that repeat the last input repeat this one, as the client's prediction does, instead
        // of an older one (a walk that starts late would otherwise stand still until the
        // client's next periodic input, 21 ticks on).
        if (t > state.last_player_input.tick) state.last_player_input = input;
        return;
    }
    if (t > current_tick + 6) state.tick_adjustment = -1;
    if (t > current_tick + SERVER_INPUT_MAX_TICKS_AHEAD) return; // far future: never kept
    if (state.input_buffer.size() >= SERVER_INPUT_BUFFER_LIMIT) return;
    state.input_buffer.push_back(input);
    state.received_ticks[t % 32] = t;
}

void server_receive_agreement(Player_Network_State_Server &state, const Net_Message &message, u64 current_tick) {
    std::lock_guard<std::mutex> lock(state.output_mutex);
    if (message.type == Net_Message_Type::Net_Features) {
        state.client_features = message.payload.features.features & SERVER_FEATURES;
    } else if (message.type == Net_Message_Type::Input_View) {
        Net_Message_Input_View v = message.payload.input_view;
        if (!(state.client_features & NET_FEATURE_VIEW_REWIND) || !std::isfinite(v.view_ticks)) return;
        // Bounded from now, when the server hears of the throw; of two copies, the first counts.
        v.view_ticks = (f32)rewind_bounded_view(v.view_ticks, (f64)v.tick - (f64)current_tick);
        Net_Message_Input_View &slot = state.views[v.tick % 16];
        if (slot.tick == v.tick && slot.view_ticks >= v.view_ticks) return;
        slot = v;
    } else if (message.type == Net_Message_Type::State_Interval) {
        if (!(state.client_features & NET_FEATURE_VIEW_REWIND)) return;
        state.state_interval_asked = (u8)std::min<u64>(message.payload.state_interval.interval_ticks, SERVER_COMPACT_INTERVAL_TICKS);
    }
}

u64 server_compact_interval(Player_Network_State_Server &state, size_t opponents) {
    std::lock_guard<std::mutex> lock(state.output_mutex);
    if (!state.peer || !(state.client_features & NET_FEATURE_COMPACT_STATES)) return 0;
    if (state.state_interval_asked == 0) return SERVER_COMPACT_INTERVAL_TICKS;
    const u64 per_record = (COMPACT_PAYLOAD_BYTES - COMPACT_HEADER_BYTES) / COMPACT_STATE_BYTES;
    const f64 record_bytes_per_tick = (f64)((opponents + per_record - 1) / per_record) * sizeof(Net_Message) * 64;
    u64 interval = state.state_interval_asked;
    while (interval < SERVER_COMPACT_INTERVAL_TICKS && record_bytes_per_tick / (f64)interval > SERVER_FAST_STATES_BYTES_PER_SECOND) interval++;
    return interval;
}

f64 server_view_limit(Player_Network_State_Server &state) {
    std::lock_guard<std::mutex> lock(state.output_mutex);
    if (state.input_wait_count == 0) return 0;
    u8 least = *std::min_element(state.input_waits, state.input_waits + state.input_wait_count);
    return rewind_bounded_view(REWIND_MAX_TICKS + REWIND_MAX_WAIT_TICKS, least);
}

Player_Input server_take_input_for_tick(Player_Network_State_Server &state, u64 tick) {
    std::lock_guard<std::mutex> lock(state.output_mutex);
    std::vector<Player_Input> &buffer = state.input_buffer;
    for (size_t i = 0; i < buffer.size(); i++)
        if (buffer[i].tick == tick) state.last_player_input = buffer[i];
    // Everything for this tick or earlier is spent: duplicates would otherwise stay forever.
    for (size_t i = 0; i < buffer.size();) {
        if (buffer[i].tick <= tick) {
            buffer[i] = buffer.back();
            buffer.pop_back();
        } else {
            i++;
        }
    }
    return state.last_player_input;
}

static void log_received_input(const Player_Network_State_Server &state, const Net_Message_Player_Input &record) {
    log_section(LOG_SECTION_NETWORK, 0, "Player %u input for tick %llu: %s", (unsigned)state.player_id,
                (unsigned long long)record.tick, describe_player_input(record.input).c_str());
}

// ---------------------------------------------------------------------------------------------
// [SECTION] State broadcast
// ---------------------------------------------------------------------------------------------


static bool state_changed(const Net_Message_Player_State &a, const Net_Message_Player_State &b) {
    return differs(a.position, b.position) || differs(a.rotation.x, b.rotation.x) ||
           differs(a.rotation.y, b.rotation.y) || differs(a.rotation.z, b.rotation.z) ||
           differs(a.rotation.w, b.rotation.w) || differs(a.direction, b.direction) ||
           differs(a.velocity, b.velocity) || differs(a.external_velocity, b.external_velocity) ||
           differs(a.yaw, b.yaw) || differs(a.pitch, b.pitch);
}

void server_broadcast_player_state(Player_1st_Person &player, const Transform &transform, const Player_Input &input) {
    Player_Network_State_Server *state = player.server_state;
    if (!state) return;
    if (player_fell_out(state->last_tick_y, transform.position.y)) {
        match_fall(server.match, state->player_id, app.current_tick, server.match_out);
        send_match_records();
    }
    state->last_tick_y = transform.position.y;
    Net_Message_Player_State s = make_player_state(player, transform, input, app.current_tick, state->player_id);
    rewind_record(s.player_id, s.tick, s.position);
    Compact_State c;
    c.player_id = s.player_id;
    c.position = s.position;
    c.velocity = s.velocity;
    c.external_velocity = s.external_velocity;
    c.yaw = s.yaw;
    c.pitch = s.pitch;
    server.tick_states.push_back(c);
    server.tick_states_tick = s.tick;
    bool changed = app.current_tick - player.last_state_update > 20 || state_changed(s, state->last_state);
    bool owed = state->own_state_owed && compact_client(*state);
    if (!changed && !owed) return;

    Net_Message m = make_net_message(Net_Message_Type::Player_State);
    m.payload.player_state = s;
    if (compact_client(*state) && s.tick % SERVER_OWN_STATE_INTERVAL_TICKS != 0) {
        state->own_state_owed = true;
    } else {
        server_enqueue_message(*state, m);
        state->own_state_owed = false;
    }
    if (!changed) return;
    m.type = Net_Message_Type::Opponent_State;
    for (Player_Network_State_Server *other : server.players)
        if (other != state && !(compact_client(*other))) server_enqueue_message(*other, m);
    state->last_state = s;
    demo_record_state(s);
    player.last_state_update = app.current_tick;
}

void server_end_tick() {
    std::vector<Compact_State> &states = server.tick_states;
    const u64 tick = server.tick_states_tick;
    if (!states.empty()) {
        std::vector<Compact_State> others;
        for (Player_Network_State_Server *client : server.players) {
            u64 interval = server_compact_interval(*client, states.size() - 1);
            if (interval == 0 || tick % interval != 0) continue;
            others.clear();
            for (const Compact_State &c : states)
                if (c.player_id != client->player_id) others.push_back(c);
            for (u32 done = 0; done < others.size();) {
                Net_Message m = make_net_message(Net_Message_Type::Opponent_States);
                done += compact_encode(tick, others.data() + done, (u32)(others.size() - done), m.payload.bytes);
                server_enqueue_message(*client, m);
            }
        }
    }
    states.clear();
    server.ticks_queued.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Joins and leaves (game thread)
// ---------------------------------------------------------------------------------------------

static void offer_features(Player_Network_State_Server &state) {
    Net_Message m = make_net_message(Net_Message_Type::Net_Features);
    m.payload.features.features = SERVER_FEATURES;
    server_enqueue_message(state, m);
    state.features_offered++;
}

// Clients that have not answered hear the offer again, a few times, a second apart.
static void offer_features_again() {
    if (app.current_tick % 64 != 0) return;
    for (Player_Network_State_Server *state : server.players) {
        if (!state->peer || state->features_offered == 0 || state->features_offered >= SERVER_FEATURE_OFFERS) continue;
        bool answered = false;
        {
            std::lock_guard<std::mutex> lock(state->output_mutex);
            answered = state->client_features != 0;
        }
        if (!answered) offer_features(*state);
    }
}

static void handle_join(Player_Network_State_Server *state) {
    Vector3 spawn = demo_spawn_position(state->player_id);
    demo_record_join(state->player_id, spawn);
    Net_Message connect = make_net_message(Net_Message_Type::Game_Connect);
    connect.payload.game_connect.server_tick = app.current_tick;
    connect.payload.game_connect.spawn_position = spawn;
    connect.payload.game_connect.player_id = state->player_id;
    server_enqueue_message(*state, connect);
    offer_features(*state);
    state->player = spawn_player(spawn, state, Network_Role::Server, state->player_id);

    // Everyone already here, at the origin: their next state brings the real position.
    for (Player_Network_State_Server *other : server.players) {
        if (other->player_id == state->player_id) continue;
        Net_Message m = make_net_message(Net_Message_Type::Opponent_Spawn);
        m.payload.opponent_spawn.player_id = other->player_id;
        server_enqueue_message(*state, m);
    }
    Net_Message m = make_net_message(Net_Message_Type::Opponent_Spawn);
    m.payload.opponent_spawn.position = spawn;
    m.payload.opponent_spawn.player_id = state->player_id;
    server_broadcast_message(m, state);
    server.players.push_back(state);
    match_player_joined(server.match, state->player_id, app.current_tick, server.match_out);
    send_match_records();
}

// A name or a chat line from a player still here.
static void handle_match_record(Player_Network_State_Server *state, const Net_Message &m) {
    if (std::find(server.players.begin(), server.players.end(), state) == server.players.end()) return;
    if (m.type == Net_Message_Type::Match_Hello) {
        auto hello = match_payload<Net_Message_Match_Hello>(m);
        match_set_name(server.match, state->player_id, match_text_field(hello.name, sizeof(hello.name)), server.match_out);
        if (Match_Server_Player *p = match_find_player(server.match, state->player_id))
            log_section(LOG_SECTION_NETWORK, 0, "Player %u is called \"%s\"", (unsigned)state->player_id, p->name.c_str());
    } else if (m.type == Net_Message_Type::Match_Chat) {
        auto chat = match_payload<Net_Message_Match_Chat>(m);
        std::string text = match_text_field(chat.text, std::min<size_t>(chat.length, sizeof(chat.text)));
        std::string sent = match_chat(server.match, state->player_id, text, platform_seconds(), server.match_out);
        if (!sent.empty())
            if (Match_Server_Player *p = match_find_player(server.match, state->player_id))
                log_print("Chat: %s: %s", p->name.c_str(), sent.c_str());
    }
    send_match_records();
}

// Everyone back to a spawn point at a new round.
static void respawn_everyone() {
    for (Player_Network_State_Server *state : server.players) {
        Player_1st_Person *player = get_entity(state->player);
        Transform *transform = player ? get_entity(player->transform) : nullptr;
        if (!transform) continue;
        transform->position = demo_spawn_position(state->player_id);
        demo_record_respawn(state->player_id, transform->position);
        player->velocity = {};
        player->external_velocity = {};
        state->last_tick_y = transform->position.y;
    }
}

// The answer a query gets, kept ready once a second for the server thread.
static void publish_query_answer() {
    f64 now = platform_seconds();
    if (now < server.next_query_answer) return;
    server.next_query_answer = now + 1;
    std::vector<Net_Message> records;
    Net_Message_Match_Server_Info info{};
    info.players = (u16)server.match.players.size();
    info.max_players = (u16)match_settings.max_players;
    info.phase = (u8)server.match.phase;
    Net_Message_Match_Round round = match_payload<Net_Message_Match_Round>(match_round_message(server.match, app.current_tick));
    info.seconds_left = round.seconds_left;
    set_match_text_field(info.name, sizeof(info.name), match_settings.server_name);
    set_match_text_field(info.level, sizeof(info.level), loaded_level_name());
    records.push_back(make_match_message(Net_Message_Type::Match_Server_Info, info));
    for (Match_Server_Player &p : server.match.players) {
        records.push_back(match_player_message(p));
        records.push_back(match_score_message(p));
    }
    set_query_answer(std::move(records));
}

// Game thread, each tick: rounds, resends, pings, the query's answer.
static void update_match() {
    for (Player_Network_State_Server *state : server.players) match_set_ping(server.match, state->player_id, state->ping_ms);
    if (match_update(server.match, app.current_tick, server.match_out)) {
        respawn_everyone();
        log_print("Round %u begins", (unsigned)server.match.round_number);
    }
    send_match_records();
    publish_query_answer();
}

void server_host_chat(std::string_view text) {
    if (server.host_player_id == 0) return;
    std::string sent = match_chat(server.match, server.host_player_id, text, platform_seconds(), server.match_out);
    if (!sent.empty())
        if (Match_Server_Player *p = match_find_player(server.match, server.host_player_id))
            log_print("Chat: %s: %s", p->name.c_str(), sent.c_str());
    send_match_records();
}

static bool entity_is_created(Generic_Entity_Reference ref) {
    return ref.id < entity_store.entity_slots.size() && entity_store.entity_slots[ref.id].occupied &&
           entity_store.entity_slots[ref.id].gen == ref.gen;
}

// False while the player's entity is still waiting to be created (then it is tried again).
static bool handle_leave(Player_Network_State_Server *state) {
    if (!is_null(state->player) && !entity_is_created(state->player) && get_entity(state->player)) return false;
    server.players.erase(std::remove(server.players.begin(), server.players.end(), state), server.players.end());
    if (Player_1st_Person *player = get_entity(state->player)) {
        Entity_Reference<Transform> transform = player->transform;
        destroy_entity(state->player);
        destroy_entity(transform);
    }
    match_player_left(server.match, state->player_id, server.match_out);
    send_match_records();
    rewind_forget_player(state->player_id);
    Net_Message m = make_net_message(Net_Message_Type::Opponent_Leave);
    m.payload.opponent_leave.player_id = state->player_id;
    server_broadcast_message(m);
    log_section(LOG_SECTION_NETWORK, 0, "Removed player %u", (unsigned)state->player_id);
    demo_record_leave(state->player_id);
    server_release_player_id(state->player_id);
    delete state;
    return true;
}

void server_update() {
    std::vector<Server_Event> events;
    {
        std::lock_guard<std::mutex> lock(server.inbox_mutex);
        events.swap(server.inbox);
    }
    std::vector<Player_Network_State_Server *> waiting;
    waiting.swap(server.leaving);
    for (Player_Network_State_Server *state : waiting)
        if (!handle_leave(state)) server.leaving.push_back(state);
    for (const Server_Event &e : events) {
        switch (e.kind) {
        case Server_Event::Joined: handle_join(e.state); break;
        case Server_Event::Left:
            if (!handle_leave(e.state)) server.leaving.push_back(e.state);
            break;
        case Server_Event::Record: handle_match_record(e.state, e.record); break;
        }
    }
}

static void send_view_limits() {
    if (app.current_tick % SERVER_VIEW_LIMIT_INTERVAL_TICKS != 0) return;
    for (Player_Network_State_Server *state : server.players) {
        if (!state->peer) continue;
        {
            std::lock_guard<std::mutex> lock(state->output_mutex);
            if (!(state->client_features & NET_FEATURE_VIEW_REWIND)) continue;
        }
        f64 limit = server_view_limit(*state);
        if (limit <= 0) continue;
        Net_Message m = make_net_message(Net_Message_Type::View_Limit);
        m.payload.view_limit.view_ticks = (f32)limit;
        server_enqueue_message(*state, m);
    }
}

void server_begin_tick() {
    network_publish_tick(app.current_tick);
    server_update();
    update_match();
    offer_features_again();
    send_view_limits();
}

void server_hand_over(Player_Network_State_Server *state, bool joined) {
    std::lock_guard<std::mutex> lock(server.inbox_mutex);
    server.inbox.push_back({joined ? Server_Event::Joined : Server_Event::Left, state, {}});
}

const std::vector<Player_Network_State_Server *> &server_players() { return server.players; }

void server_replace_players(std::vector<Player_Network_State_Server *> players) { server.players = std::move(players); }

Match_Server &server_match() { return server.match; }

Player_Network_State_Server *server_create_host_state() {
    auto *state = new Player_Network_State_Server;
    state->player_id = server_acquire_player_id();
    server.players.push_back(state);
    server.accepted_players++;
    server.host_player_id = state->player_id;
    match_client_reset(match_client_view());
    match_client_view().local_id = state->player_id;
    match_player_joined(server.match, state->player_id, app.current_tick, server.match_out);
    match_set_name(server.match, state->player_id, match_settings.name, server.match_out);
    send_match_records();
    return state;
}

void server_begin_run() {
    server.bound_port = 0;
    server.bytes_sent = 0;
    server.records_dropped = 0;
    {
        std::lock_guard<std::mutex> lock(server.ids_mutex);
        server.next_player_id = 1;
        server.ids_in_use.assign(65536, false);
    }
    server.accepted_players = 0;
    server.host_player_id = 0;
    server.next_query_answer = 0;
    server.match_out.clear();
    match_server_begin(server.match, (u64)match_settings.round_minutes * 60 * 64, app.current_tick);
    // The round's length, for a replay of the demo (the replaying program's own setting may differ).
    demo_record_sent(match_round_message(server.match, app.current_tick));
    match_client_reset(match_client_view());
    set_query_answer({});
    server.tick_states.clear();
    rewind_clear();
    player_module.log_server_throws = network_settings.verbose;
}

void server_end_run() {
    // The thread has ended: nothing else touches the states now. A state can be in several of
    // these lists (joined and left within one frame); each is freed once.
    std::vector<Player_Network_State_Server *> states = server.players;
    auto add = [&](Player_Network_State_Server *s) {
        if (std::find(states.begin(), states.end(), s) == states.end()) states.push_back(s);
    };
    for (Player_Network_State_Server *s : server.leaving) add(s);
    for (const Server_Event &e : server.inbox) add(e.state);
    for (Player_Network_State_Server *s : states) {
        if (Player_1st_Person *player = get_entity(s->player)) player->server_state = nullptr;
        delete s;
    }
    server.inbox.clear();
    server.players.clear();
    server.leaving.clear();
}

s64 server_player_count() { return (s64)server.players.size(); }
u16 server_bound_port() { return server.bound_port; }
u64 server_bytes_sent() { return server.bytes_sent; }
u64 server_enet_queued_commands() { return server.enet_queued_commands; }
u64 server_records_dropped() { return server.records_dropped; }

// Commands ENet holds for all peers: what the host keeps waiting when clients fall behind.
static void sample_queues(ENetHost *host) {
    f64 now = platform_seconds();
    if (now < server.next_queue_sample) return;
    server.next_queue_sample = now + 1;
    u64 total = 0;
    for (size_t i = 0; i < host->peerCount; i++) {
        ENetPeer *peer = &host->peers[i];
        if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
        total += enet_list_size(&peer->outgoingCommands) + enet_list_size(&peer->sentReliableCommands) +
                 enet_list_size(&peer->sentUnreliableCommands) + enet_list_size(&peer->dispatchedCommands);
    }
    server.enet_queued_commands = total;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Server thread
// ---------------------------------------------------------------------------------------------

// Sent reliably, so a refusal or a goodbye arrives before the disconnection it explains.
static void send_reliable(ENetPeer *peer, const Net_Message &message) {
    ENetPacket *packet = enet_packet_create(&message, sizeof(Net_Message), ENET_PACKET_FLAG_RELIABLE);
    if (packet && enet_peer_send(peer, 0, packet) < 0) enet_packet_destroy(packet);
}

// A peer that only asks what the server is: the answer, then it is let go.
static void answer_query(ENetPeer *peer) {
    for (const Net_Message &m : query_answer()) send_reliable(peer, m);
    enet_peer_disconnect_later(peer, 0);
}

// A refusal the client can show: the notice record (our clients), then the disconnection
// carrying the same reason as its data.
static void refuse(ENetPeer *peer, Match_Notice_Kind kind) {
    log_section(LOG_SECTION_NETWORK, 0, "Refused %s: %s", net_address_text(peer->address).c_str(), match_notice_text(kind));
    send_reliable(peer, make_match_notice(kind));
    enet_peer_disconnect_later(peer, (u32)kind);
}

static s64 connections_from(ENetHost *host, const ENetAddress &address) {
    s64 n = 0;
    for (size_t i = 0; i < host->peerCount; i++) {
        const ENetPeer &p = host->peers[i];
        if (p.state == ENET_PEER_STATE_CONNECTED && p.data && p.address.host == address.host) n++;
    }
    return n;
}

static void on_connect(ENetPeer *peer) {
    peer->data = nullptr;
    if (peer->eventData == MATCH_QUERY_CONNECT_DATA) {
        answer_query(peer);
        return;
    }
    if (server.accepted_players >= match_settings.max_players) return refuse(peer, Match_Notice_Kind::Server_Full);
    if (connections_from(server.host, peer->address) >= match_settings.max_per_address)
        return refuse(peer, Match_Notice_Kind::Address_Limit);
    log_section(LOG_SECTION_NETWORK, 0, "Client connected.");
    u16 id = server_acquire_player_id();
    if (id == 0) { // cannot happen below 65535 players; the peer limit is far lower
        log_section(LOG_SECTION_NETWORK, LOG_ERROR, "No free player id; refused a client.");
        enet_peer_disconnect_now(peer, 0);
        return;
    }
    auto *state = new Player_Network_State_Server;
    state->peer = peer;
    state->player_id = id;
    state->connected_at = platform_seconds();
    peer->data = state;
    server.accepted_players++;
    server_hand_over(state, true);
}

static void on_disconnect(ENetPeer *peer) {
    // ENet 1.3 reports a time-out as a disconnect too.
    log_section(LOG_SECTION_NETWORK, 0, "Client disconnected: %s", net_address_text(peer->address).c_str());
    auto *state = (Player_Network_State_Server *)peer->data;
    peer->data = nullptr;
    if (!state) return;
    server.accepted_players--;
    {
        std::lock_guard<std::mutex> lock(state->output_mutex);
        state->peer = nullptr;
        std::vector<Net_Message>().swap(state->output_message_queue);
        std::vector<Player_Input>().swap(state->input_buffer);
    }
    std::lock_guard<std::mutex> lock(server.inbox_mutex);
    server.inbox.push_back({Server_Event::Left, state, {}});
}

// Names and chat lines go to the game thread, a few at most per player and pass: a flood is
// dropped here, before it costs anything.
static void receive_match_record(Player_Network_State_Server *state, const Net_Message &message) {
    f64 now = platform_seconds();
    if (now - state->record_window_start > 1) {
        state->record_window_start = now;
        state->records_in_window = 0;
    }
    if (++state->records_in_window > 8) return;
    std::lock_guard<std::mutex> lock(server.inbox_mutex);
    server.inbox.push_back({Server_Event::Record, state, message});
}

void server_receive_record(Player_Network_State_Server &state, const Net_Message &message, u64 current_tick) {
    if (message.type == Net_Message_Type::Match_Hello || message.type == Net_Message_Type::Match_Chat) {
        state.started_playing = true;
        receive_match_record(&state, message);
        return;
    }
    if (message.type == Net_Message_Type::Net_Features || message.type == Net_Message_Type::Input_View ||
        message.type == Net_Message_Type::State_Interval) {
        server_receive_agreement(state, message, current_tick);
        return;
    }
    if (message.type != Net_Message_Type::Player_Input) return;
    state.started_playing = true;
    if (network_settings.verbose) log_received_input(state, message.payload.player_input);
    server_receive_input(state, message.payload.player_input, current_tick);
}

static void on_receive(ENetPeer *peer, const Net_Message &message) {
    auto *state = (Player_Network_State_Server *)peer->data;
    if (state) server_receive_record(*state, message, network_published_tick());
}

// A peer that joined but never sent an input (a client built from nothing but this server's
// hopes, or a slot taken and held) is let go after a few seconds; its slot frees.
static void drop_peers_that_never_play(ENetHost *host) {
    f64 now = platform_seconds();
    for (size_t i = 0; i < host->peerCount; i++) {
        ENetPeer *peer = &host->peers[i];
        auto *state = (Player_Network_State_Server *)peer->data;
        if (peer->state != ENET_PEER_STATE_CONNECTED || !state) continue;
        state->ping_ms = (u16)std::min<u32>(peer->roundTripTime, 65535);
        if (state->started_playing || now - state->connected_at < match_settings.join_seconds) continue;
        log_section(LOG_SECTION_NETWORK, 0, "Dropped %s: nothing received within %g s of joining",
                    net_address_text(peer->address).c_str(), match_settings.join_seconds);
        state->started_playing = true; // once
        send_reliable(peer, make_match_notice(Match_Notice_Kind::Join_Timeout));
        enet_peer_disconnect_later(peer, (u32)Match_Notice_Kind::Join_Timeout);
    }
}

static void flush_peers(ENetHost *host) {
    // Once the game thread has queued a whole tick (or, for what is queued between ticks, after
    // a while): handing over a half-queued tick would send its records in two datagrams.
    u64 queued = server.ticks_queued.load(std::memory_order_acquire);
    f64 now = platform_seconds();
    if (queued == server.ticks_flushed && now - server.last_flush < SERVER_FLUSH_WAIT_SECONDS) return;
    server.ticks_flushed = queued;
    server.last_flush = now;
    for (size_t i = 0; i < host->peerCount; i++) {
        ENetPeer *peer = &host->peers[i];
        if (peer->state != ENET_PEER_STATE_CONNECTED) continue;
        auto *state = (Player_Network_State_Server *)peer->data;
        MORVANE_ASSERT(state, "There be dragons!");
        MORVANE_ASSERT(state->peer == peer, "Also some dragons!");
        std::lock_guard<std::mutex> lock(state->output_mutex);
        if (!state->output_message_queue.empty())
            send_net_messages(peer, state->output_message_queue, state->client_features & NET_FEATURE_RECORD_BATCHES);
    }
    enet_host_flush(host);
}

// Clients hear the server leave instead of waiting for a time-out.
static void disconnect_everyone(ENetHost *host) {
    bool any = false;
    for (size_t i = 0; i < host->peerCount; i++) {
        if (host->peers[i].state != ENET_PEER_STATE_CONNECTED) continue;
        send_reliable(&host->peers[i], make_match_notice(Match_Notice_Kind::Server_Closing));
        any = true;
    }
    // The notice leaves now; the disconnection carries the same reason, even to a client that
    // does not answer before the server is gone.
    enet_host_flush(host);
    for (size_t i = 0; i < host->peerCount; i++)
        if (host->peers[i].state == ENET_PEER_STATE_CONNECTED)
            enet_peer_disconnect(&host->peers[i], (u32)Match_Notice_Kind::Server_Closing);
    if (any) log_section(LOG_SECTION_NETWORK, 0, "Telling the clients the server is closing");
    if (!any) return;
    f64 end = platform_seconds() + 0.5;
    Net_Event_Handlers handlers;
    handlers.disconnect = on_disconnect;
    while (platform_seconds() < end) {
        net_service(host, 10, handlers);
        bool connected = false;
        for (size_t i = 0; i < host->peerCount; i++)
            if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED && host->peers[i].state != ENET_PEER_STATE_ZOMBIE)
                connected = true;
        if (!connected) break;
    }
}

void server_thread() {
    ENetAddress address;
    address.host = parse_net_address(app.server_address);
    address.port = app.server_port;
    server.host = net_create_host(&address, NET_SERVER_PEER_LIMIT, NET_SERVER_MAXIMUM_WAITING_DATA);
    if (!server.host) {
        log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Could not create server.");
        return;
    }
    server.bound_port = server.host->address.port;
    log_section(LOG_SECTION_NETWORK, 0, "Listening for connections on %s\n", net_address_text(server.host->address).c_str());

    Net_Event_Handlers handlers;
    handlers.connect = on_connect;
    handlers.disconnect = on_disconnect;
    handlers.receive = on_receive;
    // An idle server keeps listening: only the stop request ends it.
    bool failure_logged = false;
    while (!network_stop_requested()) {
        if (!net_service(server.host, NET_SERVICE_TIMEOUT_MS, handlers)) {
            if (!failure_logged) log_section(LOG_SECTION_NETWORK, LOG_ERROR, "Servicing the host failed.");
            failure_logged = true;
            platform_sleep_seconds(0.01);
        }
        flush_peers(server.host);
        drop_peers_that_never_play(server.host);
        sample_queues(server.host);
        // ENet's counter is 32 bits: take it as a difference and reset it.
        server.bytes_sent += server.host->totalSentData;
        server.host->totalSentData = 0;
        reset_temporary_storage();
    }
    disconnect_everyone(server.host);
    enet_host_destroy(server.host);
    server.host = nullptr;
    log_section(LOG_SECTION_NETWORK, 0, "Server thread finished");
}
