#version 450
// Brushes: world-space inputs for triplanar texturing and the shared lighting.
#include "common.glsl"
#include "lighting.glsl"

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec4 in_color;

CAMERA_BLOCK(0, 0)
OBJECT_BLOCK(1, 0)
SHADOW_BLOCK(4, 0)

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec3 out_normal;
layout(location = 2) out vec3 out_light;
layout(location = 3) out vec3 out_world_position;
layout(location = 4) out vec3 out_blend_normal;
layout(location = 5) out vec4 out_shadow_position;

void main() {
    vec4 world = object.model * vec4(in_position, 1.0);
    gl_Position = camera.view_projection * world;
    out_color = in_color;
    out_normal = (object.model * vec4(in_normal, 0.0)).xyz;
    out_light = LIGHT_DIRECTION;
    out_world_position = world.xyz;
    out_blend_normal = (object.model * vec4(normalize(in_normal), 0.0)).xyz;
    out_shadow_position = shadow.view_projection * vec4(world.xyz, 1.0);
}
