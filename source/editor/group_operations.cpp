// group_operations: duplicate, delete, create and recolour, each one undo step.

#include "editor/group_operations.h"

#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "core/log.h"
#include "core/notifications.h"
#include "editor/editor.h"
#include "editor/selection.h"
#include "editor/undo.h"
#include "world/brush.h"
#include "world/raycast.h"

// ---------------------------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------------------------

struct Reference_Hash {
    // Mixes id, generation and type into one hash so references to the same slot in different
    // generations usually land in different buckets; colliding keys are still told apart by
    // comparing the keys themselves.
    size_t operator()(const Generic_Entity_Reference &r) const {
        return std::hash<u64>()(r.id) ^ (std::hash<u64>()(r.gen) << 1) ^ ((size_t)r.type << 7);
    }
};
// Maps each source entity of a group to its copy; copy_group fills it completely before any
// fix_up_copy runs, so fix-ups can redirect references to members copied later.
typedef std::unordered_map<Generic_Entity_Reference, Generic_Entity_Reference, Reference_Hash> Duplication_Map;

// What the byte copy shares with its source becomes the copy's own: references into the group
// follow the map, arrays are copied, a brush gets fresh derived data.
static void fix_up_copy(Generic_Entity_Reference copy, const Duplication_Map &map) {
    // A copy whose storage does not resolve is left untouched.
    Entity_Storage *storage = get_entity_storage(copy);
    if (!storage) return;
    // Walks the reflected field list of the copy's type; each field lives at its offset inside the
    // raw payload bytes.
    const Type_Info *info = entity_type_description(storage->type).info;
    u8 *payload = storage->payload.bytes;
    for (u32 i = 0; i < info->field_count; i++) {
        const Field_Info &f = info->fields[i];
        u8 *p = payload + f.offset;
        switch (f.type->kind) {
        case Type_Kind::Entity_Reference: {
            Generic_Entity_Reference value;
            // The reference is read with memcpy rather than a cast, so no alignment or aliasing of
            // the byte buffer is assumed.
            memcpy((void *)&value, p, sizeof(value));
            // A reference to an entity outside the group is not in the map and stays as it is, so
            // the copy still points at the same outside entity as its source.
            auto found = map.find(value);
            // For example, a brush entity whose transform field holds source transform T gets the
            // reference to T's copy here.
            if (found != map.end()) memcpy(p, (const void *)&found->second, sizeof(value));
            break;
        }
        case Type_Kind::Brush: {
            Brush &brush = *(Brush *)p;
            // duplicate_entity already gave brushes their own arrays and an empty cache.
            brush.aabb = AABB{};
            brush.is_dirty = true;
            break;
        }
        case Type_Kind::Array: {
            // Entity payloads are trivially copyable, so an array field is an Array<T>.
            Array<u8> &array = *(Array<u8> *)p;
            // The byte size of one element comes from the reflected element type, or 1 when there
            // is none; for example, 5 elements of 12 bytes copy 60 bytes.
            u64 element = f.type->element ? f.type->element->size : 1;
            Array<u8> own;
            // An empty array gets the default-constructed `own` rather than keeping the source's
            // buffer pointer.
            if (array.count > 0) {
                own.data = (u8 *)malloc((size_t)(array.count * element));
                memcpy(own.data, array.data, (size_t)(array.count * element));
                own.count = own.capacity = array.count;
            }
            // The old header is overwritten without freeing it, because that buffer still belongs
            // to the source entity.
            array = own;
            break;
        }
        // These kinds stay exactly as the byte copy left them.
        case Type_Kind::Integer:
        case Type_Kind::Float:
        case Type_Kind::Bool:
        case Type_Kind::String:
        case Type_Kind::Struct:
        case Type_Kind::Enum:
        case Type_Kind::Pointer:
        case Type_Kind::Type_Tag:
        case Type_Kind::Asset: break;
        }
    }
}

