// level: level files, brush geometry and the brush ray test.

#include "world/level.h"

#include <algorithm>
#include <chrono>

#include "assets/resources.h"
#include "core/log.h"
#include "core/notifications.h"

Level_State level_state;

std::string &loaded_level_name() {
    static std::string own = "testing";
    return level_state.loaded_level ? *level_state.loaded_level : own;
}

// ---------------------------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------------------------

bool is_valid_level_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || is_level_staging_name(name)) return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

bool save_level_to_directory(const std::string &directory) {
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

std::string level_file_name(std::string_view name, u64 id, u64 gen) {
    return format_string("levels/%.*s/%llu_%llu.txt", (int)name.size(), name.data(), (unsigned long long)id,
                         (unsigned long long)gen);
}

// Every file the save would write must keep a packed name the next build accepts.
static bool packed_names_fit(const std::string &name) {
    if (name.size() > LEVEL_NAME_MAX) {
        log_error("Can't save the level \"%s\": level names are at most %llu bytes long, so that every file's packed "
                  "name (levels/<name>/<id>_<gen>.txt) fits in %llu bytes",
                  name.c_str(), (unsigned long long)LEVEL_NAME_MAX, (unsigned long long)RESOURCE_NAME_MAX);
        return false;
    }
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 i = 0; i < slots.size(); i++) {
        if (!slots[i].occupied) continue;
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
    return save_level_to_directory(resource_directory() + "levels/" + name);
}

bool load_level_from_files(std::string_view name, const std::vector<Serialized_Entity> &files) {
    loaded_level_name() = std::string(name);
    std::vector<Slot> slots = read_entity_files(files);
    free_level_memory(); // the previous entities' brushes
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
        if (file.found) e.data.assign((const char *)file.bytes.data(), file.bytes.size());
        files.push_back(std::move(e));
    }
    return load_level_from_files(name, files);
}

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

// ---------------------------------------------------------------------------------------------
// Brush geometry
// ---------------------------------------------------------------------------------------------

Brush make_box_brush(f32 s) {
    f32 h = s / 2;
    // Each normal is the negated direction from the centre to the face, so zeros carry a sign.
    const Plane planes[6] = {
        {{s, h, h}, -Vector3{1, 0, 0}}, {{0, h, h}, -Vector3{-1, 0, 0}}, {{h, s, h}, -Vector3{0, 1, 0}},
        {{h, 0, h}, -Vector3{0, -1, 0}}, {{h, h, s}, -Vector3{0, 0, 1}}, {{h, h, 0}, -Vector3{0, 0, -1}},
    };
    Brush brush;
    for (const Plane &p : planes) {
        array_add(brush.planes, p);
        array_add(brush.colors, BRUSH_DEFAULT_COLOR);
    }
    return brush;
}

static bool intersect_three_planes(const Plane &a, const Plane &b, const Plane &c, Vector3 *point) {
    Vector3 n1 = a.normal, n2 = b.normal, n3 = c.normal;
    f32 det = dot(n1, cross(n2, n3));
    if (std::fabs(det) < BRUSH_EPSILON) return false;
    f32 d1 = dot(n1, a.position), d2 = dot(n2, b.position), d3 = dot(n3, c.position);
    *point = (d1 * cross(n2, n3) + d2 * cross(n3, n1) + d3 * cross(n1, n2)) / det;
    return true;
}

static f32 corner_angle(const Sort_Data &s, Vector3 v) {
    Vector3 r = v - s.average_center;
    f32 angle = std::atan2(dot(s.plane.normal, cross(s.sort_axis, r)), dot(s.sort_axis, r));
    return std::isnan(angle) ? -INFINITY : angle;
}

