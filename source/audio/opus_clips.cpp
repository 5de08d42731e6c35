#include "audio/opus_clips.h"

#include <opus/opusfile.h>
#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/effects.h"
#include "core/log.h"

constexpr f64 OPUS_RATE = 48000;
// Extra decoded frames beyond what the ratio needs: the sinc converter looks ahead.
constexpr u64 RESAMPLER_LOOKAHEAD_FRAMES = 64;

Opus_Playback_Data *create_opus_playback_from_memory(const u8 *data, u64 size, f32 pitch, bool loop) {
    if (!data || size == 0) return nullptr;
    if (!(pitch > 0) || !std::isfinite(pitch)) {
        log_section(LOG_SECTION_AUDIO, LOG_ERROR, "Pitch %g is not a positive number; playing at 1.", (f64)pitch);
        pitch = 1;
    }
    int error = 0;
    OggOpusFile *file = op_open_memory(data, (size_t)size, &error);
    if (!file || error != 0) {
        if (file) op_free(file);
        return nullptr;
    }
    Opus_Playback_Data *d = new Opus_Playback_Data;
    d->pitch = pitch;
    d->file = file;
    if (!loop) d->flags &= ~Loop;
    // A chained stream may change its channel count between links; only a plain mono one
    // takes the mono path.
    d->channels = op_link_count(file) == 1 && op_channel_count(file, -1) == 1 ? 1 : 2;
    d->resampler = src_new(SRC_SINC_MEDIUM_QUALITY, (int)d->channels, &error);
    if (!d->resampler) {
        log_section(LOG_SECTION_AUDIO, LOG_ERROR, "Could not create a resampler: %s.", src_strerror(error));
        release_opus_playback(d);
        return nullptr;
    }
    return d;
}

Opus_Playback_Data *create_opus_playback(Asset<Audio_Clip> clip, f32 pitch, bool loop) {
    Audio_Clip *c = get_asset(clip);
    if (!c || c->type != Audio_Clip_Type::Opus_Stream) return nullptr;
    return create_opus_playback_from_memory(c->data, c->size, pitch, loop);
}

void release_opus_playback(Opus_Playback_Data *data) {
    if (!data) return;
    if (data->file) op_free((OggOpusFile *)data->file);
    if (data->resampler) src_delete((SRC_STATE *)data->resampler);
    delete data;
}

