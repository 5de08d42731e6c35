// serialization: field lists and entity files.
//
// [SECTION] Writing
// [SECTION] Reading
// [SECTION] Materials and asset fields
// [SECTION] Entity files

#include "world/serialization.h"

#include <algorithm>
#include <cfloat>
#include <cstdarg>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <thread>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "assets/assets.h"
#include "assets/resources.h"
#include "core/log.h"
#include "platform/platform.h"
#include "world/entity.h"

Serialization_Test_Hooks serialization_test_hooks;

// ---------------------------------------------------------------------------------------------
// [SECTION] Writing
// ---------------------------------------------------------------------------------------------

std::string format_float(f64 value) {
    // "%.6f" of a large double runs to hundreds of digits; size the buffer instead of cutting it.
    char small[64];
    int n = snprintf(small, sizeof(small), "%.6f", value);
    std::string text;
    if (n < (int)sizeof(small)) {
        text.assign(small, n > 0 ? (size_t)n : 0);
    } else {
        text.resize((size_t)n);
        snprintf(text.data(), (size_t)n + 1, "%.6f", value);
    }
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
        s64 v = t->size == 1 ? *(const s8 *)p : t->size == 2 ? *(const s16 *)p : t->size == 4 ? *(const s32 *)p : *(const s64 *)p;
        snprintf(buffer, sizeof(buffer), "%lld", (long long)v);
    } else {
        u64 v = t->size == 1 ? *(const u8 *)p : t->size == 2 ? *(const u16 *)p : t->size == 4 ? *(const u32 *)p : *(const u64 *)p;
        snprintf(buffer, sizeof(buffer), "%llu", (unsigned long long)v);
    }
    out += buffer;
}

static void write_float(const u8 *p, const Type_Info *t, std::string &out) {
    f64 v;
    if (t->size == 4) {
        f32 f;
        memcpy(&f, p, sizeof(f));
        v = f;
    } else {
        memcpy(&v, p, sizeof(v));
    }
    out += format_float(v);
}

// Integer and float fields of a plain struct, in declaration order, one space apart.
static void write_plain_struct(const u8 *p, const Type_Info *t, std::string &out) {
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
        if (t->is_plain) write_plain_struct(p, t, out);
        break;
    case Type_Kind::Brush: {
        const Brush &b = *(const Brush *)p;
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
            memcpy((void *)&a, p, sizeof(a));
            std::string name = asset_name(a);
            out += "A(";
            out += name.empty() ? std::string("missing") : name;
            out += ")";
        }
        break;
    case Type_Kind::Entity_Reference:
        if (in_entity_file) {
            Generic_Entity_Reference r;
            memcpy((void *)&r, p, sizeof(r));
            char buffer[64];
            snprintf(buffer, sizeof(buffer), "E(%llu,%llu)", (unsigned long long)r.id, (unsigned long long)r.gen);
            out += buffer;
        }
        break;
    case Type_Kind::Enum:
    case Type_Kind::Array:
    case Type_Kind::Pointer:
    case Type_Kind::Type_Tag: break;
    }
}

static void write_field_lines(const Type_Info *type, const void *record, bool in_entity_file, std::string &builder) {
    if (!type) return;
    const u8 *base = (const u8 *)record;
    for (u32 i = 0; i < type->field_count; i++) {
        const Field_Info &f = type->fields[i];
        if (f.notes & NOTE_DONT_SERIALIZE) continue;
        builder += f.name;
        builder += " = ";
        write_value(base + f.offset, f.type, in_entity_file, builder);
        builder += '\n';
    }
}

void write_fields(const Type_Info *type, const void *record, std::string &builder) {
    write_field_lines(type, record, false, builder);
}

