#version 450
#include "common.glsl"

layout(location = 0) in vec3 in_position;

CAMERA_BLOCK(0, 0)

layout(push_constant, row_major) uniform Picking {
    mat4 transform;
    uint entity_id_1; // high half of slot index + 1
    uint entity_id_2; // low half
} picking;

void main() {
    gl_Position = camera.view_projection * picking.transform * vec4(in_position, 1.0);
}
