// Gizmo hit tests, drags and snapping on a real entity store: a unit box brush at the origin
// seen from above, driven frame by frame through update_gizmo.
#include <gtest/gtest.h>

#include "editor/gizmo.h"
#include "world/level.h"
#include "world/brush.h"

namespace {

// The fixture has a unit box brush at the origin, tied to its own transform.
struct Gizmo : ::testing::Test {
    Entity_Reference<Transform> transform;
    Entity_Reference<Brush_Entity> brush;
    Gizmo_State state;
    // The flags persist across frames. frame clears only Mouse_Click_1_Handled before each update,
    // so each frame's click handling shows on its own.
    u64 flags = 0;

    void SetUp() override {
        clear_entity_store();
        transform = create_entity<Transform>();
        brush = create_entity<Brush_Entity>();
        get_entity(brush)->transform = transform;
        get_entity(brush)->brush = make_box_brush(1);
        apply_pending_creations();
    }
    void TearDown() override {
        free_level_memory();
        clear_entity_store();
    }

    // One frame with the mouse ray from `origin` toward `target`.
    bool frame(Vector3 origin, Vector3 target, Button_State left, bool control = false, bool space = false,
               bool selected = true) {
        Gizmo_Input in;
        in.mouse_ray = {origin, normalize(target - origin)};
        // The camera stays fixed at (0, 10, 0) looking down whatever the ray's origin, which keeps
        // the gizmo's size constant.
        in.camera_position = {0, 10, 0};
        in.camera_forward = {0, -1, 0};
        in.left_button = left;
        in.control_held = control;
        in.space_pressed = space;
        in.has_selection = selected;
        in.primary_selected_entity = brush.id;
        // Without this clear, the click-handled bit from an earlier frame would still be set.
        flags &= ~(u64)Mouse_Click_1_Handled;
        return update_gizmo(state, in, flags);
    }
    Transform &t() { return *get_entity(transform); }
};

constexpr Vector3 CAMERA = {0, 10, 0}; // gizmo_scale 0.7: arrows 1.4 long, rings of radius 1.4

TEST(GizmoSnap, TruncatesTowardZero) {
    struct Case {
        f32 x, step, snapped;
    } cases[] = {{0.3f, 0.25f, 0.25f}, {-0.3f, 0.25f, -0.25f}, {0.99f, 0.25f, 0.75f}, {-0.1f, 0.25f, 0},
                 {radians(8), ROTATE_SNAP, 0}, {radians(10), ROTATE_SNAP, radians(9)}, {radians(-10), ROTATE_SNAP, radians(-9)}};
    // Truncation toward zero: 0.99 / 0.25 = 3.96 → 3 → 0.75, and -0.3 gives -0.25 rather than
    // -0.5. The cases show ROTATE_SNAP as 9 degrees, so 8 degrees snaps to 0 and 10 to 9.
    for (const Case &c : cases) EXPECT_NEAR(snap_toward_zero(c.x, c.step), c.snapped, 1e-6f) << c.x;
}

TEST(GizmoRays, BoxesAreHitInFrontOfTheRayOnly) {
    f32 t = 0;
    const Ray down = {{0.5f, 5, 0.5f}, {0, -1, 0}};
    EXPECT_TRUE(intersect_ray_box(down, {0, 0, 0}, {1, 1, 1}, &t));
    // The ray starts at height 5 and meets the box top at y = 1, so t = 4.
    EXPECT_EQ(t, 4);
    EXPECT_TRUE(intersect_ray_box({{0.5f, 0.5f, 0.5f}, {0, -1, 0}}, {0, 0, 0}, {1, 1, 1}, &t)); // from inside
    EXPECT_FALSE(intersect_ray_box({{0.5f, -5, 0.5f}, {0, -1, 0}}, {0, 0, 0}, {1, 1, 1}, &t));  // behind
    EXPECT_FALSE(intersect_ray_box({{2, 5, 0.5f}, {0, -1, 0}}, {0, 0, 0}, {1, 1, 1}, &t));      // beside
    EXPECT_FALSE(intersect_ray_plane(down, {0, 0, 0}, {1, 0, 0}, &t));                          // parallel
}

TEST_F(Gizmo, DraggingTheXArrowMovesAlongXInQuarterSteps) {
    struct Case {
        f32 dx;
        bool control;
        f32 x;
    } cases[] = {{0.6f, false, 0.5f}, {-0.3f, false, -0.25f}, {0.1f, false, 0}, {0.6f, true, 0.6f}, {1.0f, false, 1.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dx);
        t().position = {};
        state = Gizmo_State{};
        // Hover over the X arrow, press, then move the cursor sideways (and off the axis in z).
        EXPECT_TRUE(frame(CAMERA, {0.7f, 0, 0}, Released));
        EXPECT_EQ(state.hovered_axes, Axis_X);
        EXPECT_TRUE(flags & Using_Gizmo);
        EXPECT_TRUE(flags & Mouse_Click_1_Handled);
        frame(CAMERA, {0.7f, 0, 0}, Pressed | This_Frame);
        EXPECT_EQ(state.active_axes, Axis_X);
        EXPECT_TRUE(state.drag_began);
        // The 0.3 sideways offset in z is dropped; only x moves.
        frame(CAMERA, {0.7f + c.dx, 0, 0.3f}, Pressed, c.control);
        EXPECT_NEAR(t().position.x, c.x, 1e-5f);
        EXPECT_EQ(t().position.y, 0);
        EXPECT_EQ(t().position.z, 0);
        // Released far from the handle: the drag still ends.
        frame({5, 5, 5}, {9, 0, 9}, This_Frame);
        EXPECT_EQ(state.active_axes, 0);
        EXPECT_TRUE(state.drag_ended);
    }
}

TEST_F(Gizmo, ARayParallelToTheDragPlaneUsesItsOrigin) {
    // The test starts mid-drag on Y, with the grab 0.5 above the transform.
    state.active_axes = Axis_Y;
    state.grab_offset = {0, 0.5f, 0};
    // The Y drag plane faces X; a ray along Z never meets it.
    frame({3, 2.1f, -5}, {3, 2.1f, 5}, Pressed);
    // The ray origin's height 2.1 minus the 0.5 grab offset gives 1.6, which snaps down to 1.5.
    EXPECT_EQ(t().position.y, 1.5f); // 2.1 - 0.5 snapped down
    EXPECT_EQ(t().position.x, 0);
    EXPECT_EQ(t().position.z, 0);
}

TEST_F(Gizmo, RotatingSnapsToNineDegrees) {
    struct Case {
        f32 degrees;
        bool control;
        f32 expected;
    } cases[] = {{8, false, 0}, {10, false, 9}, {-10, false, -9}, {10, true, 10}, {30, false, 27}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.degrees);
        t().rotation = {};
        state = Gizmo_State{};
        state.mode = Gizmo_Mode::Rotate;
        // Straight down onto the Y ring at +X: only that ring is hovered.
        frame({1.4f, 10, 0}, {1.4f, 0, 0}, Released);
        EXPECT_EQ(state.hovered_axes, Axis_Y);
        frame({1.4f, 10, 0}, {1.4f, 0, 0}, Pressed | This_Frame);
        EXPECT_EQ(state.active_axes, Axis_Y);
        f32 a = radians(c.degrees);
        // Rotating +X by +a about +Y gives (cos a, 0, -sin a), hence the negative z.
        Vector3 on_ring = {1.4f * cosf(a), 0, -1.4f * sinf(a)}; // +a about +Y
        frame(on_ring + Vector3{0, 10, 0}, on_ring, Pressed, c.control);
        // The expected rotation is about Y alone, so x must stay zero and only y and w carry the
        // angle.
        Quaternion expected = quaternion_from_axis_angle({0, 1, 0}, radians(c.expected));
        EXPECT_NEAR(t().rotation.y, expected.y, 1e-4f);
        EXPECT_NEAR(t().rotation.w, expected.w, 1e-4f);
        EXPECT_NEAR(t().rotation.x, 0, 1e-6f);
    }
}

