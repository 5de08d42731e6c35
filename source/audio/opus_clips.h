// opus_clips: turns an Ogg-Opus Audio_Clip into a mixer source's playback. Decodes with opusfile
// as 48 kHz interleaved stereo, resamples with libsamplerate to the output rate and the pitch,
// loops or ends the stream, and always fills the whole block the mixer asks for (silence only
// after a one-shot clip has ended). While a device plays, the streaming thread decodes and
// resamples ahead into each playback's ring and the callback only copies; whatever the ring
// lacks, the callback renders itself, so the sound is the same either way.
// Callers: the mixer (play_sound_3d, the streaming thread, release) and the sound entities.
#pragma once

#include <atomic>
#include <span>

#include "assets/assets.h"
#include "audio/effects.h"
#include "base/base.h"

enum Opus_Playback_Flags : s64 {
    Playing = 1,
    Loop = 2,
};

constexpr u64 OPUS_IMMEDIATE_FLOATS = 20480; // 10240 decoded stereo frames
constexpr u64 OPUS_AHEAD_FRAMES = 8192;       // ring of resampled frames; a power of two

struct Opus_Playback_Data {
    f32 pitch = 1; // 2 plays an octave higher and twice as fast
    void *file = nullptr;      // OggOpusFile
    void *resampler = nullptr; // SRC_STATE, made with the record so the audio thread allocates nothing
    // Loop is read by whoever renders (the streaming thread or the callback); Playing is cleared
    // by the callback.
    std::atomic<s64> flags = Playing | Loop;
    // 1 for a mono clip: decoded and resampled as one channel (half the work), then copied to
    // both sides of the block. 2 otherwise (decoded as stereo).
    u32 channels = 2;
    u64 current_write_offset = 0; // decoded floats at the start of immediate_buffer
    bool input_ended = false;     // a one-shot stream is decoded; the resampler is draining
    f32 immediate_buffer[OPUS_IMMEDIATE_FLOATS] = {};

    // Rendered ahead. Whoever holds `rendering` owns file, resampler and immediate_buffer and
    // is the ring's only writer; the audio callback is its only reader.
    std::atomic<bool> rendering = false;
    std::atomic<bool> callback_waiting = false; // the streaming thread then leaves it be
    std::atomic<u64> ahead_written = 0; // frames ever written to `ahead`
    std::atomic<u64> ahead_read = 0;    // frames ever read from it
    std::atomic<bool> ahead_ended = false; // the stream is over: nothing follows what the ring holds
    f32 ahead[OPUS_AHEAD_FRAMES * 2] = {}; // `channels` floats per frame
};

// Null (and nothing kept) when the clip does not resolve or opusfile cannot open it.
Opus_Playback_Data *create_opus_playback(Asset<Audio_Clip> clip, f32 pitch, bool loop);
Opus_Playback_Data *create_opus_playback_from_memory(const u8 *data, u64 size, f32 pitch, bool loop);
void opus_playback_callback(Audio_Source &source, std::span<f32> samples);
// Streaming thread: renders until `frames` resampled frames wait in the ring (or the stream is
// over), in short turns so the callback never waits long. Skips a playback the callback holds.
void render_opus_ahead(Opus_Playback_Data &data, u64 frames);
// Blocks the audio callback had to leave partly silent (the ring ran dry while it was being
// filled); read by the main thread for the log.
extern std::atomic<u64> opus_short_blocks;
void release_opus_playback(Opus_Playback_Data *data);
