// Levels saved to and loaded from directories of entity files; brush geometry and the ray test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "editor/editor.h"
#include "world/entity.h"
#include "world/level.h"
#include "world/brush.h"
#include "world/raycast.h"
#include "core/log.h"
#include "log_capture.h"
#include "core/notifications.h"
#include "assets/resources.h"

namespace fs = std::filesystem;

// Shared captured error lines; SetUp clears them before each test.
static std::vector<std::string> &logged = captured_log().errors;

struct Level : ::testing::Test {
    std::string root, dir;
    // The editor's level hooks are installed for each test. The tree is named after the test so
    // parallel test processes never share files. Removing it with an error_code means a tree that
    // does not exist yet is not an error.
    void SetUp() override {
        logged.clear();
        log_set_console_enabled(false);
        start_log_capture();
        clear_entity_store();
        notifications.messages.clear();
        editor_install_level_hooks();
        // Tests run in parallel processes: each gets its own tree.
        root = ::testing::TempDir() + "morvane_level_test_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = root + "/levels/x";
        std::error_code e;
        fs::remove_all(root, e);
    }
    void TearDown() override {
        // Saves can still be deleting the previous content on another thread. TearDown waits for
        // them before it frees memory and removes the tree.
        wait_for_level_saves();
        free_level_memory();
        clear_entity_store();
        std::error_code e;
        fs::remove_all(root, e);
        serialization_test_hooks = {};
        log_set_test_hook(nullptr);
        log_set_console_enabled(true);
    }
};

// A set returns the names sorted. A missing directory gives an empty set instead of throwing.
static std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> names;
    std::error_code e;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, e)) names.insert(entry.path().filename().string());
    return names;
}

static std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The level's files as the pack would list them.
static std::vector<Serialized_Entity> read_level_directory(const std::string &dir) {
    std::vector<Serialized_Entity> files;
    for (const std::string &name : files_in(dir)) files.push_back({"levels/x/" + name, file_text(dir + "/" + name)});
    return files;
}

// Slots 0, 1 and 5 occupied; slot 5 destroyed twice before, so at generation 2.
static void make_store_with_gaps() {
    auto t = create_entity<Transform>();
    auto b = create_entity<Brush_Entity>();
    for (int i = 0; i < 4; i++) create_entity<Transform>();
    get_entity(t)->position = {1, 2, 3};
    get_entity(b)->transform = t;
    get_entity(b)->brush = make_box_brush(2);
    apply_pending_creations();
    // Each round destroys slot 5 at its current generation and marks it occupied again, so the
    // next destroy matches. After two rounds the slot is at generation 2.
    for (u64 gen = 0; gen < 2; gen++) {
        destroy_entity({Entity_Type::Transform, 5, gen});
        entity_store.entity_slots[5].occupied = true; // back in use with the next generation
    }
    for (u64 id = 2; id < 5; id++) destroy_entity({Entity_Type::Transform, id, 0});
    // The generations of the freed slots 2 to 4 are set back to 0, which is what the loader is
    // expected to reproduce for free slots.
    for (u64 id = 2; id < 5; id++) entity_store.entity_slots[id].gen = 0;
    // Slot 5's storage is re-initialised in place as a mesh. The pointer into its payload is then
    // filled with a transform and a colour.
    auto *m = (Mesh_Entity *)entity_store.entity_slots[5].data.payload.bytes;
    init_entity_storage(entity_store.entity_slots[5].data, Entity_Type::Mesh_Entity);
    m->transform = t;
    m->color = {0.1f, 0.2f, 0.3f};
}

TEST_F(Level, SaveWritesOneFilePerOccupiedSlotAndRemovesOthers) {
    fs::create_directories(dir);
    // A stale file for slot 7, which the store does not have, must disappear when the level is
    // saved.
    std::ofstream(dir + "/7_0.txt") << "7|0\nTYPE(Transform)\n";
    make_store_with_gaps();
    ASSERT_TRUE(save_level_to_directory(dir));
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"0_0.txt", "1_0.txt", "5_2.txt"}));
    EXPECT_FALSE(fs::exists(dir + ".saving"));
    wait_for_level_saves(); // the previous content goes on a thread
    EXPECT_FALSE(fs::exists(dir + ".old"));
    // Each file starts with "id|gen", then the type, then one field per line. Its name is
    // id_gen.txt.
    EXPECT_EQ(file_text(dir + "/0_0.txt"), "0|0\nTYPE(Transform)\nposition = 1 2 3\nrotation = 0 0 0 1\n");

    ASSERT_EQ(notifications.messages.size(), 1u);
    const Display_Message &m = notifications.messages[0];
    EXPECT_TRUE(m.text.starts_with("level saved, took ")) << m.text;
    EXPECT_TRUE(m.text.ends_with("ms")) << m.text;
    // Success is reported as a notification lasting 2 seconds, coloured blue and not red.
    EXPECT_EQ(m.duration, 2);
    EXPECT_EQ(m.color.b, 0.9f);
    EXPECT_EQ(m.color.r, 0);
    EXPECT_TRUE(logged.empty());
}