std::string entity_file_text(u64 id, u64 gen, const Slot &slot) {
    std::string text = format_string("%llu|%llu\nTYPE(%s)\n", (unsigned long long)id, (unsigned long long)gen,
                                     entity_type_name(slot.data.type));
    write_field_lines(entity_type_description(slot.data.type).info, slot.data.payload.bytes, true, text);
    return text;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Reading. Everything works on a cursor that is clamped to the end of the text.
// ---------------------------------------------------------------------------------------------

struct Text_Cursor {
    const char *at = nullptr;
    const char *end = nullptr;
};

static Text_Cursor cursor_of(std::string_view text) { return {text.data(), text.data() + text.size()}; }
static void skip(Text_Cursor &c, s64 count) { c.at = (c.end - c.at) < count ? c.end : c.at + count; }
static void skip_spaces(Text_Cursor &c) {
    while (c.at < c.end && (*c.at == ' ' || *c.at == '\t')) c.at++;
}
static bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// A decimal integer after optional spaces (and, when signed, one sign). Saturates instead of
// wrapping. `found` tells whether any digit was there; the cursor moves only past what was read.
static u64 read_integer(Text_Cursor &c, bool is_signed, bool *found) {
    Text_Cursor r = c;
    skip_spaces(r);
    bool negative = false;
    if (is_signed && r.at < r.end && (*r.at == '+' || *r.at == '-')) {
        negative = *r.at == '-';
        r.at++;
    }
    u64 magnitude = 0;
    bool any = false, overflow = false;
    while (r.at < r.end && is_digit(*r.at)) {
        u64 digit = (u64)(*r.at - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
        any = true;
        r.at++;
    }
    *found = any;
    if (!any) return 0;
    c = r;
    if (overflow) magnitude = UINT64_MAX;
    if (!is_signed) return magnitude;
    if (negative) return magnitude >= (1ull << 63) ? (u64)INT64_MIN : (u64)(-(s64)magnitude);
    return magnitude > (u64)INT64_MAX ? (u64)INT64_MAX : magnitude;
}

static bool starts_with(const Text_Cursor &c, std::string_view word) {
    return (size_t)(c.end - c.at) >= word.size() && std::string_view(c.at, word.size()) == word;
}

// Powers of ten that a double holds exactly.
static constexpr f64 EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal number: optional sign, digits, optional fraction (no exponent). The writer prints
// infinities and NaN as "inf" and "nan" (with their sign), so those read back as themselves.
// Inlined into its few callers: a level holds over a hundred thousand numbers, and inlined the
// division overlaps with reading the next one.
static inline __attribute__((always_inline)) f64 read_float(Text_Cursor &c, bool *found) {
    Text_Cursor r = c;
    skip_spaces(r);
    bool negative = false;
    if (r.at < r.end && (*r.at == '+' || *r.at == '-')) {
        negative = *r.at == '-';
        r.at++;
    }
    if (r.at < r.end && (*r.at == 'i' || *r.at == 'n') && (starts_with(r, "inf") || starts_with(r, "nan"))) {
        f64 value = *r.at == 'i' ? INFINITY : NAN;
        r.at += starts_with(r, "infinity") ? 8 : 3;
        *found = true;
        c = r;
        return std::copysign(value, negative ? -1.0 : 1.0);
    }
    // The digits are gathered as one integer on the way: what the writer prints (at most six
    // decimals, short integer parts) is that integer over an exact power of ten, and a single
    // division of two exact doubles is correctly rounded, as from_chars is.
    const char *digits = r.at;
    u64 mantissa = 0;
    s64 digit_count = 0, fraction_digits = 0;
    bool any = false;
    while (r.at < r.end && is_digit(*r.at)) {
        mantissa = mantissa * 10 + (u64)(*r.at - '0');
        digit_count++;
        r.at++;
        any = true;
    }
    if (r.at < r.end && *r.at == '.') {
        const char *dot = r.at++;
        const char *fraction = r.at;
        while (r.at < r.end && is_digit(*r.at)) {
            mantissa = mantissa * 10 + (u64)(*r.at - '0');
            r.at++;
        }
        fraction_digits = r.at - fraction;
        digit_count += fraction_digits;
        if (!fraction_digits) r.at = dot; // a bare trailing '.' is not part of the number
        any = any || fraction_digits;
    }
    *found = any;
    if (!any) return 0;
    c = r;
    f64 value = 0;
    if (digit_count <= 19 && mantissa <= (1ull << 53) && fraction_digits <= 22) {
        value = fraction_digits ? (f64)mantissa / EXACT_POWERS_OF_TEN[fraction_digits] : (f64)mantissa;
    } else {
        std::from_chars_result result = std::from_chars(digits, r.at, value, std::chars_format::fixed);
        if (result.ec != std::errc()) value = 0; // beyond the range of f64
    }
    return negative ? -value : value;
}

static void store_integer(u8 *p, u32 size, u64 bits) {
    switch (size) {
    case 1: { u8 v = (u8)bits; memcpy(p, &v, 1); break; }
    case 2: { u16 v = (u16)bits; memcpy(p, &v, 2); break; }
    case 4: { u32 v = (u32)bits; memcpy(p, &v, 4); break; }
    default: memcpy(p, &bits, 8); break;
    }
}

static void store_float(u8 *p, u32 size, f64 value) {
    if (size == 4) {
        // Out-of-range doubles become infinities, as the hardware conversion would make them.
        f32 v = value > FLT_MAX ? INFINITY : value < -FLT_MAX ? -INFINITY : (f32)value;
        memcpy(p, &v, sizeof(v));
    } else {
        memcpy(p, &value, sizeof(value));
    }
}

// The integer and float fields of a plain struct, each number after the previous one.
static void read_plain_struct(Text_Cursor &c, u8 *p, const Type_Info *t) {
    for (u32 i = 0; i < t->field_count; i++) {
        const Field_Info &f = t->fields[i];
        bool found = false;
        if (f.type->kind == Type_Kind::Integer) store_integer(p + f.offset, f.type->size, read_integer(c, f.type->is_signed, &found));
        else if (f.type->kind == Type_Kind::Float) store_float(p + f.offset, f.type->size, read_float(c, &found));
    }
    static const Type_Info *const quaternion = type_info_of<Quaternion>();
    if (t == quaternion) {
        Quaternion *q = (Quaternion *)p;
        if (q->w == 0 || std::isnan(q->w)) *q = Quaternion{};
    }
}

// What one reading run carries along: the file named in messages (empty when the caller has no
// file) and, for entity files, the asset names already resolved in this run.
struct Asset_Lookup {
    Asset_Type type = Asset_Type::None;
    std::string_view name; // points into the caller's text, which outlives the run
    Generic_Asset handle;
};
// A reader on a helper thread neither logs nor loads assets (loads may create GPU resources): it
// keeps both, in reading order, for the calling thread to carry out after it.
struct Deferred {
    u32 file = 0;                          // index of the file in the run
    u32 offset = 0;                        // asset: the field's offset in the payload
    Asset_Type asset_type = Asset_Type::None; // None: a message
    std::string_view name;                 // asset name, in the file's text
    std::string message;
};
// The asset names resolved in one run. Only the calling thread adds, writing an entry before
// `count` publishes it; a helper reads the published ones, which hold for its files too, since
// all of the calling thread's files come before the helper's.
static constexpr size_t ASSET_LOOKUPS_KEPT = 64;
struct Run_Assets {
    Asset_Lookup entries[ASSET_LOOKUPS_KEPT];
    std::atomic<size_t> count = 0;
};
struct Read_Context {
    std::string_view source;
    Run_Assets *assets = nullptr;
    std::vector<Deferred> *deferred = nullptr;
    u32 file = 0;
    std::vector<Asset_Lookup> *registered = nullptr; // a helper's: names it found in the registry
    Slot *slots = nullptr;                           // entity files: where they go, fetched early
    size_t slot_count = 0;
};

static void report(const Read_Context &context, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void report(const Read_Context &context, const char *fmt, ...) {
    char small[256];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, args);
    va_end(args);
    std::string text;
    if (n < (int)sizeof(small)) {
        text.assign(small, n > 0 ? (size_t)n : 0);
    } else {
        text.resize((size_t)n);
        va_start(args, fmt);
        vsnprintf(text.data(), (size_t)n + 1, fmt, args);
        va_end(args);
    }
    if (context.deferred) context.deferred->push_back({context.file, 0, Asset_Type::None, {}, std::move(text)});
    else log_error("%s", text.c_str());
}

static void read_brush(std::string_view value, Brush &brush, const Read_Context &context) {
    static const Type_Info *const vector3 = type_info_of<Vector3>(), *const color_type = type_info_of<Color>();
    std::string_view source = context.source;
    array_reset(brush.planes);
    array_reset(brush.colors);
    brush.is_dirty = true;
    Text_Cursor c = cursor_of(value);
    // The separators are skipped by count, as they are written.
    while (true) {
        while (c.at < c.end && (*c.at == ' ' || *c.at == '\t' || *c.at == '\n' || *c.at == '\r')) c.at++;
        if (c.at >= c.end) break;
        if (brush.planes.count == BRUSH_MAX_PLANES) {
            report(context, "%.*s%sa brush has more than %lld planes; only the first %lld are kept.", (int)source.size(),
                      source.data(), source.empty() ? "" : ": ", (long long)BRUSH_MAX_PLANES, (long long)BRUSH_MAX_PLANES);
            break;
        }
        Plane plane;
        Color color;
        skip(c, 2); // "P("
        read_plain_struct(c, (u8 *)&plane.position, vector3);
        skip(c, 4); // ") N("
        read_plain_struct(c, (u8 *)&plane.normal, vector3);
        skip(c, 4); // ") C("
        read_plain_struct(c, (u8 *)&color, color_type);
        skip(c, 1); // ")"
        array_add(brush.planes, plane);
        array_add(brush.colors, color);
    }
}

// A level names few distinct assets, each from many entities: a name resolved once in a run is
// not looked up again (every look-up locks the registry, and a name not found reads the pack).
// A run's own loads are the only thing that changes the registry meanwhile, so the answer holds.
static const Asset_Lookup *resolved_in_run(Asset_Type type, std::string_view name, const Run_Assets &run) {
    size_t count = run.count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; i++)
        if (run.entries[i].type == type && run.entries[i].name == name) return &run.entries[i];
    return nullptr;
}

static Generic_Asset load_asset_once(Asset_Type type, std::string_view name, Run_Assets *run) {
    if (!run) return load_asset_by_type(type, name);
    if (const Asset_Lookup *seen = resolved_in_run(type, name, *run)) return seen->handle;
    Generic_Asset handle = load_asset_by_type(type, name);
    size_t count = run->count.load(std::memory_order_relaxed);
    if (count < ASSET_LOOKUPS_KEPT) {
        run->entries[count] = {type, name, handle};
        run->count.store(count + 1, std::memory_order_release);
    }
    return handle;
}

// What a helper may fill in itself: a name the calling thread resolved in this run, or one already
// in the registry (loading it again would change nothing and log nothing).
static bool resolve_on_helper(Asset_Type type, std::string_view name, const Read_Context &context, Generic_Asset *handle) {
    if (const Asset_Lookup *seen = resolved_in_run(type, name, *context.assets)) {
        *handle = seen->handle;
        return true;
    }
    for (const Asset_Lookup &a : *context.registered)
        if (a.type == type && a.name == name) {
            *handle = a.handle;
            return true;
        }
    Generic_Asset found = find_asset_generic(name, type);
    if (found.type == Asset_Type::None) return false;
    if (context.registered->size() < ASSET_LOOKUPS_KEPT) context.registered->push_back({type, name, found});
    *handle = found;
    return true;
}

static void read_asset(std::string_view value, u8 *p, u32 offset, const Type_Info *t, const Read_Context &context) {
    Text_Cursor c = cursor_of(value);
    skip(c, 2); // "A("
    const char *name_start = c.at;
    while (c.at < c.end && *c.at != ')') c.at++;
    std::string_view name(name_start, (size_t)(c.at - name_start));
    Asset_Type type = (Asset_Type)t->target;
    Generic_Asset handle;
    handle.type = type;
    switch (type) {
    case Asset_Type::Mesh:
    case Asset_Type::Texture:
    case Asset_Type::Audio_Clip:
    case Asset_Type::Material:
        if (context.deferred) {
            if (resolve_on_helper(type, name, context, &handle)) break;
            context.deferred->push_back({context.file, offset, type, name, {}});
            return;
        }
        handle = load_asset_once(type, name, context.assets);
        break;
    case Asset_Type::None:
    case Asset_Type::Sprite:
    case Asset_Type::Sprite_Atlas:
    case Asset_Type::Pipeline:
    case Asset_Type::Descriptor_Set_Layout:
    case Asset_Type::COUNT: report(context, "Don't know how to deserialize asset type %s", asset_type_name(type)); break;
    }
    memcpy(p, (const void *)&handle, sizeof(handle));
}

static void read_entity_reference(std::string_view value, u8 *p, const Type_Info *t, const Read_Context &context) {
    Text_Cursor c = cursor_of(value);
    skip(c, 2); // "E("
    bool found_id = false, found_gen = false;
    u64 id = read_integer(c, false, &found_id);
    skip(c, 1); // ","
    u64 gen = read_integer(c, false, &found_gen);
    if (!found_id || !found_gen) {
        report(context, "   -> could not parse Entity_Reference");
        return;
    }
    // The type comes from the field's declaration, never from the text.
    Generic_Entity_Reference r;
    r.type = (Entity_Type)t->target;
    r.id = id;
    r.gen = gen;
    memcpy(p, (const void *)&r, sizeof(r));
}

static void parse_value(std::string_view value, const Field_Info &field, void *record, const Read_Context &context) {
    u8 *p = (u8 *)record + field.offset;
    const Type_Info *t = field.type;
    Text_Cursor c = cursor_of(value);
    bool found = false;
    switch (t->kind) {
    case Type_Kind::Integer: store_integer(p, t->size, read_integer(c, t->is_signed, &found)); break;
    case Type_Kind::Float: store_float(p, t->size, read_float(c, &found)); break;
    case Type_Kind::Bool:
        if (value.starts_with("true")) *(bool *)p = true;
        else if (value.starts_with("false")) *(bool *)p = false;
        break;
    case Type_Kind::String: *(std::string *)p = std::string(value); break;
    case Type_Kind::Struct:
        if (t->is_plain) read_plain_struct(c, p, t);
        break;
    case Type_Kind::Brush: read_brush(value, *(Brush *)p, context); break;
    case Type_Kind::Asset: read_asset(value, p, field.offset, t, context); break;
    case Type_Kind::Entity_Reference: read_entity_reference(value, p, t, context); break;
    case Type_Kind::Enum:
    case Type_Kind::Array:
    case Type_Kind::Pointer:
    case Type_Kind::Type_Tag: break;
    }
}

void parse_field_value(std::string_view value, const Field_Info &field, void *record) {
    parse_value(value, field, record, Read_Context{});
}

// The line reader of both framings: "name = value\n" lines until the text runs out.
// `find` gives the field of a name, or null.
template <typename Find>
static void read_field_lines(std::string_view text, void *record, Find find, const Read_Context &context) {
    const char *at = text.data(), *end = text.data() + text.size();
    while (at < end) {
        const char *space = at;
        while (space < end && *space != ' ') space++;
        if (space == end) return;
        std::string_view name(at, (size_t)(space - at));
        const Field_Info *field = find(name);
        at = space;
        while (at < end && *at == ' ') at++;
        if (at >= end || *at != '=') {
            report(context, "   -> expected \"=\" as a separating character in field list");
            at = at < end ? at + 1 : at;
            continue;
        }
        at++;
        while (at < end && *at == ' ') at++;
        const char *line_end = (const char *)memchr(at, '\n', (size_t)(end - at));
        // A last line without its line break is not applied.
        if (!line_end) return;
        std::string_view value(at, (size_t)(line_end - at));
        if (!field)
            report(context, "   -> skipping field \"%.*s\" because is not present in the struct!", (int)name.size(),
                   name.data());
        else if (!(field->notes & NOTE_DONT_SERIALIZE))
            parse_value(value, *field, record, context);
        at = line_end + 1;
    }
}

void read_fields(std::string_view text, void *record, const Type_Info *type) {
    read_field_lines(text, record, [type](std::string_view name) { return find_field(type, name); }, Read_Context{});
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Materials and asset fields
// ---------------------------------------------------------------------------------------------

// The value of a "name = A(value)" line of a field list, or empty.
static std::string_view asset_line_value(std::string_view text, std::string_view field) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.substr(0, field.size()) != field) continue;
        line.remove_prefix(field.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.size() < 3 || line.substr(0, 2) != "A(" || line.back() != ')') return {};
        return line.substr(2, line.size() - 3);
    }
    return {};
}

