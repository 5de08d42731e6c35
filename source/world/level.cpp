// level: level files and the current level's name.

#include "world/level.h"

#include <algorithm>
#include <chrono>

#include "assets/resources.h"
#include "core/log.h"
#include "core/notifications.h"

Level_State level_state;

// Returns a reference that callers may assign to, as load_level_from_files does. When level_state
// has no loaded_level, the name lives in a function-local string that starts as "testing" and
// keeps whatever was last written to it.
std::string &loaded_level_name() {
    static std::string own = "testing";
    return level_state.loaded_level ? *level_state.loaded_level : own;
}

// ---------------------------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------------------------

bool is_valid_level_name(std::string_view name) {
    // An empty name, "." or ".." would resolve to levels/ itself or its parent, so a save would
    // replace the wrong directory; staging names are refused as well.
    if (name.empty() || name == "." || name == ".." || is_level_staging_name(name)) return false;
    // Any separator or NUL would let the name reach outside a single directory under levels/.
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

bool save_level_to_directory(const std::string &directory) {
    // The start time is taken only for the duration shown in the success message.
    auto start = std::chrono::steady_clock::now();
    if (!write_entity_files(directory, entity_store.entity_slots)) {
        show_message("level NOT saved, see the log", 4, Color{1, 0, 0, 1});
        return false;
    }
    f64 ms = std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - start).count();
    show_message(format_string("level saved, took %sms", format_float(ms).c_str()), 2, Color{0, 0, 0.9f, 1});
    return true;
}

static_assert(RESOURCE_NAME_MAX == 64, "LEVEL_NAME_MAX is worked out for 64-byte packed names");

// For example, name "arena", id 3 and gen 1 give "levels/arena/3_1.txt"; %.*s is used because a
// string_view need not end in a NUL.
std::string level_file_name(std::string_view name, u64 id, u64 gen) {
    return format_string("levels/%.*s/%llu_%llu.txt", (int)name.size(), name.data(), (unsigned long long)id,
                         (unsigned long long)gen);
}

// Every file the save would write must keep a packed name the next build accepts.
static bool packed_names_fit(const std::string &name) {
    // The name length is checked first, so an overlong name is reported without looking at any
    // entity.
    if (name.size() > LEVEL_NAME_MAX) {
        log_error("Can't save the level \"%s\": level names are at most %llu bytes long, so that every file's packed "
                  "name (levels/<name>/<id>_<gen>.txt) fits in %llu bytes",
                  name.c_str(), (unsigned long long)LEVEL_NAME_MAX, (unsigned long long)RESOURCE_NAME_MAX);
        return false;
    }
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 i = 0; i < slots.size(); i++) {
        if (!slots[i].occupied) continue;
        // A file the loader refuses would lose the entity at the next load.
        if (i >= ENTITY_FILE_MAX_ID) {
            log_error("Can't save the level \"%s\": entity %llu has an id above %llu, the largest a level file holds",
                      name.c_str(), (unsigned long long)i, (unsigned long long)(ENTITY_FILE_MAX_ID - 1));
            return false;
        }
        // Each occupied slot's real file name is measured, because large ids and generations add
        // digits and can push a name that passed the length check over RESOURCE_NAME_MAX.
        std::string file = level_file_name(name, i, slots[i].gen);
        if (file.size() > RESOURCE_NAME_MAX) {
            log_error("Can't save the level \"%s\": the packed name %s is longer than %llu bytes", name.c_str(),
                      file.c_str(), (unsigned long long)RESOURCE_NAME_MAX);
            return false;
        }
    }
    return true;
}

bool save_level() {
    // This may be the default "testing" when no level was loaded.
    const std::string &name = loaded_level_name();
    // The save replaces a whole directory: a name that leads elsewhere must never get there.
    if (!is_valid_level_name(name)) {
        log_error("Can't save the level \"%s\": a level name is a plain directory name", name.c_str());
        show_message("level NOT saved, see the log", 4, Color{1, 0, 0, 1});
        return false;
    }
    if (!packed_names_fit(name)) {
        show_message("level NOT saved, see the log", 4, Color{1, 0, 0, 1});
        return false;
    }
    // Both checks pass before anything is written, so a refused save leaves the directory on disk
    // untouched.
    return save_level_to_directory(resource_directory() + "levels/" + name);
}

bool load_level_from_files(std::string_view name, const std::vector<Serialized_Entity> &files) {
    // The name is set before reading, so it changes even if the files turn out to be empty.
    loaded_level_name() = std::string(name);
    // The new level is read into the previous one's memory, whose brushes go on the way (unless
    // the game run's snapshot shares them, as in free_level_memory).
    std::vector<Slot> slots = read_entity_files(files, std::move(entity_store.entity_slots), !entity_store.has_snapshot);
    // The store takes the new slots; this function always reports success.
    replace_all_entities(std::move(slots));
    return true;
}

bool load_level(std::string_view name) {
    std::string prefix = "levels/" + std::string(name) + "/";
    std::vector<Serialized_Entity> files;
    for (std::string_view resource : list_resources(prefix)) {
        Resource_File file = read_resource(resource);
        Serialized_Entity e;
        e.name = std::string(resource);
        // A resource that is listed but not found still adds an entry with its name and empty
        // data, so the reader sees every listed file.
        if (file.found) e.data.assign((const char *)file.bytes.data(), file.bytes.size());
        files.push_back(std::move(e));
    }
    return load_level_from_files(name, files);
}

// For example, "levels/arena/3_1.txt" yields "arena", while "levels/x.txt" (no slash) and
// "levels//a" (slash at 0) are skipped. Duplicates are dropped with a linear search, keeping the
// order of first appearance.
std::vector<std::string> list_levels_from_names(const std::vector<std::string_view> &resource_names) {
    std::vector<std::string> levels;
    for (std::string_view name : resource_names) {
        if (!name.starts_with("levels/")) continue;
        name.remove_prefix(7);
        size_t slash = name.find('/');
        if (slash == std::string_view::npos || slash == 0) continue;
        std::string_view level = name.substr(0, slash);
        if (is_level_staging_name(level)) continue;
        if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.emplace_back(level);
    }
    return levels;
}

std::vector<std::string> list_levels() { return list_levels_from_names(list_resources("levels/")); }

void free_level_memory() {
    // While a snapshot exists no brush is freed, which matches load_level_from_files passing
    // !has_snapshot to the reader.
    if (entity_store.has_snapshot) return;
    for (Slot &slot : entity_store.entity_slots)
        if (slot.data.type == Entity_Type::Brush_Entity) free_brush(slot.data.payload.brush.brush);
}