TEST_F(Level, LoadGivesBackTheSameStoreWithGenerationsAndGaps) {
    make_store_with_gaps();
    std::vector<std::string> before;
    // The text of every slot is recorded before the save, with "free" for empty slots, so the
    // reloaded store can be compared slot by slot.
    for (u64 i = 0; i < entity_store.entity_slots.size(); i++)
        before.push_back(entity_store.entity_slots[i].occupied ? entity_file_text(i, entity_store.entity_slots[i].gen,
                                                                                  entity_store.entity_slots[i])
                                                               : "free");
    ASSERT_TRUE(save_level_to_directory(dir));
    free_level_memory();
    clear_entity_store();

    ASSERT_TRUE(load_level_from_files("gaps", read_level_directory(dir)));
    EXPECT_EQ(editor.persisted.loaded_level, "gaps");
    const std::vector<Slot> &slots = entity_store.entity_slots;
    // The reload recreates the free slots 2 to 4 as gaps at generation 0, along with slot 5 at
    // generation 2.
    ASSERT_EQ(slots.size(), 6u);
    for (u64 i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        bool occupied = i == 0 || i == 1 || i == 5;
        EXPECT_EQ(slots[i].occupied, occupied);
        EXPECT_EQ(slots[i].gen, i == 5 ? 2u : 0u);
        EXPECT_EQ(occupied ? entity_file_text(i, slots[i].gen, slots[i]) : "free", before[i]);
    }
    // A reference that names generation 2 resolves, which shows the generation was restored and
    // not just the data.
    auto *m = get_entity(Entity_Reference<Mesh_Entity>{Entity_Type::Mesh_Entity, 5, 2});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->color.y, 0.2f);
    EXPECT_TRUE(logged.empty());
}

TEST_F(Level, LoadingReplacesEverythingAndNoFilesGiveAnEmptyStore) {
    make_store_with_gaps();
    // Loading an empty file list clears the store completely but still records the level name.
    ASSERT_TRUE(load_level_from_files("nothing here", {}));
    EXPECT_TRUE(entity_store.entity_slots.empty());
    EXPECT_EQ(editor.persisted.loaded_level, "nothing here");
}

// A level is read into the memory of the one before: nothing of that one may show through in a
// slot the new level leaves free or cuts off, and its brushes are freed (the leak check sees them).
TEST_F(Level, LoadingOverAnotherLevelLeavesNothingOfIt) {
    const char *brush = "TYPE(Brush_Entity)\nbrush = P(1 0.5 0.5) N(-1 -0 -0) C(1 1 1 1) P(-1.25 0.5 0.5) N(1 -0 -0) C(1 1 1 1)\n";
    std::vector<Serialized_Entity> files;
    auto add = [&files](u64 id, u64 gen, const std::string &body) {
        files.push_back({format_string("levels/x/%llu_%llu.txt", (unsigned long long)id, (unsigned long long)gen),
                         format_string("%llu|%llu\n", (unsigned long long)id, (unsigned long long)gen) + body});
    };
    // Ids 1 to 39 that are not multiples of 3 are added, with generation id % 5. Every id with id
    // % 4 == 1 is a brush, so 5 is one.
    for (u64 id = 0; id < 40; id++)
        if (id % 3) add(id, id % 5, id % 4 == 1 ? brush : "TYPE(Transform)\nposition = 1 2 3\n");
    // Id 70 makes the new store 71 slots long.
    add(70, 3, brush);                     // beyond the previous level's last slot
    add(5, 9, "TYPE(Transform)\n");        // replaces the brush read before it
    auto texts = [](const std::vector<Slot> &slots) {
        std::vector<std::string> t;
        for (u64 i = 0; i < slots.size(); i++)
            t.push_back(slots[i].occupied ? entity_file_text(i, slots[i].gen, slots[i]) : format_string("free %llu", (unsigned long long)slots[i].gen));
        return t;
    };
    // read_entity_files on its own gives the reference texts. Its brushes are freed at once
    // because only the texts are kept.
    std::vector<Slot> fresh = read_entity_files(files);
    std::vector<std::string> expected = texts(fresh);
    for (Slot &slot : fresh)
        if (slot.data.type == Entity_Type::Brush_Entity) free_brush(slot.data.payload.brush.brush);
    ASSERT_EQ(expected.size(), 71u);

    // Four runs: two hook settings for reading on two threads, each loaded over a previous store
    // of 20 or 100 box brushes. read_chunk_files is 3 in every run.
    for (s64 two_threads_from : {INT64_MAX, (s64)1})
        for (u64 previous_count : {20, 100}) { // fewer slots than the new level, and more than it starts with
            SCOPED_TRACE(format_string("%lld %llu", (long long)two_threads_from, (unsigned long long)previous_count));
            free_level_memory();
            clear_entity_store();
            std::vector<Entity_Reference<Brush_Entity>> brushes;
            for (u64 i = 0; i < previous_count; i++) {
                brushes.push_back(create_entity<Brush_Entity>());
                get_entity(brushes.back())->brush = make_box_brush(1);
                rebuild_brush_cache(get_entity(brushes.back())->brush);
            }
            apply_pending_creations();
            // Every seventh previous brush is destroyed, so free slots that still name brush
            // memory lie under the new level.
            for (u64 i = 0; i < previous_count; i += 7) destroy_entity(brushes[i]); // free, still naming a brush
            serialization_test_hooks.read_on_two_threads_from = two_threads_from;
            serialization_test_hooks.read_chunk_files = 3;
            ASSERT_TRUE(load_level_from_files("x", files));
            EXPECT_EQ(texts(entity_store.entity_slots), expected);
        }
    EXPECT_TRUE(logged.empty());
}