// Cache arrays are reused across rebuilds. A game run works on its own copies of the brushes
// (take_entity_snapshot), so the snapshot's caches are never touched here.
static void begin_cache_rebuild(Brush_Cache &cache, s64 plane_count) {
    array_reset(cache.vertices);
    array_reset(cache.temp_vertex_buffer);
    array_reset(cache.temp_index_buffer);
    for (s64 i = plane_count; i < cache.plane_vertices.count; i++) array_free(cache.plane_vertices[i]);
    if (cache.plane_vertices.count > plane_count) cache.plane_vertices.count = plane_count;
    while (cache.plane_vertices.count < plane_count) array_add(cache.plane_vertices, Array<u32>{});
    for (Array<u32> &list : cache.plane_vertices) array_reset(list);
}

// The faces are found by clipping: a square far larger than any level on each plane, cut by
// every other plane, leaves exactly that plane's face of the solid. The work grows with
// planes^2 x corners of a face, where trying every triple of planes grew with planes^3 and
// kept intersections outside the solid as corners. Clipping runs in f64 and only decides which
// planes meet at a corner; the corner itself is the three-plane intersection of those planes.
namespace {

struct D3 {
    f64 x = 0, y = 0, z = 0;
};
D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 operator*(D3 a, f64 s) { return {a.x * s, a.y * s, a.z * s}; }
f64 dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
D3 to_d3(Vector3 v) { return {v.x, v.y, v.z}; }

struct Clip_Plane {
    D3 normal; // unit
    f64 offset = 0; // dot(normal, a point on the plane)
    bool usable = false; // finite, with a normal that has a direction
};

// A point of a face while it is clipped; `edge` is the plane along which the boundary leaves it
// towards the next point (-1: an edge of the starting square, where the face is open).
struct Clip_Point {
    D3 p;
    s32 edge = -1;
};

// A corner found on a face: the three planes that meet there, smallest index first.
struct Face_Corner {
    s32 planes[3];
    D3 point;
    s32 distinct = -1; // index of its plane triple among the distinct ones
};

constexpr f64 CLIP_EPSILON = 1e-6; // on the plane counts as inside: a plane through a corner adds none

void clip_polygon(std::vector<Clip_Point> &polygon, std::vector<Clip_Point> &out, const Clip_Plane &plane, s32 index) {
    out.clear();
    size_t m = polygon.size();
    for (size_t i = 0; i < m; i++) {
        const Clip_Point &a = polygon[i], &b = polygon[(i + 1) % m];
        f64 da = dot(plane.normal, a.p) - plane.offset, db = dot(plane.normal, b.p) - plane.offset;
        bool a_in = da >= -CLIP_EPSILON, b_in = db >= -CLIP_EPSILON;
        if (a_in) out.push_back(a);
        if (a_in != b_in) {
            f64 t = std::clamp(da / (da - db), 0.0, 1.0);
            out.push_back({a.p + (b.p - a.p) * t, a_in ? index : a.edge});
        }
    }
    polygon.swap(out);
}

} // namespace

