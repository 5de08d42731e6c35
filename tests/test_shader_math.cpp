// The shader arithmetic, checked through its CPU mirror: lighting and tone curve, the shadow
// filter, triplanar weights, the grid, particle billboards, MSDF coverage, sRGB encoding.
#include <gtest/gtest.h>

#include <cfloat>

#include "render/pipeline.h"

TEST(ShaderMath, ToneCurve) {
    struct Case { f32 x, expected; };
    const Case cases[] = {
        {0.0f, 0.0f},
        {-0.01f, 0.0f},     // negative light clamps to black
        {0.5f, 0.616307f},  // 0.6425 / 1.0425
        {1.05f, 0.813930f}, // 2.798775 / 3.438575
        {100.0f, 1.0f},     // the curve overshoots 1 towards 2.51 / 2.43; clamped
    };
    for (const Case &c : cases) EXPECT_NEAR(tone_curve(c.x), c.expected, 1e-5f) << c.x;
    f32 previous = 0;
    for (f32 x = 0; x < 20; x += 0.01f) { // monotonic over the range lighting produces
        EXPECT_GE(tone_curve(x), previous) << x;
        previous = tone_curve(x);
    }
}

TEST(ShaderMath, LightingOfAWhiteSurfaceFacingTheLight) {
    Vector3 white = {1, 1, 1};
    Vector3 l = LIGHT_DIRECTION;
    // Looking along the light: the mirrored light direction points away, no highlight.
    Vector3 lit = shade(white, l, -l, 0);
    EXPECT_NEAR(lit.x, 0.814f, 0.001f);
    EXPECT_EQ(lit.x, lit.y);
    EXPECT_EQ(lit.x, lit.z);
    // Looking straight into the reflection: diffuse + ambient + full highlight (0.2).
    EXPECT_NEAR(shade(white, l, l, 0).x, tone_curve(1.25f), 1e-6f);
    // Fully shadowed: only the ambient term remains (no back light when facing the light).
    EXPECT_NEAR(shade(white, l, l, 1).x, tone_curve(0.05f), 1e-6f);
    // Facing away from the light: ambient plus back fill.
    EXPECT_NEAR(shade(white, -l, -l, 0).x, tone_curve(0.10f), 1e-6f);
    // Colour scales the diffuse term per channel.
    Vector3 red = shade({1, 0, 0}, l, -l, 0);
    EXPECT_NEAR(red.x, 0.814f, 0.001f);
    EXPECT_EQ(red.y, 0.0f);
}

// A shadow map that is near (depth 0) left of u = 0.5 and far (depth 1) elsewhere.
static f32 half_occluded_map(Vector2 uv, void *) { return uv.x < 0.5f ? 0.0f : 1.0f; }
static f32 constant_map(Vector2, void *user) { return *(f32 *)user; }

TEST(ShaderMath, ShadowFilter) {
    f32 depth = 0.4f;
    // Clip (0, 0, 1, 2): divided by w the fragment sits at uv (0.5, 0.5), depth 0.5.
    EXPECT_NEAR(shadow_factor({0, 0, 1, 2}, constant_map, &depth), 1.0f, 1e-6f);
    depth = 0.5f - 0.00004f; // within the bias: lit
    EXPECT_EQ(shadow_factor({0, 0, 1, 2}, constant_map, &depth), 0.0f);
    depth = 0.6f;
    EXPECT_EQ(shadow_factor({0, 0, 1, 2}, constant_map, &depth), 0.0f);
    // On the edge of an occluder only the left column of taps (1/8192 to the left) is shadowed.
    EXPECT_NEAR(shadow_factor({0, 0, 0.5f, 1}, half_occluded_map, nullptr), 3.0f / 9.0f, 1e-6f);
    // Two taps' width right of the edge, no tap reaches the occluder.
    f32 x = 2 * 2 * SHADOW_TAP_SPACING; // in clip units: uv offset × 2
    EXPECT_EQ(shadow_factor({x, 0, 0.5f, 1}, half_occluded_map, nullptr), 0.0f);
}

