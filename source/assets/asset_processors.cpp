// asset_processors: mesh cache reader and writer, and the glTF -> CPU_Mesh import routine.
//
// The import routine only walks an already parsed tinygltf::Model through the header's inline
// parts; the parser itself (TINYGLTF_IMPLEMENTATION) lives in the importer tool and the tests.

#include "assets/asset_processors.h"

#include <bit>

#include "core/log.h"

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

// Counts and data are memcpy'd in the host's byte order in both directions; this keeps the host
// little-endian so files read and written here agree.
static_assert(std::endian::native == std::endian::little, "the cache is little-endian and copied as is");

// ---------------------------------------------------------------------------------------------
// [SECTION] Mesh cache
// ---------------------------------------------------------------------------------------------

CPU_Mesh read_mesh_cache(std::span<const u8> bytes, bool *success) {
    // Cleared first, so every early return below reports failure; success may be null.
    if (success) *success = false;
    // The magic is checked before the size, so data of some other kind gets its own message rather
    // than "truncated".
    if (bytes.size() < 4 || memcmp(bytes.data(), "MESH", 4) != 0) {
        log_error("Not a mesh cache: the data does not begin with MESH.");
        return {};
    }
    if (bytes.size() < MESH_CACHE_HEADER_SIZE) {
        log_error("Mesh cache is truncated: %zu bytes, the header alone is %llu.", bytes.size(),
                  (unsigned long long)MESH_CACHE_HEADER_SIZE);
        return {};
    }
    // Header layout: "MESH" at 0, then three u64s: version at 4, vertex count at 12 and index
    // count at 20. The payload follows MESH_CACHE_HEADER_SIZE: indices first, then vertices.
    if (read_u64(bytes.data() + 4) != MESH_CACHE_VERSION) {
        log_error("New meshes are not supported here yet.");
        return {};
    }
    u64 vertex_count = read_u64(bytes.data() + 12);
    u64 index_count = read_u64(bytes.data() + 20);

    // Divisions, not products: the counts come from the file and may be anything.
    u64 available = bytes.size() - MESH_CACHE_HEADER_SIZE;
    // Example: 10 bytes available and index_count 3 gives 10 / 4 = 2 < 3, so it is rejected
    // without computing 3 * 4, a product that could wrap for huge counts. Once the first test
    // holds, the subtraction in the second cannot go negative.
    bool fits = index_count <= available / sizeof(u32) &&
                vertex_count <= (available - index_count * sizeof(u32)) / sizeof(Vertex);
    if (!fits) {
        log_error("Mesh cache is truncated: %llu vertices and %llu indices do not fit in %zu bytes.",
                  (unsigned long long)vertex_count, (unsigned long long)index_count, bytes.size());
        return {};
    }

    CPU_Mesh mesh;
    // Indices come before the vertices in the payload; the vertex copy below starts right after
    // them.
    const u8 *indices = bytes.data() + MESH_CACHE_HEADER_SIZE;
    mesh.index_buffer.resize(index_count);
    if (index_count) memcpy(mesh.index_buffer.data(), indices, index_count * sizeof(u32));
    mesh.vertex_buffer.resize(vertex_count);
    if (vertex_count) memcpy((void *)mesh.vertex_buffer.data(), indices + index_count * sizeof(u32), vertex_count * sizeof(Vertex));

    // An index past the vertices would make the GPU read outside the vertex buffer.
    for (u32 index : mesh.index_buffer) {
        // Checked after the copy against the file's own vertex count. Any bad index discards the
        // whole mesh.
        if (index >= vertex_count) {
            log_error("Mesh cache index %u is outside its %llu vertices.", index, (unsigned long long)vertex_count);
            return {};
        }
    }
    if (success) *success = true;
    return mesh;
}

std::vector<u8> write_mesh_cache(const CPU_Mesh &mesh) {
    u64 vertex_count = mesh.vertex_buffer.size();
    u64 index_count = mesh.index_buffer.size();
    // The vector starts zero-filled, so any header bytes past offset 28 are written as zeros.
    std::vector<u8> bytes(MESH_CACHE_HEADER_SIZE + index_count * sizeof(u32) + vertex_count * sizeof(Vertex));
    u8 *p = bytes.data();
    memcpy(p, "MESH", 4);
    // Same offsets and native byte order that read_mesh_cache expects.
    memcpy(p + 4, &MESH_CACHE_VERSION, 8);
    memcpy(p + 12, &vertex_count, 8);
    memcpy(p + 20, &index_count, 8);
    p += MESH_CACHE_HEADER_SIZE;
    if (index_count) memcpy(p, mesh.index_buffer.data(), index_count * sizeof(u32));
    p += index_count * sizeof(u32);
    if (vertex_count) memcpy(p, (const void *)mesh.vertex_buffer.data(), vertex_count * sizeof(Vertex));
    return bytes;
}