TEST_F(Gizmo, TheHandlesAreDrawnAsHoveredAndDragged) {
    Gizmo_Meshes meshes;
    Gizmo_Input in;
    in.camera_position = CAMERA;
    in.has_selection = true;
    in.primary_selected_entity = brush.id;
    // The ray runs along +z at height 0.9 and passes the side of the Y arrow.
    frame({0, 0.9f, -10}, {0, 0.9f, 0}, Released); // level with the Y arrow's side, clear of X and Z
    std::vector<Gizmo_Draw_Item> items = gizmo_draw_items(state, in, meshes);
    ASSERT_EQ(items.size(), 3u);
    // Hovered handles are drawn with a component of 1.0, the others with 0.8.
    EXPECT_EQ(items[0].color.r, 0.8f); // X normal
    EXPECT_EQ(items[1].color.b, 1.0f); // Y highlighted
    EXPECT_EQ(items[2].color.b, 0.8f); // Z normal
    state.active_axes = Axis_X;
    state.hovered_axes = 0;
    // During a drag only the active axis is drawn, and without a selection nothing is.
    EXPECT_EQ(gizmo_draw_items(state, in, meshes).size(), 1u);
    in.has_selection = false;
    EXPECT_TRUE(gizmo_draw_items(state, in, meshes).empty());
}

TEST_F(Gizmo, WithoutASelectionTheInvisibleHandlesTakeNoClicks) {
    // The last argument clears has_selection.
    frame(CAMERA, {0.7f, 0, 0}, Released, false, false, false);
    frame(CAMERA, {0.7f, 0, 0}, Pressed | This_Frame, false, false, false);
    EXPECT_EQ(state.hovered_axes, 0);
    EXPECT_EQ(state.active_axes, 0);
    // Neither the in-use flag nor the click-handled flag is set, so the click falls through to
    // whatever handles it next.
    EXPECT_EQ(flags & (Using_Gizmo | Mouse_Click_1_Handled), 0u);
}

