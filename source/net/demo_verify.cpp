// demo_verify: replaying a server demo through the server's tick, and --verify.

#include "net/demo_verify.h"

#include <algorithm>
#include <cmath>

#include "core/app_state.h"
#include "core/log.h"
#include "game/emitters.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/client.h"
#include "net/demo_record.h"
#include "net/server.h"
#include "net/session.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"

// ---------------------------------------------------------------------------------------------
// Replaying
// ---------------------------------------------------------------------------------------------

bool demo_replay_start(Demo_Replayer &r, const Demo &demo, std::string *message) {
    // Resetting the whole replayer drops any cursor, lookahead or expectations left from an
    // earlier replay.
    r = Demo_Replayer{};
    r.demo = &demo;
    r.role = demo.header.role;
    // Checked before any app state changes, so a mismatched demo leaves the program as it was.
    if (demo_level_hash(demo.level_files) != demo.header.level_hash) {
        if (message) *message = "its level does not match the level hash of its header";
        return false;
    }
    app.is_server = r.role == Demo_Role::Server;
    app.app_mode = App_Mode::Game;
    // The clock starts at the header's start tick, because events before the first tick delta
    // belong to that tick.
    app.current_tick = demo.header.start_tick;
    app.tick_accumulator = 0;
    load_level_from_files(demo.header.level_name, demo.level_files);
    demo_replay = Demo_Replay{};
    // While active, demo_record_state collects states instead of writing them, demo_record_begin
    // records nothing and demo_spawn_position reads the recorded points.
    demo_replay.active = true;
    begin_player_game_run();
    clear_snowball_table();
    if (r.role == Demo_Role::Server) server_begin_run();
    else client_begin_run();
    demo_cursor_start(demo, r.cursor);
    // Primes one event of lookahead: `next` is always the event not yet applied, and has_next is
    // false for a demo without events.
    r.has_next = demo_next_event(demo, r.cursor, r.next);
    return true;
}

// A linear search over the server's players; null for an id that is not among them.
static Player_Network_State_Server *state_of(u16 player_id) {
    for (Player_Network_State_Server *s : server_players())
        if (s->player_id == player_id) return s;
    return nullptr;
}

// Applies one server-demo event before the tick it belongs to runs.
static void apply_event(Demo_Replayer &r, const Demo_Event &e) {
    switch (e.type) {
    case Demo_Event_Type::Join: {
        // As the server thread hands a new client over; the game thread then takes it in.
        auto *state = new Player_Network_State_Server;
        state->player_id = e.player_id;
        // Stored before the hand-over so the spawn choice made while the join is taken in finds
        // the recorded point.
        demo_replay.spawns[e.player_id] = e.position;
        server_hand_over(state, true);
        // The join is taken in at once, so an Input event later in the same tick finds the player
        // through state_of.
        server_update();
        break;
    }
    case Demo_Event_Type::Leave:
        // A Leave for a player who is not there is skipped.
        if (Player_Network_State_Server *state = state_of(e.player_id)) {
            server_hand_over(state, false);
            server_update();
        }
        break;
    case Demo_Event_Type::Input:
        // What the server's input taking returns when nothing new arrived for the tick.
        if (Player_Network_State_Server *state = state_of(e.player_id)) {
            // The mutex guards last_player_input, which the network thread writes in a live run.
            std::lock_guard<std::mutex> lock(state->output_mutex);
            state->last_player_input = e.input;
        }
        break;
    case Demo_Event_Type::Creations: apply_pending_creations(); break;
    case Demo_Event_Type::State:
    // Not applied: these are what the server sent at this tick, checked against the re-simulation
    // by compare_tick after session_tick.
    case Demo_Event_Type::Keyframe: r.expected.push_back(e); break;
    case Demo_Event_Type::Respawn: demo_replay.spawns[e.player_id] = e.position; break;
    case Demo_Event_Type::Record:
        // The view a throw of this tick was decided with (a server's demo keeps it at the throw).
        if (e.record.type == Net_Message_Type::Input_View) {
            const Net_Message_Input_View &v = e.record.payload.input_view;
            if (Player_Network_State_Server *state = state_of(v.player_id)) {
                std::lock_guard<std::mutex> lock(state->output_mutex);
                state->client_features |= NET_FEATURE_VIEW_REWIND;
                // Views are kept in a ring of 16 by tick, e.g. a view for tick 35 lands in slot 3;
                // the feature flag makes the server use them.
                state->views[v.tick % 16] = v;
            }
            break;
        }
        // The round the recording server started with: its length, whatever this program's setting.
        if (e.tick == r.demo->header.start_tick && e.record.type == Net_Message_Type::Match_Round) {
            auto round = match_payload<Net_Message_Match_Round>(e.record);
            // Only round 1 at the start tick, with seconds in a sane range, sets the length: 30
            // seconds become llround(30 × 64) = 1920 ticks.
            if (round.round_number == 1 && round.round_seconds >= 0 && round.round_seconds < 1e7f)
                match_server_begin(server_match(), (u64)std::llround((f64)round.round_seconds * DEMO_TICK_RATE), e.tick);
        }
        // Every record except an Input_View is collected for this tick's output.
        r.records.push_back(e.record);
        break;
    case Demo_Event_Type::Tick: break;
    }
}