void rebuild_brush_cache(Brush &brush) {
    if (!brush.is_dirty) return;
    brush.is_dirty = false;
    invalidate_brush_broad_phase();
    Brush_Cache &cache = brush.cache;
    const s64 n = brush.planes.count;
    begin_cache_rebuild(cache, n);
    s64 built = n;
    if (n > BRUSH_MAX_PLANES) {
        log_error("A brush has %lld planes, more than the %lld a brush may have; only the first %lld are built.",
                  (long long)n, (long long)BRUSH_MAX_PLANES, (long long)BRUSH_MAX_PLANES);
        built = BRUSH_MAX_PLANES;
    }

    std::vector<Clip_Plane> planes((size_t)built);
    f64 extent = 0;
    for (s64 i = 0; i < built; i++) {
        D3 normal = to_d3(brush.planes[i].normal), position = to_d3(brush.planes[i].position);
        f64 length = std::sqrt(dot(normal, normal));
        Clip_Plane &c = planes[(size_t)i];
        c.usable = std::isfinite(length) && length > 1e-9 && std::isfinite(dot(position, position));
        if (!c.usable) continue;
        c.normal = normal * (1 / length);
        c.offset = dot(c.normal, position);
        extent = std::max({extent, std::fabs(position.x), std::fabs(position.y), std::fabs(position.z)});
    }
    const f64 half_size = 1e6 + 1e3 * extent;

    // Each face as a cycle of corners, in the starting square's turning sense.
    std::vector<Face_Corner> corners;
    std::vector<size_t> face_start((size_t)built + 1, 0);
    std::vector<Clip_Point> polygon, scratch;
    for (s64 p = 0; p < built; p++) {
        face_start[(size_t)p] = corners.size();
        const Clip_Plane &face = planes[(size_t)p];
        if (!face.usable) continue;
        D3 helper = std::fabs(face.normal.x) < 0.9 ? D3{1, 0, 0} : D3{0, 1, 0};
        D3 u = cross(face.normal, helper);
        u = u * (1 / std::sqrt(dot(u, u)));
        D3 v = cross(face.normal, u);
        D3 center = face.normal * face.offset;
        polygon = {{center - u * half_size - v * half_size}, {center + u * half_size - v * half_size},
                   {center + u * half_size + v * half_size}, {center - u * half_size + v * half_size}};
        for (s64 q = 0; q < built && !polygon.empty(); q++)
            if (q != p && planes[(size_t)q].usable) clip_polygon(polygon, scratch, planes[(size_t)q], (s32)q);
        for (size_t i = 0; i < polygon.size(); i++) {
            s32 in = polygon[(i + polygon.size() - 1) % polygon.size()].edge, out = polygon[i].edge;
            if (in < 0 || out < 0 || in == out) continue; // an open face has no corner there
            Face_Corner c;
            c.planes[0] = (s32)p, c.planes[1] = in, c.planes[2] = out;
            std::sort(c.planes, c.planes + 3);
            c.point = polygon[i].p;
            corners.push_back(c);
        }
    }
    face_start[(size_t)built] = corners.size();

    // One vertex per corner of the solid, in the order of the planes that meet there (the order
    // a walk over plane triples finds them in); corners within BRUSH_EPSILON of each other, where
    // more than three planes meet, are one vertex.
    std::vector<u32> by_planes(corners.size());
    for (u32 i = 0; i < by_planes.size(); i++) by_planes[i] = i;
    auto plane_order = [&](u32 a, u32 b) {
        return std::lexicographical_compare(corners[a].planes, corners[a].planes + 3, corners[b].planes, corners[b].planes + 3);
    };
    std::sort(by_planes.begin(), by_planes.end(), plane_order);
    std::vector<Vector3> points;   // per distinct plane triple, in triple order
    for (size_t i = 0; i < by_planes.size(); i++) {
        Face_Corner &c = corners[by_planes[i]];
        if (i > 0 && !plane_order(by_planes[i - 1], by_planes[i])) {
            c.distinct = corners[by_planes[i - 1]].distinct; // the same triple seen from another face
            continue;
        }
        Vector3 point;
        if (!intersect_three_planes(brush.planes[c.planes[0]], brush.planes[c.planes[1]], brush.planes[c.planes[2]], &point))
            point = {(f32)c.point.x, (f32)c.point.y, (f32)c.point.z}; // nearly parallel: the clipped point
        c.distinct = (s32)points.size();
        points.push_back(point);
    }
    // Weld: a sweep along x, joining points close in all three axes to the earliest of them.
    std::vector<s32> root(points.size());
    for (size_t i = 0; i < root.size(); i++) root[i] = (s32)i;
    auto find = [&](s32 i) {
        while (root[(size_t)i] != i) i = root[(size_t)i] = root[(size_t)root[(size_t)i]];
        return i;
    };
    std::vector<s32> by_x(points.size());
    for (size_t i = 0; i < by_x.size(); i++) by_x[i] = (s32)i;
    std::sort(by_x.begin(), by_x.end(), [&](s32 a, s32 b) { return points[(size_t)a].x < points[(size_t)b].x; });
    for (size_t i = 0; i < by_x.size(); i++) {
        const Vector3 a = points[(size_t)by_x[i]];
        for (size_t j = i + 1; j < by_x.size() && points[(size_t)by_x[j]].x - a.x <= BRUSH_EPSILON; j++) {
            const Vector3 b = points[(size_t)by_x[j]];
            if (std::fabs(b.y - a.y) > BRUSH_EPSILON || std::fabs(b.z - a.z) > BRUSH_EPSILON) continue;
            s32 ra = find(by_x[i]), rb = find(by_x[j]);
            if (ra != rb) root[(size_t)std::max(ra, rb)] = std::min(ra, rb);
        }
    }
    std::vector<s32> vertex_of(points.size(), -1);
    for (size_t i = 0; i < points.size(); i++) {
        s32 r = find((s32)i);
        if (vertex_of[(size_t)r] < 0) {
            vertex_of[(size_t)r] = (s32)cache.vertices.count;
            array_add(cache.vertices, points[(size_t)r]);
        }
        vertex_of[i] = vertex_of[(size_t)r];
    }

    Vector3 center;
    for (const Vector3 &v : cache.vertices) center += v;
    if (cache.vertices.count) center = center / (f32)cache.vertices.count;

    std::vector<u32> ring;
    std::vector<f32> angles;
    for (s64 p = 0; p < built; p++) {
        ring.clear();
        for (size_t i = face_start[(size_t)p]; i < face_start[(size_t)p + 1]; i++) {
            u32 vertex = (u32)vertex_of[(size_t)corners[i].distinct];
            if (ring.empty() || ring.back() != vertex) ring.push_back(vertex);
        }
        while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
        if (ring.empty()) continue;

        // Turning and starting corner as the corner sort around the brush's centre has them: the
        // ring turns clockwise seen from inside the solid (triangles face outwards), and starts at
        // the corner of the largest sort angle.
        const Plane &plane = brush.planes[p];
        Sort_Data sort;
        sort.points = &cache.vertices;
        sort.plane = plane;
        sort.average_center = center;
        Vector3 d = normalize(cache.vertices[*std::min_element(ring.begin(), ring.end())] - center);
        sort.sort_axis = {-d.z, 0, d.x}; // d x (0, 1, 0)
        std::reverse(ring.begin(), ring.end());
        angles.resize(ring.size());
        for (size_t i = 0; i < ring.size(); i++) angles[i] = corner_angle(sort, cache.vertices[ring[i]]);
        std::rotate(ring.begin(), ring.begin() + (std::max_element(angles.begin(), angles.end()) - angles.begin()), ring.end());

        Array<u32> &list = cache.plane_vertices[p];
        for (u32 vertex : ring) array_add(list, vertex);
        Color c = p < brush.colors.count ? brush.colors[p] : Color{1, 1, 1, 1};
        for (s64 m = 2; m < list.count; m++) {
            const u32 triangle[3] = {list[0], list[m - 1], list[m]};
            for (u32 corner : triangle) {
                Vertex vertex;
                vertex.position = cache.vertices[corner];
                vertex.normal = plane.normal;
                vertex.color = {c.r, c.g, c.b, c.a};
                array_add(cache.temp_index_buffer, (u32)cache.temp_vertex_buffer.count);
                array_add(cache.temp_vertex_buffer, vertex);
            }
        }
    }

    // The bounds always contain the local origin as well as the corners.
    brush.aabb = AABB{};
    for (const Vector3 &v : cache.vertices) {
        brush.aabb.min = vmin(brush.aabb.min, v);
        brush.aabb.max = vmax(brush.aabb.max, v);
    }
    // The uploader releases the mesh it replaces; a borrowed one is not ours to release.
    if (cache.mesh_is_shared) {
        cache.mesh = Mesh{};
        cache.mesh_is_shared = false;
    }
    upload_brush_mesh(brush);
}