// The copy of one group, inside an undo step the caller has begun.
static Entity_Reference<Transform> copy_group(Entity_Reference<Transform> transform) {
    // The group is every entity referring to the transform, with the transform itself appended
    // last.
    std::vector<Generic_Entity_Reference> group = find_referencing_entities(transform, false);
    group.push_back(transform);
    Duplication_Map map;
    map.reserve(32);
    std::vector<Generic_Entity_Reference> copies;
    // Every member is duplicated before any fix-up, so the map is complete when references are
    // redirected.
    for (const Generic_Entity_Reference &source : group) {
        Generic_Entity_Reference copy = duplicate_entity(source);
        map[source] = copy;
        copies.push_back(copy);
    }
    for (const Generic_Entity_Reference &copy : copies) fix_up_copy(copy, map);
    // The transform was pushed last, so the last copy is the transform's copy.
    Generic_Entity_Reference result = copies.back();
    // Converts the generic reference into the typed one, field by field.
    return {result.type, result.id, result.gen};
}

Entity_Reference<Transform> duplicate_group(Entity_Reference<Transform> transform) {
    // An unresolved transform returns a null reference without opening an undo step.
    if (!get_entity(transform)) {
        log_error("Can't duplicate the group of transform %llu: it does not exist", (unsigned long long)transform.id);
        return {};
    }
    // Every creation made by copy_group must fall between this begin and the commit below to be
    // recorded in this one step.
    undo_begin_change("duplicate", {transform});
    Entity_Reference<Transform> copy = copy_group(transform);
    undo_commit_change();
    return copy;
}

// Destroys the group of `entity` inside an undo step the caller has begun; false without a
// transform.
static bool destroy_group(Generic_Entity_Reference entity) {
    // Any entity of a group leads to the same transform, so deleting through any member removes
    // the whole group.
    Entity_Reference<Transform> transform = get_transform_reference(entity);
    // A null transform would match every entity with an unset reference.
    if (is_null(transform)) {
        log_error("Can't delete the group of entity %llu: it has no transform", (unsigned long long)entity.id);
        return false;
    }
    std::vector<Generic_Entity_Reference> group = find_referencing_entities(transform, false);
    // The referencing entities go first, then the transform they point at.
    destroy_entities(group);
    destroy_entity(transform);
    return true;
}

void delete_group(Generic_Entity_Reference entity) {
    // Without a transform, destroy_group is called outside any undo step only for its log message:
    // it returns before touching anything, so no empty step is recorded.
    if (is_null(get_transform_reference(entity))) {
        destroy_group(entity); // logs why nothing happens
        return;
    }
    undo_begin_change("delete", {entity});
    destroy_group(entity);
    // The selection is emptied because it may name slots that were just destroyed.
    editor.persisted.primary_selected_entity = 0;
    editor.persisted.selected_entities.clear();
    undo_commit_change();
}

// Resolves the primary selected slot into a full reference; false on an empty selection, or when
// the slot id is out of range or its slot is unoccupied.
static bool primary_selection(Generic_Entity_Reference *out) {
    const Editor_Persisted_State &s = editor.persisted;
    if (s.selected_entities.empty()) return false;
    const std::vector<Slot> &slots = entity_store.entity_slots;
    u64 id = s.primary_selected_entity;
    if (id >= slots.size() || !slots[id].occupied) {
        log_error("The selected entity %llu no longer exists", (unsigned long long)id);
        return false;
    }
    *out = {slots[id].data.type, id, slots[id].gen};
    return true;
}

void duplicate_selected_group() {
    Generic_Entity_Reference primary;
    if (!primary_selection(&primary)) return;
    // One entry per distinct transform among the selected entities, so a group with several
    // selected members is handled once.
    std::vector<Selected_Group> groups = selected_groups();
    // An empty list means no selected entity resolves to a transform; the log names the primary
    // entity.
    if (groups.empty()) {
        log_error("Can't duplicate the group of entity %llu: it has no transform", (unsigned long long)primary.id);
        return;
    }
    // A single undo step covers the copies of all groups.
    undo_begin_selection_change("duplicate");
    for (const Selected_Group &g : groups) {
        log_print("Duplicating entity group: E(%llu,%llu)\n", (unsigned long long)g.transform.id,
                  (unsigned long long)g.transform.gen);
        // The returned transform is not used: the selection stays on the originals.
        copy_group(g.transform);
    }
    undo_commit_change();
}

