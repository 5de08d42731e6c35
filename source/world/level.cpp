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
    if (name.empty() || name == "." || name == "..") return false;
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

static bool planes_parallel(const Plane &a, const Plane &b) {
    return std::fabs(std::fabs(dot(a.normal, b.normal)) - 1) < BRUSH_EPSILON;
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
    return std::isnan(angle) ? -INFINITY : angle; // keeps the sort's ordering strict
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

void rebuild_brush_cache(Brush &brush) {
    if (!brush.is_dirty) return;
    brush.is_dirty = false;
    Brush_Cache &cache = brush.cache;
    s64 n = brush.planes.count;
    begin_cache_rebuild(cache, n);

    // Corners: every triple of mutually non-parallel planes that meets in one point.
    std::vector<u8> parallel((size_t)(n * n));
    for (s64 i = 0; i < n; i++)
        for (s64 j = 0; j < n; j++) parallel[(size_t)(i * n + j)] = planes_parallel(brush.planes[i], brush.planes[j]);
    for (s64 i = 0; i < n; i++)
        for (s64 j = 0; j < n; j++) {
            if (parallel[(size_t)(i * n + j)]) continue; // also i == j
            for (s64 k = 0; k < n; k++) {
                if (parallel[(size_t)(i * n + k)] || parallel[(size_t)(j * n + k)]) continue;
                Vector3 point;
                if (!intersect_three_planes(brush.planes[i], brush.planes[j], brush.planes[k], &point)) continue;
                bool known = false;
                for (const Vector3 &v : cache.vertices)
                    if (v == point) {
                        known = true;
                        break;
                    }
                if (!known) array_add(cache.vertices, point);
            }
        }

    Vector3 center;
    for (const Vector3 &v : cache.vertices) center += v;
    if (cache.vertices.count) center = center / (f32)cache.vertices.count;

    std::vector<f32> angles;
    for (s64 p = 0; p < n; p++) {
        const Plane &plane = brush.planes[p];
        Array<u32> &list = cache.plane_vertices[p];
        for (s64 v = 0; v < cache.vertices.count; v++)
            if (std::fabs(dot(plane.position - cache.vertices[v], plane.normal)) < BRUSH_EPSILON) array_add(list, (u32)v);
        if (list.count == 0) continue;

        Sort_Data sort;
        sort.points = &cache.vertices;
        sort.plane = plane;
        sort.average_center = center;
        Vector3 d = normalize(cache.vertices[list[0]] - center);
        sort.sort_axis = {-d.z, 0, d.x}; // d x (0, 1, 0)
        angles.assign((size_t)cache.vertices.count, 0);
        for (u32 index : list) angles[index] = corner_angle(sort, cache.vertices[index]);
        std::sort(list.begin(), list.end(), [&](u32 a, u32 b) { return angles[a] > angles[b]; });

        Color c = p < brush.colors.count ? brush.colors[p] : Color{1, 1, 1, 1};
        for (s64 m = 2; m < list.count; m++) {
            const u32 corners[3] = {list[0], list[m - 1], list[m]};
            for (u32 corner : corners) {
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

void prepare_brushes_for_collision() {
    for (Slot &slot : entity_store.entity_slots)
        if (slot.occupied && slot.data.type == Entity_Type::Brush_Entity && slot.data.payload.brush.brush.is_dirty)
            rebuild_brush_cache(slot.data.payload.brush.brush);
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

Raycast_Hits raycast_brushes(Vector3 origin, Vector3 direction, f32 max_distance) {
    Raycast_Hits hits;
    Vector3 small_polygon[32];
    for (const Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) continue;
        const Brush_Entity &entity = slot.data.payload.brush;
        const Transform *transform = get_entity(entity.transform);
        if (!transform) continue;
        const Brush &brush = entity.brush;
        Matrix4 rotation = make_rotation(transform->rotation);
        Local_Frame local = inverse_rotation(rotation);
        if (!ray_may_hit_box(to_local(local, origin - transform->position), to_local(local, direction), brush.aabb,
                             max_distance))
            continue;
        Matrix4 m = make_translation(transform->position) * rotation;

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
    hits.hit = !hits.results.empty();
    return hits;
}
