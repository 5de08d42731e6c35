// entity: store operations and the field tables of the entity types.
//
// [SECTION] Field tables
// [SECTION] Store
// [SECTION] Brush ownership

#include "world/entity.h"

#include <algorithm>
#include <unordered_set>

#include "core/log.h"

// The one store every function below works on: placed entities live in entity_slots, entities
// created since the last flush wait in pending_creations, and entity_creation_lock guards the
// queue and the creation hint.
Entity_Store entity_store;

// ---------------------------------------------------------------------------------------------
// [SECTION] Field tables
// ---------------------------------------------------------------------------------------------

REFLECT_STRUCT(Plane, true, FIELD(Plane, position, 0), FIELD(Plane, normal, 0))
REFLECT_STRUCT(Player_Interpolation_Frame, true, FIELD(Player_Interpolation_Frame, position, 0),
               FIELD(Player_Interpolation_Frame, direction, 0), FIELD(Player_Interpolation_Frame, velocity, 0))
REFLECT_STRUCT(Net_Message_Snowball_State, true, FIELD(Net_Message_Snowball_State, tick, 0),
               FIELD(Net_Message_Snowball_State, snowball_id, 0), FIELD(Net_Message_Snowball_State, position, 0),
               FIELD(Net_Message_Snowball_State, velocity, 0), FIELD(Net_Message_Snowball_State, spawn_position, 0),
               FIELD(Net_Message_Snowball_State, spawn_velocity, 0))
REFLECT_STRUCT(Particles, false, FIELD(Particles, particles, 0), FIELD(Particles, particle_count, 0),
               FIELD(Particles, min_lifetime, 0), FIELD(Particles, max_lifetime, 0))
typedef Damped<f32> Damped_f32;
typedef Damped<Vector3> Damped_Vector3;
REFLECT_STRUCT(Damped_f32, true, FIELD(Damped_f32, current, 0), FIELD(Damped_f32, target, 0),
               FIELD(Damped_f32, velocity, 0), FIELD(Damped_f32, smooth_time, 0))
REFLECT_STRUCT(Damped_Vector3, true, FIELD(Damped_Vector3, current, 0), FIELD(Damped_Vector3, target, 0),
               FIELD(Damped_Vector3, velocity, 0), FIELD(Damped_Vector3, smooth_time, 0))

template <> const Type_Info *type_info_of<Brush>() {
    // Brush gets a bare type record with no field table; its kind, Type_Kind::Brush, is what marks
    // it.
    static const Type_Info info = {"Brush", Type_Kind::Brush, (u32)sizeof(Brush)};
    return &info;
}

// Fields marked DS carry NOTE_DONT_SERIALIZE; fields marked OWNED carry NOTE_OWNED, which
// find_referencing_entities checks when only_owned is set.
constexpr u32 DS = NOTE_DONT_SERIALIZE;
constexpr u32 OWNED = NOTE_OWNED;

REFLECT_STRUCT(Transform, false, FIELD(Transform, position, 0), FIELD(Transform, rotation, 0))
REFLECT_STRUCT(Player_1st_Person, false, FIELD(Player_1st_Person, transform, OWNED),
               FIELD(Player_1st_Person, direction, 0), FIELD(Player_1st_Person, movement, 0),
               FIELD(Player_1st_Person, pitch, 0), FIELD(Player_1st_Person, yaw, 0),
               FIELD(Player_1st_Person, interpolation_frame, DS), FIELD(Player_1st_Person, view_offset, DS),
               FIELD(Player_1st_Person, is_controlled_by_this_instance, DS), FIELD(Player_1st_Person, velocity, DS),
               FIELD(Player_1st_Person, velocity_damp, DS), FIELD(Player_1st_Person, external_velocity, DS),
               FIELD(Player_1st_Person, max_speed, DS), FIELD(Player_1st_Person, fov, DS),
               FIELD(Player_1st_Person, is_near_floor, DS), FIELD(Player_1st_Person, last_input_update, DS),
               FIELD(Player_1st_Person, last_state_update, DS), FIELD(Player_1st_Person, last_snowball_hit, DS),
               FIELD(Player_1st_Person, last_throw_tick, DS), FIELD(Player_1st_Person, last_snowball_id, DS),
               FIELD(Player_1st_Person, player_id, DS),
               FIELD(Player_1st_Person, server_state, DS), FIELD(Player_1st_Person, client_state, DS))
