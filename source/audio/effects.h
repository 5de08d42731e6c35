// effects: what a mixer source is (its record and playback callback) and the effects that run on
// interleaved stereo blocks: 3D placement against the listener, and the echo (Delay) with its
// shared real FFT. Holds the output sample rate and the listener the audio thread reads.
// Callers: the mixer (channel and source chains), opus_clips (a source's own chain), main and
// gameplay through the mixer (the listener).
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "base/base.h"

// ---------------------------------------------------------------------------------------------
// Effects: a chain of records that each start with Audio_Effect, linked by `next`.
// ---------------------------------------------------------------------------------------------

enum class Audio_Effect_Type : s64 { Spatilize = 0, LowPass = 1, Delay = 2 };

struct Audio_Effect {
    Audio_Effect *next = nullptr;
    Audio_Effect_Type type = Audio_Effect_Type::Spatilize;
};

struct Audio_Effect_Spatilize {
    Audio_Effect effect = {nullptr, Audio_Effect_Type::Spatilize};
    Vector3 position; // world position of the sound
    f32 range = 0;    // full gain up to sqrt(range), then range / distance^2
};

// A feedback echo of delay_buffer.size() samples (half as many stereo frames), feedback 0.5,
// fed with the block after its lowest frequencies are removed.
struct Audio_Effect_Delay {
    Audio_Effect effect = {nullptr, Audio_Effect_Type::Delay};
    s64 delay_read = 0;
    s64 delay_write = 0;
    std::vector<f32> delay_buffer;
    f32 mix = 0;
    f32 cutoff = 12000; // kept for the record; the echo does not use it
};

// ---------------------------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------------------------


enum Audio_Source_Flags : u64 {
    Destroy_When_Finished = 1,
    Can_Be_Destroyed = 2, // set by the playback callback once such a source has finished
};

struct Audio_Source;
// Fills `samples` (interleaved stereo, zeroed) with the source's next block; audio thread.
typedef void (*Audio_Playback_Callback)(Audio_Source &source, std::span<f32> samples);

struct Audio_Source {
    u64 channel = 0;
    f32 volume = 1;
    u64 flags = 0;
    Audio_Playback_Callback playback_callback = nullptr;
    void *playback_data = nullptr;       // for Opus clips an Opus_Playback_Data
    Audio_Effect *effect_chain = nullptr; // owned by the source
};

// Published to the audio thread as one unit; each block is placed with one listener.
struct Audio_Listener {
    Vector3 position;
    Vector3 forward = {0, 0, 1};
};

// The echo's real FFT of one block size: one setup shared by every Delay.
struct Delay_Fft {
    s64 size = 0;
    void *forward = nullptr;  // fftwf_plan
    void *backward = nullptr; // fftwf_plan
    f32 *real = nullptr;      // size values
    f32 *complex = nullptr;   // size + 2 values: (re, im) of bins 0 .. size/2
};

struct Effects_State {
    f64 sample_rate = 48000; // of the output; what clips are resampled to
    std::mutex listener_mutex;
    Audio_Listener listener;
    Audio_Listener block_listener; // the audio thread's copy for the block it is mixing
    Delay_Fft fft;
    u64 random_state = 0x9E3779B97F4A7C15ull; // the echo's choice of cut-off; audio thread only
};
extern Effects_State &audio_effects;

void set_audio_listener(Vector3 position, Vector3 forward); // main thread, each frame
// Audio thread, at the start of a block: every source of the block is placed with one listener.
void take_block_listener();
// Runs one effect in place on an interleaved stereo block.
void apply_effect(Audio_Effect *effect, std::span<f32> samples);
void apply_effect_chain(Audio_Effect *head, std::span<f32> samples);
void free_effect_chain(Audio_Effect *head);
// Zeroes the first k values of an n-point real spectrum in the ordered layout (DC, Nyquist, then
// re, im of bins 1 .. n/2 - 1); `bins` holds (re, im) of bins 0 .. n/2 as FFTW writes them.
void zero_lowest_ordered_spectrum(f32 *bins, s64 n, s64 k);
// The echo's FFT for blocks of n values; planned again only when n changes.
void prepare_delay_fft(Delay_Fft &fft, s64 n);
void destroy_delay_fft(Delay_Fft &fft);
