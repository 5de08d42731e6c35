// resources: the run-time table over the packed blob, and the on-disk resource directory.

#include "assets/resources.h"

#include <filesystem>

#include "core/log.h"
#include "platform/platform.h"

// Defined by the generated assembler file that .incbin's the blob (cmake/resources.cmake).
extern "C" const u8 morvane_resource_blob[];

struct Resource_State {
    Resource_Table table; // the embedded blob's
};
static Resource_State resources;

const u8 *embedded_resource_blob() { return morvane_resource_blob; }

void build_resource_table(Resource_Table *table, const u8 *blob) {
    u64 total_size = read_u64(blob);
    u64 file_count = read_u64(blob + 8);
    const u8 *data = blob + 16;
    const u8 *entries = data + total_size;
    table->files.reserve(file_count);
    for (u64 i = 0; i < file_count; i++) {
        Header_Entry entry;
        memcpy(&entry, entries + i * sizeof(Header_Entry), sizeof(Header_Entry));
        std::string name((const char *)entry.name, entry.name_length);
        log_print(" - loaded file %s from exe", name.c_str());
        table->files.insert_or_assign(std::move(name), std::span<const u8>(data + entry.byte_offset, entry.size));
    }
    log_print("Loaded %llu files from exe.", (unsigned long long)file_count);
    table->built = true;
}

Resource_File find_resource(const Resource_Table &table, std::string_view name) {
    auto it = table.files.find(name);
    if (it == table.files.end()) return {};
    return {it->second, true};
}

std::vector<std::string_view> list_resources(const Resource_Table &table, std::string_view prefix) {
    std::vector<std::string_view> names;
    for (const auto &[name, bytes] : table.files)
        if (name.starts_with(prefix)) names.push_back(name);
    return names;
}

static Resource_Table &program_table() {
    if (!resources.table.built) build_resource_table(&resources.table, morvane_resource_blob);
    return resources.table;
}

Resource_File read_resource(std::string_view name) { return find_resource(program_table(), name); }

std::vector<std::string_view> list_resources(std::string_view prefix) { return list_resources(program_table(), prefix); }

std::string resource_directory() {
    std::string directory = platform_executable_path();
    for (char &c : directory)
        if (c == '\\') c = '/';
    size_t slash = directory.rfind('/');
    if (slash == std::string::npos) return "resource/";
    directory.resize(slash + 1);

    std::error_code error;
    if (std::filesystem::is_directory(directory + "resource", error)) return directory + "resource/";
#ifdef MORVANE_ROOT_DIR
    if (std::filesystem::is_directory(MORVANE_ROOT_DIR "/resource", error)) return MORVANE_ROOT_DIR "/resource/";
#endif
    return directory + "resource/";
}