void delete_selected_group() {
    Generic_Entity_Reference primary;
    if (!primary_selection(&primary)) return;
    std::vector<Selected_Group> groups = selected_groups();
    if (groups.empty()) {
        destroy_group(primary); // logs why nothing happens
        return;
    }
    undo_begin_selection_change("delete");
    // selected_groups has removed duplicate transforms, so each group is destroyed at most once.
    for (const Selected_Group &g : groups) destroy_group(g.entity);
    editor.persisted.primary_selected_entity = 0;
    editor.persisted.selected_entities.clear();
    undo_commit_change();
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

Vector3 ground_placement(const Ray &ray) {
    Vector3 d = ray.direction;
    // Solves origin.y + t·d.y = 0; for example, origin (0,10,0) and direction (0.6,−0.8,0) give t
    // = 12.5 and p = (7.5,0,0); a nearly level ray gives t = 0, the ray origin.
    f32 t = std::fabs(d.y) > 1e-6f ? -ray.origin.y / d.y : 0;
    Vector3 p = ray.origin + d * t;
    // Truncation moves toward zero on a 0.5 grid: 1.7 gives 1.5 and −1.7 gives −1.5.
    return {std::trunc(2 * p.x) / 2, std::trunc(2 * p.y) / 2, std::trunc(2 * p.z) / 2};
}

Entity_Reference<Player_Spawn_Point> make_player_spawn(const Ray &centre_ray) {
    // The entity list is empty because nothing exists yet; the creations below are what the step
    // records.
    undo_begin_change("create player spawn", {});
    Entity_Reference<Player_Spawn_Point> spawn = create_entity<Player_Spawn_Point>();
    Entity_Reference<Transform> transform = create_entity<Transform>();
    // The spawn points at its own new transform, so the two form a group.
    get_entity(spawn)->transform = transform;
    get_entity(transform)->position = ground_placement(centre_ray);
    undo_commit_change();
    return spawn;
}

Entity_Reference<Brush_Entity> make_box_brush_entity(const Ray &centre_ray) {
    undo_begin_change("create box brush", {});
    Entity_Reference<Brush_Entity> brush = create_entity<Brush_Entity>();
    Entity_Reference<Transform> transform = create_entity<Transform>();
    Brush_Entity *entity = get_entity(brush);
    entity->transform = transform;
    entity->brush = make_box_brush(1);
    get_entity(transform)->position = ground_placement(centre_ray);
    undo_commit_change();
    return brush;
}

void set_selected_brush_color(Color color) {
    // One undo step covers the whole selection; stale slots and entities that are not brush
    // entities are skipped.
    undo_begin_selection_change("recolour");
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 id : editor.persisted.selected_entities) {
        if (id >= slots.size() || !slots[id].occupied || slots[id].data.type != Entity_Type::Brush_Entity) continue;
        // The brush is reached through the payload's brush member, which the type check just above
        // allows.
        Brush &brush = entity_store.entity_slots[id].data.payload.brush.brush;
        // Every entry of the colours array is replaced, and the dirty flag marks the brush for
        // rebuilding.
        for (Color &c : brush.colors) c = color;
        brush.is_dirty = true;
    }
    undo_commit_change();
}

// ---------------------------------------------------------------------------------------------
// Materials and splitting
// ---------------------------------------------------------------------------------------------

