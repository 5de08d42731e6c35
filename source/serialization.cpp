// serialization: field lists and entity files.

#include "serialization.h"

#include <cstdio>

#include "assets.h"
#include "entity.h"
#include "log.h"

// The value is printed with six decimals, then trailing zeros after the dot are cut, and the dot
// goes too when nothing follows it. For example, 2.5 gives "2.500000" and then "2.5"; 3.0 gives
// "3.000000", then "3.", then "3"; negative zero gives "-0".
std::string format_float(f64 value) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%.6f", value);
    std::string text = buffer;
    size_t dot = text.find('.');
    if (dot != std::string::npos) {
        size_t end = text.size();
        while (end > dot + 1 && text[end - 1] == '0') end--;
        if (end == dot + 1) end = dot;
        text.resize(end);
    }
    return text;
}

static void write_integer(const u8 *p, const Type_Info *t, std::string &out) {
    char buffer[32];
    if (t->is_signed) {
        // The value is widened according to the type's size; any size other than 1, 2 or 4 is read
        // as 8 bytes. For example, an s8 holding -5 is written as "-5".
        s64 v = t->size == 1 ? *(const s8 *)p : t->size == 2 ? *(const s16 *)p : t->size == 4 ? *(const s32 *)p : *(const s64 *)p;
        snprintf(buffer, sizeof(buffer), "%lld", (long long)v);
    } else {
        u64 v = t->size == 1 ? *(const u8 *)p : t->size == 2 ? *(const u16 *)p : t->size == 4 ? *(const u32 *)p : *(const u64 *)p;
        snprintf(buffer, sizeof(buffer), "%llu", (unsigned long long)v);
    }
    out += buffer;
}

static void write_float(const u8 *p, const Type_Info *t, std::string &out) {
    // A 4-byte float is read as f32 and widened to f64; any other size is read as f64.
    out += format_float(t->size == 4 ? (f64) * (const f32 *)p : *(const f64 *)p);
}

// Integer and float fields of a plain struct, in declaration order, one space apart.
static void write_plain_struct(const u8 *p, const Type_Info *t, std::string &out) {
    // A space goes before every written field except the first; fields that are not integers or
    // floats are skipped and add no separator.
    bool first = true;
    for (u32 i = 0; i < t->field_count; i++) {
        const Field_Info &f = t->fields[i];
        if (f.type->kind != Type_Kind::Integer && f.type->kind != Type_Kind::Float) continue;
        if (!first) out += ' ';
        first = false;
        if (f.type->kind == Type_Kind::Integer) write_integer(p + f.offset, f.type, out);
        else write_float(p + f.offset, f.type, out);
    }
}

// in_entity_file: assets and references are written only in entity files; bools and strings
// are written the same way in both framings.
static void write_value(const u8 *p, const Type_Info *t, bool in_entity_file, std::string &out) {
    switch (t->kind) {
    case Type_Kind::Integer: write_integer(p, t, out); break;
    case Type_Kind::Float: write_float(p, t, out); break;
    case Type_Kind::Bool: out += *(const bool *)p ? "true" : "false"; break;
    case Type_Kind::String: out += *(const std::string *)p; break;
    case Type_Kind::Struct:
        // A struct that is not plain appends nothing, which leaves the line as "name = " with an
        // empty value.
        if (t->is_plain) write_plain_struct(p, t, out);
        break;
    case Type_Kind::Brush: {
        const Brush &b = *(const Brush *)p;
        // Each plane is written as "P(x y z) N(x y z) C(r g b a)", with a space between planes. A
        // plane without a matching color is written as white, "C(1 1 1 1)".
        for (s64 i = 0; i < b.planes.count; i++) {
            if (i) out += ' ';
            out += "P(";
            write_plain_struct((const u8 *)&b.planes[i].position, type_info_of<Vector3>(), out);
            out += ") N(";
            write_plain_struct((const u8 *)&b.planes[i].normal, type_info_of<Vector3>(), out);
            out += ") C(";
            Color c = i < b.colors.count ? b.colors[i] : Color{1, 1, 1, 1};
            write_plain_struct((const u8 *)&c, type_info_of<Color>(), out);
            out += ")";
        }
        break;
    }
    case Type_Kind::Asset:
        if (in_entity_file) {
            Generic_Asset a;
            // The field's bytes are read as a Generic_Asset; when the asset has no name,
            // "A(missing)" is written.
            memcpy((void *)&a, p, sizeof(a));
            std::string name = asset_name(a);
            out += "A(" + (name.empty() ? std::string("missing") : name) + ")";
        }
        break;
    case Type_Kind::Entity_Reference:
        if (in_entity_file) {
            Generic_Entity_Reference r;
            memcpy((void *)&r, p, sizeof(r));
            // For example, id 7 and gen 2 are written as "E(7,2)".
            out += format_string("E(%llu,%llu)", (unsigned long long)r.id, (unsigned long long)r.gen);
        }
        break;
    // These kinds write no value, but the caller still emits "name = " and the newline.
    case Type_Kind::Enum:
    case Type_Kind::Array:
    case Type_Kind::Pointer:
    case Type_Kind::Type_Tag: break;
    }
}

static void write_field_lines(const Type_Info *type, const void *record, bool in_entity_file, std::string &builder) {
    const u8 *base = (const u8 *)record;
    for (u32 i = 0; i < type->field_count; i++) {
        const Field_Info &f = type->fields[i];
        // Fields noted dont_serialize get no line at all, not even an empty one.
        if (f.notes & NOTE_DONT_SERIALIZE) continue;
        builder += f.name;
        builder += " = ";
        write_value(base + f.offset, f.type, in_entity_file, builder);
        builder += '\n';
    }
}

void write_fields(const Type_Info *type, const void *record, std::string &builder) {
    // In the field-list framing, asset and reference fields produce empty values.
    write_field_lines(type, record, false, builder);
}

std::string entity_file_text(u64 id, u64 gen, const Slot &slot) {
    // The header is written first, then the field lines. For example, id 12 and gen 3 give "12|3"
    // and then "TYPE(<name>)"; the field table of the entity's type is then walked over the
    // payload bytes.
    std::string text = format_string("%llu|%llu\nTYPE(%s)\n", (unsigned long long)id, (unsigned long long)gen,
                                     entity_type_name(slot.data.type));
    write_field_lines(entity_type_description(slot.data.type).info, slot.data.payload.bytes, true, text);
    return text;
}
