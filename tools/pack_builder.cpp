// pack_builder: the build step that packs <project>/root/resource into the blob the executable
// embeds. Usage: morvane_pack_builder <project directory> <output file>. Exits non-zero (and
// leaves the previous output alone) when the pack cannot be built as a whole.

#include <cstdio>
#include <filesystem>
#include <string>

#include "assets/build.h"
#include "core/log.h"
#include "platform/platform.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        log_error("Usage: %s <project directory> <output file>", argc > 0 ? argv[0] : "morvane_pack_builder");
        return 2;
    }
    bool success = false;
    std::vector<u8> blob = build_resource_pack(argv[1], &success);
    if (!success) {
        log_error("The resource pack was not built.");
        log_close();
        return 1;
    }
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(argv[2]).parent_path(), error);
    if (!platform_write_file_atomically(argv[2], blob.data(), blob.size())) {
        log_error("Could not write the resource pack to %s.", argv[2]);
        log_close();
        return 1;
    }
    log_close();
    return 0;
}
