#include "audio/opus_clips.h"

#include <opus/opusfile.h>
#include <samplerate.h>

#include <cmath>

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
        int r = op_read_float_stereo(file, d.immediate_buffer + d.current_write_offset, capacity);
        if (r > 0) {
            d.current_write_offset += 2 * (u64)r;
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

void opus_playback_callback(Audio_Source &source, std::span<f32> samples) {
    Opus_Playback_Data *d = (Opus_Playback_Data *)source.playback_data;
    if (!d || !(d->flags & Playing)) return;
    const u64 frames = samples.size() / 2;
    if (!d->resampler) {
        int error = 0;
        d->resampler = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
        if (!d->resampler) {
            d->flags &= ~Playing;
            return;
        }
    }
    const f64 ratio = audio_effects.sample_rate / ((f64)d->pitch * OPUS_RATE);

    // Resample until the block is full: one pass is not enough when the ratio or the
    // converter's look-ahead wants more input than one fill brought.
    u64 produced = 0;
    bool finished = false;
    while (produced < frames) {
        u64 wanted_frames = (u64)std::ceil((f64)(frames - produced) / ratio) + RESAMPLER_LOOKAHEAD_FRAMES;
        u64 target = std::min<u64>(wanted_frames * 2, OPUS_IMMEDIATE_FLOATS);
        bool decoded = fill_immediate_buffer(*d, target);

        SRC_DATA data = {};
        data.data_in = d->immediate_buffer;
        data.input_frames = (long)(d->current_write_offset / 2);
        data.data_out = samples.data() + produced * 2;
        data.output_frames = (long)(frames - produced);
        data.end_of_input = d->input_ended ? 1 : 0; // drains the converter's tail at the end
        data.src_ratio = ratio;
        if (src_process((SRC_STATE *)d->resampler, &data) != 0) {
            d->flags &= ~Playing;
            break;
        }
        u64 used = 2 * (u64)data.input_frames_used;
        memmove(d->immediate_buffer, d->immediate_buffer + used, (d->current_write_offset - used) * sizeof(f32));
        d->current_write_offset -= used;
        produced += (u64)data.output_frames_gen;

        if (data.output_frames_gen == 0) {
            if (d->input_ended) finished = true;
            // Nothing more to be had this block: a decoding error or a full buffer the
            // converter does not take.
            if (d->input_ended || !decoded || used == 0) break;
        }
    }
    if (finished) {
        if (source.flags & Destroy_When_Finished) source.flags |= Can_Be_Destroyed;
        else d->flags &= ~Playing;
    }
    apply_effect_chain(source.effect_chain, samples);
}