// A client's events up to now: records as its network thread took them in, its own input, the
// moments its frames put new entities (itself, opponents, snowballs) into the store.
static void apply_client_events(Demo_Replayer &r) {
    // Uses <= rather than ==, because a client's clock can jump forward and the events at the
    // skipped ticks must still be applied, in order.
    while (r.has_next && r.next.tick <= app.current_tick) {
        const Demo_Event &e = r.next;
        if (e.type == Demo_Event_Type::Record) {
            client_receive(e.record);
            // Every record goes to the client, but only match records are kept for the viewer.
            if (client_is_match_record(e.record.type)) r.records.push_back(e.record);
        } else if (e.type == Demo_Event_Type::Input) {
            // Kept until the next Input event, since an input is recorded only when it changes.
            r.local_input = e.input;
        } else if (e.type == Demo_Event_Type::Creations) {
            apply_pending_creations();
        }
        r.has_next = demo_next_event(*r.demo, r.cursor, r.next);
    }
}

static bool client_replay_tick(Demo_Replayer &r, Session_Tick_Output *output) {
    r.records.clear();
    apply_client_events(r);
    // The server's Game_Connect sets the client's clock: what the demo holds next is at the new ticks.
    u64 before = app.current_tick;
    client_update();
    // When the clock jumped, for example from 0 to 500, the events up to tick 500 are applied and
    // the client updates once more on them.
    if (app.current_tick != before) {
        apply_client_events(r);
        client_update();
    }
    Session_Tick_Output out = session_tick(r.local_input);
    if (output) *output = std::move(out);
    // Nobody is there to send to.
    if (Player_Network_State_Client *local = client_local_state()) {
        std::lock_guard<std::mutex> lock(local->output_mutex);
        // The outgoing queue is emptied each tick so it does not grow through the replay.
        local->output_message_queue.clear();
    }
    client_smooth_view(TICK_DURATION);
    app.current_tick += 1;
    return true;
}

bool demo_replay_tick(Demo_Replayer &r, Session_Tick_Output *output) {
    // last_tick is the first tick not in the demo, so the replay stops at it; false too when no
    // demo was started.
    if (!r.demo || app.current_tick >= r.demo->last_tick) return false;
    if (r.role == Demo_Role::Client) return client_replay_tick(r, output);
    r.expected.clear();
    r.records.clear();
    // Cleared so compare_tick sees only what this tick expected and sent.
    demo_replay.sent_states.clear();
    // Only events of exactly this tick are applied: the server's clock moves by one per call, so
    // none are skipped.
    while (r.has_next && r.next.tick == app.current_tick) {
        apply_event(r, r.next);
        r.has_next = demo_next_event(*r.demo, r.cursor, r.next);
    }
    // The server gets no local input; each player's input comes from last_player_input, set by
    // Input events.
    Session_Tick_Output out = session_tick(Player_Input{});
    if (output) *output = std::move(out);
    app.current_tick += 1;
    return true;
}

