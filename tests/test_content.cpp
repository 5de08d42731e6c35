// The shipped content under root/resource: files made by tools/make_assets.sh must stay consistent
// with each other and with what the loaders expect (font description against its font and atlas,
// sounds that decode, RGBA textures).
#include <gtest/gtest.h>

#include <hb.h>
#include <opusfile.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "assets/resources.h"
#include "core/log.h"

// The content directory is found from the fixture directory: two levels up from it, then
// root/resource, so every test here depends on that layout.
static const std::string resource_dir = std::string(MORVANE_TEST_FIXTURES) + "/../../root/resource/";

// Returns the whole file as bytes; a missing or unreadable file gives an empty vector, which
// callers catch through an empty check or an invalid header.
static std::vector<unsigned char> read_content(const std::string &name) {
    std::ifstream file(resource_dir + name, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

// valid stays false and every size stays zero unless png_header finds the PNG signature and an
// IHDR chunk.
struct Png_Header {
    bool valid = false;
    unsigned width = 0, height = 0, bit_depth = 0, color_type = 0;
};

// Reads fixed offsets of the first chunk after the 8-byte signature: the length at 8, the type at
// 12, width at 16, height at 20, bit depth at 24 and colour type at 25; 29 bytes reach the end of
// that chunk's data.
static Png_Header png_header(const std::vector<unsigned char> &bytes) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Png_Header h;
    if (bytes.size() < 29 || !std::equal(signature, signature + 8, bytes.begin()) ||
        std::string(bytes.begin() + 12, bytes.begin() + 16) != "IHDR")
        return h;
    // Big-endian read as PNG stores it, e.g. bytes 00 00 01 00 give 256.
    auto be32 = [&](size_t at) {
        return (unsigned)bytes[at] << 24 | (unsigned)bytes[at + 1] << 16 | (unsigned)bytes[at + 2] << 8 | bytes[at + 3];
    };
    h = {true, be32(16), be32(20), bytes[24], bytes[25]};
    return h;
}

TEST(Content, TexturesAreRgba8Png) {
    for (const char *name : {"textures/default_texture.png", "textures/blockout_unit_gray.png", "textures/reticle.png",
                             "textures/particle_sand.png", "textures/tree_pine_1_base.png",
                             "textures/tree_pine_1_normal.png", "textures/tree_01_base.png",
                             "textures/fonts/sharetechmono.png"}) {
        // A missing file reads as empty, so it fails all three checks below instead of crashing.
        Png_Header h = png_header(read_content(name));
        EXPECT_TRUE(h.valid) << name;
        EXPECT_EQ(h.bit_depth, 8u) << name;
        EXPECT_EQ(h.color_type, 6u) << name; // RGBA
    }
}

// Every name that shipped content refers to is in the pack this binary embeds, so a fresh start
// logs no missing file: the textures of the materials, the assets of the level files ("missing"
// is the format's word for none), and the three files of the start-up font.
TEST(Content, EveryReferencedNameIsPacked) {
    // Console logging is off only around the listing and is restored right after it.
    log_set_console_enabled(false);
    std::vector<std::string_view> packed = list_resources("");
    log_set_console_enabled(true);
    // Collects the text between each "A(" and the next ")", e.g. "A(foo.png)" gives "foo.png"; an
    // "A(" with no closing bracket ends the scan.
    auto references = [](std::string_view text) {
        std::vector<std::string> names;
        for (size_t at = text.find("A("); at != std::string_view::npos; at = text.find("A(", at + 2)) {
            size_t close = text.find(')', at);
            if (close == std::string_view::npos) break;
            names.emplace_back(text.substr(at + 2, close - at - 2));
        }
        return names;
    };
    size_t materials = 0, level_files = 0;
    for (std::string_view name : packed) {
        Resource_File file = read_resource(name);
        std::string_view text((const char *)file.bytes.data(), file.bytes.size());
        // Material files name textures without their folder, so texture_config_for supplies the
        // prefix that is put in front before the lookup.
        if (name.starts_with("materials/")) {
            materials++;
            for (const std::string &texture : references(text))
                EXPECT_TRUE(read_resource(texture_config_for(texture).path_prefix + texture).found)
                    << name << " names " << texture;
        } else if (name.starts_with("levels/")) {
            level_files++;
            for (const std::string &asset : references(text))
                EXPECT_TRUE(asset == "missing" || read_resource(asset).found) << name << " names " << asset;
        }
    }
    // Lower bounds on the counts keep the test from passing with nothing checked when the listing
    // finds few or no files.
    EXPECT_GE(materials, 2u);
    EXPECT_GT(level_files, 10u);
    for (const char *font_file : {"fonts/sharetechmono.ttf", "fonts/sharetechmono.json", "textures/fonts/sharetechmono.png"})
        EXPECT_TRUE(read_resource(font_file).found) << font_file;
}

// The text builder indexes the glyph list directly with HarfBuzz's glyph indices and maps atlas
// pixels with the atlas size from the description; the shader assumes a 2-pixel distance range.
TEST(Content, FontDescriptionCoversEveryGlyphAndFitsTheAtlas) {
    std::vector<unsigned char> ttf = read_content("fonts/sharetechmono.ttf");
    ASSERT_FALSE(ttf.empty());
    // With read-only mode and no destroy callback, the blob borrows ttf's bytes, so ttf must
    // outlive the blob, face and font, which are destroyed at the end in reverse order.
    hb_blob_t *blob = hb_blob_create((const char *)ttf.data(), (unsigned)ttf.size(), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t *face = hb_face_create(blob, 0);
    unsigned glyph_count = hb_face_get_glyph_count(face);
    hb_font_t *font = hb_font_create(face);
    hb_codepoint_t m_glyph = 0;
    // The glyph of 'M' is used below to check that an ordinary visible glyph has an atlas box and
    // a positive advance.
    EXPECT_TRUE(hb_font_get_nominal_glyph(font, 'M', &m_glyph));

    std::vector<unsigned char> text = read_content("fonts/sharetechmono.json");
    // Parsing without exceptions returns a discarded value on malformed JSON instead of throwing.
    nlohmann::json description = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    ASSERT_FALSE(description.is_discarded());
    const auto &atlas = description["atlas"];
    EXPECT_EQ(atlas["distanceRange"].get<int>(), 2);
    EXPECT_EQ(atlas["yOrigin"].get<std::string>(), "bottom");
    double size = atlas["size"].get<double>();
    int width = atlas["width"].get<int>(), height = atlas["height"].get<int>();
    Png_Header png = png_header(read_content("textures/fonts/sharetechmono.png"));
    EXPECT_EQ(png.width, (unsigned)width);
    EXPECT_EQ(png.height, (unsigned)height);
    EXPECT_LT(description["metrics"]["descender"].get<double>(), 0.0);

    const auto &glyphs = description["glyphs"];
    // Checked with ASSERT so that glyphs[i] in the loop never reads past the end of the list.
    ASSERT_EQ(glyphs.size(), glyph_count);
    for (unsigned i = 0; i < glyph_count; i++) {
        const auto &g = glyphs[i];
        ASSERT_EQ(g["index"].get<unsigned>(), i);
        const auto &plane = g["planeBounds"];
        const auto &box = g["atlasBounds"];
        // Atlas bounds are in atlas pixels; with yOrigin at the bottom, bottom must not exceed
        // top.
        double l = box["left"], b = box["bottom"], r = box["right"], t = box["top"];
        EXPECT_TRUE(0 <= l && l <= r && r <= width && 0 <= b && b <= t && t <= height) << "glyph " << i;
        // The quad and its atlas box must have the same size, or glyphs are stretched.
        EXPECT_NEAR((plane["right"].get<double>() - plane["left"].get<double>()) * size, r - l, 1e-3) << "glyph " << i;
        // Plane bounds are in em units and size is pixels per em, e.g. a quad 0.5 em tall at size
        // 32 must span 16 atlas pixels.
        EXPECT_NEAR((plane["top"].get<double>() - plane["bottom"].get<double>()) * size, t - b, 1e-3) << "glyph " << i;
    }
    EXPECT_GT(glyphs[m_glyph]["atlasBounds"]["right"].get<double>(), glyphs[m_glyph]["atlasBounds"]["left"].get<double>());
    EXPECT_GT(glyphs[m_glyph]["advance"].get<double>(), 0.0);

    hb_font_destroy(font);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
}

TEST(Content, SoundsDecodeAsShortOggOpusClips) {
    for (const char *name : {"audio/footsteps/snow/01.opus", "audio/footsteps/snow/02.opus",
                             "audio/footsteps/snow/03.opus", "audio/footsteps/snow/04.opus",
                             "audio/footsteps/snow/05.opus", "audio/throw/throw_01.opus",
                             "audio/throw/throw_02.opus"}) {
        std::vector<unsigned char> bytes = read_content(name);
        int error = -1;
        // op_open_memory returns null on failure and reports the reason through error.
        OggOpusFile *file = op_open_memory(bytes.data(), bytes.size(), &error);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(error, 0) << name;
        // op_pcm_total with -1 gives the sample count per channel over the whole stream, which
        // Opus counts at 48 kHz, so dividing by 48000 gives seconds.
        double seconds = op_pcm_total(file, -1) / 48000.0;
        EXPECT_GT(seconds, 0.2) << name;
        EXPECT_LT(seconds, 1.0) << name;
        // The buffer holds 4096 stereo frames; op_read_float_stereo takes its size in floats and
        // returns frames, 0 at the end and a negative code on error.
        std::vector<float> samples(2 * 4096);
        long total = 0;
        float peak = 0;
        for (;;) {
            int frames = op_read_float_stereo(file, samples.data(), (int)samples.size());
            ASSERT_GE(frames, 0) << name;
            if (frames == 0) break;
            total += frames;
            // Samples are interleaved, two per frame, so a read of n frames fills 2n floats.
            for (int i = 0; i < 2 * frames; i++) peak = std::fmax(peak, std::fabs(samples[(size_t)i]));
        }
        // The frames actually decoded must match the length the stream declares.
        EXPECT_EQ(total, op_pcm_total(file, -1)) << name;
        EXPECT_GT(peak, 0.1f) << name; // audible
        EXPECT_LT(peak, 1.0f) << name; // no clipping
        op_free(file);
    }
}
