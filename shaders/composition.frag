#version 450
// The scene is shaded and tone-mapped in linear colour; the target's sRGB format encodes it.

layout(location = 0) in vec2 in_uv;

layout(set = 0, binding = 0) uniform sampler shared_sampler;
layout(set = 0, binding = 1) uniform texture2D scene;

layout(location = 0) out vec4 out_color;

// The quality setting: the scene drawn at another size than the window is filtered onto it; at
// the window's own size every pixel reads its own texel, which filtering at texel centres would
// give too, only dearer.
layout(constant_id = 1) const bool SCENE_SCALED = false;

void main() {
    vec3 c = SCENE_SCALED ? texture(sampler2D(scene, shared_sampler), in_uv).rgb
                          : texelFetch(sampler2D(scene, shared_sampler), ivec2(gl_FragCoord.xy), 0).rgb;
    out_color = vec4(c, 1.0);
}
