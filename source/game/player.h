// player: the first-person player. Owns the per-tick input record, the deterministic movement
// step that server, prediction and replay all run, the player's tick in its three roles, throwing
// cadence, spawn points, the footstep and throw clip choice, and the local player's view (camera,
// head bob, footsteps, listener, reticle).
//
// Layering: game sits below net, render, audio and app. What those provide reaches the player
// through two hook records installed from above:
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
#include "world/entity.h"

// ---------------------------------------------------------------------------------------------
// Input record (travels inside network messages; layout is part of the wire format)
// ---------------------------------------------------------------------------------------------

enum class Player_Input_Flags : u8 {
    None = 0,
    Jump = 1,
    Left = 2,
    Right = 4,
    Forward = 8,
    Back = 16,
    Throw = 32,
};
inline Player_Input_Flags operator|(Player_Input_Flags a, Player_Input_Flags b) {
    return (Player_Input_Flags)((u8)a | (u8)b);
}
inline Player_Input_Flags &operator|=(Player_Input_Flags &a, Player_Input_Flags b) { return a = a | b; }
inline bool has_flag(Player_Input_Flags flags, Player_Input_Flags f) { return ((u8)flags & (u8)f) != 0; }

struct Player_Input {
    u64 tick = 0;     // the game tick the input belongs to
    Player_Input_Flags flags = Player_Input_Flags::None; // held or pressed in that tick
    u8 pad[3] = {};                                      // always zero on the wire
    Vector2 delta_view;                                  // x: pitch change, y: yaw change, degrees
};
static_assert(sizeof(Player_Input) == 24);
static_assert(offsetof(Player_Input, flags) == 8 && offsetof(Player_Input, delta_view) == 12);

std::string describe_player_input(const Player_Input &input); // for log and debug lines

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

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

enum class Network_Role : u8 { Server = 0, Client = 1 };

// Installed by net when its module starts. Each is called on the main thread, inside the tick.
struct Player_Net_Hooks {
    // Server: the input the client sent for `tick` (the last one kept when none arrived), which
    // also becomes the state's last input.
    Player_Input (*take_input_for_tick)(Player_Network_State_Server *state, u64 tick) = nullptr;
    // Server: after the step and the throw; queues Player_State / Opponent_State when due.
    void (*broadcast_player_state)(Player_1st_Person &player, const Transform &transform,
                                   const Player_Input &input) = nullptr;
    // Server: a throw announced to every connected client except the thrower's.
    void (*broadcast_snowball_thrown)(Player_Network_State_Server *thrower, u32 snowball_id, Vector3 position,
                                      Vector3 velocity) = nullptr;
    // Server: one snowball hit one player (every connected client hears it).
    void (*broadcast_snowball_hit)(u16 throw_player_id, u16 hit_player_id) = nullptr;
    u16 (*server_player_id)(const Player_Network_State_Server *state) = nullptr;

    // Client, local player: queue the input when due and record it in the history.
    void (*send_local_input)(Player_1st_Person &player, const Player_Input &input) = nullptr;
    // Client, local player: replay from the newest server state (uses simulate_player).
    void (*reconcile_local_player)(Player_1st_Person &player, Transform &transform) = nullptr;
    // Client, opponent: the input of the last state the server reported.
    Player_Input (*opponent_input)(const Player_Network_State_Client *state) = nullptr;
    u16 (*client_player_id)(const Player_Network_State_Client *state) = nullptr;
    // Client, local player: total_time of the last hit by one of this player's snowballs.
    f32 (*last_snowball_hit)(const Player_Network_State_Client *state) = nullptr;

    // Both roles, once per tick before any entity runs: apply what the network thread received
    // (opponent states, snowball records, spawns) so its writes never interleave with the tick.
    void (*begin_tick)() = nullptr;
    // Server with a window: the state of the host's own player (no peer, an id of its own), so
    // clients see and hear about it like any other player. Null: the host plays alone, id 0.
    Player_Network_State_Server *(*create_host_state)() = nullptr;
};
extern Player_Net_Hooks player_net_hooks;

// Installed by audio (sounds, listener) and app (camera, reticle, cursor).
struct Game_Output_Hooks {
    // Window focus of the local player's window: confine, capture and hide the cursor, or let go.
    void (*capture_cursor)(bool captured) = nullptr;
    void (*play_sound_3d)(Asset<Audio_Clip> clip, Vector3 position, f32 range, f32 volume, u64 channel,
                          f32 pitch) = nullptr;
    void (*set_listener)(Vector3 position, Vector3 forward) = nullptr;
    // The game camera: look-at from eye towards target (up +Y), perspective with vertical fov in
    // degrees, near 0.01, far 200, clip depth -1..1.
    void (*set_game_camera)(Vector3 eye, Vector3 target, f32 fov_degrees, f32 aspect, f32 near_z,
                            f32 far_z) = nullptr;
    // The "reticle" sprite at `center` (window pixels).
    void (*draw_reticle)(Vector2 center, Vector2 scale, Color color) = nullptr;
};
extern Game_Output_Hooks game_output_hooks;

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

    f32 last_footstep_time = 0;
    bool footstep_side = false;
    s32 last_footstep_choices[2] = {0, 0};

    // Uniform in [0, 1]; tests replace it to pin a draw. Thread-safe by default.
    f32 (*random_unit)() = nullptr;
};
extern Player_Module player_module;

f32 random_unit(); // through player_module.random_unit, or the default generator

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

// The player's id in its role: server_state's or client_state's, 0 when it has neither.
u16 player_id_of(const Player_1st_Person &player);
