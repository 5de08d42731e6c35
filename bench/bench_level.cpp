// Level saving and loading at 10 000 entities, the brush ray test against 1 000 brushes, and
// rebuilding brushes of many planes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "world/entity.h"
#include "world/level.h"
#include "world/brush.h"
#include "world/raycast.h"
#include "core/log.h"

namespace fs = std::filesystem;

// An arena-like level: every other entity is a Transform shared by the next one (a brush,
// mesh, spawn point or 3D sound), brushes on a grid.
static void fill_level(s64 count) {
    free_level_memory();
    clear_entity_store();
    for (s64 i = 0; i + 1 < count; i += 2) {
        auto t = create_entity<Transform>();
        get_entity(t)->position = {(f32)(i % 100) * 2.5f, 0.25f * (f32)(i % 7), (f32)(i / 100) * 2.5f};
        get_entity(t)->rotation = normalize(Quaternion{0.1f, 0.2f, 0.05f, 1});
        switch ((i / 2) % 4) {
        case 0: {
            auto b = create_entity<Brush_Entity>();
            get_entity(b)->transform = t;
            get_entity(b)->brush = make_box_brush(2);
            break;
        }
        case 1: {
            auto m = create_entity<Mesh_Entity>();
            get_entity(m)->transform = t;
            get_entity(m)->color = {0.25f, 0.5f, 0.75f};
            break;
        }
        case 2: create_entity<Player_Spawn_Point>(); break;
        default: {
            auto a = create_entity<Audio_Source_3D>();
            get_entity(a)->transform = t;
            get_entity(a)->range = 12.5f;
            break;
        }
        }
    }
    apply_pending_creations();
}

static std::string bench_directory() { return (fs::temp_directory_path() / "morvane_bench_level/levels/bench").string(); }

// Saves the filled level once per iteration; `between` runs untimed before each save, after the
// previous save's removal of its old content (on its own thread) is done, as saves seconds apart find it.
template <typename Between> static void time_saves(benchmark::State &state, Between between) {
    std::string dir = bench_directory();
    write_entity_files(dir, entity_store.entity_slots);
    for (auto _ : state) {
        state.PauseTiming();
        wait_for_level_saves();
        between(dir);
        state.ResumeTiming();
        benchmark::DoNotOptimize(write_entity_files(dir, entity_store.entity_slots));
    }
    wait_for_level_saves();
    state.SetItemsProcessed(state.iterations() * state.range(0));
    free_level_memory();
    clear_entity_store();
}

// Every file new: the level's directory is gone before each save (a save under a new name).
static void save_level_10k(benchmark::State &state) {
    log_set_console_enabled(false);
    fill_level(state.range(0));
    time_saves(state, [](const std::string &dir) {
        std::error_code e;
        fs::remove_all(dir, e);
    });
}
BENCHMARK(save_level_10k)->Arg(10000)->Unit(benchmark::kMillisecond);

// The editor's save: 1 % of the entities moved since the last save.
static void save_level_10k_after_edit(benchmark::State &state) {
    log_set_console_enabled(false);
    fill_level(state.range(0));
    u64 round = 0;
    time_saves(state, [&round](const std::string &) {
        round++;
        for (u64 i = 0; i < entity_store.entity_slots.size(); i += 200) {
            Slot &slot = entity_store.entity_slots[(i + round * 2) % entity_store.entity_slots.size()];
            if (slot.occupied && slot.data.type == Entity_Type::Transform) slot.data.payload.transform.position.y += 1;
        }
    });
}
BENCHMARK(save_level_10k_after_edit)->Arg(10000)->Unit(benchmark::kMillisecond);