std::string mesh_cache_path(std::string_view working_directory, std::string_view glb_name) {
    std::string_view stem = glb_name;
    size_t dot = stem.rfind('.');
    size_t slash = stem.rfind('/');
    // The extension is cut only when its dot comes after the last slash: "models/tree.glb" becomes
    // "<dir>/root/cache/models/tree.mesh", while "v1.2/tree" keeps its name. The directory part of
    // the name is kept.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) stem = stem.substr(0, dot);
    std::string path(working_directory);
    path += "/root/cache/";
    path += stem;
    path += ".mesh";
    return path;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] glTF import (build time)
// ---------------------------------------------------------------------------------------------

// One accessor, checked to lie inside its buffer so every element can be read without care.
struct Accessor_View {
    // Points at the accessor's first element; element i starts stride * i bytes later.
    const u8 *data = nullptr;
    u64 stride = 0;
    // Elements, not bytes.
    u64 count = 0;
    int component_type = 0;
    int component_size = 0;
    int components = 0;
    bool normalized = false;
};

// Passed through every import step: the parsed model, the mesh being filled, the error text and a
// count of imported triangle primitives.
struct Import_State {
    const tinygltf::Model *model = nullptr;
    CPU_Mesh *mesh = nullptr;
    std::string *error = nullptr;
    // Counts primitives actually turned into triangles; skipped ones do not count, and zero makes
    // the import fail.
    u64 triangle_primitives = 0;
};

// Stores the message and returns false, so callers can write return fail(...).
static bool fail(Import_State &state, std::string message) {
    *state.error = std::move(message);
    return false;
}

// Follows accessor, buffer view and buffer, checking each index, and fills view only when every
// element lies inside the buffer; on failure error names what and the accessor.
static bool view_accessor(Import_State &state, int index, const char *what, Accessor_View *view) {
    const tinygltf::Model &model = *state.model;
    if (index < 0 || (size_t)index >= model.accessors.size())
        return fail(state, format_string("%s: accessor %d does not exist", what, index));
    const tinygltf::Accessor &accessor = model.accessors[(size_t)index];
    if (accessor.sparse.isSparse) return fail(state, format_string("%s: sparse accessors are not supported", what));
    if (accessor.bufferView < 0 || (size_t)accessor.bufferView >= model.bufferViews.size())
        return fail(state, format_string("%s: accessor %d has no buffer view", what, index));
    const tinygltf::BufferView &buffer_view = model.bufferViews[(size_t)accessor.bufferView];
    if (buffer_view.buffer < 0 || (size_t)buffer_view.buffer >= model.buffers.size())
        return fail(state, format_string("%s: buffer view %d has no buffer", what, accessor.bufferView));
    const std::vector<unsigned char> &buffer = model.buffers[(size_t)buffer_view.buffer].data;

    // Unknown component or type codes come back as non-positive sizes, which the next test
    // rejects.
    int component_size = tinygltf::GetComponentSizeInBytes((u32)accessor.componentType);
    int components = tinygltf::GetNumComponentsInType((u32)accessor.type);
    int stride = accessor.ByteStride(buffer_view);
    if (component_size <= 0 || components <= 0 || stride <= 0)
        return fail(state, format_string("%s: accessor %d has an invalid type or stride", what, index));

    u64 element_size = (u64)component_size * (u64)components;
    u64 view_end = (u64)buffer_view.byteOffset + (u64)buffer_view.byteLength;
    u64 start = (u64)buffer_view.byteOffset + (u64)accessor.byteOffset;
    // The first test catches byteOffset + byteLength wrapping around; the second keeps the view
    // inside the buffer.
    bool inside = view_end >= buffer_view.byteOffset && view_end <= buffer.size();
    // Example: 100 bytes from start to view end, 12-byte elements and stride 16 give (100 - 12) /
    // 16 = 5, so up to 6 elements fit; the last spans bytes 80 to 92. An empty accessor needs only
    // the view check.
    if (inside && accessor.count > 0)
        inside = start <= view_end && element_size <= view_end - start &&
                 (u64)(accessor.count - 1) <= (view_end - start - element_size) / (u64)stride;
    if (!inside) return fail(state, format_string("%s: accessor %d reaches outside its buffer", what, index));

    view->data = buffer.data() + start;
    view->stride = (u64)stride;
    view->count = accessor.count;
    view->component_type = accessor.componentType;
    view->component_size = component_size;
    view->components = components;
    view->normalized = accessor.normalized;
    return true;
}