TEST_F(Gizmo, AnEntityWithoutATransformHidesTheGizmo) {
    // The fixture's transform and brush hold ids 0 and 1. This audio source has no transform to
    // place the gizmo on.
    Generic_Entity_Reference sound = create_entity(Entity_Type::Audio_Source_2D);
    apply_pending_creations();
    Gizmo_Input in;
    in.has_selection = true;
    in.primary_selected_entity = sound.id;
    EXPECT_FALSE(update_gizmo(state, in, flags));
    EXPECT_TRUE(state.flags & Gizmo_Hidden);
    EXPECT_TRUE(gizmo_draw_items(state, in, {}).empty());
}

TEST_F(Gizmo, BrushFacesAreGrabbedNearTheirCentreAndSlideAlongTheirNormal) {
    state.mode = Gizmo_Mode::Brush;
    const Vector3 eye = {0.5f, 5, 0.5f};
    // 0.6 from the top face's centre: too far to grab.
    frame(eye, {1.1f, 1, 0.5f}, Released);
    EXPECT_EQ(state.hovered_plane, -1);
    frame(eye, {0.5f, 1, 0.9f}, Released);
    EXPECT_EQ(state.hovered_plane, 2); // the top face
    frame(eye, {0.5f, 1, 0.9f}, Pressed | This_Frame);
    EXPECT_EQ(state.active_plane, 2);
    EXPECT_TRUE(flags & Mouse_Click_1_Handled);

    // The ray's point 4 units out (the face centre's distance) lies at height 1.6.
    Vector3 d = {sqrtf(1 - 0.85f * 0.85f), -0.85f, 0};
    frame(eye, eye + d, Pressed);
    Brush &b = get_entity(brush)->brush;
    EXPECT_NEAR(b.planes[2].position.y, 1.5f, 1e-5f);
    EXPECT_NEAR(b.planes[2].position.x, 0.5f, 1e-5f);
    EXPECT_EQ(b.planes[2].normal.y, -1);
    EXPECT_TRUE(b.is_dirty);
    // Without snapping; the face centre is now 3.5 from the eye.
    frame(eye, eye + d, Pressed, true);
    // Now 3.5 units out, unsnapped: 5 - 0.85 × 3.5 = 2.025.
    EXPECT_NEAR(b.planes[2].position.y, 5 - 0.85f * 3.5f, 1e-4f);
    // This_Frame without Pressed releases the face.
    frame(eye, eye + d, This_Frame);
    EXPECT_EQ(state.active_plane, -1);
}

TEST_F(Gizmo, SpaceAddsAPlaneOnlyInPlaneMode) {
    Brush &b = get_entity(brush)->brush;
    get_entity(brush)->brush.colors[0] = {1, 0, 0, 1};
    state.mode = Gizmo_Mode::Brush;
    // Space adds nothing in Brush mode; in Brush_Planes each press adds one plane, taking the
    // count from 6 to 8.
    frame(CAMERA, {0, 0, 0}, Released, false, true);
    EXPECT_EQ(b.planes.count, 6);
    state.mode = Gizmo_Mode::Brush_Planes;
    frame(CAMERA, {0, 0, 0}, Released, false, true);
    frame(CAMERA, {0, 0, 0}, Released, false, true);
    ASSERT_EQ(b.planes.count, 8);
    // The added plane sits at the camera and faces along the camera's forward direction.
    EXPECT_EQ(b.planes[7].position, CAMERA);
    EXPECT_EQ(b.planes[7].normal, (Vector3{0, -1, 0}));
    // The new plane comes out red, the same as colour 0 as set above.
    EXPECT_EQ(b.colors[7].r, 1);
    EXPECT_TRUE(state.plane_added);
}

TEST(GizmoKeys, TheLaterModeKeyWinsAndUTogglesTheSpace) {
    Gizmo_State s;
    Keyboard k;
    // E and T are pressed in the same frame. T is applied later and wins, giving Brush mode, and
    // the fresh U press switches the space to Local.
    k.key['E'] = k.key['T'] = Pressed | This_Frame;
    k.key['U'] = Pressed | This_Frame;
    apply_gizmo_keys(s, k);
    EXPECT_EQ(s.mode, Gizmo_Mode::Brush);
    EXPECT_EQ(s.space, Gizmo_Space::Local);
    k = Keyboard{};
    k.key['Z'] = Pressed | This_Frame;
    // U is only held, without This_Frame, so the space stays Local.
    k.key['U'] = Pressed; // held, not pressed again
    apply_gizmo_keys(s, k);
    EXPECT_EQ(s.mode, Gizmo_Mode::Brush_Planes);
    EXPECT_EQ(s.space, Gizmo_Space::Local);
}

} // namespace
