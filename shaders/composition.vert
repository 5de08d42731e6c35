#version 450
// Full-screen pass from the vertex index: two triangles, no vertex buffer.

layout(location = 0) out vec2 out_uv;

const vec2 POSITIONS[6] = vec2[](vec2(1, -1), vec2(-1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, 1), vec2(1, -1));
const vec2 UVS[6] = vec2[](vec2(1, 1), vec2(0, 1), vec2(0, 0), vec2(0, 0), vec2(1, 0), vec2(1, 1));

void main() {
    int k = gl_VertexIndex % 6;
    gl_Position = vec4(POSITIONS[k], 0.0, 1.0);
    out_uv = UVS[k];
}