// Component c of element i as a float; normalised integers map to 0..1 or -1..1.
static f32 component(const Accessor_View &view, u64 i, int c) {
    const u8 *p = view.data + i * view.stride + (u64)c * (u64)view.component_size;
    switch (view.component_type) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        f32 v;
        memcpy(&v, p, 4);
        return v;
    }
    // Unsigned normalised values divide by the type's maximum, giving 0..1.
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return view.normalized ? *p / 255.0f : *p;
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
        s8 v = (s8)*p;
        // Signed values divide by the positive maximum and clamp, so -128 maps to -1 rather than a
        // bit below it.
        return view.normalized ? fmaxf(v / 127.0f, -1.0f) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        u16 v;
        memcpy(&v, p, 2);
        return view.normalized ? v / 65535.0f : v;
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
        s16 v;
        memcpy(&v, p, 2);
        return view.normalized ? fmaxf(v / 32767.0f, -1.0f) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        u32 v;
        memcpy(&v, p, 4);
        // Unsigned ints are never scaled, even when marked normalised.
        return (f32)v;
    }
    // Any other component type reads as 0.
    default: return 0;
    }
}

static u32 index_at(const Accessor_View &view, u64 i) {
    const u8 *p = view.data + i * view.stride;
    switch (view.component_type) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return *p;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        u16 v;
        memcpy(&v, p, 2);
        return v;
    }
    // Reads 4 bytes; the caller only passes unsigned byte, short or int indices.
    default: {
        u32 v;
        memcpy(&v, p, 4);
        return v;
    }
    }
}

static bool view_attribute(Import_State &state, const tinygltf::Primitive &primitive, const char *name, int min_components,
                           int max_components, u64 vertex_count, Accessor_View *view, bool *present) {
    // A missing attribute is no error: present becomes false and the call succeeds. A present one
    // must have the given component range and one element per position, so index i is valid in
    // every view.
    auto it = primitive.attributes.find(name);
    *present = it != primitive.attributes.end();
    if (!*present) return true;
    if (!view_accessor(state, it->second, name, view)) return false;
    if (view->components < min_components || view->components > max_components || view->count != vertex_count)
        return fail(state, format_string("%s: unexpected type or element count", name));
    return true;
}

