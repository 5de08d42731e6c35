// Entity store: creation, flush, references, snapshots, reflection-driven queries.
#include <gtest/gtest.h>

#include <thread>

#include "world/entity.h"

// The store is global, so the fixture clears it around each test; that makes ids start at 0.
struct EntityStore : ::testing::Test {
    void SetUp() override { clear_entity_store(); }
    void TearDown() override { clear_entity_store(); }
};

TEST_F(EntityStore, CreationsResolveBeforeAndAfterFlush) {
    Entity_Reference<Transform> r[3];
    // Three creations take ids 0, 1 and 2 at generation 0. get_entity resolves them while they are
    // still pending.
    for (int i = 0; i < 3; i++) r[i] = create_entity<Transform>();
    for (u64 i = 0; i < 3; i++) {
        EXPECT_EQ(r[i].id, i);
        EXPECT_EQ(r[i].gen, 0u);
        ASSERT_NE(get_entity(r[i]), nullptr);
    }
    // A write into a pending entity survives the flush, so apply_pending_creations moves pending
    // content into the slots.
    get_entity(r[1])->position = {1, 2, 3};
    apply_pending_creations();
    ASSERT_EQ(entity_store.entity_slots.size(), 3u);
    EXPECT_EQ(get_entity(r[1])->position.y, 2);
    // A rotation.w of 1 is the identity quaternion, the default for a new Transform.
    EXPECT_EQ(get_entity(r[2])->rotation.w, 1); // defaults applied
}

TEST_F(EntityStore, DestroyedSlotIsReusedAfterFlushWithNextGeneration) {
    auto a = create_entity<Transform>();
    auto b = create_entity<Transform>();
    create_entity<Transform>();
    apply_pending_creations();
    // Destroying b (id 1) makes it unresolvable at once.
    destroy_entity(b);
    EXPECT_EQ(get_entity(b), nullptr);
    // This flush between the destroy and the next create frees slot 1. The create then reuses id 1
    // with the generation raised to 1.
    apply_pending_creations();
    auto c = create_entity<Transform>();
    EXPECT_EQ(c.id, 1u);
    EXPECT_EQ(c.gen, 1u);
    apply_pending_creations();
    // b still carries generation 0, which no longer matches slot 1.
    EXPECT_EQ(get_entity(b), nullptr); // stale generation
    EXPECT_NE(get_entity(c), nullptr);
    EXPECT_NE(get_entity(a), nullptr);
}

TEST_F(EntityStore, SlotFreedBelowTheHintIsNotReusedInTheSameFrame) {
    create_entity<Transform>();
    auto b = create_entity<Transform>();
    create_entity<Transform>();
    apply_pending_creations();
    // After the flush of ids 0 to 2, this creation takes id 3.
    create_entity<Transform>(); // takes index 3, hint moves to 4
    // A slot destroyed in the same frame, below the hint, is skipped. d gets id 4, and slot 1 is
    // still empty after the flush.
    destroy_entity(b);
    auto d = create_entity<Transform>();
    EXPECT_EQ(d.id, 4u);
    apply_pending_creations();
    EXPECT_EQ(entity_store.entity_slots.size(), 5u);
    EXPECT_FALSE(entity_store.entity_slots[1].occupied);
}

TEST_F(EntityStore, DestroyChecksTypeAndNullNeverResolves) {
    auto t = create_entity<Transform>();
    apply_pending_creations();
    // Same id and generation but the wrong type: the destroy is ignored and the Transform stays.
    destroy_entity(Generic_Entity_Reference{Entity_Type::Mesh_Entity, t.id, t.gen});
    EXPECT_NE(get_entity(t), nullptr);
    // A default reference has id and gen 0xFFFFFFFF and never resolves.
    EXPECT_EQ(get_entity(Entity_Reference<Transform>{}), nullptr);
    Entity_Reference<Transform> null_ref;
    EXPECT_EQ(null_ref.id, 0xFFFFFFFFull);
    EXPECT_EQ(null_ref.gen, 0xFFFFFFFFull);
}

TEST_F(EntityStore, TypeQueriesAndTransformReferences) {
    auto t = create_entity<Transform>();
    auto m = create_entity<Mesh_Entity>();
    auto a = create_entity<Audio_Source_2D>();
    auto p = create_entity<Player_1st_Person>();
    // Both the mesh and the player point at t; the audio source has no transform field to point
    // with.
    get_entity(m)->transform = t;
    get_entity(p)->transform = t;
    // The transform can be looked up while both entities are still pending.
    EXPECT_EQ(get_transform_reference(m), t); // works while pending
    apply_pending_creations();
    EXPECT_EQ(entities_of_type<Mesh_Entity>().size(), 1u);
    EXPECT_EQ(find_first_entity_of_type<Audio_Source_2D>().id, a.id);
    // A type with no entities gives a null reference, and so does an entity type without a
    // transform.
    EXPECT_TRUE(is_null(find_first_entity_of_type<Snow_Ball>()));
    EXPECT_TRUE(is_null(get_transform_reference(a)));

    // With the flag clear, both referrers come back, the mesh first. With it set, only the player
    // is returned, tagged with its type.
    auto all = find_referencing_entities(t, false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, m.id);
    auto owned = find_referencing_entities(t, true);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].id, p.id);
    EXPECT_EQ(owned[0].type, Entity_Type::Player_1st_Person);
}

