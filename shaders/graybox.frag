#version 450
// Brushes: world-space triplanar texture. Brush normals point into the solid, so the lighting
// normal is flipped to face outwards.
#include "common.glsl"
#include "lighting.glsl"

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec3 in_light;
layout(location = 3) in vec3 in_world_position;
layout(location = 4) in vec3 in_blend_normal;
layout(location = 5) in vec4 in_shadow_position;

CAMERA_BLOCK(0, 0)
layout(set = 0, binding = 1) uniform sampler shared_sampler;
layout(set = 2, binding = 0) uniform texture2D brush_texture;
layout(set = 3, binding = 0) uniform texture2D shadow_map;
layout(set = 4, binding = 1) uniform sampler shadow_sampler; // plain: one level, no anisotropy

layout(location = 0) out vec4 out_color;

// The quality setting: blend the three projections by the face's normal (off: the main one alone,
// a third of the texture reads).
layout(constant_id = 2) const bool TRIPLANAR_BLEND = true;

void main() {
    vec3 p = in_world_position;
    vec3 w = normalize(abs(in_blend_normal));
    vec3 base;
    if (TRIPLANAR_BLEND) {
        vec3 x = texture(sampler2D(brush_texture, shared_sampler), vec2(p.z, -p.y)).rgb;
        vec3 y = texture(sampler2D(brush_texture, shared_sampler), vec2(-p.x, -p.z)).rgb;
        vec3 z = texture(sampler2D(brush_texture, shared_sampler), vec2(-p.x, -p.y)).rgb;
        base = x * in_color.rgb * w.x + y * in_color.rgb * w.y + z * in_color.rgb * w.z;
    } else {
        // One read, from the projection the face is closest to: the same picture on
        // axis-aligned faces, a hard seam instead of a blend on slopes.
        vec2 uv = w.x >= w.y && w.x >= w.z ? vec2(p.z, -p.y) : w.y >= w.z ? vec2(-p.x, -p.z) : vec2(-p.x, -p.y);
        base = texture(sampler2D(brush_texture, shared_sampler), uv).rgb * in_color.rgb;
    }

    vec3 normal = -in_normal;
    vec3 camera_position = camera.inverse_view[3].xyz;
    vec3 view_direction = normalize(camera_position - in_world_position);
    float s = shadow_factor(shadow_map, shadow_sampler, in_shadow_position);
    out_color = vec4(shade(base, normal, in_light, view_direction, s), 1.0);
}
