// The mesh cache (write, read, bad bytes) and the glTF import routine on small hand-made .glb files.
#include <gtest/gtest.h>

// The parser is needed here to turn the test's .glb bytes into a model; the game has none.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "assets/asset_processors.h"
#include "core/log.h"

// Five vertices whose fields all differ by index, so a byte comparison after a round trip catches
// any field that is swapped, dropped or shifted. All nine indices are below 5, so the reader
// accepts the mesh. Vertex 0 has uv_y = 1 - 0 = 1, which the layout check below reads back.
static CPU_Mesh sample_mesh() {
    CPU_Mesh mesh;
    for (int i = 0; i < 5; i++) {
        Vertex v;
        v.position = {(f32)i, 0.5f * i, -1.0f * i};
        v.uv_x = 0.25f * i;
        v.normal = {0, 1, 0};
        v.uv_y = 1 - 0.25f * i;
        v.color = {0.1f * i, 0.2f, 0.3f, 1};
        mesh.vertex_buffer.push_back(v);
    }
    mesh.index_buffer = {0, 1, 2, 2, 3, 4, 4, 1, 0};
    return mesh;
}

// Failing reads log, so the console is muted only around the call and turned back on afterwards.
// The reader itself sets *success.
static CPU_Mesh read_quietly(const std::vector<u8> &bytes, bool *success) {
    log_set_console_enabled(false);
    CPU_Mesh mesh = read_mesh_cache(bytes, success);
    log_set_console_enabled(true);
    return mesh;
}

TEST(MeshCache, RoundTrip) {
    CPU_Mesh mesh = sample_mesh();
    std::vector<u8> bytes = write_mesh_cache(mesh);
    // Header of 4 magic bytes plus three u64 fields makes 28 bytes. Then 9 indices of 4 bytes give
    // 36, and 5 vertices of 48 bytes give 240, for 304 in all.
    ASSERT_EQ(bytes.size(), 28u + 4 * 9 + 48 * 5);
    EXPECT_EQ(std::string((const char *)bytes.data(), 4), "MESH");
    u64 version, vertex_count, index_count;
    // The header fields are the version at bytes 4..12, the vertex count at 12..20 and the index
    // count at 20..28.
    memcpy(&version, bytes.data() + 4, 8);
    memcpy(&vertex_count, bytes.data() + 12, 8);
    memcpy(&index_count, bytes.data() + 20, 8);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(vertex_count, 5u);
    EXPECT_EQ(index_count, 9u);
    u32 second_index;
    memcpy(&second_index, bytes.data() + 28 + 4, 4);
    EXPECT_EQ(second_index, 1u) << "indices come right after the header";
    f32 first_uv_y;
    // The vertices start at 28 + 36 = 64. Within a vertex, position (12 bytes), uv_x (4) and
    // normal (12) come before uv_y, which puts it at byte 28 of vertex 0.
    memcpy(&first_uv_y, bytes.data() + 28 + 36 + 28, 4);
    EXPECT_EQ(first_uv_y, 1.0f) << "then the vertices, uv_y at byte 28 of each";

    bool success = false;
    CPU_Mesh back = read_quietly(bytes, &success);
    ASSERT_TRUE(success);
    EXPECT_EQ(back.index_buffer, mesh.index_buffer);
    ASSERT_EQ(back.vertex_buffer.size(), mesh.vertex_buffer.size());
    // The whole vertex array is compared byte for byte, so every field must survive the round trip
    // exactly.
    EXPECT_EQ(memcmp(back.vertex_buffer.data(), mesh.vertex_buffer.data(), 48 * 5), 0);

    // An empty mesh writes a header alone, and reading it back counts as success with both buffers
    // empty.
    std::vector<u8> empty = write_mesh_cache(CPU_Mesh{});
    EXPECT_EQ(empty.size(), 28u);
    back = read_quietly(empty, &success);
    EXPECT_TRUE(success);
    EXPECT_TRUE(back.vertex_buffer.empty() && back.index_buffer.empty());
}

TEST(MeshCache, BadBytesFailWithoutReadingPastTheEnd) {
    std::vector<u8> good = write_mesh_cache(sample_mesh());
    // Copies the good bytes and overwrites 8 bytes at the given offset, to forge one header field
    // at a time.
    auto with = [&](u64 offset, u64 value) {
        std::vector<u8> b = good;
        memcpy(b.data() + offset, &value, 8);
        return b;
    };
    auto prefix = [&](size_t n) { return std::vector<u8>(good.begin(), good.begin() + (std::ptrdiff_t)n); };
    std::vector<u8> bad_magic = good;
    bad_magic[3] = 'X';
    std::vector<u8> bad_index = good;
    u32 past = 5;
    // Sets the first index to 5, which equals the vertex count and is therefore one past the last
    // vertex.
    memcpy(bad_index.data() + 28, &past, 4);

    struct Case {
        const char *what;
        std::vector<u8> bytes;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {'M', 'E', 'S'}},
        {"wrong magic", bad_magic},
        {"glTF header", {'g', 'l', 'T', 'F', 2, 0, 0, 0, 12, 0, 0, 0}},
        {"header cut short", prefix(27)},
        {"version 0", with(4, 0)},
        {"version 2", with(4, 2)},
        {"last vertex byte missing", prefix(good.size() - 1)},
        {"indices cut short", prefix(28 + 6)},
        {"one vertex too many announced", with(12, 6)},
        {"one index too many announced", with(20, 10)},
        {"counts that overflow a size", with(12, 1ull << 60)},
        {"index count that overflows", with(20, ~0ull / 2)},
        {"index past the vertices", bad_index},
    };
    for (const Case &c : cases) {
        // Starts true so the test can see the reader set it false. The mesh must also come back
        // empty, with no partial result.
        bool success = true;
        CPU_Mesh mesh = read_quietly(c.bytes, &success); // exact-size buffers: ASan sees any overread
        EXPECT_FALSE(success) << c.what;
        EXPECT_TRUE(mesh.vertex_buffer.empty() && mesh.index_buffer.empty()) << c.what;
    }
}

