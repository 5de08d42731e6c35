// Sprites into the frame's batch, the atlas description reader, and shaping and laying out text
// with the packed font (no GPU needed: the layout is what the vertex buffer receives).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "core/log.h"
#include "log_capture.h"
#include "render/sprite_batch.h"

namespace {

// Shares the capture's error list; each test clears it first, so the checks see only what that
// test logged.
std::vector<std::string> &errors = captured_log().errors;

// The fixture registers two empty atlases and four sprites with the same 64 x 32 size and UV
// rectangle: two on atlas a, one on atlas b and one whose atlas is unset. The registry is cleared
// both before and after, so asset ids from one test never reach another.
struct Sprites : ::testing::Test {
    Asset<Sprite_Atlas> atlas_a, atlas_b;
    Asset<Sprite> from_a, also_from_a, from_b, without_atlas;
    void SetUp() override {
        errors.clear();
        log_set_console_enabled(false);
        start_log_capture();
        clear_asset_registry();
        atlas_a = add_asset("a", Sprite_Atlas{});
        atlas_b = add_asset("b", Sprite_Atlas{});
        Sprite s;
        s.atlas = atlas_a;
        s.uv_offset = {0.5f, 0.25f};
        s.uv_size = {0.5f, 0.25f};
        s.size = {64, 32};
        from_a = add_asset("from_a", s);
        also_from_a = add_asset("also_from_a", s);
        s.atlas = atlas_b;
        from_b = add_asset("from_b", s);
        // A default-constructed atlas handle is unset, which gives the sprite no atlas at all.
        s.atlas = Asset<Sprite_Atlas>{};
        without_atlas = add_asset("without_atlas", s);
    }
    void TearDown() override {
        clear_asset_registry();
        // Detaches the capture hook that `start_log_capture` installed, so later tests log
        // normally.
        log_set_test_hook(nullptr);
        log_set_console_enabled(true);
    }
};

TEST_F(Sprites, QuadsSpanPositionToSizeTimesScaleWithLinearColourBytes) {
    Sprite_Batch batch;
    // Scale (2, 1) turns the 64 x 32 sprite into a 128 x 32 quad, so the corners run from (10, 20)
    // to (10 + 128, 20 + 32) = (138, 52).
    add_sprite(batch, from_a, {10, 20}, {2, 1}, {0.5f, 0.5f, 0.5f, 1});
    EXPECT_EQ(batch.atlas.id, atlas_a.id);
    ASSERT_EQ(batch.vertex_buffer.size(), 4u);
    // Corners (-.5,-.5), (-.5,.5), (.5,.5), (.5,-.5) of a 128 x 32 quad at (10, 20).
    const Vector2 expected_positions[4] = {{10, 20}, {10, 52}, {138, 52}, {138, 20}};
    // The UVs run from uv_offset (0.5, 0.25) to uv_offset + uv_size (1, 0.5), with the corners in
    // the same order as the positions.
    const Vector2 expected_uvs[4] = {{0.5f, 0.25f}, {0.5f, 0.5f}, {1, 0.5f}, {1, 0.25f}};
    for (int i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(batch.vertex_buffer[i].position.x, expected_positions[i].x);
        EXPECT_FLOAT_EQ(batch.vertex_buffer[i].position.y, expected_positions[i].y);
        EXPECT_FLOAT_EQ(batch.vertex_buffer[i].uv.x, expected_uvs[i].x);
        EXPECT_FLOAT_EQ(batch.vertex_buffer[i].uv.y, expected_uvs[i].y);
    }
    // Worked number: 0.21404 × 255 ≈ 54.6, and the expected byte is 54; alpha 1 becomes 255.
    Color_U8 c = batch.vertex_buffer[0].color; // 0.5 in sRGB is 0.21404 linear
    EXPECT_EQ(c.r, 54);
    EXPECT_EQ(c.g, 54);
    EXPECT_EQ(c.b, 54);
    EXPECT_EQ(c.a, 255);

    add_sprite(batch, also_from_a, {0, 0}, {1, 1}, {1, 1, 1, 1});
    // The atlas-less sprite is accepted without an error and leaves the batch's atlas as it was.
    add_sprite(batch, without_atlas, {0, 0}, {1, 1}, {1, 1, 1, 1}); // joins any batch
    // Three quads of 6 indices each give 18. The second quad's pattern 0, 1, 2, 2, 3, 0 is shifted
    // by its first vertex, 4.
    ASSERT_EQ(batch.index_buffer.size(), 18u);
    const u32 second[6] = {4, 5, 6, 6, 7, 4};
    for (int i = 0; i < 6; i++) EXPECT_EQ(batch.index_buffer[6 + i], second[i]);
    EXPECT_TRUE(errors.empty());

    // A sprite from another atlas is refused whole: the buffers stay at 12 vertices and 18
    // indices, the atlas stays a, and exactly one error names the mismatch.
    add_sprite(batch, from_b, {0, 0}, {1, 1}, {1, 1, 1, 1});
    EXPECT_EQ(batch.vertex_buffer.size(), 12u);
    EXPECT_EQ(batch.index_buffer.size(), 18u);
    EXPECT_EQ(batch.atlas.id, atlas_a.id);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Trying to add sprite to batch that uses different atlas than the batch."), std::string::npos);

    // Id 999 was never registered, so nothing is appended.
    Asset<Sprite> unknown;
    unknown.id = 999;
    add_sprite(batch, unknown, {0, 0}, {1, 1}, {1, 1, 1, 1});
    EXPECT_EQ(batch.vertex_buffer.size(), 12u);

    // Reset empties both buffers and unsets the atlas, so the next sprite chooses the atlas again.
    reset_sprite_batch(batch);
    EXPECT_TRUE(batch.vertex_buffer.empty() && batch.index_buffer.empty());
    EXPECT_FALSE(is_set(batch.atlas));
    add_sprite(batch, from_b, {0, 0}, {1, 1}, {1, 1, 1, 1}); // an emptied batch takes any atlas
    EXPECT_EQ(batch.atlas.id, atlas_b.id);
}

// Glyphs are stored by their "index" field, not by their order in the file. The largest index, 2,
// gives a vector of 3 entries, and the missing index 1 keeps default values.
TEST(MsdfDescription, GlyphsArePlacedByTheirIndexAndBadTextIsRefused) {
    const char *json = R"({"atlas":{"type":"mtsdf","distanceRange":4,"size":32,"width":256,"height":128,"yOrigin":"bottom"},
        "metrics":{"emSize":1,"lineHeight":1.25,"ascender":0.9,"descender":-0.25,"underlineY":-0.1,"underlineThickness":0.05},
        "glyphs":[{"index":2,"advance":0.6,"planeBounds":{"left":0.1,"bottom":-0.2,"right":0.5,"top":0.7},
                   "atlasBounds":{"left":10,"bottom":20,"right":30,"top":60}},
                  {"index":0,"advance":0.5}]})";
    MSDF_Font font;
    ASSERT_TRUE(parse_msdf_font(json, &font));
    EXPECT_EQ(font.atlas.type, "mtsdf");
    EXPECT_EQ(font.atlas.distanceRange, 4);
    EXPECT_EQ(font.atlas.width, 256);
    EXPECT_FLOAT_EQ(font.metrics.lineHeight, 1.25f);
    EXPECT_FLOAT_EQ(font.metrics.descender, -0.25f);
    ASSERT_EQ(font.glyphs.size(), 3u);
    EXPECT_FLOAT_EQ(font.glyphs[0].advance, 0.5f);
    EXPECT_FLOAT_EQ(font.glyphs[1].advance, 0.0f); // not in the file
    EXPECT_FLOAT_EQ(font.glyphs[2].planeBounds.top, 0.7f);
    EXPECT_FLOAT_EQ(font.glyphs[2].atlasBounds.right, 30.0f);

    // Each refused input must return false and leave the output as it was. The width of 7 set
    // beforehand shows that nothing was partly written. Among these, an atlas without width and
    // height is refused, and so is "glyphs" given as an object instead of an array.
    for (const char *bad : {"", "{", "[]", R"({"atlas":{},"metrics":{},"glyphs":[]})",
                            R"({"atlas":{"width":"x","height":2},"metrics":{},"glyphs":[]})",
                            R"({"atlas":{"width":2,"height":2},"metrics":{},"glyphs":{}})"}) {
        MSDF_Font untouched;
        untouched.atlas.width = 7;
        EXPECT_FALSE(parse_msdf_font(bad, &untouched)) << bad;
        EXPECT_EQ(untouched.atlas.width, 7);
    }
}