Asset<Material> load_material(std::string_view name) {
    Asset<Material> handle = find_asset<Material>(name);
    if (handle.type != Asset_Type::None) return handle;
    Resource_File file = read_resource(name);
    if (!file.found) return handle;
    std::string_view text((const char *)file.bytes.data(), file.bytes.size());

    // A normal map holds directions, not colours: it must not go through the sRGB decode the
    // default texture format applies on sampling.
    std::string_view normal = asset_line_value(text, "texture_normal");
    if (!normal.empty() && find_asset<Texture>(normal).type == Asset_Type::None) {
        Texture_Config config = texture_config_for(normal);
        config.format = 37; // VK_FORMAT_R8G8B8A8_UNORM
        set_texture_config(normal, config);
    }

    Material material;
    read_fields(text, &material, type_info_of<Material>());
    return add_asset<Material>(name, material);
}

Generic_Asset load_asset_by_type(Asset_Type type, std::string_view name) {
    switch (type) {
    case Asset_Type::Texture: return to_generic(load_texture(name));
    case Asset_Type::Mesh: return to_generic(load_mesh(name));
    case Asset_Type::Audio_Clip: return to_generic(load_audio_clip(name));
    case Asset_Type::Material: return to_generic(load_material(name));
    case Asset_Type::None:
    case Asset_Type::Sprite:
    case Asset_Type::Sprite_Atlas:
    case Asset_Type::Pipeline:
    case Asset_Type::Descriptor_Set_Layout:
    case Asset_Type::COUNT: break;
    }
    log_error("Don't know how to deserialize asset type %s", asset_type_name(type));
    return Generic_Asset{};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Entity files
// ---------------------------------------------------------------------------------------------

// Names are short: two overlapping word compares instead of a call for up to 16 bytes.
static bool same_name(const char *a, const char *b, size_t n) {
    if (n < 8 || n > 16) return memcmp(a, b, n) == 0;
    u64 x0, y0, x1, y1;
    memcpy(&x0, a, 8);
    memcpy(&y0, b, 8);
    memcpy(&x1, a + n - 8, 8);
    memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// The types the entity reader accepts (ENTITY_TYPES marks them); Player_Ride cannot be read back.
static Entity_Type entity_file_type_from_name(std::string_view name) {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> n((size_t)Entity_Type::COUNT);
        for (u64 i = 1; i < (u64)Entity_Type::COUNT; i++)
            if (entity_type_in_files((Entity_Type)i)) n[i] = entity_type_name((Entity_Type)i);
        return n;
    }();
    for (u64 i = 1; i < names.size(); i++)
        if (names[i].size() == name.size() && !name.empty() && same_name(names[i].data(), name.data(), name.size()))
            return (Entity_Type)i;
    return Entity_Type::None;
}

// "levels/testing/3_0.txt" -> "3_0"
static std::string_view file_stem(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    return name;
}

static void report_invalid_file(const Serialized_Entity &file, const Read_Context &context) {
    std::string_view stem = file_stem(file.name);
    report(context, " - invalid entity file \"%.*s\"!", (int)stem.size(), stem.data());
}

// Brushes read from files own their plane and colour arrays; a slot read twice drops the first.
static void free_slot_arrays(Slot &slot) {
    if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) return;
    array_free(slot.data.payload.brush.brush.planes);
    array_free(slot.data.payload.brush.brush.colors);
}

