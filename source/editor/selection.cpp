// selection: groups of the selection, adding and removing, the rectangle, group moves.

#include "editor/selection.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "editor/editor.h"

// Builds a reference carrying the slot's current generation; false for an out-of-range or
// unoccupied slot.
bool slot_reference(u64 slot, Generic_Entity_Reference *out) {
    const std::vector<Slot> &slots = entity_store.entity_slots;
    if (slot >= slots.size() || !slots[slot].occupied) return false;
    *out = {slots[slot].data.type, slot, slots[slot].gen};
    return true;
}

// The entity's transform, or the entity itself when it is one.
static Entity_Reference<Transform> group_transform(Generic_Entity_Reference entity) {
    // A transform is its own group's transform.
    if (entity.type == Entity_Type::Transform) return {Entity_Type::Transform, entity.id, entity.gen};
    return get_transform_reference(entity);
}

std::vector<Selected_Group> selected_groups() {
    std::vector<Selected_Group> groups;
    const std::vector<u64> &selected = editor.persisted.selected_entities;
    groups.reserve(selected.size());
    // Keyed by transform id: the first selected member of a group represents it, and groups keep
    // selection order.
    std::unordered_set<u64> seen;
    seen.reserve(selected.size() * 2);
    for (u64 slot : selected) {
        Generic_Entity_Reference entity;
        if (!slot_reference(slot, &entity)) continue;
        Entity_Reference<Transform> transform = group_transform(entity);
        // Entities whose transform does not resolve form no group.
        if (!get_entity(transform) || !seen.insert(transform.id).second) continue;
        groups.push_back({entity, transform});
    }
    return groups;
}

bool prune_selection() {
    Editor_Persisted_State &s = editor.persisted;
    size_t before = s.selected_entities.size();
    // A slot is kept while it is occupied and its group transform resolves.
    auto resolves = [](u64 slot) {
        Generic_Entity_Reference entity;
        return slot_reference(slot, &entity) && get_entity(group_transform(entity)) != nullptr;
    };
    std::erase_if(s.selected_entities, [&](u64 slot) { return !resolves(slot); });
    // When nothing was removed, the primary is left untouched.
    if (s.selected_entities.size() == before) return false;
    // A primary that was removed moves to the last remaining slot; when the list is empty it is
    // left as it was.
    if (!s.selected_entities.empty() &&
        std::find(s.selected_entities.begin(), s.selected_entities.end(), s.primary_selected_entity) ==
            s.selected_entities.end())
        s.primary_selected_entity = s.selected_entities.back();
    return true;
}

std::vector<u64> entities_in_rectangle(const Matrix4 &view_projection, Vector2 screen, Vector2 a, Vector2 b) {
    // The corners are normalised, so the drag direction does not matter.
    const f32 x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x), y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
    std::vector<u64> result;
    std::unordered_set<u64> seen;
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 j = 0; j < slots.size(); j++) {
        if (!slots[j].occupied) continue;
        Generic_Entity_Reference entity = {slots[j].data.type, j, slots[j].gen};
        // A transform stands for its group only when nothing else does (a bare transform).
        if (entity.type == Entity_Type::Transform) continue;
        Entity_Reference<Transform> t = get_transform_reference(entity);
        const Transform *transform = get_entity(t);
        if (!transform || seen.count(t.id)) continue;
        Vector4 clip = view_projection * Vector4{transform->position.x, transform->position.y, transform->position.z, 1};
        // Points behind the camera are never inside.
        if (clip.w <= 0) continue;
        f32 x = (clip.x / clip.w + 1) * 0.5f * screen.x, y = (1 - clip.y / clip.w) * 0.5f * screen.y;
        // The rectangle's edges count as inside.
        if (x < x0 || x > x1 || y < y0 || y > y1) continue;
        // Each group is entered once, through its lowest occupied slot.
        seen.insert(t.id);
        result.push_back(j);
    }
    return result;
}

Vector3 groups_centre(const std::vector<Selected_Group> &groups) {
    Vector3 sum;
    s64 n = 0;
    for (const Selected_Group &g : groups) {
        if (const Transform *t = get_entity(g.transform)) {
            sum += t->position;
            n++;
        }
    }
    // The mean position of the groups whose transform resolves, or zero when none does.
    return n ? sum / (f32)n : Vector3{};
}

// Truncates toward zero on the step grid: 1.7 with step 0.5 gives 1.5, and −1.7 gives −1.5; a step
// of 0 or less leaves x unchanged.
static f32 truncate_to(f32 x, f32 step) { return step > 0 ? truncf(x / step) * step : x; }

Group_Move begin_group_move(const std::vector<Selected_Group> &groups, f32 step) {
    Group_Move move;
    Vector3 c = groups_centre(groups);
    // The proxy starts at the snapped centre, so moves are measured from a grid point.
    move.start_centre = {truncate_to(c.x, step), truncate_to(c.y, step), truncate_to(c.z, step)};
    move.proxy.position = move.start_centre;
    move.starts.reserve(groups.size());
    for (const Selected_Group &g : groups)
        if (const Transform *t = get_entity(g.transform)) move.starts.push_back({g.transform, t->position, t->rotation});
    return move;
}

void apply_group_move(const Group_Move &move) {
    const Quaternion turn = move.proxy.rotation;
    // The shift is the proxy's distance from the start centre.
    const Vector3 shift = move.proxy.position - move.start_centre;
    for (const Group_Move_Start &s : move.starts) {
        Transform *t = get_entity(s.transform);
        if (!t) continue;
        // Each position is rotated about the start centre and then shifted, always from the
        // recorded starts, so repeated calls do not accumulate; with no turn and the proxy moved
        // +2 along x, every group moves +2 along x.
        t->position = move.start_centre + rotate(turn, s.position - move.start_centre) + shift;
        // The proxy's turn is applied on top of each group's starting rotation.
        t->rotation = turn * s.rotation;
    }
}
