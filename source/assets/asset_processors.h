// asset_processors: the mesh cache, the only form in which the program sees meshes. The reader
// (load_mesh at run time) turns packed cache bytes into a CPU_Mesh; the writer and the glTF
// import routine run only at build time, in tools/mesh_importer and the tests, which parse the
// .glb themselves: the game links no glTF parser and never calls the build-time half.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "assets/mesh_types.h"

namespace tinygltf {
class Model;
}

// Owned by whoever parsed it; released after the GPU upload.
struct CPU_Mesh {
    std::vector<Vertex> vertex_buffer;
    std::vector<u32> index_buffer; // triangle list into vertex_buffer
};

// Mesh cache file (little-endian, packed; everything after byte 4 is unaligned):
//   0   "MESH"
//   4   u64 version (MESH_CACHE_VERSION)
//   12  u64 vertex_count
//   20  u64 index_count
//   28  u32 x index_count            (indices come first...)
//   28 + 4 * index_count  Vertex x vertex_count   (...although the vertex count comes first)
constexpr u64 MESH_CACHE_VERSION = 1;
constexpr u64 MESH_CACHE_HEADER_SIZE = 28;

// Bad bytes (not "MESH", another version, shorter than the counts announce, an index past the
// vertices) log an error and give an empty mesh with *success false; nothing is read past the end.
CPU_Mesh read_mesh_cache(std::span<const u8> bytes, bool *success = nullptr);
std::vector<u8> write_mesh_cache(const CPU_Mesh &mesh);

// Where the build finds the cache of a packed .glb: working_directory + "/root/cache/" + the
// name without its extension + ".mesh" ("meshes/cone.glb" -> ".../root/cache/meshes/cone.mesh").
std::string mesh_cache_path(std::string_view working_directory, std::string_view glb_name);

// Build time only. Every triangle primitive of the default scene's nodes (of every mesh when the
// file has no scene), in world space: glTF's axes are already ours (Y up, +Z forward, +X left).
// Positions, normals (area-weighted face normals where the file has none), TEXCOORD_0 into
// uv_x/uv_y (0 where absent), COLOR_0 or (1, 1, 1, 1). False with *error set on anything it
// cannot read (sparse accessors, data outside its buffer, a file without triangles).
bool import_gltf_mesh(const tinygltf::Model &model, CPU_Mesh *mesh, std::string *error);
