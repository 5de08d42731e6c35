// raycast: the brush ray test and its broad phase.
//
// [SECTION] Ray test
// [SECTION] Broad phase

#include "world/raycast.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------------------------
// [SECTION] Ray test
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
// [SECTION] Broad phase: a bounding-volume tree over the brushes' world bounds. Built by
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