TEST(MeshCache, CachePath) {
    // The cache path is the root given plus root/cache/ plus the asset path, with only the last
    // extension of the file name replaced. "gizmo.cube.glb" becomes "gizmo.cube.mesh", and the dot
    // in "v1.2" is left alone, so ".mesh" is simply appended to "noext".
    EXPECT_EQ(mesh_cache_path("/p", "meshes/cone.glb"), "/p/root/cache/meshes/cone.mesh");
    EXPECT_EQ(mesh_cache_path(".", "editor/gizmo.cube.glb"), "./root/cache/editor/gizmo.cube.mesh");
    EXPECT_EQ(mesh_cache_path(".", "v1.2/noext"), "./root/cache/v1.2/noext.mesh");
}

// ---------------------------------------------------------------------------------------------
// Import
// ---------------------------------------------------------------------------------------------

// A .glb: 12-byte header, the JSON chunk (space-padded), the BIN chunk (zero-padded).
static std::vector<u8> make_glb(std::string json, std::vector<u8> bin) {
    while (json.size() % 4) json += ' ';
    while (bin.size() % 4) bin.push_back(0);
    std::vector<u8> out;
    // Copies each value's bytes in host order. The .glb fields are little-endian, so the output
    // matches only on a little-endian host.
    auto put32 = [&](u32 v) { out.insert(out.end(), (u8 *)&v, (u8 *)&v + 4); };
    put32(0x46546C67); // "glTF"
    put32(2);
    // The total length is the 12-byte header, the 8-byte JSON chunk header with the JSON, and the
    // 8-byte BIN chunk header with the binary data. Both are already padded to a multiple of 4.
    put32((u32)(12 + 8 + json.size() + 8 + bin.size()));
    put32((u32)json.size());
    put32(0x4E4F534A); // "JSON"
    out.insert(out.end(), json.begin(), json.end());
    put32((u32)bin.size());
    put32(0x004E4942); // "BIN\0"
    out.insert(out.end(), bin.begin(), bin.end());
    return out;
}

template <typename T> static void append(std::vector<u8> &bin, std::initializer_list<T> values) {
    for (T v : values) bin.insert(bin.end(), (u8 *)&v, (u8 *)&v + sizeof(T));
}

// A unit quad in the XZ plane facing +Y: u16 indices, positions, texture coordinates, no normals.
static std::vector<u8> quad_bin() {
    std::vector<u8> bin;
    // Positions are (0,0,0), (1,0,0), (1,0,1) and (0,0,1). For triangle 0,3,1 the edges (0,0,1)
    // and (1,0,0) have the cross product (0,1,0), so it faces +Y. Vertex 2 has UV (1,1) and vertex
    // 3 has UV (0,1).
    append<u16>(bin, {0, 3, 1, 1, 3, 2});                                       // 0..12
    append<f32>(bin, {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1});                     // 12..60
    append<f32>(bin, {0, 0, 1, 0, 1, 1, 0, 1});                                 // 60..92
    return bin;
}

// The views cover 12 + 48 + 32 = 92 bytes, matching quad_bin. position_count overrides the
// POSITION accessor's count so that tests can push it past its view. The second primitive (mode 1,
// lines, no indices) shares those positions.
static std::string quad_json(const char *nodes, const char *position_count = "4") {
    return std::string(R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0,1]}],"nodes":)") + nodes +
           R"(,"meshes":[{"primitives":[{"attributes":{"POSITION":1,"TEXCOORD_0":2},"indices":0},
                                        {"attributes":{"POSITION":1},"mode":1}]}],
             "buffers":[{"byteLength":92}],
             "bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":12},{"buffer":0,"byteOffset":12,"byteLength":48},
                            {"buffer":0,"byteOffset":60,"byteLength":32}],
             "accessors":[{"bufferView":0,"componentType":5123,"count":6,"type":"SCALAR"},
                          {"bufferView":1,"componentType":5126,"count":)" +
           position_count + R"(,"type":"VEC3","min":[0,0,0],"max":[1,0,1]},
                          {"bufferView":2,"componentType":5126,"count":4,"type":"VEC2"}]})";
}