REFLECT_STRUCT(Player_Ride, false, FIELD(Player_Ride, transform, OWNED), FIELD(Player_Ride, turn_force, DS),
               FIELD(Player_Ride, breaking_force, DS), FIELD(Player_Ride, camera_position, DS),
               FIELD(Player_Ride, camera_lookat, DS), FIELD(Player_Ride, initialized, DS))
REFLECT_STRUCT(AI_Agent, false, FIELD(AI_Agent, transform, OWNED), FIELD(AI_Agent, follow_target, 0),
               FIELD(AI_Agent, velocity, 0), FIELD(AI_Agent, direction, 0), FIELD(AI_Agent, direction_velocity, DS),
               FIELD(AI_Agent, current_path, DS))
REFLECT_STRUCT(Mesh_Entity, false, FIELD(Mesh_Entity, transform, 0), FIELD(Mesh_Entity, local_position, 0),
               FIELD(Mesh_Entity, local_rotation, 0), FIELD(Mesh_Entity, mesh, 0), FIELD(Mesh_Entity, material, 0),
               FIELD(Mesh_Entity, transparent, 0), FIELD(Mesh_Entity, color, 0))
REFLECT_STRUCT(Particle_Emitter, false, FIELD(Particle_Emitter, transform, 0), FIELD(Particle_Emitter, max_count, 0),
               FIELD(Particle_Emitter, state, DS), FIELD(Particle_Emitter, state_ready, DS))
REFLECT_STRUCT(Audio_Source_2D, false, FIELD(Audio_Source_2D, clip, 0), FIELD(Audio_Source_2D, channel, 0),
               FIELD(Audio_Source_2D, volume, 0), FIELD(Audio_Source_2D, audio_source_index, DS),
               FIELD(Audio_Source_2D, initialized, DS))
REFLECT_STRUCT(Audio_Source_3D, false, FIELD(Audio_Source_3D, transform, 0), FIELD(Audio_Source_3D, clip, 0),
               FIELD(Audio_Source_3D, channel, 0), FIELD(Audio_Source_3D, volume, 0), FIELD(Audio_Source_3D, range, 0),
               FIELD(Audio_Source_3D, audio_source_index, DS), FIELD(Audio_Source_3D, initialized, DS))
REFLECT_STRUCT(Brush_Entity, false, FIELD(Brush_Entity, transform, 0), FIELD(Brush_Entity, brush, 0),
               FIELD(Brush_Entity, material, 0))
REFLECT_STRUCT(Player_Spawn_Point, false, FIELD(Player_Spawn_Point, transform, 0))
REFLECT_STRUCT(Snow_Ball, false, FIELD(Snow_Ball, transform, 0), FIELD(Snow_Ball, last_position, 0),
               FIELD(Snow_Ball, mesh, 0), FIELD(Snow_Ball, thrown_by_player_id, 0),
               FIELD(Snow_Ball, spawn_position, 0), FIELD(Snow_Ball, spawn_velocity, 0),
               FIELD(Snow_Ball, velocity, 0), FIELD(Snow_Ball, snowball_id, 0),
               FIELD(Snow_Ball, is_pending_server_authorization, 0), FIELD(Snow_Ball, is_state_reconciled, 0),
               FIELD(Snow_Ball, authorized_state, 0))

const Type_Info *entity_reference_type_info(Entity_Type target) {
    // One record per entity type, filled once: call_once makes concurrent first calls wait for a
    // single fill instead of racing on the static array.
    static Type_Info infos[(size_t)Entity_Type::COUNT];
    static std::once_flag once;
    std::call_once(once, [] {
        for (u64 i = 0; i < (u64)Entity_Type::COUNT; i++) {
            infos[i] = {i ? "Entity_Reference" : "Generic_Entity_Reference", Type_Kind::Entity_Reference,
                        (u32)sizeof(Generic_Entity_Reference)};
            // The target type's index is kept in the record, so the record for index 0 stands for
            // a reference to any type.
            infos[i].target = i;
        }
    });
    // A target outside the enum falls back to the generic reference record rather than reading
    // past the array.
    if ((u64)target >= (u64)Entity_Type::COUNT) return &infos[0];
    return &infos[(u64)target];
}

// Default-constructs T in place inside the raw payload bytes of an entity storage.
template <typename T> static void init_defaults(void *payload) { new (payload) T(); }

