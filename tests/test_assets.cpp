// Asset registry: ids per type, names shared across types, resolving handles.
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "world/serialization.h"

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
    EXPECT_EQ(get_sprite_atlas("reticle").id, a1.id);
    EXPECT_EQ(get_asset(get_sprite("reticle"))->size.x, 64);

    EXPECT_EQ(get_sprite("nothing").type, Asset_Type::None);
    EXPECT_EQ(get_asset(get_sprite("nothing")), nullptr); // id 0xFFFFFFFF resolves to nothing
    Asset<Sprite> stale = s1;
    stale.gen = 5;
    EXPECT_EQ(get_asset(stale), nullptr);

    EXPECT_EQ(asset_name(s1), "reticle");
    EXPECT_EQ(asset_name(Asset<Material>{}), "missing");
    Asset<Material> never = {Asset_Type::Material, 7, 0};
    EXPECT_EQ(asset_name(never), "missing");
    clear_asset_registry();
}

TEST(Assets, MissingFilesGiveNotFoundAndRegisterNothing) {
    clear_asset_registry();
    EXPECT_FALSE(is_set(load_material("materials/none.mat")));
    EXPECT_EQ(load_mesh("meshes/none.glb").type, Asset_Type::None);
    EXPECT_EQ(find_asset<Material>("materials/none.mat").type, Asset_Type::None);
}
