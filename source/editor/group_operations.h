// group_operations: the editor's edits of whole entity groups (a Transform and every entity that
// refers to it) and the palette's create and recolour commands. Every operation here records
// itself as one undo step.
// Called by the editor's shortcuts (Control + D, Delete) and by the command palette.
#pragma once

#include <string_view>

#include "render/rendering.h"
#include "world/entity.h"

// The group of G copied: every entity referring to G and G itself, with references inside the
// group pointing at the copies and every array a copy of its own. Returns the new transform (null
// when G does not resolve). The copies are pending until the end of the frame.
Entity_Reference<Transform> duplicate_group(Entity_Reference<Transform> transform);
// Destroys the group of E (the entities referring to E's transform, then the transform) and
// empties the selection. An entity without a transform is left alone (logged).
void delete_group(Generic_Entity_Reference entity);

// The shortcuts, on every selected group as one undo step; nothing with an empty selection.
// Duplication logs each group first and keeps the selection; deletion empties it.
void duplicate_selected_group();
void delete_selected_group();

// Where the centre ray meets y = 0 (at the camera for a level ray), on the 0.5 grid by truncation.
Vector3 ground_placement(const Ray &ray);
Entity_Reference<Player_Spawn_Point> make_player_spawn(const Ray &centre_ray);
Entity_Reference<Brush_Entity> make_box_brush_entity(const Ray &centre_ray);

// Every plane of every selected brush in `color`; other selected entities are left alone.
void set_selected_brush_color(Color color);

// Gives every selected entity with a material field that material (one undo step); returns how
// many took it.
s64 set_selected_material(Asset<Material> material);

// The cut under the mouse: through `hit` (brush space), perpendicular to the axis of the two
// not along the face's normal that is most along the screen's right, so the cut runs down the
// screen through the cursor; its position along that axis on the `step` grid.
Plane split_plane_for(Vector3 hit, Vector3 face_normal, Vector3 screen_right, f32 step);
// Splits the primary selected brush in two along the cut under the mouse (one undo step): the
// entity keeps one half, a copy of it with a transform of its own takes the other, both
// selected. False (with a message) when no brush is selected, the mouse misses it, or the cut
// misses the solid.
bool split_selected_brush(const Ray &mouse_ray, Vector3 screen_right, f32 step);

struct Brush_Color_Command {
    const char *display_name;
    Color color;
};
constexpr Brush_Color_Command BRUSH_COLOR_COMMANDS[] = {
    {"set brush color default", {0.5f, 0.5f, 1.0f, 1.0f}},
    {"set brush color white", {1.0f, 1.0f, 1.0f, 1.0f}},
    {"set brush color light gray", {0.8f, 0.8f, 0.8f, 1.0f}},
    {"set brush color dark gray", {0.3f, 0.3f, 0.3f, 1.0f}},
    {"set brush color red", {1.0f, 0.1f, 0.1f, 1.0f}},
};
