#version 450
// Screen-space sprite quads in pixels, already expanded on the CPU.
#include "common.glsl"

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color; // 8-bit UNORM, already linear

CAMERA_BLOCK(0, 0)

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_uv;

void main() {
    gl_Position = camera.view_projection * vec4(in_position.x, in_position.y, 0.0, 1.0);
    out_color = in_color;
    out_uv = in_uv;
}
