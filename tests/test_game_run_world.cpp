// The world as a game run uses it: creations from a network thread while the main thread looks
// entities up, brush collision from the first tick without a renderer, snapshot brushes that
// borrow the editor's GPU meshes and leave them to the editor's brushes, and the asset names
// under threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assets/assets.h"
#include "core/log.h"
#include "world/entity.h"
#include "world/level.h"
#include "world/brush.h"
#include "world/raycast.h"

namespace {

struct Game_Run_World : ::testing::Test {
    void SetUp() override {
        log_set_console_enabled(false);
        clear_entity_store();
    }
    void TearDown() override {
        restore_entity_snapshot();
        free_level_memory();
        clear_entity_store();
        log_set_console_enabled(true);
    }
    Entity_Reference<Brush_Entity> add_floor() {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = {-5, -10, -5};
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(10);
        apply_pending_creations();
        return b;
    }
    static bool floor_below() { return raycast_brushes({0, 0.1f, 0}, {0, -1, 0}, 0.5f).hit; }
};

constexpr u32 EDITOR_MESH_MARK = 111;

} // namespace

TEST_F(Game_Run_World, DirtyBrushesCollideOnceReadiedWithoutARenderer) {
    add_floor();
    EXPECT_FALSE(floor_below()); // nothing built its cache yet
    prepare_brushes_for_collision();
    EXPECT_TRUE(floor_below());
}

TEST_F(Game_Run_World, SnapshotKeepsCollisionAndBorrowsTheEditorMeshWithoutReleasingIt) {
    auto floor = add_floor();
    rebuild_brush_cache(get_entity(floor)->brush);
    get_entity(floor)->brush.cache.mesh.index_count = EDITOR_MESH_MARK; // as if the renderer uploaded it
    get_entity(floor)->brush.cache.mesh_outdated = false;

    take_entity_snapshot();
    EXPECT_TRUE(floor_below()); // from the first tick: the cache came along
    Brush &game_brush = get_entity(floor)->brush;
    const Brush &editor_brush = entity_store.snapshot[floor.id].data.payload.brush.brush;
    EXPECT_NE(game_brush.cache.vertices.data, editor_brush.cache.vertices.data);
    EXPECT_NE(game_brush.cache.plane_vertices[0].data, editor_brush.cache.plane_vertices[0].data);
    EXPECT_EQ(game_brush.cache.mesh.index_count, EDITOR_MESH_MARK); // drawn without a new upload
    EXPECT_FALSE(game_brush.cache.mesh_outdated);

    // A change in the game run asks for the game's own mesh and leaves the editor's alone.
    game_brush.planes[0].position.x += 1;
    game_brush.is_dirty = true;
    prepare_brushes_for_collision();
    EXPECT_TRUE(game_brush.cache.mesh_outdated);
    EXPECT_EQ(game_brush.cache.mesh.index_count, 0u);
    EXPECT_FALSE(game_brush.cache.mesh_is_shared);
    EXPECT_EQ(editor_brush.cache.mesh.index_count, EDITOR_MESH_MARK);

    restore_entity_snapshot();
    EXPECT_EQ(get_entity(floor)->brush.cache.mesh.index_count, EDITOR_MESH_MARK);
    EXPECT_FALSE(get_entity(floor)->brush.cache.mesh_outdated);
    EXPECT_EQ(get_entity(floor)->brush.planes[0].position.x, 10); // the edit stayed in the game run
    EXPECT_TRUE(floor_below());

    // An untouched game run gives nothing back either.
    take_entity_snapshot();
    restore_entity_snapshot();
    EXPECT_EQ(get_entity(floor)->brush.cache.mesh.index_count, EDITOR_MESH_MARK);
    get_entity(floor)->brush.cache.mesh = {};
}

TEST_F(Game_Run_World, LookupsStayValidWhileAnotherThreadCreates) {
    auto mine = create_entity<Transform>(); // pending until the flush
    std::atomic<bool> done{false};
    std::thread network([&] {
        for (int i = 0; i < 20000; i++) {
            Entity_Storage s;
            init_entity_storage(s, Entity_Type::Transform);
            s.payload.transform.position = {(f32)i, 0, 0};
            create_entity_with(s);
        }
        done = true;
    });
    int rounds = 0;
    while (!done || rounds < 10) {
        Transform *t = get_entity(mine);
        ASSERT_NE(t, nullptr);
        t->position.y = (f32)rounds;
        ASSERT_EQ(get_entity(mine)->position.y, (f32)rounds);
        rounds++;
    }
    network.join();
    apply_pending_creations();
    EXPECT_EQ(entity_store.entity_slots.size(), 20001u);
    EXPECT_EQ(get_entity(mine)->position.y, (f32)(rounds - 1));
    // Created with its content, nothing written afterwards.
    EXPECT_EQ(entity_store.entity_slots[20000].data.payload.transform.position.x, 19999);
}

TEST(Asset_Names_Threads, LookupsWhileTheMainThreadRegisters) {
    clear_asset_registry();
    register_asset_name("audio/throw/throw_01.opus", {Asset_Type::Audio_Clip, 0, 0});
    std::atomic<bool> done{false};
    std::thread network([&] {
        while (!done)
            ASSERT_EQ(find_asset_generic("audio/throw/throw_01.opus", Asset_Type::Audio_Clip).id, 0u);
    });
    for (int i = 0; i < 20000; i++) register_asset_name("name " + std::to_string(i), {Asset_Type::Texture, (u64)i, 0});
    done = true;
    network.join();
    EXPECT_EQ(find_asset_generic("name 19999", Asset_Type::Texture).id, 19999u);
    clear_asset_registry();
}
