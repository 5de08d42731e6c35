#version 450
// Multi-channel signed distance field text. The median of three channels recovers sharp corners;
// a single-channel atlas copied into R, G and B works the same way.

layout(location = 0) in vec2 in_texcoord;

layout(set = 0, binding = 1) uniform sampler shared_sampler;
layout(set = 1, binding = 0) uniform texture2D atlas;

// Bytes 32-51 of the push-constant space; the vertex stage owns bytes 0-7.
layout(push_constant) uniform Font_Fragment {
    layout(offset = 32) vec4 color;
    float px_range;
} font_fragment;

layout(location = 0) out vec4 out_color;

void main() {
    vec4 t = texture(sampler2D(atlas, shared_sampler), in_texcoord);
    float median = max(min(t.r, t.g), min(max(t.r, t.g), t.b));
    vec2 unit = vec2(font_fragment.px_range) / vec2(textureSize(sampler2D(atlas, shared_sampler), 0));
    float screen_range = max(0.5 * dot(unit, vec2(1.0) / fwidth(in_texcoord)), 1.0);
    float opacity = clamp(screen_range * (median - 0.5) + 0.5, 0.0, 1.0);
    vec4 color = font_fragment.color;
    out_color = mix(vec4(color.rgb, 0.0), color, opacity);
}
