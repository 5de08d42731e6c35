// Audio callback cost and the geometry export's snapshot.
#include <benchmark/benchmark.h>

#include "audio/mixer.h"
#include "audio/opus_clips.h"
#include "core/log.h"
#include "platform/platform.h"
#include "editor/export_server.h"
#include "world/level.h"
#include "world/brush.h"

// The mixer at 48 kHz, pulled as a device would, the listener at the origin facing +Z.
static void start_mix_bench() {
    log_set_console_enabled(false);
    init_mixer(48000);
    audio.pulled = true;
    set_audio_listener({0, 0, 0}, {0, 0, 1});
}

static void end_mix_bench() {
    shutdown_audio();
    log_set_console_enabled(true);
}

// Source i of 32 on the "Footsteps" channel (whose six echoes run every block), placed in 3D on
// an 8 x 4 grid in front of the listener.
static bool add_placed_source(int i, void (*callback)(Audio_Source &, std::span<f32>), void *data) {
    Audio_Effect_Spatilize *e = new Audio_Effect_Spatilize;
    e->position = {(f32)(i % 8) - 4, 0, (f32)(i / 8)};
    e->range = 10;
    Audio_Source s;
    s.channel = 2;
    s.playback_callback = callback;
    s.playback_data = data;
    s.effect_chain = &e->effect;
    if (add_source(s) >= 0) return true;
    release_audio_source(s);
    return false;
}

// Times device callbacks of 1024 frames. share_of_block = callback time over the block's real
// time (21.3 ms). With `ahead` the streaming thread runs and the callback is called at the
// device's pace; streaming_share is that thread's CPU over real time.
static void time_callbacks(benchmark::State &state, bool ahead) {
    const f64 block_seconds = 1024.0 / 48000.0;
    if (ahead) {
        start_audio_streaming();
        platform_sleep_seconds(0.1); // the rings fill, as they do while a level loads
    }
    std::vector<f32> out(2048);
    u64 short_before = opus_short_blocks.load();
    f64 streaming_before = audio.streaming_cpu_seconds.load(), started = platform_seconds();
    f64 due = started, callback_seconds = 0;
    for (auto _ : state) {
        if (ahead) {
            due += block_seconds;
            f64 now = platform_seconds();
            if (due > now) platform_sleep_seconds(due - now);
        }
        f64 t0 = platform_seconds();
        mix_audio(audio.mixer, out.data(), 1024);
        f64 t = platform_seconds() - t0;
        callback_seconds += t;
        state.SetIterationTime(t);
        benchmark::DoNotOptimize(out.data());
    }
    f64 elapsed = platform_seconds() - started;
    state.counters["share_of_block"] = callback_seconds / ((f64)state.iterations() * block_seconds);
    if (ahead) {
        state.counters["streaming_share"] = (audio.streaming_cpu_seconds.load() - streaming_before) / elapsed;
        state.counters["short_blocks"] = (f64)(opus_short_blocks.load() - short_before);
    }
}

// 32 looping clips at the pitches game sounds use (so every clip is resampled). ahead:1 is how
// the program plays; ahead:0 renders everything inside the callback, called back to back.
static void mix_32_sources_with_echo(benchmark::State &state) {
    start_mix_bench();
    Asset<Audio_Clip> clip = load_audio_clip("audio/footsteps/snow/01.opus");
    for (int i = 0; i < 32; i++) {
        Opus_Playback_Data *data = create_opus_playback(clip, 0.8f + 0.02f * (f32)i, true);
        if (!data || !add_placed_source(i, opus_playback_callback, data)) {
            state.SkipWithError("the clip did not open");
            end_mix_bench();
            return;
        }
    }
    time_callbacks(state, state.range(0) == 1);
    end_mix_bench();
}
BENCHMARK(mix_32_sources_with_echo)->ArgName("ahead")->Arg(1)->Arg(0)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same mix with sources that only write a constant: what the mixer, the 3D placement and
// the six echoes cost without decoding and resampling.
static void constant_source(Audio_Source &source, std::span<f32> samples) {
    for (f32 &v : samples) v = 0.25f;
    apply_effect_chain(source.effect_chain, samples);
}

static void mix_32_plain_sources_with_echo(benchmark::State &state) {
    start_mix_bench();
    for (int i = 0; i < 32; i++) add_placed_source(i, constant_source, nullptr);
    time_callbacks(state, false);
    end_mix_bench();
}
BENCHMARK(mix_32_plain_sources_with_echo)->UseManualTime()->Unit(benchmark::kMicrosecond);

static void geometry_snapshot_1000_brushes(benchmark::State &state) {
    clear_entity_store();
    for (int i = 0; i < 1000; i++) {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = {(f32)i, 0, 0};
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(1);
    }
    apply_pending_creations();
    for (auto &b : entities_of_type<Brush_Entity>()) rebuild_brush_cache(get_entity(b)->brush);
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<u8> s = build_geometry_snapshot();
        bytes = s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed((s64)(state.iterations() * bytes));
    free_level_memory();
    clear_entity_store();
}
BENCHMARK(geometry_snapshot_1000_brushes)->Unit(benchmark::kMicrosecond);
