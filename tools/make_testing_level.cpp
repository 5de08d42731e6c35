// make_testing_level: builds the "testing" arena in code and writes it with the program's own
// entity writer, so the files are exactly what the editor would save.
// Usage: morvane_make_testing_level [resource directory]   (default: the source tree's root/resource/)
// The arena is centred on the origin, in view of the editor's default camera: a 40 x 40 floor
// inside walls, a central platform with a ramp, two high corner platforms with ramps (one turned),
// low steps to jump on, cover blocks, spawn points, trees, props, particles and sounds.

#include <cstdio>
#include <string>

#include "assets/assets.h"
#include "world/entity.h"
#include "assets/mesh_types.h"
#include "world/serialization.h"
#include "core/log.h"

// Plane colours (sRGB).
constexpr Color SNOW = {0.92f, 0.94f, 1.0f, 1};
constexpr Color STONE = {0.55f, 0.57f, 0.62f, 1};
constexpr Color DARK = {0.3f, 0.32f, 0.36f, 1};
constexpr Color RED = {0.85f, 0.25f, 0.2f, 1};
constexpr Color BLUE = {0.25f, 0.45f, 0.9f, 1};
constexpr Color GREEN = {0.3f, 0.7f, 0.35f, 1};
constexpr Color YELLOW = {0.95f, 0.8f, 0.25f, 1};
constexpr Color WOOD = {0.6f, 0.42f, 0.25f, 1};

static Entity_Reference<Transform> add_transform(Vector3 position, Quaternion rotation = {}) {
    auto t = create_entity<Transform>();
    get_entity(t)->position = position;
    get_entity(t)->rotation = rotation;
    return t;
}

static void add_plane(Brush &b, Vector3 position, Vector3 normal, Color color) {
    array_add(b.planes, Plane{position, normal});
    array_add(b.colors, color);
}

// The box [0, size] in brush-local space; `top` colours the upward face (the walkable one).
static Brush box(Vector3 s, Color sides, Color top) {
    Brush b;
    Vector3 h = s * 0.5f;
    add_plane(b, {s.x, h.y, h.z}, -Vector3{1, 0, 0}, sides);
    add_plane(b, {0, h.y, h.z}, -Vector3{-1, 0, 0}, sides);
    add_plane(b, {h.x, s.y, h.z}, -Vector3{0, 1, 0}, top);
    add_plane(b, {h.x, 0, h.z}, -Vector3{0, -1, 0}, sides);
    add_plane(b, {h.x, h.y, s.z}, -Vector3{0, 0, 1}, sides);
    add_plane(b, {h.x, h.y, 0}, -Vector3{0, 0, -1}, sides);
    return b;
}

// A ramp: x from 0 to width, rising from height 0 at z = 0 to `height` at z = length. Five planes,
// no two of the three slope-side planes meet in a point, so every corner is a corner of the solid.
static Brush ramp(f32 width, f32 height, f32 length, Color sides, Color slope) {
    Brush b;
    add_plane(b, {0, height / 2, length / 2}, {1, 0, 0}, sides);
    add_plane(b, {width, height / 2, length / 2}, {-1, 0, 0}, sides);
    add_plane(b, {width / 2, 0, length / 2}, {0, 1, 0}, sides);
    add_plane(b, {width / 2, height / 2, length}, {0, 0, -1}, sides);
    add_plane(b, {width / 2, 0, 0}, normalize(Vector3{0, -length, height}), slope); // faces into the solid
    return b;
}

static void add_brush(Brush brush, Vector3 position, Quaternion rotation = {}) {
    auto t = add_transform(position, rotation);
    auto b = create_entity<Brush_Entity>();
    get_entity(b)->transform = t;
    get_entity(b)->brush = brush;
}

static void add_spawn(Vector3 position, f32 yaw_degrees) {
    auto t = add_transform(position, quaternion_from_axis_angle({0, 1, 0}, radians(yaw_degrees)));
    auto s = create_entity<Player_Spawn_Point>();
    get_entity(s)->transform = t;
}

static void add_mesh(const char *mesh, const char *material, Vector3 position, f32 yaw_degrees, Vector3 color = {1, 1, 1}) {
    auto t = add_transform(position, quaternion_from_axis_angle({0, 1, 0}, radians(yaw_degrees)));
    auto m = create_entity<Mesh_Entity>();
    Mesh_Entity *e = get_entity(m);
    e->transform = t;
    e->mesh = find_asset<Mesh>(mesh);
    if (material) e->material = find_asset<Material>(material);
    e->color = color;
}

