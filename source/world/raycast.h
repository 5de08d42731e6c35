// raycast: the ray test gameplay collides with, against every brush of the store, and its broad
// phase (a tree over the brushes' world bounds, rebuilt before collision when brushes changed).
// Called by gameplay (players, snowballs, behaviours; main thread only) and the editor.
#pragma once

#include <vector>

#include "world/brush.h"

constexpr f32 BRUSH_RAY_PARALLEL_THRESHOLD = 1e-6f;   // |dot(normal, direction)| at or below: no hit
constexpr f32 BRUSH_WINDING_THRESHOLD = 3.1405928f;   // pi - 0.001: |winding sum| at least this is inside

struct Raycast_Result {
    Vector3 position; // world-space hit point
    Vector3 normal;   // world-space plane normal, unit, facing into the brush
    f32 distance_along_ray = 0;
};

struct Raycast_Hits {
    std::vector<Raycast_Result> results; // brush order, then plane order; not sorted by distance
    bool hit = false;
};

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