void free_level_memory() {
    if (entity_store.has_snapshot) return;
    for (Slot &slot : entity_store.entity_slots)
        if (slot.data.type == Entity_Type::Brush_Entity) free_brush(slot.data.payload.brush.brush);
}

void upload_brush_mesh(Brush &brush) {
    if (brush_gpu_hooks.upload_brush_mesh) brush_gpu_hooks.upload_brush_mesh(brush);
}

// ---------------------------------------------------------------------------------------------
// Ray test
// ---------------------------------------------------------------------------------------------

// Slab test in brush-local space. An axis the ray runs along exactly on a face (0 / 0) gives no
// answer; it is left out instead of rejecting the brush.
static bool ray_may_hit_box(Vector3 o, Vector3 d, const AABB &box, f32 max_distance) {
    const f32 origin[3] = {o.x, o.y, o.z}, direction[3] = {d.x, d.y, d.z};
    const f32 lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
    f32 t_near = -INFINITY, t_far = INFINITY;
    for (int axis = 0; axis < 3; axis++) {
        f32 t1 = (lo[axis] - origin[axis]) / direction[axis];
        f32 t2 = (hi[axis] - origin[axis]) / direction[axis];
        if (std::isnan(t1) || std::isnan(t2)) continue;
        t_near = std::max(t_near, std::min(t1, t2));
        t_far = std::min(t_far, std::max(t1, t2));
    }
    return !(t_near > t_far || t_near >= max_distance);
}

