// Group operations on references, and undo/redo of every kind of editor change.
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/input.h"
#include "editor/editor.h"
#include "editor/group_operations.h"
#include "editor/undo.h"
#include "world/level.h"
#include "world/brush.h"

namespace {

// Each test starts with an empty store, an empty history with its default limits (the bounds test
// lowers them), no selection, and Editor mode, because Game mode records nothing.
struct Undo_Test : ::testing::Test {
    void SetUp() override {
        clear_entity_store();
        undo_clear();
        undo_history.max_steps = UNDO_MAX_STEPS;
        undo_history.max_bytes = UNDO_MAX_BYTES;
        editor.persisted.selected_entities.clear();
        editor.persisted.primary_selected_entity = 0;
        app.app_mode = App_Mode::Editor;
    }
    void TearDown() override {
        free_level_memory();
        clear_entity_store();
        undo_clear();
        editor.persisted.selected_entities.clear();
    }

    // A box brush with its own transform at `position`, applied to the store.
    Entity_Reference<Brush_Entity> brush_at(Vector3 position) {
        // The fields are filled in while both entities are still pending;
        // `apply_pending_creations` then makes them visible to lookups.
        Entity_Reference<Brush_Entity> b = create_entity<Brush_Entity>();
        Entity_Reference<Transform> t = create_entity<Transform>();
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(1);
        get_entity(t)->position = position;
        apply_pending_creations();
        return b;
    }
    // Makes r the only selected entity and the primary one; the selection-based operations and
    // steps act on this.
    void select(Generic_Entity_Reference r) {
        editor.persisted.selected_entities = {r.id};
        editor.persisted.primary_selected_entity = r.id;
    }
};

Vector3 position_of(Entity_Reference<Brush_Entity> b) {
    return get_entity(get_entity(b)->transform)->position;
}

} // namespace

TEST_F(Undo_Test, DuplicateSharesNothingAndKeepsOutsideReferences) {
    Entity_Reference<Brush_Entity> source = brush_at({1, 0, 0});
    Entity_Reference<Transform> group = get_entity(source)->transform;
    // A mesh in the group that also points at an entity outside it (through an AI agent's target).
    Entity_Reference<Transform> outside = create_entity<Transform>();
    Entity_Reference<AI_Agent> agent = create_entity<AI_Agent>();
    Entity_Reference<Transform> agent_transform = create_entity<Transform>();
    get_entity(agent)->transform = agent_transform;
    get_entity(agent)->follow_target = outside;
    array_add(get_entity(agent)->current_path, (u64)7);
    Entity_Reference<Mesh_Entity> mesh = create_entity<Mesh_Entity>();
    get_entity(mesh)->transform = group;
    apply_pending_creations();

    // The duplicate gets a new transform id. Its members appear to `find_referencing_entities`
    // only after `apply_pending_creations`.
    Entity_Reference<Transform> copy_transform = duplicate_group(group);
    ASSERT_FALSE(is_null(copy_transform));
    EXPECT_NE(copy_transform.id, group.id);
    apply_pending_creations();
    std::vector<Generic_Entity_Reference> copies = find_referencing_entities(copy_transform, false);
    // Exactly two: the brush and the mesh share the source transform. The agent hangs off its own
    // transform, so it is not copied.
    ASSERT_EQ(copies.size(), 2u); // the brush and the mesh, no more
    Brush_Entity *copy_brush = nullptr;
    for (const Generic_Entity_Reference &c : copies)
        if (c.type == Entity_Type::Brush_Entity) copy_brush = (Brush_Entity *)get_entity(c);
    ASSERT_NE(copy_brush, nullptr);
    EXPECT_TRUE(copy_brush->transform == copy_transform);
    // Changing the copy's plane must leave the source's plane as it was, so the two brushes must
    // hold separate plane storage.
    copy_brush->brush.planes[0].position.x = 42;
    EXPECT_NE(get_entity(source)->brush.planes[0].position.x, 42);
    EXPECT_EQ(get_entity(source)->transform, group);

    // The agent's group: the outside target stays, the path is its own.
    Entity_Reference<Transform> agent_copy_transform = duplicate_group(agent_transform);
    apply_pending_creations();
    std::vector<Generic_Entity_Reference> agent_copies = find_referencing_entities(agent_copy_transform, false);
    ASSERT_EQ(agent_copies.size(), 1u);
    AI_Agent *agent_copy = (AI_Agent *)get_entity(agent_copies[0]);
    EXPECT_TRUE(agent_copy->follow_target == outside);
    EXPECT_TRUE(agent_copy->transform == agent_copy_transform);
    EXPECT_NE(agent_copy->current_path.data, get_entity(agent)->current_path.data);
    EXPECT_EQ(agent_copy->current_path[0], 7u);
    array_free(agent_copy->current_path);
    array_free(get_entity(agent)->current_path);
}

