// entity: the world as one flat, generational store of entities of eleven types, with typed
// references, deferred creation (safe from the network threads under entity_creation_lock),
// immediate destruction, snapshots for the game run, and the field tables of every entity type.
// It also declares the data records entity types embed (Brush, Particles, Damped, the snowball
// state message); their behaviour lives in brush, raycast, game, net and rendering.
// Entity files (text) are read and written by serialization; levels by level.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "assets/assets.h"
#include "base/base.h"
#include "assets/mesh_types.h"

// ---------------------------------------------------------------------------------------------
// Type tags and references
// ---------------------------------------------------------------------------------------------

// The one list of entity types, in tag order: X(type, payload member, read from entity files).
// The enum, the forward declarations, the names, the field-table declarations, the payload union
// and the entity-file reader are all made from it. Player_Ride cannot be read back from a file.
#define ENTITY_TYPES(X)                                  \
    X(Transform, transform, true)                        \
    X(Player_1st_Person, player_1st_person, true)        \
    X(Player_Ride, player_ride, false)                   \
    X(AI_Agent, ai_agent, true)                          \
    X(Mesh_Entity, mesh, true)                           \
    X(Particle_Emitter, particle_emitter, true)          \
    X(Audio_Source_2D, audio_source_2d, true)            \
    X(Audio_Source_3D, audio_source_3d, true)            \
    X(Brush_Entity, brush, true)                         \
    X(Player_Spawn_Point, player_spawn_point, true)      \
    X(Snow_Ball, snow_ball, true)

// The tag of Entity_Storage and of references.
enum class Entity_Type : u64 {
    None = 0,
#define X(T, member, in_files) T,
    ENTITY_TYPES(X)
#undef X
    COUNT
};

constexpr u64 ENTITY_NULL_ID = 0xFFFFFFFF; // the 32-bit maximum, held in 64-bit fields

#define X(T, member, in_files) struct T;
ENTITY_TYPES(X)
#undef X

template <typename T> constexpr Entity_Type entity_type_of();
#define X(T, member, in_files) \
    template <> constexpr Entity_Type entity_type_of<T>() { return Entity_Type::T; }
ENTITY_TYPES(X)
#undef X

struct Generic_Entity_Reference {
    Entity_Type type = Entity_Type::None;
    u64 id = ENTITY_NULL_ID;
    u64 gen = ENTITY_NULL_ID;
};
static_assert(sizeof(Generic_Entity_Reference) == 24);

template <typename T> struct Entity_Reference {
    Entity_Type type = entity_type_of<T>();
    u64 id = ENTITY_NULL_ID;
    u64 gen = ENTITY_NULL_ID;
    operator Generic_Entity_Reference() const { return {type, id, gen}; }
};

inline bool operator==(Generic_Entity_Reference a, Generic_Entity_Reference b) {
    return a.type == b.type && a.id == b.id && a.gen == b.gen;
}
template <typename T> bool operator==(Entity_Reference<T> a, Entity_Reference<T> b) {
    return a.type == b.type && a.id == b.id && a.gen == b.gen;
}
template <typename T> bool is_null(Entity_Reference<T> r) { return r.id == ENTITY_NULL_ID && r.gen == ENTITY_NULL_ID; }

const Type_Info *entity_reference_type_info(Entity_Type target); // None = generic
#define X(T, member, in_files)                                           \
    template <> inline const Type_Info *type_info_of<Entity_Reference<T>>() { \
        return entity_reference_type_info(Entity_Type::T);                 \
    }
ENTITY_TYPES(X)
#undef X
template <> inline const Type_Info *type_info_of<Generic_Entity_Reference>() {
    return entity_reference_type_info(Entity_Type::None);
}

// ---------------------------------------------------------------------------------------------
// Records embedded in entity types (behaviour elsewhere)
// ---------------------------------------------------------------------------------------------

// Brush (level geometry): convex solid of planes that face into the solid; see brush.h.
struct Plane {
    Vector3 position; // any point on the plane
    Vector3 normal;   // unit length, facing into the solid
};
struct AABB {
    Vector3 min;
    Vector3 max;
};
enum class Brush_Mode : s64 { Add = 0, Subtract = 1 };
struct Brush_Cache {
    Array<Vector3> vertices;            // corners, brush-local, no duplicates
    Array<u32> indices;                 // not filled by the rebuild
    Array<Array<u32>> plane_vertices;   // per plane: indices into `vertices`, polygon order
    Mesh mesh;                          // GPU mesh drawn for the brush (rendering uploads it)
    Array<Vertex> temp_vertex_buffer;   // triangle vertices last uploaded
    Array<u32> temp_index_buffer;       // indices last uploaded
    bool mesh_is_shared = false;        // `mesh` belongs to the brush this one was copied from
    bool mesh_outdated = false;         // rebuilt since `mesh` was uploaded: rendering uploads anew
};
// Far more than any hand-made brush; a rebuild of this many planes still takes about a
// millisecond. The reader keeps the first this many planes of a brush; the rebuild builds no more.
constexpr s64 BRUSH_MAX_PLANES = 256;
struct Brush {
    Array<Plane> planes;
    Array<Color> colors; // one per plane
    Brush_Cache cache;
    Brush_Mode mode = Brush_Mode::Add;
    AABB aabb;
    bool is_dirty = true; // the cache must be rebuilt before use
};
template <> const Type_Info *type_info_of<Brush>();