static void build_arena() {
    Quaternion turned = quaternion_from_axis_angle({0, 1, 0}, radians(90)); // local +z runs along world +x

    // Floor: top just below y = 0, 40 x 40 around the origin. The editor's grid lies at y = 0 and
    // would fight a floor in the same plane for every pixel.
    add_brush(box({40, 1, 40}, STONE, SNOW), {-20, -1.02f, -20});
    // Walls, 4 high: the player jumps about 1.3.
    add_brush(box({42, 5, 1}, DARK, STONE), {-21, -1, 20});
    add_brush(box({42, 5, 1}, DARK, STONE), {-21, -1, -21});
    add_brush(box({1, 5, 40}, DARK, STONE), {20, -1, -20});
    add_brush(box({1, 5, 40}, DARK, STONE), {-21, -1, -20});

    // Central platform with a ramp from the south.
    add_brush(box({6, 1.5f, 6}, RED, SNOW), {-3, 0, -3});
    add_brush(ramp(3, 1.5f, 6, RED, SNOW), {-1.5f, 0, -9});

    // North-east high platform (x 12..17, z 12..17), ramp from the south.
    add_brush(box({5, 3, 5}, BLUE, SNOW), {12, 0, 12});
    add_brush(ramp(3, 3, 10, BLUE, SNOW), {13, 0, 2});
    // North-west high platform (x -17..-12, z 12..17), ramp from the south.
    add_brush(box({5, 3, 5}, GREEN, SNOW), {-17, 0, 12});
    add_brush(ramp(3, 3, 10, GREEN, SNOW), {-16, 0, 2});
    // South-east platform (x 14..19, z -17..-12), reached by a ramp rising east: the ramp's
    // transform is turned, so local z 0..8 runs along world x 6..14 and local x along -z.
    add_brush(box({5, 2, 5}, YELLOW, SNOW), {14, 0, -17});
    add_brush(ramp(3, 2, 8, YELLOW, SNOW), {6, 0, -13}, turned);

    // Low steps to jump on and cover to hide behind.
    add_brush(box({1.5f, 0.75f, 1.5f}, WOOD, WOOD), {-8, 0, -4});
    add_brush(box({1.5f, 0.75f, 1.5f}, WOOD, WOOD), {6, 0, 5});
    add_brush(box({1.5f, 0.75f, 1.5f}, WOOD, WOOD), {-6, 0, 8});
    add_brush(box({2, 2, 2}, STONE, SNOW), {-12, 0, -12});
    add_brush(box({2, 2, 2}, STONE, SNOW), {8, 0, -9});
    add_brush(box({4, 2.5f, 1}, STONE, SNOW), {-2, 0, 9});
    add_brush(box({1, 2.5f, 4}, STONE, SNOW), {-11, 0, 1});
    add_brush(box({1, 2.5f, 4}, STONE, SNOW), {10, 0, -2});

    // Spawn points on the floor (feet just above it) and one on the central platform.
    add_spawn({-15, 0.1f, -15}, 45);
    add_spawn({15, 0.1f, -6}, -60);
    add_spawn({-15, 0.1f, 6}, 120);
    add_spawn({5, 0.1f, 15}, 180);
    add_spawn({0, 1.6f, 0}, 0);

    // Trees (cones in the tree material) along the walls, props on the floor.
    const Vector3 trees[] = {{-18, 0, -18}, {18, 0, 18}, {-18, 0, 0}, {18, 0, 5}, {0, 0, -18}, {-6, 0, 18}};
    for (int i = 0; i < 6; i++)
        add_mesh("meshes/cone.glb", i % 2 ? "materials/pine_tree_01.mat" : "materials/tree.mat", trees[i], 30.0f * (f32)i,
                 {0.8f, 1, 0.8f});
    add_mesh("meshes/blockout_sledge.glb", nullptr, {-13, 0, -9}, 30);
    add_mesh("meshes/snowball.glb", nullptr, {3, 0, -6}, 0);
    add_mesh("meshes/snowball.glb", nullptr, {3.6f, 0, -5.5f}, 0);
    add_mesh("meshes/cone.glb", nullptr, {-3, 1.5f, 2.2f}, 0, {1, 0.5f, 0.1f}); // a traffic cone on the platform

    // Snow drifting above the central platform.
    auto snow_place = add_transform({0, 4, 0});
    auto emitter = create_entity<Particle_Emitter>();
    get_entity(emitter)->transform = snow_place;
    get_entity(emitter)->max_count = 300;

    // A crunching loop by the sledge, and a quiet ambience everywhere.
    auto sound_place = add_transform({-13, 0.5f, -9});
    auto sound_3d = create_entity<Audio_Source_3D>();
    {
        Audio_Source_3D *s = get_entity(sound_3d);
        s->transform = sound_place;
        s->clip = find_asset<Audio_Clip>("audio/footsteps/snow/03.opus");
        s->channel = 1;
        s->volume = 0.4f;
        s->range = 15;
    }
    auto sound_2d = create_entity<Audio_Source_2D>();
    {
        Audio_Source_2D *s = get_entity(sound_2d);
        s->clip = find_asset<Audio_Clip>("audio/footsteps/snow/02.opus");
        s->channel = 0;
        s->volume = 0.05f;
    }
    apply_pending_creations();
}

int main(int argc, char **argv) {
    std::string resource = argc > 1 ? argv[1] : MORVANE_ROOT_DIR "/resource";
    if (!resource.empty() && resource.back() != '/') resource += '/';

    // The files name assets by their registered names; register them as the program would load them.
    const char *meshes[] = {"meshes/cone.glb", "meshes/snowball.glb", "meshes/blockout_sledge.glb"};
    for (const char *name : meshes) add_asset<Mesh>(name, Mesh{});
    add_asset<Material>("materials/tree.mat", Material{});
    add_asset<Material>("materials/pine_tree_01.mat", Material{});
    add_asset<Audio_Clip>("audio/footsteps/snow/02.opus", Audio_Clip{});
    add_asset<Audio_Clip>("audio/footsteps/snow/03.opus", Audio_Clip{});

    build_arena();
    std::string directory = resource + "levels/testing";
    if (!write_entity_files(directory, entity_store.entity_slots)) {
        fprintf(stderr, "could not write %s\n", directory.c_str());
        return 1;
    }
    printf("wrote %zu entities to %s\n", entity_store.entity_slots.size(), directory.c_str());
    for (Slot &slot : entity_store.entity_slots)
        if (slot.data.type == Entity_Type::Brush_Entity) free_brush(slot.data.payload.brush.brush);
    return 0;
}
