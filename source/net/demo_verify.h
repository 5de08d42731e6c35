// demo_verify: --verify. Re-simulates a server's demo through the server's own tick (the
// session's entity tick, the server's input taking, state broadcast, joins and leaves), fed
// from the demo instead of the network, and compares every player state the server sent with
// the one the recording kept: a digest per state, the whole state at each keyframe. No window,
// no GPU, no sound, no socket. Called by the program's entry, the playback window (which
// replays the same way) and the tests.
#pragma once

#include <deque>
#include <string>

#include "game/rewind.h"
#include "net/demo.h"
#include "net/match.h"
#include "net/session.h"
#include "world/entity.h"

struct Demo_Verify_Result {
    bool ok = false;
    u64 ticks = 0;   // ticks simulated
    u64 players = 0; // players that joined
    // The first difference (when !ok and the file was good).
    u64 tick = 0;
    u16 player_id = 0;
    std::string field;
    std::string message; // the one line --verify prints
};

// The demo must be a server's; `demo` as read_demo accepted it.
Demo_Verify_Result verify_demo(const Demo &demo);
// Reads, verifies and prints; the process exit code (DEMO_EXIT_*).
int run_demo_verify(const std::string &path);

// ---------------------------------------------------------------------------------------------
// Replaying a server demo tick by tick (shared with the playback window)
// ---------------------------------------------------------------------------------------------

// A server's demo replays through the server's tick; a client's through the client's: the
// records it received (its own states for its reconciliation, the opponents' for drawing them)
// and its own inputs. Snapshots exist for a server's replay only.
struct Demo_Replayer {
    const Demo *demo = nullptr;
    Demo_Role role = Demo_Role::Server;
    Player_Input local_input; // a client's: what its own player's tick used
    Demo_Cursor cursor;
    Demo_Event next;       // the first event not yet applied
    bool has_next = false;
    std::vector<Demo_Event> expected; // states the recording kept for the tick just run
    std::vector<Net_Message> records; // match records the server sent in the tick just run
};

// Loads the demo's level into the store and starts a server's (or a client's) run without
// network.
bool demo_replay_start(Demo_Replayer &replayer, const Demo &demo, std::string *message);
// Applies the events of current_tick, runs that tick through the server's code and advances
// current_tick; `expected` and demo_replay.sent_states then hold the recorded and the
// re-simulated states of the tick, `records` the match records the recording kept for it,
// `output` what the tick asks to be heard. False once the
// demo has no more ticks.
bool demo_replay_tick(Demo_Replayer &replayer, Session_Tick_Output *output = nullptr);
// Ends the run: frees the states, leaves the store to the caller (free_level_memory and
// clear_entity_store before a new start).
void demo_replay_stop(Demo_Replayer &replayer);

// Everything a replay's next ticks depend on, kept so a viewer can jump back without
// re-simulating from the start. Brushes are shared with the live store (a match never changes
// them), so a snapshot costs the dynamic entities and the players' server records.
struct Demo_Replay_Snapshot {
    u64 tick = 0;
    std::vector<Slot> slots;
    std::deque<Create_Entity> pending;
    struct Player {
        u16 player_id = 0;
        Net_Message_Player_State last_state;
        Player_Input last_player_input;
        Entity_Reference<Player_1st_Person> player;
    };
    std::vector<Player> players;
    Vector3 respawn_position;
    Match_Server match;
    Rewind_State rewind; // the bodies of the ticks before, for hits decided as the thrower saw them
    Demo_Cursor cursor;
    Demo_Event next;
    bool has_next = false;
};
void demo_replay_save(const Demo_Replayer &replayer, Demo_Replay_Snapshot &snapshot);
void demo_replay_restore(Demo_Replayer &replayer, const Demo_Replay_Snapshot &snapshot);
