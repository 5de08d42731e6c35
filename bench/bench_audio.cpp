// Audio callback cost and the geometry export's snapshot.
#include <benchmark/benchmark.h>

#include "audio/mixer.h"
#include "audio/opus_clips.h"
#include "core/log.h"
#include "platform/platform.h"
#include "editor/export_server.h"
#include "world/level.h"

// One device callback (1024 frames at 48 kHz) with 32 looping clips placed in 3D on the
// "Footsteps" channel, whose six echoes run every block, at the pitches game sounds use (so
// every clip is resampled). share_of_block = callback time over the block's real time (21.3 ms).
// ahead:1 is how the program plays: the streaming thread renders the clips ahead while the
// callback is called at the device's pace; streaming_share is that thread's CPU over real time.
// ahead:0 renders everything inside the callback, called back to back.
static void mix_32_sources_with_echo(benchmark::State &state) {
    const bool ahead = state.range(0) == 1;
    log_set_console_enabled(false);
    init_mixer(48000);
    audio.pulled = true;
    set_audio_listener({0, 0, 0}, {0, 0, 1});
    Asset<Audio_Clip> clip = load_audio_clip("audio/footsteps/snow/01.opus");
    for (int i = 0; i < 32; i++) {
        Audio_Effect_Spatilize *e = new Audio_Effect_Spatilize;
        e->position = {(f32)(i % 8) - 4, 0, (f32)(i / 8)};
        e->range = 10;
        Audio_Source s;
        s.channel = 2;
        s.playback_callback = opus_playback_callback;
        s.playback_data = create_opus_playback(clip, 0.8f + 0.02f * (f32)i, true);
        s.effect_chain = &e->effect;
        if (!s.playback_data || add_source(s) < 0) {
            state.SkipWithError("the clip did not open");
            return;
        }
    }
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
    shutdown_audio();
    log_set_console_enabled(true);
}
BENCHMARK(mix_32_sources_with_echo)->ArgName("ahead")->Arg(1)->Arg(0)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same mix with sources that only write a constant: what the mixer, the 3D placement and
// the six echoes cost without decoding and resampling.
static void constant_source(Audio_Source &source, std::span<f32> samples) {
    for (f32 &v : samples) v = 0.25f;
    apply_effect_chain(source.effect_chain, samples);
}

static void mix_32_plain_sources_with_echo(benchmark::State &state) {
    log_set_console_enabled(false);
    init_mixer(48000);
    audio.pulled = true;
    set_audio_listener({0, 0, 0}, {0, 0, 1});
    for (int i = 0; i < 32; i++) {
        Audio_Effect_Spatilize *e = new Audio_Effect_Spatilize;
        e->position = {(f32)(i % 8) - 4, 0, (f32)(i / 8)};
        e->range = 10;
        Audio_Source s;
        s.channel = 2;
        s.playback_callback = constant_source;
        s.effect_chain = &e->effect;
        add_source(s);
    }
    std::vector<f32> out(2048);
    for (auto _ : state) {
        mix_audio(audio.mixer, out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["share_of_block"] =
        benchmark::Counter((f64)state.iterations() * (1024.0 / 48000.0), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    shutdown_audio();
    log_set_console_enabled(true);
}
BENCHMARK(mix_32_plain_sources_with_echo)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
