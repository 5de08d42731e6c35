// mipmaps: a 2 x 2 box filter per level, sRGB through two 256-entry tables.

#include "assets/mipmaps.h"

#include <algorithm>

// Counts how often the longer side halves before reaching 1, plus one for level 0: 300 x 200 goes
// 300, 150, 75, 37, 18, 9, 4, 2, 1, giving 9 levels; 0 x 0 gives 1.
u32 mip_level_count(u32 width, u32 height) {
    u32 m = width > height ? width : height;
    u32 levels = 1;
    while (m > 1) {
        m >>= 1;
        levels++;
    }
    return levels;
}

// Never 0: a side of 1 stays 1, so the last levels of a long strip keep a width or height of 1
// texel.
static u32 half(u32 n) { return n < 2 ? 1 : n / 2; }

u64 mip_chain_size(u32 width, u32 height, u32 level_count) {
    u64 bytes = 0;
    // Each level adds its width x height x 4 bytes at that point: 4 x 2 over 3 levels gives 32 + 8
    // + 4 = 44 bytes.
    for (u32 i = 0; i < level_count; i++, width = half(width), height = half(height)) bytes += (u64)width * height * 4;
    return bytes;
}

struct Srgb_Tables {
    float to_linear[256];
    // to_srgb_bound[b]: the linear value halfway between sRGB b and b + 1; encoding a linear value
    // is counting the bounds below it, which rounds exactly.
    float to_srgb_bound[255];
};

static const Srgb_Tables &srgb_tables() {
    static const Srgb_Tables tables = [] {
        Srgb_Tables t;
        for (int i = 0; i < 256; i++) t.to_linear[i] = srgb_to_linear(i / 255.0f);
        for (int i = 0; i < 255; i++) t.to_srgb_bound[i] = srgb_to_linear((i + 0.5f) / 255.0f);
        return t;
    }();
    return tables;
}

static u8 linear_to_srgb(const Srgb_Tables &t, float linear) {
    // upper_bound counts the bounds at or below the value, so the result runs 0 .. 255 and a value
    // exactly on a bound takes the upper code.
    return (u8)(std::upper_bound(t.to_srgb_bound, t.to_srgb_bound + 255, linear) - t.to_srgb_bound);
}

static void halve_level(const u8 *src, u32 w, u32 h, u8 *dst, bool srgb) {
    const Srgb_Tables &t = srgb_tables();
    u32 w2 = half(w), h2 = half(h);
    for (u32 y = 0; y < h2; y++) {
        // A side of one texel is its own pair.
        const u8 *row0 = src + (u64)(h < 2 ? y : 2 * y) * w * 4;
        const u8 *row1 = src + (u64)(h < 2 ? y : 2 * y + 1) * w * 4;
        u8 *out = dst + (u64)y * w2 * 4;
        for (u32 x = 0; x < w2; x++, out += 4) {
            // With w = 5, w2 = 2 reads columns 0 to 3 and drops column 4.
            u32 x0 = (w < 2 ? x : 2 * x) * 4, x1 = (w < 2 ? x : 2 * x + 1) * 4;
            for (u32 c = 0; c < 4; c++) {
                if (srgb && c < 3) {
                    float sum = t.to_linear[row0[x0 + c]] + t.to_linear[row0[x1 + c]] + t.to_linear[row1[x0 + c]] +
                                t.to_linear[row1[x1 + c]];
                    out[c] = linear_to_srgb(t, sum * 0.25f);
                } else {
                    // The + 2 rounds to nearest: 1, 2, 2, 2 sum to 7 and give (7 + 2) / 4 = 2.
                    out[c] = (u8)((row0[x0 + c] + row0[x1 + c] + row1[x0 + c] + row1[x1 + c] + 2) / 4);
                }
            }
        }
    }
}

void fill_mip_chain(u8 *chain, u32 width, u32 height, u32 level_count, bool srgb) {
    u8 *level = chain;
    for (u32 i = 1; i < level_count; i++) {
        // Level i + 1 is written right after level i and read from it, so the levels must be made
        // in this order.
        u8 *next = level + (u64)width * height * 4;
        halve_level(level, width, height, next, srgb);
        level = next;
        width = half(width), height = half(height);
    }
}
