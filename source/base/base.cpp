// base: math, the temporary arena, formatting and the scalar type descriptors.

#include "base/base.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>

// ---------------------------------------------------------------------------------------------
// Matrices and quaternions
// ---------------------------------------------------------------------------------------------

Matrix4 operator*(const Matrix4 &a, const Matrix4 &b) {
    // Storage is row-major, m[row * 4 + col]; each result entry is row i of a dotted with column j
    // of b, so applying the product to a column vector applies b first, then a.
    Matrix4 r;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            f32 sum = 0;
            for (int k = 0; k < 4; k++) sum += a.m[i * 4 + k] * b.m[k * 4 + j];
            r.m[i * 4 + j] = sum;
        }
    return r;
}

// Treats v as a column vector: each output component is one row of m dotted with v, which is why
// translations sit in m[3], m[7] and m[11].
Vector4 operator*(const Matrix4 &m, Vector4 v) {
    const f32 *a = m.m;
    return {a[0] * v.x + a[1] * v.y + a[2] * v.z + a[3] * v.w, a[4] * v.x + a[5] * v.y + a[6] * v.z + a[7] * v.w,
            a[8] * v.x + a[9] * v.y + a[10] * v.z + a[11] * v.w,
            a[12] * v.x + a[13] * v.y + a[14] * v.z + a[15] * v.w};
}

Vector3 transform_point(const Matrix4 &m, Vector3 p) {
    Vector4 r = m * Vector4{p.x, p.y, p.z, 1};
    // Perspective divide. A w of exactly 1 skips a needless division, and a w of 0 returns x, y, z
    // undivided instead of dividing by zero.
    if (r.w != 0 && r.w != 1) return {r.x / r.w, r.y / r.w, r.z / r.w};
    return {r.x, r.y, r.z};
}

Vector3 transform_direction(const Matrix4 &m, Vector3 d) {
    // A w of 0 drops the fourth column, so only the upper 3x3 part acts on a direction and
    // translation is ignored.
    Vector4 r = m * Vector4{d.x, d.y, d.z, 0};
    return {r.x, r.y, r.z};
}

Matrix4 transpose(const Matrix4 &m) {
    Matrix4 r;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) r.m[i * 4 + j] = m.m[j * 4 + i];
    return r;
}

Matrix4 inverse(const Matrix4 &mat) {
    const f32 *m = mat.m;
    f32 inv[16];
    // Each inv entry is a signed 3x3 cofactor taken in transposed position, so inv holds the
    // adjugate; dividing it by the determinant gives the inverse.
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Expands the determinant along m's first row, reusing the cofactors already computed in
    // inv[0], inv[4], inv[8] and inv[12].
    f32 det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Only an exactly zero determinant is caught; it returns a default Matrix4 instead of dividing
    // by zero.
    if (det == 0) return Matrix4{};
    Matrix4 r;
    for (int i = 0; i < 16; i++) r.m[i] = inv[i] / det;
    return r;
}

Matrix4 make_translation(Vector3 t) {
    // Relies on Matrix4's default value for every entry it does not write, and sets only the
    // translation column.
    Matrix4 r;
    r.m[3] = t.x;
    r.m[7] = t.y;
    r.m[11] = t.z;
    return r;
}

Matrix4 make_scale(Vector3 s) {
    Matrix4 r;
    r.m[0] = s.x;
    r.m[5] = s.y;
    r.m[10] = s.z;
    return r;
}

Matrix4 make_rotation(Quaternion q) {
    f32 x = q.x, y = q.y, z = q.z, w = q.w;
    Matrix4 r;
    // The rotation matrix of q for column vectors, valid for a unit quaternion, matching what
    // rotate() does with the same q.
    r.m[0] = 1 - 2 * (y * y + z * z);
    r.m[1] = 2 * (x * y - z * w);
    r.m[2] = 2 * (x * z + y * w);
    r.m[4] = 2 * (x * y + z * w);
    r.m[5] = 1 - 2 * (x * x + z * z);
    r.m[6] = 2 * (y * z - x * w);
    r.m[8] = 2 * (x * z - y * w);
    r.m[9] = 2 * (y * z + x * w);
    r.m[10] = 1 - 2 * (x * x + y * y);
    return r;
}

Matrix4 make_perspective(f32 fov_y, f32 aspect, f32 near_z, f32 far_z) {
    f32 f = 1.0f / tanf(fov_y * 0.5f);
    Matrix4 r;
    // Cleared first: every entry not set below, m[15] included, must be zero so that the output w
    // becomes -z.
    memset(r.m, 0, sizeof(r.m));
    r.m[0] = f / aspect;
    r.m[5] = -f; // Vulkan's clip space has y downward
    // Maps view depth to 0..1. For z = -near: z_clip = -near*far/(near-far) + near*far/(near-far)
    // = 0 with w = near. For z = -far: z_clip = far and w = far, so depth 1.
    r.m[10] = far_z / (near_z - far_z);
    r.m[11] = near_z * far_z / (near_z - far_z);
    r.m[14] = -1;
    return r;
}

