// group_operations: duplicate, delete, create and recolour, each one undo step.

#include "editor/group_operations.h"

#include <unordered_map>

#include "core/log.h"
#include "editor/editor.h"
#include "editor/undo.h"
#include "world/brush.h"

// ---------------------------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------------------------

struct Reference_Hash {
    size_t operator()(const Generic_Entity_Reference &r) const {
        return std::hash<u64>()(r.id) ^ (std::hash<u64>()(r.gen) << 1) ^ ((size_t)r.type << 7);
    }
};
typedef std::unordered_map<Generic_Entity_Reference, Generic_Entity_Reference, Reference_Hash> Duplication_Map;

// What the byte copy shares with its source becomes the copy's own: references into the group
// follow the map, arrays are copied, a brush gets fresh derived data.
static void fix_up_copy(Generic_Entity_Reference copy, const Duplication_Map &map) {
    Entity_Storage *storage = get_entity_storage(copy);
    if (!storage) return;
    const Type_Info *info = entity_type_description(storage->type).info;
    u8 *payload = storage->payload.bytes;
    for (u32 i = 0; i < info->field_count; i++) {
        const Field_Info &f = info->fields[i];
        u8 *p = payload + f.offset;
        switch (f.type->kind) {
        case Type_Kind::Entity_Reference: {
            Generic_Entity_Reference value;
            memcpy((void *)&value, p, sizeof(value));
            auto found = map.find(value);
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
            u64 element = f.type->element ? f.type->element->size : 1;
            Array<u8> own;
            if (array.count > 0) {
                own.data = (u8 *)malloc((size_t)(array.count * element));
                memcpy(own.data, array.data, (size_t)(array.count * element));
                own.count = own.capacity = array.count;
            }
            array = own;
            break;
        }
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

Entity_Reference<Transform> duplicate_group(Entity_Reference<Transform> transform) {
    if (!get_entity(transform)) {
        log_error("Can't duplicate the group of transform %llu: it does not exist", (unsigned long long)transform.id);
        return {};
    }
    undo_begin_change("duplicate", {transform});
    std::vector<Generic_Entity_Reference> group = find_referencing_entities(transform, false);
    group.push_back(transform);
    Duplication_Map map;
    map.reserve(32);
    std::vector<Generic_Entity_Reference> copies;
    for (const Generic_Entity_Reference &source : group) {
        Generic_Entity_Reference copy = duplicate_entity(source);
        map[source] = copy;
        copies.push_back(copy);
    }
    for (const Generic_Entity_Reference &copy : copies) fix_up_copy(copy, map);
    undo_commit_change();
    Generic_Entity_Reference result = copies.back();
    return {result.type, result.id, result.gen};
}

void delete_group(Generic_Entity_Reference entity) {
    Entity_Reference<Transform> transform = get_transform_reference(entity);
    // A null transform would match every entity with an unset reference.
    if (is_null(transform)) {
        log_error("Can't delete the group of entity %llu: it has no transform", (unsigned long long)entity.id);
        return;
    }
    undo_begin_change("delete", {entity});
    std::vector<Generic_Entity_Reference> group = find_referencing_entities(transform, false);
    destroy_entities(group);
    destroy_entity(transform);
    editor.persisted.primary_selected_entity = 0;
    editor.persisted.selected_entities.clear();
    undo_commit_change();
}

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
    Entity_Reference<Transform> transform = get_transform_reference(primary);
    if (is_null(transform)) {
        log_error("Can't duplicate the group of entity %llu: it has no transform", (unsigned long long)primary.id);
        return;
    }
    log_print("Duplicating entity group: E(%llu,%llu)\n", (unsigned long long)transform.id,
              (unsigned long long)transform.gen);
    duplicate_group(transform);
}

void delete_selected_group() {
    Generic_Entity_Reference primary;
    if (primary_selection(&primary)) delete_group(primary);
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

Vector3 ground_placement(const Ray &ray) {
    Vector3 d = ray.direction;
    f32 t = std::fabs(d.y) > 1e-6f ? -ray.origin.y / d.y : 0;
    Vector3 p = ray.origin + d * t;
    return {std::trunc(2 * p.x) / 2, std::trunc(2 * p.y) / 2, std::trunc(2 * p.z) / 2};
}

Entity_Reference<Player_Spawn_Point> make_player_spawn(const Ray &centre_ray) {
    undo_begin_change("create player spawn", {});
    Entity_Reference<Player_Spawn_Point> spawn = create_entity<Player_Spawn_Point>();
    Entity_Reference<Transform> transform = create_entity<Transform>();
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
    undo_begin_selection_change("recolour");
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 id : editor.persisted.selected_entities) {
        if (id >= slots.size() || !slots[id].occupied || slots[id].data.type != Entity_Type::Brush_Entity) continue;
        Brush &brush = entity_store.entity_slots[id].data.payload.brush.brush;
        for (Color &c : brush.colors) c = color;
        brush.is_dirty = true;
    }
    undo_commit_change();
}