// The field names of every entity type with their lengths, so a line's name is matched without
// measuring each candidate.
struct Named_Field {
    std::string_view name;
    const Field_Info *field = nullptr;
};
static const std::vector<Named_Field> &entity_field_names(Entity_Type type) {
    static const std::vector<std::vector<Named_Field>> tables = [] {
        std::vector<std::vector<Named_Field>> t((size_t)Entity_Type::COUNT);
        for (u64 i = 1; i < (u64)Entity_Type::COUNT; i++) {
            const Type_Info *info = entity_type_description((Entity_Type)i).info;
            for (u32 f = 0; info && f < info->field_count; f++) t[i].push_back({info->fields[f].name, &info->fields[f]});
        }
        return t;
    }();
    return tables[(size_t)type];
}

// A record copied whole, twice per file read. As a fixed-size memcpy it compiles to `rep movsq`,
// whose start-up costs more than copying these few hundred bytes with plain vector moves.
static inline void copy_storage(Entity_Storage &to, const Entity_Storage &from) {
#if defined(__SSE2__)
    constexpr size_t size = sizeof(Entity_Storage);
    char *d = (char *)&to;
    const char *s = (const char *)&from;
#pragma GCC unroll 32
    for (size_t at = 0; at + 16 <= size; at += 16)
        _mm_storeu_si128((__m128i *)(d + at), _mm_loadu_si128((const __m128i *)(s + at)));
    if constexpr (size % 16 != 0) memcpy(d + size - size % 16, s + size - size % 16, size % 16);
#else
    memcpy((void *)&to, (const void *)&from, sizeof(Entity_Storage));
#endif
}

