// The editor's own cost on the real device, in a scene of 1 000 brushes and 1 000 mesh entities
// seen by the default camera: CPU time of editor_update and editor_interaction per frame (labels,
// outlines, gizmo, entity submission), with one and with 500 groups selected, and how many frames
// a click takes to become a selection. Runs after the frame benchmarks and reuses their device
// when they ran; needs a display and a Vulkan device (xvfb-run with lavapipe), otherwise those
// are skipped. Without a device: copy and paste of 1 000 entities, a split of a 20-plane brush.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "editor/clipboard.h"
#include "editor/editor.h"
#include "editor/editor_frame.h"
#include "editor/overlay.h"
#include "editor/selection.h"
#include "editor/undo.h"
#include "platform/platform.h"
#include "window/window.h"
#include "render/picking.h"
#include "render/pipeline.h"
#include "render/game_view.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"
#include "world/level.h"
#include "world/brush.h"

namespace {

bool set_up_device() {
    static bool tried = false, ok = false;
    if (tried) return ok;
    tried = true;
    if (!render || !vk) {
        const char *display = getenv("DISPLAY");
        if (!display || !*display) return false;
        static Vulkan_Context vulkan;
        static Render_Context render_context;
        log_set_console_enabled(false);
        app.window_width = 1280;
        app.window_height = 720;
        if (!platform_create_window("Morvane editor benchmark", 1280, 720, 32, 32)) return false;
        input_init();
        if (!init_vulkan(vulkan)) return false;
        create_render_context(render_context);
        create_frame_render_targets();
        create_samplers();
        render_context.composition_descriptor = create_descriptor_set_layouts();
        create_pipelines();
        if (Texture *t = get_asset(load_texture("default_texture.png"))) default_texture = *t;
        load_texture("blockout_unit_gray.png");
        init_text();
        create_white_texture();
        load_startup_asset_set();
    }
    editor.gizmo_meshes = {load_mesh("editor/gizmo_arrow.glb"), load_mesh("editor/gizmo_circle.glb"),
                           load_mesh("editor/gizmo_cube.glb")};
    create_picking_resources();
    app.app_mode = App_Mode::Editor;
    ok = true;
    return ok;
}

// 1 000 boxes and 1 000 cones on a 60 x 60 field in front of the default camera.
void build_scene() {
    free_level_memory();
    clear_entity_store();
    Asset<Mesh> cone = load_mesh("meshes/cone.glb");
    for (int i = 0; i < 1000; i++) {
        f32 x = (f32)(i % 32) * 2 - 20, z = (f32)(i / 32) * 2 - 20;
        auto t = create_entity<Transform>();
        get_entity(t)->position = {x, 0, z};
        auto b = create_entity<Brush_Entity>();
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(0.8f);
        auto mt = create_entity<Transform>();
        get_entity(mt)->position = {x + 1, 0, z + 1};
        auto m = create_entity<Mesh_Entity>();
        get_entity(m)->transform = mt;
        get_entity(m)->mesh = cone;
        get_entity(m)->color = {1, 1, 1};
    }
    apply_pending_creations();
    editor.persisted = Editor_Persisted_State{};
    editor.persisted.camera_position_target = editor.persisted.camera_position;
}

// One editor frame as main runs it; returns the seconds of CPU the editor's thread spent in the
// editor (a loaded machine inflates wall time with other processes' turns), and adds the wall
// time to `wall`.
f64 editor_frame(const std::vector<Input_Event> &events, f64 *wall = nullptr) {
    app.client_width = 1280;
    app.client_height = 720;
    update_world_rays(input.mouse.relative);
    begin_frame();
    reset_sprite_batch(*current_sprite_batch);
    queue_sprite_batch(current_sprite_batch);
    Matrix4 pixels = screen_projection(1280, 720);
    render->camera_screen.view_matrix = render->camera_fixed.view_matrix = Matrix4{};
    render->camera_screen.projection_matrix = render->camera_fixed.projection_matrix = pixels;
    f64 start = platform_seconds(), start_cpu = platform_thread_cpu_seconds();
    editor_update(events, 1.0f / 60);
    editor_interaction();
    f64 spent = platform_thread_cpu_seconds() - start_cpu;
    if (wall) *wall += platform_seconds() - start;
    render_frame();
    apply_pending_creations();
    reset_temporary_storage();
    for (Key_State &k : input.keyboard.key) k &= ~(Key_State)This_Frame;
    for (Button_State &b : input.mouse.buttons) b &= ~(Button_State)This_Frame;
    return spent;
}

void editor_frame_with_2000_entities(benchmark::State &state) {
    if (!set_up_device()) {
        state.SkipWithError("no display or Vulkan device");
        return;
    }
    build_scene();
    reset_input();
    // One brush selected, so the gizmo and the label colours take part.
    editor.persisted.selected_entities = {1};
    editor.persisted.primary_selected_entity = 1;
    editor_frame({});
    f64 wall = 0;
    for (auto _ : state) state.SetIterationTime(editor_frame({}, &wall));
    state.counters["entities"] = (f64)entity_store.entity_slots.size();
    state.counters["wall_ms"] = wall * 1000 / (f64)state.iterations();
}
BENCHMARK(editor_frame_with_2000_entities)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Every other brush selected (500 groups): the gizmo moves them as one, the labels and the status
// line count them.
void editor_frame_with_500_selected(benchmark::State &state) {
    if (!set_up_device()) {
        state.SkipWithError("no display or Vulkan device");
        return;
    }
    build_scene();
    reset_input();
    std::vector<u64> selected;
    for (u64 id = 0; id < entity_store.entity_slots.size() && selected.size() < 500; id++)
        if (entity_store.entity_slots[id].data.type == Entity_Type::Brush_Entity && id % 8 == 1) selected.push_back(id);
    select_slots(selected);
    editor_frame({});
    f64 wall = 0;
    for (auto _ : state) state.SetIterationTime(editor_frame({}, &wall));
    state.counters["selected"] = (f64)editor.persisted.selected_entities.size();
    state.counters["wall_ms"] = wall * 1000 / (f64)state.iterations();
}
BENCHMARK(editor_frame_with_500_selected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// 500 groups of two (1 000 entities) copied as text and pasted back, with the paste's undo step.
void copy_and_paste_1000_entities(benchmark::State &state) {
    app.app_mode = App_Mode::Editor;
    free_level_memory();
    clear_entity_store();
    undo_clear();
    std::vector<u64> selected;
    for (int i = 0; i < 500; i++) {
        auto t = create_entity<Transform>();
        get_entity(t)->position = {(f32)(i % 25), 0, (f32)(i / 25)};
        auto b = create_entity<Brush_Entity>();
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(0.8f);
        selected.push_back(b.id);
    }
    apply_pending_creations();
    select_slots(selected);
    u64 pasted = 0;
    for (auto _ : state) {
        std::string text = groups_entity_text(selected_groups());
        Paste_Result r = paste_entity_text(text, {50, 0, 50}, 0.25f);
        apply_pending_creations();
        pasted = r.entity_count;
        state.PauseTiming();
        undo();
        state.ResumeTiming();
    }
    state.counters["entities"] = (f64)pasted;
    undo_clear();
    free_level_memory();
    clear_entity_store();
}
BENCHMARK(copy_and_paste_1000_entities)->Unit(benchmark::kMillisecond)->Iterations(5);

// An 18-sided prism with its two caps, cut across.
void split_20_plane_brush(benchmark::State &state) {
    Brush prism;
    for (int i = 0; i < 18; i++) {
        f32 a = 2 * PI * (f32)i / 18;
        Vector3 n = {-std::cos(a), 0, -std::sin(a)};
        array_add(prism.planes, Plane{n * -1.0f, n});
        array_add(prism.colors, Color{1, 1, 1, 1});
    }
    array_add(prism.planes, Plane{{0, 0, 0}, {0, 1, 0}});
    array_add(prism.planes, Plane{{0, 3, 0}, {0, -1, 0}});
    array_add(prism.colors, Color{1, 1, 1, 1});
    array_add(prism.colors, Color{1, 1, 1, 1});
    for (auto _ : state) {
        Brush front, back;
        benchmark::DoNotOptimize(split_brush(prism, {{0.3f, 1, 0.1f}, {1, 0, 0}}, &front, &back));
        free_brush(front);
        free_brush(back);
    }
    free_brush(prism);
}
BENCHMARK(split_20_plane_brush)->Unit(benchmark::kMicrosecond);

// A pixel on the top of a brush that no label covers, so that a click there goes to picking
// (a click on a label selects at once, without it).
bool find_unlabelled_brush(Vector2 *pixel) {
    const Matrix4 vp = render->camera_world.projection_matrix * render->camera_world.view_matrix;
    std::vector<u64> selected;
    u64 primary = 0, flags = 0;
    std::vector<Entity_Label> labels =
        draw_entity_labels(vp, {1280, 720}, {-1, -1}, Released, {selected, primary}, flags);
    auto row = [&](int r, Vector3 p) { return vp.m[r * 4] * p.x + vp.m[r * 4 + 1] * p.y + vp.m[r * 4 + 2] * p.z + vp.m[r * 4 + 3]; };
    for (int i = 999; i >= 0; i--) {
        Vector3 top = {(f32)(i % 32) * 2 - 20 + 0.4f, 0.8f, (f32)(i / 32) * 2 - 20 + 0.4f};
        f32 w = row(3, top);
        if (w <= 0) continue;
        Vector2 p = {(row(0, top) / w + 1) * 0.5f * 1280, (1 - row(1, top) / w) * 0.5f * 720};
        if (p.x < 4 || p.y < 4 || p.x > 1276 || p.y > 716) continue;
        bool covered = false;
        for (const Entity_Label &l : labels)
            covered = covered || (p.x > l.box_position.x - 4 && p.y > l.box_position.y - 4 &&
                                  p.x < l.box_position.x + l.box_size.x + 4 && p.y < l.box_position.y + l.box_size.y + 4);
        if (covered) continue;
        *pixel = p;
        return true;
    }
    return false;
}

// Frames from the one in which the button goes down to the first whose update holds the
// selection (that frame draws it).
void picking_latency_in_frames(benchmark::State &state) {
    if (!set_up_device()) {
        state.SkipWithError("no display or Vulkan device");
        return;
    }
    build_scene();
    reset_input();
    clear_selection();
    editor_frame({});
    Vector2 click;
    if (!find_unlabelled_brush(&click)) {
        state.SkipWithError("no brush in view clear of the labels");
        return;
    }
    s64 frames = 0;
    for (auto _ : state) {
        reset_input();
        clear_selection();
        editor_frame({});
        input.mouse.absolute = click;
        input.mouse.relative = {click.x / 1280, click.y / 720};
        input.mouse.buttons[0] = Pressed | This_Frame;
        editor_frame({});
        frames = 0;
        while (!has_selection() && frames < 10) {
            frames++;
            editor_frame({});
        }
    }
    state.counters["frames_after_click"] = (f64)frames;
}
BENCHMARK(picking_latency_in_frames)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
