// serialization: the text form of records and entities, driven by field tables alone (no code
// per type). Field lists ("name = value" lines) for Editor_Persisted_State, materials and the
// hot-reload state; entity files (a two-line header, then field lines) for levels.
// Called by main (editor state), level (levels), assets (materials), build (hot reload).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base.h"

struct Slot;

// Six decimals, trailing zeros and a bare '.' removed; negative zero keeps its sign.
std::string format_float(f64 value);

// Appends one "name = value\n" line per field not noted dont_serialize.
void write_fields(const Type_Info *type, const void *record, std::string &builder);
// Applies the lines of `text` to `record`; fields without a line keep their values.
void read_fields(std::string_view text, void *record, const Type_Info *type);

// Applies one value to one field of `record` (shared by both readers).
void parse_field_value(std::string_view value, const Field_Info &field, void *record);

struct Serialized_Entity {
    std::string name; // resource name, used only in messages
    std::string data; // the file's text
};

// Writes one "<id>_<gen>.txt" file per occupied slot into `directory`, which is emptied first.
// Returns false when a file could not be written (the caller keeps the previous level).
bool write_entity_files(const std::string &directory, const std::vector<Slot> &slots);
std::vector<Slot> read_entity_files(const std::vector<Serialized_Entity> &files);
// The text of one entity file (header and field lines).
std::string entity_file_text(u64 id, u64 gen, const Slot &slot);
