#version 450
// Shadow pass: depth only, from the light's matrices.
#include "common.glsl"

layout(location = 0) in vec3 in_position;

// The shadow block is bound in the camera's place; only its first three matrices are read.
SHADOW_BLOCK(0, 0)
OBJECT_BLOCK(1, 0)

void main() {
    gl_Position = shadow.view_projection * object.model * vec4(in_position, 1.0);
}