static bool import_primitive(Import_State &state, const tinygltf::Primitive &primitive, const Matrix4 &world) {
    // A negative mode is read as triangles. Points and lines are skipped with a log line rather
    // than failing the file.
    int mode = primitive.mode < 0 ? TINYGLTF_MODE_TRIANGLES : primitive.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP && mode != TINYGLTF_MODE_TRIANGLE_FAN) {
        log_print("Skipping a primitive that is not made of triangles (mode %d).", mode);
        return true;
    }
    auto position_it = primitive.attributes.find("POSITION");
    if (position_it == primitive.attributes.end()) return fail(state, "a primitive has no POSITION");
    Accessor_View positions, normals, uvs, colors;
    if (!view_accessor(state, position_it->second, "POSITION", &positions)) return false;
    if (positions.components != 3 || positions.component_type != TINYGLTF_COMPONENT_TYPE_FLOAT)
        return fail(state, "POSITION is not a float VEC3");
    bool has_normals, has_uvs, has_colors;
    if (!view_attribute(state, primitive, "NORMAL", 3, 3, positions.count, &normals, &has_normals)) return false;
    if (!view_attribute(state, primitive, "TEXCOORD_0", 2, 2, positions.count, &uvs, &has_uvs)) return false;
    if (!view_attribute(state, primitive, "COLOR_0", 3, 4, positions.count, &colors, &has_colors)) return false;

    CPU_Mesh &mesh = *state.mesh;
    // This primitive's first vertex in the shared vertex buffer; its indices are shifted by this
    // amount.
    u64 base = mesh.vertex_buffer.size();
    // Keeps (u32)base + index from wrapping in the triangle lambda.
    if (base + positions.count > 0xFFFFFFFFull) return fail(state, "more vertices than 32-bit indices can address");

    // The inverse transpose keeps normals perpendicular to surfaces under a non-uniform scale;
    // each result is normalised.
    Matrix4 normal_matrix = transpose(inverse(world));
    for (u64 i = 0; i < positions.count; i++) {
        Vertex v;
        v.position = transform_point(world, {component(positions, i, 0), component(positions, i, 1), component(positions, i, 2)});
        if (has_normals)
            v.normal = normalize(transform_direction(normal_matrix, {component(normals, i, 0), component(normals, i, 1),
                                                                     component(normals, i, 2)}));
        if (has_uvs) {
            v.uv_x = component(uvs, i, 0);
            v.uv_y = component(uvs, i, 1);
        }
        // White when COLOR_0 is absent; a VEC3 color keeps alpha 1.
        v.color = {1, 1, 1, 1};
        if (has_colors) {
            v.color.x = component(colors, i, 0);
            v.color.y = component(colors, i, 1);
            v.color.z = component(colors, i, 2);
            if (colors.components == 4) v.color.w = component(colors, i, 3);
        }
        mesh.vertex_buffer.push_back(v);
    }

    // The primitive's own index order, then expanded to a triangle list.
    std::vector<u32> order;
    // Without indices, the vertices are used in order 0..count-1.
    if (primitive.indices >= 0) {
        Accessor_View indices;
        if (!view_accessor(state, primitive.indices, "indices", &indices)) return false;
        if (indices.components != 1 || (indices.component_type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
                                        indices.component_type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
                                        indices.component_type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT))
            return fail(state, "indices are not unsigned integer scalars");
        order.reserve(indices.count);
        for (u64 i = 0; i < indices.count; i++) {
            u32 index = index_at(indices, i);
            // Checked against this primitive's own vertex count, before base is added.
            if (index >= positions.count) return fail(state, format_string("index %u is past the primitive's vertices", index));
            order.push_back(index);
        }
    } else {
        for (u64 i = 0; i < positions.count; i++) order.push_back((u32)i);
    }

    // A mirroring transform turns the winding around; swap to keep the front faces in front.
    f32 determinant = dot(Vector3{world.m[0], world.m[1], world.m[2]},
                          cross(Vector3{world.m[4], world.m[5], world.m[6]}, Vector3{world.m[8], world.m[9], world.m[10]}));
    u64 first_index = mesh.index_buffer.size();
    auto add_triangle = [&](u32 a, u32 b, u32 c) {
        if (determinant < 0) std::swap(b, c);
        mesh.index_buffer.push_back((u32)base + a);
        mesh.index_buffer.push_back((u32)base + b);
        mesh.index_buffer.push_back((u32)base + c);
    };
    if (mode == TINYGLTF_MODE_TRIANGLES) {
        // Leftover indices that do not complete a triangle are dropped: 7 indices give 2
        // triangles.
        for (size_t i = 0; i + 2 < order.size(); i += 3) add_triangle(order[i], order[i + 1], order[i + 2]);
    } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
        for (size_t i = 0; i + 2 < order.size(); i++) {
            // Odd strip triangles swap their first two indices to keep one winding: order 0,1,2,3
            // gives (0,1,2) and then (2,1,3).
            if (i % 2 == 0) add_triangle(order[i], order[i + 1], order[i + 2]);
            else add_triangle(order[i + 1], order[i], order[i + 2]);
        }
    } else {
        // A fan shares order[0]: 0,1,2,3 gives (0,1,2) and (0,2,3).
        for (size_t i = 1; i + 1 < order.size(); i++) add_triangle(order[0], order[i], order[i + 1]);
    }

    if (!has_normals) {
        // Only this primitive's triangles, starting at first_index and already in their final
        // winding, so each face normal points out of the front side. The cross products are not
        // normalised, so larger faces weigh more.
        for (u64 i = first_index; i + 2 < mesh.index_buffer.size(); i += 3) {
            Vertex &a = mesh.vertex_buffer[mesh.index_buffer[i]];
            Vertex &b = mesh.vertex_buffer[mesh.index_buffer[i + 1]];
            Vertex &c = mesh.vertex_buffer[mesh.index_buffer[i + 2]];
            Vector3 face = cross(b.position - a.position, c.position - a.position); // length = 2 * area
            a.normal += face;
            b.normal += face;
            c.normal += face;
        }
        // Only this primitive's vertices, from base on, are normalised.
        for (u64 i = base; i < mesh.vertex_buffer.size(); i++) mesh.vertex_buffer[i].normal = normalize(mesh.vertex_buffer[i].normal);
    }
    state.triangle_primitives += 1;
    return true;
}

