#version 450

layout(push_constant) uniform Unlit {
    vec4 color;
} unlit;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = unlit.color;
}
