// mixer: the Mixer, its effects, the streaming thread, the device stream and the WAV writer.
//
// [SECTION] State and set-up
// [SECTION] Sources
// [SECTION] The mix
// [SECTION] Streaming ahead
// [SECTION] Output: device stream and WAV writer
// [SECTION] Display

#include "audio/mixer.h"

#include <algorithm>
#include <portaudio.h>

#include <cstdio>
#include <cstdlib>

#include "audio/opus_clips.h"
#include "core/app_state.h"
#include "core/log.h"
#include "game/emitters.h"
#include "platform/platform.h"
#include "render/sprite_batch.h"

// Never destroyed: the process may exit from anywhere (hot reload) while the audio thread runs.
Audio_State &audio = *new Audio_State;

// Frames per block for the device stream and the WAV writer; the arena and the echo's FFT are
// sized for its 2048 interleaved values.
constexpr u64 STREAM_FRAMES = 1024;
// Four blocks (85 ms at 48 kHz) ahead, topped up every 5 ms: the thread may stall that long
// before the callback has to render anything itself.
constexpr u64 STREAM_AHEAD_FRAMES = 4 * STREAM_FRAMES;
constexpr f64 STREAM_PASS_SECONDS = 0.005;
// Capacities reserved up front: the audio thread appends to the finished list only while it has
// room, and the streaming list is reused every pass.
constexpr u64 STREAMING_LIST_RESERVE = 256;
constexpr u64 FINISHED_SOURCES_RESERVE = 256;

// ---------------------------------------------------------------------------------------------
// [SECTION] State and set-up
// ---------------------------------------------------------------------------------------------

static Audio_Effect_Delay *make_delay(u64 length, f32 mix) {
    // The echo's buffer starts silent, with `length` samples.
    Audio_Effect_Delay *d = new Audio_Effect_Delay;
    d->delay_buffer.assign(length, 0.0f);
    d->mix = mix;
    return d;
}

// Calling it again shuts the whole audio system down first. The scratch buffer holds sample_rate
// floats, which bounds the block size mix_audio accepts.
void init_mixer(f64 sample_rate) {
    if (audio.mixer_ready) shutdown_audio();
    audio_effects.sample_rate = sample_rate;
    audio.audio_scratch.assign((size_t)sample_rate, 0.0f);
    Mixer &m = audio.mixer;
    m.sources.clear();
    m.finished_sources.clear();
    m.finished_sources.reserve(FINISHED_SOURCES_RESERVE);
    m.channels.clear();

    // Channels are addressed by index: 0 and 1 are the defaults, 2 is Footsteps, the only one with
    // an echo.
    Channel c1;
    c1.display_name = "Default channel 1";
    c1.volume = 0.7f;
    Channel c2;
    c2.display_name = "Default channel 2";
    c2.volume = 0.7f;
    Channel footsteps;
    footsteps.display_name = "Footsteps";
    footsteps.volume = 1.0f;
    // The lengths are computed in 32-bit float, as the echo was tuned with them.
    f32 rate = (f32)sample_rate;
    // At 48000 Hz the first echo is 15428 samples with mix 0.13, and the five after it are 6136,
    // 12272, 18408, 24544 and 30680 samples with mix 0.03 each.
    Audio_Effect_Delay *head = make_delay((u64)std::floor(rate * 0.32143f), 0.13f);
    Audio_Effect *tail = &head->effect;
    for (int i = 1; i <= 5; i++) {
        Audio_Effect_Delay *d = make_delay((u64)std::floor(rate * 0.1278342f * (f32)i), 0.03f);
        tail->next = &d->effect;
        tail = &d->effect;
    }
    footsteps.effect_chain = &head->effect;
    // The channels are copied in; Footsteps' entry owns the chain from here, and shutdown_audio
    // frees it.
    m.channels = {c1, c2, footsteps};

    // 3 channels x 1024 frames x 2 values = 6144 floats: one mixdown per channel for a stream
    // block.
    audio.arena.assign(m.channels.size() * STREAM_FRAMES * 2, 0.0f);
    audio.arena_used = 0;
    // Planned here, on the calling thread, so the audio thread has nothing to plan for blocks of
    // the stream's size.
    prepare_delay_fft(audio_effects.fft, (s64)STREAM_FRAMES * 2);
    {
        std::lock_guard lock(audio.levels_mutex);
        for (int i = 0; i < 2; i++) audio.output_levels[i] = audio.displayed_levels[i] = audio.level_velocities[i] = 0;
    }
    audio.pulled = false;
    // Baselines, so the display reports only short blocks and streaming time counted after this
    // point.
    audio.logged_short_blocks = opus_short_blocks.load();
    audio.shown_streaming_cpu_seconds = audio.streaming_cpu_seconds.load();
    audio.streaming_load = 0;
    audio.mixer_ready = true;
}