// Winding test: the signed angles the polygon's edges subtend at x sum to +-2 pi inside, 0 outside.
static bool point_in_polygon(Vector3 x, Vector3 normal, const Vector3 *polygon, s64 count) {
    if (count == 0) return false;
    f32 sum = 0;
    for (s64 i = 0; i < count; i++) {
        Vector3 a = polygon[i] - x;
        Vector3 b = polygon[(i + 1) % count] - x;
        sum += std::atan2(dot(normal, cross(b, a)), dot(a, b));
    }
    return std::fabs(sum) >= BRUSH_WINDING_THRESHOLD;
}

// The inverse of M = T(p) x R as R^-1 (x - p): a 3 x 3 inverse instead of a general 4 x 4 one,
// the ray test's main cost per brush. Singular R (a zero quaternion) maps to the identity.
struct Local_Frame {
    f32 m[9];
};

static Local_Frame inverse_rotation(const Matrix4 &r) {
    const f32 a = r.m[0], b = r.m[1], c = r.m[2], d = r.m[4], e = r.m[5], f = r.m[6], g = r.m[8], h = r.m[9],
              i = r.m[10];
    f32 A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    f32 det = a * A + b * B + c * C;
    if (det == 0) return {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    f32 s = 1 / det;
    return {{A * s, -(b * i - c * h) * s, (b * f - c * e) * s, B * s, (a * i - c * g) * s, -(a * f - c * d) * s,
             C * s, -(a * h - b * g) * s, (a * e - b * d) * s}};
}

static Vector3 to_local(const Local_Frame &l, Vector3 v) {
    return {l.m[0] * v.x + l.m[1] * v.y + l.m[2] * v.z, l.m[3] * v.x + l.m[4] * v.y + l.m[5] * v.z,
            l.m[6] * v.x + l.m[7] * v.y + l.m[8] * v.z};
}

// The exact test of one brush, shared by the brute force and the broad phase so both give the
// same hits in the same order.
static void raycast_brush(const Brush_Entity &entity, Vector3 origin, Vector3 direction, f32 max_distance,
                          Raycast_Hits &hits) {
    const Transform *transform = get_entity(entity.transform);
    if (!transform) return;
    const Brush &brush = entity.brush;
    Matrix4 rotation = make_rotation(transform->rotation);
    Local_Frame local = inverse_rotation(rotation);
    if (!ray_may_hit_box(to_local(local, origin - transform->position), to_local(local, direction), brush.aabb,
                         max_distance))
        return;
    Matrix4 m = make_translation(transform->position) * rotation;

    Vector3 small_polygon[32];
    s64 planes = std::min(brush.planes.count, brush.cache.plane_vertices.count);
    for (s64 p = 0; p < planes; p++) {
        const Array<u32> &list = brush.cache.plane_vertices[p];
        if (list.count == 0) continue;
        Vector3 position = transform_point(m, brush.planes[p].position);
        Vector3 normal = normalize(transform_direction(m, brush.planes[p].normal));
        f32 denom = dot(normal, direction);
        if (std::fabs(denom) <= BRUSH_RAY_PARALLEL_THRESHOLD) continue;
        f32 t = dot(position - origin, normal) / denom;
        if (!(t >= 0 && t <= max_distance)) continue;

        Vector3 *polygon = list.count <= 32 ? small_polygon
                                            : (Vector3 *)temporary_alloc((u64)list.count * sizeof(Vector3));
        s64 count = 0;
        for (u32 index : list)
            if ((s64)index < brush.cache.vertices.count) polygon[count++] = transform_point(m, brush.cache.vertices[index]);
        Vector3 point = origin + direction * t;
        if (point_in_polygon(point, normal, polygon, count)) hits.results.push_back({point, normal, t});
    }
}

Raycast_Hits raycast_brushes_brute_force(Vector3 origin, Vector3 direction, f32 max_distance) {
    Raycast_Hits hits;
    for (const Slot &slot : entity_store.entity_slots)
        if (slot.occupied && slot.data.type == Entity_Type::Brush_Entity)
            raycast_brush(slot.data.payload.brush, origin, direction, max_distance, hits);
    hits.hit = !hits.results.empty();
    return hits;
}

// ---------------------------------------------------------------------------------------------
// Broad phase: a bounding-volume tree over the brushes' world bounds. Built by
// prepare_brushes_for_collision from the store as it is then; any change of the store's brushes
// (creation, destruction, a rebuilt cache, a moved transform, a load or snapshot) makes it
// unusable until the next prepare, and the ray test falls back to testing every brush.
// ---------------------------------------------------------------------------------------------

struct Broad_Phase_Entry {
    u64 slot = 0;
    u64 gen = 0;
    Vector3 position;
    Quaternion rotation;
    AABB local;
    AABB world;
};

struct Broad_Phase_Node {
    AABB box;
    u32 first = 0; // leaf: first index into `order`; inner: the left child
    u32 count = 0; // leaf: number of entries; 0 marks an inner node
    u32 right = 0; // inner: the right child
};

struct Brush_Broad_Phase {
    std::vector<Broad_Phase_Entry> entries; // store order
    std::vector<u32> order;                 // entry indices, grouped by leaf
    std::vector<Broad_Phase_Node> nodes;
    u64 brush_version = 0; // the store's brush_version the tree was checked against
    bool valid = false;
};
static Brush_Broad_Phase broad_phase;

void invalidate_brush_broad_phase() { entity_store.brush_version++; }

static bool same_bounds(const AABB &a, const AABB &b) { return a.min == b.min && a.max == b.max; }
static bool same_rotation(Quaternion a, Quaternion b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// The corners of the local bounds, turned and moved exactly as the ray test turns the brush,
// then widened by a margin that covers the test's rounding.
static AABB world_bounds(const AABB &local, const Transform &transform) {
    Matrix4 m = make_translation(transform.position) * make_rotation(transform.rotation);
    AABB box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    for (int i = 0; i < 8; i++) {
        Vector3 corner = {(i & 1) ? local.max.x : local.min.x, (i & 2) ? local.max.y : local.min.y,
                          (i & 4) ? local.max.z : local.min.z};
        Vector3 p = transform_point(m, corner);
        box.min = vmin(box.min, p);
        box.max = vmax(box.max, p);
    }
    f32 extent = std::max({std::fabs(box.min.x), std::fabs(box.min.y), std::fabs(box.min.z), std::fabs(box.max.x),
                           std::fabs(box.max.y), std::fabs(box.max.z)});
    f32 margin = 1e-3f + extent * 1e-5f;
    box.min -= Vector3{margin, margin, margin};
    box.max += Vector3{margin, margin, margin};
    return box;
}

static f32 axis_of(Vector3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

static u32 build_node(u32 first, u32 count) {
    u32 index = (u32)broad_phase.nodes.size();
    broad_phase.nodes.push_back({});
    AABB box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    AABB centres = box;
    for (u32 i = first; i < first + count; i++) {
        const AABB &w = broad_phase.entries[broad_phase.order[i]].world;
        box.min = vmin(box.min, w.min);
        box.max = vmax(box.max, w.max);
        Vector3 c = (w.min + w.max) * 0.5f;
        centres.min = vmin(centres.min, c);
        centres.max = vmax(centres.max, c);
    }
    broad_phase.nodes[index].box = box;
    if (count <= 4) {
        broad_phase.nodes[index].first = first;
        broad_phase.nodes[index].count = count;
        return index;
    }
    Vector3 size = centres.max - centres.min;
    int axis = size.x >= size.y && size.x >= size.z ? 0 : size.y >= size.z ? 1 : 2;
    u32 half = count / 2;
    auto begin = broad_phase.order.begin() + first;
    std::nth_element(begin, begin + half, begin + count, [&](u32 a, u32 b) {
        const AABB &wa = broad_phase.entries[a].world, &wb = broad_phase.entries[b].world;
        return axis_of(wa.min + wa.max, axis) < axis_of(wb.min + wb.max, axis);
    });
    u32 left = build_node(first, half);
    u32 right = build_node(first + half, count - half);
    broad_phase.nodes[index].first = left;
    broad_phase.nodes[index].count = 0;
    broad_phase.nodes[index].right = right;
    return index;
}

static void rebuild_broad_phase() {
    broad_phase.entries.clear();
    broad_phase.order.clear();
    broad_phase.nodes.clear();
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 i = 0; i < slots.size(); i++) {
        const Slot &slot = slots[i];
        if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) continue;
        const Brush_Entity &entity = slot.data.payload.brush;
        const Transform *t = get_entity(entity.transform);
        if (!t) continue; // the ray test skips it as well
        broad_phase.entries.push_back({i, slot.gen, t->position, t->rotation, entity.brush.aabb,
                                       world_bounds(entity.brush.aabb, *t)});
    }
    for (u32 i = 0; i < broad_phase.entries.size(); i++) broad_phase.order.push_back(i);
    if (!broad_phase.entries.empty()) build_node(0, (u32)broad_phase.entries.size());
    broad_phase.valid = true;
}

// True when the tree still describes the store: the same brushes in the same slots, with the
// same transforms and bounds.
static bool broad_phase_matches_store() {
    const std::vector<Slot> &slots = entity_store.entity_slots;
    size_t k = 0;
    for (u64 i = 0; i < slots.size(); i++) {
        const Slot &slot = slots[i];
        if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) continue;
        const Brush_Entity &entity = slot.data.payload.brush;
        const Transform *t = get_entity(entity.transform);
        if (!t) continue;
        if (k >= broad_phase.entries.size()) return false;
        const Broad_Phase_Entry &e = broad_phase.entries[k++];
        if (e.slot != i || e.gen != slot.gen || !(e.position == t->position) || !same_rotation(e.rotation, t->rotation) ||
            !same_bounds(e.local, entity.brush.aabb))
            return false;
    }
    return k == broad_phase.entries.size();
}

