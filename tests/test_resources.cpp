// The resource pack: building it from a directory, its byte layout, the run-time table, and the
// pack embedded in this binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/asset_processors.h"
#include "assets/build.h"
#include "core/log.h"
#include "assets/resources.h"

namespace fs = std::filesystem;

// The fixture project used by most tests here; the build reads the files under its root/resource
// and, for meshes, bytes under root/cache.
static const std::string FIXTURE = MORVANE_TEST_FIXTURES "/resource_pack";

// Console output is switched off only for the build and back on afterwards, so build messages stay
// out of the test output; the success flag is passed straight through, and the blob is returned
// whether or not the build succeeded.
static std::vector<u8> build_quietly(const std::string &working_directory, bool *success) {
    log_set_console_enabled(false);
    std::vector<u8> blob = build_resource_pack(working_directory, success);
    log_set_console_enabled(true);
    return blob;
}

// Copies the bytes into a std::string so gtest can compare and print them; an empty span gives an
// empty string.
static std::string as_text(std::span<const u8> bytes) { return std::string((const char *)bytes.data(), bytes.size()); }

// Reads eight bytes through memcpy because the offset need not be aligned for a u64; the value is
// in host byte order, and the caller keeps offset + 8 within the blob.
static u64 u64_at(const std::vector<u8> &blob, u64 offset) {
    u64 v;
    memcpy(&v, blob.data() + offset, 8);
    return v;
}

