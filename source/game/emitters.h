// emitters: the game behaviour of particle emitters (their particles rise, slow down, fall and
// respawn) and of sound-source entities (their looping clip starts the first time they run).
// Called by the entity tick (behaviours) in the game only. Sound reaches the mixer through
// sound_source_hooks, which audio installs: game sits below audio.
#pragma once

#include "assets/assets.h"
#include "base/base.h"
#include "world/entity.h"

// More particles than the renderer draws in a frame would only cost memory.
constexpr s64 MAX_PARTICLES_PER_EMITTER = 1000000;

struct Sound_Source_Hooks {
    // Starts `clip` looping as a mixer source, placed at `*position` with `range` when position
    // is not null. Returns the source's index, or -1 when the clip could not be opened.
    s64 (*start_looping_sound)(Asset<Audio_Clip> clip, u64 channel, f32 volume, const Vector3 *position,
                               f32 range) = nullptr;
    // The number of mixer channels: a sound entity naming another is refused once, not retried.
    u64 (*channel_count)() = nullptr;
};
extern Sound_Source_Hooks sound_source_hooks;

// Moves every particle by `dt` seconds and respawns those whose life is over. The first call
// sets up max_count particles, all respawned at once.
void update_particle_emitter(Particle_Emitter &emitter, const Transform &transform, f32 dt);
// Starts the entity's looping sound once; a clip that cannot be opened is logged and retried on
// the next tick, a channel the mixer does not have is logged once and the sound stays off for
// the game run. `entity` is an Audio_Source_2D or Audio_Source_3D.
void update_audio_source(Entity_Storage &entity);
// Leaving the game: frees the particle arrays the game run made (the store goes back to the
// editor's copy, which has none) and forgets which clips were reported.
void release_game_emitters();
