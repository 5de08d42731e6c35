// The lighting model shared by lit meshes and brushes: ambient, back fill, Lambert diffuse and a
// Phong highlight, shadowed with a soft edge (or one tap on the low preset), then the filmic tone
// curve. The geometry pass writes tone-mapped linear colour; the scene target's sRGB format
// encodes it.

const vec3 LIGHT_DIRECTION = vec3(-0.577350259, 0.577350259, -0.577350259); // towards the light
const float AMBIENT_FACTOR = 0.05;
const float BACK_FILL_FACTOR = 0.05;
const float SPECULAR_EXPONENT = 64.0;
const float SPECULAR_STRENGTH = 0.2;
const float SHADOW_TAP_SPACING = 0.000122070312; // 1/8192 in shadow-map coordinates
const float SHADOW_DEPTH_BIAS = 0.00005;
// The quality setting: 1, the soft edge (a 2x2 filter); 0, the centre tap alone (a hard edge,
// one read).
layout(constant_id = 0) const int SHADOW_FILTER_RADIUS = 1;

vec3 tone_curve(vec3 x) {
    return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}

// Fraction of the taps around the fragment that lie behind the shadow map's depth. The map has
// a single level, so the taps read level 0 explicitly: working out a level from derivatives
// (and anisotropic footprints) would change nothing but cost every tap. The soft edge takes
// four taps 1.5 spacings apart: as wide an edge as a 3x3 grid one spacing apart gives, for
// under half the reads, each of which a software device pays in full.
float shadow_factor(texture2D shadow_map, sampler shadow_sampler, vec4 shadow_clip) {
    vec3 n = shadow_clip.xyz / shadow_clip.w;
    vec2 uv = n.xy * 0.5 + 0.5;
    float d = n.z - SHADOW_DEPTH_BIAS;
    if (SHADOW_FILTER_RADIUS == 0) return textureLod(sampler2D(shadow_map, shadow_sampler), uv, 0.0).r < d ? 1.0 : 0.0;
    float s = 0.0;
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
            vec2 offset = (vec2(float(i), float(j)) - 0.5) * (1.5 * SHADOW_TAP_SPACING);
            if (textureLod(sampler2D(shadow_map, shadow_sampler), uv + offset, 0.0).r < d) s += 0.25;
        }
    }
    return s;
}

// x to the SPECULAR_EXPONENT (64) by six squarings: pow is an exp2 and a log2 on every
// fragment, which a software device feels.
float highlight(float x) {
    x *= x; x *= x; x *= x; x *= x; x *= x;
    return x * x;
}

vec3 shade(vec3 base, vec3 normal, vec3 light, vec3 view_direction, float shadow) {
    vec3 ambient = base * AMBIENT_FACTOR;
    vec3 back = base * max(dot(-light, normal), 0.0) * BACK_FILL_FACTOR;
    vec3 diffuse = base * max(dot(light, normal), 0.0) * (1.0 - shadow);
    vec3 specular = mix(base, vec3(1.0), 0.05) * highlight(max(dot(view_direction, reflect(-light, normal)), 0.0)) *
                    SPECULAR_STRENGTH * (1.0 - shadow);
    return tone_curve(diffuse + ambient + back + specular);
}