static bool import_mesh(Import_State &state, int mesh_index, const Matrix4 &world) {
    if (mesh_index < 0 || (size_t)mesh_index >= state.model->meshes.size())
        return fail(state, format_string("mesh %d does not exist", mesh_index));
    // Every primitive of the mesh shares the node's world matrix; the first failure stops the
    // rest.
    for (const tinygltf::Primitive &primitive : state.model->meshes[(size_t)mesh_index].primitives)
        if (!import_primitive(state, primitive, world)) return false;
    return true;
}

static Matrix4 node_matrix(const tinygltf::Node &node) {
    Matrix4 m;
    // The glTF matrix is column-major; it is copied transposed into the row-major m[row * 4 +
    // column].
    if (node.matrix.size() == 16) {
        for (int row = 0; row < 4; row++)
            for (int column = 0; column < 4; column++) m.m[row * 4 + column] = (f32)node.matrix[(size_t)(column * 4 + row)];
        return m;
    }
    Vector3 t, s = {1, 1, 1};
    Quaternion r;
    if (node.translation.size() == 3) t = {(f32)node.translation[0], (f32)node.translation[1], (f32)node.translation[2]};
    if (node.rotation.size() == 4)
        r = {(f32)node.rotation[0], (f32)node.rotation[1], (f32)node.rotation[2], (f32)node.rotation[3]};
    if (node.scale.size() == 3) s = {(f32)node.scale[0], (f32)node.scale[1], (f32)node.scale[2]};
    // Translation times rotation times scale, so scale acts first and translation last. Absent
    // parts stay at their defaults, with scale starting at 1.
    return make_translation(t) * make_rotation(r) * make_scale(s);
}

static bool import_node(Import_State &state, int node_index, const Matrix4 &parent, std::vector<bool> &visited) {
    const tinygltf::Model &model = *state.model;
    if (node_index < 0 || (size_t)node_index >= model.nodes.size())
        return fail(state, format_string("node %d does not exist", node_index));
    // A node reached a second time, whether shared by two parents or part of a cycle, fails the
    // import; this also keeps a cycle from recursing without end.
    if (visited[(size_t)node_index]) return fail(state, format_string("node %d is reached twice", node_index));
    visited[(size_t)node_index] = true;
    const tinygltf::Node &node = model.nodes[(size_t)node_index];
    // Children inherit the accumulated parent transform.
    Matrix4 world = parent * node_matrix(node);
    if (node.mesh >= 0 && !import_mesh(state, node.mesh, world)) return false;
    for (int child : node.children)
        if (!import_node(state, child, world, visited)) return false;
    return true;
}

bool import_gltf_mesh(const tinygltf::Model &model, CPU_Mesh *mesh, std::string *error) {
    *mesh = {};
    Import_State state = {&model, mesh, error};
    bool ok = true;
    // With no scenes, each mesh is imported once at the identity transform.
    if (model.scenes.empty()) {
        for (size_t i = 0; ok && i < model.meshes.size(); i++) ok = import_mesh(state, (int)i, Matrix4{});
    } else {
        // An absent or out-of-range default scene falls back to scene 0.
        int scene = model.defaultScene >= 0 && (size_t)model.defaultScene < model.scenes.size() ? model.defaultScene : 0;
        std::vector<bool> visited(model.nodes.size(), false);
        for (int node : model.scenes[(size_t)scene].nodes)
            if (!(ok = import_node(state, node, Matrix4{}, visited))) break;
    }
    // This also fails when every primitive was skipped for not being triangles.
    if (ok && state.triangle_primitives == 0) ok = fail(state, "the file has no triangles");
    // On any failure the mesh is emptied, so callers never see a half-built one; error holds the
    // reason.
    if (!ok) *mesh = {};
    return ok;
}