Matrix4 make_orthographic(f32 l, f32 r_, f32 b, f32 t, f32 n, f32 f) {
    Matrix4 r;
    r.m[0] = 2 / (r_ - l);
    r.m[3] = -(r_ + l) / (r_ - l);
    r.m[5] = 2 / (t - b);
    r.m[7] = -(t + b) / (t - b);
    // View z from -n to -f also lands on 0..1 here: z = -n gives -n/(n-f) + n/(n-f) = 0. Unlike
    // make_perspective, y keeps its sign.
    r.m[10] = 1 / (n - f);
    r.m[11] = n / (n - f);
    return r;
}

Matrix4 make_look_at(Vector3 eye, Vector3 target, Vector3 up) {
    // Right-handed view: the camera looks down -Z in view space.
    Vector3 f = normalize(target - eye);
    // up must not be parallel to target - eye, or this cross product is zero and the basis breaks
    // down.
    Vector3 s = normalize(cross(f, up));
    Vector3 u = cross(s, f);
    Matrix4 r;
    // The rows are the right, up and negated forward axes, and each fourth column entry is minus
    // that row dotted with eye, so eye maps to the view-space origin.
    r.m[0] = s.x, r.m[1] = s.y, r.m[2] = s.z, r.m[3] = -dot(s, eye);
    r.m[4] = u.x, r.m[5] = u.y, r.m[6] = u.z, r.m[7] = -dot(u, eye);
    r.m[8] = -f.x, r.m[9] = -f.y, r.m[10] = -f.z, r.m[11] = dot(f, eye);
    return r;
}