const Entity_Type_Description &entity_type_description(Entity_Type type) {
    // Index 0 is None and the rest follow ENTITY_TYPES in order, so the table is indexed directly
    // by the enum value.
    static const Entity_Type_Description descriptions[] = {
        {"None", nullptr, nullptr},
#define X(T, member, in_files) {#T, type_info_of<T>(), init_defaults<T>},
        ENTITY_TYPES(X)
#undef X
    };
    // Fails the build if ENTITY_TYPES and Entity_Type::COUNT disagree in length, which would shift
    // every description by one.
    static_assert(sizeof(descriptions) / sizeof(descriptions[0]) == (size_t)Entity_Type::COUNT);
    // An out-of-range type gets the None description, whose info and init_defaults are null.
    if ((u64)type >= (u64)Entity_Type::COUNT) return descriptions[0];
    return descriptions[(u64)type];
}

const char *entity_type_name(Entity_Type type) { return entity_type_description(type).name; }

Entity_Type entity_type_from_name(std::string_view name) {
    // Starts at 1, so the name "None" and any unknown name both return Entity_Type::None.
    for (u64 i = 1; i < (u64)Entity_Type::COUNT; i++)
        if (name == entity_type_description((Entity_Type)i).name) return (Entity_Type)i;
    return Entity_Type::None;
}

bool entity_type_in_files(Entity_Type type) {
    // Whether each type may be read from files, in the same order as the description table; None
    // is never readable.
    static const bool readable[] = {
        false,
#define X(T, member, in_files) in_files,
        ENTITY_TYPES(X)
#undef X
    };
    static_assert(sizeof(readable) / sizeof(readable[0]) == (size_t)Entity_Type::COUNT);
    return (u64)type < (u64)Entity_Type::COUNT && readable[(u64)type];
}

void init_entity_storage(Entity_Storage &storage, Entity_Type type) {
    storage.type = type;
    // Zeroing comes first so payload bytes beyond T's own size are zero; for None, which has no
    // init_defaults, the payload stays all zero.
    memset(storage.payload.bytes, 0, sizeof(storage.payload.bytes));
    const Entity_Type_Description &d = entity_type_description(type);
    if (d.init_defaults) d.init_defaults(storage.payload.bytes);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Store
// ---------------------------------------------------------------------------------------------

// Arrays grow by doubling, to at least 8 elements.
template <typename T> static void grow_for_one_more(std::vector<T> &v) {
    // Doubles the capacity, with 8 as the floor: a capacity of 0 becomes 8, 8 becomes 16, 16
    // becomes 32.
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(8, v.capacity() * 2));
}

Generic_Entity_Reference create_entity(Entity_Type type) {
    Entity_Storage storage;
    init_entity_storage(storage, type);
    return create_entity_with(storage);
}

// Only queues the entity; it reaches entity_slots when apply_pending_creations runs, and until
// then get_entity_storage finds it in the queue.
Generic_Entity_Reference create_entity_with(const Entity_Storage &storage) {
    Entity_Type type = storage.type;
    Create_Entity creation;
    creation.storage = storage;

    std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
    std::vector<Slot> &slots = entity_store.entity_slots;
    u64 n = slots.size();
    u64 index = n;
    u64 gen = 0;
    // The hint only moves forward during a frame, so two creations before one flush never pick the
    // same free slot, and a slot freed below the hint waits until the flush resets it to 0.
    if ((u64)entity_store.next_free_hint < n) {
        for (u64 i = (u64)entity_store.next_free_hint; i < n; i++) {
            if (!slots[i].occupied) {
                index = i;
                // A reused slot keeps the generation that destroy_entity already raised, so
                // references to its previous entity no longer match.
                gen = slots[i].gen;
                break;
            }
        }
    } else {
        // Past the end, indices are handed out in sequence. With 5 occupied slots and hint 0, the
        // scan finds nothing, so index is 5 and the hint becomes 6; the next call takes index 6,
        // matching the order apply_pending_creations appends in.
        index = (u64)entity_store.next_free_hint;
    }
    creation.id = index;
    creation.gen = gen;
    entity_store.pending_creations.push_back(creation);
    entity_store.next_free_hint = (s64)index + 1;
    return {type, index, gen};
}

Entity_Storage *get_entity_storage(Generic_Entity_Reference ref) {
    std::vector<Slot> &slots = entity_store.entity_slots;
    // A placed slot must match both the generation and be occupied; a freed slot already promised
    // to a pending creation falls through to the queue.
    if (ref.id < slots.size()) {
        Slot &s = slots[ref.id];
        if (s.gen == ref.gen && s.occupied) return &s.data;
    }
    std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
    // Lets a caller fill in an entity in the same frame it was created; the pointer into the queue
    // lasts until apply_pending_creations clears it.
    for (Create_Entity &c : entity_store.pending_creations)
        if (c.id == ref.id && c.gen == ref.gen) return &c.storage;
    return nullptr;
}