void prepare_brushes_for_collision() {
    for (Slot &slot : entity_store.entity_slots)
        if (slot.occupied && slot.data.type == Entity_Type::Brush_Entity && slot.data.payload.brush.brush.is_dirty)
            rebuild_brush_cache(slot.data.payload.brush.brush);
    if (!broad_phase_matches_store()) rebuild_broad_phase();
    broad_phase.valid = true;
    broad_phase.brush_version = entity_store.brush_version;
}

// The segment [0, max_distance] of the ray against a box. An axis the ray does not move along
// constrains nothing when the origin lies within that slab.
static bool segment_hits_box(const f32 origin[3], const f32 inverse[3], const bool moving[3], f32 max_distance,
                             const AABB &box) {
    const f32 lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
    f32 t_near = 0, t_far = max_distance;
    for (int axis = 0; axis < 3; axis++) {
        if (!moving[axis]) {
            if (origin[axis] < lo[axis] || origin[axis] > hi[axis]) return false;
            continue;
        }
        f32 t1 = (lo[axis] - origin[axis]) * inverse[axis], t2 = (hi[axis] - origin[axis]) * inverse[axis];
        t_near = std::max(t_near, std::min(t1, t2));
        t_far = std::min(t_far, std::max(t1, t2));
        if (t_near > t_far) return false;
    }
    return true;
}