// Every readable type's new record (zeroed, then its defaults), made once and copied for each file.
static const Entity_Storage &default_storage(Entity_Type type) {
    static const std::vector<Entity_Storage> storages = [] {
        std::vector<Entity_Storage> d((size_t)Entity_Type::COUNT);
        for (u64 i = 1; i < (u64)Entity_Type::COUNT; i++) init_entity_storage(d[i], (Entity_Type)i);
        return d;
    }();
    return storages[(size_t)type];
}

// One entity file into `storage`: false when the file contributes no slot (the reason reported).
static bool read_entity_file(const Serialized_Entity &file, const Read_Context &context, u64 *id_out, u64 *gen_out,
                             Entity_Storage &storage) {
    Text_Cursor c = cursor_of(file.data);
    bool found = false;
    u64 id = read_integer(c, false, &found);
    if (!found || c.at >= c.end) {
        report_invalid_file(file, context);
        return false;
    }
    if (id >= ENTITY_FILE_MAX_ID) {
        report(context, "%s: entity id %llu is above %llu, the largest a level holds; the file is skipped.",
               file.name.c_str(), (unsigned long long)id, (unsigned long long)(ENTITY_FILE_MAX_ID - 1));
        return false;
    }
    // The slot is far away in memory (ids come in no order): fetch it while the fields are read.
    if (id < context.slot_count) {
        const char *slot = (const char *)(context.slots + id);
        for (size_t at = 0; at < sizeof(Slot); at += 64) __builtin_prefetch(slot + at, 1);
        __builtin_prefetch(slot + sizeof(Slot) - 1, 1);
    }
    skip(c, 1); // '|'
    u64 gen = read_integer(c, false, &found);
    if (c.at >= c.end) {
        report_invalid_file(file, context);
        return false;
    }
    skip(c, 1); // line break
    const char *word = c.at;
    while (c.at < c.end && *c.at != '(') c.at++;
    if (c.at >= c.end || std::string_view(word, (size_t)(c.at - word)) != "TYPE") {
        report_invalid_file(file, context);
        return false;
    }
    skip(c, 1); // '('
    const char *type_start = c.at;
    while (c.at < c.end && *c.at != ')') c.at++;
    if (c.end - c.at < 2) { // ")" and the line break must both be there
        report_invalid_file(file, context);
        return false;
    }
    std::string_view type_name(type_start, (size_t)(c.at - type_start));
    Entity_Type type = entity_file_type_from_name(type_name);
    if (type == Entity_Type::None) {
        report(context, " - unknown entity type \"%.*s\"!\n", (int)type_name.size(), type_name.data());
        return false;
    }
    skip(c, 2); // ")" and the line break

    copy_storage(storage, default_storage(type));
    const std::vector<Named_Field> &fields = entity_field_names(type);
    auto find = [&fields](std::string_view name) -> const Field_Info * {
        for (const Named_Field &f : fields)
            if (f.name.size() == name.size() && f.name[0] == name[0] && same_name(f.name.data(), name.data(), name.size()))
                return f.field;
        return nullptr;
    };
    read_field_lines(std::string_view(c.at, (size_t)(c.end - c.at)), storage.payload.bytes, find, context);
    *id_out = id;
    *gen_out = gen;
    return true;
}

// The slots being built, sized for about as many ids as there are files, so both threads can write
// into them at once, and cut to the largest id read at the end. The first file of an id claims its
// slot and writes it once, without reading it first: it swaps this load's `mark` into the slot's
// load_mark, a word in memory the claimer writes anyway, so the two threads do not fight over the
// cache lines of a shared table. Slots hold marks of earlier loads only (each load takes a new one).
// A file whose id is beyond the slots, or whose slot the other thread's file holds, is kept aside
// and placed afterwards in file order.
// The files are taken in chunks, this thread's from the front and the helper's from the back, until
// the two meet: each part stays one run of files, and the split falls where both are done at once.
// Each thread's part and the shared record sit on cache lines of their own (they live side by side
// on the calling thread's stack): every file writes to its thread's part.
struct alignas(64) Shared_Slots {
    std::vector<Slot> slots;
    u32 mark = 0;
    size_t expected = 0;             // the slots' size while both threads read
    std::atomic<bool> ready = false; // the slots are sized (this thread does it while the helper reads)
    size_t stale = 0;                // the slots below this hold what the given memory held
    bool free_stale_brushes = false;
    size_t chunk_count = 0, chunk_files = 0;
    alignas(64) std::atomic<size_t> chunks_taken = 0; // away from what every placement reads
};

