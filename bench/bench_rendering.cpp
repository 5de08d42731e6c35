// Rendering costs on the real device: whole frames of the testing level at 1280 x 720 and
// 1920 x 1080 in the game and the editor, for each quality preset, for each quality option changed
// alone from the high preset and for each difference between low and medium added alone to low:
// frames per second, GPU milliseconds per frame (timestamps around each pass, and the wait for
// the frame's fence), the acquire and the submit-and-present, and the CPU side.
// bench/frame_bench.sh runs it beside vkcube at the same sizes. Plus the CPU-only steps: entity
// submission, the shadow fit and text shaping. The device benchmarks need a display and a
// Vulkan device (xvfb-run with lavapipe); without them they are skipped. Release builds give
// the honest figures; the validation layer is off, as in a player's run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "editor/editor.h"
#include "world/entity.h"
#include "core/input.h"
#include "world/level.h"
#include "core/log.h"
#include "app/main.h"
#include "render/pipeline.h"
#include "window/window.h"
#include "render/game_view.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"

namespace {

// The settings measured: the three presets, then high with one option lowered, then low with
// one of medium's differences (the ones no command-line option reaches) added.
struct Setting {
    const char *name;
    Render_Options options;
    void (*adjust)(Render_Quality &quality) = nullptr; // after the device has resolved the options
};
Render_Options preset(s8 quality) {
    Render_Options o;
    o.quality = quality;
    o.validation = false;
    return o;
}
Render_Options high_with(void (*change)(Render_Options &)) {
    Render_Options o = preset(2);
    change(o);
    return o;
}
const Setting SETTINGS[] = {
    {"low", preset(0)},
    {"medium", preset(1)},
    {"high", preset(2)},
    {"high, anisotropy off", high_with([](Render_Options &o) { o.anisotropy = 0; })},
    {"high, 1 sample", high_with([](Render_Options &o) { o.samples = 1; })},
    {"high, shadow map 1024", high_with([](Render_Options &o) { o.shadow_map_size = 1024; })},
    {"high, render scale 0.5", high_with([](Render_Options &o) { o.render_scale = 0.5f; })},
    {"low, render scale 0.75", [] { Render_Options o = preset(0); o.render_scale = 0.75f; return o; }()},
    {"low, render scale 1", [] { Render_Options o = preset(0); o.render_scale = 1; return o; }()},
    {"low + triplanar", preset(0), [](Render_Quality &q) { q.triplanar_blend = true; }},
    {"low + 2x2 shadow taps", preset(0), [](Render_Quality &q) { q.shadow_filter = true; }},
    {"low + anisotropy 4", [] { Render_Options o = preset(0); o.anisotropy = 4; return o; }()},
    {"low + trilinear", preset(0), [](Render_Quality &q) { q.trilinear = true; }},
    {"low + 4 samples", [] { Render_Options o = preset(0); o.samples = 4; return o; }()},
    {"low + shadow map 2048", [] { Render_Options o = preset(0); o.shadow_map_size = 2048; return o; }()},
};
constexpr int SETTING_COUNT = (int)(sizeof SETTINGS / sizeof SETTINGS[0]);

// The window sizes measured: the argument is the height.
struct Window_Size {
    s64 width, height;
};
Window_Size window_size(s64 height) { return height >= 1080 ? Window_Size{1920, 1080} : Window_Size{1280, 720}; }

struct Device_Setup {
    s64 window_height = 0; // of the window open now; 0 none
    int setting = -1; // what the device was brought up with; -1 none
    std::unique_ptr<Vulkan_Context> vulkan;
    std::unique_ptr<Render_Context> render_context;
};
Device_Setup &device() {
    static Device_Setup setup;
    return setup;
}

// Everything below init_vulkan, as the tests take it down, so another setting can start.
void tear_down_device() {
    Device_Setup &d = device();
    if (!d.vulkan) return;
    destroy_render_state(*d.render_context);
    shutdown_vulkan(*d.vulkan);
    clear_asset_registry();
    text_state.initialized = false;
    render = nullptr;
    d.vulkan.reset();
    d.render_context.reset();
    d.setting = -1;
}

// The program's start-up, rendering part only, with the testing level loaded.
bool set_up_device(int setting, s64 height) {
    Device_Setup &d = device();
    const Window_Size size = window_size(height);
    if (d.setting == setting && d.window_height == size.height) return true;
    tear_down_device();
    const char *display = getenv("DISPLAY");
    if (!display || !*display) return false;
    log_set_console_enabled(false);
    app.window_width = size.width;
    app.window_height = size.height;
    if (d.window_height && d.window_height != size.height) {
        platform_destroy_window();
        d.window_height = 0;
    }
    if (!d.window_height && !platform_create_window("Morvane benchmark", size.width, size.height, 0, 0)) return false;
    static bool input_ready = false;
    if (!input_ready) input_init();
    input_ready = true;
    d.window_height = size.height;
    app.render_options = SETTINGS[setting].options;
    d.vulkan = std::make_unique<Vulkan_Context>();
    if (!init_vulkan(*d.vulkan)) return false;
    if (SETTINGS[setting].adjust) SETTINGS[setting].adjust(d.vulkan->quality);
    d.render_context = std::make_unique<Render_Context>();
    create_render_context(*d.render_context);
    create_frame_render_targets();
    create_samplers();
    d.render_context->composition_descriptor = create_descriptor_set_layouts();
    create_pipelines();
    if (Texture *t = get_asset(load_texture("default_texture.png"))) default_texture = *t;
    load_texture("blockout_unit_gray.png");
    init_text();
    create_white_texture();
    load_level("testing");
    load_startup_asset_set();
    app.app_mode = App_Mode::Editor;
    d.setting = setting;
    return true;
}

// Arguments: the setting (index into SETTINGS); 1 = editor (with the grid), 0 = game; 1 = the
// testing level, 0 = no entities; the window's height (720 or 1080).
void frame_of_testing_level(benchmark::State &state) {
    const int setting = (int)state.range(0);
    if (!set_up_device(setting, state.range(3))) {
        state.SkipWithError("no display or Vulkan device");
        return;
    }
    const Window_Size size = window_size(state.range(3));
    state.SetLabel(format_string("%s, %lldx%lld", SETTINGS[setting].name, (long long)size.width, (long long)size.height));
    render = device().render_context.get();
    Render_Context &r = *render;
    app.app_mode = state.range(1) ? App_Mode::Editor : App_Mode::Game;
    std::vector<Slot> level = entity_store.entity_slots;
    if (!state.range(2)) entity_store.entity_slots.clear();
    f64 previous = platform_seconds();
    for (int i = 0; i < 5; i++) run_frame(&previous, false); // uploads and first-use costs
    f64 waiting = 0, recording = 0, total = 0, gpu = 0, fence = 0, acquire = 0, present = 0;
    f64 passes[GPU_PASS_COUNT] = {};
    // Every thread of the process, the driver's included: on a software device this is the
    // frame's real work, and unlike the wall clock it holds still when the machine is busy.
    std::clock_t process_start = std::clock();
    for (auto _ : state) {
        f64 start = platform_seconds();
        run_frame(&previous, false);
        f64 frame = platform_seconds() - start;
        f64 wait = r.timings.fence_wait + r.timings.acquire + r.timings.submit_present;
        total += frame;
        waiting += wait;
        recording += r.timings.record;
        fence += r.timings.fence_wait;
        acquire += r.timings.acquire;
        present += r.timings.submit_present;
        gpu += r.timings.gpu_total;
        for (u32 i = 0; i < GPU_PASS_COUNT; i++) passes[i] += r.timings.gpu_passes[i];
    }
    f64 n = (f64)state.iterations();
    state.counters["process_cpu_ms"] = (f64)(std::clock() - process_start) / CLOCKS_PER_SEC / n * 1000;
    state.counters["fps"] = n / total;
    state.counters["cpu_ms"] = (total - waiting) / n * 1000;    // update and recording
    state.counters["record_ms"] = recording / n * 1000;       // of which recording
    state.counters["gpu_wait_ms"] = waiting / n * 1000; // of which:
    state.counters["fence_ms"] = fence / n * 1000;
    state.counters["acquire_ms"] = acquire / n * 1000;
    state.counters["present_ms"] = present / n * 1000;
    state.counters["gpu_ms"] = gpu / n * 1000; // timestamps: first pass to the blit
    const char *pass_names[GPU_PASS_COUNT] = {"shadow_ms", "geometry_ms", "resolve_ms", "composition_ms", "blit_ms"};
    for (u32 i = 0; i < GPU_PASS_COUNT; i++) state.counters[pass_names[i]] = passes[i] / n * 1000;
    // Text and sprite buffers come and go every frame: the shared block must not fragment away.
    state.counters["shared_free_nodes"] = (f64)free_list_node_count(vk->allocators.shared);
    entity_store.entity_slots = level;
    app.app_mode = App_Mode::Editor;
    render = nullptr; // the benchmarks after this one measure frames without drawing
}
// The presets and empty scenes at both sizes, the game and the editor; the single-option
// variations at full HD only, in the game.
void quality_settings(benchmark::internal::Benchmark *b) {
    b->ArgNames({"setting", "editor", "level", "height"});
    for (s64 height : {720, 1080}) {
        for (int s = 0; s < 3; s++) {
            b->Args({s, 0, 1, height});
            b->Args({s, 1, 1, height});
        }
        for (int s = 0; s < 3; s++) b->Args({s, 0, 0, height}); // an empty scene at each preset
        b->Args({0, 1, 0, height}); // and low in the editor (the grid alone)
    }
    for (int s = 3; s < SETTING_COUNT; s++) b->Args({s, 0, 1, 1080});
}
BENCHMARK(frame_of_testing_level)->Apply(quality_settings)->Unit(benchmark::kMillisecond)->Iterations(30);
// Many frames of the cheapest kind: does the shared block's free list stay bounded?
BENCHMARK(frame_of_testing_level)
    ->ArgNames({"setting", "editor", "level", "height"})
    ->Args({0, 0, 0, 720})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(600);

// CPU only: turning the testing level's entities into queue items.
void submit_testing_level(benchmark::State &state) {
    static Render_Context context;
    Render_Context *saved = render;
    render = &context;
    if (entity_store.entity_slots.empty()) load_level("testing");
    for (auto _ : state) {
        begin_frame();
        submit_entities(1);
        benchmark::DoNotOptimize(context.camera_world.layers[0].render_brushes.count);
    }
    state.counters["brushes"] = (f64)context.camera_world.layers[0].render_brushes.count;
    render = saved;
}
BENCHMARK(submit_testing_level)->Unit(benchmark::kMicrosecond);

void shadow_fit(benchmark::State &state) {
    Matrix4 view = make_look_at({-10, 10, -10}, {0, 0, 0}, {0, 1, 0});
    for (auto _ : state) benchmark::DoNotOptimize(fit_shadow_projection(view, 16.0f / 9.0f));
}
BENCHMARK(shadow_fit);

// The three debug lines of every frame: shaping and laying out, without the GPU buffer.
void shape_debug_lines(benchmark::State &state) {
    static Font font;
    static hb_buffer_t *buffer = hb_buffer_create();
    if (!font.font) font = load_font("sharetechmono");
    const char *lines[] = {"Average FPS: 59.8123", "Game:   1.2345ms", "Frame:  16.6667ms"};
    for (auto _ : state) {
        for (const char *line : lines) {
            shape_text(font, buffer, line);
            Vector2 pen;
            benchmark::DoNotOptimize(layout_shaped_text(font, buffer, 18, &pen));
        }
    }
}
BENCHMARK(shape_debug_lines)->Unit(benchmark::kMicrosecond);

} // namespace