// Copies everything a seek needs to return to this tick, including the cursor and its lookahead so
// the replay resumes at the same event.
void demo_replay_save(const Demo_Replayer &r, Demo_Replay_Snapshot &snapshot) {
    snapshot.tick = app.current_tick;
    snapshot.slots = entity_store.entity_slots;
    {
        std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
        // Copied under the creation lock, as pending creations are read elsewhere under it.
        snapshot.pending = entity_store.pending_creations;
    }
    snapshot.players.clear();
    for (Player_Network_State_Server *s : server_players())
        snapshot.players.push_back({s->player_id, s->last_state, s->last_player_input, s->player});
    {
        std::lock_guard<std::mutex> lock(player_module.spawn_mutex);
        snapshot.respawn_position = player_module.respawn_position;
    }
    snapshot.match = server_match();
    snapshot.rewind = rewind_save();
    snapshot.cursor = r.cursor;
    snapshot.next = r.next;
    snapshot.has_next = r.has_next;
}

void demo_replay_restore(Demo_Replayer &r, const Demo_Replay_Snapshot &snapshot) {
    // The players' records are made anew; the restored entities point at the new ones.
    for (Player_Network_State_Server *s : server_players()) delete s;
    entity_store.entity_slots = snapshot.slots;
    {
        std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
        entity_store.pending_creations = snapshot.pending;
        // The slot vector was replaced, so the free-slot hint starts over from the first slot.
        entity_store.next_free_hint = 0;
    }
    entity_store.brush_version++;
    std::vector<Player_Network_State_Server *> players;
    for (const Demo_Replay_Snapshot::Player &saved : snapshot.players) {
        auto *state = new Player_Network_State_Server;
        state->player_id = saved.player_id;
        state->last_state = saved.last_state;
        state->last_player_input = saved.last_player_input;
        state->player = saved.player;
        // A player whose entity no longer resolves keeps its record but no entity link.
        if (Player_1st_Person *p = get_entity(saved.player)) p->server_state = state;
        players.push_back(state);
    }
    server_replace_players(std::move(players));
    {
        std::lock_guard<std::mutex> lock(player_module.spawn_mutex);
        player_module.respawn_position = snapshot.respawn_position;
    }
    server_match() = snapshot.match;
    rewind_restore(snapshot.rewind);
    r.cursor = snapshot.cursor;
    r.next = snapshot.next;
    r.has_next = snapshot.has_next;
    // The clock is restored last, to the tick the snapshot was taken at.
    app.current_tick = snapshot.tick;
}

void demo_replay_stop(Demo_Replayer &r) {
    // Ends the kind of run demo_replay_start began for the demo's role.
    if (r.role == Demo_Role::Client) client_end_run();
    else server_end_run();
    release_game_emitters(); // as a game run ends: the particles its emitters took
    demo_replay = Demo_Replay{};
    // Both are reset so recording and spawn picking work normally again and no pointer into the
    // demo is left.
    r = Demo_Replayer{};
}

// ---------------------------------------------------------------------------------------------
// Verifying
// ---------------------------------------------------------------------------------------------