// A name the next build could not pack is refused before anything is written.
TEST_F(Level, SaveRefusesNamesWhosePackedFileNamesWouldNotFit) {
    // The longest name with a 7-digit id and 32-bit generation fills the 64 bytes exactly.
    EXPECT_EQ(level_file_name(std::string(LEVEL_NAME_MAX, 'n'), 1048575, 0xFFFFFFFFu).size(), 64u);
    // An id one below the maximum stays shorter than 64 bytes for the longest name.
    EXPECT_LT(level_file_name(std::string(LEVEL_NAME_MAX, 'n'), ENTITY_FILE_MAX_ID - 1, 0xFFFFFFFFu).size(), 64u);

    make_store_with_gaps();
    // The name is one byte over the limit. It is refused with one logged error and a notification,
    // and no directory is created.
    std::string name(LEVEL_NAME_MAX + 1, 'n');
    editor.persisted.loaded_level = name;
    EXPECT_FALSE(save_level());
    EXPECT_FALSE(fs::exists(resource_directory() + "levels/" + name));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("at most 34 bytes"), std::string::npos) << logged[0];
    ASSERT_EQ(notifications.messages.size(), 1u);
    EXPECT_EQ(notifications.messages[0].text, "level NOT saved, see the log");

    // A generation past 32 bits makes a name of the longest length too long for its file.
    entity_store.entity_slots[0].gen = ~0ull;
    // The name is set back to the longest allowed length, so the over-long generation alone makes
    // the file name too long.
    editor.persisted.loaded_level = std::string(LEVEL_NAME_MAX, 'n');
    logged.clear();
    EXPECT_FALSE(save_level());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("longer than 64 bytes"), std::string::npos) << logged[0];
    entity_store.entity_slots[0].gen = 0;

    // An id the loader would refuse is not written: the entity would be lost at the next load.
    entity_store.entity_slots.resize(ENTITY_FILE_MAX_ID + 1);
    entity_store.entity_slots.back().occupied = true;
    init_entity_storage(entity_store.entity_slots.back().data, Entity_Type::Transform);
    editor.persisted.loaded_level = "ids";
    logged.clear();
    EXPECT_FALSE(save_level());
    EXPECT_FALSE(fs::exists(resource_directory() + "levels/ids"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("id above 65535"), std::string::npos) << logged[0];
    // The loaded level name is set back to "testing" for the tests that follow.
    editor.persisted.loaded_level = "testing";
}

TEST_F(Level, FailedSaveLeavesThePreviousLevelWhole) {
    make_store_with_gaps();
    ASSERT_TRUE(save_level_to_directory(dir));
    std::set<std::string> saved = files_in(dir);
    std::string brush_file = file_text(dir + "/1_0.txt");

    // Change the store, then let the disk "fill up" after one file.
    create_entity<Transform>();
    apply_pending_creations();
    entity_store.entity_slots[1].data.payload.brush.brush.planes[0].position.x = 99;
    serialization_test_hooks.fail_entity_file_write_after = 1;
    notifications.messages.clear();
    EXPECT_FALSE(save_level_to_directory(dir));
    // The failed save leaves the saved directory as it was: same names, the old brush text and no
    // staging directory.
    EXPECT_EQ(files_in(dir), saved);
    EXPECT_EQ(file_text(dir + "/1_0.txt"), brush_file);
    EXPECT_FALSE(fs::exists(dir + ".saving"));
    ASSERT_EQ(notifications.messages.size(), 1u);
    EXPECT_FALSE(notifications.messages[0].text.starts_with("level saved"));
    EXPECT_FALSE(logged.empty());

    serialization_test_hooks = {};
    // With the hooks cleared, the save succeeds and adds the new entity's file, four files in all.
    ASSERT_TRUE(save_level_to_directory(dir));
    EXPECT_EQ(files_in(dir).size(), 4u);
}