Quaternion operator*(Quaternion a, Quaternion b) {
    // Hamilton product with w stored last; with rotate(), a * b rotates by b first, then by a.
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quaternion quaternion_from_axis_angle(Vector3 axis, f32 radians_) {
    Vector3 n = normalize(axis);
    f32 s = sinf(radians_ * 0.5f);
    return {n.x * s, n.y * s, n.z * s, cosf(radians_ * 0.5f)};
}

Quaternion normalize(Quaternion q) {
    f32 l = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (l == 0) return {};
    return {q.x / l, q.y / l, q.z / l, q.w / l};
}

Vector3 rotate(Quaternion q, Vector3 v) {
    // Computes v + 2w(u × v) + 2u × (u × v), with t holding 2(u × v). This equals the rotation
    // only for a unit q, and nothing here normalizes it.
    Vector3 u = {q.x, q.y, q.z};
    Vector3 t = cross(u, v) * 2.0f;
    return v + t * q.w + cross(u, t);
}

// The standard sRGB decoding curve. The Color overload below applies it to r, g and b only, and
// passes alpha through unchanged.
f32 srgb_to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

Color srgb_to_linear(Color c) { return {srgb_to_linear(c.r), srgb_to_linear(c.g), srgb_to_linear(c.b), c.a}; }

// ---------------------------------------------------------------------------------------------
// Temporary storage
// ---------------------------------------------------------------------------------------------

static constexpr u64 MAIN_TEMPORARY_SIZE = 8 * 1024 * 1024;
// Per thread: each thread gets its own default block and its own pointer to whichever storage is
// current.
static thread_local Temporary_Storage default_storage;
static thread_local Temporary_Storage *current_storage = nullptr;

Temporary_Storage *thread_temporary_storage() {
    if (!current_storage) {
        // With no storage set, falls back to the default. Its 8 MiB is malloc'd on first use only
        // and kept for the thread's life.
        current_storage = &default_storage;
        if (!default_storage.data) {
            default_storage.data = (u8 *)malloc(MAIN_TEMPORARY_SIZE);
            default_storage.size = MAIN_TEMPORARY_SIZE;
        }
    }
    return current_storage;
}

// Passing null makes the next call fall back to the thread's default storage.
void set_thread_temporary_storage(Temporary_Storage *storage) { current_storage = storage; }

void *temporary_alloc(u64 bytes, u64 alignment) {
    Temporary_Storage *t = thread_temporary_storage();
    // Rounds up to the alignment, which must be a power of two for this mask: occupied 10 with
    // alignment 8 gives start 16.
    u64 start = (t->occupied + alignment - 1) & ~(alignment - 1);
    if (start + bytes <= t->size) {
        t->occupied = start + bytes;
        if (t->occupied > t->high_water_mark) t->high_water_mark = t->occupied;
        return t->data + start;
    }
    if (!t->overflow_reported) {
        // Reported once per storage; nothing here clears the flag, so later overflows stay silent.
        t->overflow_reported = true;
        fprintf(stderr, "temporary storage of %llu bytes overflowed; falling back to the heap\n",
                (unsigned long long)t->size);
    }
    // Each overflow block starts with the link to the previous one.
    void **block = (void **)malloc(sizeof(void *) + alignment + bytes);
    block[0] = t->overflow_chain;
    t->overflow_chain = block;
    u64 address = ((u64)(block + 1) + alignment - 1) & ~(alignment - 1);
    return (void *)address;
}

void reset_temporary_storage() {
    Temporary_Storage *t = thread_temporary_storage();
    // Everything handed out since the last reset becomes invalid. high_water_mark is not cleared,
    // so peak use stays visible.
    t->occupied = 0;
    while (t->overflow_chain) {
        void **block = (void **)t->overflow_chain;
        t->overflow_chain = block[0];
        free(block);
    }
}

std::string format_string(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It works on a copy because a va_list is consumed once it is
    // used.
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    // A negative n (format error) or zero leaves the result empty.
    if (n > 0) {
        text.resize((size_t)n);
        // Passing n + 1 lets vsnprintf write its terminator into the slot std::string keeps past
        // size().
        vsnprintf(text.data(), (size_t)n + 1, fmt, args);
    }
    va_end(args);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Scalar and math type descriptors
// ---------------------------------------------------------------------------------------------

#define SCALAR_INFO(T, kind, is_signed)                                                  \
    template <> const Type_Info *type_info_of<T>() {                                     \
        static const Type_Info info = {#T, Type_Kind::kind, (u32)sizeof(T), is_signed};  \
        return &info;                                                                    \
    }
// Each type has one static descriptor, so Type_Info pointers can be compared for identity. f32 and
// f64 are marked signed, and bool is not.
SCALAR_INFO(s8, Integer, true)
SCALAR_INFO(s16, Integer, true)
SCALAR_INFO(s32, Integer, true)
SCALAR_INFO(s64, Integer, true)
SCALAR_INFO(u8, Integer, false)
SCALAR_INFO(u16, Integer, false)
SCALAR_INFO(u32, Integer, false)
SCALAR_INFO(u64, Integer, false)
SCALAR_INFO(f32, Float, true)
SCALAR_INFO(f64, Float, true)
SCALAR_INFO(bool, Bool, false)
#undef SCALAR_INFO

template <> const Type_Info *type_info_of<std::string>() {
    static const Type_Info info = {"string", Type_Kind::String, (u32)sizeof(std::string)};
    return &info;
}

template <> const Type_Info *type_info_of<void *>() {
    static const Type_Info info = {"pointer", Type_Kind::Pointer, (u32)sizeof(void *)};
    return &info;
}

REFLECT_STRUCT(Vector2, true, FIELD(Vector2, x, 0), FIELD(Vector2, y, 0))
REFLECT_STRUCT(Vector3, true, FIELD(Vector3, x, 0), FIELD(Vector3, y, 0), FIELD(Vector3, z, 0))
REFLECT_STRUCT(Vector4, true, FIELD(Vector4, x, 0), FIELD(Vector4, y, 0), FIELD(Vector4, z, 0), FIELD(Vector4, w, 0))
REFLECT_STRUCT(Quaternion, true, FIELD(Quaternion, x, 0), FIELD(Quaternion, y, 0), FIELD(Quaternion, z, 0),
               FIELD(Quaternion, w, 0))
REFLECT_STRUCT(Color, true, FIELD(Color, r, 0), FIELD(Color, g, 0), FIELD(Color, b, 0), FIELD(Color, a, 0))

template <> const Type_Info *type_info_of<Matrix4>() {
    static const Type_Info info = {"Matrix4", Type_Kind::Struct, (u32)sizeof(Matrix4), false, false};
    return &info;
}

// One array descriptor exists per element type; it is created on first request and cached. The
// mutex lets any thread call this.
const Type_Info *array_type_info_of(const Type_Info *element) {
    static std::mutex mutex;
    static std::unordered_map<const Type_Info *, Type_Info> infos;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = infos.find(element);
    if (it == infos.end()) {
        Type_Info info = {"array", Type_Kind::Array, 0};
        info.element = element;
        it = infos.emplace(element, info).first;
    }
    // The returned pointer stays valid after later insertions, because unordered_map does not move
    // its elements on rehash.
    return &it->second;
}

const Field_Info *find_field(const Type_Info *type, std::string_view name) {
    // Linear search by name. A null type or no match gives null, and when names repeat, the first
    // field wins.
    if (!type) return nullptr;
    for (u32 i = 0; i < type->field_count; i++)
        if (name == type->fields[i].name) return &type->fields[i];
    return nullptr;
}
