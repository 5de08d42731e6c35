/*
 * Runs effect chains on interleaved stereo blocks: placing a sound by the listener's position and
 * direction, and a feedback echo that filters each block through one shared FFTW real transform.
 * set_audio_listener writes the listener under a mutex; the audio thread copies it once per block
 * with take_block_listener, and every Spatilize effect of that block reads the copy.
 * apply_effect_chain walks the linked records and casts each to its concrete type by its tag.
 * prepare_delay_fft replans only on a change of block size, and destroy_delay_fft resets the setup
 * so the next prepare builds it again.
 */
#include "audio/effects.h"

#include <fftw3.h>

#include "core/log.h"

// Never destroyed: the audio thread may still run while the process exits.
Effects_State &audio_effects = *new Effects_State;

void destroy_delay_fft(Delay_Fft &fft) {
    // Each part is freed only if it was made, so a never-prepared or partly prepared setup can be
    // destroyed.
    if (fft.forward) fftwf_destroy_plan((fftwf_plan)fft.forward);
    if (fft.backward) fftwf_destroy_plan((fftwf_plan)fft.backward);
    if (fft.real) fftwf_free(fft.real);
    if (fft.complex) fftwf_free(fft.complex);
    // Resetting size to 0 makes the next prepare_delay_fft plan again.
    fft = {};
}

// Planning is not thread-safe in FFTW; only the thread that mixes plans, and only when the block
// size changes (never in steady state: the stream's size is planned at start-up).
void prepare_delay_fft(Delay_Fft &fft, s64 n) {
    if (fft.size == n) return;
    destroy_delay_fft(fft);
    fft.size = n;
    fft.real = (f32 *)fftwf_malloc(sizeof(f32) * (size_t)n);
    // An n-point real transform has n / 2 + 1 complex bins, so n + 2 floats: 2048 values give 1025
    // bins, 2050 floats.
    fft.complex = (f32 *)fftwf_malloc(sizeof(f32) * (size_t)(n + 2));
    // FFTW_ESTIMATE picks a plan without trial runs, so planning does not overwrite the arrays.
    fft.forward = fftwf_plan_dft_r2c_1d((int)n, fft.real, (fftwf_complex *)fft.complex, FFTW_ESTIMATE);
    fft.backward = fftwf_plan_dft_c2r_1d((int)n, (fftwf_complex *)fft.complex, fft.real, FFTW_ESTIMATE);
}

void free_effect_chain(Audio_Effect *head) {
    while (head) {
        // next is read before the record is freed; each record is deleted as its concrete type,
        // found from the tag in its leading Audio_Effect.
        Audio_Effect *next = head->next;
        switch (head->type) {
        case Audio_Effect_Type::Spatilize: delete (Audio_Effect_Spatilize *)head; break;
        case Audio_Effect_Type::Delay: delete (Audio_Effect_Delay *)head; break;
        case Audio_Effect_Type::LowPass: break; // never made
        }
        head = next;
    }
}

void set_audio_listener(Vector3 position, Vector3 forward) {
    std::lock_guard lock(audio_effects.listener_mutex);
    audio_effects.listener.position = position;
    audio_effects.listener.forward = forward;
}

void take_block_listener() {
    std::lock_guard lock(audio_effects.listener_mutex);
    audio_effects.block_listener = audio_effects.listener;
}