void *get_entity(Generic_Entity_Reference ref) {
    Entity_Storage *s = get_entity_storage(ref);
    return s ? s->payload.bytes : nullptr;
}

void destroy_entity(Generic_Entity_Reference ref) {
    // Creations on other threads read `occupied` and `gen` while they look for a free slot.
    std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
    std::vector<Slot> &slots = entity_store.entity_slots;
    if (ref.id >= slots.size()) return;
    Slot &s = slots[ref.id];
    // Checks generation, type and occupancy, so a stale or mistyped reference, or one to an entity
    // still pending, changes nothing.
    if (s.gen != ref.gen || s.data.type != ref.type || !s.occupied) return;
    s.occupied = false;
    // Bumping the generation invalidates every outstanding reference to this slot; the payload
    // bytes are left in place.
    s.gen += 1;
    // Tells the ray test its tree no longer describes the set of brushes.
    if (s.data.type == Entity_Type::Brush_Entity) entity_store.brush_version++;
}

void destroy_entities(const std::vector<Generic_Entity_Reference> &refs) {
    for (const Generic_Entity_Reference &r : refs) destroy_entity(r);
}

// Builds text such as "[{5, Brush_Entity}, {6, Mesh_Entity}]" for the fatal message below.
static std::string describe_pending(const std::deque<Create_Entity> &pending) {
    std::string text = "[";
    for (size_t i = 0; i < pending.size(); i++)
        text += format_string("%s{%llu, %s}", i ? ", " : "", (unsigned long long)pending[i].id,
                              entity_type_name(pending[i].storage.type));
    return text + "]";
}

void apply_pending_creations() {
    std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
    std::vector<Slot> &slots = entity_store.entity_slots;
    // One growth step for the whole batch (still doubling): copying a large store once per
    // doubling inside one flush is most of a big flush's cost.
    size_t needed = slots.size() + entity_store.pending_creations.size();
    // Example: size 100, capacity 128 and 50 pending gives needed 150, so capacity goes to
    // max(150, 256, 8) = 256 once, and grow_for_one_more inside the loop then has room for the
    // whole batch.
    if (needed > slots.capacity()) slots.reserve(std::max({needed, slots.capacity() * 2, (size_t)8}));
    for (const Create_Entity &c : entity_store.pending_creations) {
        if (c.storage.type == Entity_Type::Brush_Entity) entity_store.brush_version++;
        // Creations are applied in queue order: an id inside the store must name a free slot, and
        // any other id must equal the next index appended.
        if (c.id < slots.size()) {
            Slot &s = slots[c.id];
            // A slot taken twice means two creations chose one index; this stops the program and
            // lists the whole queue.
            if (s.occupied)
                log_fatal(format_string("Trying to overwrite entity of type %s at index %llu, count %llu\nCreated entites: %s",
                                        entity_type_name(s.data.type), (unsigned long long)c.id,
                                        (unsigned long long)slots.size(),
                                        describe_pending(entity_store.pending_creations).c_str()));
            s.data = c.storage;
            s.occupied = true;
        } else {
            grow_for_one_more(slots);
            slots.push_back(Slot{});
            u64 index = slots.size() - 1;
            // An appended slot landing at another index means the ids handed out past the end were
            // not consecutive.
            if (index != c.id)
                log_fatal(format_string("Trying to create entitiy in slot %llu but renturned empty slot is %llu",
                                        (unsigned long long)c.id, (unsigned long long)index));
            slots[index].data = c.storage;
            slots[index].occupied = true;
        }
    }
    // No shrinking: the next frame's first creation would reallocate again.
    entity_store.pending_creations.clear();
    // The next frame's creations scan again from slot 0 and find slots freed since.
    entity_store.next_free_hint = 0;
}

std::vector<Generic_Entity_Reference> entities_of_type(Entity_Type type) {
    std::vector<Generic_Entity_Reference> result;
    const std::vector<Slot> &slots = entity_store.entity_slots;
    // Only placed entities are listed; creations still in the queue are not.
    for (u64 i = 0; i < slots.size(); i++)
        if (slots[i].occupied && slots[i].data.type == type) result.push_back({type, i, slots[i].gen});
    return result;
}

