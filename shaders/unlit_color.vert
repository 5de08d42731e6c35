#version 450
#include "common.glsl"

layout(location = 0) in vec3 in_position;

CAMERA_BLOCK(0, 0)
OBJECT_BLOCK(1, 0)

void main() {
    gl_Position = camera.view_projection * object.model * vec4(in_position, 1.0);
}
