// game_view: how the game's entities look. Turns every drawable entity into queue items (the
// player's body from "meshes/player.glb", the snowball in the hand until a throw, the local
// player's first-person view), and loads the start-up asset set: the sprites, atlases and
// gameplay meshes. The renderer draws what is queued and knows nothing of the game.
// main and the editor call submit_entities once per update; main loads the asset set at start-up.
#pragma once

#include "assets/assets.h"
#include "render/sprite_batch.h"

// ---------------------------------------------------------------------------------------------
// Start-up asset set: sprites, atlases and the gameplay meshes, after "texture:white" exists.
// ---------------------------------------------------------------------------------------------

struct Game_Meshes {
    Asset<Mesh> snowball;
    Asset<Mesh> cone;
    Asset<Mesh> sledge; // "meshes/blockout_sledge.glb", drawn for Player_Ride
};
extern Game_Meshes game_meshes;
void load_startup_asset_set();

// The "reticle" sprite centred on `center` in `color` (sRGB, as every sprite colour).
void draw_reticle(Sprite_Batch &batch, Vector2 center, Vector2 scale, Color color);

// Appends every drawable entity to the world camera's queues, positions interpolated by
// `fraction` (0 <= f < 1 in the game, 1 in the editor). The local player gets its first-person
// view and reticle. Does nothing without a render context.
void submit_entities(f32 fraction);