static void apply_spatilize(const Audio_Effect_Spatilize &e, std::span<f32> samples) {
    MORVANE_ASSERT(samples.size() % 2 == 0, "Expecting stereo input.");
    const Audio_Listener &l = audio_effects.block_listener;
    Vector3 f = normalize(l.forward);
    // Forward turned a quarter turn in the XZ plane: forward (0, 0, 1) gives (-1, 0, 0).
    Vector3 right = {-f.z, 0, f.x};
    Vector3 v = l.position - e.position;
    f32 distance = length(v);
    Vector3 u = distance > 0 ? v / distance : Vector3{};
    // range / distance² capped at 1: range 4 at distance 4 gives 0.25. At distance 0 the gain is 1
    // and u is zero, so t below is 0 and both sides get half.
    f32 gain = distance > 0 ? std::min(std::max(e.range / (distance * distance), 0.0f), 1.0f) : 1.0f;
    f32 t = dot(u, right); // negative when the sound is on the listener's right
    // Each side gets 0.25 to 0.75 of the gain: t = -1 gives left 0.25 and right 0.75.
    f32 left_gain = (0.5f + 0.25f * t) * gain;
    f32 right_gain = (0.5f - 0.25f * t) * gain;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        samples[i] *= left_gain;
        samples[i + 1] *= right_gain;
    }
}

static u64 next_random() {
    u64 x = audio_effects.random_state;
    // A xorshift step on the shared state, which only the audio thread touches.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return audio_effects.random_state = x;
}

void zero_lowest_ordered_spectrum(f32 *bins, s64 n, s64 k) {
    // k = 3 zeroes bins[0] (DC), bins[n] (Nyquist real part) and bins[2] (real part of bin 1); for
    // j >= 2 the index works out to j itself.
    for (s64 j = 0; j < k && j < n; j++) {
        if (j == 0) bins[0] = 0;
        else if (j == 1) bins[n] = 0; // Nyquist real part
        else bins[2 * (j / 2) + (j % 2)] = 0;
    }
}

static void apply_delay(Audio_Effect_Delay &e, std::span<f32> samples) {
    const s64 n = (s64)samples.size();
    const s64 length = (s64)e.delay_buffer.size();
    if (n == 0 || length == 0) return;
    Delay_Fft &fft = audio_effects.fft;
    prepare_delay_fft(fft, n);

    memcpy(fft.real, samples.data(), sizeof(f32) * (size_t)n);
    fftwf_execute((fftwf_plan)fft.forward);
    static const s64 divisors[4] = {3, 8, 20, 16};
    // For a 2048-value block k is 682, 256, 102 or 128, picked anew each block, so the removed
    // band changes from block to block.
    s64 k = n / divisors[next_random() % 4];
    zero_lowest_ordered_spectrum(fft.complex, n, k);
    fft.complex[1] = 0; // DC and Nyquist carry no imaginary part
    fft.complex[n + 1] = 0;
    fftwf_execute((fftwf_plan)fft.backward);

    // FFTW's transforms are unnormalised: forward then backward multiplies by n, which this
    // undoes.
    f32 scale = 1.0f / (f32)n;
    f32 *buffer = e.delay_buffer.data();
    for (s64 i = 0; i < n; i++) {
        s64 w = (i + e.delay_write) % length;
        // Each slot keeps half of what it held one buffer length earlier and adds the filtered
        // sample, giving the 0.5 feedback.
        buffer[w] = 0.5f * buffer[w] + fft.real[i] * scale;
        samples[(size_t)i] += buffer[(i + e.delay_read) % length] * e.mix;
    }
    // Both positions move on by the block length modulo the buffer, so the next block continues
    // where this one stopped.
    e.delay_read = (e.delay_read + n) % length;
    e.delay_write = (e.delay_write + n) % length;
}

void apply_effect(Audio_Effect *effect, std::span<f32> samples) {
    switch (effect->type) {
    case Audio_Effect_Type::Spatilize: apply_spatilize(*(Audio_Effect_Spatilize *)effect, samples); return;
    case Audio_Effect_Type::Delay: apply_delay(*(Audio_Effect_Delay *)effect, samples); return;
    case Audio_Effect_Type::LowPass: log_fatal("Not implemented.");
    }
}

void apply_effect_chain(Audio_Effect *head, std::span<f32> samples) {
    for (Audio_Effect *e = head; e; e = e->next) apply_effect(e, samples);
}
