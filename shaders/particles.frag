#version 450

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;

layout(set = 0, binding = 1) uniform sampler shared_sampler;
layout(set = 2, binding = 0) uniform texture2D particle_texture;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = texture(sampler2D(particle_texture, shared_sampler), in_uv) * in_color;
}
