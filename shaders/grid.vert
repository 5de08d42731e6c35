#version 450
// The editor's ground grid from the vertex index alone: 1001 lines along Z, then 1001 along X,
// 1 unit apart and 1000 units long in the plane y = 0. Larger indices repeat the lattice.
#include "common.glsl"

CAMERA_BLOCK(0, 0)

layout(location = 0) out vec3 out_point;
layout(location = 1) out vec3 out_camera_position;
layout(location = 2) flat out uint out_line;

void main() {
    int k = gl_VertexIndex;
    int i = k / 2;
    int axis = (i / 1001) % 2;
    float o = float(i % 1001) - 500.0;
    vec3 a = axis == 0 ? vec3(1, 0, 0) : vec3(0, 0, 1);
    vec3 d = axis == 0 ? vec3(0, 0, 1) : vec3(1, 0, 0);
    vec3 camera_position = camera.inverse_view[3].xyz;
    // Fragments 100 or more units from the camera have no alpha left: each line is cut to the
    // part within 100 units of the camera's ground position (a line entirely beyond collapses to
    // a point), so the invisible rest is never rasterised and blended.
    float centre = clamp(dot(d, camera_position), -500.0, 500.0);
    float along = abs(o - dot(a, camera_position)) > 100.0
                      ? centre
                      : clamp(500.0 * ((k % 2) == 0 ? -1.0 : 1.0), centre - 100.0, centre + 100.0);
    vec3 point = a * o + d * along;

    gl_Position = camera.view_projection * vec4(point, 1.0);
    out_point = point;
    out_camera_position = camera_position;
    out_line = uint(i);
}