// True only while a device stream or the WAV thread pulls blocks; until then new sounds would pile
// up unplayed.
bool audio_is_playing() { return audio.mixer_ready && audio.pulled; }

// ---------------------------------------------------------------------------------------------
// [SECTION] Sources
// ---------------------------------------------------------------------------------------------

s64 add_source(const Audio_Source &source) {
    Mixer &m = audio.mixer;
    // Entity sources name their channel in level files: a wrong number is bad input.
    if (!audio.mixer_ready || source.channel >= m.channels.size()) {
        log_section(LOG_SECTION_AUDIO, LOG_ERROR, "Audio channel %llu does not exist; the sound is not played.",
                    (unsigned long long)source.channel);
        // On -1 the caller still owns the source's playback data and chain.
        return -1;
    }
    // The returned index is the source's place in the vector; mix_audio removes sources by moving
    // the last one into the gap, so an index can later name another source.
    std::lock_guard lock(m.mutex_sources);
    m.sources.push_back(source);
    return (s64)m.sources.size() - 1;
}

void release_audio_source(Audio_Source &source) {
    // Only Opus playback data is released here; other kinds of playback_data are left alone. The
    // pointers are cleared so the record no longer refers to what was freed.
    if (source.playback_callback == opus_playback_callback)
        release_opus_playback((Opus_Playback_Data *)source.playback_data);
    free_effect_chain(source.effect_chain);
    source.playback_data = nullptr;
    source.effect_chain = nullptr;
}

static void free_finished_sources() {
    Mixer &m = audio.mixer;
    // Mid-pass, the streaming thread may be rendering one of them: next frame, then.
    std::unique_lock pass(audio.mutex_streaming, std::try_to_lock);
    if (!pass.owns_lock()) return;
    std::vector<Audio_Source> finished;
    {
        std::lock_guard lock(m.mutex_sources);
        if (m.finished_sources.empty()) return;
        // Swapped out under the lock and released outside it, so the audio callback waits only for
        // the swap. The swap leaves the list with no capacity, so it is reserved again: mix_audio
        // moves sources into it only while it has room.
        finished.swap(m.finished_sources);
        m.finished_sources.reserve(FINISHED_SOURCES_RESERVE);
    }
    for (Audio_Source &s : finished) release_audio_source(s);
}

void set_master_volume(f32 volume) { audio.mixer.master_volume.store(volume, std::memory_order_relaxed); }

void play_sound_3d(Asset<Audio_Clip> clip, Vector3 position, f32 range, f32 volume, u64 channel, f32 pitch) {
    // Nothing pulls the mix on a server or without a device: the sound would only pile up.
    if (!audio_is_playing()) return;
    // Finished one-shot sounds are reclaimed here on the game thread before a new one is made.
    free_finished_sources();
    Opus_Playback_Data *data = create_opus_playback(clip, pitch, false);
    if (!data) return;
    Audio_Effect_Spatilize *effect = new Audio_Effect_Spatilize;
    effect->position = position;
    effect->range = range;
    Audio_Source source;
    source.channel = channel;
    source.volume = volume;
    // mix_audio removes it once its callback has also set Can_Be_Destroyed.
    source.flags = Destroy_When_Finished;
    source.playback_callback = opus_playback_callback;
    source.playback_data = data;
    source.effect_chain = &effect->effect;
    // The mixer did not take the source, so its playback data and effect are freed here.
    if (add_source(source) < 0) release_audio_source(source);
}