Generic_Entity_Reference find_first_entity_of_type(Entity_Type type) {
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 i = 0; i < slots.size(); i++)
        if (slots[i].occupied && slots[i].data.type == type) return {type, i, slots[i].gen};
    // When nothing matches, both the id and the generation are ENTITY_NULL_ID.
    return {type, ENTITY_NULL_ID, ENTITY_NULL_ID};
}

Entity_Reference<Transform> get_transform_reference(Generic_Entity_Reference ref) {
    std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
    const Entity_Storage *storage = nullptr;
    // Looks up by id alone without comparing generations; the queue is searched only for ids
    // beyond the placed slots.
    if (ref.id < entity_store.entity_slots.size()) {
        storage = &entity_store.entity_slots[ref.id].data;
    } else {
        for (const Create_Entity &c : entity_store.pending_creations)
            if (c.id == ref.id) {
                storage = &c.storage;
                break;
            }
    }
    if (!storage || storage->type == Entity_Type::None) return {};
    const Type_Info *info = entity_type_description(storage->type).info;
    const Type_Info *transform_ref = type_info_of<Entity_Reference<Transform>>();
    // Returns the first field typed Entity_Reference<Transform>; memcpy reads it out of the raw
    // payload bytes whatever their alignment.
    for (u32 i = 0; i < info->field_count; i++) {
        const Field_Info &f = info->fields[i];
        if (f.type == transform_ref) {
            Entity_Reference<Transform> r;
            memcpy((void *)&r, storage->payload.bytes + f.offset, sizeof(r));
            return r;
        }
    }
    return {};
}

