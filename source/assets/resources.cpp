// resources: the run-time table over the packed blob, and the on-disk resource directory.

#include "assets/resources.h"

#include <filesystem>

#include "core/log.h"
#include "platform/platform.h"

// Defined by the generated assembler file that .incbin's the blob (cmake/resources.cmake).
extern "C" const u8 morvane_resource_blob[];
extern "C" const u8 morvane_resource_blob_end[];

// Holds the program's one table, built from the embedded blob on the first request for a file.
struct Resource_State {
    Resource_Table table; // the embedded blob's
};
static Resource_State resources;

std::span<const u8> embedded_resource_blob() {
    // The blob's length is the distance between the two symbols placed around it.
    return {morvane_resource_blob, (size_t)(morvane_resource_blob_end - morvane_resource_blob)};
}

bool build_resource_table(Resource_Table *table, std::span<const u8> blob) {
    // Marked built before any check, so program_table never parses a damaged blob twice: the table
    // simply stays empty or partial.
    table->built = true;
    const u64 size = blob.size();
    if (size < 16) {
        log_error("The resource pack is damaged: %llu bytes, shorter than its 16-byte header. No files are available.",
                  (unsigned long long)size);
        return false;
    }
    u64 total_size = read_u64(blob.data());
    // With a 200-byte blob and total_size 96, the check below accepts at most (200 - 16 - 96) / 88
    // = 1 entry.
    u64 file_count = read_u64(blob.data() + 8);
    // Compared without adding, so that huge values cannot wrap around.
    if (total_size > size - 16 || file_count > (size - 16 - total_size) / sizeof(Header_Entry)) {
        log_error("The resource pack is damaged: its header announces %llu bytes of files and %llu entries, more than "
                  "the %llu bytes it has. No files are available.",
                  (unsigned long long)total_size, (unsigned long long)file_count, (unsigned long long)size);
        return false;
    }
    const u8 *data = blob.data() + 16;
    const u8 *entries = data + total_size;
    bool whole = true;
    table->files.reserve(file_count);
    for (u64 i = 0; i < file_count; i++) {
        Header_Entry entry;
        // Copied into a local because the entry table usually starts at an unaligned address.
        memcpy(&entry, entries + i * sizeof(Header_Entry), sizeof(Header_Entry));
        // The offset is checked first so that total_size - byte_offset cannot wrap; an entry of
        // size 0 at offset total_size passes as an empty file.
        if (entry.name_length > RESOURCE_NAME_MAX || entry.byte_offset > total_size ||
            entry.size > total_size - entry.byte_offset) {
            log_error("The resource pack is damaged: entry %llu (name length %u, offset %llu, size %llu) lies outside "
                      "the pack; it is left out.",
                      (unsigned long long)i, (unsigned)entry.name_length, (unsigned long long)entry.byte_offset,
                      (unsigned long long)entry.size);
            whole = false;
            continue;
        }
        // Only name_length bytes are taken, so the zero fill after the name is not part of the
        // key.
        std::string name((const char *)entry.name, entry.name_length);
        log_print(" - loaded file %s from exe", name.c_str());
        // A repeated name replaces the earlier entry's view.
        table->files.insert_or_assign(std::move(name), std::span<const u8>(data + entry.byte_offset, entry.size));
    }
    log_print("Loaded %llu files from exe.", (unsigned long long)file_count);
    return whole;
}

Resource_File find_resource(const Resource_Table &table, std::string_view name) {
    auto it = table.files.find(name);
    // Not found gives an empty span with found false; an existing empty file gives an empty span
    // with found true.
    if (it == table.files.end()) return {};
    return {it->second, true};
}

std::vector<std::string_view> list_resources(const Resource_Table &table, std::string_view prefix) {
    // The order is the unordered_map's iteration order, not the blob's entry order.
    std::vector<std::string_view> names;
    for (const auto &[name, bytes] : table.files)
        if (name.starts_with(prefix)) names.push_back(name);
    return names;
}

static Resource_Table &program_table() {
    // Only the first call builds; later calls, even after a failed build, return the table as it
    // is.
    if (!resources.table.built) build_resource_table(&resources.table, embedded_resource_blob());
    return resources.table;
}

Resource_File read_resource(std::string_view name) { return find_resource(program_table(), name); }

std::vector<std::string_view> list_resources(std::string_view prefix) { return list_resources(program_table(), prefix); }

std::string resource_directory() {
    // Backslashes are turned into '/' below so that one rfind finds the last separator on either
    // kind of path.
    std::string directory = platform_executable_path();
    for (char &c : directory)
        if (c == '\\') c = '/';
    size_t slash = directory.rfind('/');
    // With no separator at all, the result is a path relative to the working directory.
    if (slash == std::string::npos) return "resource/";
    // Keeps the trailing slash, leaving the executable's directory ending in '/'.
    directory.resize(slash + 1);

    // The error_code overloads make a missing or unreadable path count as not a directory instead
    // of throwing.
    std::error_code error;
    if (std::filesystem::is_directory(directory + "resource", error)) return directory + "resource/";
#ifdef MORVANE_ROOT_DIR
    // Relies on MORVANE_ROOT_DIR expanding to a string literal, which the compiler joins with
    // "/resource".
    if (std::filesystem::is_directory(MORVANE_ROOT_DIR "/resource", error)) return MORVANE_ROOT_DIR "/resource/";
#endif
    return directory + "resource/";
}
