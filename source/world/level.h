// level: levels as directories of entity files, and the current level's name.
// Saving writes the whole store into the resource directory on disk (for the next build to
// pack); loading reads the packed resources, so a save is not seen by a load in the same run.
// Called by editor (start-up load, Ctrl+S), the command palette, hot reload, the dedicated
// server and shutdown (free_level_memory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "world/entity.h"
#include "world/serialization.h"

// ---------------------------------------------------------------------------------------------
// Levels: "levels/<name>/<id>_<gen>.txt", one entity file per occupied slot.
// ---------------------------------------------------------------------------------------------

// Writes the store as the current level (loaded_level_name) and shows "level saved, took %ms".
// False when nothing was written (the reason is logged and shown).
bool save_level();
// Same, into an explicit level directory (tests, and callers that pick the place themselves).
// Returns false when nothing was replaced (the error is logged and shown).
bool save_level_to_directory(const std::string &directory);

// Makes the packed level `name` the store's content and the current level. A name without files
// gives an empty store; still true. The previous entities' brushes are freed, so no creation may
// be pending and no snapshot may exist (editor mode, outside the frame's entity updates).
bool load_level(std::string_view name);
// The same over files given by the caller (tests, tools): steps after the file listing.
bool load_level_from_files(std::string_view name, const std::vector<Serialized_Entity> &files);

// Level names among the packed resources, in table order, each once.
std::vector<std::string> list_levels();
std::vector<std::string> list_levels_from_names(const std::vector<std::string_view> &resource_names);

// Level names are plain directory names: no separators, not "." or "..", not empty, and not
// ending like a save's staging directory (".saving", ".old").
bool is_valid_level_name(std::string_view name);

// The longest level name a save accepts: every file's packed name "levels/<name>/<id>_<gen>.txt"
// must fit the resource table, or the next build stops. Room is kept for 7-digit ids (ids stay
// below ENTITY_FILE_MAX_ID, 5 digits); generations are 32-bit in references (10 digits).
constexpr u64 LEVEL_NAME_MAX = 64 - (sizeof("levels/") - 1) - 1 - (sizeof("1048575_4294967295.txt") - 1);
// The packed name of an entity file of level `name`.
std::string level_file_name(std::string_view name, u64 id, u64 gen);

// Shutdown: frees every brush of the store (not while a snapshot shares them). Their GPU meshes
// are the renderer's: it releases the ones no brush holds.
void free_level_memory();

struct Level_State {
    // Where the current level's name is kept: the editor points it at its persisted state so the
    // name survives restarts; without an editor the level module keeps its own.
    std::string *loaded_level = nullptr;
};
extern Level_State level_state;
// The current level's name ("testing" until a level is loaded).
std::string &loaded_level_name();