// The previous level's brush in a slot about to be overwritten or dropped.
static void free_stale_slot(const Shared_Slots &shared, Slot &slot) {
    if (shared.free_stale_brushes && slot.data.type == Entity_Type::Brush_Entity) free_brush(slot.data.payload.brush.brush);
}

struct Kept_Entity {
    u32 file = 0;
    u64 id = 0, gen = 0;
    Entity_Storage storage;
    size_t placed_at = 0; // waiting: its entry in `placed`
};

// Where one of the helper's chunks starts in its lists.
struct Chunk_Marks {
    size_t first = 0, end = 0; // its files
    size_t deferred = 0, placed = 0;
};

// One thread's part of the files.
struct alignas(64) Read_Part {
    std::vector<Kept_Entity> kept;    // the helper's in no particular order (its waiting ones come late)
    std::vector<Kept_Entity> waiting; // the helper's, read before the slots were sized, in reading order
    std::vector<Deferred> deferred;   // the helper's messages and asset fields, in file order per chunk
    std::vector<u64> placed;          // the helper's files placed in their slot: the id, or ~0
    std::vector<Chunk_Marks> chunks;  // the helper's chunks, in the order read (the last first)
    std::vector<u32> owner;           // per slot: the file (index + 1) this thread placed in it, or 0
    u64 used = 0;                     // the largest id placed, plus one
};

// `own_below`: a slot held by an earlier file than this is this thread's own, and a later file of
// the same thread replaces it at once, as one reader would (the helper never does: its slots still
// have to receive their assets).
static void claim_or_keep(Shared_Slots &shared, Read_Part &part, u32 file, u64 id, u64 gen, const Entity_Storage &storage,
                          u32 own_below) {
    if (id < shared.slots.size()) {
        Slot &slot = shared.slots[id];
        bool claimed = std::atomic_ref<u32>(slot.load_mark).exchange(shared.mark, std::memory_order_relaxed) != shared.mark;
        if (claimed && id < shared.stale) free_stale_slot(shared, slot);
        if (!claimed && part.owner[id] - 1 < own_below) {
            free_slot_arrays(slot);
            claimed = true;
        }
        if (claimed) {
            part.owner[id] = file + 1;
            copy_storage(slot.data, storage);
            slot.gen = gen;
            slot.occupied = true;
            part.used = std::max(part.used, id + 1);
            return;
        }
    }
    part.kept.push_back({file, id, gen, storage});
}

// Each file's text is a separate allocation: the next one is fetched while this one is read.
static void fetch_next_text(const std::vector<Serialized_Entity> &files, size_t next) {
    if (next >= files.size()) return;
    const char *text = files[next].data.data();
    __builtin_prefetch(text);
    __builtin_prefetch(text + 64);
}

static bool take_chunk(Shared_Slots &shared, size_t *taken, bool from_back, size_t *first, size_t *end, size_t file_count) {
    if (shared.chunks_taken.fetch_add(1, std::memory_order_relaxed) >= shared.chunk_count) return false;
    size_t chunk = from_back ? shared.chunk_count - 1 - *taken : *taken;
    (*taken)++;
    *first = chunk * shared.chunk_files;
    *end = std::min(*first + shared.chunk_files, file_count);
    return true;
}

static void place_helper_entity(Shared_Slots &shared, Read_Part &part, const Kept_Entity &e) {
    size_t kept = part.kept.size();
    claim_or_keep(shared, part, e.file, e.id, e.gen, e.storage, 0);
    if (part.kept.size() == kept) part.placed[e.placed_at] = e.id;
}

// The helper reads on while the calling thread sizes the slots, keeping its entities until then.
static void place_helper_waiting(Shared_Slots &shared, Read_Part &part) {
    for (const Kept_Entity &e : part.waiting) place_helper_entity(shared, part, e);
    part.waiting.clear();
}

static void read_helper_part(const std::vector<Serialized_Entity> &files, Shared_Slots &shared, Read_Part &part,
                             Run_Assets &assets) {
    Kept_Entity entity;
    std::vector<Asset_Lookup> registered;
    bool ready = false;
    part.owner.assign(shared.expected, 0);
    size_t taken = 0, first = 0, end = 0;
    while (take_chunk(shared, &taken, true, &first, &end, files.size())) {
        part.chunks.push_back({first, end, part.deferred.size(), part.placed.size()});
        for (size_t i = first; i < end; i++) {
            fetch_next_text(files, i + 1);
            part.placed.push_back(~0ull);
            Read_Context context{files[i].name, &assets, &part.deferred, (u32)i, &registered};
            if (ready) {
                context.slots = shared.slots.data();
                context.slot_count = shared.slots.size();
            }
            if (!read_entity_file(files[i], context, &entity.id, &entity.gen, entity.storage)) continue;
            entity.file = (u32)i;
            entity.placed_at = part.placed.size() - 1;
            if (!ready) {
                if (!shared.ready.load(std::memory_order_acquire) ||
                    (s64)part.placed.size() <= serialization_test_hooks.read_helper_waits_for) {
                    part.waiting.push_back(entity);
                    continue;
                }
                ready = true;
                place_helper_waiting(shared, part);
            }
            place_helper_entity(shared, part, entity);
        }
    }
}

// The level reader thread, kept from the first big load until exit: starting a thread costs about
// as much as reading a hundred files. One load at a time gives it its part.
struct Level_Reader {
    std::mutex use; // held by the load it reads for
    std::mutex lock;
    std::condition_variable wake;
    void (*job)(void *) = nullptr;
    void *job_data = nullptr;
    bool stop = false;
    std::atomic<bool> done = false;
    std::thread thread;
    ~Level_Reader() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }
};
static Level_Reader level_reader;

