// The editor's frame without a renderer: fly camera, shortcuts, the picking handshake, labels
// and notifications, driven through the input state as the window would set it.
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/log.h"
#include "core/notifications.h"
#include "editor/editor.h"
#include "editor/editor_frame.h"
#include "editor/overlay.h"
#include "editor/undo.h"
#include "world/level.h"
#include "world/brush.h"

namespace {

struct Editor : ::testing::Test {
    void SetUp() override {
        log_set_console_enabled(false);
        editor_install_level_hooks(); // saves go by the name set below, never the shipped level
        clear_entity_store();
        reset_input();
        editor.persisted = Editor_Persisted_State{};
        notifications.messages.clear();
        gizmo = Gizmo_State{};
        picking.editor_flags = 0;
        app.client_width = app.client_height = 100;
        app.total_time = 10;
        world_rays.mouse_ray = {{0, 100, 0}, {0, 1, 0}}; // up into the sky, clear of every handle
    }
    void TearDown() override {
        free_level_memory();
        clear_entity_store();
        reset_input();
        editor.persisted = Editor_Persisted_State{};
        notifications.messages.clear();
        log_set_console_enabled(true);
    }
    static void update(f32 dt = 0.1f, const std::vector<Input_Event> &events = {}) { editor_update(events, dt); }
};

TEST_F(Editor, TheWheelChangesTheSpeedAndNeverStopsIt) {
    Input_Event wheel;
    wheel.type = Input_Event::Mouse_Wheel;
    wheel.mouse_wheel = {0, -20};
    update(0, {wheel});
    EXPECT_EQ(editor.persisted.camera_multiplier, 0.01f);
    wheel.mouse_wheel = {0, 1};
    update(0, {wheel, wheel});
    EXPECT_NEAR(editor.persisted.camera_multiplier, 0.21f, 1e-6f);
}

TEST_F(Editor, FlyingNeedsTheRightButtonAndFollowsTheTargetSmoothly) {
    Editor_Persisted_State &s = editor.persisted;
    Vector3 forward = rotate(editor_camera_rotation(s.camera_pitch, s.camera_yaw), {0, 0, 1});
    Vector3 start = s.camera_position_target;

    // W alone picks the translate gizmo and does not move.
    gizmo.mode = Gizmo_Mode::Rotate;
    input.keyboard.key['W'] = Pressed | This_Frame;
    update();
    EXPECT_EQ(gizmo.mode, Gizmo_Mode::Translate);
    EXPECT_EQ(s.camera_position_target, start);

    struct Case {
        bool shift;
        f32 distance;
    } cases[] = {{false, 1}, {true, 2}}; // 10 units a second, twice that with Shift, for 0.1 s
    for (const Case &c : cases) {
        s.camera_position_target = start;
        input.mouse.buttons[1] = Pressed;
        input.keyboard.key['W'] = Pressed;
        input.keyboard.key[Key_Shift] = c.shift ? Pressed : Released;
        update(0.1f);
        EXPECT_NEAR(length(s.camera_position_target - start), c.distance, 1e-4f);
        EXPECT_GT(dot(s.camera_position_target - start, forward), 0);
    }
    // With the key up the position settles on the target within a second or so.
    input = Input_State{};
    for (int i = 0; i < 100; i++) update(1.0f / 60);
    EXPECT_NEAR(length(s.camera_position - s.camera_position_target), 0, 1e-3f);
}

TEST_F(Editor, ControlSMustHoldControlFromAnEarlierFrame) {
    // An invalid name makes the save stop at once with its notification: enough to see it ran.
    editor.persisted.loaded_level = "not/a/level";
    input.keyboard.key['S'] = Pressed | This_Frame;
    input.keyboard.key[Key_Control] = Pressed | This_Frame;
    update();
    EXPECT_TRUE(notifications.messages.empty());
    input.keyboard.key[Key_Control] = Pressed;
    update();
    ASSERT_EQ(notifications.messages.size(), 1u);
    EXPECT_EQ(notifications.messages[0].text, "level NOT saved, see the log");
}

TEST_F(Editor, AClickAsksForPickingAndAnEmptyResultClearsTheSelection) {
    auto t = create_entity<Transform>();
    auto spawn = create_entity<Player_Spawn_Point>();
    get_entity(spawn)->transform = t;
    apply_pending_creations();
    editor.persisted.selected_entities = {spawn.id};
    editor.persisted.primary_selected_entity = spawn.id;
    input.mouse.absolute = {40, 60};
    input.mouse.buttons[0] = Pressed | This_Frame;
    update();
    editor_interaction();
    EXPECT_TRUE(picking.editor_flags & Needs_Picking_Frame);
    EXPECT_EQ(picking.pick_position.x, 40);
    EXPECT_EQ(picking.pick_position.y, 60);

    // The renderer answered with nothing under the cursor.
    picking.editor_flags = Handle_Picking;
    input.mouse.buttons[0] = Pressed;
    update();
    editor_interaction();
    EXPECT_FALSE(has_selection());
    EXPECT_EQ(editor.persisted.primary_selected_entity, spawn.id);
    EXPECT_EQ(picking.editor_flags & (Handle_Picking | Needs_Picking_Frame), 0u);
}

// At a low frame rate a press and its release often land in one update: the state then says
// only "went up", and the click or tap must still count.
TEST_F(Editor, QuickClicksAndTapsCount) {
    auto t = create_entity<Transform>();
    auto spawn = create_entity<Player_Spawn_Point>();
    get_entity(spawn)->transform = t;
    apply_pending_creations();
    input.mouse.absolute = {40, 60};
    input.mouse.buttons[0] = This_Frame;
    input.button_went_down_this_update[0] = true;
    update();
    editor_interaction();
    EXPECT_TRUE(picking.editor_flags & Needs_Picking_Frame);

    reset_input();
    input.keyboard.key['E'] = This_Frame;
    input.key_went_down_this_update['E'] = true;
    update();
    EXPECT_EQ(gizmo.mode, Gizmo_Mode::Rotate);

    // Control + Z tapped at once is undo's, not the brush-planes gizmo's Z.
    reset_input();
    input.keyboard.key['Z'] = input.keyboard.key[Key_Control] = This_Frame;
    input.key_went_down_this_update['Z'] = input.key_went_down_this_update[Key_Control] = true;
    update();
    EXPECT_EQ(gizmo.mode, Gizmo_Mode::Rotate);
    // Control held from before and let go after the Z, within one update.
    reset_input();
    input.keyboard.key['Z'] = input.keyboard.key[Key_Control] = This_Frame;
    input.key_went_down_this_update['Z'] = true;
    update();
    EXPECT_EQ(gizmo.mode, Gizmo_Mode::Rotate);
}

// Space in the brush-planes mode adds a
// plane as a step of its own, and a press that starts no drag records nothing.
TEST_F(Editor, AnAddedPlaneIsOneUndoStep) {
    const App_Mode mode = app.app_mode;
    app.app_mode = App_Mode::Editor;
    undo_clear();
    auto t = create_entity<Transform>();
    auto b = create_entity<Brush_Entity>();
    get_entity(b)->transform = t;
    get_entity(b)->brush = make_box_brush(1);
    apply_pending_creations();
    editor.persisted.selected_entities = {b.id};
    editor.persisted.primary_selected_entity = b.id;
    gizmo.mode = Gizmo_Mode::Brush_Planes;

    input.mouse.buttons[0] = Pressed | This_Frame; // over nothing: no drag
    update();
    editor_interaction();
    EXPECT_EQ(undo_status().undo_name, "");
    EXPECT_FALSE(undo_history.change_open);

    reset_input();
    input.keyboard.key[Key_Space] = Pressed | This_Frame;
    update();
    editor_interaction();
    EXPECT_EQ(get_entity(b)->brush.planes.count, 7);
    EXPECT_EQ(undo_status().undo_name, "add brush plane");
    EXPECT_FALSE(undo_history.change_open);
    EXPECT_TRUE(undo());
    EXPECT_EQ(get_entity(b)->brush.planes.count, 6);

    undo_clear();
    app.app_mode = mode;
}

// Entities seen through an identity view-projection on a 100 x 100 screen: (x, y, z) lands at
// pixel ((x + 1) * 50, (1 - y) * 50) with clip depth z.
struct Labels : Editor {
    Generic_Entity_Reference spawn(Vector3 position, Entity_Reference<Transform> *shared = nullptr) {
        Entity_Reference<Transform> t = shared ? *shared : create_entity<Transform>();
        if (!shared) get_entity(t)->position = position;
        auto s = create_entity<Player_Spawn_Point>();
        get_entity(s)->transform = t;
        if (shared == nullptr) last_transform = t;
        return s;
    }
    Entity_Reference<Transform> last_transform;
    std::vector<Entity_Label> labels(Vector2 mouse = {-1, -1}, Button_State left = Released) {
        Editor_Persisted_State &s = editor.persisted;
        return draw_entity_labels(Matrix4{}, {100, 100}, mouse, left, {s.selected_entities, s.primary_selected_entity},
                                  picking.editor_flags);
    }
};

TEST_F(Labels, DepthScreenAndOneLabelPerTransform) {
    Generic_Entity_Reference a = spawn({0, 0, 40});    // exactly at the depth limit: faded out
    spawn({0, 0, 40.5f});                              // too deep
    spawn({1.5f, 0, 5});                               // off screen
    Generic_Entity_Reference b = spawn({0.5f, 0.5f, 5});
    spawn({}, &last_transform);                        // shares b's transform
    auto mesh = create_entity<Mesh_Entity>();          // meshes are never labelled
    get_entity(mesh)->transform = last_transform;
    apply_pending_creations();

    std::vector<Entity_Label> l = labels();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].slot, a.id);
    EXPECT_EQ(l[0].fade, 0);
    EXPECT_EQ(l[1].slot, b.id);
    EXPECT_EQ(l[1].position.x, 75);
    EXPECT_EQ(l[1].position.y, 25);
    EXPECT_NEAR(l[1].fade, 0.875f * 0.875f, 1e-6f);
}