TEST_F(Undo_Test, DeleteGroupMakesHeldReferencesStaleAndUndoRevivesThem) {
    Entity_Reference<Brush_Entity> brush = brush_at({2, 0, 0});
    Entity_Reference<Transform> transform = get_entity(brush)->transform;
    Entity_Reference<Brush_Entity> other = brush_at({5, 0, 0});
    select(brush);

    // The delete removes the brush and its transform, leaves the other brush, clears the selection
    // and records a step named "delete".
    delete_selected_group();
    EXPECT_EQ(get_entity(brush), nullptr);
    EXPECT_EQ(get_entity(transform), nullptr);
    EXPECT_NE(get_entity(other), nullptr);
    EXPECT_TRUE(editor.persisted.selected_entities.empty());
    EXPECT_EQ(undo_status().undo_name, "delete");

    // Undo brings back the same id and generation, so references held from before the delete
    // resolve again. The selection is restored too.
    ASSERT_TRUE(undo());
    ASSERT_NE(get_entity(brush), nullptr); // the same id and generation as before
    EXPECT_EQ(position_of(brush), (Vector3{2, 0, 0}));
    EXPECT_EQ(get_entity(brush)->brush.planes.count, 6);
    EXPECT_EQ(editor.persisted.selected_entities, std::vector<u64>{brush.id});

    // Redo deletes again and clears the selection again.
    ASSERT_TRUE(redo());
    EXPECT_EQ(get_entity(brush), nullptr);
    EXPECT_EQ(get_entity(transform), nullptr);
    EXPECT_TRUE(editor.persisted.selected_entities.empty());
}

TEST_F(Undo_Test, UndoAfterDuplicateRemovesTheCopiesAndRedoBringsTheSameOnes) {
    Entity_Reference<Brush_Entity> brush = brush_at({0, 0, 0});
    select(brush);
    duplicate_selected_group();
    apply_pending_creations();
    std::vector<Generic_Entity_Reference> brushes = entities_of_type(Entity_Type::Brush_Entity);
    ASSERT_EQ(brushes.size(), 2u);
    // The copy is whichever of the two brushes is not the source.
    Generic_Entity_Reference copy = brushes[0] == Generic_Entity_Reference(brush) ? brushes[1] : brushes[0];

    // Undoing the duplicate removes the copied brush and its copied transform, leaving one of
    // each.
    ASSERT_TRUE(undo());
    EXPECT_EQ(entities_of_type(Entity_Type::Brush_Entity).size(), 1u);
    EXPECT_EQ(entities_of_type(Entity_Type::Transform).size(), 1u);
    EXPECT_EQ(get_entity(copy), nullptr);

    // Redo revives the very same reference `copy`, with its own transform apart from the source's.
    ASSERT_TRUE(redo());
    ASSERT_NE(get_entity(copy), nullptr);
    Entity_Reference<Transform> copy_transform = ((Brush_Entity *)get_entity(copy))->transform;
    EXPECT_NE(get_entity(copy_transform), nullptr);
    EXPECT_NE(copy_transform, get_entity(brush)->transform);
}

