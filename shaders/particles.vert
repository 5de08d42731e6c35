#version 450
// Camera-facing particle quads pulled from the particle array: six vertices per particle, the
// first vertex of the draw selecting the emitter's first particle.
#include "common.glsl"

struct Particle {
    vec3 position;
    float alive_for;
    vec3 velocity;
    float lifetime;
    float angle;
    float scale;
    float pad1;
    float pad2;
};

CAMERA_BLOCK(0, 0)
OBJECT_BLOCK(1, 0)
layout(std430, set = 3, binding = 0) readonly buffer Particles {
    Particle particles[];
};

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_uv;

const vec2 CORNERS[6] = vec2[](vec2(-1, -1), vec2(-1, 1), vec2(1, 1), vec2(1, 1), vec2(1, -1), vec2(-1, -1));
const vec2 UVS[6] = vec2[](vec2(0, 0), vec2(0, 1), vec2(1, 1), vec2(1, 1), vec2(1, 0), vec2(0, 0));

void main() {
    int k = gl_VertexIndex;
    Particle p = particles[k / 6];
    int corner = k % 6;

    vec4 centre = camera.view_projection * object.model * vec4(p.position, 1.0);

    float life = p.alive_for / p.lifetime;
    vec2 offset = CORNERS[corner] * 0.5 * p.scale;
    offset *= clamp(life, 0.0, 0.8) + 0.2; // grow from 0.2 to full size over 80% of the life

    float r = camera.time * length(p.velocity) * 0.1 + p.angle;
    offset = vec2(offset.x * cos(r) - offset.y * sin(r), offset.x * sin(r) + offset.y * cos(r));

    gl_Position = centre + camera.projection * vec4(offset, 0.0, 0.0);

    float shade = 0.2 * p.velocity.y;
    float alpha = (1.0 - clamp(life, 0.0, 1.0)) * clamp(10.0 * p.alive_for, 0.0, 1.0);
    out_color = vec4(shade, shade, shade, alpha);
    out_uv = UVS[corner];
}
