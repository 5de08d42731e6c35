// build: what happens to the project between editing and running it. The resource pack: every
// file under root/resource, a .glb replaced by its mesh cache, concatenated into the blob that the
// build embeds in the executable (layout in resources.h). Run by tools/pack_builder during the
// build and by the tests; never inside the game, which only reads the embedded blob. Hot reload
// (rebuild, restart) joins this module in its own section.
#pragma once

#include <string_view>
#include <vector>

#include "base/base.h"
#include "assets/resources.h"

// ---------------------------------------------------------------------------------------------
// Resource pack (build time)
// ---------------------------------------------------------------------------------------------

struct Building_State {
    std::vector<Header_Entry> headers;
    std::vector<std::vector<u8>> file_data; // one per header, same order
    u64 total_size = 0;
};

// Walks working_directory + "/root/resource" breadth first (the files of one directory level
// before the next; names sorted within a directory so builds are repeatable) and returns the blob.
// Mesh caches come from working_directory + "/root/cache/". A name longer than 64 bytes, or a
// file that cannot be read, is logged with its name and makes *success false: the format cannot
// hold it, so the build must stop rather than ship a pack without it.
std::vector<u8> build_resource_pack(std::string_view working_directory, bool *success);

// The blob of a finished Building_State: total_size, file_count, the file data, the entry table.
std::vector<u8> emit_resource_pack(const Building_State &state);
