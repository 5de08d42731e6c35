#version 450
// Lines fade out within `in_range` of the camera; the two axes are coloured.

layout(location = 0) in vec3 in_point;
layout(location = 1) in vec3 in_camera_position;
layout(location = 2) flat in uint in_axis;
layout(location = 3) flat in float in_range;

layout(location = 0) out vec4 out_color;

void main() {
    float fade = 1.0 - clamp(distance(in_point, in_camera_position) / in_range, 0.0, 1.0);
    vec4 color = vec4(0.0, 0.0, 0.0, 0.3);
    if (in_axis == 1u) color = vec4(0.0, 0.0, 1.0, 1.0);
    if (in_axis == 2u) color = vec4(1.0, 0.0, 0.0, 1.0);
    // Three blends of alpha a leave (1 - a)^3 of what was below: the lattice's three copies
    // in one draw.
    float below = 1.0 - fade * fade * color.a;
    out_color = vec4(color.rgb, 1.0 - below * below * below);
}
