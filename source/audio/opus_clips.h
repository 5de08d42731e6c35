// opus_clips: turns an Ogg-Opus Audio_Clip into a mixer source's playback. Decodes with opusfile
// as 48 kHz interleaved stereo, resamples with libsamplerate to the output rate and the pitch,
// loops or ends the stream, and always fills the whole block the mixer asks for (silence only
// after a one-shot clip has ended). Decoding happens inside the audio callback.
// Callers: the mixer (play_sound_3d, release) and the sound entities (create, release).
#pragma once

#include <span>

#include "assets/assets.h"
#include "audio/effects.h"
#include "core/base.h"

enum Opus_Playback_Flags : s64 {
    Playing = 1,
    Loop = 2,
};

constexpr u64 OPUS_IMMEDIATE_FLOATS = 20480; // 10240 decoded stereo frames

struct Opus_Playback_Data {
    f32 pitch = 1; // 2 plays an octave higher and twice as fast
    void *file = nullptr;      // OggOpusFile
    void *resampler = nullptr; // SRC_STATE, made with the record so the audio thread allocates nothing
    s64 flags = Playing | Loop;
    // 1 for a mono clip: decoded and resampled as one channel (half the work), then copied to
    // both sides of the block. 2 otherwise (decoded as stereo).
    u32 channels = 2;
    u64 current_write_offset = 0; // decoded floats at the start of immediate_buffer
    bool input_ended = false;     // a one-shot stream is decoded; the resampler is draining
    f32 immediate_buffer[OPUS_IMMEDIATE_FLOATS] = {};
};

// Null (and nothing kept) when the clip does not resolve or opusfile cannot open it.
Opus_Playback_Data *create_opus_playback(Asset<Audio_Clip> clip, f32 pitch, bool loop);
Opus_Playback_Data *create_opus_playback_from_memory(const u8 *data, u64 size, f32 pitch, bool loop);
void opus_playback_callback(Audio_Source &source, std::span<f32> samples);
void release_opus_playback(Opus_Playback_Data *data);
