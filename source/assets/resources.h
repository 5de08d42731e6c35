// resources: the data files packed into the executable at build time (build.cpp makes the blob,
// the build embeds it) and read from there at run time. The first request turns the blob's
// entry table into a name -> bytes map; every view points into the executable's own data and
// lives for the whole process. Nothing here reads from disk or changes after start-up.
// Called by the asset loaders, font and shader loading, level loading and the editor (which
// writes levels under resource_directory() for the next build to pack).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/base.h"

// Where files come from. The program is built with Files_In_Exe and only that mode exists.
enum class Asset_Build_Mode : u8 {
    None = 0,
    Files_On_Disk = 1,
    Files_In_Exe = 2,
    Package_On_Disk = 3,
    Package_In_Exe = 4,
};
constexpr Asset_Build_Mode ASSET_BUILD_MODE = Asset_Build_Mode::Files_In_Exe;

// The packed blob (little-endian, no magic, no version, no alignment anywhere):
//   0                  u64 total_size   sum of all file sizes
//   8                  u64 file_count
//   16                 file data        back to back, in entry order
//   16 + total_size    Header_Entry x file_count (usually unaligned: copy before reading)
constexpr u64 RESOURCE_NAME_MAX = 64;

struct Header_Entry {
    u8 name_length = 0;
    u8 name[RESOURCE_NAME_MAX] = {}; // UTF-8, zero-filled after name_length bytes
    u8 padding[7] = {};
    u64 byte_offset = 0; // relative to byte 16 of the blob
    u64 size = 0;
};
static_assert(sizeof(Header_Entry) == 88 && offsetof(Header_Entry, byte_offset) == 72);

struct Resource_File {
    std::span<const u8> bytes; // read-only, any alignment; empty when not found
    bool found = false;
};

struct Resource_Name_Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Name (a private copy) -> view into the blob. Built once; only read afterwards, from any thread.
struct Resource_Table {
    std::unordered_map<std::string, std::span<const u8>, Resource_Name_Hash, std::equal_to<>> files;
    bool built = false;
};

// The program's packed files. Built lazily on the main thread at start-up, not guarded: no
// other thread asks for files before the fonts and shaders have been loaded.
Resource_File read_resource(std::string_view name); // exact, case-sensitive name
// Every name beginning with `prefix`, in table order. The views stay valid for the process.
std::vector<std::string_view> list_resources(std::string_view prefix);

// Saving a level stages its files in "levels/<name>.saving" and keeps the previous files in
// "levels/<name>.old" until the new ones are in place; a crash can leave either behind. They are
// never levels: the pack builder leaves them out and the level list skips them.
constexpr std::string_view LEVEL_STAGING_SUFFIX = ".saving";
constexpr std::string_view LEVEL_PREVIOUS_SUFFIX = ".old";
inline bool is_level_staging_name(std::string_view directory_name) {
    return directory_name.ends_with(LEVEL_STAGING_SUFFIX) || directory_name.ends_with(LEVEL_PREVIOUS_SUFFIX);
}

// The directory the editor saves levels into, ending in '/'. Designed as "the executable's
// directory + resource/", which is right when the executable runs from root/ (hot reload's
// root/morvane_N). The build's own executables live in the build directory, which has no
// resource/ beside them: for those it is the source tree's root/resource/ (MORVANE_ROOT_DIR)
// when that exists, so a saved level lands where the next build packs it. Otherwise the
// designed path, also when the executable's path is unknown ("resource/").
std::string resource_directory();

// The same operations over any blob (tests, tools). The build makes the blob, but a damaged
// executable must not make the reader run off its end: the counts and offsets are checked against
// the blob's length. A damaged header gives an empty table, a damaged entry is left out; both are
// logged, and the result is false.
bool build_resource_table(Resource_Table *table, std::span<const u8> blob);
Resource_File find_resource(const Resource_Table &table, std::string_view name);
std::vector<std::string_view> list_resources(const Resource_Table &table, std::string_view prefix);
// The blob embedded in this executable.
std::span<const u8> embedded_resource_blob();
