#version 450
// Glyph quads are built around the pen origin; the string's position is pushed per draw.
#include "common.glsl"

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_texcoord;

CAMERA_BLOCK(0, 0)

layout(push_constant) uniform Font_Vertex {
    vec2 position;
} font_vertex;

layout(location = 0) out vec2 out_texcoord;

void main() {
    vec2 p = in_position + font_vertex.position;
    gl_Position = camera.view_projection * vec4(p.x, p.y, 0.0, 1.0);
    out_texcoord = in_texcoord;
}
