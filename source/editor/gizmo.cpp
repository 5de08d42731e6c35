// gizmo: hit tests, drags and snapping of the editor's handles, and the list of handles to draw.
//
// [SECTION] Geometry helpers
// [SECTION] Keys
// [SECTION] Translate
// [SECTION] Rotate
// [SECTION] Brush faces and planes
// [SECTION] Frame
// [SECTION] Handles to draw

#include "editor/gizmo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "world/brush.h"

// Every function in this file takes the state as a parameter and none reads this global directly.
Gizmo_State gizmo;

// Any value outside the four named modes, such as one cast from a stray integer, falls out of the
// switch and gets "?".
const char *gizmo_mode_name(Gizmo_Mode mode) {
    switch (mode) {
    case Gizmo_Mode::Translate: return "Translate";
    case Gizmo_Mode::Rotate: return "Rotate";
    case Gizmo_Mode::Brush: return "Brush";
    case Gizmo_Mode::Brush_Planes: return "Brush_Planes";
    }
    return "?";
}

// Max is a bound, not a space: it and any unknown value get "?".
const char *gizmo_space_name(Gizmo_Space space) {
    switch (space) {
    case Gizmo_Space::Global: return "Global";
    case Gizmo_Space::Local: return "Local";
    case Gizmo_Space::Max: break;
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Geometry helpers
// ---------------------------------------------------------------------------------------------

f32 snap_toward_zero(f32 x, f32 step) { return truncf(x / step) * step; }

// Each component snaps on its own. With step 0.25, (0.6, -0.6, 0.1) becomes (0.5, -0.5, 0),
// because truncation moves negative values up toward zero rather than down.
Vector3 snap_toward_zero(Vector3 v, f32 step) {
    return {snap_toward_zero(v.x, step), snap_toward_zero(v.y, step), snap_toward_zero(v.z, step)};
}

// t is measured in lengths of ray.direction. For example, origin (0, 5, 0), direction (0, -1, 0)
// and the plane through the origin with normal (0, 1, 0) give d = -1 and t = -5 / -1 = 5.
bool intersect_ray_plane(const Ray &ray, Vector3 point, Vector3 normal, f32 *t) {
    f32 d = dot(ray.direction, normal);
    if (fabsf(d) <= GIZMO_PARALLEL) return false;
    *t = dot(point - ray.origin, normal) / d;
    return true;
}

// The corners may come in any order, since lo and hi are taken per axis. When the origin is inside
// the box, enter stays negative and is returned as is.
bool intersect_ray_box(const Ray &ray, Vector3 corner_a, Vector3 corner_b, f32 *t_enter) {
    Vector3 lo = vmin(corner_a, corner_b), hi = vmax(corner_a, corner_b);
    const f32 o[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
    const f32 d[3] = {ray.direction.x, ray.direction.y, ray.direction.z};
    const f32 l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
    f32 enter = -FLT_MAX, exit = FLT_MAX;
    for (int i = 0; i < 3; i++) {
        if (d[i] == 0) {
            // Parallel to this slab: inside it or never.
            if (o[i] < l[i] || o[i] > h[i]) return false;
            continue;
        }
        // A negative direction component swaps which slab face is met first, so min and max pick
        // the near and far parameter either way.
        f32 t0 = (l[i] - o[i]) / d[i], t1 = (h[i] - o[i]) / d[i];
        enter = std::max(enter, std::min(t0, t1));
        exit = std::min(exit, std::max(t0, t1));
    }
    // A box wholly behind the ray's origin is not under the cursor: the camera cannot see it.
    if (enter > exit || exit < 0) return false;
    *t_enter = enter;
    return true;
}

static Vector3 point_on_ray(const Ray &ray, f32 t) { return ray.origin + ray.direction * t; }

// The subtraction removes exactly the part of v along the line only when line_direction has unit
// length.
static f32 distance_to_line(Vector3 p, Vector3 line_point, Vector3 line_direction) {
    Vector3 v = p - line_point;
    return length(v - line_direction * dot(v, line_direction));
}

// Index i of WORLD_AXES goes with bit AXIS_BITS[i] (1, 2, 4), so a loop over i can test and set
// hovered_axes and active_axes.
static const Vector3 WORLD_AXES[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
static const s64 AXIS_BITS[3] = {Axis_X, Axis_Y, Axis_Z};

// The handle axes: world axes, or in local space the entity's rotation of them.
static Vector3 handle_axis(const Gizmo_State &state, int i, Quaternion rotation) {
    return state.space == Gizmo_Space::Local ? rotate(rotation, WORLD_AXES[i]) : WORLD_AXES[i];
}

// A frame where the button changed to down has both bits set, and a frame where it changed to up
// has only This_Frame. Held frames are plain Pressed, which neither helper matches.
static bool went_down(Button_State b) { return b == (Pressed | This_Frame); }
static bool went_up(Button_State b) { return b == This_Frame; }

// ---------------------------------------------------------------------------------------------
// [SECTION] Keys
// ---------------------------------------------------------------------------------------------

void apply_gizmo_keys(Gizmo_State &state, const Keyboard &keyboard) {
    // key_went_down: a tap shorter than one update still switches.
    auto pressed = [&](Key_Code k) { return keyboard.key[k] == (Pressed | This_Frame) || key_went_down(k); };
    // Several in one frame: the later in this order wins.
    if (pressed('W')) state.mode = Gizmo_Mode::Translate;
    if (pressed('E')) state.mode = Gizmo_Mode::Rotate;
    if (pressed('T')) state.mode = Gizmo_Mode::Brush;
    if (pressed('Z')) state.mode = Gizmo_Mode::Brush_Planes;
    // U toggles between the two spaces at most once per frame, however the key was read.
    if (pressed('U'))
        state.space = state.space == Gizmo_Space::Global ? Gizmo_Space::Local : Gizmo_Space::Global;
}

// Steps are the default times a power of two, clamped; from a clamped step (90 degrees) halving
// goes to the power-of-two step below it (72), so the default comes back on the way down.
static f32 next_snap_step(f32 value, f32 base, f32 lo, f32 hi, int direction) {
    // The 1e-4 keeps exact multiples from flooring one step too low when rounding errs. For
    // example, 0.25 / 0.25 gives log2 0, so e = 0 rather than -1, and on_grid = 0.25.
    f32 e = std::floor(std::log2(value / base) + 1e-4f);
    f32 on_grid = base * std::exp2(e);
    // Going down from a value above its grid step lands on that step first. Rotation 90 degrees:
    // 90 / 9 = 10, e = 3, on_grid = 72, so it goes to 72; up from 72 gives 144, which is clamped
    // back to 90.
    f32 next = direction > 0 ? base * std::exp2(e + 1) : value > on_grid * (1 + 1e-4f) ? on_grid : base * std::exp2(e - 1);
    return std::clamp(next, lo, hi);
}

// Both steps move together. Translate from 0.25 goes to 0.5 on +1 and 0.125 on -1.
void change_snap_steps(Gizmo_State &state, int direction) {
    state.translate_snap = next_snap_step(state.translate_snap, TRANSLATE_SNAP, TRANSLATE_SNAP_MIN, TRANSLATE_SNAP_MAX, direction);
    state.rotate_snap = next_snap_step(state.rotate_snap, ROTATE_SNAP, ROTATE_SNAP_MIN, ROTATE_SNAP_MAX, direction);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Translate
// ---------------------------------------------------------------------------------------------

// Drag planes are world-aligned through the handles: horizontal for X and Z, facing X for Y. A
// ray parallel to the plane takes parameter 0, its own origin.
static Vector3 drag_plane_hit(const Ray &ray, Vector3 position, int axis) {
    // The plane passes through the handle position, and its normal is Y for the X and Z arrows and
    // X for the Y arrow.
    Vector3 normal = axis == 1 ? Vector3{1, 0, 0} : Vector3{0, 1, 0};
    f32 t = 0;
    // A negative t is kept, so the point may lie behind the camera.
    if (!intersect_ray_plane(ray, position, normal, &t)) t = 0;
    return point_on_ray(ray, t);
}

static void translate_gizmo(Gizmo_State &state, const Gizmo_Input &in, Transform &transform, u64 &flags,
                            bool may_hover) {
    const f32 s = state.gizmo_scale;
    if (may_hover) {
        for (int i = 0; i < 3; i++) {
            Vector3 axis = handle_axis(state, i, transform.rotation);
            // The box of the arrow: 2s along its axis, 0.4s to each side, turned by the basis.
            Vector3 a = {0, -0.4f * s, -0.4f * s}, b = {2 * s, 0.4f * s, 0.4f * s};
            if (i == 1) a = {-0.4f * s, 0, -0.4f * s}, b = {0.4f * s, 2 * s, 0.4f * s};
            if (i == 2) a = {-0.4f * s, -0.4f * s, 0}, b = {0.4f * s, 0.4f * s, 2 * s};
            // intersect_ray_box takes per-axis min and max of the corners, so the turned corners
            // span a world-aligned box. The line-distance test below then keeps only hits within
            // 0.8s of the turned axis.
            if (state.space == Gizmo_Space::Local) a = rotate(transform.rotation, a), b = rotate(transform.rotation, b);
            f32 t = 0;
            if (!intersect_ray_box(in.mouse_ray, state.gizmo_position + a, state.gizmo_position + b, &t)) continue;
            if (distance_to_line(point_on_ray(in.mouse_ray, t), state.gizmo_position, axis) >= 0.8f * s) continue;
            // There is no break: every arrow under the cursor is hovered, and pressing then drags
            // all of them. grab_offset ends as the one for the last hovered axis in X, Y, Z order.
            state.hovered_axes |= AXIS_BITS[i];
            flags |= Using_Gizmo | Mouse_Click_1_Handled;
            // This is rewritten on every hover frame and frozen while a drag runs, because
            // may_hover needs active_axes == 0. The press therefore keeps the offset from this
            // same frame's hover.
            state.grab_offset = drag_plane_hit(in.mouse_ray, state.gizmo_position, i) - state.gizmo_position;
        }
    }
    if (went_up(in.left_button)) {
        if (state.active_axes) state.drag_ended = true;
        state.active_axes = 0;
    }
    if (went_down(in.left_button)) {
        state.active_axes = state.hovered_axes;
        if (state.active_axes) state.drag_began = true;
    }
    // Only plain Pressed continues a drag, so the press frame itself moves nothing.
    if (in.left_button != Pressed || state.active_axes == 0 || !in.has_selection) return;
    for (int i = 0; i < 3; i++) {
        if (!(state.active_axes & AXIS_BITS[i])) continue;
        Vector3 axis = handle_axis(state, i, transform.rotation);
        Vector3 target = drag_plane_hit(in.mouse_ray, state.gizmo_position, i) - state.grab_offset;
        // Only the component along the axis is applied. Axis X, position (1, 0, 0) and target (3,
        // 1, 0) move the gizmo to (3, 0, 0).
        state.gizmo_position = state.gizmo_position + axis * dot(target - state.gizmo_position, axis);
    }
    // All three world coordinates are truncated, off-axis ones too; with step 0.25, x = 1.3
    // becomes 1.25. update_gizmo reloads gizmo_position from the transform each frame, and since
    // target comes from the current ray, the drag does not drift.
    transform.position =
        in.control_held ? state.gizmo_position : snap_toward_zero(state.gizmo_position, state.translate_snap);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Rotate
// ---------------------------------------------------------------------------------------------

// The ring point under the cursor for a ring about `normal` through the handles: false when the
// ray misses the ring's plane (parallel or behind); *hit is where it meets the plane.
static bool ring_point(const Ray &ray, Vector3 centre, Vector3 normal, f32 radius, Vector3 *ring, Vector3 *hit) {
    f32 t = 0;
    // t < 0 means the plane is met only behind the ray's origin.
    if (!intersect_ray_plane(ray, centre, normal, &t) || t < 0) return false;
    *hit = point_on_ray(ray, t);
    *ring = centre + normalize(*hit - centre) * radius;
    return true;
}

static void rotate_gizmo(Gizmo_State &state, const Gizmo_Input &in, Transform &transform, u64 &flags, bool may_hover) {
    const f32 s = state.gizmo_scale;
    if (may_hover) {
        // Hovering always uses rings about the world axes.
        for (int i = 0; i < 3; i++) {
            Vector3 ring, hit;
            if (!ring_point(in.mouse_ray, state.gizmo_position, WORLD_AXES[i], 2 * s, &ring, &hit)) continue;
            // A ring counts when the plane hit lies within 0.15s of the ring of radius 2s.
            if (length(hit - ring) >= 0.15f * s) continue;
            state.hovered_axes |= AXIS_BITS[i];
            state.grab_point = ring;
            flags |= Using_Gizmo | Mouse_Click_1_Handled;
            // Only the first ring hit in X, Y, Z order is hovered, so a rotate drag always has a
            // single axis.
            break;
        }
    }
    if (went_down(in.left_button)) {
        state.active_axes = state.hovered_axes;
        state.drag_angle = 0;
        // Each frame's rotation is rebuilt from this start rotation and the summed angle, not
        // stacked on the last frame's snapped result.
        state.drag_start_rotation = transform.rotation;
        if (state.active_axes) state.drag_began = true;
    }
    if (went_up(in.left_button)) {
        if (state.active_axes) state.drag_ended = true;
        state.active_axes = 0;
    }
    // Any combination of bits, or none, gives -1 and no drag.
    int i = state.active_axes == Axis_X ? 0 : state.active_axes == Axis_Y ? 1 : state.active_axes == Axis_Z ? 2 : -1;
    if (i < 0) return;
    // In local space the axis is fixed at the drag's start and does not turn with the entity as it
    // rotates.
    Vector3 axis = state.space == Gizmo_Space::Local ? rotate(state.drag_start_rotation, WORLD_AXES[i]) : WORLD_AXES[i];
    Vector3 p, hit;
    // A ray that misses the ring's plane leaves the angle where it is; a jump to some fixed point
    // would spin the entity.
    if (!ring_point(in.mouse_ray, state.gizmo_position, axis, 2 * s, &p, &hit)) p = state.grab_point;
    Vector3 u = normalize(state.grab_point - state.gizmo_position), v = normalize(p - state.gizmo_position);
    // This is the signed angle about axis from the previous ring point to this one. u = (1, 0, 0),
    // v = (0, 1, 0) and axis Z give atan2(1, 0) = pi / 2. Summing per-frame angles lets a drag
    // pass 180 degrees.
    state.drag_angle += atan2f(dot(cross(u, v), axis), dot(u, v));
    // With a 9-degree step, 17 degrees applies as 9 and -17 as -9.
    f32 angle = in.control_held ? state.drag_angle : snap_toward_zero(state.drag_angle, state.rotate_snap);
    // Multiplying on the left turns the start rotation about the axis as given in world
    // coordinates.
    transform.rotation = quaternion_from_axis_angle(normalize(axis), angle) * state.drag_start_rotation;
    state.grab_point = p;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Brush faces and planes
// ---------------------------------------------------------------------------------------------

// Centroid of plane j's polygon in brush space; false for a face without corners.
static bool face_centroid(const Brush &brush, s64 j, Vector3 *c) {
    if (j < 0 || j >= brush.cache.plane_vertices.count) return false;
    const Array<u32> &face = brush.cache.plane_vertices[j];
    if (face.count == 0) return false;
    Vector3 sum;
    s64 n = 0;
    for (u32 index : face) {
        // Indices past the vertex array are skipped and do not count toward n.
        if ((s64)index >= brush.cache.vertices.count) continue;
        sum += brush.cache.vertices[index];
        n++;
    }
    if (n == 0) return false;
    *c = sum / (f32)n;
    return true;
}

// Points are rotated first, then translated.
static Matrix4 transform_matrix(const Transform &t) { return make_translation(t.position) * make_rotation(t.rotation); }

static void drag_plane(Brush &brush, s32 j, const Gizmo_Input &in, const Matrix4 &M, const Matrix4 &M_inverse,
                       f32 step) {
    if (j < 0 || j >= brush.planes.count) return;
    Vector3 local_centre;
    // A face with no corners falls back to the plane's stored position.
    if (!face_centroid(brush, j, &local_centre)) local_centre = brush.planes[j].position;
    // Setting is_dirty makes the next brush_gizmo rebuild the cache, and with it the face
    // centroids.
    brush.is_dirty = true;
    Vector3 c = transform_point(M, local_centre);
    Vector3 n = normalize(transform_direction(M, brush.planes[j].normal));
    // The point of the line c +- 100 n nearest to the ray's point as far out as the face centre.
    Vector3 x = point_on_ray(in.mouse_ray, length(c - in.mouse_ray.origin));
    // The offset along the normal is clamped to 100 units either side of the face centre.
    f32 along = std::clamp(dot(x - c, n), -100.0f, 100.0f);
    // The result goes back to brush space, so snapping uses the brush's own grid, not the world's.
    Vector3 position = transform_point(M_inverse, c + n * along);
    brush.planes[j].position = in.control_held ? position : snap_toward_zero(position, step);
}

static s32 hovered_brush_plane(const Brush &brush, const Gizmo_Input &in, const Matrix4 &M) {
    f32 nearest = 3.4028235e38f;
    s32 best = -1;
    for (s64 j = 0; j < brush.planes.count; j++) {
        Vector3 local_centre;
        if (!face_centroid(brush, j, &local_centre)) continue;
        Vector3 c = transform_point(M, local_centre);
        Vector3 p = transform_point(M, brush.planes[j].position);
        Vector3 n = normalize(transform_direction(M, brush.planes[j].normal));
        // Normals face into the brush: this skips faces turned away from the camera.
        if (dot(normalize(p - in.camera_position), n) < -0.5f) continue;
        f32 t = 0;
        // The hit must lie in front of the camera.
        if (!intersect_ray_plane(in.mouse_ray, p, n, &t) || t < 0) continue;
        f32 d = length(point_on_ray(in.mouse_ray, t) - c);
        if (d < nearest) nearest = d, best = (s32)j;
    }
    // The nearest face centre wins, but only within PLANE_GRAB_DISTANCE (0.5 units) of the
    // cursor's hit.
    return nearest < PLANE_GRAB_DISTANCE ? best : -1;
}

static void brush_gizmo(Gizmo_State &state, const Gizmo_Input &in, Brush &brush, const Transform &transform,
                        u64 &flags) {
    // The cache is rebuilt first so that centroids and handles match plane changes made last
    // frame.
    if (brush.is_dirty) rebuild_brush_cache(brush);
    Matrix4 M = transform_matrix(transform), M_inverse = inverse(M);
    bool held = (in.left_button & Pressed) != 0;
    auto press_or_continue = [&] {
        // A press on a hovered plane drags it in the same frame, unlike the translate arrows.
        if (went_down(in.left_button) && state.hovered_plane != -1) {
            state.active_plane = state.hovered_plane;
            state.drag_began = true;
            flags |= Mouse_Click_1_Handled;
            drag_plane(brush, state.active_plane, in, M, M_inverse, state.translate_snap);
        } else if (went_up(in.left_button)) {
            if (state.active_plane != -1) state.drag_ended = true;
            state.active_plane = -1;
        } else if (state.active_plane != -1) {
            drag_plane(brush, state.active_plane, in, M, M_inverse, state.translate_snap);
        }
    };
    // On the press frame the Pressed bit is already set, so hover is not refreshed. The press uses
    // the plane hovered in the last frame with the button up.
    if ((flags & Mouse_Click_1_Handled) || held) {
        press_or_continue();
    } else {
        state.hovered_plane = hovered_brush_plane(brush, in, M);
        press_or_continue();
    }
    if (state.mode == Gizmo_Mode::Brush_Planes && in.space_pressed) {
        Color color = brush.colors.count ? brush.colors[0] : BRUSH_DEFAULT_COLOR;
        // The new plane sits at the camera and faces along its view, taking the first face's
        // colour or the default when there are none.
        array_add(brush.planes, Plane{in.camera_position, in.camera_forward});
        array_add(brush.colors, color);
        brush.is_dirty = true;
        state.plane_added = true;
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Frame
// ---------------------------------------------------------------------------------------------

bool update_gizmo(Gizmo_State &state, const Gizmo_Input &in, u64 &flags) {
    state.hovered_axes = 0;
    // These per-frame results are cleared on every call, including when the gizmo ends up hidden.
    state.drag_began = state.drag_ended = state.plane_added = false;
    Generic_Entity_Reference primary;
    Transform *transform = nullptr;
    if (in.has_selection && in.primary_selected_entity < entity_store.entity_slots.size()) {
        const Slot &slot = entity_store.entity_slots[in.primary_selected_entity];
        // An empty slot leaves primary at its default.
        if (slot.occupied) primary = {slot.data.type, in.primary_selected_entity, slot.gen};
        transform = get_entity(get_transform_reference(primary));
    }
    if (in.has_selection) {
        if (!transform) {
            state.flags |= Gizmo_Hidden;
            // Returning false leaves gizmo_position, active_axes and the snap steps as they were.
            return false;
        }
        // The brush modes keep the entity's own transform, since planes belong to one brush.
        if (in.group_proxy && (state.mode == Gizmo_Mode::Translate || state.mode == Gizmo_Mode::Rotate))
            transform = in.group_proxy;
        state.flags &= ~(s64)Gizmo_Hidden;
        state.gizmo_position = transform->position;
        state.gizmo_basis = transform_matrix(*transform);
    }
    // Using_Gizmo is set again only by a hover in this frame.
    flags &= ~(u64)Using_Gizmo;
    // Handles keep the same size on screen: at 10 units from the camera the scale is 0.07 x 10 =
    // 0.7.
    state.gizmo_scale = GIZMO_SIZE_FACTOR * length(state.gizmo_position - in.camera_position);
    // Hover is off during a drag and when something earlier in the frame took the click.
    bool may_hover = in.has_selection && state.active_axes == 0 && !(flags & Mouse_Click_1_Handled);

    // Without a selection a drag still ends with the button, and nothing else happens.
    Transform none;
    // Without a selection the modes run on this local copy, so a release still clears active_axes
    // and sets drag_ended.
    Transform &target = transform ? *transform : none;
    switch (state.mode) {
    case Gizmo_Mode::Translate: translate_gizmo(state, in, target, flags, may_hover); break;
    case Gizmo_Mode::Rotate: rotate_gizmo(state, in, target, flags, may_hover); break;
    case Gizmo_Mode::Brush:
    case Gizmo_Mode::Brush_Planes: {
        // A brush mode on anything other than a brush does nothing.
        Brush_Entity *b = primary.type == Entity_Type::Brush_Entity ? (Brush_Entity *)get_entity(primary) : nullptr;
        if (b && transform) brush_gizmo(state, in, b->brush, *transform, flags);
        break;
    }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Handles to draw
// ---------------------------------------------------------------------------------------------

static const Color AXIS_COLORS[3] = {{0.8f, 0.1f, 0.1f, 1}, {0.1f, 0.8f, 0.1f, 1}, {0.1f, 0.1f, 0.8f, 1}};
static const Color HOVERED_AXIS_COLOR = {0.8f, 0.9f, 1, 1};
static const Color FACE_HANDLE_COLOR = {1, 1, 1, 1};
static const Color PLANE_HANDLE_COLOR = {0, 0.2f, 1, 1};
static const Color HOVERED_HANDLE_COLOR = {0.4f, 1, 1, 1};

std::vector<Gizmo_Draw_Item> gizmo_draw_items(const Gizmo_State &state, const Gizmo_Input &in,
                                              const Gizmo_Meshes &meshes) {
    std::vector<Gizmo_Draw_Item> items;
    // A selection whose entity has no transform was marked hidden by update_gizmo.
    if (!in.has_selection || (state.flags & Gizmo_Hidden)) return items;
    Generic_Entity_Reference primary;
    if (in.primary_selected_entity < entity_store.entity_slots.size()) {
        const Slot &slot = entity_store.entity_slots[in.primary_selected_entity];
        if (slot.occupied) primary = {slot.data.type, in.primary_selected_entity, slot.gen};
    }
    const Transform *transform = get_entity(get_transform_reference(primary));
    if (transform && in.group_proxy && (state.mode == Gizmo_Mode::Translate || state.mode == Gizmo_Mode::Rotate))
        transform = in.group_proxy;
    // With no transform found, the position last set by update_gizmo is used.
    Vector3 position = transform ? transform->position : state.gizmo_position;
    // In local space the basis comes from the last update_gizmo, not from the transform read here.
    Matrix4 base = state.space == Gizmo_Space::Local ? state.gizmo_basis : make_translation(position);

    if (state.mode == Gizmo_Mode::Translate || state.mode == Gizmo_Mode::Rotate) {
        // The three turns carry X onto X, Y (+90 degrees about Z) and Z (-90 degrees about Y).
        const Matrix4 turn[3] = {Matrix4{}, make_rotation(quaternion_from_axis_angle({0, 0, 1}, PI / 2)),
                                 make_rotation(quaternion_from_axis_angle({0, 1, 0}, -PI / 2))};
        Matrix4 scale = make_scale({state.gizmo_scale, state.gizmo_scale, state.gizmo_scale});
        for (int i = 0; i < 3; i++) {
            // During a drag only the dragged axes are drawn.
            if (state.active_axes && !(state.active_axes & AXIS_BITS[i])) continue;
            Gizmo_Draw_Item item;
            item.model = base * turn[i] * scale;
            item.color = (state.hovered_axes & AXIS_BITS[i]) ? HOVERED_AXIS_COLOR : AXIS_COLORS[i];
            item.mesh = state.mode == Gizmo_Mode::Translate ? meshes.arrow : meshes.ring;
            items.push_back(item);
        }
        return items;
    }

    const Brush_Entity *b = primary.type == Entity_Type::Brush_Entity ? (const Brush_Entity *)get_entity(primary) : nullptr;
    if (!b || !transform) return items;
    const Brush &brush = b->brush;
    Matrix4 M = transform_matrix(*transform);
    // Brush mode puts handles at face centroids and skips faces without corners. Brush_Planes uses
    // each plane's stored position.
    for (s64 i = 0; i < brush.planes.count; i++) {
        Vector3 c;
        if (state.mode == Gizmo_Mode::Brush) {
            if (!face_centroid(brush, i, &c)) continue;
        } else {
            c = brush.planes[i].position;
        }
        bool hovered = i == state.hovered_plane;
        // Cubes are twice the arrow scale, and the hovered one is 1.5 times larger again.
        f32 size = length(transform_point(M, c) - in.camera_position) * GIZMO_SIZE_FACTOR * 2 * (hovered ? 1.5f : 1);
        Gizmo_Draw_Item item;
        // c is in brush space, so M carries it out to the world.
        item.model = M * make_translation(c) * make_scale({size, size, size});
        item.color = hovered ? HOVERED_HANDLE_COLOR
                     : state.mode == Gizmo_Mode::Brush ? FACE_HANDLE_COLOR
                                                        : PLANE_HANDLE_COLOR;
        item.mesh = meshes.cube;
        items.push_back(item);
    }
    return items;
}