// A second save links the files it wrote last time when neither the editor nor anyone else changed
// them; what changed on either side is written again.
TEST_F(Level, ASecondSaveWritesWhatChangedInTheEditorOrOnDisk) {
    make_store_with_gaps();
    ASSERT_TRUE(save_level_to_directory(dir));
    std::string transform = file_text(dir + "/0_0.txt"), mesh = file_text(dir + "/5_2.txt");

    // Three kinds of change follow: an editor edit to the brush, a hand edit to the transform's
    // file, and a rewrite of the mesh file that gives it the same text but a new file.
    entity_store.entity_slots[1].data.payload.brush.brush.planes[0].position.x = 99; // the editor
    std::ofstream(dir + "/0_0.txt") << "0|0\nTYPE(Transform)\nposition = 7 7 7\n"; // a hand edit
    fs::rename(dir + "/5_2.txt", dir + "/5_2.tmp");                                  // a tool's rewrite
    std::ofstream(dir + "/5_2.txt") << mesh;
    fs::remove(dir + "/5_2.tmp");
    ASSERT_TRUE(save_level_to_directory(dir));
    // The hand-edited file is written again from the store. The rewritten mesh file still has the
    // text the store would produce.
    EXPECT_EQ(file_text(dir + "/0_0.txt"), transform);
    EXPECT_NE(file_text(dir + "/1_0.txt").find("P(99 "), std::string::npos);
    EXPECT_EQ(file_text(dir + "/5_2.txt"), mesh);
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"0_0.txt", "1_0.txt", "5_2.txt"}));

    // Nothing changed: the new directory holds the same files (not copies); the old names go.
    struct stat before, after;
    ASSERT_EQ(stat((dir + "/0_0.txt").c_str(), &before), 0);
    ASSERT_TRUE(save_level_to_directory(dir));
    wait_for_level_saves();
    ASSERT_EQ(stat((dir + "/0_0.txt").c_str(), &after), 0);
    // The same inode with a link count of 1 means the unchanged file was hard-linked into the new
    // directory and the old name was removed by the background thread.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(file_text(dir + "/0_0.txt"), transform);
    EXPECT_EQ(file_text(dir + "/5_2.txt"), mesh);
}

TEST_F(Level, SaveInterruptedBetweenTheRenamesIsRecovered) {
    make_store_with_gaps();
    ASSERT_TRUE(save_level_to_directory(dir));
    // The state a crash after "rename old aside" leaves: the level under .old, a complete .saving.
    fs::rename(dir, dir + ".old");
    fs::create_directories(dir + ".saving");
    std::ofstream(dir + ".saving/0_0.txt") << "half";
    // The hook makes this save fail at its first write. The directory is still restored from .old,
    // and both staging directories are gone afterwards.
    serialization_test_hooks.fail_entity_file_write_after = 0;
    EXPECT_FALSE(save_level_to_directory(dir));
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"0_0.txt", "1_0.txt", "5_2.txt"}));
    EXPECT_FALSE(fs::exists(dir + ".old"));
    EXPECT_FALSE(fs::exists(dir + ".saving"));
}

TEST_F(Level, SaveRefusesLevelNamesThatLeaveTheLevelsDirectory) {
    // A name ending like a save's staging directory would be saved but never packed or listed.
    for (const char *name : {"", ".", "..", "../../victim", "a/b", "a\\b", "arena.saving", "arena.old"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_valid_level_name(name));
        logged.clear();
        editor.persisted.loaded_level = name;
        save_level();
        EXPECT_EQ(logged.size(), 1u);
    }
    // A dot inside a name is allowed when it does not make the whole suffix .saving or .old.
    for (const char *name : {"testing", "_editor_temp_hotreload", "editor_default", "level 2", "v1.older"})
        EXPECT_TRUE(is_valid_level_name(name)) << name;
    editor.persisted.loaded_level = "testing";
}

