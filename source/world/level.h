// level: levels as directories of entity files, and brushes (convex solids of planes) with their
// derived geometry and the ray test gameplay collides with.
// Saving writes the whole store into the resource directory on disk (for the next build to
// pack); loading reads the packed resources, so a save is not seen by a load in the same run.
// Called by editor (start-up load, Ctrl+S), the command palette, hot reload, rendering (brush
// rebuild before drawing) and gameplay (raycast_brushes, main thread only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "world/entity.h"
#include "world/serialization.h"

// ---------------------------------------------------------------------------------------------
// Levels: "levels/<name>/<id>_<gen>.txt", one entity file per occupied slot.
// ---------------------------------------------------------------------------------------------

// Writes the store as the current level (loaded_level_name) and shows "level saved, took %ms".
// False when nothing was written (the reason is logged and shown).
bool save_level();
// Same, into an explicit level directory (tests, and callers that pick the place themselves).
// Returns false when nothing was replaced (the error is logged and shown).
bool save_level_to_directory(const std::string &directory);

// Makes the packed level `name` the store's content and the current level. A name without files
// gives an empty store; still true. The previous entities' brushes are freed, so no creation may
// be pending and no snapshot may exist (editor mode, outside the frame's entity updates).
bool load_level(std::string_view name);
// The same over files given by the caller (tests, tools): steps after the file listing.
bool load_level_from_files(std::string_view name, const std::vector<Serialized_Entity> &files);

// Level names among the packed resources, in table order, each once.
std::vector<std::string> list_levels();
std::vector<std::string> list_levels_from_names(const std::vector<std::string_view> &resource_names);

// Level names are plain directory names: no separators, not "." or "..", not empty.
bool is_valid_level_name(std::string_view name);

// The longest level name a save accepts: every file's packed name "levels/<name>/<id>_<gen>.txt"
// must fit the resource table, or the next build stops. Ids stay below 2^20 (7 digits);
// generations are 32-bit in references (10 digits).
constexpr u64 LEVEL_NAME_MAX = 64 - (sizeof("levels/") - 1) - 1 - (sizeof("1048575_4294967295.txt") - 1);
// The packed name of an entity file of level `name`.
std::string level_file_name(std::string_view name, u64 id, u64 gen);

// ---------------------------------------------------------------------------------------------
// Brushes. Planes face into the solid; everything here is in brush-local space unless noted.
// ---------------------------------------------------------------------------------------------

constexpr f32 BRUSH_EPSILON = 0.001f;                 // parallel planes, three-plane determinant, point on plane
constexpr f32 BRUSH_RAY_PARALLEL_THRESHOLD = 1e-6f;   // |dot(normal, direction)| at or below: no hit
constexpr f32 BRUSH_WINDING_THRESHOLD = 3.1405928f;   // pi - 0.001: |winding sum| at least this is inside
constexpr Color BRUSH_DEFAULT_COLOR = {0.5f, 0.5f, 1, 1};

// Context of the corner sort of one plane's polygon.
struct Sort_Data {
    const Array<Vector3> *points = nullptr; // the brush's vertices
    Plane plane;
    Vector3 sort_axis;
    Vector3 average_center;
};

struct Raycast_Result {
    Vector3 position; // world-space hit point
    Vector3 normal;   // world-space plane normal, unit, facing into the brush
    f32 distance_along_ray = 0;
};

struct Raycast_Hits {
    std::vector<Raycast_Result> results; // brush order, then plane order; not sorted by distance
    bool hit = false;
};

// The six-plane box [0, s]^3 in the default colour; dirty.
Brush make_box_brush(f32 size);
// If dirty: rebuild corners, per-plane polygons, the triangle lists and the bounds, then hand the
// triangles to upload_brush_mesh. Called by the renderer for every brush it is about to draw.
void rebuild_brush_cache(Brush &brush);
// Tests the ray against every Brush_Entity in the store with its current cache (dirty brushes
// are not rebuilt here). Main thread. After prepare_brushes_for_collision a tree of the brushes'
// bounds picks the brushes worth testing; the hits are the same as testing all of them.
Raycast_Hits raycast_brushes(Vector3 origin, Vector3 direction, f32 max_distance);
Raycast_Hits raycast_brushes_brute_force(Vector3 origin, Vector3 direction, f32 max_distance);
// Before collision (every game tick, renderer or not): rebuilds the caches of dirty brushes and,
// when the brushes changed, the tree of their bounds. A brush moved later is seen at the next call.
void prepare_brushes_for_collision();
// The store's brushes changed: ray tests test every brush until the next prepare.
void invalidate_brush_broad_phase();


// Shutdown: frees every brush of the store (not while a snapshot shares them). Call after the
// last frame and before the GPU goes away, since the mesh release hook needs it.
void free_level_memory();

struct Level_State {
    // Where the current level's name is kept: the editor points it at its persisted state so the
    // name survives restarts; without an editor the level module keeps its own.
    std::string *loaded_level = nullptr;
};
extern Level_State level_state;
// The GPU side of the rebuild (brush_gpu_hooks): upload cache.temp_vertex_buffer /
// temp_index_buffer as the mesh labelled "Brush mesh" into cache.mesh.
void upload_brush_mesh(Brush &brush);
// The current level's name ("testing" until a level is loaded).
std::string &loaded_level_name();
