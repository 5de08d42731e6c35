// serialization: the text form of records and entities, driven by field tables alone (no code
// per type). Field lists ("name = value" lines) for Editor_Persisted_State, materials and the
// hot-reload state; entity files (a two-line header, then field lines) for levels.
// Readers log every problem and keep going; they never read past the end of the text.
// Called by editor (editor state), level (levels), assets (materials), build (hot reload).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/base.h"

struct Slot;

// Six decimals, trailing zeros and a bare '.' removed; negative zero keeps its sign.
std::string format_float(f64 value);

// Appends one "name = value\n" line per field not noted dont_serialize.
void write_fields(const Type_Info *type, const void *record, std::string &builder);
// Applies the lines of `text` to `record`; fields without a line keep their values.
void read_fields(std::string_view text, void *record, const Type_Info *type);

// Materials are field lists: the get-or-load of the "materials/*.mat" files, as in assets.h.
// A normal-map texture it names is registered to load as UNORM.
Asset<Material> load_material(std::string_view name);
// The loader an "A(name)" field of the given type resolves through.
Generic_Asset load_asset_by_type(Asset_Type type, std::string_view name);

// Applies one value to one field of `record` (shared by both readers).
void parse_field_value(std::string_view value, const Field_Info &field, void *record);

struct Serialized_Entity {
    std::string name; // resource name, used only in messages
    std::string data; // the file's text
};

// Entity ids at or above this are refused (the file is named in the error): the store is one
// array indexed by id, so a level costs its largest id's worth of slots, and a single damaged
// id must not make the reader allocate hundreds of megabytes. A save refuses them as well.
constexpr u64 ENTITY_FILE_MAX_ID = 1ull << 16;

// Writes one "<id>_<gen>.txt" file per occupied slot into `directory`, which afterwards holds
// exactly those files. The files are written into "<directory>.saving" and swapped in only when
// all of them are on disk, so a failed or interrupted save leaves the previous content whole.
// Returns false (and logs) when the save failed; the previous content is then untouched.
// The previous content ("<directory>.old") is removed on a thread after the swap.
bool write_entity_files(const std::string &directory, const std::vector<Slot> &slots);
// Waits until the last save's previous content is removed (the next save and shutdown do).
void wait_for_level_saves();
// Builds a slot array from entity files, in the given order; bad files are logged and skipped.
// `memory`: a slot array whose memory the result may take over; its contents are dropped, and
// the brush arrays they own freed when `free_memory_brushes` (the previous level's, as
// free_level_memory would).
std::vector<Slot> read_entity_files(const std::vector<Serialized_Entity> &files, std::vector<Slot> memory = {},
                                    bool free_memory_brushes = false);
// The text of one entity file (header and field lines).
std::string entity_file_text(u64 id, u64 gen, const Slot &slot);

// Tests: make write_entity_files fail after this many files, as a full disk would (-1: never);
// the number of files from which read_entity_files reads on two threads, how many files each
// thread takes at a time, and for how many files the helper acts as if the slots were not sized yet.
struct Serialization_Test_Hooks {
    s64 fail_entity_file_write_after = -1;
    s64 read_on_two_threads_from = 1024;
    s64 read_chunk_files = 32;
    s64 read_helper_waits_for = 0;
};
extern Serialization_Test_Hooks serialization_test_hooks;
