// Build-time tool: renders every glyph of a TrueType font as a signed distance
// field into one atlas image and writes the atlas description the font loader
// reads (JSON with "atlas", "metrics" and "glyphs", one entry per glyph index
// from 0 upwards, because shaped text refers to glyph indices, not code points).
//
// The distance is stored in all three colour channels, so a multi-channel
// (median-of-three) text shader reads it unchanged. Encoding: value = 0.5 +
// d / distance_range, d in atlas pixels, positive inside the outline.
//
// Not part of the program's build; tools/make_font_atlas.sh compiles and runs it.
//
// Usage: font_atlas FONT.ttf ATLAS.png ATLAS.json [em_size_px] [distance_range_px]

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_ADVANCES_H

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct Glyph_Bitmap {
    uint32_t index = 0;
    double advance = 0;      // ems
    int left = 0, top = 0;   // pixel offset of the bitmap's top-left corner from the pen, y up
    int width = 0, height = 0;
    std::vector<uint8_t> distance;  // width * height, rows top to bottom
    int atlas_x = 0, atlas_y = 0;   // top-left in the atlas image, y down
};

struct Atlas_Settings {
    int em_size = 32;
    int distance_range = 2;
    int atlas_width = 512;
    int padding = 1;  // empty pixels between neighbours, so filtering never bleeds
};

static std::string number(double v) {
    if (std::fabs(v) < 5e-10) v = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

static std::string bounds(double left, double bottom, double right, double top) {
    return "{\"left\":" + number(left) + ",\"bottom\":" + number(bottom) + ",\"right\":" +
           number(right) + ",\"top\":" + number(top) + "}";
}

// FreeType's distance field maps +-spread pixels onto 0..255 around 128; rescale
// so that +-distance_range/2 spans the full byte range.
static bool render_glyph(FT_Face face, uint32_t index, int spread, const Atlas_Settings &settings,
                         Glyph_Bitmap *out) {
    out->index = index;
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face, index, FT_LOAD_NO_SCALE, &advance) == 0)
        out->advance = double(advance) / face->units_per_EM;

    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
        std::fprintf(stderr, "glyph %u: could not load, left empty\n", index);
        return false;
    }
    FT_GlyphSlot slot = face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return true;
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_SDF) != 0) {
        std::fprintf(stderr, "glyph %u: could not render, left empty\n", index);
        return false;
    }
    const FT_Bitmap &bitmap = slot->bitmap;
    if (bitmap.width == 0 || bitmap.rows == 0) return true;

    out->left = slot->bitmap_left;
    out->top = slot->bitmap_top;
    out->width = int(bitmap.width);
    out->height = int(bitmap.rows);
    out->distance.resize(size_t(out->width) * out->height);
    double gain = double(spread) * 2.0 / settings.distance_range;
    for (int y = 0; y < out->height; y++) {
        const uint8_t *row = bitmap.buffer + y * bitmap.pitch;
        for (int x = 0; x < out->width; x++) {
            double v = 128.0 + (double(row[x]) - 128.0) * gain;
            out->distance[size_t(y) * out->width + x] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
        }
    }
    return true;
}