Raycast_Hits raycast_brushes(Vector3 origin, Vector3 direction, f32 max_distance) {
    bool finite = std::isfinite(origin.x) && std::isfinite(origin.y) && std::isfinite(origin.z) &&
                  std::isfinite(direction.x) && std::isfinite(direction.y) && std::isfinite(direction.z) &&
                  !std::isnan(max_distance);
    bool current = broad_phase.valid && broad_phase.brush_version == entity_store.brush_version;
    if (!current || !finite) return raycast_brushes_brute_force(origin, direction, max_distance);

    Raycast_Hits hits;
    if (broad_phase.nodes.empty()) return hits;
    const f32 o[3] = {origin.x, origin.y, origin.z}, d[3] = {direction.x, direction.y, direction.z};
    const f32 inverse[3] = {1 / d[0], 1 / d[1], 1 / d[2]};
    const bool moving[3] = {d[0] != 0, d[1] != 0, d[2] != 0};
    u32 candidates[64];
    u32 candidate_count = 0;
    std::vector<u32> more; // only when a ray crosses very many brushes
    u32 stack[64];
    u32 depth = 0;
    stack[depth++] = 0;
    while (depth) {
        const Broad_Phase_Node &node = broad_phase.nodes[stack[--depth]];
        if (!segment_hits_box(o, inverse, moving, max_distance, node.box)) continue;
        if (node.count == 0) {
            stack[depth++] = node.right;
            stack[depth++] = node.first;
            continue;
        }
        for (u32 i = node.first; i < node.first + node.count; i++) {
            u32 entry = broad_phase.order[i];
            if (candidate_count < 64) candidates[candidate_count++] = entry;
            else more.push_back(entry);
        }
    }
    // Entries are in store order, so sorting gives the brute force's brush order.
    u32 *list = candidates;
    u32 count = candidate_count;
    if (!more.empty()) {
        more.insert(more.end(), candidates, candidates + candidate_count);
        list = more.data();
        count = (u32)more.size();
    }
    std::sort(list, list + count);
    for (u32 k = 0; k < count; k++) {
        u32 entry = list[k];
        const Broad_Phase_Entry &e = broad_phase.entries[entry];
        const Slot &slot = entity_store.entity_slots[e.slot];
        if (!slot.occupied || slot.gen != e.gen || slot.data.type != Entity_Type::Brush_Entity) continue;
        raycast_brush(slot.data.payload.brush, origin, direction, max_distance, hits);
    }
    hits.hit = !hits.results.empty();
    return hits;
}
