// brush: the geometry a brush derives from its planes: the box brush, and the rebuild of its
// corners, face polygons, triangles and bounds. Planes face into the solid; everything here is in
// brush-local space; split_brush cuts a solid in two. The brush record and what it owns live in
// entity; the ray test in raycast.
// Called by rendering (rebuild before drawing), the ray test (rebuild before collision), the
// editor, the command palette and the level tools.
#pragma once

#include "world/entity.h"

constexpr f32 BRUSH_EPSILON = 0.001f;                 // parallel planes, three-plane determinant, point on plane
constexpr Color BRUSH_DEFAULT_COLOR = {0.5f, 0.5f, 1, 1};

// Context of the corner sort of one plane's polygon.
struct Sort_Data {
    const Array<Vector3> *points = nullptr; // the brush's vertices
    Plane plane;
    Vector3 sort_axis;
    Vector3 average_center;
};

// The six-plane box [0, s]^3 in the default colour; dirty.
Brush make_box_brush(f32 size);
// If dirty: rebuild corners, per-plane polygons, the triangle lists and the bounds, and mark the
// mesh outdated for the renderer, which uploads the triangles. Called by the renderer for every
// brush it is about to draw.
// Corners are those of the solid (intersections outside it are not kept), each once: corners
// closer than BRUSH_EPSILON, where more than three planes meet, are welded.
void rebuild_brush_cache(Brush &brush);
// Splits the solid along `cut` (brush space) into the part on the normal's side (`front`, bounded
// by the cut) and the rest (`back`, by the reversed cut). Each half keeps the planes that still
// bound a face of it, with their colours; the cut takes the first plane's colour. False, with
// both left alone, when the cut misses the solid or only touches it.
bool split_brush(const Brush &brush, Plane cut, Brush *front, Brush *back);