// The first disagreement between what the recording kept and what the re-simulation sent.
static bool compare_tick(const Demo_Replayer &r, u64 tick, Demo_Verify_Result &result) {
    const std::vector<Net_Message_Player_State> &sent = demo_replay.sent_states;
    auto fail = [&](u16 player_id, std::string field, std::string detail) {
        result.ok = false;
        result.tick = tick;
        result.player_id = player_id;
        result.field = field;
        result.message = format_string("differs at tick %llu, player %u, %s", (unsigned long long)tick,
                                       (unsigned)player_id, detail.c_str());
        return false;
    };
    // Two passes: each expected state needs a sent state of the same player, then each sent state
    // must have been expected.
    for (const Demo_Event &e : r.expected) {
        auto found = std::find_if(sent.begin(), sent.end(),
                                  [&](const Net_Message_Player_State &s) { return s.player_id == e.player_id; });
        // find_if takes the first state sent for the player.
        if (found == sent.end())
            return fail(e.player_id, "state", "state: the server sent one, the re-simulation none (nothing changed)");
        if (e.type == Demo_Event_Type::Keyframe) {
            std::string difference = demo_state_difference(e.state, *found);
            if (!difference.empty())
                return fail(e.player_id, difference.substr(0, difference.find(':')), difference);
        } else {
            // The digest is made with the demo's own format version, so version 1 files are
            // compared by CRC-32.
            u32 digest = demo_state_digest(*found, r.demo->format_version);
            if (digest != e.digest) {
                std::string fields = demo_digest_difference(e.digest, digest);
                // The first listed field is kept, e.g. "position, velocity" gives "position".
                return fail(e.player_id, fields.substr(0, fields.find(',')), fields + " (by digest)");
            }
        }
    }
    for (const Net_Message_Player_State &s : sent) {
        bool recorded = std::any_of(r.expected.begin(), r.expected.end(),
                                    [&](const Demo_Event &e) { return e.player_id == s.player_id; });
        if (!recorded) return fail(s.player_id, "state", "state: the re-simulation sent one, the server none");
    }
    return true;
}

Demo_Verify_Result verify_demo(const Demo &demo) {
    Demo_Verify_Result result;
    if (demo.header.role != Demo_Role::Server) {
        // Returned with ok false, no ticks and no field, which run_demo_verify reports as a bad
        // file.
        result.message = "it is a client's demo: only a server's demo holds every input";
        return result;
    }
    Demo_Replayer r;
    std::string message;
    if (!demo_replay_start(r, demo, &message)) {
        result.message = message;
        return result;
    }
    result.ok = true;
    // Stops at the first disagreement, since compare_tick clears ok, or at the demo's end.
    while (result.ok) {
        // Taken before demo_replay_tick advances the clock: the comparison is for the tick just
        // simulated.
        u64 tick = app.current_tick;
        if (!demo_replay_tick(r)) break;
        result.ticks++;
        compare_tick(r, tick, result);
        // Per-tick scratch memory and debug messages are dropped so they do not pile up over a
        // long demo.
        reset_temporary_storage();
        app.debug_messages.clear();
    }
    result.players = demo.players.size();
    if (result.ok)
        result.message = format_string("verified %llu ticks, %llu players", (unsigned long long)result.ticks,
                                       (unsigned long long)result.players);
    demo_replay_stop(r);
    // The replay's level goes with it.
    free_level_memory();
    clear_entity_store();
    return result;
}

int run_demo_verify(const std::string &path) {
    Demo demo;
    std::string message;
    Demo_Error error = read_demo_file(path, demo, &message);
    if (error != Demo_Error::None) {
        log_error("Cannot verify %s: %s.", path.c_str(), message.c_str());
        return DEMO_EXIT_BAD_FILE;
    }
    // A demo cut short is still verified, up to the tick after its last event.
    if (!demo.ended)
        log_print("%s has no end mark (its recorder was stopped): verifying up to tick %llu.", path.c_str(),
                  (unsigned long long)demo.last_tick);
    f64 start = platform_seconds();
    Demo_Verify_Result result = verify_demo(demo);
    f64 seconds = platform_seconds() - start;
    if (result.ok) {
        log_print("%s", result.message.c_str());
        // Ticks become seconds at 64 per second: 6400 ticks are 100 s, and verified in 2 s that
        // prints 50x.
        f64 match_seconds = (f64)result.ticks / DEMO_TICK_RATE;
        log_print("(%.1f s of play in %.2f s: %.0fx real time)", match_seconds, seconds,
                  seconds > 0 ? match_seconds / seconds : 0.0);
        return DEMO_EXIT_OK;
    }
    // A failure with no ticks and no field happened before any tick ran (a client's demo, a level
    // that fails its hash), so it counts as a bad file; any other failure is a disagreement.
    if (result.ticks == 0 && result.field.empty()) {
        log_error("Cannot verify %s: %s.", path.c_str(), result.message.c_str());
        return DEMO_EXIT_BAD_FILE;
    }
    log_error("%s", result.message.c_str());
    return DEMO_EXIT_DIFFERENT;
}