TEST_F(EntityStore, DuplicateCopiesPayload) {
    auto t = create_entity<Transform>();
    get_entity(t)->position = {4, 5, 6};
    apply_pending_creations();
    // The duplicate gets a new id and a copy of the payload. The generic reference resolves to an
    // untyped pointer, hence the cast.
    Generic_Entity_Reference copy = duplicate_entity(t);
    auto *p = (Transform *)get_entity(copy);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->position.z, 6);
    EXPECT_NE(copy.id, t.id);
}

TEST_F(EntityStore, SnapshotRestoresByteForByteAndDropsPendingCreations) {
    for (int i = 0; i < 5; i++) create_entity<Transform>();
    apply_pending_creations();
    // References are built by hand from id and generation 0, which the first five creations were
    // given.
    destroy_entity(Entity_Reference<Transform>{Entity_Type::Transform, 2, 0});
    std::vector<Slot> before = entity_store.entity_slots;

    take_entity_snapshot();
    // Between snapshot and restore: a destroy, an edit, a flushed creation and one creation left
    // pending.
    destroy_entity(Entity_Reference<Transform>{Entity_Type::Transform, 0, 0});
    get_entity(Entity_Reference<Transform>{Entity_Type::Transform, 1, 0})->position.x = 99;
    create_entity<Snow_Ball>();
    apply_pending_creations();
    create_entity<Snow_Ball>(); // still pending at the switch back
    restore_entity_snapshot();

    ASSERT_EQ(entity_store.entity_slots.size(), before.size());
    // memcmp compares raw bytes, so even padding inside Slot must come back as it was.
    EXPECT_EQ(memcmp(entity_store.entity_slots.data(), before.data(), before.size() * sizeof(Slot)), 0);
    // The pending creation is dropped, so the following flush adds no slot.
    EXPECT_TRUE(entity_store.pending_creations.empty());
    apply_pending_creations();
    EXPECT_EQ(entity_store.entity_slots.size(), before.size());
}

TEST_F(EntityStore, CreationFromSeveralThreadsGivesDistinctIds) {
    // Four threads make 500 creations each at the same time; sorting and adjacent_find then show
    // that no id was handed out twice.
    constexpr int THREADS = 4, PER_THREAD = 500;
    std::vector<std::vector<u64>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; i++) ids[t].push_back(create_entity<Transform>().id);
        });
    for (std::thread &t : threads) t.join();
    std::vector<u64> all;
    for (auto &v : ids) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    apply_pending_creations();
    // The flush turns all 2000 pending creations into slots.
    EXPECT_EQ(entity_store.entity_slots.size(), (size_t)(THREADS * PER_THREAD));
}

TEST(EntityTypes, NamesAndDefaults) {
    EXPECT_EQ(entity_type_from_name("Brush_Entity"), Entity_Type::Brush_Entity);
    // Names must match exactly; "Player" is no type name and gives None.
    EXPECT_EQ(entity_type_from_name("Player"), Entity_Type::None);
    Entity_Storage s;
    init_entity_storage(s, Entity_Type::Particle_Emitter);
    // A fresh emitter's defaults: 500 particles, a 5-second maximum lifetime and no transform.
    EXPECT_EQ(s.payload.particle_emitter.max_count, 500);
    EXPECT_EQ(s.payload.particle_emitter.state.max_lifetime, 5.0f);
    EXPECT_TRUE(is_null(s.payload.particle_emitter.transform));
    init_entity_storage(s, Entity_Type::Snow_Ball);
    EXPECT_TRUE(s.payload.snow_ball.is_pending_server_authorization);
    // A snow ball starts awaiting server authorization, with a null mesh id that still carries the
    // Mesh asset type.
    EXPECT_EQ(s.payload.snow_ball.mesh.id, 0xFFFFFFFFull);
    EXPECT_EQ(s.payload.snow_ball.mesh.type, Asset_Type::Mesh);
}

TEST_F(EntityStore, GameRunBrushesAreTheirOwnAndDuplicatesShareNothing) {
    auto b = create_entity<Brush_Entity>();
    Brush &brush = get_entity(b)->brush;
    // The brush's planes and colours live in arrays of their own, not inside the slot.
    array_add(brush.planes, Plane{{0, 0, 0}, {0, 1, 0}});
    array_add(brush.colors, Color{1, 0, 0, 1});
    apply_pending_creations();
    std::vector<Slot> before = entity_store.entity_slots;

    take_entity_snapshot();
    // The recolour is made after the snapshot, inside the game run.
    get_entity(b)->brush.colors[0].g = 1; // a recolour during the game run
    Generic_Entity_Reference copy = duplicate_entity(b);
    apply_pending_creations();
    auto *duplicate = (Brush_Entity *)get_entity(copy);
    ASSERT_NE(duplicate, nullptr);
    // The duplicate owns a separate planes array and copies the recolour made before it.
    EXPECT_NE(duplicate->brush.planes.data, get_entity(b)->brush.planes.data);
    EXPECT_EQ(duplicate->brush.colors[0].g, 1);
    restore_entity_snapshot();

    ASSERT_EQ(entity_store.entity_slots.size(), before.size());
    EXPECT_EQ(memcmp(entity_store.entity_slots.data(), before.data(), before.size() * sizeof(Slot)), 0);
    // After the restore, the slots are byte-equal to the copy and the colour is back at 0.
    EXPECT_EQ(get_entity(b)->brush.colors[0].g, 0); // the edited level is untouched
    // The restored brush's arrays are freed explicitly before the fixture clears the store.
    free_brush(get_entity(b)->brush);
}
