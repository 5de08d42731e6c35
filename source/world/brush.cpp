// brush: the box brush, the rebuild of a brush's derived geometry, and splitting a brush in two.

#include "world/brush.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/log.h"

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

// The planes in f64 with unit normals, and the half size of the starting square: far larger than
// any level, and larger still for planes placed far out.
f64 make_clip_planes(const Brush &brush, s64 built, std::vector<Clip_Plane> &planes) {
    planes.assign((size_t)built, Clip_Plane{});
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
    return 1e6 + 1e3 * extent;
}

// Each face as a cycle of corners, in the starting square's turning sense: the corners of face p
// are corners[face_start[p] .. face_start[p + 1]).
void find_face_corners(const std::vector<Clip_Plane> &planes, f64 half_size, std::vector<Face_Corner> &corners,
                       std::vector<size_t> &face_start) {
    const s64 built = (s64)planes.size();
    face_start.assign((size_t)built + 1, 0);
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
}

// One point per distinct plane triple, in triple order (the order a walk over plane triples
// finds them in); each corner learns the index of its triple.
std::vector<Vector3> distinct_corner_points(const Brush &brush, std::vector<Face_Corner> &corners) {
    std::vector<u32> by_planes(corners.size());
    for (u32 i = 0; i < by_planes.size(); i++) by_planes[i] = i;
    auto plane_order = [&](u32 a, u32 b) {
        return std::lexicographical_compare(corners[a].planes, corners[a].planes + 3, corners[b].planes, corners[b].planes + 3);
    };
    std::sort(by_planes.begin(), by_planes.end(), plane_order);
    std::vector<Vector3> points;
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
    return points;
}

// Points within BRUSH_EPSILON of each other, where more than three planes meet, become one
// vertex: a sweep along x joins points close in all three axes to the earliest of them. Appends
// the vertices and returns each point's vertex.
std::vector<s32> weld_points(const std::vector<Vector3> &points, Array<Vector3> &vertices) {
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
            vertex_of[(size_t)r] = (s32)vertices.count;
            array_add(vertices, points[(size_t)r]);
        }
        vertex_of[i] = vertex_of[(size_t)r];
    }
    return vertex_of;
}

// Each face's polygon (cache.plane_vertices) and its triangle fan (the temporary buffers). The
// turning and starting corner are those the corner sort around the brush's centre gives: the ring
// turns clockwise seen from inside the solid (triangles face outwards), and starts at the corner
// of the largest sort angle.
void build_faces(Brush &brush, const std::vector<Face_Corner> &corners, const std::vector<size_t> &face_start,
                 const std::vector<s32> &vertex_of) {
    Brush_Cache &cache = brush.cache;
    const s64 built = (s64)face_start.size() - 1;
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
}

// The bounds always contain the local origin as well as the corners.
void update_bounds(Brush &brush) {
    brush.aabb = AABB{};
    for (const Vector3 &v : brush.cache.vertices) {
        brush.aabb.min = vmin(brush.aabb.min, v);
        brush.aabb.max = vmax(brush.aabb.max, v);
    }
}

} // namespace

void rebuild_brush_cache(Brush &brush) {
    if (!brush.is_dirty) return;
    brush.is_dirty = false;
    entity_store.brush_version++; // the ray test's tree no longer describes the brushes
    Brush_Cache &cache = brush.cache;
    const s64 n = brush.planes.count;
    begin_cache_rebuild(cache, n);
    s64 built = n;
    if (n > BRUSH_MAX_PLANES) {
        log_error("A brush has %lld planes, more than the %lld a brush may have; only the first %lld are built.",
                  (long long)n, (long long)BRUSH_MAX_PLANES, (long long)BRUSH_MAX_PLANES);
        built = BRUSH_MAX_PLANES;
    }

    std::vector<Clip_Plane> planes;
    f64 half_size = make_clip_planes(brush, built, planes);
    std::vector<Face_Corner> corners;
    std::vector<size_t> face_start;
    find_face_corners(planes, half_size, corners, face_start);
    std::vector<Vector3> points = distinct_corner_points(brush, corners);
    std::vector<s32> vertex_of = weld_points(points, cache.vertices);
    build_faces(brush, corners, face_start, vertex_of);
    update_bounds(brush);

    // A borrowed mesh stays with its owner; rendering uploads this brush's own.
    if (cache.mesh_is_shared) {
        cache.mesh = Mesh{};
        cache.mesh_is_shared = false;
    }
    cache.mesh_outdated = true;
}

// ---------------------------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------------------------

// The corners of the solid: every three-plane intersection on the inner side of all planes.
static std::vector<Vector3> solid_corners(const Array<Plane> &planes) {
    std::vector<Vector3> corners;
    const s64 n = std::min<s64>(planes.count, BRUSH_MAX_PLANES);
    for (s64 i = 0; i < n; i++)
        for (s64 j = i + 1; j < n; j++)
            for (s64 k = j + 1; k < n; k++) {
                Vector3 p;
                if (!intersect_three_planes(planes[i], planes[j], planes[k], &p)) continue;
                bool inside = true;
                for (s64 m = 0; m < n && inside; m++)
                    inside = dot(p - planes[m].position, planes[m].normal) >= -BRUSH_EPSILON;
                if (inside) corners.push_back(p);
            }
    return corners;
}

// The half of `brush` on the inner side of `cut`: its planes that still bound a face of the half
// (three corners or more on them), then the cut, coloured like the brush's first plane.
static Brush brush_half(const Brush &brush, const Plane &cut, const std::vector<Vector3> &corners) {
    Brush half;
    half.mode = brush.mode;
    for (s64 i = 0; i < brush.planes.count; i++) {
        const Plane &p = brush.planes[i];
        s64 on = 0;
        for (Vector3 c : corners) on += std::fabs(dot(c - p.position, p.normal)) < BRUSH_EPSILON;
        if (on < 3) continue;
        array_add(half.planes, p);
        array_add(half.colors, i < brush.colors.count ? brush.colors[i] : BRUSH_DEFAULT_COLOR);
    }
    array_add(half.planes, cut);
    array_add(half.colors, brush.colors.count ? brush.colors[0] : BRUSH_DEFAULT_COLOR);
    return half;
}

bool split_brush(const Brush &brush, Plane cut, Brush *front, Brush *back) {
    if (length(cut.normal) < BRUSH_EPSILON) return false;
    cut.normal = normalize(cut.normal);
    std::vector<Vector3> corners = solid_corners(brush.planes);
    f32 lowest = 0, highest = 0;
    for (Vector3 c : corners) {
        f32 d = dot(c - cut.position, cut.normal);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
    }
    // A plane that only touches the solid (or misses it) leaves one side empty.
    if (corners.size() < 4 || lowest > -BRUSH_EPSILON || highest < BRUSH_EPSILON) return false;
    Plane flipped = {cut.position, -cut.normal};
    std::vector<Vector3> front_corners, back_corners;
    {
        Array<Plane> planes = array_copy(brush.planes);
        array_add(planes, cut);
        front_corners = solid_corners(planes);
        planes[planes.count - 1] = flipped;
        back_corners = solid_corners(planes);
        array_free(planes);
    }
    *front = brush_half(brush, cut, front_corners);
    *back = brush_half(brush, flipped, back_corners);
    return true;
}
