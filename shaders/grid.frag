#version 450
// Lines fade out within 100 units of the camera; the two axes are coloured.

layout(location = 0) in vec3 in_point;
layout(location = 1) in vec3 in_camera_position;
layout(location = 2) flat in uint in_line;

layout(location = 0) out vec4 out_color;

const uint Z_AXIS_LINE = 500u;
const uint X_AXIS_LINE = 1501u;

void main() {
    float fade = 1.0 - clamp(distance(in_point, in_camera_position) * 0.01, 0.0, 1.0);
    vec4 color = vec4(0.0, 0.0, 0.0, 0.3);
    if (in_line == Z_AXIS_LINE) color = vec4(0.0, 0.0, 1.0, 1.0);
    if (in_line == X_AXIS_LINE) color = vec4(1.0, 0.0, 0.0, 1.0);
    // Three blends of alpha a leave (1 - a)^3 of what was below: the lattice's three copies
    // in one draw.
    float below = 1.0 - fade * fade * color.a;
    out_color = vec4(color.rgb, 1.0 - below * below * below);
}
