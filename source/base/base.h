// base: the vocabulary every module shares. Integer and float names, the math records
// (Vector2/3/4, Quaternion, Matrix4, Color), call-site locations, the per-thread temporary
// arena, and the reflection records (Type_Info, Field_Info) that field tables are built from.
// Holds no subsystem state; everyone includes it, it includes only the standard library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef float f32;
typedef double f64;

// ---------------------------------------------------------------------------------------------
// Math. Y is up; at yaw 0 a player faces +Z and its left is +X. Matrix4 is row-major and
// transforms points as M * (x, y, z, 1); products apply right to left.
// ---------------------------------------------------------------------------------------------

struct Vector2 { f32 x = 0, y = 0; };
struct Vector3 { f32 x = 0, y = 0, z = 0; };
struct Vector4 { f32 x = 0, y = 0, z = 0, w = 0; };
struct Quaternion { f32 x = 0, y = 0, z = 0, w = 1; };
struct Color { f32 r = 0, g = 0, b = 0, a = 0; }; // sRGB; linearised where drawn
struct Matrix4 { f32 m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; };

inline Vector2 operator+(Vector2 a, Vector2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vector2 operator-(Vector2 a, Vector2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vector2 operator*(Vector2 a, f32 s) { return {a.x * s, a.y * s}; }
inline Vector2 operator/(Vector2 a, Vector2 b) { return {a.x / b.x, a.y / b.y}; }
inline Vector2 &operator+=(Vector2 &a, Vector2 b) { return a = a + b; }

inline Vector3 operator+(Vector3 a, Vector3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector3 operator-(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector3 operator-(Vector3 a) { return {-a.x, -a.y, -a.z}; }
inline Vector3 operator*(Vector3 a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vector3 operator*(f32 s, Vector3 a) { return a * s; }
inline Vector3 operator/(Vector3 a, f32 s) { return {a.x / s, a.y / s, a.z / s}; }
inline Vector3 &operator+=(Vector3 &a, Vector3 b) { return a = a + b; }
inline Vector3 &operator-=(Vector3 &a, Vector3 b) { return a = a - b; }
inline Vector3 &operator*=(Vector3 &a, f32 s) { return a = a * s; }
inline bool operator==(Vector3 a, Vector3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
inline f32 dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vector3 cross(Vector3 a, Vector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline f32 length(Vector3 a) { return std::sqrt(dot(a, a)); }
inline Vector3 normalize(Vector3 a) {
    f32 l = length(a);
    return l > 0 ? a / l : Vector3{};
}
inline Vector3 vmin(Vector3 a, Vector3 b) { return {fminf(a.x, b.x), fminf(a.y, b.y), fminf(a.z, b.z)}; }
inline Vector3 vmax(Vector3 a, Vector3 b) { return {fmaxf(a.x, b.x), fmaxf(a.y, b.y), fmaxf(a.z, b.z)}; }
// Numbers use std::lerp.
inline Vector3 lerp(Vector3 a, Vector3 b, f32 t) { return a + (b - a) * t; }
// Apart by more than the wire's rounding; a NaN on either side differs.
inline bool differs(f32 a, f32 b, f32 tolerance = 0.001f) { return !(std::fabs(a - b) < tolerance); }
inline bool differs(Vector3 a, Vector3 b, f32 tolerance = 0.001f) {
    return differs(a.x, b.x, tolerance) || differs(a.y, b.y, tolerance) || differs(a.z, b.z, tolerance);
}
// A small hash of a counter (a tick, an id): varied, repeatable bits.
inline u32 hash_mix(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return (u32)x;
}

Matrix4 operator*(const Matrix4 &a, const Matrix4 &b);
Vector4 operator*(const Matrix4 &m, Vector4 v);
Vector3 transform_point(const Matrix4 &m, Vector3 p);     // w = 1, divides by the result's w
Vector3 transform_direction(const Matrix4 &m, Vector3 d); // w = 0
Matrix4 transpose(const Matrix4 &m);
Matrix4 inverse(const Matrix4 &m); // identity when singular
Matrix4 make_translation(Vector3 t);
Matrix4 make_scale(Vector3 s);
Matrix4 make_rotation(Quaternion q);
Matrix4 make_perspective(f32 fov_y_radians, f32 aspect, f32 near_z, f32 far_z); // Vulkan clip space, depth 0..1
Matrix4 make_orthographic(f32 left, f32 right, f32 bottom, f32 top, f32 near_z, f32 far_z);
Matrix4 make_look_at(Vector3 eye, Vector3 target, Vector3 up);
Quaternion operator*(Quaternion a, Quaternion b);
Quaternion quaternion_from_axis_angle(Vector3 axis, f32 radians);
Quaternion normalize(Quaternion q);
Vector3 rotate(Quaternion q, Vector3 v);
f32 srgb_to_linear(f32 c);
Color srgb_to_linear(Color c); // alpha unchanged

constexpr f32 PI = 3.14159265358979f;
inline f32 radians(f32 degrees) { return degrees * (PI / 180.0f); }

// ---------------------------------------------------------------------------------------------
// Call sites
// ---------------------------------------------------------------------------------------------

struct Source_Code_Location {
    std::string_view fully_pathed_filename;
    s64 line_number = 0;
    s64 character_number = 0;
};
inline Source_Code_Location location_of(std::source_location l) {
    return {l.file_name(), (s64)l.line(), (s64)l.column()};
}
#define HERE (location_of(std::source_location::current()))

// ---------------------------------------------------------------------------------------------
// Per-thread temporary arena: short-lived strings and arrays of one frame (main thread) or one
// loop iteration (network threads). Reset as a whole; overflow falls back to the heap and is
// reported once, so a spike costs speed, never correctness.
// ---------------------------------------------------------------------------------------------

struct Temporary_Storage {
    u8 *data = nullptr;
    u64 size = 0;
    u64 occupied = 0;
    u64 high_water_mark = 0;
    bool overflow_reported = false;
    void *overflow_chain = nullptr; // heap blocks handed out after the arena filled up
};

void *temporary_alloc(u64 bytes, u64 alignment = 16);
void reset_temporary_storage();
Temporary_Storage *thread_temporary_storage();
void set_thread_temporary_storage(Temporary_Storage *storage); // network threads bring their own block

// ---------------------------------------------------------------------------------------------
// Array<T>: a growable array that is trivially copyable, so records holding one can live in the
// entity store's tagged union and be copied byte for byte (snapshots). Capacity grows to
// max(8, 2 * capacity). Copies share storage: whoever needs an independent copy calls
// array_copy. Used only for such records; everywhere else std::vector is the growable array.
// ---------------------------------------------------------------------------------------------

template <typename T> struct Array {
    T *data = nullptr;
    s64 count = 0;
    s64 capacity = 0;
    T &operator[](s64 i) { return data[i]; }
    const T &operator[](s64 i) const { return data[i]; }
    T *begin() { return data; }
    T *end() { return data + count; }
    const T *begin() const { return data; }
    const T *end() const { return data + count; }
};
static_assert(std::is_trivially_copyable_v<Array<int>>);

template <typename T> void array_reserve(Array<T> &a, s64 wanted) {
    if (wanted <= a.capacity) return;
    s64 capacity = a.capacity * 2 > 8 ? a.capacity * 2 : 8;
    if (capacity < wanted) capacity = wanted;
    T *data = (T *)malloc((size_t)capacity * sizeof(T));
    if (a.count) memcpy((void *)data, (const void *)a.data, (size_t)a.count * sizeof(T));
    free((void *)a.data);
    a.data = data;
    a.capacity = capacity;
}
template <typename T> void array_add(Array<T> &a, const T &v) {
    if (a.count == a.capacity) array_reserve(a, a.count + 1);
    a.data[a.count++] = v;
}
template <typename T> void array_reset(Array<T> &a) { a.count = 0; }
template <typename T> void array_free(Array<T> &a) {
    free((void *)a.data);
    a = {};
}
template <typename T> Array<T> array_copy(const Array<T> &a) {
    Array<T> r;
    array_reserve(r, a.count);
    if (a.count) memcpy((void *)r.data, (const void *)a.data, (size_t)a.count * sizeof(T));
    r.count = a.count;
    return r;
}

// A u64 stored in host order at any alignment (packed file formats).
inline u64 read_u64(const u8 *p) {
    u64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// printf-style formatting into a std::string, for messages assembled before they are logged or shown.
std::string format_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------------
// Reflection. Every record type written as text (entity types, Editor_Persisted_State, Material)
// has a field table; serialisation, reference search and the palette's field listing walk it.
// A field's Type_Info tells what the bytes at `offset` are; nothing else is needed per type.
// ---------------------------------------------------------------------------------------------

enum class Type_Kind : u8 {
    Integer,          // size 1/2/4/8, is_signed
    Float,            // size 4/8
    Bool,
    String,           // std::string
    Struct,           // fields/field_count; plain or not
    Enum,             // stored as an integer of `size`
    Array,            // growable array or view; element type in `element`
    Pointer,
    Type_Tag,         // an entity or asset type tag
    Entity_Reference, // Entity_Reference(T) or Generic_Entity_Reference; `target` names T
    Asset,            // Asset(T) or Generic_Asset; `target` names T
    Brush,            // the brush record of level geometry: its own text encoding
};

enum Field_Note : u32 {
    NOTE_NONE = 0,
    NOTE_DONT_SERIALIZE = 1, // never written; a line naming it is consumed and ignored
    NOTE_OWNED = 2,          // the referenced Transform belongs to this entity
};

struct Field_Info;

struct Type_Info {
    const char *name = "";
    Type_Kind kind = Type_Kind::Struct;
    u32 size = 0;
    bool is_signed = false;             // Integer
    bool is_plain = false;              // Struct: only numbers, bools, strings, enums, plain structs
    const Field_Info *fields = nullptr; // Struct
    u32 field_count = 0;
    const Type_Info *element = nullptr; // Array, Pointer
    u64 target = 0;                     // Entity_Reference: Entity_Type; Asset: Asset_Type (0 = generic)
};

struct Field_Info {
    const char *name = "";
    u32 offset = 0;
    const Type_Info *type = nullptr;
    u32 notes = NOTE_NONE;
};

// type_info_of<T>() returns the descriptor of T. Scalars are defined here; every reflected record
// declares a specialisation next to its field table (REFLECT_STRUCT in the .cpp).
template <typename T> const Type_Info *type_info_of();

template <> const Type_Info *type_info_of<s8>();
template <> const Type_Info *type_info_of<s16>();
template <> const Type_Info *type_info_of<s32>();
template <> const Type_Info *type_info_of<s64>();
template <> const Type_Info *type_info_of<u8>();
template <> const Type_Info *type_info_of<u16>();
template <> const Type_Info *type_info_of<u32>();
template <> const Type_Info *type_info_of<u64>();
template <> const Type_Info *type_info_of<f32>();
template <> const Type_Info *type_info_of<f64>();
template <> const Type_Info *type_info_of<bool>();
template <> const Type_Info *type_info_of<std::string>();
template <> const Type_Info *type_info_of<Vector2>();
template <> const Type_Info *type_info_of<Vector3>();
template <> const Type_Info *type_info_of<Vector4>();
template <> const Type_Info *type_info_of<Quaternion>();
template <> const Type_Info *type_info_of<Color>();
template <> const Type_Info *type_info_of<Matrix4>();
template <> const Type_Info *type_info_of<void *>();

template <typename T> struct Is_Array_Type : std::false_type {};
template <typename T> struct Is_Array_Type<Array<T>> : std::true_type { using Element = T; };
template <typename T> struct Is_Array_Type<std::vector<T>> : std::true_type { using Element = T; };
const Type_Info *array_type_info_of(const Type_Info *element); // interned per element type

// The descriptor a field of type T gets: pointers and enums are described generically, arrays by
// their element, everything else by its own type_info_of specialisation.
template <typename T> const Type_Info *field_type_info() {
    if constexpr (std::is_pointer_v<T>) {
        return type_info_of<void *>();
    } else if constexpr (std::is_enum_v<T>) {
        static const Type_Info info = {"enum", Type_Kind::Enum, (u32)sizeof(T),
                                       std::is_signed_v<std::underlying_type_t<T>>};
        return &info;
    } else if constexpr (Is_Array_Type<T>::value) {
        return array_type_info_of(field_type_info<typename Is_Array_Type<T>::Element>());
    } else {
        return type_info_of<T>();
    }
}

// Field table helpers: FIELD(Record, member, notes) builds one Field_Info; REFLECT_STRUCT defines
// type_info_of<Record>() over a static table, with `plain` telling the text format how to write it.
#define FIELD(Record, member, notes) \
    Field_Info { #member, (u32)offsetof(Record, member), field_type_info<decltype(Record::member)>(), (notes) }
#define REFLECT_STRUCT(Record, plain, ...)                                                          \
    template <> const Type_Info *type_info_of<Record>() {                                           \
        static const Field_Info fields[] = {__VA_ARGS__};                                           \
        static const Type_Info info = {#Record, Type_Kind::Struct, (u32)sizeof(Record), false, plain, \
                                       fields, (u32)(sizeof(fields) / sizeof(fields[0]))};          \
        return &info;                                                                               \
    }

const Field_Info *find_field(const Type_Info *type, std::string_view name);
