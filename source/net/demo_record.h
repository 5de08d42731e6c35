// demo_record: the demo settings and the recording of a game run. A server records the level it
// starts with, every join (with the spawn point it chose) and leave, the input each player's
// tick used, the moments pending entities came into the store, and a digest of every player
// state it sent; a client records the records it received and its own inputs. The same calls
// serve a replay (--verify, --play): then nothing is written, the spawn points come from the
// demo and the states the server code sends are kept for comparison.
// Called by server, client and session (game thread only), and by demo_verify and the
// playback window.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "net/demo.h"

struct Demo_Settings {
    std::string record_path; // --record FILE
    std::string play_path;   // --play FILE
    std::string verify_path; // --verify FILE
    u32 record_format_version = DEMO_FORMAT_VERSION; // older formats only to test that they still verify
};
extern Demo_Settings demo_settings;

// Set by the options table (app/options): --record FILE, --play FILE, --verify FILE.

// The entity files of every occupied slot of `slots`, as level saving writes them.
std::vector<Serialized_Entity> demo_capture_level(const std::vector<Slot> &slots, std::string_view level_name);

// ---------------------------------------------------------------------------------------------
// Recording (game thread)
// ---------------------------------------------------------------------------------------------

// At the start of a game run, after the level is in the store and before anyone joins: opens
// demo_settings.record_path (if set) and writes the header and the level. Nothing when no path.
void demo_record_begin(Demo_Role role);
// At the end of the run: the rest of the events and the end mark.
void demo_record_end();
bool demo_recording();

void demo_record_join(u16 player_id, Vector3 spawn);
void demo_record_leave(u16 player_id);
// Server: where a new round put a player back (a replay takes it from the demo).
void demo_record_respawn(u16 player_id, Vector3 spawn);
void demo_record_input(u16 player_id, const Player_Input &input);
// A Player_State the server sent (or, in a replay, would have sent).
void demo_record_state(const Net_Message_Player_State &state);
// Right before apply_pending_creations: the entities created so far enter the store now.
void demo_record_creations();
// Client: a record received from the server, as the game thread applies it.
void demo_record_received(const Net_Message &record);
// Server: a match record sent to every player (names, scores, the feed, the round), for a viewer.
void demo_record_sent(const Net_Message &record);
// After each tick (current_tick already advanced).
void demo_record_end_tick();

// ---------------------------------------------------------------------------------------------
// Replay (game thread)
// ---------------------------------------------------------------------------------------------

struct Demo_Replay {
    bool active = false;
    std::unordered_map<u16, Vector3> spawns;          // the spawn point of each player joining or respawned now
    std::vector<Net_Message_Player_State> sent_states; // what the server code sent this tick
};
extern Demo_Replay demo_replay;

// The server's choice of a spawn point (a join, a new round): the recorded one in a replay,
// else pick_spawn_position.
Vector3 demo_spawn_position(u16 player_id);