// Parse with tinygltf, then import; false when either step refuses the file.
static bool import_glb(const std::vector<u8> &glb, CPU_Mesh *mesh, std::string *error) {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string warning;
    // A parse failure returns false with the error filled in by tinygltf, before the importer is
    // ever called.
    if (!loader.LoadBinaryFromMemory(&model, error, &warning, glb.data(), (unsigned)glb.size())) return false;
    log_set_console_enabled(false);
    bool ok = import_gltf_mesh(model, mesh, error);
    log_set_console_enabled(true);
    return ok;
}

TEST(MeshImport, NodesNormalsUvsAndColour) {
    // Node 0 lifts the quad by 1; node 1 mirrors it in X, which must not turn its faces around.
    std::vector<u8> glb = make_glb(quad_json(R"([{"mesh":0,"translation":[0,1,0]},{"mesh":0,"scale":[-1,1,1]}])"), quad_bin());
    CPU_Mesh mesh;
    std::string error;
    ASSERT_TRUE(import_glb(glb, &mesh, &error)) << error;
    // Each of the two nodes contributes the quad's 4 vertices and 6 indices.
    ASSERT_EQ(mesh.vertex_buffer.size(), 8u) << "the line primitive is skipped";
    ASSERT_EQ(mesh.index_buffer.size(), 12u);

    for (size_t i = 0; i < 8; i++) {
        const Vertex &v = mesh.vertex_buffer[i];
        // The file carries neither normals nor colours, yet each vertex must come out with an
        // upward normal and colour x and w equal to 1.
        EXPECT_NEAR(v.normal.y, 1.0f, 1e-6f) << i;
        EXPECT_EQ(v.color.x, 1.0f);
        EXPECT_EQ(v.color.w, 1.0f);
        EXPECT_EQ(v.position.y, i < 4 ? 1.0f : 0.0f);
        if (i >= 4) {
            // Node 1's scale of -1 in X sends the quad's x values of 0..1 to 0..-1.
            EXPECT_LE(v.position.x, 0.0f);
        }
    }
    EXPECT_EQ(mesh.vertex_buffer[2].uv_x, 1.0f);
    EXPECT_EQ(mesh.vertex_buffer[2].uv_y, 1.0f);
    EXPECT_EQ(mesh.vertex_buffer[3].uv_x, 0.0f);
    EXPECT_EQ(mesh.vertex_buffer[3].uv_y, 1.0f);
    EXPECT_EQ((std::vector<u32>(mesh.index_buffer.begin(), mesh.index_buffer.begin() + 6)), (std::vector<u32>{0, 3, 1, 1, 3, 2}));
    // Mirroring in X reverses a triangle's winding, so all four triangles facing up, the mirrored
    // ones included, shows the importer restores it for node 1.
    for (size_t t = 0; t < 12; t += 3) {
        Vector3 a = mesh.vertex_buffer[mesh.index_buffer[t]].position;
        Vector3 b = mesh.vertex_buffer[mesh.index_buffer[t + 1]].position;
        Vector3 c = mesh.vertex_buffer[mesh.index_buffer[t + 2]].position;
        EXPECT_GT(cross(b - a, c - a).y, 0.0f) << "triangle " << t / 3 << " faces up";
    }

    // And through the cache, as the build does it.
    bool success = false;
    log_set_console_enabled(false);
    // Imported output must also pass the cache's checks, including indices within the vertex
    // count.
    CPU_Mesh back = read_mesh_cache(write_mesh_cache(mesh), &success);
    log_set_console_enabled(true);
    EXPECT_TRUE(success);
    EXPECT_EQ(back.index_buffer, mesh.index_buffer);
}

TEST(MeshImport, BrokenFilesAreRefused) {
    const char *two_nodes = R"([{"mesh":0},{"mesh":0}])";
    std::vector<u8> bad_index = quad_bin();
    u16 nine = 9;
    // Bytes 2..4 hold the second u16 index, which is set to 9 when there are only 4 vertices.
    memcpy(bad_index.data() + 2, &nine, 2);

    struct Case {
        const char *what;
        std::vector<u8> glb;
    } cases[] = {
        {"index past the vertices", make_glb(quad_json(two_nodes), bad_index)},
        {"positions reach past their view", make_glb(quad_json(two_nodes, "5"), quad_bin())},
        {"huge position count", make_glb(quad_json(two_nodes, "4611686018427387904"), quad_bin())},
        {"node cycle", make_glb(quad_json(R"([{"mesh":0,"children":[1]},{"mesh":0,"children":[0]}])"), quad_bin())},
        {"no triangles", make_glb(R"({"asset":{"version":"2.0"},"meshes":[]})", {0, 0, 0, 0})},
        {"not glTF", std::vector<u8>{'M', 'E', 'S', 'H', 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Each file must be refused with a non-empty error, whether tinygltf or the importer refuses
    // it, and must leave no vertices behind.
    for (const Case &c : cases) {
        CPU_Mesh mesh;
        std::string error;
        EXPECT_FALSE(import_glb(c.glb, &mesh, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(mesh.vertex_buffer.empty()) << c.what;
    }
}
