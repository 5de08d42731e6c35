#version 450

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;

layout(set = 0, binding = 1) uniform sampler shared_sampler;
layout(set = 1, binding = 0) uniform texture2D atlas;

layout(location = 0) out vec4 out_color;

void main() {
    vec4 t = texture(sampler2D(atlas, shared_sampler), in_uv);
    if (t.a < 0.01) discard;
    out_color = in_color * t;
}