// The looping sound of a sound-source entity (installed for game code as its hook).
static s64 start_looping_sound(Asset<Audio_Clip> clip, u64 channel, f32 volume, const Vector3 *position, f32 range) {
    Opus_Playback_Data *data = create_opus_playback(clip, 1, true);
    if (!data) return -1;
    Audio_Source source;
    source.channel = channel;
    source.volume = volume;
    source.flags = 0; // loops until the game run ends
    source.playback_callback = opus_playback_callback;
    source.playback_data = data;
    // Without a position the sound plays unplaced, with no effect chain.
    if (position) {
        Audio_Effect_Spatilize *effect = new Audio_Effect_Spatilize;
        effect->position = *position;
        effect->range = range;
        source.effect_chain = &effect->effect;
    }
    s64 index = add_source(source);
    if (index < 0) release_audio_source(source);
    return index;
}

// 0 before init_mixer and after shutdown, so sound-source entities see no valid channel.
static u64 mixer_channel_count() { return audio.mixer_ready ? audio.mixer.channels.size() : 0; }

void install_game_sound_hooks() {
    sound_source_hooks.start_looping_sound = start_looping_sound;
    sound_source_hooks.channel_count = mixer_channel_count;
}

void release_game_audio() {
    if (!audio.mixer_ready) return;
    Mixer &m = audio.mixer;
    // Holding the streaming lock keeps the streaming thread from rendering data that is about to
    // be freed; mutex_sources is taken inside it, in the same order as stream_sources_ahead.
    std::lock_guard pass(audio.mutex_streaming);
    std::vector<Audio_Source> released;
    {
        std::lock_guard lock(m.mutex_sources);
        released.swap(m.sources);
        // Finished sources that free_finished_sources has not yet reached are released as well.
        for (Audio_Source &s : m.finished_sources) released.push_back(s);
        m.finished_sources.clear();
    }
    // Every source goes, not only the entities': the indices the entities kept can be stale.
    for (Audio_Source &s : released) release_audio_source(s);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] The mix
// ---------------------------------------------------------------------------------------------

// The arena is sized before the first take of a callback, so earlier spans stay valid.
static std::span<f32> arena_take(u64 count) {
    // A bump allocation, zeroed on each take; mix_audio resets arena_used at the start and end of
    // every block.
    MORVANE_ASSERT(audio.arena_used + count <= audio.arena.size(), "The audio arena is too small.");
    f32 *p = audio.arena.data() + audio.arena_used;
    audio.arena_used += count;
    memset(p, 0, count * sizeof(f32));
    return {p, count};
}