// A scratch project directory with the given files under root/resource, removed afterwards.
struct Scratch_Project {
    fs::path path;
    explicit Scratch_Project(const std::vector<std::string> &names) {
        // The name joins the run's random seed and the current test's name, so each test gets its
        // own directory; anything an earlier run left there is removed before the tree is made.
        path = fs::temp_directory_path() / ("morvane_pack_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path / "root" / "resource");
        for (const std::string &name : names) {
            fs::path file = path / "root" / "resource" / name;
            // Names may contain '/', so each file's parent directories are created first.
            fs::create_directories(file.parent_path());
            // Every file holds the single byte "x"; the temporary stream is flushed and closed at
            // the end of the statement.
            std::ofstream(file) << "x";
        }
    }
    // Runs even when an ASSERT ends the test early, so scratch trees do not pile up in the
    // temporary directory.
    ~Scratch_Project() { fs::remove_all(path); }
};

TEST(ResourcePack, FixtureLayoutAndTable) {
    bool success = false;
    std::vector<u8> blob = build_quietly(FIXTURE, &success);
    ASSERT_TRUE(success);

    // Breadth first: the top level's files, then meshes/ (depth 1) before levels/testing/ (depth 2);
    // nocache.glb has no cache and is left out; cube.glb holds its cache's bytes.
    struct Expected {
        const char *name;
        std::string bytes;
    };
    std::ifstream cache_file(FIXTURE + "/root/cache/meshes/cube.mesh", std::ios::binary);
    std::string cache((std::istreambuf_iterator<char>(cache_file)), std::istreambuf_iterator<char>());
    // Pins the fixture's cache, so the size and data checks below test the pack and not a changed
    // fixture.
    ASSERT_EQ(cache.size(), 184u);
    const Expected expected[] = {
        {"a.txt", "alpha"},
        {"empty.txt", ""},
        {"meshes/cube.glb", cache},
        {"levels/testing/0_0.txt", "level 0"},
        {"levels/testing/1_0.txt", "level 1"},
        {"levels/testing_backup/0_0.txt", "backup"},
        {"levels/testing_backup_2/0_0.txt", "backup 2"},
    };
    // Seven entries, in the order the pack is expected to hold them.
    const u64 count = sizeof(expected) / sizeof(expected[0]);

    u64 total = 0;
    for (const Expected &e : expected) total += e.bytes.size();
    // The header is two u64 values: the total of all file bytes, then the entry count. Here the
    // total is 5 + 0 + 184 + 7 + 7 + 6 + 8 = 217.
    ASSERT_EQ(u64_at(blob, 0), total);
    ASSERT_EQ(u64_at(blob, 8), count);
    // File bytes follow the header back to back, then one 88-byte entry per file: 16 + 217 + 7 *
    // 88 = 849 bytes here.
    ASSERT_EQ(blob.size(), 16 + total + 88 * count);

    u64 offset = 0;
    for (u64 i = 0; i < count; i++) {
        // An entry is a length byte, the name, zeros up to byte 72, then the u64 offset at 72 and
        // the u64 size at 80.
        const u8 *entry = blob.data() + 16 + total + 88 * i;
        std::string name = expected[i].name;
        SCOPED_TRACE(name);
        ASSERT_EQ(entry[0], name.size());
        EXPECT_EQ(std::string((const char *)entry + 1, name.size()), name);
        for (u64 b = 1 + name.size(); b < 72; b++) EXPECT_EQ(entry[b], 0) << "name tail and padding are zero";
        u64 byte_offset, size;
        memcpy(&byte_offset, entry + 72, 8);
        memcpy(&size, entry + 80, 8);
        // Offsets count from the end of the 16-byte header and run in entry order: 0, 5, 5, 189,
        // 196, 203, 209 here, so the empty file shares its offset with the file after it.
        EXPECT_EQ(byte_offset, offset);
        EXPECT_EQ(size, expected[i].bytes.size());
        EXPECT_EQ(std::string((const char *)blob.data() + 16 + byte_offset, size), expected[i].bytes);
        offset += size;
    }

    Resource_Table table;
    log_set_console_enabled(false);
    build_resource_table(&table, blob);
    log_set_console_enabled(true);
    ASSERT_TRUE(table.built);
    EXPECT_EQ(table.files.size(), count);
    for (const Expected &e : expected) {
        Resource_File file = find_resource(table, e.name);
        EXPECT_TRUE(file.found) << e.name;
        EXPECT_EQ(as_text(file.bytes), e.bytes) << e.name;
    }
    // An empty file is still found: found is true with zero bytes, which is how it differs from a
    // missing name.
    Resource_File empty = find_resource(table, "empty.txt");
    EXPECT_TRUE(empty.found);
    EXPECT_EQ(empty.bytes.size(), 0u);

    Resource_File mesh = find_resource(table, "meshes/cube.glb");
    bool parsed = false;
    // The packed bytes are the mesh cache, so they parse as one; the fixture cube's cache holds
    // three vertices.
    CPU_Mesh cpu = read_mesh_cache(mesh.bytes, &parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(cpu.vertex_buffer.size(), 3u);

    // Exact byte names only: no other case, no "./", no leading '/', no skipped .glb.
    for (const char *missing : {"meshes/nocache.glb", "A.txt", "./a.txt", "/a.txt", "a.txt ", "", "levels/testing"})
        EXPECT_FALSE(find_resource(table, missing).found) << missing;
}

// Prefixes match as plain strings, not whole directory names: "levels/testing" also lists
// testing_backup and testing_backup_2, matching is case-sensitive, and the empty prefix lists
// every file.
TEST(ResourcePack, ListResourcesPrefix) {
    bool success = false;
    std::vector<u8> blob = build_quietly(FIXTURE, &success);
    ASSERT_TRUE(success);
    Resource_Table table;
    log_set_console_enabled(false);
    build_resource_table(&table, blob);
    log_set_console_enabled(true);

    struct Case {
        const char *prefix;
        std::vector<std::string> names;
    } cases[] = {
        {"levels/testing/", {"levels/testing/0_0.txt", "levels/testing/1_0.txt"}},
        {"levels/testing",
         {"levels/testing/0_0.txt", "levels/testing/1_0.txt", "levels/testing_backup/0_0.txt", "levels/testing_backup_2/0_0.txt"}},
        {"levels/testing_backup/", {"levels/testing_backup/0_0.txt"}},
        {"Levels/", {}},
        {"levels/nothing/", {}},
        {"", {"a.txt", "empty.txt", "meshes/cube.glb", "levels/testing/0_0.txt", "levels/testing/1_0.txt",
              "levels/testing_backup/0_0.txt", "levels/testing_backup_2/0_0.txt"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string_view> listed = list_resources(table, c.prefix);
        std::vector<std::string> got(listed.begin(), listed.end());
        std::vector<std::string> want = c.names;
        std::sort(got.begin(), got.end()); // the order is the table's, not a promise
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "prefix '" << c.prefix << "'";
    }
}

// An existing project whose resource directory is empty and a directory that does not exist both
// build successfully, to a header holding a zero total and a zero count.
TEST(ResourcePack, EmptyPackIsSixteenZeroBytes) {
    Scratch_Project empty_project({});
    for (const fs::path &directory : {empty_project.path, empty_project.path / "no_such_project"}) {
        bool success = false;
        std::vector<u8> blob = build_quietly(directory.string(), &success);
        EXPECT_TRUE(success);
        ASSERT_EQ(blob, std::vector<u8>(16, 0)) << directory;

        Resource_Table table;
        log_set_console_enabled(false);
        build_resource_table(&table, blob);
        log_set_console_enabled(true);
        // A table built from the empty pack is still marked built, with nothing to find or list.
        EXPECT_TRUE(table.built);
        EXPECT_TRUE(table.files.empty());
        EXPECT_FALSE(find_resource(table, "a.txt").found);
        EXPECT_TRUE(list_resources(table, "").empty());
    }
}

// A damaged executable: the reader checks the blob against its length, logs, and serves what is
// sound instead of reading past the end.
TEST(ResourcePack, DamagedBlobIsRefusedNotOverrun) {
    bool success = false;
    const std::vector<u8> good = build_quietly(FIXTURE, &success);
    ASSERT_TRUE(success);
    // Header values of the sound pack, used to aim each kind of damage at a known place.
    const u64 total = u64_at(good, 0), count = u64_at(good, 8);
    ASSERT_GE(count, 2u);
    // Returns a copy of the sound blob with the eight bytes at offset replaced by value.
    auto with_u64 = [&](u64 offset, u64 value) {
        std::vector<u8> blob = good;
        memcpy(blob.data() + offset, &value, 8);
        return blob;
    };
    // Damage to this entry alone should cost only this entry, leaving count - 1 files.
    const u64 entry1 = 16 + total + 88; // the second entry
    std::vector<u8> long_name = good;
    // A length of 200 cannot fit before byte 72, where the offset begins.
    long_name[16 + total] = 200; // the first entry's name_length
    // A header claiming one entry with no bytes after it.
    std::vector<u8> count_only(16, 0);
    count_only[8] = 1;
    // Damage to the header or to the blob's length refuses every entry; damage inside one entry
    // drops only that entry. The wrapping count is one whose product with 88 passes 2^64 and comes
    // back below 176, and a total of UINT64_MAX - 8 wraps to 7 when the 16 header bytes are added.
    struct Case {
        const char *what;
        std::vector<u8> blob;
        size_t files; // what stays readable
    } cases[] = {
        {"empty blob", {}, 0},
        {"header cut short", std::vector<u8>(good.begin(), good.begin() + 12), 0},
        {"a count with no entries", count_only, 0},
        {"entries cut off", std::vector<u8>(good.begin(), good.end() - 1), 0},
        {"a count of terabytes", with_u64(8, 1ull << 40), 0},
        {"a count that wraps", with_u64(8, UINT64_MAX / 88 + 2), 0},
        {"file data past the end", with_u64(0, UINT64_MAX - 8), 0},
        {"an offset past the end", with_u64(entry1 + 72, total + 1), count - 1},
        {"a size that wraps", with_u64(entry1 + 80, UINT64_MAX), count - 1},
        {"a name longer than the field", long_name, count - 1},
    };
    log_set_console_enabled(false);
    for (const Case &c : cases) {
        Resource_Table table;
        // Every damaged blob makes the build return false, yet the table is still marked built and
        // holds only the files that passed the checks.
        EXPECT_FALSE(build_resource_table(&table, c.blob)) << c.what;
        EXPECT_TRUE(table.built) << c.what;
        EXPECT_EQ(table.files.size(), c.files) << c.what;
        // Each kept file's bytes lie between the end of the header and the end of the blob.
        for (const auto &[name, bytes] : table.files) {
            EXPECT_GE(bytes.data(), c.blob.data() + 16) << c.what;
            EXPECT_LE(bytes.data() + bytes.size(), c.blob.data() + c.blob.size()) << c.what;
        }
    }
    Resource_Table table;
    // The sound blob still builds fully and returns true.
    EXPECT_TRUE(build_resource_table(&table, good));
    log_set_console_enabled(true);
    EXPECT_EQ(table.files.size(), count);
}

// What an interrupted level save leaves behind is not packed; other directories of such a name are.
TEST(ResourcePack, LevelSaveStagingIsLeftOut) {
    // The ".saving" and ".old" directories beside a level under levels/ are left out; a ".old"
    // directory elsewhere, here under textures/, is packed.
    Scratch_Project project({"levels/arena/0_0.txt", "levels/arena.saving/0_0.txt", "levels/arena.old/0_0.txt",
                             "textures/v1.old/a.png"});
    bool success = false;
    std::vector<u8> blob = build_quietly(project.path.string(), &success);
    ASSERT_TRUE(success);
    Resource_Table table;
    log_set_console_enabled(false);
    build_resource_table(&table, blob);
    log_set_console_enabled(true);
    std::vector<std::string_view> listed = list_resources(table, "");
    std::vector<std::string> names(listed.begin(), listed.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"levels/arena/0_0.txt", "textures/v1.old/a.png"}));
}

TEST(ResourcePack, NameLongerThan64BytesStopsTheBuild) {
    // 7 + 57 = 64 bytes, the longest name that is accepted; name65 is one byte over.
    std::string name64 = "levels/" + std::string(64 - 7, 'n');
    std::string name65 = "levels/" + std::string(65 - 7, 'm');
    {
        Scratch_Project fits({name64});
        bool success = false;
        std::vector<u8> blob = build_quietly(fits.path.string(), &success);
        ASSERT_TRUE(success);
        Resource_Table table;
        log_set_console_enabled(false);
        build_resource_table(&table, blob);
        log_set_console_enabled(true);
        EXPECT_TRUE(find_resource(table, name64).found);
    }
    {
        // a.txt sits beside the long name, so the failure can only come from the length.
        Scratch_Project too_long({"a.txt", name65});
        // Starts as true, so the check shows the build itself set it to false.
        bool success = true;
        build_quietly(too_long.path.string(), &success);
        EXPECT_FALSE(success);
        // The error is read from the log file, since console output is off during the build.
        std::ifstream log_file(log_file_name());
        std::stringstream text;
        text << log_file.rdbuf();
        EXPECT_NE(text.str().find("Resource name " + name65 + " is 65 bytes long"), std::string::npos)
            << "the error names the file";
    }
}

// The pack this binary was built with: the build's real output, read through the program's API.
TEST(ResourcePack, EmbeddedPack) {
    log_set_console_enabled(false);
    // read_resource reads the pack built into this test binary, not the fixture.
    Resource_File snowball = read_resource("meshes/snowball.glb");
    log_set_console_enabled(true);
    ASSERT_TRUE(snowball.found);
    ASSERT_GE(snowball.bytes.size(), 4u);
    // The pack stores a mesh's cache under its .glb name, so the bytes start with the cache's
    // "MESH" tag.
    EXPECT_EQ(std::string((const char *)snowball.bytes.data(), 4), "MESH") << "a mesh cache, not glTF";
    bool parsed = false;
    CPU_Mesh mesh = read_mesh_cache(snowball.bytes, &parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(mesh.vertex_buffer.size(), 63u);
    EXPECT_EQ(mesh.index_buffer.size(), 240u);
    // These counts and sizes pin both the source model and the cache format; a change to either
    // changes these numbers.
    EXPECT_EQ(snowball.bytes.size(), 4012u);

    Resource_File cube = read_resource("editor/gizmo_cube.glb");
    ASSERT_TRUE(cube.found);
    mesh = read_mesh_cache(cube.bytes, &parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(mesh.vertex_buffer.size(), 24u);
    EXPECT_EQ(mesh.index_buffer.size(), 36u);
    EXPECT_EQ(cube.bytes.size(), 1324u);

    // Compiled shaders are packed like every other file.
    EXPECT_TRUE(read_resource("shaders/lit.vertex").found);
    EXPECT_TRUE(read_resource("shaders/lit.fragment").found);
    // The cache's own .mesh name is not a key in the pack; only the source name is.
    EXPECT_FALSE(read_resource("meshes/snowball.mesh").found);
    // Every listed name starts with the prefix, and the list is not empty.
    for (std::string_view name : list_resources("meshes/")) EXPECT_TRUE(name.starts_with("meshes/")) << name;
    EXPECT_FALSE(list_resources("meshes/").empty());
}

TEST(ResourcePack, ResourceDirectory) {
    std::string directory = resource_directory();
    // The path ends with a slash and names a directory that exists.
    ASSERT_TRUE(directory.ends_with("resource/")) << directory;
    EXPECT_TRUE(fs::is_directory(directory)) << directory;
}