static void level_reader_main() {
    std::unique_lock<std::mutex> guard(level_reader.lock);
    while (true) {
        level_reader.wake.wait(guard, [] { return level_reader.stop || level_reader.job; });
        if (!level_reader.job) return;
        void (*job)(void *) = level_reader.job;
        level_reader.job = nullptr;
        guard.unlock();
        job(level_reader.job_data);
        level_reader.done.store(true, std::memory_order_release);
        level_reader.done.notify_one();
        guard.lock();
    }
}

struct Helper_Job {
    const std::vector<Serialized_Entity> *files;
    Shared_Slots *shared;
    Read_Part *part;
    Run_Assets *assets;
};

static void start_level_reader(Helper_Job *job) {
    level_reader.use.lock();
    level_reader.done.store(false, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(level_reader.lock);
        level_reader.job_data = job;
        level_reader.job = [](void *data) {
            Helper_Job *j = (Helper_Job *)data;
            read_helper_part(*j->files, *j->shared, *j->part, *j->assets);
        };
        if (!level_reader.thread.joinable()) level_reader.thread = std::thread(level_reader_main);
    }
    level_reader.wake.notify_one();
}

static void wait_for_level_reader() {
    level_reader.done.wait(false, std::memory_order_acquire);
    level_reader.use.unlock();
}

std::vector<Slot> read_entity_files(const std::vector<Serialized_Entity> &files, std::vector<Slot> memory,
                                    bool free_memory_brushes) {
    static std::atomic<u32> loads = 0;
    Shared_Slots shared;
    Read_Part mine, helper;
    Run_Assets assets;
    size_t expected = files.size() + files.size() / 16 + 16;
    shared.mark = loads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!shared.mark) shared.mark = loads.fetch_add(1, std::memory_order_relaxed) + 1; // 0 is a new slot's
    shared.expected = expected;
    mine.owner.assign(expected, 0);
    // Fresh pages for a big level cost more than reading it: the given memory is used instead. What
    // it held is overwritten (claimed slots) or reset at the end (the rest); its brushes are freed
    // by whoever overwrites or resets their slot, which touches that memory anyway.
    shared.slots = std::move(memory);
    shared.free_stale_brushes = free_memory_brushes;
    for (size_t i = expected; i < shared.slots.size(); i++) free_stale_slot(shared, shared.slots[i]);
    shared.stale = std::min(shared.slots.size(), expected);

    // A big level is read on two threads: this one reads the first part, a helper the rest, whose
    // messages, asset loads and kept entities this one then takes over in order, so the slots, the
    // messages and the asset loads come out as one thread reading every file in order makes them.
    Helper_Job job{&files, &shared, &helper, &assets};
    bool two_threads = files.size() >= (size_t)serialization_test_hooks.read_on_two_threads_from;
    shared.chunk_files = two_threads ? (size_t)std::max<s64>(serialization_test_hooks.read_chunk_files, 1)
                                     : std::max<size_t>(files.size(), 1);
    shared.chunk_count = (files.size() + shared.chunk_files - 1) / shared.chunk_files;
    if (two_threads) {
        default_storage(Entity_Type::Transform); // the shared tables are made before the helper starts
        entity_field_names(Entity_Type::Transform);
        entity_file_type_from_name("");
        helper.waiting.reserve(512);
        start_level_reader(&job);
    }
    shared.slots.resize(expected);
    shared.ready.store(true, std::memory_order_release);

    Entity_Storage storage;
    size_t taken = 0, first = 0, end = 0;
    while (take_chunk(shared, &taken, false, &first, &end, files.size())) {
        for (size_t i = first; i < end; i++) {
            fetch_next_text(files, i + 1);
            u64 id = 0, gen = 0;
            Read_Context context{files[i].name, &assets};
            context.slots = shared.slots.data();
            context.slot_count = shared.slots.size();
            if (read_entity_file(files[i], context, &id, &gen, storage))
                claim_or_keep(shared, mine, (u32)i, id, gen, storage, (u32)i);
        }
    }
    if (two_threads) wait_for_level_reader();
    place_helper_waiting(shared, helper); // what it read before the slots were sized, if it was done by then

    // What was kept aside, in file order: this part's, then the helper's with its messages and assets.
    std::vector<Slot> &slots = shared.slots;
    std::vector<u32> owner = std::move(mine.owner);
    for (size_t i = 0; i < helper.owner.size(); i++)
        if (helper.owner[i]) owner[i] = helper.owner[i];
    u64 used = std::max(mine.used, helper.used);
    auto place_kept = [&](Kept_Entity &k) {
        if (k.id >= slots.size()) {
            slots.resize(k.id + 1);
            owner.resize(k.id + 1);
        }
        if (owner[k.id] > k.file + 1) { // a later file holds the slot: this one would have been replaced
            Slot dropped;
            memcpy((void *)&dropped.data, (const void *)&k.storage, sizeof(k.storage));
            dropped.occupied = true;
            free_slot_arrays(dropped);
            return;
        }
        if (owner[k.id]) free_slot_arrays(slots[k.id]);
        owner[k.id] = k.file + 1;
        memcpy((void *)&slots[k.id].data, (const void *)&k.storage, sizeof(k.storage));
        slots[k.id].gen = k.gen;
        slots[k.id].occupied = true;
        used = std::max(used, k.id + 1);
    };
    for (Kept_Entity &k : mine.kept) place_kept(k);
    std::sort(helper.kept.begin(), helper.kept.end(), [](const Kept_Entity &a, const Kept_Entity &b) { return a.file < b.file; });
    size_t next_kept = 0;
    for (size_t c = helper.chunks.size(); c-- > 0;) {
        const Chunk_Marks &marks = helper.chunks[c];
        size_t next = marks.deferred;
        size_t deferred_end = c + 1 == helper.chunks.size() ? helper.deferred.size() : helper.chunks[c + 1].deferred;
        for (size_t i = marks.first; i < marks.end; i++) {
            Kept_Entity *kept = next_kept < helper.kept.size() && helper.kept[next_kept].file == i ? &helper.kept[next_kept++] : nullptr;
            for (; next < deferred_end && helper.deferred[next].file == i; next++) {
                const Deferred &d = helper.deferred[next];
                if (d.asset_type == Asset_Type::None) {
                    log_error("%s", d.message.c_str());
                    continue;
                }
                Generic_Asset handle = load_asset_once(d.asset_type, d.name, &assets);
                // Asset fields come only from files that were read whole: kept, or placed in their slot.
                u64 placed = helper.placed[marks.placed + (i - marks.first)];
                u8 *payload = kept ? kept->storage.payload.bytes : placed != ~0ull ? slots[placed].data.payload.bytes : nullptr;
                if (payload) memcpy(payload + d.offset, (const void *)&handle, sizeof(handle));
            }
            if (kept) place_kept(*kept);
        }
    }
    for (size_t i = 0; i < shared.stale; i++)
        if (!owner[i]) {
            free_stale_slot(shared, slots[i]);
            if (i < used) slots[i] = Slot{};
        }
    slots.resize(used);
    return std::move(slots);
}

