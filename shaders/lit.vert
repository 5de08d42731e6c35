#version 450
// Meshes: world-space lighting inputs and the shadow-map position.
#include "common.glsl"
#include "lighting.glsl"

layout(location = 0) in vec3 in_position;
layout(location = 1) in float in_uv_x;
layout(location = 2) in vec3 in_normal;
layout(location = 3) in float in_uv_y;
layout(location = 4) in vec4 in_color;

CAMERA_BLOCK(0, 0)
OBJECT_BLOCK(1, 0)
SHADOW_BLOCK(5, 0)

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec3 out_normal;
layout(location = 2) out vec3 out_light;
layout(location = 3) out vec2 out_uv;
layout(location = 4) out vec3 out_world_position;
layout(location = 5) out vec4 out_shadow_position;
// For the normal map: transpose(inverse(model)) applied to a direction, the same for the whole
// draw, so worked out once per vertex instead of once per fragment.
layout(location = 6) flat out mat3 out_normal_matrix;

void main() {
    vec4 world = object.model * vec4(in_position, 1.0);
    gl_Position = camera.view_projection * world;
    out_color = in_color;
    out_normal = normalize((object.model * vec4(in_normal, 0.0)).xyz);
    out_light = LIGHT_DIRECTION;
    out_uv = vec2(in_uv_x, in_uv_y);
    out_world_position = world.xyz;
    out_shadow_position = shadow.view_projection * vec4(world.xyz, 1.0);
    out_normal_matrix = mat3(transpose(inverse(object.model)));
}