// Parse and store: the files are already in memory, as the packed resources are.
static void load_level_10k(benchmark::State &state) {
    log_set_console_enabled(false);
    fill_level(state.range(0));
    std::string dir = bench_directory();
    write_entity_files(dir, entity_store.entity_slots);
    std::vector<Serialized_Entity> files;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        files.push_back({"levels/bench/" + entry.path().filename().string(), text.str()});
    }
    for (auto _ : state) {
        load_level_from_files("bench", files);
        benchmark::DoNotOptimize(entity_store.entity_slots.data());
    }
    state.SetItemsProcessed(state.iterations() * (s64)files.size());
    free_level_memory();
    clear_entity_store();
    std::error_code e;
    fs::remove_all(fs::temp_directory_path() / "morvane_bench_level", e);
}
BENCHMARK(load_level_10k)->Arg(10000)->Unit(benchmark::kMillisecond);

// A 1 000-brush floor grid (32 x 32 boxes of 2 units), caches built.
static void fill_brush_grid(s64 count) {
    free_level_memory();
    clear_entity_store();
    for (s64 i = 0; i < count; i++) {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = {(f32)(i % 32) * 2, -1, (f32)(i / 32) * 2};
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(2);
    }
    apply_pending_creations();
    for (Slot &s : entity_store.entity_slots)
        if (s.data.type == Entity_Type::Brush_Entity) rebuild_brush_cache(s.data.payload.brush.brush);
}

// One ray across the grid, as the player's floor probe casts it; Arg(1) with the broad phase
// that every game tick prepares, Arg(0) testing every brush.
static void raycast_1000_brushes(benchmark::State &state) {
    fill_brush_grid(1000);
    if (state.range(0)) prepare_brushes_for_collision();
    s64 hits = 0;
    for (auto _ : state) {
        Raycast_Hits r = raycast_brushes({31, 1.1f, 15}, {0, -1, 0}, 0.5f);
        hits += (s64)r.results.size();
        benchmark::DoNotOptimize(r.hit);
    }
    state.counters["hits_per_ray"] = (f64)hits / (f64)state.iterations();
    free_level_memory();
    clear_entity_store();
}
BENCHMARK(raycast_1000_brushes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Rebuilding one brush of N planes tangent to a sphere (every plane a face), as the editor does
// on every drag of a plane. The goal for 100 planes is under 1 ms.
static void rebuild_brush_planes(benchmark::State &state) {
    std::mt19937 random(7);
    std::normal_distribution<f32> gauss;
    Brush brush;
    for (s64 i = 0; i < state.range(0); i++) {
        Vector3 d = normalize(Vector3{gauss(random), gauss(random), gauss(random)});
        array_add(brush.planes, Plane{d * 3, -d});
        array_add(brush.colors, BRUSH_DEFAULT_COLOR);
    }
    for (auto _ : state) {
        brush.is_dirty = true;
        rebuild_brush_cache(brush);
        benchmark::DoNotOptimize(brush.cache.temp_vertex_buffer.data);
    }
    state.counters["corners"] = (f64)brush.cache.vertices.count;
    free_brush(brush);
}
BENCHMARK(rebuild_brush_planes)->Arg(6)->Arg(25)->Arg(50)->Arg(100)->Arg(256)->Unit(benchmark::kMicrosecond);

// The mix a player tick casts: a floor probe, then a wall probe along a horizontal velocity,
// from places all over the grid (one "ray" below is the pair).
static void player_probes_1000_brushes(benchmark::State &state) {
    fill_brush_grid(1000);
    prepare_brushes_for_collision();
    u32 i = 0;
    for (auto _ : state) {
        Vector3 p = {(f32)(i * 7 % 64), 1.0f, (f32)(i * 13 % 64)};
        Vector3 d = normalize(Vector3{cosf((f32)i), 0, sinf((f32)i)});
        benchmark::DoNotOptimize(raycast_brushes(p + Vector3{0, 0.1f, 0}, {0, -1, 0}, 0.5f).hit);
        benchmark::DoNotOptimize(raycast_brushes(p + Vector3{0, 0.1f, 0}, d, 0.5f).hit);
        i++;
    }
    free_level_memory();
    clear_entity_store();
}
BENCHMARK(player_probes_1000_brushes)->Unit(benchmark::kMicrosecond);
