// mixer: all sound goes through one Mixer. Channels are sub-mixes with a volume and an effect
// chain (the echo of "Footsteps"); sources render their own blocks (Opus clips) through their
// own effect chain (3D placement) into a channel. The output device's callback pulls the mix;
// without a device the mix is pulled by nothing, or written to a WAV file when asked.
// Callers: main (init_audio, update_audio_display, release_game_audio, the listener), gameplay
// through its sound hook (play_sound_3d) and the sound entities (add_source).
// While something pulls the mix, the streaming thread decodes and resamples each clip ahead of
// the callback, which then only copies, places and sums.
// Not here: decoding and resampling (opus_clips), the effects themselves (effects).
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "audio/effects.h"
#include "base/base.h"

// ---------------------------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------------------------

struct Channel {
    f32 volume = 1;
    f32 pan = 0; // not applied by the mix
    std::span<f32> mixdown; // this callback's interleaved stereo sum; lives in the callback arena
    std::string display_name;
    Audio_Effect *effect_chain = nullptr;
};

struct Mixer {
    std::atomic<f32> master_volume{1}; // the player's volume setting, over every channel
    std::vector<Channel> channels;
    std::vector<Audio_Source> sources;
    std::mutex mutex_channels;
    std::mutex mutex_sources;
    // One-shot sources the mix removed; their decoders are freed on the main thread, so the
    // audio thread never frees. Guarded by mutex_sources.
    std::vector<Audio_Source> finished_sources;
};

struct Opus_Playback_Data;

// ---------------------------------------------------------------------------------------------
// Program-wide audio state
// ---------------------------------------------------------------------------------------------

struct Audio_State {
    std::vector<f32> audio_scratch; // sample_rate elements; each source block uses the first 2 x frames
    Mixer mixer;
    bool mixer_ready = false;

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

    // The streaming thread holds mutex_streaming through each pass; a playback is freed only
    // under it, so the thread never renders a freed one.
    std::thread streaming_thread;
    std::atomic<bool> streaming_running = false;
    std::mutex mutex_streaming;
    std::vector<Opus_Playback_Data *> streaming_list; // this pass's playbacks; streaming thread only
    std::atomic<f64> streaming_cpu_seconds = 0;     // the streaming thread's CPU time so far
    u64 logged_short_blocks = 0;                    // main thread
    f64 seconds_since_short_block_log = 0;          // main thread
    f64 shown_streaming_cpu_seconds = 0;            // main thread: for the load line
    f64 streaming_load = 0;                         // main thread, smoothed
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
// The player's volume, 0 to 1 (any thread).
void set_master_volume(f32 volume);
// One-shot positional sound; adds nothing when the clip does not resolve or open.
void play_sound_3d(Asset<Audio_Clip> clip, Vector3 position, f32 range, f32 volume, u64 channel, f32 pitch);
// The device callback's work: `frames` stereo frames into `output`. Audio thread.
void mix_audio(Mixer &mixer, f32 *output, u64 frames);
// One pass of the streaming thread: every clip source rendered until `frames` frames wait
// (tests call it between blocks). The thread itself starts with a device or the WAV writer.
void stream_sources_ahead(Mixer &mixer, u64 frames);
void start_audio_streaming();
void stop_audio_streaming();

// Main thread, each frame: level meter, the CPU-load line, and freeing finished one-shot sources.
void update_audio_display(f32 dt);
// Lets game code start the sound entities' loops (init_audio does it; tests call it).
void install_game_sound_hooks();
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