TEST(LevelList, NamesInOrderEachOnce) {
    // Only paths starting with "levels/" that have a directory before the file count. "c" comes
    // from a nested path, "a" appears three times but is listed once, and "readme" and the
    // textures path give no level.
    std::vector<std::string_view> names = {"levels/a/0_0.txt", "levels/a/1_0.txt", "levels/b/0_0.txt", "levels/readme",
                                           "textures/levels/c/0_0.txt", "levels/a/2_0.txt", "levels/c/x/0_0.txt",
                                           "levels/d.saving/0_0.txt", "levels/d.old/0_0.txt"};
    // An interrupted save's staging directories are not levels.
    EXPECT_EQ(list_levels_from_names(names), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(list_levels_from_names({}).empty());
}

// ---------------------------------------------------------------------------------------------
// Brushes
// ---------------------------------------------------------------------------------------------

struct Brushes : ::testing::Test {
    void SetUp() override { clear_entity_store(); }
    void TearDown() override {
        free_level_memory();
        clear_entity_store();
    }
    // A brush entity with its own transform, applied to the store.
    Entity_Reference<Brush_Entity> add_brush(Brush brush, Vector3 position = {}, Quaternion rotation = {}) {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = position;
        get_entity(t)->rotation = rotation;
        get_entity(b)->transform = t;
        get_entity(b)->brush = brush;
        apply_pending_creations();
        rebuild_brush_cache(get_entity(b)->brush);
        return b;
    }
};

// The area of a triangle is half the length of the cross product of two of its edges.
static f32 triangle_area(Vector3 a, Vector3 b, Vector3 c) { return length(cross(b - a, c - a)) / 2; }

TEST_F(Brushes, UnitBoxRebuildsToEightCornersSixQuadsTwelveTriangles) {
    Brush b = make_box_brush(1);
    ASSERT_EQ(b.planes.count, 6);
    EXPECT_TRUE(b.is_dirty);
    EXPECT_EQ(b.mode, Brush_Mode::Add);
    EXPECT_EQ(b.planes[2].position, (Vector3{0.5f, 1, 0.5f}));
    // Normals point into the solid: the top face at y = 1 has normal -y.
    EXPECT_EQ(b.planes[2].normal, (Vector3{0, -1, 0}));
    // The zero components are negative zeros, checked by signbit because == does not tell -0 from
    // 0.
    EXPECT_TRUE(std::signbit(b.planes[2].normal.x) && std::signbit(b.planes[2].normal.z));
    EXPECT_EQ(b.colors[5].b, 1);
    EXPECT_EQ(b.colors[5].r, 0.5f);

    rebuild_brush_cache(b);
    EXPECT_FALSE(b.is_dirty);
    EXPECT_EQ(b.cache.vertices.count, 8);
    ASSERT_EQ(b.cache.plane_vertices.count, 6);
    for (const Array<u32> &face : b.cache.plane_vertices) EXPECT_EQ(face.count, 4);
    // The triangles are not indexed: 6 faces × 2 triangles × 3 vertices = 36, and index i is just
    // i.
    ASSERT_EQ(b.cache.temp_vertex_buffer.count, 36);
    ASSERT_EQ(b.cache.temp_index_buffer.count, 36);
    for (u32 i = 0; i < 36; i++) EXPECT_EQ(b.cache.temp_index_buffer[i], i);
    EXPECT_EQ(b.aabb.min, (Vector3{0, 0, 0}));
    EXPECT_EQ(b.aabb.max, (Vector3{1, 1, 1}));

    // Each face's two triangles lie on it and cover it exactly once.
    for (s64 face = 0; face < 6; face++) {
        f32 area = 0;
        for (s64 t = face * 6; t < face * 6 + 6; t += 3) {
            const Vertex *v = &b.cache.temp_vertex_buffer[t];
            for (int k = 0; k < 3; k++) {
                EXPECT_NEAR(dot(b.planes[face].position - v[k].position, b.planes[face].normal), 0, 1e-6);
                EXPECT_EQ(v[k].normal, b.planes[face].normal);
                EXPECT_EQ(v[k].color.x, 0.5f);
            }
            area += triangle_area(v[0].position, v[1].position, v[2].position);
        }
        EXPECT_NEAR(area, 1, 1e-5) << face;
    }
    free_brush(b);
}

TEST_F(Brushes, BoundsAlwaysContainTheOrigin) {
    Brush b = make_box_brush(1);
    // The box now spans x from 2 to 3, but the bounds still reach down to the origin.
    b.planes[0].position.x = 3; // x spans 2 .. 3
    b.planes[1].position.x = 2;
    rebuild_brush_cache(b);
    EXPECT_EQ(b.aabb.min, (Vector3{0, 0, 0}));
    EXPECT_EQ(b.aabb.max, (Vector3{3, 1, 1}));

    // A brush with no planes rebuilds to zero bounds and no triangles.
    Brush empty;
    rebuild_brush_cache(empty);
    EXPECT_EQ(empty.aabb.max, (Vector3{0, 0, 0}));
    EXPECT_EQ(empty.cache.temp_vertex_buffer.count, 0);
    free_brush(b);
    free_brush(empty);
}

TEST_F(Brushes, ColoursChangeOnlyWhenDirtyAndRebuildsReuseTheCache) {
    Brush b = make_box_brush(1);
    rebuild_brush_cache(b);
    b.colors[0] = Color{1, 0, 0, 1};
    // The colour change is ignored until is_dirty is set, so an unchanged cache is kept.
    rebuild_brush_cache(b);
    EXPECT_EQ(b.cache.temp_vertex_buffer[0].color.x, 0.5f);
    b.is_dirty = true;
    rebuild_brush_cache(b);
    EXPECT_EQ(b.cache.temp_vertex_buffer[0].color.x, 1);
    EXPECT_EQ(b.cache.temp_vertex_buffer.count, 36);

    // Fewer planes: the extra plane lists go away.
    b.planes.count = 5;
    b.colors.count = 5;
    b.is_dirty = true;
    rebuild_brush_cache(b);
    EXPECT_EQ(b.cache.plane_vertices.count, 5);
    free_brush(b);
}

TEST_F(Brushes, RebuildLeavesTheTrianglesForTheRendererToUpload) {
    Brush b = make_box_brush(1);
    EXPECT_FALSE(b.cache.mesh_outdated);
    rebuild_brush_cache(b);
    EXPECT_TRUE(b.cache.mesh_outdated);
    EXPECT_EQ(b.cache.temp_vertex_buffer.count, 36);
    // mesh_outdated goes up on a rebuild that does work, and stays as the renderer left it when
    // the brush is clean.
    b.cache.mesh_outdated = false; // as the renderer leaves it
    rebuild_brush_cache(b);        // clean: nothing new to upload
    EXPECT_FALSE(b.cache.mesh_outdated);
    free_brush(b);
}

// The rebuilt solid is a closed convex polyhedron: corners inside every plane, each face a polygon
// on its plane whose triangles face outwards, and V - E + F = 2.
// Only the first `planes` planes count (-1: all).
static void expect_closed_solid(const Brush &b, const char *what, s64 planes = -1) {
    SCOPED_TRACE(what);
    if (planes < 0) planes = b.planes.count;
    for (const Vector3 &v : b.cache.vertices)
        for (s64 p = 0; p < planes; p++) ASSERT_GE(dot(v - b.planes[p].position, b.planes[p].normal), -BRUSH_EPSILON);
    s64 faces = 0, edge_ends = 0;
    for (s64 p = 0; p < planes; p++) {
        const Array<u32> &face = b.cache.plane_vertices[p];
        if (face.count < 3) continue;
        faces++;
        edge_ends += face.count;
        for (u32 v : face) EXPECT_NEAR(dot(b.cache.vertices[v] - b.planes[p].position, b.planes[p].normal), 0, BRUSH_EPSILON);
    }
    EXPECT_EQ((s64)b.cache.vertices.count - edge_ends / 2 + faces, 2);
    for (s64 t = 0; t < b.cache.temp_vertex_buffer.count; t += 3) {
        const Vertex *v = &b.cache.temp_vertex_buffer[t];
        EXPECT_LE(dot(cross(v[1].position - v[0].position, v[2].position - v[0].position), v[0].normal), 1e-6f) << t;
    }
}

// Each plane sits at 3·d for a random unit direction d, with normal -d pointing back to the
// origin. The result is a solid close to a sphere of radius 3. The fixed seed gives the same
// planes on every run.
static Brush sphere_brush(s64 planes, u32 seed) {
    std::mt19937 random(seed);
    std::normal_distribution<f32> gauss;
    Brush b;
    for (s64 i = 0; i < planes; i++) {
        Vector3 d = normalize(Vector3{gauss(random), gauss(random), gauss(random)});
        array_add(b.planes, Plane{d * 3, -d});
        array_add(b.colors, BRUSH_DEFAULT_COLOR);
    }
    return b;
}

// Planes cutting off edges and corners, and many planes: only corners of the solid are kept,
// never intersections outside it.
TEST_F(Brushes, CutAndManyPlaneBrushesRebuildToClosedSolids) {
    Brush tilted = make_box_brush(1);
    tilted.planes[2].normal = normalize(Vector3{0.3f, -1, 0.2f});
    Brush corner = make_box_brush(1);
    // The extra plane removes one corner of the box and puts a triangle in its place: 8 - 1 + 3 =
    // 10 corners.
    array_add(corner.planes, Plane{{0.8f, 1, 1}, normalize(Vector3{-1, -1, -1})});
    array_add(corner.colors, BRUSH_DEFAULT_COLOR);
    Brush pyramid; // four planes meet at the apex: one corner there
    for (Vector3 n : {Vector3{0, -1, 0}, Vector3{1, 1, 0}, Vector3{-1, 1, 0}, Vector3{0, 1, 1}, Vector3{0, 1, -1}}) {
        // The base plane lies at y = 1 facing down. The four side planes pass through the origin,
        // so four base corners and the apex give 5 corners.
        array_add(pyramid.planes, Plane{n.y < 0 ? Vector3{0, 1, 0} : Vector3{}, normalize(n)});
        array_add(pyramid.colors, BRUSH_DEFAULT_COLOR);
    }
    Brush many = sphere_brush(100, 7);
    struct Case {
        const char *what;
        Brush *brush;
        s64 vertices; // -1: not known in advance
    } cases[] = {{"tilted top", &tilted, 8}, {"cut corner", &corner, 10}, {"pyramid", &pyramid, 5}, {"100 planes", &many, -1}};
    for (const Case &c : cases) {
        rebuild_brush_cache(*c.brush);
        if (c.vertices >= 0) {
            EXPECT_EQ(c.brush->cache.vertices.count, c.vertices) << c.what;
        }
        expect_closed_solid(*c.brush, c.what);
        free_brush(*c.brush);
    }
}

// Broken planes (no direction, not finite) and planes beyond the limit give empty faces, logged;
// the rest of the brush is still built.
TEST_F(Brushes, DegenerateAndSurplusPlanesAreLeftOut) {
    // The vector is static so the captureless lambda can reach it.
    static std::vector<std::string> errors;
    log_set_console_enabled(false);
    log_set_test_hook([](std::string_view text, const Log_Info &info) {
        if (info.common_flags & LOG_ERROR) errors.emplace_back(text);
    });
    Brush b = make_box_brush(1);
    for (Plane broken : {Plane{}, Plane{{0, 0, 0}, {NAN, 0, 0}}, Plane{{INFINITY, 0, 0}, {0, 1, 0}}}) {
        array_add(b.planes, broken);
        array_add(b.colors, BRUSH_DEFAULT_COLOR);
    }
    rebuild_brush_cache(b);
    // Only the first six planes are checked. The three broken ones must end up as empty faces that
    // add no corners.
    expect_closed_solid(b, "box with broken planes", 6);
    EXPECT_EQ(b.cache.vertices.count, 8);
    for (s64 p = 6; p < 9; p++) EXPECT_EQ(b.cache.plane_vertices[p].count, 0);
    EXPECT_TRUE(errors.empty());

    // BRUSH_MAX_PLANES + 44 planes, 300 by the logged text. Planes past the limit get empty faces,
    // and one error names the count.
    Brush surplus = sphere_brush(BRUSH_MAX_PLANES + 44, 3);
    rebuild_brush_cache(surplus);
    expect_closed_solid(surplus, "the first 256 planes", BRUSH_MAX_PLANES);
    ASSERT_EQ(surplus.cache.plane_vertices.count, BRUSH_MAX_PLANES + 44);
    for (s64 p = BRUSH_MAX_PLANES; p < surplus.planes.count; p++) EXPECT_EQ(surplus.cache.plane_vertices[p].count, 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("300 planes"), std::string::npos) << errors[0];
    log_set_test_hook(nullptr);
    log_set_console_enabled(true);
    free_brush(b);
    free_brush(surplus);
}

TEST_F(Brushes, RaysHitFacesFromOutsideUpToTheMaximumDistance) {
    add_brush(make_box_brush(1));
    Raycast_Hits hits = raycast_brushes({0.5f, 5, 0.5f}, {0, -1, 0}, 1000);
    ASSERT_TRUE(hits.hit);
    ASSERT_EQ(hits.results.size(), 2u);
    const Raycast_Result *top = &hits.results[0], *bottom = &hits.results[1];
    // The two hits come in no fixed order, so they are sorted by distance before they are checked.
    if (top->distance_along_ray > bottom->distance_along_ray) std::swap(top, bottom);
    // Trace: from y = 5 the ray hits the top face at y = 1 after 4 units and the bottom face at y
    // = 0 after 5.
    EXPECT_FLOAT_EQ(top->distance_along_ray, 4);
    EXPECT_FLOAT_EQ(top->position.y, 1);
    EXPECT_EQ(top->normal, (Vector3{0, -1, 0}));
    EXPECT_FLOAT_EQ(bottom->distance_along_ray, 5);
    EXPECT_FLOAT_EQ(bottom->position.y, 0);

    // A limit of 3 stops short of the top face. A limit of 4.5 reaches only the top face.
    EXPECT_FALSE(raycast_brushes({0.5f, 5, 0.5f}, {0, -1, 0}, 3).hit);
    EXPECT_EQ(raycast_brushes({0.5f, 5, 0.5f}, {0, -1, 0}, 4.5f).results.size(), 1u);
    EXPECT_FALSE(raycast_brushes({2, 5, 0.5f}, {0, -1, 0}, 1000).hit);  // beside the box
    EXPECT_FALSE(raycast_brushes({0.5f, 5, 0.5f}, {0, 1, 0}, 1000).hit); // pointing away

    // Along the box at mid height: only the two faces it crosses, never the parallel ones.
    Raycast_Hits side = raycast_brushes({-5, 0.5f, 0.5f}, {1, 0, 0}, 1000);
    ASSERT_EQ(side.results.size(), 2u);
    // At mid height the ray crosses only the two faces facing x. The faces parallel to it are
    // never reported.
    for (const Raycast_Result &r : side.results) EXPECT_EQ(std::fabs(r.normal.x), 1);

}

TEST_F(Brushes, RayDownTheSeamOfTwoFloorBrushesHitsTheFloor) {
    // The ray runs exactly in the boundary plane of both boxes (0 / 0 in the slab test).
    add_brush(make_box_brush(1), {-1, 0, 0});
    add_brush(make_box_brush(1), {0, 0, 0});
    EXPECT_TRUE(raycast_brushes({0, 5, 0.5f}, {0, -1, 0}, 1000).hit);
}

TEST_F(Brushes, RaysUseTheBrushTransform) {
    // A 4 x 1 x 1 slab turned 90 degrees about y and moved: it runs along -z from (10, 0, 0).
    Brush slab = make_box_brush(1);
    slab.planes[0].position.x = 4;
    // Trace: the slab spans x from 0 to 4 before it is turned. After the 90° turn about y it runs
    // from (10, 0, 0) towards z = -4, so a ray at z = -3 falls through it and a ray at z = +3
    // misses.
    add_brush(slab, {10, 0, 0}, quaternion_from_axis_angle({0, 1, 0}, radians(90)));
    Raycast_Hits hits = raycast_brushes({10.5f, 3, -3}, {0, -1, 0}, 10);
    ASSERT_TRUE(hits.hit);
    for (const Raycast_Result &r : hits.results) {
        EXPECT_NEAR(std::fabs(r.normal.y), 1, 1e-5);
        EXPECT_NEAR(r.position.z, -3, 1e-5);
    }
    EXPECT_FALSE(raycast_brushes({10.5f, 3, 3}, {0, -1, 0}, 10).hit);
}

TEST_F(Brushes, BrushesNeverRebuiltCannotBeHit) {
    auto t = create_entity<Transform>();
    auto b = create_entity<Brush_Entity>();
    get_entity(b)->transform = t;
    get_entity(b)->brush = make_box_brush(1);
    apply_pending_creations();
    // The brush exists in the store but its cache was never rebuilt, so the ray finds nothing.
    EXPECT_FALSE(raycast_brushes({0.5f, 5, 0.5f}, {0, -1, 0}, 1000).hit);
}

// ---------------------------------------------------------------------------------------------
// The committed "testing" arena
// ---------------------------------------------------------------------------------------------

struct Testing_Level : Level {
    // The committed level is loaded and every brush cache is rebuilt, so the ray tests below can
    // hit the brushes.
    void load() {
        ASSERT_TRUE(load_level("testing"));
        for (Slot &s : entity_store.entity_slots)
            if (s.occupied && s.data.type == Entity_Type::Brush_Entity) rebuild_brush_cache(s.data.payload.brush.brush);
    }
};

TEST_F(Testing_Level, IsPackedAndLoadsWithoutComplaint) {
    std::vector<std::string> levels = list_levels();
    EXPECT_NE(std::find(levels.begin(), levels.end(), "testing"), levels.end());
    load();
    // A load without complaint means no error was captured. The counts check that the expected
    // kinds of entity are all present.
    EXPECT_TRUE(logged.empty()) << logged[0];
    EXPECT_EQ(editor.persisted.loaded_level, "testing");
    EXPECT_GE(entities_of_type<Brush_Entity>().size(), 10u);
    EXPECT_GE(entities_of_type<Mesh_Entity>().size(), 3u);
    EXPECT_EQ(entities_of_type<Particle_Emitter>().size(), 1u);
    EXPECT_EQ(entities_of_type<Audio_Source_3D>().size(), 1u);
    EXPECT_EQ(entities_of_type<Audio_Source_2D>().size(), 1u);
}

TEST_F(Testing_Level, BrushesAreSolidAndEverySpawnPointStandsOnOne) {
    load();
    for (auto ref : entities_of_type<Brush_Entity>()) {
        const Brush_Entity *b = get_entity(ref);
        SCOPED_TRACE(ref.id);
        ASSERT_NE(get_entity(b->transform), nullptr);
        // Every face is a polygon, and every corner lies inside all planes.
        for (const Array<u32> &face : b->brush.cache.plane_vertices) EXPECT_GE(face.count, 3);
        for (const Vector3 &v : b->brush.cache.vertices)
            for (const Plane &p : b->brush.planes) EXPECT_GE(dot(v - p.position, p.normal), -BRUSH_EPSILON);
    }
    auto spawns = entities_of_type<Player_Spawn_Point>();
    EXPECT_GE(spawns.size(), 4u);
    for (auto ref : spawns) {
        Vector3 p = get_entity(get_entity(ref)->transform)->position;
        // The ray starts 0.1 above each spawn and goes down 0.5. A face counts as floor when its
        // inward normal points down and its hit lies within 0.3 of the spawn's height.
        Raycast_Hits hits = raycast_brushes(p + Vector3{0, 0.1f, 0}, {0, -1, 0}, 0.5f);
        bool floor = false;
        for (const Raycast_Result &r : hits.results) floor = floor || (r.normal.y <= -0.1f && std::fabs(r.position.y - p.y) < 0.3f);
        EXPECT_TRUE(floor) << p.x << " " << p.y << " " << p.z;
    }
    // Halfway up the turned ramp to the south-east platform (x 6 .. 14, 2 high) there is a slope.
    Raycast_Hits ramp = raycast_brushes({10, 3, -14.5f}, {0, -1, 0}, 5);
    ASSERT_TRUE(ramp.hit);
    f32 top = -100;
    // The highest hit below the ray is the ramp's surface, about 1 high at this point.
    for (const Raycast_Result &r : ramp.results) top = std::max(top, r.position.y);
    EXPECT_NEAR(top, 1, 0.01);
}
