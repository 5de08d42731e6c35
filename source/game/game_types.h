// game_types: what the gameplay modules share with each other and with the layers above them:
// the per-tick input record (part of the wire format), the network role a player is spawned in,
// the sounds a tick asks for (the layers above play them; the game itself makes no sound), and
// the uniform random numbers of gameplay. Included by player, snowball, behaviours and net.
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
// Roles, sounds, random numbers
// ---------------------------------------------------------------------------------------------

enum class Network_Role : u8 { Server = 0, Client = 1 };

// A 3D sound a tick or a frame asks for; the app hands it to the mixer (play_sound_3d), a
// dedicated server drops it. The clip and the pitch are chosen where the sound arises.
struct Game_Sound {
    Asset<Audio_Clip> clip;
    Vector3 position;
    f32 range = 5;
    f32 volume = 1;
    u64 channel = 2;
    f32 pitch = 1;
};

// Uniform in [0, 1], thread-safe. Tests set random_unit_override to pin a draw.
f32 random_unit();
extern f32 (*random_unit_override)();