// Frees what a brush owns (planes, colours, cache arrays; the renderer releases its GPU mesh once
// no brush holds it) and leaves an empty dirty brush. Only for brushes that share nothing (not snapshot copies).
void free_brush(Brush &brush);

// A copy that shares nothing it could free or change with `brush` except the GPU mesh, which
// the copy only draws: it is never released through the copy, and a rebuild of the copy
// uploads its own.
Brush copy_brush(const Brush &brush);

// Particles (run-time state of an emitter; drawn as billboards).
struct Particle {
    Vector3 position; // emitter-local
    f32 alive_for = 3.40282347e+38f;
    Vector3 velocity;
    f32 lifetime = 1.17549435e-38f; // smallest normal: every new particle respawns at once
    f32 angle = 0;
    f32 scale = 0;
    f32 pad1 = 0, pad2 = 0;
};
static_assert(sizeof(Particle) == 48);
struct Particles {
    Particle *particles = nullptr; // array view
    s64 particle_count = 0;
    f32 min_lifetime = 0.5f;
    f32 max_lifetime = 5.0f;
};

// Critically damped smoothing towards `target`.
template <typename T> struct Damped {
    T current{};
    T target{};
    T velocity{};
    f32 smooth_time = 0.2f;
};

// The server's authoritative snowball state; also the payload of message type 7 (network.h).
struct Net_Message_Snowball_State {
    u64 tick = 0;
    u32 snowball_id = 0;
    Vector3 position;
    Vector3 velocity;
    Vector3 spawn_position;
    Vector3 spawn_velocity;
};
template <> const Type_Info *type_info_of<Net_Message_Snowball_State>();

struct Player_Interpolation_Frame {
    Vector3 position;
    Vector3 direction;
    Vector3 velocity;
};

struct Player_Network_State_Server;
struct Player_Network_State_Client;

// ---------------------------------------------------------------------------------------------
// The eleven entity types. Every field is in the type's field table (entity.cpp); new fields
// become persistent by being listed there.
// ---------------------------------------------------------------------------------------------

struct Transform {
    Vector3 position;
    Quaternion rotation;
};

struct Player_1st_Person {
    Entity_Reference<Transform> transform; // owned
    Vector3 direction = {0, 0, 1};
    Vector3 movement;
    f32 pitch = 0;
    f32 yaw = 0;
    Player_Interpolation_Frame interpolation_frame;
    // Drawn and viewed on top of the simulated position: what a correction moved the local
    // player by, taken back over about 100 ms (the simulation takes the correction at once).
    Vector3 view_offset;
    bool is_controlled_by_this_instance = false;
    Vector3 velocity;
    Vector3 velocity_damp;
    Vector3 external_velocity;
    f32 max_speed = 10;
    f32 fov = 75;
    bool is_near_floor = false;
    u64 last_input_update = 0;
    u64 last_state_update = 0;
    f32 last_snowball_hit = 0;
    u64 last_throw_tick = 0;
    u16 last_snowball_id = 0;
    u16 player_id = 0; // given by the server; 0 for a player without a network role
    Player_Network_State_Server *server_state = nullptr;
    Player_Network_State_Client *client_state = nullptr;
};

struct Player_Ride {
    Entity_Reference<Transform> transform; // owned
    Damped<f32> turn_force;
    Damped<f32> breaking_force;
    Damped<Vector3> camera_position;
    Damped<Vector3> camera_lookat;
    bool initialized = false;
};

struct AI_Agent {
    Entity_Reference<Transform> transform; // owned
    Entity_Reference<Transform> follow_target;
    Vector3 velocity;
    Vector3 direction;
    Vector3 direction_velocity;
    Array<u64> current_path;
};

struct Mesh_Entity {
    Entity_Reference<Transform> transform;
    Vector3 local_position;
    Vector3 local_rotation;
    Asset<Mesh> mesh;
    Asset<Material> material;
    bool transparent = false;
    Vector3 color;
};

struct Particle_Emitter {
    Entity_Reference<Transform> transform;
    s64 max_count = 500;
    Particles state;
    bool state_ready = false;
};

struct Audio_Source_2D {
    Asset<Audio_Clip> clip;
    u64 channel = 0;
    f32 volume = 0;
    s64 audio_source_index = 0;
    bool initialized = false;
};

struct Audio_Source_3D {
    Entity_Reference<Transform> transform;
    Asset<Audio_Clip> clip;
    u64 channel = 0;
    f32 volume = 0;
    f32 range = 0;
    s64 audio_source_index = 0;
    bool initialized = false;
};

struct Brush_Entity {
    Entity_Reference<Transform> transform;
    Brush brush;
    Asset<Material> material; // unset: the blockout texture
};

struct Player_Spawn_Point {
    Entity_Reference<Transform> transform;
};