// The first field of `storage` of the given kind (and, for references and assets, target).
static const Field_Info *first_field(const Entity_Storage &storage, Type_Kind kind, u64 target) {
    // A type without reflection info has no fields to match.
    const Type_Info *info = entity_type_description(storage.type).info;
    if (!info) return nullptr;
    for (u32 i = 0; i < info->field_count; i++) {
        const Field_Info &f = info->fields[i];
        // Fields marked NOTE_DONT_SERIALIZE never match.
        if (f.type->kind != kind || (f.notes & NOTE_DONT_SERIALIZE)) continue;
        // The target is compared only for references and assets; for a brush the caller's 0 is
        // ignored.
        if ((kind == Type_Kind::Entity_Reference || kind == Type_Kind::Asset) && f.type->target != target) continue;
        return &f;
    }
    return nullptr;
}

s64 set_selected_material(Asset<Material> material) {
    // The undo step is committed even when no selected entity had a material field.
    undo_begin_selection_change("set material");
    s64 changed = 0;
    std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 id : editor.persisted.selected_entities) {
        if (id >= slots.size() || !slots[id].occupied) continue;
        Entity_Storage &storage = slots[id].data;
        const Field_Info *f = first_field(storage, Type_Kind::Asset, (u64)Asset_Type::Material);
        if (!f) continue;
        // The asset handle is written into the field's bytes, and only entities that received it
        // are counted.
        memcpy(storage.payload.bytes + f->offset, (const void *)&material, sizeof(material));
        changed++;
    }
    undo_commit_change();
    return changed;
}

// Where the ray (brush-local) first meets the solid: the hit point and the face's normal.
static bool ray_hits_brush(const Brush &brush, Vector3 origin, Vector3 direction, Vector3 *hit, Vector3 *normal) {
    // Each plane is a candidate face: the ray meets the plane at t, and the point counts only if
    // it lies on the side each other plane's normal points to (within BRUSH_EPSILON); the smallest
    // such t wins.
    f32 nearest = FLT_MAX;
    for (s64 j = 0; j < brush.planes.count; j++) {
        const Plane &p = brush.planes[j];
        f32 denom = dot(p.normal, direction);
        // Planes nearly parallel to the ray are skipped, so the division below never uses a tiny
        // denominator.
        if (std::fabs(denom) <= BRUSH_RAY_PARALLEL_THRESHOLD) continue;
        // t solves dot(origin + t·direction − position, normal) = 0.
        f32 t = dot(p.position - origin, p.normal) / denom;
        // Hits behind the origin, or no nearer than the best so far, are rejected.
        if (t < 0 || t >= nearest) continue;
        Vector3 x = origin + direction * t;
        bool inside = true;
        for (s64 k = 0; k < brush.planes.count && inside; k++)
            inside = k == j || dot(x - brush.planes[k].position, brush.planes[k].normal) >= -BRUSH_EPSILON;
        if (!inside) continue;
        nearest = t;
        *hit = x;
        *normal = p.normal;
    }
    // FLT_MAX left untouched means no face was hit.
    return nearest < FLT_MAX;
}

Plane split_plane_for(Vector3 hit, Vector3 face_normal, Vector3 screen_right, f32 step) {
    const Vector3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // face_axis is the world axis most aligned with the face normal; on a tie the lower index is
    // kept.
    int face_axis = 0;
    for (int i = 1; i < 3; i++)
        if (std::fabs(dot(face_normal, axes[i])) > std::fabs(dot(face_normal, axes[face_axis]))) face_axis = i;
    int best = -1;
    // Of the two remaining axes, the one most along the screen's right becomes the cut normal; for
    // example, face normal (0,1,0) and screen_right (0.9,0,0.3) pick x.
    for (int i = 0; i < 3; i++) {
        if (i == face_axis) continue;
        if (best < 0 || std::fabs(dot(screen_right, axes[i])) > std::fabs(dot(screen_right, axes[best]))) best = i;
    }
    Vector3 position = hit;
    f32 *c = best == 0 ? &position.x : best == 1 ? &position.y : &position.z;
    // The hit is snapped with roundf, not truncated; for example, x = 1.3 with step 0.5 gives 1.5.
    // A step of 0 or less leaves it unsnapped.
    if (step > 0) *c = roundf(*c / step) * step;
    return {position, axes[best]};
}

