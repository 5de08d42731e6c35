#version 450
// Meshes: base-colour texture with alpha cut-out, optional normal map, shared lighting.
#include "common.glsl"
#include "lighting.glsl"

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec3 in_light;
layout(location = 3) in vec2 in_uv;
layout(location = 4) in vec3 in_world_position;
layout(location = 5) in vec4 in_shadow_position;
layout(location = 6) flat in mat3 in_normal_matrix; // transpose(inverse(model)), upper 3x3

CAMERA_BLOCK(0, 0)
layout(set = 0, binding = 1) uniform sampler shared_sampler;
OBJECT_BLOCK(1, 0)
layout(set = 2, binding = 0) uniform texture2D base_color_texture;
layout(set = 3, binding = 0) uniform texture2D normal_texture;
layout(set = 4, binding = 0) uniform texture2D shadow_map;
layout(set = 5, binding = 1) uniform sampler shadow_sampler; // plain: one level, no anisotropy

layout(push_constant) uniform Material {
    float normal_strength;
} material;

layout(location = 0) out vec4 out_color;

void main() {
    vec4 a = texture(sampler2D(base_color_texture, shared_sampler), in_uv);
    if (a.a < 0.01) discard;
    vec3 base = a.rgb * in_color.rgb;

    vec4 t = texture(sampler2D(normal_texture, shared_sampler), in_uv);
    vec3 m = normalize(vec3(t.r, t.b, 1.0 - t.g) * 2.0 - 1.0);
    vec3 mapped = in_normal_matrix * m;
    vec3 normal = mix(in_normal, mapped, material.normal_strength);

    vec3 camera_position = camera.inverse_view[3].xyz;
    vec3 view_direction = normalize(camera_position - in_world_position);
    float s = shadow_factor(shadow_map, shadow_sampler, in_shadow_position);
    out_color = vec4(shade(base, normal, in_light, view_direction, s), a.a);
}
