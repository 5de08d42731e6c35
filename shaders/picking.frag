#version 450
// Red carries the low half, so the texel read back as a little-endian u64 is the id.

layout(push_constant, row_major) uniform Picking {
    mat4 transform;
    uint entity_id_1;
    uint entity_id_2;
} picking;

layout(location = 0) out uvec2 out_id;

void main() {
    out_id = uvec2(picking.entity_id_2, picking.entity_id_1);
}
