// mixer: all sound goes through one Mixer. Channels are sub-mixes with a volume and an effect
// chain (the echo of "Footsteps"); sources render their own blocks (Opus clips) through their
// own effect chain (3D placement) into a channel. The output device's callback pulls the mix;
// without a device the mix is pulled by nothing, or written to a WAV file when asked.
// Callers: main (init_audio, update_audio_display, release_game_audio, the listener), gameplay
// through its sound hook (play_sound_3d) and the sound entities (add_source).
// Not here: decoding and resampling (opus_clips).
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "core/base.h"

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
// Channels and sources
// ---------------------------------------------------------------------------------------------

struct Channel {
    f32 volume = 1;
    f32 pan = 0; // not applied by the mix
    std::span<f32> mixdown; // this callback's interleaved stereo sum; lives in the callback arena
    std::string display_name;
    Audio_Effect *effect_chain = nullptr;
};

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

struct Mixer {
    std::vector<Channel> channels;
    std::vector<Audio_Source> sources;
    std::mutex mutex_channels;
    std::mutex mutex_sources;
    // One-shot sources the mix removed; their decoders are freed on the main thread, so the
    // audio thread never frees. Guarded by mutex_sources.
    std::vector<Audio_Source> finished_sources;
};

// ---------------------------------------------------------------------------------------------
// Program-wide audio state
// ---------------------------------------------------------------------------------------------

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

struct Audio_State {
    f64 sample_rate = 48000;
    std::vector<f32> audio_scratch; // sample_rate elements; each source block uses the first 2 x frames
    Mixer mixer;
    bool mixer_ready = false;

    std::mutex listener_mutex;
    Audio_Listener listener;
    Audio_Listener block_listener; // the audio thread's copy for the block it is mixing

    std::mutex levels_mutex; // guards the six level values
    f32 output_levels[2] = {0, 0};
    f32 displayed_levels[2] = {0, 0};
    f32 level_velocities[2] = {0, 0};

    void *stream = nullptr; // PaStream, while a device plays
    bool portaudio_initialized = false;
    bool pulled = false; // a device or the WAV writer pulls the mix (offline tests set it too)
    std::thread wav_thread; // while the mix goes to a WAV file
    std::atomic<bool> wav_running = false;

    std::vector<f32> arena; // per-callback scratch (channel mixdowns)
    u64 arena_used = 0;
    Delay_Fft fft;
    u64 random_state = 0x9E3779B97F4A7C15ull; // the echo's choice of cut-off; audio thread only
};
extern Audio_State &audio;

struct Audio_Config {
    bool open_stream = true; // false: build the mixer, play nothing (dedicated server)
    std::string wav_path;    // not empty: write the mix to this WAV file instead of a device
};

// Start-up: PortAudio, the output rate, the mixer and its three channels, then the stream (or
// the WAV writer). Every failure is one logged line; the game then runs silently.
void init_audio(const Audio_Config &config);
// The mixer alone at a given rate (also what tests mix offline with).
void init_mixer(f64 sample_rate);
// Stops the stream or writer and frees the mixer (shutdown, tests).
void shutdown_audio();
// Whether anything pulls the mix (device or WAV); one-shot sounds are skipped otherwise.
bool audio_is_playing();

// Appends a source under mutex_sources; returns its index, or -1 (logged) for a channel that
// does not exist.
s64 add_source(const Audio_Source &source);
// One-shot positional sound; adds nothing when the clip does not resolve or open.
void play_sound_3d(Asset<Audio_Clip> clip, Vector3 position, f32 range, f32 volume, u64 channel, f32 pitch);
// Runs one effect in place on an interleaved stereo block.
void apply_effect(Audio_Effect *effect, std::span<f32> samples);
void apply_effect_chain(Audio_Effect *head, std::span<f32> samples);
// Zeroes the first k values of an n-point real spectrum in the ordered layout (DC, Nyquist, then
// re, im of bins 1 .. n/2 - 1); `bins` holds (re, im) of bins 0 .. n/2 as FFTW writes them.
void zero_lowest_ordered_spectrum(f32 *bins, s64 n, s64 k);
// The device callback's work: `frames` stereo frames into `output`. Audio thread.
void mix_audio(Mixer &mixer, f32 *output, u64 frames);

void set_audio_listener(Vector3 position, Vector3 forward); // main thread, each frame
// Main thread, each frame: level meter, the CPU-load line, and freeing finished one-shot sources.
void update_audio_display(f32 dt);
// Leaving the game: every source's decoder and effects are released and the list emptied.
void release_game_audio();
// Frees a source's playback data and effect chain (not under the callback).
void release_audio_source(Audio_Source &source);

// 16-bit PCM stereo WAV; the header is kept valid after every block so a killed run still
// leaves a readable file.
struct Wav_Writer {
    void *file = nullptr; // FILE *
    u32 sample_rate = 48000;
    u64 data_bytes = 0;
};
bool wav_open(Wav_Writer &writer, const char *path, u32 sample_rate);
void wav_write(Wav_Writer &writer, const f32 *interleaved, u64 frames);
void wav_close(Wav_Writer &writer);
