// Asset registry: ids per type, names shared across types, resolving handles.
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "assets/mipmaps.h"
#include "world/serialization.h"

// Each asset type keeps its own id sequence, so the first atlas and the first sprite both get id
// 0; clearing the registry first makes these ids predictable.
TEST(Assets, RegistryRules) {
    clear_asset_registry();
    Sprite_Atlas white_atlas;
    Asset<Sprite_Atlas> a0 = add_asset("default", white_atlas);
    Asset<Sprite_Atlas> a1 = add_asset("reticle", white_atlas);
    Sprite s;
    s.size = {64, 64};
    Asset<Sprite> s0 = add_asset("uibox", Sprite{});
    Asset<Sprite> s1 = add_asset("reticle", s);
    EXPECT_EQ(a0.id, 0u);
    EXPECT_EQ(a0.gen, 0u);
    EXPECT_EQ(a1.id, 1u);
    EXPECT_EQ(s0.id, 0u);

    // One name, two types, two assets.
    EXPECT_EQ(get_sprite("reticle").id, s1.id);
    EXPECT_EQ(get_sprite("reticle").type, Asset_Type::Sprite);
    // The same name "reticle" resolves separately per type: the atlas lookup returns the atlas's
    // id 1, the sprite lookup the sprite's.
    EXPECT_EQ(get_sprite_atlas("reticle").id, a1.id);
    EXPECT_EQ(get_asset(get_sprite("reticle"))->size.x, 64);

    EXPECT_EQ(get_sprite("nothing").type, Asset_Type::None);
    EXPECT_EQ(get_asset(get_sprite("nothing")), nullptr); // id 0xFFFFFFFF resolves to nothing
    // Only the gen is changed here, so the test expects a handle whose gen differs from the
    // registered one to resolve to nothing.
    Asset<Sprite> stale = s1;
    stale.gen = 5;
    EXPECT_EQ(get_asset(stale), nullptr);

    EXPECT_EQ(asset_name(s1), "reticle");
    // Both a default handle and a handle to an id that was never registered are named "missing".
    EXPECT_EQ(asset_name(Asset<Material>{}), "missing");
    Asset<Material> never = {Asset_Type::Material, 7, 0};
    EXPECT_EQ(asset_name(never), "missing");
    clear_asset_registry();
}

TEST(Assets, MissingFilesGiveNotFoundAndRegisterNothing) {
    clear_asset_registry();
    // A load of a file that does not exist must also leave no entry that find_asset could return.
    EXPECT_FALSE(is_set(load_material("materials/none.mat")));
    EXPECT_EQ(load_mesh("meshes/none.glb").type, Asset_Type::None);
    EXPECT_EQ(find_asset<Material>("materials/none.mat").type, Asset_Type::None);
}

// Each level is the 2 x 2 average of the one before: colour as light for sRGB textures, bytes for
// the others (normal maps, the font), alpha always as bytes.
TEST(Mipmaps, EachLevelAveragesTheOneBefore) {
    struct Case {
        const char *what;
        u32 width, height;
        bool srgb;
        std::vector<u8> level0;
        std::vector<u8> level1; // the whole of level 1
    };
    // Worked values: sRGB black and white average to half the light, 188, while UNORM gives
    // (0+255+255+0)/4 = 127.5, expected as 128; alpha gives 128 in both. In the 3 x 3 case,
    // (0+4+8+12)/4 = 6.
    const u8 B = 0, W = 255;
    std::vector<Case> cases = {
        {"sRGB black and white: half the light", 2, 2, true,
         {B, B, B, 0, W, W, W, 255, W, W, W, 255, B, B, B, 0}, {188, 188, 188, 128}},
        {"the same bytes as UNORM", 2, 2, false,
         {B, B, B, 0, W, W, W, 255, W, W, W, 255, B, B, B, 0}, {128, 128, 128, 128}},
        {"an sRGB level of one value stays that value", 2, 2, true,
         {77, 3, 200, 9, 77, 3, 200, 9, 77, 3, 200, 9, 77, 3, 200, 9}, {77, 3, 200, 9}},
        {"one column: pairs down the column", 1, 2, false, {10, 20, 30, 40, 30, 40, 50, 60}, {20, 30, 40, 50}},
        {"3 x 3: the last row and column are left out", 3, 3, false,
         {0, 0, 0, 0, 4, 4, 4, 4, 99, 99, 99, 99,
          8, 8, 8, 8, 12, 12, 12, 12, 99, 99, 99, 99,
          99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99},
         {6, 6, 6, 6}},
    };
    for (const Case &c : cases) {
        u32 levels = mip_level_count(c.width, c.height);
        // The chain is prefilled with 0xEE so that any byte fill_mip_chain leaves unwritten would
        // show up in the comparison.
        std::vector<u8> chain(mip_chain_size(c.width, c.height, levels), 0xEE);
        std::copy(c.level0.begin(), c.level0.end(), chain.begin());
        fill_mip_chain(chain.data(), c.width, c.height, levels, c.srgb);
        // Level 1 is read directly after level 0's bytes.
        std::vector<u8> level1(chain.begin() + c.level0.size(), chain.begin() + c.level0.size() + c.level1.size());
        EXPECT_EQ(level1, c.level1) << c.what;
    }
    // Sizes down to 1 x 1, whatever the sides.
    EXPECT_EQ(mip_level_count(300, 5), 9u);
    // Sides halve rounding down and stop at 1: 300x5, 150x2, 75x1, 37, 18, 9, 4, 2, 1, nine levels
    // at 4 bytes a pixel.
    EXPECT_EQ(mip_chain_size(300, 5, 9), 4u * (1500 + 300 + 75 + 37 + 18 + 9 + 4 + 2 + 1));
    EXPECT_EQ(mip_chain_size(4, 4, 3), 4u * (16 + 4 + 1));
}
