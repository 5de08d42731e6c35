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
    vec3 point = a * o + d * 500.0 * ((k % 2) == 0 ? -1.0 : 1.0);

    gl_Position = camera.view_projection * vec4(point, 1.0);
    out_point = point;
    out_camera_position = camera.inverse_view[3].xyz;
    out_line = uint(i);
}