// Numbers a field cannot hold: a damaged atlas or metric refuses the font, a damaged glyph is
// left out; each is logged by member name, never converted blindly.
TEST(MsdfDescription, NumbersOutOfRangeAreLoggedNotConverted) {
    // A valid atlas and metrics prefix, so the glyph cases below test only the glyph array.
    const std::string head = R"({"atlas":{"width":256,"height":128},"metrics":{},)";
    struct Case {
        std::string json;
        bool accepted;
        size_t glyphs;
        const char *message;
    };
    // First case: an index too large for any integer drops only that glyph, and index 1 remains (2
    // entries). Second case: a negative index, a fractional index and 1048576 are all refused,
    // which leaves 0. Third case: 1e300 does not fit a float advance, and -1e39 lies beyond float
    // range for "left". The last three cases damage the atlas or metrics, so the whole font is
    // refused.
    const Case cases[] = {
        {head + R"("glyphs":[{"index":23333333333333333332},{"index":1}]})", true, 2, "glyphs[0].index"},
        {head + R"("glyphs":[{"index":-3},{"index":4.5},{"index":1048576}]})", true, 0, "glyphs[2].index"},
        {head + R"("glyphs":[{"index":1,"advance":1e300},{"index":0,"planeBounds":{"left":-1e39}}]})", true, 0,
         "glyphs[1].left"},
        {R"({"atlas":{"width":1e19,"height":128},"metrics":{},"glyphs":[]})", false, 0, "atlas.width"},
        {R"({"atlas":{"width":256,"height":128,"distanceRange":-2},"metrics":{},"glyphs":[]})", false, 0,
         "atlas.distanceRange"},
        {R"({"atlas":{"width":256,"height":128},"metrics":{"descender":-1e40},"glyphs":[]})", false, 0,
         "metrics.descender"},
    };
    log_set_console_enabled(false);
    start_log_capture();
    for (const Case &c : cases) {
        errors.clear();
        MSDF_Font font;
        // The glyph count is checked only for fonts that were accepted.
        EXPECT_EQ(parse_msdf_font(c.json, &font), c.accepted) << c.json;
        if (c.accepted) {
            EXPECT_EQ(font.glyphs.size(), c.glyphs) << c.json;
        }
        // It is enough that some captured error contains the member path; other errors may be
        // logged as well.
        bool named = false;
        for (const std::string &e : errors) named = named || e.find(c.message) != std::string::npos;
        EXPECT_TRUE(named) << c.json << " should log " << c.message;
    }
    log_set_test_hook(nullptr);
    log_set_console_enabled(true);
}

