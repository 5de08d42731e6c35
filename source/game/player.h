// player: the first-person player. Owns the per-tick input record, the deterministic movement
// step that server, prediction and replay all run, the player's tick in its three roles, throwing
// cadence, spawn points, the footstep and throw clip choice, and the local player's view (camera,
// head bob, footsteps, listener, reticle).
//
// Layering: game sits below net, render, audio and app. What those provide reaches the player
// through two hook records installed from above (game_hooks.h, included here):
//   - player_net_hooks (net): everything that touches Player_Network_State_Server/_Client, which
//     stay opaque here. Unset hooks mean "no networking": the tick still runs.
//   - game_output_hooks (audio, app): 3D sounds, the audio listener, the game camera and the
//     reticle. Unset hooks draw and play nothing.
// This header is the contract with net; its declarations stay stable.
//
// Threads: everything here runs on the main thread, except spawn_player and pick_spawn_position,
// which the network threads may call (creation goes through the locked pending list, the spawn
// list is filled on the main thread when the game run begins).
#pragma once

#include <mutex>
#include <vector>

#include "core/input.h"
#include "game/game_hooks.h"
#include "world/entity.h"

// ---------------------------------------------------------------------------------------------
// Constants of the movement step (per tick of 1/64 s unless a unit is given)
// ---------------------------------------------------------------------------------------------

constexpr f32 PLAYER_DEGREES_TO_RADIANS = 0.0174532924f;
constexpr f32 PLAYER_PITCH_MIN = -60, PLAYER_PITCH_MAX = 80;
constexpr f32 PLAYER_ACCELERATION = 200;         // units/s^2 of wish direction, times control
constexpr f32 PLAYER_GROUND_DAMPING = 0.3f;      // of the velocity per tick
constexpr f32 PLAYER_AIR_DAMPING = 0.03f;
constexpr f32 PLAYER_AIR_CONTROL = 0.2f;
constexpr f32 PLAYER_GRAVITY_PER_TICK = 0.459375f; // 29.4 units/s^2
constexpr f32 PLAYER_JUMP_SPEED = 8;
constexpr f32 PLAYER_FALL_OUT_HEIGHT = -70;
constexpr u64 PLAYER_THROW_INTERVAL_TICKS = 16;
constexpr f32 PLAYER_EYE_HEIGHT = 1.6f;

// What update_first_person_view worked out in the last frame (tests, overlays).
struct First_Person_View {
    Vector3 position; // interpolated feet
    Vector3 eye;
    Vector3 direction; // interpolated
    f32 head_bob = 0;
    Color reticle_color;
    bool footstep_played = false; // a step was due this frame
    Vector3 footstep_position;
};
extern First_Person_View first_person_view;

// ---------------------------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------------------------

struct Player_Module {
    Vector3 respawn_position; // set by every spawn_player
    std::vector<Vector3> spawn_positions;
    bool spawn_positions_filled = false;
    std::mutex spawn_mutex; // spawn list, respawn position, random draws of the network threads

    Asset<Audio_Clip> footstep_clips[5];
    Asset<Audio_Clip> throw_clips[2];
    Asset<Mesh> snowball_mesh;

    // Throws of the player this instance controls are always logged; everyone else's (the
    // server's clients) only when asked (--verbose-network): with many players the line
    // would flood the log.
    bool log_server_throws = false;

    f32 last_footstep_time = 0;
    bool footstep_side = false;
    s32 last_footstep_choices[2] = {0, 0};
};
extern Player_Module player_module;

// Start-up (main thread, before any network thread): registers the footstep and throw clips and
// the snowball mesh, so the network threads only ever look them up.
void init_player_assets();
// Entering the game (main thread, before networking starts): forgets the previous run's spawn
// list and footstep history and fills the spawn list from the current store.
void begin_player_game_run();
// Server with a window: spawns the host's own controlled player (see create_host_state).
Entity_Reference<Player_1st_Person> spawn_host_player();

// ---------------------------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------------------------

// The per-tick procedure of one player; `events` are the tick's input events.
void update_player(Player_1st_Person &player, Transform &transform, const std::vector<Input_Event> &events);
// The movement step: pure over the player, its transform, the module's respawn position and the
// brushes. Equal arguments on an equal world give bit-identical results.
void simulate_player(Player_1st_Person &player, Transform &transform, const Player_Input &input);
// From the keyboard and mouse state of the current update.
Player_Input sample_player_input(u64 tick);
// Creates the player and its transform at `position`; `network_state` is a
// Player_Network_State_Server (Server) or Player_Network_State_Client (Client). Safe from the
// network threads: both entities are created complete, nothing is written afterwards.
Entity_Reference<Player_1st_Person> spawn_player(Vector3 position, void *network_state, Network_Role role);
// A spawn point's position, or the origin (with a warning) when the level has none.
Vector3 pick_spawn_position();
// Once per rendered frame for the local player; alpha in [0, 1) is the fraction of the next tick.
void update_first_person_view(Player_1st_Person &player, Transform &transform, f32 alpha);

Asset<Audio_Clip> random_footstep_clip();
Asset<Audio_Clip> random_throw_clip();
// The clip numbers behind random_footstep_clip: 0..5 (0 and 5 both mean "01").
s32 random_footstep_choice();