bool split_selected_brush(const Ray &mouse_ray, Vector3 screen_right, f32 step) {
    Generic_Entity_Reference primary;
    if (!primary_selection(&primary)) return false;
    Entity_Storage *storage = get_entity_storage(primary);
    // Any entity type with both a brush field and a reference-to-Transform field qualifies; the
    // reflection lookup finds where each one lives.
    const Field_Info *brush_field = storage ? first_field(*storage, Type_Kind::Brush, 0) : nullptr;
    const Field_Info *transform_field =
        storage ? first_field(*storage, Type_Kind::Entity_Reference, (u64)Entity_Type::Transform) : nullptr;
    const Transform *transform = get_entity(get_transform_reference(primary));
    if (!brush_field || !transform_field || !transform) {
        show_message("split: select a brush first", 3, Color{1, 0, 0, 1});
        log_error("Can't split entity %llu: it is no brush with a transform", (unsigned long long)primary.id);
        return false;
    }
    Brush &brush = *(Brush *)(storage->payload.bytes + brush_field->offset);
    // Into brush space: the transform is a translation and a rotation.
    Quaternion inverse_rotation = {-transform->rotation.x, -transform->rotation.y, -transform->rotation.z,
                                   transform->rotation.w};
    Vector3 origin = rotate(inverse_rotation, mouse_ray.origin - transform->position);
    Vector3 direction = rotate(inverse_rotation, mouse_ray.direction);
    Vector3 hit, normal;
    // Every check so far runs before the undo step begins, so a failure leaves nothing recorded.
    if (!ray_hits_brush(brush, origin, direction, &hit, &normal)) {
        show_message("split: the mouse is not over the selected brush", 3, Color{1, 0, 0, 1});
        log_print("Split: the mouse ray misses the selected brush; nothing split");
        return false;
    }
    Plane cut = split_plane_for(hit, normal, rotate(inverse_rotation, screen_right), step);
    Brush front, back;
    if (!split_brush(brush, cut, &front, &back)) {
        show_message("split: the plane misses the brush", 3, Color{1, 0, 0, 1});
        log_print("Split: the plane through %g %g %g misses the brush; nothing split", (f64)cut.position.x,
                  (f64)cut.position.y, (f64)cut.position.z);
        return false;
    }

    // The undo step opens only once split_brush has produced both halves.
    undo_begin_selection_change("split brush");
    // The front half is a copy of the entity (every other field kept) with a transform of its own.
    Entity_Reference<Transform> new_transform = create_entity<Transform>();
    *get_entity(new_transform) = *get_entity(get_transform_reference(primary));
    // duplicate_entity gives the copy brush arrays of its own; freeing them before assigning
    // `front` keeps them from being left unowned.
    Generic_Entity_Reference copy = duplicate_entity(primary);
    Entity_Storage *copy_storage = get_entity_storage(copy);
    Brush &copy_brush = *(Brush *)(copy_storage->payload.bytes + brush_field->offset);
    free_brush(copy_brush);
    copy_brush = front;
    Generic_Entity_Reference t = new_transform;
    // The copy's transform field is pointed at the new transform, so the two halves can move
    // independently.
    memcpy(copy_storage->payload.bytes + transform_field->offset, (const void *)&t, sizeof(t));
    // The primary's storage is looked up again after create_entity and duplicate_entity instead of
    // relying on the earlier pointer.
    storage = get_entity_storage(primary);
    Brush &original = *(Brush *)(storage->payload.bytes + brush_field->offset);
    free_brush(original);
    original = back;
    // Makes the pending creations take effect now, before the broad phase and the selection use
    // the copy's slot.
    apply_pending_creations();
    // Both brushes changed shape, so the brush broad phase is invalidated.
    invalidate_brush_broad_phase();
    select_slots({copy.id, primary.id});
    undo_commit_change();
    log_print("Split brush %llu into %llu and %llu", (unsigned long long)primary.id, (unsigned long long)primary.id,
              (unsigned long long)copy.id);
    return true;
}
