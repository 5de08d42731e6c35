// pack_builder: the build step that packs <project>/root/resource into the blob the executable
// embeds. Usage: morvane_pack_builder <project directory> <output file>. Exits non-zero (and
// leaves the previous output alone) when the pack cannot be built as a whole.

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "assets/build.h"
#include "core/log.h"

static bool write_file_atomically(const std::string &path, const std::vector<u8> &bytes) {
    std::string temporary = path + "." + std::to_string(std::random_device{}()) + ".tmp";
    FILE *file = fopen(temporary.c_str(), "wb");
    if (!file) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = fclose(file) == 0 && ok;
    std::error_code error;
    if (ok) std::filesystem::rename(temporary, path, error);
    if (!ok || error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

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
    if (!write_file_atomically(argv[2], blob)) {
        log_error("Could not write the resource pack to %s.", argv[2]);
        log_close();
        return 1;
    }
    log_close();
    return 0;
}
