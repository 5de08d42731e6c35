// gizmo: the editor's handles on the primary selected entity (or on a stand-in for several
// selected groups). Moves its transform along axes, rotates it about axes, and slides or adds the
// planes of a brush, with snapping (0.25 units and 9 degrees by default, [ and ] change the
// steps; Control turns it off) in world or local space. Owns the gizmo state, the hit tests
// against the mouse ray and the drag arithmetic, and lists the handles to draw for the renderer
// (render/picking draws them). Called by the editor once per frame inside editor_interaction.
#pragma once

#include <vector>

#include "core/input.h"
#include "render/picking.h"
#include "render/rendering.h"
#include "world/entity.h"

enum class Gizmo_Mode : s64 { Translate = 0, Rotate = 1, Brush = 2, Brush_Planes = 3 };
enum class Gizmo_Space : s64 { Global = 0, Local = 1, Max = 2 };
enum Gizmo_Flags : s64 { Gizmo_None = 0, Gizmo_Hidden = 1 };
// Axes bit set.
enum Axes : s64 { Axis_X = 1, Axis_Y = 2, Axis_Z = 4 };

const char *gizmo_mode_name(Gizmo_Mode mode);   // "Translate", ...
const char *gizmo_space_name(Gizmo_Space space); // "Global", "Local"

constexpr f32 GIZMO_SIZE_FACTOR = 0.07f;    // handle size per unit of camera distance
constexpr f32 TRANSLATE_SNAP = 0.25f;       // units, the default step
constexpr f32 ROTATE_SNAP = PI / 20;        // 9 degrees, the default step
// [ and ] halve and double both steps within these bounds.
constexpr f32 TRANSLATE_SNAP_MIN = 0.125f, TRANSLATE_SNAP_MAX = 8;
constexpr f32 ROTATE_SNAP_MIN = PI / 160, ROTATE_SNAP_MAX = PI / 2; // 1.125 and 90 degrees
constexpr f32 PLANE_GRAB_DISTANCE = 0.5f;   // face centre to the cursor's hit, units
constexpr f32 GIZMO_PARALLEL = 1e-6f;       // |direction . normal| at or below: the ray misses the plane

struct Gizmo_State {
    Gizmo_Mode mode = Gizmo_Mode::Translate;
    s64 flags = Gizmo_None; // Gizmo_Flags
    Gizmo_Space space = Gizmo_Space::Global;
    Vector3 gizmo_position;
    Matrix4 gizmo_basis;   // translation to gizmo_position times the entity's rotation
    f32 gizmo_scale = 1;   // 0.07 x camera distance; every handle size is a multiple of it
    s64 hovered_axes = 0;  // Axes
    s64 active_axes = 0;   // Axes being dragged
    Vector3 grab_offset;   // translate: hit of the drag plane at grab time, from gizmo_position
    Vector3 grab_point;    // rotate: ring point under the cursor in the previous frame
    f32 drag_angle = 0;    // rotate: radians since the drag began
    Quaternion drag_start_rotation;
    s32 hovered_plane = -1;
    s32 active_plane = -1;
    f32 translate_snap = TRANSLATE_SNAP; // units; also the brush planes' step
    f32 rotate_snap = ROTATE_SNAP;       // radians
    // What happened this frame, for the caller's undo steps: a drag of the transform or of a
    // plane began or ended, or a plane was added.
    bool drag_began = false, drag_ended = false, plane_added = false;
};
extern Gizmo_State gizmo;

// An arrow, ring, box or plane is being dragged.
inline bool gizmo_dragging(const Gizmo_State &state) { return state.active_axes != 0 || state.active_plane != -1; }

// What the gizmo reads each frame.
struct Gizmo_Input {
    Ray mouse_ray;
    Vector3 camera_position;
    Vector3 camera_forward;
    Button_State left_button = Released;
    bool control_held = false;  // Control's Pressed bit
    bool space_pressed = false; // Space went down this frame
    bool has_selection = false;
    u64 primary_selected_entity = 0;
    // Several groups selected: the translate and rotate handles act on this stand-in for all of
    // them (the caller moves the groups after it); null with one group.
    Transform *group_proxy = nullptr;
};

// [ halves (-1) and ] doubles (+1) the translate and rotate steps, each within its bounds.
void change_snap_steps(Gizmo_State &state, int direction);

// Snapping by truncation toward zero: trunc(x / step) x step.
f32 snap_toward_zero(f32 x, f32 step);
Vector3 snap_toward_zero(Vector3 v, f32 step);

// Ray against the plane (point, normal): false when parallel (|d . n| <= 1e-6); *t may be negative.
bool intersect_ray_plane(const Ray &ray, Vector3 point, Vector3 normal, f32 *t);
// Slab test against the box spanned by two corners; t_enter is where the ray enters. A box
// wholly behind the origin is missed.
bool intersect_ray_box(const Ray &ray, Vector3 corner_a, Vector3 corner_b, f32 *t_enter);

// The mode and space keys (W, E, T, Z, U), read while the right button is up.
void apply_gizmo_keys(Gizmo_State &state, const Keyboard &keyboard);

// One frame of hover, press, drag and release. Changes the primary entity's transform or brush
// and sets Using_Gizmo / Mouse_Click_1_Handled in `editor_flags`. Returns false when the primary
// entity has no transform (the gizmo is hidden and the rest of the editor's frame is skipped).
bool update_gizmo(Gizmo_State &state, const Gizmo_Input &in, u64 &editor_flags);

// The handles to draw this frame (none without a selection or when hidden).
struct Gizmo_Meshes {
    Asset<Mesh> arrow, ring, cube;
};
std::vector<Gizmo_Draw_Item> gizmo_draw_items(const Gizmo_State &state, const Gizmo_Input &in,
                                              const Gizmo_Meshes &meshes);