struct Snow_Ball {
    Entity_Reference<Transform> transform;
    Vector3 last_position;
    Asset<Mesh> mesh;
    u16 thrown_by_player_id = 0;
    Vector3 spawn_position;
    Vector3 spawn_velocity;
    Vector3 velocity;
    u32 snowball_id = 0;
    bool is_pending_server_authorization = true;
    bool is_state_reconciled = false;
    Net_Message_Snowball_State authorized_state;
};

#define X(T, member, in_files) template <> const Type_Info *type_info_of<T>();
ENTITY_TYPES(X)
#undef X

// ---------------------------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------------------------

union Entity_Payload {
#define X(T, member, in_files) T member;
    ENTITY_TYPES(X)
#undef X
    u8 bytes[sizeof(Brush_Entity)];
    Entity_Payload() { memset(bytes, 0, sizeof(bytes)); }
};

struct Entity_Storage {
    Entity_Type type = Entity_Type::None;
    Entity_Payload payload;
};
static_assert(std::is_trivially_copyable_v<Entity_Storage>);

struct Slot {
    Entity_Storage data;
    u64 gen = 0; // incremented on every destruction
    bool occupied = false;
    // The level load that last claimed this slot (see read_entity_files); meaningless otherwise.
    // It sits in the padding, so the slot is no bigger.
    u32 load_mark = 0;
};

struct Create_Entity {
    u64 id = 0;  // the slot index reserved for it
    u64 gen = 0; // the generation its reference carries
    Entity_Storage storage;
};

struct Entity_Store {
    std::vector<Slot> entity_slots;              // index = id
    // In creation order. A deque, so a creation on another thread never moves the records that
    // references already point into.
    std::deque<Create_Entity> pending_creations;
    s64 next_free_hint = 0;                      // 0 after every flush
    std::mutex entity_creation_lock;             // guards the two fields above
    std::vector<Slot> snapshot;                  // exists while the game runs
    u64 brush_version = 0; // changes when brushes are created, destroyed or replaced (ray test's tree)
    bool has_snapshot = false;
};
extern Entity_Store entity_store;

// Per-type description: name, field table, payload size, default initialiser.
struct Entity_Type_Description {
    const char *name = "";
    const Type_Info *info = nullptr;
    void (*init_defaults)(void *payload) = nullptr;
};
const Entity_Type_Description &entity_type_description(Entity_Type type);
const char *entity_type_name(Entity_Type type); // "None" for the empty tag
Entity_Type entity_type_from_name(std::string_view name); // None when unknown
bool entity_type_in_files(Entity_Type type); // whether entity files may hold it
void init_entity_storage(Entity_Storage &storage, Entity_Type type); // zeroed payload + defaults

// Creation (any thread). The reference resolves at once, through the pending list.
Generic_Entity_Reference create_entity(Entity_Type type);
// Creation with the whole content given: what other threads use, since they must not write
// through get_entity (the frame's flush moves pending records into the slots).
Generic_Entity_Reference create_entity_with(const Entity_Storage &storage);
template <typename T> Entity_Reference<T> create_entity() {
    Generic_Entity_Reference r = create_entity(entity_type_of<T>());
    return {r.type, r.id, r.gen};
}

// Look-up, main thread. Occupied slots need no lock; pending records are searched under the
// creation lock. A payload pointer is valid until the next flush, restore or load.
void *get_entity(Generic_Entity_Reference ref);
Entity_Storage *get_entity_storage(Generic_Entity_Reference ref);
template <typename T> T *get_entity(Entity_Reference<T> ref) {
    return (T *)get_entity(Generic_Entity_Reference{ref.type, ref.id, ref.gen});
}

void destroy_entity(Generic_Entity_Reference ref);
void destroy_entities(const std::vector<Generic_Entity_Reference> &refs);
void apply_pending_creations(); // main thread, once per frame after rendering

std::vector<Generic_Entity_Reference> entities_of_type(Entity_Type type);
template <typename T> std::vector<Entity_Reference<T>> entities_of_type() {
    std::vector<Entity_Reference<T>> result;
    Entity_Type type = entity_type_of<T>();
    for (u64 i = 0; i < entity_store.entity_slots.size(); i++) {
        const Slot &s = entity_store.entity_slots[i];
        if (s.occupied && s.data.type == type) result.push_back({type, i, s.gen});
    }
    return result;
}
Generic_Entity_Reference find_first_entity_of_type(Entity_Type type);
template <typename T> Entity_Reference<T> find_first_entity_of_type() {
    Generic_Entity_Reference r = find_first_entity_of_type(entity_type_of<T>());
    return {entity_type_of<T>(), r.id, r.gen};
}

Entity_Reference<Transform> get_transform_reference(Generic_Entity_Reference ref);
std::vector<Generic_Entity_Reference> find_referencing_entities(Generic_Entity_Reference ref, bool only_owned);
Generic_Entity_Reference duplicate_entity(Generic_Entity_Reference ref);

void take_entity_snapshot();
void restore_entity_snapshot(); // also drops pending creations: they belong to the game run
void replace_all_entities(std::vector<Slot> &&slots);
void clear_entity_store(); // tests and shutdown
