// The brush ray test with its broad phase gives exactly the hits of testing every brush, in the
// same order, and follows the store when brushes are created, destroyed, moved or reshaped.
#include <gtest/gtest.h>

#include <random>

#include "world/entity.h"
#include "world/level.h"
#include "world/brush.h"
#include "world/raycast.h"

namespace {

struct Broad_Phase : ::testing::Test {
    std::mt19937 rng{42};
    f32 uniform(f32 lo, f32 hi) { return std::uniform_real_distribution<f32>(lo, hi)(rng); }
    void SetUp() override { clear_entity_store(); }
    void TearDown() override {
        free_level_memory();
        clear_entity_store();
    }
    Entity_Reference<Brush_Entity> add_brush(Vector3 position, Quaternion rotation, f32 size) {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = position;
        get_entity(t)->rotation = rotation;
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(size);
        return b;
    }
    // A jumble of turned boxes of many sizes, some overlapping, some sharing faces.
    void add_random_brushes(int count) {
        for (int i = 0; i < count; i++) {
            Quaternion q = i % 3 == 0 ? Quaternion{} : normalize(Quaternion{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(0.1f, 1)});
            add_brush({uniform(-40, 40), uniform(-5, 5), uniform(-40, 40)}, q, uniform(0.5f, 6));
        }
        for (int i = 0; i < 20; i++) add_brush({(f32)(i % 5) * 2, -2, (f32)(i / 5) * 2}, {}, 2); // a tiled floor
        apply_pending_creations();
    }
    Vector3 random_ray_origin() { return {uniform(-45, 45), uniform(-8, 8), uniform(-45, 45)}; }
    Vector3 random_direction() {
        switch (rng() % 4) {
        case 0: return {0, -1, 0}; // floor probes
        case 1: return normalize(Vector3{uniform(-1, 1), 0, uniform(-1, 1)}); // wall probes
        default: return normalize(Vector3{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)});
        }
    }
};

void expect_same_hits(const Raycast_Hits &a, const Raycast_Hits &b, int ray) {
    ASSERT_EQ(a.hit, b.hit) << ray;
    ASSERT_EQ(a.results.size(), b.results.size()) << ray;
    for (size_t i = 0; i < a.results.size(); i++) {
        EXPECT_EQ(a.results[i].position, b.results[i].position) << ray;
        EXPECT_EQ(a.results[i].normal, b.results[i].normal) << ray;
        EXPECT_EQ(a.results[i].distance_along_ray, b.results[i].distance_along_ray) << ray;
    }
}

} // namespace

TEST_F(Broad_Phase, RandomRaysHitExactlyWhatTestingEveryBrushHits) {
    add_random_brushes(400);
    prepare_brushes_for_collision();
    int with_hits = 0;
    const f32 lengths[] = {0.2f, 0.5f, 5, 100, INFINITY};
    for (int ray = 0; ray < 4000; ray++) {
        Vector3 o = random_ray_origin(), d = random_direction();
        f32 max_distance = lengths[ray % 5];
        Raycast_Hits fast = raycast_brushes(o, d, max_distance);
        Raycast_Hits all = raycast_brushes_brute_force(o, d, max_distance);
        expect_same_hits(fast, all, ray);
        with_hits += all.hit;
    }
    EXPECT_GT(with_hits, 400); // the rays do meet brushes
    // Degenerate rays: zero direction, starting on a shared face, along a face.
    for (Vector3 d : {Vector3{}, Vector3{1, 0, 0}, Vector3{0, 0, 1}})
        for (Vector3 o : {Vector3{2, -0.0f, 2}, Vector3{0, -1, 2}, Vector3{4, 0, 0}})
            expect_same_hits(raycast_brushes(o, d, 10), raycast_brushes_brute_force(o, d, 10), -1);
}

TEST_F(Broad_Phase, FollowsBrushesThatAreCreatedDestroyedMovedOrReshaped) {
    add_random_brushes(50);
    prepare_brushes_for_collision();
    Vector3 o = {100, 10, 100}, down = {0, -1, 0};
    EXPECT_FALSE(raycast_brushes(o, down, 20).hit);

    auto created = add_brush({99, 0, 99}, {}, 2);
    apply_pending_creations();
    rebuild_brush_cache(get_entity(created)->brush);
    EXPECT_TRUE(raycast_brushes(o, down, 20).hit); // before any prepare
    prepare_brushes_for_collision();
    EXPECT_TRUE(raycast_brushes(o, down, 20).hit);

    // Moved away: seen at the next prepare, as the game tick does before its rays.
    get_entity(get_entity(created)->transform)->position = {200, 0, 200};
    prepare_brushes_for_collision();
    EXPECT_FALSE(raycast_brushes(o, down, 20).hit);
    EXPECT_TRUE(raycast_brushes({201, 10, 201}, down, 20).hit);

    // Reshaped: a dirty brush is rebuilt by the prepare and the tree follows its new bounds.
    Brush &brush = get_entity(created)->brush;
    for (Plane &p : brush.planes) p.position = p.position * 10;
    brush.is_dirty = true;
    prepare_brushes_for_collision();
    EXPECT_TRUE(raycast_brushes({215, 30, 215}, down, 40).hit);

    destroy_entity(created);
    EXPECT_FALSE(raycast_brushes({201, 10, 201}, down, 20).hit);
    prepare_brushes_for_collision();
    EXPECT_FALSE(raycast_brushes({201, 10, 201}, down, 20).hit);
}