// Shelf packing, tallest glyphs first. Returns the atlas height.
static int pack(std::vector<Glyph_Bitmap> &glyphs, const Atlas_Settings &settings) {
    std::vector<Glyph_Bitmap *> order;
    for (auto &g : glyphs)
        if (g.width > 0) order.push_back(&g);
    std::stable_sort(order.begin(), order.end(), [](const Glyph_Bitmap *a, const Glyph_Bitmap *b) {
        return a->height > b->height;
    });
    int x = settings.padding, y = settings.padding, shelf = 0;
    for (Glyph_Bitmap *g : order) {
        if (x + g->width + settings.padding > settings.atlas_width) {
            x = settings.padding;
            y += shelf + settings.padding;
            shelf = 0;
        }
        g->atlas_x = x;
        g->atlas_y = y;
        x += g->width + settings.padding;
        shelf = std::max(shelf, g->height);
    }
    int height = y + shelf + settings.padding;
    return (height + 3) / 4 * 4;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FONT.ttf ATLAS.png ATLAS.json [em_size] [distance_range]\n", argv[0]);
        return 2;
    }
    Atlas_Settings settings;
    if (argc > 4) settings.em_size = std::atoi(argv[4]);
    if (argc > 5) settings.distance_range = std::atoi(argv[5]);
    if (settings.em_size < 8 || settings.em_size > 256 || settings.distance_range < 1 ||
        settings.distance_range > 16) {
        std::fprintf(stderr, "em size must be 8..256 and distance range 1..16\n");
        return 2;
    }

    FT_Library library;
    if (FT_Init_FreeType(&library) != 0) {
        std::fprintf(stderr, "could not initialise FreeType\n");
        return 1;
    }
    FT_Face face;
    if (FT_New_Face(library, argv[1], 0, &face) != 0 || !FT_IS_SCALABLE(face)) {
        std::fprintf(stderr, "could not open scalable font '%s'\n", argv[1]);
        return 1;
    }
    // FreeType's smallest spread is 2; render with at least the half range we need.
    FT_Int spread = std::max(2, (settings.distance_range + 1) / 2);
    if (FT_Property_Set(library, "sdf", "spread", &spread) != 0) {
        std::fprintf(stderr, "FreeType has no 'sdf' renderer (needs 2.11 or newer)\n");
        return 1;
    }
    FT_Set_Pixel_Sizes(face, 0, FT_UInt(settings.em_size));

    std::vector<Glyph_Bitmap> glyphs(size_t(face->num_glyphs));
    for (uint32_t i = 0; i < glyphs.size(); i++) render_glyph(face, i, spread, settings, &glyphs[i]);

    int width = settings.atlas_width;
    int height = pack(glyphs, settings);
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 0);
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + 3] = 255;
    for (const auto &g : glyphs) {
        for (int y = 0; y < g.height; y++) {
            for (int x = 0; x < g.width; x++) {
                uint8_t v = g.distance[size_t(y) * g.width + x];
                uint8_t *p = &pixels[(size_t(g.atlas_y + y) * width + g.atlas_x + x) * 4];
                p[0] = p[1] = p[2] = v;
            }
        }
    }
    if (!stbi_write_png(argv[2], width, height, 4, pixels.data(), width * 4)) {
        std::fprintf(stderr, "could not write '%s'\n", argv[2]);
        return 1;
    }

    // Bounds sit half a pixel inside each glyph box so that quad edges sample
    // texel centres (msdf-atlas-gen writes them the same way).
    double em = settings.em_size, upem = face->units_per_EM;
    std::string json = "{\"atlas\":{\"type\":\"sdf\",\"distanceRange\":" +
                       std::to_string(settings.distance_range) + ",\"size\":" + number(em) +
                       ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                       ",\"yOrigin\":\"bottom\"},\n";
    json += "\"metrics\":{\"emSize\":1,\"lineHeight\":" + number(face->height / upem) +
            ",\"ascender\":" + number(face->ascender / upem) + ",\"descender\":" +
            number(face->descender / upem) + ",\"underlineY\":" + number(face->underline_position / upem) +
            ",\"underlineThickness\":" + number(face->underline_thickness / upem) + "},\n\"glyphs\":[\n";
    for (size_t i = 0; i < glyphs.size(); i++) {
        const Glyph_Bitmap &g = glyphs[i];
        json += "{\"index\":" + std::to_string(g.index) + ",\"advance\":" + number(g.advance);
        if (g.width > 0) {
            json += ",\"planeBounds\":" + bounds((g.left + 0.5) / em, (g.top - g.height + 0.5) / em,
                                                 (g.left + g.width - 0.5) / em, (g.top - 0.5) / em);
            json += ",\"atlasBounds\":" + bounds(g.atlas_x + 0.5, height - (g.atlas_y + g.height) + 0.5,
                                                 g.atlas_x + g.width - 0.5, height - g.atlas_y - 0.5);
        } else {
            // Blank glyphs (space) still get both members, as zero boxes, so a
            // reader that expects them finds them.
            json += ",\"planeBounds\":" + bounds(0, 0, 0, 0) + ",\"atlasBounds\":" + bounds(0, 0, 0, 0);
        }
        json += i + 1 < glyphs.size() ? "},\n" : "}\n";
    }
    json += "],\n\"kerning\":[]}\n";

    FILE *file = std::fopen(argv[3], "wb");
    if (!file || std::fwrite(json.data(), 1, json.size(), file) != json.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "could not write '%s'\n", argv[3]);
        return 1;
    }
    std::printf("%zu glyphs, atlas %d x %d, %d px per em, distance range %d px\n", glyphs.size(), width,
                height, settings.em_size, settings.distance_range);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return 0;
}
