// The editor for level authors: several selected groups (rectangle, common-centre moves, one
// undo step for Delete and Control + D), copy and paste as entity text, grid steps, splitting a
// brush, focus, levels opened from disk, and a selection that stops resolving.
#include <gtest/gtest.h>

#include <filesystem>

#include "assets/resources.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/notifications.h"
#include "editor/clipboard.h"
#include "editor/editor.h"
#include "editor/editor_frame.h"
#include "editor/gizmo.h"
#include "editor/group_operations.h"
#include "editor/selection.h"
#include "editor/undo.h"
#include "world/brush.h"
#include "world/level.h"

namespace {

// Each test starts in Editor mode with an empty entity store, undo history, input, selection,
// gizmo and notification list, and a 100 by 100 client area; TearDown empties them again and puts
// back the app mode found at SetUp.
struct Editor_Multi : ::testing::Test {
    App_Mode mode = App_Mode::Editor;
    void SetUp() override {
        log_set_console_enabled(false);
        editor_install_level_hooks();
        // The mode is read before it is forced to Editor, so TearDown can restore whatever another
        // suite left there.
        mode = app.app_mode;
        app.app_mode = App_Mode::Editor;
        clear_entity_store();
        reset_input();
        undo_clear();
        editor.persisted = Editor_Persisted_State{};
        notifications.messages.clear();
        gizmo = Gizmo_State{};
        picking.editor_flags = 0;
        app.client_width = app.client_height = 100;
        // A ray from high above pointing straight up meets no gizmo handle, so clicks in these
        // tests never start a drag by accident.
        world_rays.mouse_ray = {{0, 100, 0}, {0, 1, 0}};
    }
    void TearDown() override {
        undo_clear();
        free_level_memory();
        clear_entity_store();
        reset_input();
        editor.persisted = Editor_Persisted_State{};
        notifications.messages.clear();
        app.app_mode = mode;
        log_set_console_enabled(true);
    }
    // A group: a transform at `position` and an entity of type T using it.
    template <typename T> Entity_Reference<T> group(Vector3 position) {
        // Creations stay pending until applied; applying them here lets callers select, move or
        // count the new group at once.
        Entity_Reference<Transform> t = create_entity<Transform>();
        get_entity(t)->position = position;
        Entity_Reference<T> e = create_entity<T>();
        get_entity(e)->transform = t;
        apply_pending_creations();
        return e;
    }
    Entity_Reference<Brush_Entity> box(Vector3 position, f32 size = 1) {
        Entity_Reference<Brush_Entity> b = group<Brush_Entity>(position);
        // The brush is assigned after the entity exists and its cache rebuilt, so its vertices and
        // faces are ready for the volume helper and for picking by ray.
        get_entity(b)->brush = make_box_brush(size);
        rebuild_brush_cache(get_entity(b)->brush);
        return b;
    }
    // Goes through the entity's transform reference, so entities that share one transform report
    // the same position.
    static Vector3 position_of(Generic_Entity_Reference e) { return get_entity(get_transform_reference(e))->position; }
    // Counts every occupied slot in the store, transforms included: a group is two slots, which is
    // why duplicating two groups adds 4.
    static u64 occupied() {
        u64 n = 0;
        for (const Slot &s : entity_store.entity_slots) n += s.occupied;
        return n;
    }
};

// Euclidean distance under e, 1e-4 by default, so small float drift after turns and snaps still
// passes.
bool near(Vector3 a, Vector3 b, f32 e = 1e-4f) { return length(a - b) < e; }

// The volume of a rebuilt brush: a fan of tetrahedra from the centre over every face polygon.
f64 brush_volume(Brush &brush) {
    // Marking the brush dirty forces the rebuild, so the cache matches the planes as they stand
    // now, even after a split.
    brush.is_dirty = true;
    rebuild_brush_cache(brush);
    const Brush_Cache &c = brush.cache;
    // The mean of a convex brush's vertices lies inside it, so the tetrahedra from it over the
    // faces fill the solid without overlapping.
    Vector3 centre;
    for (Vector3 v : c.vertices) centre += v;
    centre = centre / (f32)c.vertices.count;
    f64 volume = 0;
    for (const Array<u32> &face : c.plane_vertices) {
        // Each face polygon is fanned from its first vertex: n vertices give n - 2 triangles. For
        // make_box_brush(2), volume 8, each square face gives 2 tetrahedra of 2 * 1 / 3, and 12 of
        // them sum to 8.
        for (s64 i = 2; i < face.count; i++) {
            Vector3 a = c.vertices[face[0]] - centre, b = c.vertices[face[i - 1]] - centre, d = c.vertices[face[i]] - centre;
            // The triple product over 6 is a tetrahedron's signed volume; fabs makes the face
            // winding order irrelevant.
            volume += std::fabs(dot(a, cross(b, d))) / 6.0;
        }
    }
    return volume;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------

// Identity view-projection on a 100 x 100 screen: (x, y) lands at pixel ((x + 1) * 50, (1 - y) * 50).
TEST_F(Editor_Multi, TheRectangleSelectsOneEntityPerGroupWhoseOriginIsInside) {
    auto a = group<Player_Spawn_Point>({-0.5f, 0.5f, 0.5f});  // pixel (25, 25)
    auto b = group<Brush_Entity>({0.5f, 0.5f, 0.5f});         // pixel (75, 25)
    auto c = group<Player_Spawn_Point>({0.5f, -0.5f, 0.5f});  // pixel (75, 75)
    // A second entity on b's transform: still one entry for that group, the lower slot.
    auto shared = create_entity<Audio_Source_3D>();
    get_entity(shared)->transform = get_entity(b)->transform;
    apply_pending_creations();
    // A default Matrix4 is used as the identity view-projection that the pixel positions above
    // assume.
    Matrix4 identity;

    // The corners span x 10 to 90 and y 10 to 40, holding pixels (25, 25) and (75, 25) but not
    // (75, 75).
    std::vector<u64> inside = entities_in_rectangle(identity, {100, 100}, {90, 10}, {10, 40}); // corners either way
    EXPECT_EQ(inside, (std::vector<u64>{a.id, b.id}));
    EXPECT_EQ(entities_in_rectangle(identity, {100, 100}, {60, 60}, {99, 99}), (std::vector<u64>{c.id}));
    // The band y 45 to 55 lies between the rows at 25 and 75, so nothing is inside it.
    EXPECT_TRUE(entities_in_rectangle(identity, {100, 100}, {0, 45}, {100, 55}).empty());
}

TEST_F(Editor_Multi, ShiftClicksAddAndRemoveAndTheStatusLineCounts) {
    auto a = group<Player_Spawn_Point>({0, 0, 0});
    auto b = box({4, 0, 0});
    // A toggle that adds an entity makes it the primary; removing the primary hands that role to
    // an entity still selected.
    toggle_selected(a.id);
    toggle_selected(b.id);
    EXPECT_EQ(editor.persisted.selected_entities, (std::vector<u64>{a.id, b.id}));
    EXPECT_EQ(editor.persisted.primary_selected_entity, b.id);
    // The status line names the count and the primary's type and slot id; the test looks for that
    // phrase anywhere in it.
    EXPECT_NE(editor_status_text("").find(format_string("2 selected, primary Brush_Entity %llu", (unsigned long long)b.id)),
              std::string::npos)
        << editor_status_text("");
    toggle_selected(b.id);
    EXPECT_EQ(editor.persisted.selected_entities, (std::vector<u64>{a.id}));
    EXPECT_EQ(editor.persisted.primary_selected_entity, a.id);
}

TEST_F(Editor_Multi, GroupsMoveAndTurnAboutTheirCommonCentre) {
    auto a = group<Player_Spawn_Point>({0, 0, 0});
    auto b = box({2, 0, 1});
    select_slots({a.id, b.id});
    std::vector<Selected_Group> groups = selected_groups();
    ASSERT_EQ(groups.size(), 2u);
    // The centre of (0, 0, 0) and (2, 0, 1) is (1, 0, 0.5).
    EXPECT_TRUE(near(groups_centre(groups), {1, 0, 0.5f}));

    // The stand-in starts on the grid (the centre truncated), so snapped drags move whole steps.
    Group_Move move = begin_group_move(groups, 1);
    EXPECT_TRUE(near(move.proxy.position, {1, 0, 0}));
    move.proxy.position += Vector3{0.5f, 0, -1};
    apply_group_move(move);
    EXPECT_TRUE(near(position_of(a), {0.5f, 0, -1}));
    EXPECT_TRUE(near(position_of(b), {2.5f, 0, 0}));

    // A quarter turn about Y about the start centre: each offset turns, each rotation follows.
    move = begin_group_move(selected_groups(), 0);
    Vector3 centre = move.start_centre;
    Quaternion quarter = quaternion_from_axis_angle({0, 1, 0}, PI / 2);
    move.proxy.rotation = quarter;
    apply_group_move(move);
    EXPECT_TRUE(near(position_of(a), centre + rotate(quarter, Vector3{0.5f, 0, -1} - centre)));
    EXPECT_TRUE(near(position_of(b), centre + rotate(quarter, Vector3{2.5f, 0, 0} - centre)));
    Quaternion r = get_entity(get_transform_reference(b))->rotation;
    // A quarter turn about Y has y component sin(45 degrees) = sqrt(0.5); fabs allows for q and -q
    // being the same rotation.
    EXPECT_NEAR(std::fabs(r.y), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(length(centre - groups_centre(selected_groups())), 0, 1e-4f) << "a turn keeps the centre";
}

TEST_F(Editor_Multi, DeleteAndDuplicateActOnEveryGroupAsOneStep) {
    auto a = group<Player_Spawn_Point>({0, 0, 0});
    auto b = box({4, 0, 0});
    auto lone = box({8, 0, 0});
    select_slots({a.id, b.id});
    u64 before = occupied();

    // Two selected groups of two slots each give four new slots; the unselected lone box is not
    // copied, and the selection stays on the originals.
    duplicate_selected_group();
    apply_pending_creations();
    EXPECT_EQ(occupied(), before + 4);
    EXPECT_EQ(undo_status().undo_name, "duplicate");
    EXPECT_EQ(editor.persisted.selected_entities, (std::vector<u64>{a.id, b.id}));
    EXPECT_TRUE(undo());
    EXPECT_EQ(occupied(), before);

    // Delete removes the same four slots, clears the selection, and records one step whose undo
    // brings both groups back.
    delete_selected_group();
    EXPECT_EQ(occupied(), before - 4);
    EXPECT_FALSE(has_selection());
    EXPECT_NE(get_entity(lone), nullptr);
    EXPECT_EQ(undo_status().undo_name, "delete");
    EXPECT_TRUE(undo());
    EXPECT_EQ(occupied(), before);
    EXPECT_NE(get_entity(a), nullptr);
    EXPECT_NE(get_entity(b), nullptr);
}

// A selection whose primary no longer resolves used to hide the gizmo and refuse every click.
TEST_F(Editor_Multi, AStaleSelectionIsDroppedAndClicksPickAgain) {
    auto a = box({0, 0, 0});
    auto b = group<Player_Spawn_Point>({3, 0, 0});
    // Listing a last makes it the primary, so destroying it leaves the primary unresolved.
    select_slots({b.id, a.id});
    destroy_entity(a); // deleted under the selection, as a pick read in the frame of a delete
    input.mouse.buttons[0] = Pressed | This_Frame;
    // The unresolved entry is dropped before the click is handled; b remains and becomes primary,
    // and the click still requests a picking frame.
    editor_interaction();
    EXPECT_EQ(editor.persisted.selected_entities, (std::vector<u64>{b.id}));
    EXPECT_EQ(editor.persisted.primary_selected_entity, b.id);
    EXPECT_TRUE(picking.editor_flags & Needs_Picking_Frame) << "the click asks for a pick";

    // A transform reference retyped to nothing: that entity goes from the selection too.
    picking.editor_flags = 0;
    // An empty transform reference stops b resolving as a group, so it leaves the selection and
    // the next click picks again.
    get_entity(b)->transform = {};
    editor_interaction();
    EXPECT_FALSE(has_selection());
    EXPECT_TRUE(picking.editor_flags & Needs_Picking_Frame);
}

// ---------------------------------------------------------------------------------------------
// Copy and paste
// ---------------------------------------------------------------------------------------------

TEST_F(Editor_Multi, PasteGivesNewIdsFixesReferencesAndPlacesTheGroups) {
    // An agent owning its transform and following the brush's transform; a spawn point outside.
    auto brush = box({1, 0, 1});
    auto outside = group<Player_Spawn_Point>({20, 0, 0});
    auto agent = group<AI_Agent>({3, 0, 1});
    get_entity(agent)->follow_target = get_entity(brush)->transform;
    auto stray = group<AI_Agent>({5, 0, 5});
    get_entity(stray)->follow_target = get_entity(outside)->transform;
    // The agent follows a transform inside the selection and the stray one outside it; the outside
    // spawn point is not selected.
    select_slots({brush.id, agent.id, stray.id});
    std::string text = groups_entity_text(selected_groups());
    EXPECT_EQ(text.find("Player_Spawn_Point"), std::string::npos) << "only the selected groups";

    u64 before = occupied();
    // The centre (3, 0, 7/3) must move by (7, 0, 7.667) to reach (10, 0, 10); in whole 0.5 steps
    // that is (7, 0, 7.5), putting the brush at (8, 0, 8.5).
    Paste_Result r = paste_entity_text(text, {10, 0, 10}, 0.5f);
    ASSERT_TRUE(r.ok) << r.error;
    apply_pending_creations();
    // Three groups of transform plus entity give six new entities, and only the three typed
    // entities end up selected.
    EXPECT_EQ(r.entity_count, 6u);
    EXPECT_EQ(occupied(), before + 6);
    ASSERT_EQ(r.selected.size(), 3u);
    EXPECT_EQ(undo_status().undo_name, "paste");

    Generic_Entity_Reference pasted_brush, pasted_agent, pasted_stray;
    // After the shift the agent sits at z 8.5 and the stray at 12.5, which the z < 11 test
    // separates.
    for (u64 id : r.selected) {
        Generic_Entity_Reference e;
        ASSERT_TRUE(slot_reference(id, &e));
        EXPECT_TRUE(id != brush.id && id != agent.id && id != stray.id) << "new ids";
        if (e.type == Entity_Type::Brush_Entity) pasted_brush = e;
        else if (position_of(e).z < 11) pasted_agent = e; // the follower sits beside the brush
        else pasted_stray = e;
    }
    // The centre of (1,0,1), (3,0,1), (5,0,5) is (3,0,7/3): moved to (10,0,10) in whole 0.5 steps.
    EXPECT_TRUE(near(position_of(pasted_brush), {8, 0, 8.5f})) << position_of(pasted_brush).z;
    const AI_Agent *follower = (const AI_Agent *)get_entity(pasted_agent);
    // Both sides are compared as generic references, so the typed follow target is matched against
    // the pasted brush's transform.
    EXPECT_EQ(Generic_Entity_Reference(follower->follow_target), Generic_Entity_Reference(get_transform_reference(pasted_brush)))
        << "a reference inside the copy follows it";
    EXPECT_TRUE(is_null(((const AI_Agent *)get_entity(pasted_stray))->follow_target)) << "one outside it is cleared";
    EXPECT_EQ(((Brush_Entity *)get_entity(pasted_brush))->brush.planes.count, 6);
    EXPECT_EQ(get_entity(brush)->brush.planes.count, 6) << "the source keeps its own planes";

    EXPECT_TRUE(undo());
    EXPECT_EQ(occupied(), before);

    // Into another (empty) level, as between two instances.
    new_level_for_editing("_paste_target");
    r = paste_entity_text(text, {0, 0, 0}, 0.25f);
    ASSERT_TRUE(r.ok);
    apply_pending_creations();
    EXPECT_EQ(occupied(), 6u);
    EXPECT_EQ(r.selected.size(), 3u);
}

TEST_F(Editor_Multi, TextThatIsNoEntityTextIsRefusedAndCreatesNothing) {
    const char *texts[] = {"", "hello", "0|0\nTYPE(Nothing)\n", "position = 1 2 3\n", "12 | 3\nTYPE(Transform)\n"};
    for (const char *t : texts) {
        // Each text must fail with a non-empty error message, not merely return false.
        Paste_Result r = paste_entity_text(t, {}, 0.25f);
        EXPECT_FALSE(r.ok) << t;
        EXPECT_FALSE(r.error.empty()) << t;
    }
    // Applying pending creations after all the failures shows that none of them left a creation
    // queued.
    apply_pending_creations();
    EXPECT_EQ(occupied(), 0u);
    // An empty undo name means none of the refused pastes recorded a step.
    EXPECT_EQ(undo_status().undo_name, "");
    // Line breaks a clipboard turned into "\r\n" still read.
    std::vector<Serialized_Entity> files;
    EXPECT_TRUE(split_entity_text("7|2\r\nTYPE(Transform)\r\nposition = 1 2 3\r\n", &files));
    ASSERT_EQ(files.size(), 1u);
    // The stored data has every "\r\n" turned into "\n".
    EXPECT_EQ(files[0].data, "7|2\nTYPE(Transform)\nposition = 1 2 3\n");
}

// ---------------------------------------------------------------------------------------------
// Grid steps, materials, splitting, focus
// ---------------------------------------------------------------------------------------------

TEST_F(Editor_Multi, BracketsHalveAndDoubleTheStepsWithinTheirBounds) {
    struct Step { int direction; f32 translate, rotate_degrees; };
    // Starting from 0.25 and 9 degrees, translate halves down to a floor of 0.125 while rotate
    // keeps halving down to 1.125; going up, translate caps at 8 and rotate at 90, and the first
    // step down from the caps gives 4 and 72.
    const Step steps[] = {{-1, 0.125f, 4.5f},  {-1, 0.125f, 2.25f}, {-1, 0.125f, 1.125f}, {-1, 0.125f, 1.125f},
                          {+1, 0.25f, 2.25f},  {+1, 0.5f, 4.5f},    {+1, 1, 9},           {+1, 2, 18},
                          {+1, 4, 36},         {+1, 8, 72},         {+1, 8, 90},          {+1, 8, 90},
                          {-1, 4, 72},         {-1, 2, 36},         {-1, 1, 18},          {-1, 0.5f, 9}};
    for (const Step &s : steps) {
        change_snap_steps(gizmo, s.direction);
        EXPECT_FLOAT_EQ(gizmo.translate_snap, s.translate);
        EXPECT_NEAR(gizmo.rotate_snap * 180 / PI, s.rotate_degrees, 1e-3f);
    }
    // After the last step the status line reports the final 0.5 and 9 degrees.
    EXPECT_NE(editor_status_text("").find("grid 0.5, 9 deg"), std::string::npos) << editor_status_text("");
}

TEST_F(Editor_Multi, AMaterialGoesToEverySelectedEntityThatHasOneAsOneStep) {
    auto brush = box({0, 0, 0});
    auto mesh = group<Mesh_Entity>({2, 0, 0});
    auto spawn = group<Player_Spawn_Point>({4, 0, 0});
    select_slots({brush.id, mesh.id, spawn.id});
    Asset<Material> material = load_material("materials/tree.mat");
    ASSERT_TRUE(is_set(material));
    // The spawn point has no material, so two of the three entities take it, and one undo clears
    // it from both.
    EXPECT_EQ(set_selected_material(material), 2);
    EXPECT_EQ(get_entity(brush)->material, material);
    EXPECT_EQ(get_entity(mesh)->material, material);
    EXPECT_EQ(undo_status().undo_name, "set material");
    EXPECT_TRUE(undo());
    EXPECT_FALSE(is_set(get_entity(brush)->material));
}

TEST_F(Editor_Multi, SplitHalvesAddUpToTheBrushAndAMissDoesNothing) {
    Brush box = make_box_brush(2);
    f64 whole = brush_volume(box);
    Brush front, back;
    // The size-2 box spans 0 to 2 on each axis, so the plane at x = 0.5 with normal +X cuts it
    // into slabs 0.5 and 1.5 thick.
    ASSERT_TRUE(split_brush(box, {{0.5f, 1, 1}, {1, 0, 0}}, &front, &back));
    EXPECT_NEAR(brush_volume(front) + brush_volume(back), whole, 1e-4);
    EXPECT_NEAR(brush_volume(back), 2.0 * 2 * 0.5, 1e-4);
    // Each half: the five faces it still has plus the cut; together every original plane.
    EXPECT_EQ(front.planes.count, 6);
    EXPECT_EQ(back.planes.count, 6);
    // Plane normals point into the solid, as the prism's planes show: the back half's cut faces
    // -X, so back is the x < 0.5 slab, volume 2 * 2 * 0.5.
    EXPECT_TRUE(near(back.planes[back.planes.count - 1].normal, {-1, 0, 0}));
    free_brush(front);
    free_brush(back);

    // A cut that touches a face or misses the solid changes nothing.
    for (f32 x : {0.0f, 2.0f, 5.0f}) EXPECT_FALSE(split_brush(box, {{x, 1, 1}, {1, 0, 0}}, &front, &back)) << x;

    // A 20-plane prism (18 sides and two caps) cut across: volumes still add up, colours kept.
    Brush prism;
    // Each side plane passes through the point at radius 1 with its normal pointing back toward
    // the Y axis; the caps at y = 0 and y = 3 also face inward.
    for (int i = 0; i < 18; i++) {
        f32 a = 2 * PI * (f32)i / 18;
        Vector3 n = {-std::cos(a), 0, -std::sin(a)};
        array_add(prism.planes, Plane{n * -1.0f, n});
        array_add(prism.colors, Color{1, 0, 0, 1});
    }
    array_add(prism.planes, Plane{{0, 0, 0}, {0, 1, 0}});
    array_add(prism.planes, Plane{{0, 3, 0}, {0, -1, 0}});
    array_add(prism.colors, Color{1, 0, 0, 1});
    array_add(prism.colors, Color{1, 0, 0, 1});
    f64 prism_volume = brush_volume(prism);
    ASSERT_TRUE(split_brush(prism, {{0.3f, 1, 0}, {1, 0, 0}}, &front, &back));
    EXPECT_NEAR(brush_volume(front) + brush_volume(back), prism_volume, 1e-3);
    // Every input colour has green 0, so any colour in the front half, the cut face's included,
    // must too.
    for (const Color &c : front.colors) EXPECT_EQ(c.g, 0);
    free_brush(front);
    free_brush(back);
    free_brush(prism);
    free_brush(box);
}

TEST_F(Editor_Multi, SplittingTheSelectedBrushUnderTheMouseIsOneStep) {
    auto b = box({10, 0, 0}, 2);
    Asset<Material> material = load_material("materials/tree.mat");
    get_entity(b)->material = material;
    select_slots({b.id});
    // Looking down at the top face at x = 10.6: the cut runs along the screen's vertical, across X.
    Ray ray = {{10.6f, 10, 1}, {0, -1, 0}};
    ASSERT_TRUE(split_selected_brush(ray, {1, 0, 0}, 0.5f));
    apply_pending_creations();
    ASSERT_EQ(editor.persisted.selected_entities.size(), 2u);
    Brush_Entity *halves[2];
    for (int i = 0; i < 2; i++) {
        Generic_Entity_Reference e;
        ASSERT_TRUE(slot_reference(editor.persisted.selected_entities[i], &e));
        halves[i] = (Brush_Entity *)get_entity(e);
        EXPECT_EQ(halves[i]->material, material) << "both halves keep the material";
    }
    // The second half gets a transform of its own rather than sharing the original's.
    EXPECT_NE(halves[0]->transform.id, halves[1]->transform.id);
    f64 total = brush_volume(halves[0]->brush) + brush_volume(halves[1]->brush);
    EXPECT_NEAR(total, 8, 1e-4);
    // The original entity keeps the 0.5-wide piece, volume 2; the new half holds the other 6.
    EXPECT_NEAR(brush_volume(get_entity(b)->brush), 2 * 2 * 0.5, 1e-4) << "the cut snapped to x = 0.5 locally";
    EXPECT_EQ(undo_status().undo_name, "split brush");
    EXPECT_TRUE(undo());
    // Undo removes the added half and its transform, leaving the original group's two slots with
    // the whole box of volume 8.
    EXPECT_EQ(occupied(), 2u);
    EXPECT_NEAR(brush_volume(get_entity(b)->brush), 8, 1e-4);

    // The mouse beside the brush: nothing happens, and the user is told.
    notifications.messages.clear();
    // A ray at x = 20 misses the brush: nothing is recorded, so the redo entry from the undo above
    // stays.
    EXPECT_FALSE(split_selected_brush({{20, 10, 1}, {0, -1, 0}}, {1, 0, 0}, 0.5f));
    ASSERT_FALSE(notifications.messages.empty());
    EXPECT_EQ(undo_status().redo_name, "split brush");
}

TEST_F(Editor_Multi, FocusFramesEveryGroupFromTheCurrentDirection) {
    auto a = box({0, 0, 0});
    auto b = group<Player_Spawn_Point>({10, 0, 0});
    select_slots({a.id, b.id});
    Vector3 forward = normalize(Vector3{0, -1, 1});
    // The size-1 box spans 0 to 1 and the spawn sits at (10, 0, 0), so the bounds run x 0 to 10
    // and y, z 0 to 1.
    Vector3 target = focus_camera_target(selected_groups(), forward, 90);
    // Back along the view from the bounds' centre (5, 0.5, 0.5), far enough for their half-width.
    Vector3 centre = {5, 0.5f, 0.5f};
    EXPECT_NEAR(length(cross(centre - target, forward)), 0, 1e-3f) << "on the line of sight";
    // With a 90-degree view the half-angle is 45 degrees, so covering a half-width of 5 needs a
    // distance above 5 / sin(45 degrees), about 7.07.
    EXPECT_GT(length(centre - target), 5 / std::sin(radians(45)));
}

// ---------------------------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------------------------

TEST_F(Editor_Multi, ALevelSavedUnderANewNameOpensAgainFromDisk) {
    namespace fs = std::filesystem;
    const std::string name = "_test_save_as_level";
    // Any leftover directory for this name is removed first, so the test starts with no such level
    // on disk.
    fs::remove_all(fs::path(resource_directory()) / "levels" / name);
    box({1, 2, 3});
    // A successful save under the new name makes it the loaded level and lists it among the level
    // names.
    EXPECT_TRUE(save_level_as(name));
    EXPECT_EQ(editor.persisted.loaded_level, name);
    std::vector<std::string> names = editor_level_names();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

    new_level_for_editing("_test_other");
    EXPECT_EQ(occupied(), 0u);
    EXPECT_TRUE(open_level_for_editing(name));
    // The reopened level holds the box's transform and brush, two slots.
    EXPECT_EQ(occupied(), 2u);
    EXPECT_EQ(editor.persisted.loaded_level, name);
    fs::remove_all(fs::path(resource_directory()) / "levels" / name);

    // A name the save would refuse keeps the current level's name.
    EXPECT_FALSE(save_level_as("../escape"));
    EXPECT_EQ(editor.persisted.loaded_level, name);
}
