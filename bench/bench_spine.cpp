// Entity store and frame-loop costs.
#include <benchmark/benchmark.h>

#include "world/entity.h"
#include "app/main.h"
#include "platform/platform.h"

// Every iteration empties the store first, so the timing covers creating 100 000 transforms from
// nothing plus the flush that makes them live; items processed is iterations times that count.
static void create_and_flush(benchmark::State &state) {
    for (auto _ : state) {
        clear_entity_store();
        for (s64 i = 0; i < state.range(0); i++) create_entity<Transform>();
        apply_pending_creations();
        benchmark::DoNotOptimize(entity_store.entity_slots.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(create_and_flush)->Arg(100000)->Unit(benchmark::kMillisecond);

// One entity in four is a Mesh_Entity (i % 4 == 0) and the rest are transforms, so 100 000 gives
// 25 000 created as meshes.
static void fill(s64 count) {
    clear_entity_store();
    for (s64 i = 0; i < count; i++) {
        if (i % 4 == 0) create_entity<Mesh_Entity>();
        else create_entity<Transform>();
    }
    apply_pending_creations();
}

static void get_entity_live(benchmark::State &state) {
    fill(100000);
    std::vector<Generic_Entity_Reference> refs = entities_of_type(Entity_Type::Transform);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_entity(refs[i]));
        // A prime stride scatters consecutive look-ups across the slots; where the count is not a
        // multiple of 7919, the walk reaches every reference before repeating.
        i = (i + 7919) % refs.size();
    }
}
BENCHMARK(get_entity_live);

static void entities_of_type_100k(benchmark::State &state) {
    fill(100000);
    for (auto _ : state) benchmark::DoNotOptimize(entities_of_type<Mesh_Entity>());
}
BENCHMARK(entities_of_type_100k)->Unit(benchmark::kMicrosecond);

// One frame of the loop without a window, GPU work or display pacing: its own overhead.
static void frame_overhead(benchmark::State &state) {
    clear_entity_store();
    // Game mode holds only for the timed frames; Editor is put back afterwards for the benchmarks
    // that follow.
    app.app_mode = App_Mode::Game;
    f64 previous = platform_seconds();
    for (auto _ : state) run_frame(&previous, false);
    app.app_mode = App_Mode::Editor;
}
BENCHMARK(frame_overhead)->Unit(benchmark::kMicrosecond);
