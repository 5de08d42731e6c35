// game_hooks: what the gameplay modules share with each other and with the layers above them:
// the per-tick input record (part of the wire format), the hook records through which net,
// audio and app plug into the player and snowball ticks, the player's id in its network role,
// and the uniform random numbers of gameplay. Included by player, snowball and net.
#pragma once

#include <string>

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

// The player's id in its role: server_state's or client_state's, 0 when it has neither.
u16 player_id_of(const Player_1st_Person &player);

// Uniform in [0, 1], thread-safe. Tests set random_unit_override to pin a draw.
f32 random_unit();
extern f32 (*random_unit_override)();

// play_sound_3d through the hook; nothing when it is unset or the clip does not resolve.
void play_sound(Asset<Audio_Clip> clip, Vector3 position, f32 range, f32 volume, u64 channel, f32 pitch);