TEST_F(Undo_Test, PlaneAddMoveAndRecolourAreEachOneStep) {
    Entity_Reference<Brush_Entity> brush = brush_at({0, 0, 0});
    select(brush);

    // Everything changed on the selection between begin and commit becomes one named step; here
    // the plane and its colour go in together, taking the count from 6 to 7.
    undo_begin_selection_change("add plane");
    array_add(get_entity(brush)->brush.planes, Plane{{0.5f, 0.5f, 0.5f}, {0, 1, 0}});
    array_add(get_entity(brush)->brush.colors, Color{1, 1, 1, 1});
    undo_commit_change();

    // A drag over several frames is one step; the transform comes along with the brush.
    undo_begin_selection_change("move brush");
    // Four frames of +0.25 give x = 1. Commit records this as one step that includes the brush's
    // transform.
    for (int frame = 0; frame < 4; frame++) get_entity(get_entity(brush)->transform)->position.x += 0.25f;
    undo_commit_change();

    // Recolouring records its own step, named "recolour"; entry 4's colour has green 0.1.
    set_selected_brush_color(BRUSH_COLOR_COMMANDS[4].color);
    EXPECT_EQ(get_entity(brush)->brush.colors[0].g, 0.1f);

    EXPECT_EQ(undo_status().undo_name, "recolour");
    ASSERT_TRUE(undo());
    // The colour returns to the box's starting colour, entry 0 of BRUSH_COLOR_COMMANDS according
    // to the no-op test below, whose red is 0.5.
    EXPECT_EQ(get_entity(brush)->brush.colors[0].r, 0.5f);
    ASSERT_TRUE(undo());
    EXPECT_EQ(position_of(brush).x, 0);
    EXPECT_EQ(get_entity(brush)->brush.planes.count, 7);
    ASSERT_TRUE(undo());
    EXPECT_EQ(get_entity(brush)->brush.planes.count, 6);
    // Only three steps were recorded, so a fourth undo fails, and the next redo is the oldest
    // step.
    EXPECT_FALSE(undo());
    EXPECT_EQ(undo_status().redo_name, "add plane");

    // Redo replays the steps oldest first: the plane comes back, then the move to x = 1.
    ASSERT_TRUE(redo());
    EXPECT_EQ(get_entity(brush)->brush.planes.count, 7);
    ASSERT_TRUE(redo());
    EXPECT_EQ(position_of(brush).x, 1);
}

TEST_F(Undo_Test, NothingChangedRecordsNothing) {
    Entity_Reference<Brush_Entity> brush = brush_at({0, 0, 0});
    select(brush);
    // A begin and commit with nothing changed in between records no step.
    undo_begin_selection_change("move brush");
    undo_commit_change();
    EXPECT_EQ(undo_status().undo_name, "");
    set_selected_brush_color(BRUSH_COLOR_COMMANDS[0].color); // already that colour
    EXPECT_EQ(undo_status().undo_name, "");
}

TEST_F(Undo_Test, CreateCommandsPlaceOnTheGroundAndUndo) {
    struct Case {
        Ray ray;
        Vector3 expected;
    } cases[] = {
        {{{0.3f, 10, 1.7f}, {0, -1, 0}}, {0, 0, 1.5f}},
        // Looking up: the backward extension of the ray meets y = 0.
        {{{0.2f, 2, 0.3f}, {0.6f, 0.8f, 0}}, {-1, 0, 0}},
        // Horizontal: the camera position, snapped toward zero.
        {{{-1.7f, 3.2f, 0.9f}, {1, 0, 0}}, {-1.5f, 3, 0.5f}},
    };
    for (const Case &c : cases) {
        // Snapping goes toward zero on a 0.5 grid. Case 1: the downward ray meets y = 0 at (0.3,
        // 0, 1.7), which snaps to (0, 0, 1.5). Case 2: t = -2 / 0.8 = -2.5 gives x = 0.2 - 1.5 =
        // -1.3, snapped to -1. Case 3: 3.2 goes to 3 and 0.9 to 0.5.
        Vector3 p = ground_placement(c.ray);
        EXPECT_NEAR(p.x, c.expected.x, 1e-5f);
        EXPECT_NEAR(p.y, c.expected.y, 1e-5f);
        EXPECT_NEAR(p.z, c.expected.z, 1e-5f);
    }

    // Each create command records one step, so two undos remove both entities. One redo restores
    // the box, the older step, at its snapped place.
    Entity_Reference<Brush_Entity> box = make_box_brush_entity(cases[0].ray);
    Entity_Reference<Player_Spawn_Point> spawn = make_player_spawn(cases[0].ray);
    ASSERT_NE(get_entity(box), nullptr);
    EXPECT_EQ(get_entity(box)->brush.planes.count, 6);
    EXPECT_EQ(get_entity(get_entity(spawn)->transform)->position, (Vector3{0, 0, 1.5f}));
    EXPECT_EQ(undo_status().undo_name, "create player spawn");
    ASSERT_TRUE(undo());
    ASSERT_TRUE(undo());
    EXPECT_EQ(get_entity(box), nullptr);
    EXPECT_EQ(get_entity(spawn), nullptr);
    ASSERT_TRUE(redo());
    ASSERT_NE(get_entity(box), nullptr);
    EXPECT_EQ(get_entity(get_entity(box)->transform)->position, (Vector3{0, 0, 1.5f}));
}