TEST(ShaderMath, TriplanarWeights) {
    Vector3 tx = {1, 0, 0}, ty = {0, 1, 0}, tz = {0, 0, 1}, white = {1, 1, 1};
    // A floor (stored normal pointing down into the solid) takes only the Y projection.
    Vector3 floor = triplanar_base({0, -1, 0}, tx, ty, tz, white);
    EXPECT_EQ(floor.x, 0.0f);
    EXPECT_EQ(floor.y, 1.0f);
    EXPECT_EQ(floor.z, 0.0f);
    // A 45-degree face mixes two projections with normalised weights.
    Vector3 slope = triplanar_base({1, -1, 0}, tx, ty, tz, {0.5f, 0.5f, 0.5f});
    EXPECT_NEAR(slope.x, 0.5f * 0.70710678f, 1e-6f);
    EXPECT_NEAR(slope.y, 0.5f * 0.70710678f, 1e-6f);
    EXPECT_EQ(slope.z, 0.0f);
}

TEST(ShaderMath, GridLattice) {
    struct Case { u32 k; Vector3 point; u32 line; };
    const Case cases[] = {
        {0, {-500, 0, -500}, 0},       // first line along Z at x = -500
        {1, {-500, 0, 500}, 0},
        {1000, {0, 0, -500}, 500},     // the Z axis
        {2002, {-500, 0, -500}, 1001}, // first line along X at z = -500
        {3003, {500, 0, 0}, 1501},     // the X axis
        {GRID_VERTEX_COUNT - 1, {500, 0, 500}, 6005}, // the third copy of the lattice ends the draw
    };
    for (const Case &c : cases) {
        Grid_Vertex v = grid_vertex(c.k);
        EXPECT_TRUE(v.point == c.point) << c.k << ": " << v.point.x << " " << v.point.y << " " << v.point.z;
        EXPECT_EQ(v.line, c.line) << c.k;
    }

    Vector3 camera = {0, 10, 0};
    Vector4 z_axis = grid_color(GRID_Z_AXIS_LINE, {0, 0, 0}, camera);
    EXPECT_EQ(z_axis.z, 1.0f);
    EXPECT_NEAR(z_axis.w, 0.81f, 1e-6f); // fade 0.9, squared
    Vector4 x_axis = grid_color(GRID_X_AXIS_LINE, {0, 0, 0}, camera);
    EXPECT_EQ(x_axis.x, 1.0f);
    // Only lines 500 and 1501 are coloured; the repeated axes are plain lines.
    Vector4 repeat = grid_color(2502, {0, 0, 0}, camera);
    EXPECT_EQ(repeat.x + repeat.y + repeat.z, 0.0f);
    EXPECT_NEAR(repeat.w, 0.3f * 0.81f, 1e-6f);
    // 100 units or more from the camera: gone.
    EXPECT_EQ(grid_color(GRID_Z_AXIS_LINE, {0, 10, 100}, camera).w, 0.0f);
    EXPECT_EQ(grid_color(7, {0, 10, 250}, camera).w, 0.0f);
}