TEST_F(Labels, AClickOnALabelSelectsOnlyWhenNothingElseIs) {
    Generic_Entity_Reference a = spawn({0, 0, 5});
    Generic_Entity_Reference b = spawn({0.5f, 0.5f, 5});
    apply_pending_creations();
    const Vector2 on_a = {51, 50};

    editor.persisted.selected_entities = {b.id};
    editor.persisted.primary_selected_entity = b.id;
    std::vector<Entity_Label> l = labels(on_a, Pressed | This_Frame);
    EXPECT_EQ(editor.persisted.selected_entities, std::vector<u64>{b.id});
    EXPECT_EQ(picking.editor_flags & Mouse_Click_1_Handled, 0u);
    EXPECT_EQ(l[0].box_color.b, 1.0f); // hovered
    EXPECT_EQ(l[1].box_color.b, 0.8f); // selected

    // With an empty selection the click selects it and no picking pass follows.
    clear_selection();
    input.mouse.absolute = on_a;
    input.mouse.buttons[0] = Pressed | This_Frame;
    update();
    editor_interaction();
    EXPECT_EQ(editor.persisted.selected_entities, std::vector<u64>{a.id});
    EXPECT_EQ(editor.persisted.primary_selected_entity, a.id);
    EXPECT_EQ(picking.editor_flags & Needs_Picking_Frame, 0u);
}

TEST_F(Editor, NotificationsExpireAndEmptyOnesGoAtOnce) {
    show_message("", 5, {1, 0, 0, 1});
    show_message("stays", 5, {1, 0, 0, 1});
    show_message("expires", 1, {1, 0, 0, 1});
    app.total_time = 10.5f;
    draw_notifications();
    ASSERT_EQ(notifications.messages.size(), 2u);
    app.total_time = 11.5f;
    draw_notifications();
    ASSERT_EQ(notifications.messages.size(), 1u);
    EXPECT_EQ(notifications.messages[0].text, "stays");
    EXPECT_EQ(notifications.messages[0].duration, 5);
}

} // namespace
