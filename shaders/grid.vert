#version 450
// The editor's ground grid from the vertex index alone: 1001 lines along Z, then 1001 along X in
// the plane y = 0, the lattice centred on the line nearest the camera. Larger indices repeat the
// lattice. The lines are the editor's step apart near the ground; from higher up only every
// second, fourth, ... line is drawn, so fine steps do not merge into a grey sheet.
#include "common.glsl"

CAMERA_BLOCK(0, 0)

layout(push_constant) uniform Grid {
    float step; // the editor's translate snap
} grid;

layout(location = 0) out vec3 out_point;
layout(location = 1) out vec3 out_camera_position;
layout(location = 2) flat out uint out_axis; // 0: none, 1: the Z axis, 2: the X axis
layout(location = 3) flat out float out_range; // lines fade out within this distance of the camera

void main() {
    int k = gl_VertexIndex;
    int i = k / 2;
    int axis = (i / 1001) % 2;
    vec3 a = axis == 0 ? vec3(1, 0, 0) : vec3(0, 0, 1);
    vec3 d = axis == 0 ? vec3(0, 0, 1) : vec3(1, 0, 0);
    vec3 camera_position = camera.inverse_view[3].xyz;
    float height = max(abs(camera_position.y), 0.001);
    float step = grid.step * exp2(max(0.0, ceil(log2(height / (20.0 * grid.step)))));
    // 1001 lines a side keep the fade within 500 steps.
    float range = min(clamp(100.0 * step, 40.0, 400.0), 500.0 * step);
    float line = float(i % 1001) - 500.0 + floor(dot(a, camera_position) / step + 0.5);
    float o = line * step;
    // Fragments `range` or more from the camera have no alpha left: each line is cut to the part
    // within `range` of the camera's ground position (a line entirely beyond collapses to a
    // point), so the invisible rest is never rasterised and blended.
    float centre = dot(d, camera_position);
    float along = abs(o - dot(a, camera_position)) > range
                      ? centre
                      : centre + range * ((k % 2) == 0 ? -1.0 : 1.0);
    vec3 point = a * o + d * along;

    gl_Position = camera.view_projection * vec4(point, 1.0);
    out_point = point;
    out_camera_position = camera_position;
    out_axis = line == 0.0 ? uint(axis + 1) : 0u;
    out_range = range;
}