// The font is loaded once for the whole suite. Its HarfBuzz buffer is shared, and each test
// refills it with `shape_text`.
struct Text : ::testing::Test {
    static Font font;
    static hb_buffer_t *buffer;
    static void SetUpTestSuite() {
        log_set_console_enabled(false);
        bool ok = false;
        // Success is reported through `ok`, not through the returned font.
        font = load_font("sharetechmono", &ok); // no GPU here: the atlas texture stays unset
        ASSERT_TRUE(ok);
        buffer = hb_buffer_create();
        log_set_console_enabled(true);
    }
    static void TearDownTestSuite() { hb_buffer_destroy(buffer); }
    // Units per em of the face. An x_advance in font units times size / upem gives screen units at
    // that size.
    f32 upem() const { return (f32)hb_face_get_upem(font.fontface); }
};
Font Text::font;
hb_buffer_t *Text::buffer = nullptr;

TEST_F(Text, AStringOfNGlyphsGivesSixNVerticesAndItsAdvanceAsWidth) {
    ASSERT_GT(font.msdf_font.glyphs.size(), 32u);
    const f32 size = 18;
    shape_text(font, buffer, "Hi AV");
    unsigned n = 0;
    hb_glyph_info_t *infos = hb_buffer_get_glyph_infos(buffer, &n);
    hb_glyph_position_t *positions = hb_buffer_get_glyph_positions(buffer, &n);
    ASSERT_EQ(n, 5u);
    f32 advance_sum = 0;
    // The width the layout must reach is the sum of the advances, each scaled to size 18.
    for (unsigned i = 0; i < n; i++) advance_sum += positions[i].x_advance * size / upem();

    Vector2 pen;
    // There are six vertices per glyph and no index buffer; `pen` receives the end position after
    // the last advance.
    std::vector<Text_Vertex> vertices = layout_shaped_text(font, buffer, size, &pen);
    EXPECT_EQ(vertices.size(), 6u * n);
    EXPECT_NEAR(pen.x, advance_sum, 1e-3f);
    EXPECT_GT(pen.x, 0);

    // The first quad sits on the baseline at the pen origin: its left edge from the plane bounds,
    // its top above the baseline (screen y grows downwards), texture coordinates from the atlas.
    const Glyph &h = font.msdf_font.glyphs[infos[0].codepoint];
    const f32 W = (f32)font.msdf_font.atlas.width, H = (f32)font.msdf_font.atlas.height;
    const Text_Vertex &right_top = vertices[0], &left_bottom = vertices[2];
    EXPECT_NEAR(left_bottom.position.x, h.planeBounds.left * size, 1e-4f);
    // Plane bounds have y growing upward and screen y grows downward, so the bottom and top are
    // negated.
    EXPECT_NEAR(left_bottom.position.y, -h.planeBounds.bottom * size, 1e-4f);
    EXPECT_NEAR(right_top.position.y, -h.planeBounds.top * size, 1e-4f);
    EXPECT_LT(right_top.position.y, left_bottom.position.y);
    EXPECT_NEAR(right_top.texcoord.x, h.atlasBounds.right / W, 1e-6f);
    // The atlas v coordinate is measured from the opposite edge, as 1 - top / H.
    EXPECT_NEAR(right_top.texcoord.y, 1 - h.atlasBounds.top / H, 1e-6f);

    // The second glyph's quad starts at the first glyph's advance.
    const Glyph &i_glyph = font.msdf_font.glyphs[infos[1].codepoint];
    // Vertex 6 + 2 is the left-bottom corner of the second quad: the first glyph's advance plus
    // the plane-bounds left edge of "i".
    EXPECT_NEAR(vertices[6 + 2].position.x, positions[0].x_advance * size / upem() + i_glyph.planeBounds.left * size, 1e-3f);

    // A space has no quad in the atlas but still a glyph entry: six vertices of zero area.
    const Text_Vertex *space = &vertices[12];
    // The space is the third glyph, so its six vertices start at 3 × 6 - 6 = 12.
    EXPECT_FLOAT_EQ(space[0].position.x, space[1].position.x);
}

TEST_F(Text, GlyphsTheDescriptionLacksAreSkippedButStillAdvance) {
    // The shrink is made on the local copy; the suite's font keeps all of its glyphs.
    Font partial = font;
    // Only entry 0 is left. Every glyph shaped for "abc" has no description, so none gets a quad,
    // yet each still moves the pen.
    partial.msdf_font.glyphs.resize(1); // only glyph 0
    shape_text(partial, buffer, "abc");
    Vector2 pen;
    std::vector<Text_Vertex> vertices = layout_shaped_text(partial, buffer, 10, &pen);
    EXPECT_TRUE(vertices.empty());
    EXPECT_GT(pen.x, 0);

    bool ok = true;
    log_set_console_enabled(false);
    // A missing font sets `ok` to false and leaves the font handle null.
    Font missing = load_font("no-such-font", &ok);
    log_set_console_enabled(true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(missing.font, nullptr);
}

} // namespace
