// The packed files: turning the embedded blob into the run-time table (once per start-up),
// look-ups, reading a mesh cache, and building the pack at build time.
#include <benchmark/benchmark.h>

#include <string>

#include "assets/asset_processors.h"
#include "assets/build.h"
#include "core/log.h"
#include "assets/resources.h"

// Building the table logs one line per file (to the log file; the console is off here), which is
// part of what start-up pays.
static void BM_BuildResourceTable(benchmark::State &state) {
    log_set_console_enabled(false);
    u64 files = 0;
    for (auto _ : state) {
        Resource_Table table;
        build_resource_table(&table, embedded_resource_blob());
        files = table.files.size();
        benchmark::DoNotOptimize(table.files.size());
    }
    log_set_console_enabled(true);
    state.counters["files"] = (f64)files;
    state.counters["per_file"] = benchmark::Counter((f64)files * (f64)state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildResourceTable)->Unit(benchmark::kMicrosecond);

static std::vector<std::string> packed_names() {
    log_set_console_enabled(false);
    std::vector<std::string_view> listed = list_resources(""); // builds the program's table once
    log_set_console_enabled(true);
    return std::vector<std::string>(listed.begin(), listed.end());
}

static void BM_ReadResource(benchmark::State &state) {
    std::vector<std::string> names = packed_names();
    if (names.empty()) {
        state.SkipWithError("the pack is empty");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        Resource_File file = read_resource(names[i]);
        benchmark::DoNotOptimize(file.bytes.data());
        if (++i == names.size()) i = 0;
    }
    state.counters["files"] = (f64)names.size();
}
BENCHMARK(BM_ReadResource);

static void BM_ReadResourceMissing(benchmark::State &state) {
    packed_names();
    std::string name = "levels/testing/no_such_file.txt";
    for (auto _ : state) benchmark::DoNotOptimize(read_resource(name).found);
}
BENCHMARK(BM_ReadResourceMissing);

// The largest shipped mesh, as load_mesh reads it.
static void BM_ReadMeshCache(benchmark::State &state) {
    packed_names();
    Resource_File file = read_resource("meshes/player.glb");
    if (!file.found) {
        state.SkipWithError("meshes/player.glb is not packed");
        return;
    }
    for (auto _ : state) {
        CPU_Mesh mesh = read_mesh_cache(file.bytes);
        benchmark::DoNotOptimize(mesh.vertex_buffer.data());
    }
    state.SetBytesProcessed((s64)(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_ReadMeshCache)->Unit(benchmark::kMicrosecond);

// The build step over the project's own root/resource (reads every file from disk).
static void BM_BuildResourcePack(benchmark::State &state) {
    std::string project = MORVANE_ROOT_DIR;
    project.resize(project.size() - 5); // without "/root"
    log_set_console_enabled(false);
    u64 size = 0;
    for (auto _ : state) {
        bool success = false;
        std::vector<u8> blob = build_resource_pack(project, &success);
        size = blob.size();
        benchmark::DoNotOptimize(blob.data());
    }
    log_set_console_enabled(true);
    state.SetBytesProcessed((s64)(state.iterations() * size));
}
BENCHMARK(BM_BuildResourcePack)->Unit(benchmark::kMillisecond);