namespace fs = std::filesystem;

// Unlinking a big level's old files costs about as much as writing the new ones, and nobody waits
// for it: a thread removes them after the swap. Joined at exit at the latest.
struct Previous_Level_Removal {
    std::thread thread;
    ~Previous_Level_Removal() { wait(); }
    void wait() {
        if (thread.joinable()) thread.join();
    }
};
static Previous_Level_Removal previous_level_removal;

void wait_for_level_saves() { previous_level_removal.wait(); }

// What the last save put into its directory. A file whose text is the same and whose stamp shows
// nobody changed it since gets a second name in the new directory instead of being written again:
// most saves in the editor change a few entities of many.
struct Saved_File {
    u64 text_hash = 0;
    Platform_File_Stamp stamp;
};
struct Saved_Level {
    std::string directory;
    std::unordered_map<std::string, Saved_File> files;
};
static Saved_Level last_saved_level;

struct Staging {
    s64 handle = -1;        // the new directory
    s64 target_handle = -1; // the current one, when the last save wrote it
    fs::path path, target;
    Saved_Level written;
};

// Every file of the level into the staging directory; false after the first that fails.
static bool write_staged_files(Staging &staging, const std::vector<Slot> &slots) {
    const bool linkable = staging.target_handle >= 0;
    s64 written = 0;
    for (size_t i = 0; i < slots.size(); i++) {
        const Slot &slot = slots[i];
        if (!slot.occupied) continue;
        if (slot.data.type == Entity_Type::None) {
            log_error("Trying to write entity with no type, this is not supported.");
            continue;
        }
        char name[64];
        snprintf(name, sizeof(name), "%llu_%llu.txt", (unsigned long long)i, (unsigned long long)slot.gen);
        bool ok = serialization_test_hooks.fail_entity_file_write_after < 0 ||
                  written < serialization_test_hooks.fail_entity_file_write_after;
        Saved_File file;
        if (ok) {
            std::string text = entity_file_text(i, slot.gen, slot);
            file.text_hash = std::hash<std::string_view>{}(text);
            auto before = linkable ? last_saved_level.files.find(name) : last_saved_level.files.end();
            Platform_File_Stamp now;
            bool unchanged = before != last_saved_level.files.end() && before->second.text_hash == file.text_hash &&
                             before->second.stamp.size == text.size() &&
                             platform_file_stamp_in(staging.target_handle, name, &now) && now == before->second.stamp;
            if (unchanged && platform_link_file(staging.target_handle, staging.handle, name)) file.stamp = now;
            else ok = platform_write_file_in(staging.handle, name, text.data(), text.size(), &file.stamp);
        }
        if (!ok) {
            log_error("Could not write the entity file \"%s\"; \"%s\" is left as it was",
                      (staging.path / name).c_str(), staging.target.c_str());
            return false;
        }
        staging.written.files.emplace(name, file);
        written++;
    }
    return true;
}

bool write_entity_files(const std::string &directory, const std::vector<Slot> &slots) {
    std::string base = directory;
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    fs::path target = base, staging = base + std::string(LEVEL_STAGING_SUFFIX),
             previous = base + std::string(LEVEL_PREVIOUS_SUFFIX);
    std::error_code error;
    wait_for_level_saves();

    // A save that died between its two renames left the previous content under ".old".
    if (!fs::exists(target, error) && fs::exists(previous, error)) fs::rename(previous, target, error);
    fs::remove_all(staging, error);
    fs::remove_all(previous, error);

    if (!fs::create_directories(staging, error) && error) {
        log_error("Could not create the directory \"%s\": %s", staging.c_str(), error.message().c_str());
        return false;
    }
    Staging staged;
    staged.path = staging;
    staged.target = target;
    staged.written.directory = fs::absolute(target, error).lexically_normal().string();
    staged.handle = platform_open_directory(staging.c_str());
    if (staged.handle < 0) {
        log_error("Could not open the directory \"%s\"", staging.c_str());
        fs::remove_all(staging, error);
        return false;
    }
    if (last_saved_level.directory == staged.written.directory)
        staged.target_handle = platform_open_directory(target.c_str());
    bool written = write_staged_files(staged, slots);
    platform_close(staged.handle);
    platform_close(staged.target_handle);
    if (!written) {
        fs::remove_all(staging, error);
        return false;
    }

    // Every file is on disk: swap the new directory in, keeping the old one until it is in place.
    bool had_previous = fs::exists(target, error);
    if (had_previous) {
        fs::rename(target, previous, error);
        if (error) {
            log_error("Could not replace \"%s\": %s", target.c_str(), error.message().c_str());
            fs::remove_all(staging, error);
            return false;
        }
    }
    fs::rename(staging, target, error);
    if (error) {
        log_error("Could not replace \"%s\": %s", target.c_str(), error.message().c_str());
        std::error_code ignored;
        if (had_previous) fs::rename(previous, target, ignored);
        fs::remove_all(staging, ignored);
        return false;
    }
    last_saved_level = std::move(staged.written);
    if (had_previous) previous_level_removal.thread = std::thread([previous] {
        std::error_code ignored;
        fs::remove_all(previous, ignored);
    });
    return true;
}
