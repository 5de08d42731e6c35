#version 450
#include "common.glsl"

layout(location = 0) in vec3 in_position;

CAMERA_BLOCK(0, 0)

layout(push_constant, row_major) uniform Gizmo {
    mat4 transform;
    vec4 color;
} gizmo;

void main() {
    gl_Position = camera.view_projection * gizmo.transform * vec4(in_position, 1.0);
}