TEST_F(Undo_Test, RecolourLeavesMeshesAlone) {
    Entity_Reference<Mesh_Entity> mesh = create_entity<Mesh_Entity>();
    get_entity(mesh)->transform = create_entity<Transform>();
    get_entity(mesh)->color = {0.2f, 0.3f, 0.4f};
    apply_pending_creations();
    select(mesh);
    // A selection holding only a mesh keeps its colour, and no step is recorded.
    set_selected_brush_color(BRUSH_COLOR_COMMANDS[4].color);
    EXPECT_EQ(get_entity(mesh)->color, (Vector3{0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(undo_status().undo_name, "");
}

TEST_F(Undo_Test, NewChangeDropsRedoAndSavedStateIsTracked) {
    Entity_Reference<Brush_Entity> brush = brush_at({0, 0, 0});
    select(brush);
    EXPECT_FALSE(undo_status().unsaved_changes);
    auto move = [&](f32 x) {
        undo_begin_selection_change("move brush");
        get_entity(get_entity(brush)->transform)->position.x = x;
        undo_commit_change();
    };
    move(1);
    EXPECT_TRUE(undo_status().unsaved_changes);
    // The saved mark is taken at x = 1, so returning to x = 1 later counts as saved again.
    undo_mark_saved();
    EXPECT_FALSE(undo_status().unsaved_changes);
    move(2);
    ASSERT_TRUE(undo());
    EXPECT_FALSE(undo_status().unsaved_changes); // back at the saved state
    ASSERT_TRUE(undo());
    EXPECT_TRUE(undo_status().unsaved_changes);
    ASSERT_TRUE(redo());
    // A new change after an undo discards the redo steps beyond it.
    move(3); // drops the redo step that led to x = 2
    EXPECT_FALSE(redo());
    EXPECT_EQ(undo_status().redo_name, "");
    ASSERT_TRUE(undo());
    EXPECT_EQ(position_of(brush).x, 1);
    // Clearing empties both directions and resets the unsaved flag.
    undo_clear();
    EXPECT_FALSE(undo());
    EXPECT_FALSE(undo_status().unsaved_changes);
}

TEST_F(Undo_Test, HistoryIsBoundedByStepsAndBytes) {
    Entity_Reference<Brush_Entity> brush = brush_at({0, 0, 0});
    select(brush);
    auto move = [&](f32 x) {
        undo_begin_selection_change("move brush");
        get_entity(get_entity(brush)->transform)->position.x = x;
        undo_commit_change();
    };
    undo_history.max_steps = 3;
    // With at most 3 steps, the moves to 1 and 2 are dropped. Undo then stops at x = 2, and the
    // saved state x = 0 can no longer be reached.
    for (int i = 1; i <= 5; i++) move((f32)i);
    int undone = 0;
    while (undo()) undone++;
    EXPECT_EQ(undone, 3);
    EXPECT_EQ(position_of(brush).x, 2);
    EXPECT_TRUE(undo_status().unsaved_changes); // the loaded state fell out of the history

    undo_clear();
    undo_history.max_steps = UNDO_MAX_STEPS;
    // Every step is larger than 1 byte, so older steps are dropped until only the newest remains.
    // The byte total then equals that step's size, and undo leads back to x = 4.
    undo_history.max_bytes = 1; // every step is larger: only the newest is kept
    for (int i = 1; i <= 5; i++) move((f32)i);
    EXPECT_EQ(undo_history.steps.size(), 1u);
    EXPECT_EQ(undo_history.bytes, undo_history.steps.front().bytes);
    ASSERT_TRUE(undo());
    EXPECT_EQ(position_of(brush).x, 4);
    EXPECT_FALSE(undo());
}

TEST_F(Undo_Test, GameModeRecordsNothing) {
    Entity_Reference<Brush_Entity> brush = brush_at({0, 0, 0});
    select(brush);
    app.app_mode = App_Mode::Game;
    // In Game mode the recolour records no step.
    set_selected_brush_color(BRUSH_COLOR_COMMANDS[1].color);
    EXPECT_FALSE(undo());
    app.app_mode = App_Mode::Editor;
    EXPECT_EQ(undo_status().undo_name, "");
}

TEST_F(Undo_Test, KeysReadInOrderSoQuickTapsCount) {
    Entity_Reference<Brush_Entity> brush = brush_at({0, 0, 0});
    select(brush);
    auto key = [](Key_Code code, bool down, bool repeat = false) {
        Input_Event e;
        e.type = Input_Event::Key;
        e.key.key_code = code;
        e.key.flags = down ? (repeat ? Key_Event_Pressed | Key_Event_Repeat : Key_Event_Pressed) : 0;
        return e;
    };
    struct Case {
        const char *what;
        std::vector<Input_Event> events;
        f32 expected_x; // starting from one move to x = 1, undone when the case ends
    } cases[] = {
        {"control tap with z inside one update", {key(Key_Control, true), key('Z', true), key('Z', false), key(Key_Control, false)}, 0},
        {"z without control", {key('Z', true), key('Z', false)}, 1},
        {"z released before control went down", {key('Z', true), key(Key_Control, true)}, 1},
        {"control held from before, z repeat only", {key('Z', true, true)}, 1},
    };
    for (const Case &c : cases) {
        undo_clear();
        get_entity(get_entity(brush)->transform)->position.x = 0;
        undo_begin_selection_change("move brush");
        get_entity(get_entity(brush)->transform)->position.x = 1;
        undo_commit_change();
        // The one-event case starts with Control already held; the other cases start with it
        // released. Events are read in order, so a Control press inside the list applies to a
        // later Z. A Z that came first, or a Z repeat alone, does not undo.
        input.keyboard.key[Key_Control] = c.events.size() == 1 ? Pressed : Released;
        undo_handle_keys(c.events);
        EXPECT_EQ(position_of(brush).x, c.expected_x) << c.what;
    }
    // Redo: Control + Y and Control + Shift + Z.
    input.keyboard.key[Key_Control] = Pressed;
    undo_handle_keys({key('Z', true)});
    EXPECT_EQ(position_of(brush).x, 0);
    undo_handle_keys({key('Y', true)});
    EXPECT_EQ(position_of(brush).x, 1);
    undo_handle_keys({key('Z', true), key('Z', false)});
    undo_handle_keys({key(Key_Shift, true), key('Z', true)});
    EXPECT_EQ(position_of(brush).x, 1);
    // During a drag Control + Z does nothing, so the drag stays one whole step.
    undo_begin_selection_change("move brush");
    get_entity(get_entity(brush)->transform)->position.x = 2;
    undo_handle_keys({key('Z', true)});
    EXPECT_EQ(position_of(brush).x, 2);
    get_entity(get_entity(brush)->transform)->position.x = 3;
    undo_commit_change();
    undo_handle_keys({key('Z', true)});
    EXPECT_EQ(position_of(brush).x, 1) << "the whole drag is undone in one step";
    // Releases Control again so that later tests do not see it held.
    input.keyboard.key[Key_Control] = Released;
}