// Reports each placed entity once for every reference field holding ref, comparing the copied
// reference value with ref; with only_owned, only fields marked NOTE_OWNED count, such as the
// players' and the agent's transform. Queued creations are not scanned.
std::vector<Generic_Entity_Reference> find_referencing_entities(Generic_Entity_Reference ref, bool only_owned) {
    std::vector<Generic_Entity_Reference> result;
    const std::vector<Slot> &slots = entity_store.entity_slots;
    for (u64 i = 0; i < slots.size(); i++) {
        const Slot &s = slots[i];
        if (!s.occupied) continue;
        const Type_Info *info = entity_type_description(s.data.type).info;
        if (!info) continue;
        for (u32 f = 0; f < info->field_count; f++) {
            const Field_Info &field = info->fields[f];
            if (field.type->kind != Type_Kind::Entity_Reference) continue;
            if (only_owned && !(field.notes & NOTE_OWNED)) continue;
            Generic_Entity_Reference value;
            memcpy((void *)&value, s.data.payload.bytes + field.offset, sizeof(value));
            if (value == ref) result.push_back({s.data.type, i, s.gen});
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Brush ownership
// ---------------------------------------------------------------------------------------------

void free_brush(Brush &brush) {
    Brush_Cache &cache = brush.cache;
    // The inner lists are freed before the outer array that holds them.
    for (Array<u32> &list : cache.plane_vertices) array_free(list);
    array_free(cache.plane_vertices);
    array_free(cache.vertices);
    array_free(cache.indices);
    array_free(cache.temp_vertex_buffer);
    array_free(cache.temp_index_buffer);
    array_free(brush.planes);
    array_free(brush.colors);
    // Resetting to Brush{} leaves no array pointers behind, so a later free_brush on the same
    // brush does not reach freed memory.
    brush = Brush{};
}

// A byte-copied brush gets arrays of its own and a cache to rebuild, so that editing or freeing
// either brush never reaches the other.
Brush copy_brush(const Brush &brush) {
    // The byte copy starts out sharing every array with the original; each is then replaced by a
    // copy of its own.
    Brush copy = brush;
    copy.planes = array_copy(brush.planes);
    copy.colors = array_copy(brush.colors);
    Brush_Cache &cache = copy.cache;
    cache.vertices = array_copy(brush.cache.vertices);
    cache.indices = array_copy(brush.cache.indices);
    cache.temp_vertex_buffer = array_copy(brush.cache.temp_vertex_buffer);
    cache.temp_index_buffer = array_copy(brush.cache.temp_index_buffer);
    // The outer copy still points at the original's inner lists until the next line replaces each
    // one.
    cache.plane_vertices = array_copy(brush.cache.plane_vertices);
    for (Array<u32> &list : cache.plane_vertices) list = array_copy(list);
    // The copy borrows the original's GPU mesh; rebuild_brush_cache drops a borrowed mesh and
    // marks the cache for upload.
    cache.mesh_is_shared = true;
    return copy;
}

// After a payload memcpy the brush shares its arrays with the source; it takes copies of the
// planes and colours, starts from an empty cache and is marked dirty, so rebuild_brush_cache
// builds fresh geometry.
static void own_brush_copy(Brush &brush) {
    brush.planes = array_copy(brush.planes);
    brush.colors = array_copy(brush.colors);
    brush.cache = Brush_Cache{};
    brush.is_dirty = true;
}

Generic_Entity_Reference duplicate_entity(Generic_Entity_Reference ref) {
    Entity_Storage *source = get_entity_storage(ref);
    if (!source) return {};
    Entity_Type type = source->type;
    // The new entity is still queued, so target points at its pending storage and the copied bytes
    // replace the defaults create_entity put there.
    Generic_Entity_Reference copy = create_entity(type);
    Entity_Storage *target = get_entity_storage(copy);
    // Every field is copied byte for byte, so entity references in the copy still name the same
    // entities as the source's.
    if (source && target) memcpy(target->payload.bytes, source->payload.bytes, sizeof(target->payload.bytes));
    if (target && type == Entity_Type::Brush_Entity) own_brush_copy(target->payload.brush.brush);
    return copy;
}

// The snapshot keeps the editor's bytes untouched; the game run gets its own copies of what brushes
// own, cache included, so collision works from the first tick without a renderer and nothing it
// changes or frees reaches the edited level. The GPU mesh is borrowed, not uploaded again.
void take_entity_snapshot() {
    entity_store.brush_version++;
    // The snapshot takes the slots before their brushes are copied, so it keeps the edited level's
    // own arrays and the live slots get the copies.
    entity_store.snapshot = entity_store.entity_slots;
    entity_store.has_snapshot = true;
    for (Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied || slot.data.type != Entity_Type::Brush_Entity) continue;
        Brush &brush = slot.data.payload.brush.brush;
        brush = copy_brush(brush);
    }
}

// A live brush is the game run's own when its planes are not the snapshot's at the same index.
static bool brush_owned_by_game_run(u64 index, const Brush &brush) {
    const std::vector<Slot> &snapshot = entity_store.snapshot;
    if (index >= snapshot.size() || snapshot[index].data.type != Entity_Type::Brush_Entity) return true;
    // Copies made by take_entity_snapshot or own_brush_copy have their own plane arrays, so a
    // pointer different from the snapshot's marks the game run's brush; brushes in slots beyond
    // the snapshot or where the snapshot held another type are the game run's too.
    return snapshot[index].data.payload.brush.brush.planes.data != brush.planes.data;
}

void restore_entity_snapshot() {
    if (!entity_store.has_snapshot) return;
    entity_store.brush_version++;
    std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
    // Starting the set with nullptr skips brushes whose planes array has no storage.
    std::unordered_set<const void *> freed = {nullptr}; // never free one array twice
    for (u64 i = 0; i < entity_store.entity_slots.size(); i++) {
        Slot &slot = entity_store.entity_slots[i];
        // Occupancy is not checked, so brushes of entities destroyed during the game run, whose
        // payload is left in place, are freed as well.
        if (slot.data.type != Entity_Type::Brush_Entity) continue;
        Brush &brush = slot.data.payload.brush.brush;
        // A planes pointer already in the set marks a brush that shares its arrays with one just
        // freed.
        if (!brush_owned_by_game_run(i, brush) || !freed.insert(brush.planes.data).second) continue;
        free_brush(brush);
    }
    // The edited level comes back as it was, and creations queued during the game run are dropped
    // with the run's slots.
    entity_store.entity_slots = std::move(entity_store.snapshot);
    entity_store.snapshot = {};
    entity_store.has_snapshot = false;
    entity_store.pending_creations.clear();
    entity_store.next_free_hint = 0;
}

void replace_all_entities(std::vector<Slot> &&slots) {
    // The ray test must rebuild, since the set of brushes may have changed.
    entity_store.brush_version++;
    entity_store.entity_slots = std::move(slots);
}

void clear_entity_store() {
    // Also drops the snapshot and every queued creation, and restarts slot search at 0.
    entity_store.brush_version++;
    std::lock_guard<std::mutex> lock(entity_store.entity_creation_lock);
    entity_store.entity_slots.clear();
    entity_store.pending_creations.clear();
    entity_store.next_free_hint = 0;
    entity_store.snapshot.clear();
    entity_store.has_snapshot = false;
}
