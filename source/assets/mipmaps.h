// mipmaps: the mip chain of an RGBA8 texture, made on the CPU when the texture loads. A software
// device would otherwise compile blit shaders for it at start-up, on the path to the first frame.
// Called by render/vulkan's texture loader; the chain is then uploaded with one copy.
#pragma once

#include "base/base.h"

u32 mip_level_count(u32 width, u32 height); // floor(log2(max(width, height))) + 1
u64 mip_chain_size(u32 width, u32 height, u32 level_count); // RGBA8 bytes of every level, packed

// `chain` holds level 0 (width x height RGBA8) in its first bytes and has room for
// mip_chain_size(...); fills levels 1 .. level_count-1 after it, each the 2 x 2 box average of the
// one before (an odd last row or column is left out, as a halving blit does). `srgb`: colour
// channels are averaged as linear light, as a blit between sRGB images does; alpha always linearly.
void fill_mip_chain(u8 *chain, u32 width, u32 height, u32 level_count, bool srgb);
