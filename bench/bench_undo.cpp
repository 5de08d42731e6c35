// Undo memory and time per step: a gizmo drag of one brush in a level of 1 000 brushes and
// 1 000 mesh entities, and the duplication of a 100-entity group. "bytes_per_step" is what the
// history holds for one step.
#include <benchmark/benchmark.h>

#include "core/app_state.h"
#include "editor/editor.h"
#include "editor/group_operations.h"
#include "editor/undo.h"
#include "world/level.h"
#include "world/brush.h"

static void fill_editor_level() {
    free_level_memory();
    clear_entity_store();
    undo_clear();
    app.app_mode = App_Mode::Editor;
    for (int i = 0; i < 1000; i++) {
        auto t = create_entity<Transform>();
        get_entity(t)->position = {(f32)(i % 32) * 3, 0, (f32)(i / 32) * 3};
        auto b = create_entity<Brush_Entity>();
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(2);
        auto mt = create_entity<Transform>();
        get_entity(mt)->position = {(f32)(i % 32) * 3, 2, (f32)(i / 32) * 3};
        auto m = create_entity<Mesh_Entity>();
        get_entity(m)->transform = mt;
    }
    apply_pending_creations();
}

static void BM_UndoGizmoDrag(benchmark::State &state) {
    fill_editor_level();
    Generic_Entity_Reference brush = entities_of_type(Entity_Type::Brush_Entity)[500];
    editor.persisted.selected_entities = {brush.id};
    editor.persisted.primary_selected_entity = brush.id;
    Entity_Reference<Transform> transform = get_transform_reference(brush);
    for (auto _ : state) {
        undo_begin_selection_change("move brush");
        for (int frame = 0; frame < 60; frame++) get_entity(transform)->position.x += 0.25f;
        undo_commit_change();
    }
    state.counters["bytes_per_step"] = (f64)undo_history.steps.back().bytes;
    state.counters["entities_in_step"] = (f64)undo_history.steps.back().changes.size();
    undo_clear();
    free_level_memory();
    clear_entity_store();
}
BENCHMARK(BM_UndoGizmoDrag)->Unit(benchmark::kMicrosecond);

static void BM_UndoDuplicateGroupOf100(benchmark::State &state) {
    fill_editor_level();
    // One transform with 99 brushes on it: 100 entities in the group.
    auto group = create_entity<Transform>();
    for (int i = 0; i < 99; i++) {
        auto b = create_entity<Brush_Entity>();
        get_entity(b)->transform = group;
        get_entity(b)->brush = make_box_brush(1);
    }
    apply_pending_creations();
    u64 bytes = 0, entities = 0;
    for (auto _ : state) {
        duplicate_group(group);
        state.PauseTiming();
        bytes = undo_history.steps.back().bytes;
        entities = undo_history.steps.back().changes.size();
        undo(); // keeps the level at its size; the copies' slots are reused
        apply_pending_creations();
        state.ResumeTiming();
    }
    state.counters["bytes_per_step"] = (f64)bytes;
    state.counters["entities_in_step"] = (f64)entities;
    undo_clear();
    free_level_memory();
    clear_entity_store();
}
BENCHMARK(BM_UndoDuplicateGroupOf100)->Unit(benchmark::kMicrosecond);