TEST(ShaderMath, ParticleBillboard) {
    Particle p;
    p.position = {1, 2, 3};
    p.scale = 2;
    p.lifetime = 4;

    // Born: invisible and at 0.2 of its size. Corner 2 is (+1, +1) with uv (1, 1).
    p.alive_for = 0;
    Particle_Vertex born = particle_vertex(p, 2, 0);
    EXPECT_EQ(born.color.w, 0.0f);
    EXPECT_NEAR(born.offset.x, 0.2f, 1e-6f);
    EXPECT_NEAR(born.offset.y, 0.2f, 1e-6f);
    EXPECT_EQ(born.uv.x, 1.0f);
    EXPECT_EQ(born.uv.y, 1.0f);

    // Faded in after 0.1 s, halfway through its life: half transparent, not yet full size.
    p.alive_for = 2;
    Particle_Vertex middle = particle_vertex(p, 2, 0);
    EXPECT_NEAR(middle.color.w, 0.5f, 1e-6f);
    EXPECT_NEAR(middle.offset.x, 0.7f, 1e-6f);

    // At the end of its life: full size, invisible again.
    p.alive_for = 4;
    Particle_Vertex dead = particle_vertex(p, 2, 0);
    EXPECT_EQ(dead.color.w, 0.0f);
    EXPECT_NEAR(dead.offset.x, 1.0f, 1e-6f);

    // Still fading in: 0.05 s old.
    p.alive_for = 0.05f;
    EXPECT_NEAR(particle_vertex(p, 2, 0).color.w, (1 - 0.05f / 4) * 0.5f, 1e-6f);

    // Rotation: angle plus time × speed × 0.1. Speed 5 for 1 s adds 0.5 rad.
    p.alive_for = 4;
    p.angle = PI / 2 - 0.5f;
    p.velocity = {0, 5, 0};
    Particle_Vertex turned = particle_vertex(p, 2, 1);
    EXPECT_NEAR(turned.offset.x, -1.0f, 1e-5f); // (1, 1) turned a quarter: (-1, 1)
    EXPECT_NEAR(turned.offset.y, 1.0f, 1e-5f);
    EXPECT_NEAR(turned.color.x, 1.0f, 1e-6f); // grey = 0.2 × vertical speed

    // A particle that has not spawned yet (the record's defaults) draws nothing.
    Particle fresh;
    Particle_Vertex unborn = particle_vertex(fresh, 0, 0);
    EXPECT_EQ(unborn.color.w, 0.0f);
    EXPECT_TRUE(std::isfinite(unborn.offset.x));
}

TEST(ShaderMath, MsdfCoverage) {
    Vector2 atlas = {256, 256};
    Vector2 one_texel_per_pixel = {1.0f / 256, 1.0f / 256};
    // The median ignores one stray channel, as an MSDF corner needs.
    EXPECT_NEAR(msdf_opacity({0.2f, 0.9f, 0.6f}, 2, atlas, one_texel_per_pixel), 0.7f, 1e-5f);
    // A single-channel field copied into r, g, b: the edge is half covered, inside full.
    EXPECT_NEAR(msdf_opacity({0.5f, 0.5f, 0.5f}, 2, atlas, one_texel_per_pixel), 0.5f, 1e-6f);
    EXPECT_EQ(msdf_opacity({0.9f, 0.9f, 0.9f}, 2, atlas, one_texel_per_pixel), 1.0f);
    EXPECT_EQ(msdf_opacity({0.1f, 0.1f, 0.1f}, 2, atlas, one_texel_per_pixel), 0.0f);
    // Text drawn very small: the screen range never drops below one pixel.
    EXPECT_NEAR(msdf_opacity({0.6f, 0.6f, 0.6f}, 2, atlas, {1, 1}), 0.6f, 1e-6f);
}

TEST(ShaderMath, LinearToSrgb) {
    struct Case { f32 linear, srgb; };
    const Case cases[] = {
        {0.0f, 0.0f},
        {0.001f, 0.01292f},      // the linear segment
        {0.0031308f, 0.040450f}, // where the two pieces meet
        {0.21404f, 0.5f},
        {0.5f, 0.735357f},
        {1.0f, 1.0f},
    };
    for (const Case &c : cases) EXPECT_NEAR(linear_to_srgb(c.linear), c.srgb, 1e-5f) << c.linear;
    for (f32 v = 0; v <= 1.0f; v += 1.0f / 64) EXPECT_NEAR(linear_to_srgb(srgb_to_linear(v)), v, 1e-5f) << v;
}
