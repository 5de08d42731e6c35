// mesh_importer: turns the .glb meshes under root/resource into the mesh caches under root/cache
// that the pack builder substitutes for them. Runs during the build before the pack builder.
//
//   morvane_mesh_importer <project directory>        every .glb whose cache is missing or older
//   morvane_mesh_importer --all <project directory>  every .glb
//   morvane_mesh_importer <input.glb> <output.mesh>  one file
//
// Exits non-zero when a .glb cannot be imported: the build stops and names the file, instead of
// shipping a pack where that mesh silently has no cache.

#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "assets/asset_processors.h"
#include "core/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

// Meshes need no pixels: embedded images are kept undecoded.
static bool keep_image_undecoded(tinygltf::Image *, const int, std::string *, std::string *, int, int, const unsigned char *,
                                 int, void *) {
    return true;
}

static bool import_file(const fs::path &glb, const fs::path &cache) {
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(keep_image_undecoded, nullptr);
    tinygltf::Model model;
    std::string error, warning;
    bool loaded = loader.LoadBinaryFromFile(&model, &error, &warning, glb.string());
    if (!warning.empty()) log_print("%s: %s", glb.c_str(), warning.c_str());
    if (!loaded) {
        log_error("Could not read %s as glTF binary: %s", glb.c_str(), error.c_str());
        return false;
    }
    CPU_Mesh mesh;
    if (!import_gltf_mesh(model, &mesh, &error)) {
        log_error("Could not import %s: %s", glb.c_str(), error.c_str());
        return false;
    }
    std::vector<u8> bytes = write_mesh_cache(mesh);
    std::error_code directory_error;
    fs::create_directories(cache.parent_path(), directory_error);
    if (!platform_write_file_atomically(cache.c_str(), bytes.data(), bytes.size())) {
        log_error("Could not write the mesh cache %s.", cache.c_str());
        return false;
    }
    log_print(" - imported %s: %zu vertices, %zu indices", glb.c_str(), mesh.vertex_buffer.size(), mesh.index_buffer.size());
    return true;
}

static bool is_out_of_date(const fs::path &glb, const fs::path &cache) {
    std::error_code error;
    fs::file_time_type cache_time = fs::last_write_time(cache, error);
    if (error) return true; // missing
    fs::file_time_type glb_time = fs::last_write_time(glb, error);
    return error || glb_time > cache_time;
}

static bool import_project(const std::string &project, bool everything) {
    fs::path resource_root = fs::path(project) / "root" / "resource";
    std::error_code error;
    if (!fs::is_directory(resource_root, error)) return true; // nothing to import
    bool ok = true;
    fs::recursive_directory_iterator it(resource_root, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error) || it->path().extension() != ".glb") continue;
        std::string name = it->path().lexically_relative(resource_root).generic_string();
        fs::path cache = mesh_cache_path(project, name);
        if (everything || is_out_of_date(it->path(), cache)) ok = import_file(it->path(), cache) && ok;
    }
    if (error) {
        log_error("Could not walk %s: %s", resource_root.c_str(), error.message().c_str());
        ok = false;
    }
    return ok;
}

int main(int argc, char **argv) {
    bool ok;
    if (argc == 2 && std::string(argv[1]) != "--all") {
        ok = import_project(argv[1], false);
    } else if (argc == 3 && std::string(argv[1]) == "--all") {
        ok = import_project(argv[2], true);
    } else if (argc == 3) {
        ok = import_file(argv[1], argv[2]);
    } else {
        log_error("Usage: morvane_mesh_importer [--all] <project directory> | <input.glb> <output.mesh>");
        ok = false;
    }
    log_close();
    return ok ? 0 : 1;
}
