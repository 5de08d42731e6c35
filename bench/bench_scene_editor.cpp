// The editor's own cost on the real device, in a scene of 1 000 brushes and 1 000 mesh entities
// seen by the default camera: CPU time of editor_update and editor_interaction per frame (labels,
// outlines, gizmo, entity submission), and how many frames a click takes to become a selection.
// Runs after the frame benchmarks and reuses their device when they ran; needs a display and a
// Vulkan device (xvfb-run with lavapipe), otherwise it is skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "editor/editor.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "render/picking.h"
#include "render/pipeline.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "render/vulkan.h"
#include "world/level.h"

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

// One editor frame as main runs it; returns the seconds spent in the editor.
f64 editor_frame(const std::vector<Input_Event> &events) {
    app.client_width = 1280;
    app.client_height = 720;
    update_world_rays(input.mouse.relative);
    begin_frame();
    reset_sprite_batch(*current_sprite_batch);
    queue_sprite_batch(current_sprite_batch);
    Matrix4 pixels = screen_projection(1280, 720);
    render->camera_screen.view_matrix = render->camera_fixed.view_matrix = Matrix4{};
    render->camera_screen.projection_matrix = render->camera_fixed.projection_matrix = pixels;
    f64 start = platform_seconds();
    editor_update(events, 1.0f / 60);
    editor_interaction();
    f64 spent = platform_seconds() - start;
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
    for (auto _ : state) state.SetIterationTime(editor_frame({}));
    state.counters["entities"] = (f64)entity_store.entity_slots.size();
}
BENCHMARK(editor_frame_with_2000_entities)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Frames from the one in which the button goes down to the first whose update holds the
// selection (that frame draws it).
void picking_latency_in_frames(benchmark::State &state) {
    if (!set_up_device()) {
        state.SkipWithError("no display or Vulkan device");
        return;
    }
    build_scene();
    s64 frames = 0;
    for (auto _ : state) {
        reset_input();
        clear_selection();
        editor_frame({});
        // The middle of the view always shows the field.
        input.mouse.absolute = {640, 360};
        input.mouse.relative = {0.5f, 0.5f};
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
