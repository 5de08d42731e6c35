// Rendering costs on the real device: whole frames of the testing level in the editor at
// 1280 x 720 (frames per second, and where a frame's time goes: CPU update and recording
// versus waiting for the GPU), plus the CPU-only steps: entity submission, the shadow fit and
// text shaping. The device benchmarks need a display and a Vulkan device (xvfb-run with
// lavapipe); without them they are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "editor/editor.h"
#include "world/entity.h"
#include "core/input.h"
#include "world/level.h"
#include "core/log.h"
#include "app/main.h"
#include "render/pipeline.h"
#include "platform/window.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"

namespace {

struct Device_Setup {
    bool tried = false;
    bool ok = false;
    Vulkan_Context vulkan;
    Render_Context render_context;
};
Device_Setup &device() {
    static Device_Setup setup;
    return setup;
}

// The program's start-up, rendering part only, with the testing level loaded.
bool set_up_device() {
    Device_Setup &d = device();
    if (d.tried) return d.ok;
    d.tried = true;
    const char *display = getenv("DISPLAY");
    if (!display || !*display) return false;
    log_set_console_enabled(false);
    app.window_width = 1280;
    app.window_height = 720;
    if (!platform_create_window("Morvane benchmark", 1280, 720, 32, 32)) return false;
    input_init();
    if (!init_vulkan(d.vulkan)) return false;
    create_render_context(d.render_context);
    create_frame_render_targets();
    create_samplers();
    d.render_context.composition_descriptor = create_descriptor_set_layouts();
    create_pipelines();
    if (Texture *t = get_asset(load_texture("default_texture.png"))) default_texture = *t;
    load_texture("blockout_unit_gray.png");
    init_text();
    create_white_texture();
    load_level("testing");
    load_startup_asset_set();
    app.app_mode = App_Mode::Editor;
    d.ok = true;
    return true;
}

// The repeat sampler without anisotropic filtering, to show what that filtering costs here.
VkSampler plain_sampler() {
    static VkSampler sampler = VK_NULL_HANDLE;
    if (sampler) return sampler;
    VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.maxLod = VK_LOD_CLAMP_NONE;
    vkd.vkCreateSampler(vk->device, &info, vk->vk_allocator, &sampler);
    return sampler;
}

// Arguments: 1 = editor (with the grid), 0 = game; 1 = the testing level, 0 = no entities;
// 1 = the program's anisotropic sampler, 0 = a plain trilinear one.
void frame_of_testing_level(benchmark::State &state) {
    if (!set_up_device()) {
        state.SkipWithError("no display or Vulkan device");
        return;
    }
    render = &device().render_context;
    Render_Context &r = *render;
    app.app_mode = state.range(0) ? App_Mode::Editor : App_Mode::Game;
    std::vector<Slot> level = entity_store.entity_slots;
    if (!state.range(1)) entity_store.entity_slots.clear();
    VkSampler program_sampler = pipeline_state.samplers[0];
    if (!state.range(2)) pipeline_state.samplers[0] = plain_sampler();
    f64 previous = platform_seconds();
    for (int i = 0; i < 5; i++) run_frame(&previous, false); // uploads and first-use costs
    f64 waiting = 0, recording = 0, total = 0;
    for (auto _ : state) {
        f64 start = platform_seconds();
        run_frame(&previous, false);
        f64 frame = platform_seconds() - start;
        f64 wait = r.timings.fence_wait + r.timings.acquire + r.timings.submit_present;
        total += frame;
        waiting += wait;
        recording += r.timings.record;
    }
    f64 n = (f64)state.iterations();
    state.counters["fps"] = n / total;
    state.counters["cpu_ms"] = (total - waiting) / n * 1000;    // update and recording
    state.counters["record_ms"] = recording / n * 1000;       // of which recording
    state.counters["gpu_wait_ms"] = waiting / n * 1000;
    state.counters["first_present_ms"] = r.timings.first_present * 1000;
    // Text and sprite buffers come and go every frame: the shared block must not fragment away.
    state.counters["shared_free_nodes"] = (f64)free_list_node_count(vk->allocators.shared);
    state.counters["shared_free_mb"] = (f64)free_list_free_bytes(vk->allocators.shared) / (1 << 20);
    entity_store.entity_slots = level;
    pipeline_state.samplers[0] = program_sampler;
    app.app_mode = App_Mode::Editor;
    render = nullptr; // the benchmarks after this one measure frames without drawing
}
BENCHMARK(frame_of_testing_level)
    ->ArgNames({"editor", "level", "aniso"})
    ->Args({1, 1, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 1})
    ->Args({0, 0, 1})
    ->Args({0, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
// Many frames of the cheapest kind: does the shared block's free list stay bounded?
BENCHMARK(frame_of_testing_level)
    ->ArgNames({"editor", "level", "aniso"})
    ->Args({0, 0, 0})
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