void mix_audio(Mixer &mixer, f32 *output, u64 frames) {
    const u64 n = 2 * frames;
    // n counts interleaved values, 2048 for 1024 frames; the strict bound keeps it below the
    // scratch buffer's sample_rate floats.
    MORVANE_ASSERT(n < audio.audio_scratch.size(), "The audio block is larger than the scratch buffer.");
    std::span<f32> scratch(audio.audio_scratch.data(), n);
    memset(output, 0, n * sizeof(f32));
    // One listener snapshot per block, taken before any source's Spatilize effect reads it.
    take_block_listener();
    // Sized at start-up for the stream's blocks; another block size grows it once, here.
    audio.arena_used = 0;
    if (audio.arena.size() < mixer.channels.size() * n) audio.arena.resize(mixer.channels.size() * n);

    {
        std::lock_guard lock(mixer.mutex_channels);
        // Each channel's mixdown is a fresh zeroed slice of the arena, valid until the next block.
        for (Channel &c : mixer.channels) c.mixdown = arena_take(n);
    }
    {
        std::lock_guard lock(mixer.mutex_sources);
        for (size_t i = 0; i < mixer.sources.size();) {
            Audio_Source &s = mixer.sources[i];
            // One scratch block serves every source and is cleared before each callback.
            memset(scratch.data(), 0, n * sizeof(f32));
            if (s.playback_callback) s.playback_callback(s, scratch);
            // A source naming a channel past the end still runs its callback but adds nothing.
            if (n >= 2 && s.channel < mixer.channels.size()) {
                f32 *mixdown = mixer.channels[s.channel].mixdown.data();
                for (u64 j = 0; j < n; j++) mixdown[j] += scratch[j] * s.volume;
            }
            // The callback must not allocate: with the finished list full, a finished source
            // stays (silent) until the main thread has emptied the list.
            if ((s.flags & Destroy_When_Finished) && (s.flags & Can_Be_Destroyed) &&
                mixer.finished_sources.size() < mixer.finished_sources.capacity()) {
                // The record moves with its playback data and chain; the main thread releases them
                // later through free_finished_sources.
                mixer.finished_sources.push_back(s);
                mixer.sources[i] = mixer.sources.back();
                mixer.sources.pop_back();
                continue; // the moved source is mixed next
            }
            i++;
        }
    }
    {
        // Clamped to 0 .. 1 each block; a relaxed load is enough for a single float read on its
        // own.
        const f32 master = std::clamp(mixer.master_volume.load(std::memory_order_relaxed), 0.0f, 1.0f);
        std::lock_guard lock(mixer.mutex_channels);
        for (Channel &c : mixer.channels) {
            // Channel effects run on the channel's sum, after every source has been added to it.
            apply_effect_chain(c.effect_chain, c.mixdown);
            for (u64 j = 0; j < n; j++) output[j] += c.mixdown[j] * c.volume * master;
        }
    }
    // Mean absolute sample per side: 1024 frames with every left sample at ±0.5 give a left level
    // of 0.5.
    f32 left = 0, right = 0;
    for (u64 j = 0; j + 1 < n; j += 2) {
        left += std::fabs(output[j]);
        right += std::fabs(output[j + 1]);
    }
    {
        std::lock_guard lock(audio.levels_mutex);
        audio.output_levels[0] = frames ? left / (f32)frames : 0;
        audio.output_levels[1] = frames ? right / (f32)frames : 0;
    }
    audio.arena_used = 0;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Streaming ahead
// ---------------------------------------------------------------------------------------------

void stream_sources_ahead(Mixer &mixer, u64 frames) {
    // Held for the whole pass, so free_finished_sources skips and release_game_audio waits until
    // rendering has ended.
    std::lock_guard pass(audio.mutex_streaming);
    std::vector<Opus_Playback_Data *> &list = audio.streaming_list;
    list.clear();
    {
        // Only the list is copied under the lock the callback takes; the rendering is not.
        std::lock_guard lock(mixer.mutex_sources);
        for (const Audio_Source &s : mixer.sources)
            if (s.playback_callback == opus_playback_callback && s.playback_data)
                list.push_back((Opus_Playback_Data *)s.playback_data);
    }
    for (Opus_Playback_Data *d : list) render_opus_ahead(*d, frames);
}

static void streaming_thread_main() {
    audio.streaming_list.reserve(STREAMING_LIST_RESERVE);
    while (audio.streaming_running.load()) {
        stream_sources_ahead(audio.mixer, STREAM_AHEAD_FRAMES);
        // The thread's total CPU seconds; update_audio_display turns the change between frames
        // into a load.
        audio.streaming_cpu_seconds.store(platform_thread_cpu_seconds(), std::memory_order_relaxed);
        platform_sleep_seconds(STREAM_PASS_SECONDS);
    }
}

void start_audio_streaming() {
    // A second call does nothing while a streaming thread exists.
    if (audio.streaming_thread.joinable()) return;
    audio.streaming_running = true;
    audio.streaming_thread = std::thread(streaming_thread_main);
}

void stop_audio_streaming() {
    if (!audio.streaming_thread.joinable()) return;
    // The flag is read at the top of each pass, so joining can wait for a pass and a 5 ms sleep.
    audio.streaming_running = false;
    audio.streaming_thread.join();
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Output: device stream and WAV writer
// ---------------------------------------------------------------------------------------------

static void put_u16(u8 *p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
// Writes least significant byte first, as RIFF needs, whatever the host's byte order.
static void put_u32(u8 *p, u32 v) { put_u16(p, (u16)v), put_u16(p + 2, (u16)(v >> 16)); }

static void wav_write_header(Wav_Writer &w) {
    // 44 bytes for 16-bit stereo PCM: byte rate is rate x 4 and block align 4, as a frame is 2
    // channels x 2 bytes; the RIFF size is 36 + data bytes.
    u8 h[44];
    memcpy(h, "RIFF", 4);
    put_u32(h + 4, (u32)(36 + w.data_bytes));
    memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1); // PCM
    put_u16(h + 22, 2);
    put_u32(h + 24, w.sample_rate);
    put_u32(h + 28, w.sample_rate * 4);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, (u32)w.data_bytes);
    FILE *f = (FILE *)w.file;
    // Rewritten in place after every block so the file stays a valid WAV if the process stops;
    // seeking back to the end lets the next block append.
    fseek(f, 0, SEEK_SET);
    fwrite(h, 1, sizeof(h), f);
    fseek(f, 0, SEEK_END);
}

bool wav_open(Wav_Writer &w, const char *path, u32 sample_rate) {
    // Reset first, so a failed open leaves file null and later writes do nothing.
    w = {};
    w.file = fopen(path, "wb");
    if (!w.file) return false;
    w.sample_rate = sample_rate;
    // Written with 0 data bytes, so even an empty recording is a valid file.
    wav_write_header(w);
    return true;
}

void wav_write(Wav_Writer &w, const f32 *interleaved, u64 frames) {
    if (!w.file) return;
    // The RIFF sizes are 32-bit: stop adding once the file would outgrow them.
    if (w.data_bytes + frames * 4 > 0xFFFFFFF0ull) return;
    std::vector<u8> bytes(frames * 4);
    for (u64 i = 0; i < frames * 2; i++) {
        f32 s = std::min(std::max(interleaved[i], -1.0f), 1.0f);
        // Clamped, scaled and rounded: 1.0 gives 32767 and -1.0 gives -32767; the s16 cast keeps
        // the two's-complement bits for put_u16.
        put_u16(&bytes[i * 2], (u16)(s16)std::lrintf(s * 32767.0f));
    }
    fwrite(bytes.data(), 1, bytes.size(), (FILE *)w.file);
    w.data_bytes += bytes.size();
    wav_write_header(w);
    fflush((FILE *)w.file);
}

void wav_close(Wav_Writer &w) {
    if (w.file) fclose((FILE *)w.file);
    w = {};
}

// Pulls the mix at the pace a device would, so the file lines up with the game's time.
static void wav_thread_main(Wav_Writer writer) {
    std::vector<f32> block(STREAM_FRAMES * 2);
    // At 48000 Hz one block lasts 1024 / 48000 ≈ 21.3 ms.
    const f64 block_seconds = (f64)STREAM_FRAMES / audio_effects.sample_rate;
    // Deadlines advance by whole blocks from the start, so late wake-ups do not add up as drift.
    f64 due = platform_seconds();
    while (audio.wav_running.load()) {
        mix_audio(audio.mixer, block.data(), STREAM_FRAMES);
        wav_write(writer, block.data(), STREAM_FRAMES);
        due += block_seconds;
        f64 now = platform_seconds();
        if (due < now - 0.25) due = now; // after a stall, go on instead of racing to catch up
        if (due > now) platform_sleep_seconds(due - now);
    }
    // The thread owns its copy of the writer and closes the file itself once stopped.
    wav_close(writer);
}

static int portaudio_callback(const void *, void *output, unsigned long frames, const PaStreamCallbackTimeInfo *,
                              PaStreamCallbackFlags, void *user) {
    // user is &audio.mixer, given when the stream is opened.
    mix_audio(*(Mixer *)user, (f32 *)output, (u64)frames);
    return paContinue;
}

static void log_sample_rate() { log_section(LOG_SECTION_AUDIO, LOG_NONE, "sample rate: %g", audio_effects.sample_rate); }

void init_audio(const Audio_Config &config) {
    install_game_sound_hooks();
    const char *env_wav = getenv("MORVANE_AUDIO_WAV");
    // A configured path wins over the MORVANE_AUDIO_WAV environment variable.
    std::string wav_path = !config.wav_path.empty() ? config.wav_path : (env_wav ? env_wav : "");

    // No device is needed where nothing plays or the mix goes to a file.
    if (!config.open_stream || !wav_path.empty()) {
        // Without a stream the mixer still runs at 48000 Hz so sources can be added, but nothing
        // pulls it.
        init_mixer(48000);
        log_sample_rate();
        if (!config.open_stream) return;
        Wav_Writer writer;
        if (!wav_open(writer, wav_path.c_str(), (u32)audio_effects.sample_rate)) {
            log_section(LOG_SECTION_AUDIO, LOG_ERROR, "Could not write the sound to \"%s\"; running without sound.",
                        wav_path.c_str());
            return;
        }
        // Marked as pulled so play_sound_3d accepts sounds, since the WAV thread now pulls the
        // mix.
        audio.pulled = true;
        audio.wav_running = true;
        audio.wav_thread = std::thread(wav_thread_main, writer);
        start_audio_streaming();
        log_section(LOG_SECTION_AUDIO, LOG_NONE, "Writing the sound to \"%s\".", wav_path.c_str());
        return;
    }

    // The sound libraries report every missing card and server on stderr; the one line below
    // says what matters.
    platform_quiet_stderr(true);
    PaError error = Pa_Initialize();
    PaDeviceIndex device = error == paNoError ? Pa_GetDefaultOutputDevice() : paNoDevice;
    platform_quiet_stderr(false);
    if (error != paNoError) {
        log_section(LOG_SECTION_AUDIO, LOG_ERROR, "Error while initializing Portaudio: %s.", Pa_GetErrorText(error));
        // The mixer still starts so entity sources can be added; pulled stays false, so
        // play_sound_3d drops one-shot sounds.
        init_mixer(48000);
        return;
    }
    audio.portaudio_initialized = true;
    const PaDeviceInfo *info = device != paNoDevice ? Pa_GetDeviceInfo(device) : nullptr;
    // The mixer runs at the device's default rate, or at 48000 Hz when there is no device or it
    // reports none.
    init_mixer(info && info->defaultSampleRate > 0 ? info->defaultSampleRate : 48000);
    log_sample_rate();
    if (!info) {
        log_section(LOG_SECTION_AUDIO, LOG_WARNING, "No audio output device; running without sound.");
        return;
    }

    PaStream *stream = nullptr;
    // No input and two float32 output channels at the mixer's rate, STREAM_FRAMES per buffer;
    // PortAudio calls portaudio_callback on its own thread.
    error = Pa_OpenDefaultStream(&stream, 0, 2, paFloat32, audio_effects.sample_rate, STREAM_FRAMES, portaudio_callback,
                                 &audio.mixer);
    if (error != paNoError) {
        log_section(LOG_SECTION_AUDIO, LOG_ERROR, "Error in Pa_OpenDefaultStream(): %s.", Pa_GetErrorText(error));
        // A failure leaves the mixer ready but not pulled, with no streaming thread.
        return;
    }
    error = Pa_StartStream(stream);
    if (error != paNoError) {
        log_section(LOG_SECTION_AUDIO, LOG_ERROR, "Error in Pa_StartStream(): %s.", Pa_GetErrorText(error));
        Pa_CloseStream(stream);
        return;
    }
    audio.stream = stream;
    audio.pulled = true;
    start_audio_streaming();
}

void shutdown_audio() {
    // Everything that calls mix_audio or renders clips stops before anything is freed: the device
    // stream, then the WAV thread, then the streaming thread.
    if (audio.stream) {
        Pa_StopStream((PaStream *)audio.stream);
        Pa_CloseStream((PaStream *)audio.stream);
        audio.stream = nullptr;
    }
    if (audio.wav_thread.joinable()) {
        audio.wav_running = false;
        audio.wav_thread.join();
    }
    stop_audio_streaming();
    if (audio.portaudio_initialized) {
        Pa_Terminate();
        audio.portaudio_initialized = false;
    }
    audio.pulled = false;
    // Past here the mixer existed: sources, the channels' echo chains and the shared FFT are
    // freed.
    if (!audio.mixer_ready) return;
    release_game_audio();
    for (Channel &c : audio.mixer.channels) free_effect_chain(c.effect_chain);
    audio.mixer.channels.clear();
    destroy_delay_fft(audio_effects.fft);
    audio.mixer_ready = false;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Display
// ---------------------------------------------------------------------------------------------

static f32 level_bar_height(f32 level) {
    // The floor of 0.0001 keeps the log finite. The value is clamped to -120 .. 3 and mapped
    // linearly onto 0 .. -300: level 1 gives 0, so -300 x 120 / 123 ≈ -292.7.
    f32 db = 20.0f * std::log(std::max(level, 0.0001f));
    return -300.0f * (std::min(std::max(db, -120.0f), 3.0f) + 120.0f) / 123.0f;
}

void update_audio_display(f32 dt) {
    if (!audio.mixer_ready) return;
    // Finished one-shot sounds are reclaimed every frame, even when no new one starts.
    free_finished_sources();
    f32 displayed[2];
    {
        // A critically damped spring with a smoothing time of 0.033 s.
        std::lock_guard lock(audio.levels_mutex);
        // omega is 2 / 0.033; e is a cubic approximation of exp(-omega x dt).
        const f32 omega = 60.60606f;
        f32 x = omega * dt;
        f32 e = 1.0f / (1.0f + x + 0.48f * x * x + 0.235f * x * x * x);
        for (int i = 0; i < 2; i++) {
            f32 c = audio.displayed_levels[i] - audio.output_levels[i];
            f32 tmp = (audio.level_velocities[i] + omega * c) * dt;
            audio.level_velocities[i] = (audio.level_velocities[i] - omega * tmp) * e;
            // The velocity is kept between frames, so the displayed level eases toward the
            // measured one instead of jumping.
            audio.displayed_levels[i] = audio.output_levels[i] + (c + tmp) * e;
            displayed[i] = audio.displayed_levels[i];
        }
    }
    // PortAudio's load is a fraction, shown here as a percentage; 0 when there is no stream.
    f64 load = audio.stream ? Pa_GetStreamCpuLoad((PaStream *)audio.stream) : 0.0;
    add_debug_message(format_string("Audio CPU load: %g", load * 100.0), {1, 0, 0, 1}, HERE);
    if (audio.streaming_thread.joinable() && dt > 0) {
        // The callback's load above no longer holds the decoding and resampling.
        f64 cpu = audio.streaming_cpu_seconds.load(std::memory_order_relaxed);
        // Streaming CPU seconds since the last frame over the frame's length, clamped to 0 .. 1:
        // 0.002 s in a 0.016 s frame gives 0.125. The shown load then eases toward it at dt x 2
        // per frame.
        f64 share = std::min(std::max((cpu - audio.shown_streaming_cpu_seconds) / (f64)dt, 0.0), 1.0);
        audio.shown_streaming_cpu_seconds = cpu;
        audio.streaming_load += (share - audio.streaming_load) * std::min((f64)dt * 2.0, 1.0);
        add_debug_message(format_string("Audio streaming CPU load: %.1f", audio.streaming_load * 100.0), {1, 0, 0, 1},
                          HERE);
    }
    u64 short_blocks = opus_short_blocks.load(std::memory_order_relaxed);
    audio.seconds_since_short_block_log += dt;
    // Logs at most once every 5 seconds, with the count of short blocks since the last report.
    if (short_blocks != audio.logged_short_blocks && audio.seconds_since_short_block_log >= 5) {
        log_section(LOG_SECTION_AUDIO, LOG_WARNING, "%llu sound blocks ran short: the clips were not rendered in time.",
                    (unsigned long long)(short_blocks - audio.logged_short_blocks));
        audio.logged_short_blocks = short_blocks;
        audio.seconds_since_short_block_log = 0;
    }

    Asset<Sprite> uibox = find_asset<Sprite>("uibox");
    // Without the sprite or a batch the levels are still smoothed but not drawn.
    if (!get_asset(uibox) || !current_sprite_batch) return;
    const Color bar_color = {0, 0, 0.9f, 1};
    // Bars 4 wide at x 32 for the left side and 40 for the right, from y 600, with heights from
    // level_bar_height.
    add_sprite(*current_sprite_batch, uibox, {32, 600}, {4, level_bar_height(displayed[0])}, bar_color);
    add_sprite(*current_sprite_batch, uibox, {40, 600}, {4, level_bar_height(displayed[1])}, bar_color);
}
