// build: the resource pack builder.

#include "assets/build.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "assets/asset_processors.h"
#include "core/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// [SECTION] Resource pack
// ---------------------------------------------------------------------------------------------

static void add_file(Building_State &state, const std::string &name, std::vector<u8> bytes) {
    // Offsets count from the start of the file data, not from the start of the blob. Files of 10
    // and 5 bytes get offsets 0 and 10 and leave total_size at 15. The caller rejects names longer
    // than RESOURCE_NAME_MAX before they get here.
    Header_Entry entry;
    entry.name_length = (u8)name.size();
    memcpy(entry.name, name.data(), name.size());
    entry.byte_offset = state.total_size;
    entry.size = bytes.size();
    state.total_size += bytes.size();
    state.headers.push_back(entry);
    // file_data grows in step with headers, so entry i describes file_data[i].
    state.file_data.push_back(std::move(bytes));
}

// The directory's regular files (sorted) and its subdirectories (sorted, for the next level).
static bool list_directory(const fs::path &directory, std::vector<fs::path> *files, std::vector<fs::path> *subdirectories) {
    std::error_code error;
    fs::directory_iterator it(directory, error), end;
    for (; !error && it != end; it.increment(error)) {
        // If one entry's kind cannot be read, that is not an error: the entry counts as neither a
        // file nor a directory and is left out.
        std::error_code kind_error;
        if (it->is_directory(kind_error)) subdirectories->push_back(it->path());
        else if (it->is_regular_file(kind_error)) files->push_back(it->path());
    }
    // An error from opening or advancing the iterator ends the walk of this directory.
    if (error) {
        log_error("Could not list the resource directory %s: %s", directory.c_str(), error.message().c_str());
        return false;
    }
    std::sort(files->begin(), files->end());
    std::sort(subdirectories->begin(), subdirectories->end());
    return true;
}

std::vector<u8> build_resource_pack(std::string_view working_directory, bool *success) {
    *success = true;
    Building_State state;
    fs::path resource_root = fs::path(working_directory) / "root" / "resource";
    std::error_code error;
    if (!fs::is_directory(resource_root, error)) {
        // A missing resource directory is not a failure. *success stays true and the blob holds
        // only its 16-byte header.
        log_print("No resource directory at %s; the pack is empty.", resource_root.c_str());
        return emit_resource_pack(state);
    }

    // Subdirectories are queued at the back of the deque, so every directory of one level is
    // packed before any directory of the next.
    std::deque<fs::path> directories = {resource_root};
    while (!directories.empty()) {
        fs::path directory = directories.front();
        directories.pop_front();
        std::vector<fs::path> files, subdirectories;
        if (!list_directory(directory, &files, &subdirectories)) {
            *success = false;
            // An unlistable directory fails the build, but the walk goes on so that every problem
            // is logged in one run.
            continue;
        }
        if (directory == resource_root / "levels") {
            // Only the direct subdirectories of levels are checked for the staging name.
            std::erase_if(subdirectories, [](const fs::path &level) {
                if (!is_level_staging_name(level.filename().string())) return false;
                log_print(" - leaving out %s, left behind by an unfinished level save", level.c_str());
                return true;
            });
        }
        directories.insert(directories.end(), subdirectories.begin(), subdirectories.end());

        for (const fs::path &path : files) {
            // The path below the resource directory; the same as "after the first resource/"
            // without being fooled by a "resource/" higher up in the working directory.
            std::string name = path.lexically_relative(resource_root).generic_string();
            // The name is relative and uses forward slashes: ".../root/resource/meshes/cone.glb"
            // gives "meshes/cone.glb". That name is both the key readers use and the string this
            // limit measures.
            if (name.size() > RESOURCE_NAME_MAX) {
                log_error("Resource name %s is %zu bytes long; packed names hold at most %llu bytes. Rename the file.",
                          name.c_str(), name.size(), (unsigned long long)RESOURCE_NAME_MAX);
                *success = false;
                continue;
            }
            std::vector<u8> bytes;
            if (path.extension() != ".glb") {
                log_print(" - adding file %s into executable...", name.c_str());
                if (!platform_read_file(path.c_str(), &bytes)) {
                    log_error("Could not read resource file %s.", path.c_str());
                    *success = false;
                    continue;
                }
            } else {
                // The entry keeps the .glb name but carries the cache bytes. For example,
                // "meshes/cone.glb" is filled from ".../root/cache/meshes/cone.mesh".
                std::string cache = mesh_cache_path(working_directory, name);
                if (!fs::exists(cache, error)) {
                    // A .glb without a cache is left out of the pack, and *success stays as it
                    // was.
                    log_print("...cache file for %s missing, skipping...", name.c_str());
                    continue;
                }
                log_print(" - adding substitution for glb mesh %s from cache...", name.c_str());
                if (!platform_read_file(cache.c_str(), &bytes)) {
                    log_error("Could not read mesh cache %s.", cache.c_str());
                    *success = false;
                    continue;
                }
            }
            add_file(state, name, std::move(bytes));
        }
    }

    std::vector<u8> blob = emit_resource_pack(state);
    // This is integer division, so a pack under 1 MiB prints 0.
    log_print("Total resources size: %llumb", (unsigned long long)(state.total_size / 1048576));
    return blob;
}

std::vector<u8> emit_resource_pack(const Building_State &state) {
    u64 file_count = state.headers.size();
    std::vector<u8> blob;
    // Reserving the final size up front avoids regrowing the blob while the files are appended.
    blob.reserve(16 + state.total_size + file_count * sizeof(Header_Entry));
    blob.resize(16);
    // Bytes 0 to 7 hold total_size and bytes 8 to 15 hold file_count, both in host byte order. The
    // files follow back to back from byte 16, then the entries as raw structs. With the 10- and
    // 5-byte files, the entries start at byte 31.
    memcpy(blob.data(), &state.total_size, 8);
    memcpy(blob.data() + 8, &file_count, 8);
    for (const std::vector<u8> &bytes : state.file_data) blob.insert(blob.end(), bytes.begin(), bytes.end());
    const u8 *headers = (const u8 *)state.headers.data();
    blob.insert(blob.end(), headers, headers + file_count * sizeof(Header_Entry));
    return blob;
}