// Decodes until `target` floats wait in immediate_buffer, wrapping a looping stream. False on
// a decoding error (the block goes on with what it has, the flags stay).
static bool fill_immediate_buffer(Opus_Playback_Data &d, u64 target) {
    OggOpusFile *file = (OggOpusFile *)d.file;
    bool decoded_since_seek = true;
    while (!d.input_ended && d.current_write_offset < target) {
        int capacity = (int)(OPUS_IMMEDIATE_FLOATS - d.current_write_offset);
        f32 *at = d.immediate_buffer + d.current_write_offset;
        int r = d.channels == 1 ? op_read_float(file, at, capacity, nullptr) : op_read_float_stereo(file, at, capacity);
        if (r > 0) {
            d.current_write_offset += d.channels * (u64)r;
            decoded_since_seek = true;
        } else if (r == 0) {
            // A stream with no samples at all would wrap forever.
            if ((d.flags & Loop) && decoded_since_seek && op_pcm_seek(file, 0) == 0) {
                decoded_since_seek = false;
            } else {
                d.input_ended = true;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Resampled frames (`channels` floats each) into `out`, at most `frames`. Sets `finished` once
// the converter has given the last frame of a one-shot stream, or has failed. The caller holds
// `rendering`.
static u64 render_frames(Opus_Playback_Data &d, f32 *out, u64 frames, bool &finished) {
    const u64 channels = d.channels;
    const f64 ratio = audio_effects.sample_rate / ((f64)d.pitch * OPUS_RATE);
    // One pass is not enough when the ratio or the converter's look-ahead wants more input than
    // one fill brought.
    u64 produced = 0;
    while (produced < frames) {
        u64 wanted_frames = (u64)std::ceil((f64)(frames - produced) / ratio) + RESAMPLER_LOOKAHEAD_FRAMES;
        u64 target = std::min<u64>(wanted_frames * channels, OPUS_IMMEDIATE_FLOATS);
        bool decoded = fill_immediate_buffer(d, target);

        SRC_DATA data = {};
        data.data_in = d.immediate_buffer;
        data.input_frames = (long)(d.current_write_offset / channels);
        data.data_out = out + produced * channels;
        data.output_frames = (long)(frames - produced);
        data.end_of_input = d.input_ended ? 1 : 0; // drains the converter's tail at the end
        data.src_ratio = ratio;
        if (src_process((SRC_STATE *)d.resampler, &data) != 0) {
            finished = true;
            break;
        }
        u64 used = channels * (u64)data.input_frames_used;
        memmove(d.immediate_buffer, d.immediate_buffer + used, (d.current_write_offset - used) * sizeof(f32));
        d.current_write_offset -= used;
        produced += (u64)data.output_frames_gen;

        if (data.output_frames_gen == 0) {
            if (d.input_ended) finished = true;
            // Nothing more to be had now: a decoding error or a full buffer the converter does
            // not take.
            if (d.input_ended || !decoded || used == 0) break;
        }
    }
    return produced;
}

std::atomic<u64> opus_short_blocks = 0;

static bool claim(Opus_Playback_Data &d) { return !d.rendering.exchange(true, std::memory_order_acquire); }
static void let_go(Opus_Playback_Data &d) { d.rendering.store(false, std::memory_order_release); }

// The audio callback may wait this long for the streaming thread's turn, which is far shorter
// unless that thread was preempted in it; a spin, since the callback must not sleep.
constexpr f64 CLAIM_SPIN_SECONDS = 0.001;

static bool claim_soon(Opus_Playback_Data &d) {
    if (claim(d)) return true;
    d.callback_waiting.store(true, std::memory_order_relaxed);
    bool claimed = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<f64>(CLAIM_SPIN_SECONDS);
    while (!claimed && std::chrono::steady_clock::now() < until)
        claimed = !d.rendering.load(std::memory_order_relaxed) && claim(d);
    d.callback_waiting.store(false, std::memory_order_relaxed);
    return claimed;
}

// Up to `frames` frames from the ring into `out`. Reader side: the audio callback only.
static u64 take_ahead(Opus_Playback_Data &d, f32 *out, u64 frames) {
    const u64 channels = d.channels;
    u64 read = d.ahead_read.load(std::memory_order_relaxed);
    u64 written = d.ahead_written.load(std::memory_order_acquire);
    u64 n = std::min(frames, written - read);
    u64 at = read & (OPUS_AHEAD_FRAMES - 1);
    u64 first = std::min(n, OPUS_AHEAD_FRAMES - at);
    memcpy(out, d.ahead + at * channels, first * channels * sizeof(f32));
    memcpy(out + first * channels, d.ahead, (n - first) * channels * sizeof(f32));
    d.ahead_read.store(read + n, std::memory_order_release);
    return n;
}

// Short turns keep the callback's wait for a playback the streaming thread holds brief.
constexpr u64 AHEAD_TURN_FRAMES = 512;

void render_opus_ahead(Opus_Playback_Data &d, u64 frames) {
    if (!d.resampler) return;
    frames = std::min(frames, OPUS_AHEAD_FRAMES);
    const u64 channels = d.channels;
    while (!d.ahead_ended.load(std::memory_order_acquire)) {
        // The callback holds it or waits for it: it renders what it needs itself.
        if (d.callback_waiting.load(std::memory_order_relaxed) || !claim(d)) return;
        u64 written = d.ahead_written.load(std::memory_order_relaxed);
        u64 have = written - d.ahead_read.load(std::memory_order_acquire);
        if (have >= frames) {
            let_go(d);
            return;
        }
        u64 at = written & (OPUS_AHEAD_FRAMES - 1);
        u64 n = std::min({AHEAD_TURN_FRAMES, frames - have, OPUS_AHEAD_FRAMES - at});
        bool finished = false;
        u64 made = render_frames(d, d.ahead + at * channels, n, finished);
        d.ahead_written.store(written + made, std::memory_order_release);
        if (finished) d.ahead_ended.store(true, std::memory_order_release);
        let_go(d);
        if (made == 0) return; // a decoding error: the next pass tries again
    }
}

void opus_playback_callback(Audio_Source &source, std::span<f32> samples) {
    Opus_Playback_Data *d = (Opus_Playback_Data *)source.playback_data;
    if (!d || !(d->flags & Playing)) return;
    if (!d->resampler) {
        d->flags &= ~Playing;
        return;
    }
    const u64 frames = samples.size() / 2;
    const u64 channels = d->channels;
    // A mono clip goes into the first half of the block and is spread to both sides after.
    // Read `ended` first: once it is set, everything the stream has left is in the ring.
    bool ended = d->ahead_ended.load(std::memory_order_acquire);
    u64 read = d->ahead_read.load(std::memory_order_relaxed);
    u64 available = d->ahead_written.load(std::memory_order_acquire) - read;
    u64 produced = 0;
    if (available >= frames || ended) {
        produced = take_ahead(*d, samples.data(), frames);
    } else if (claim_soon(*d)) {
        produced = take_ahead(*d, samples.data(), frames);
        if (produced < frames && !d->ahead_ended.load(std::memory_order_relaxed)) {
            bool finished = false;
            produced += render_frames(*d, samples.data() + produced * channels, frames - produced, finished);
            if (finished) d->ahead_ended.store(true, std::memory_order_release);
        }
        let_go(*d);
    } else if (read == 0) {
        return; // not started yet: it starts whole with the next block rather than cut short
    } else {
        produced = take_ahead(*d, samples.data(), frames);
        opus_short_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    if (channels == 1) {
        // Backwards, so no mono value is overwritten before it is copied.
        for (u64 i = frames; i-- > 0;) samples[2 * i] = samples[2 * i + 1] = i < produced ? samples[i] : 0.0f;
    }
    bool finished = d->ahead_ended.load(std::memory_order_acquire) &&
                    d->ahead_read.load(std::memory_order_relaxed) == d->ahead_written.load(std::memory_order_acquire);
    if (finished) {
        if (source.flags & Destroy_When_Finished) source.flags |= Can_Be_Destroyed;
        else d->flags &= ~Playing;
    }
    apply_effect_chain(source.effect_chain, samples);
}
