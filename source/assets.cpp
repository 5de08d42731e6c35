// assets: handle descriptors and the name registry.

#include "assets.h"

#include <mutex>

const char *asset_type_name(Asset_Type type) {
    static const char *names[] = {"None", "Texture", "Mesh", "Audio_Clip", "Material", "Sprite", "Sprite_Atlas",
                                  "Pipeline", "Descriptor_Set_Layout"};
    static_assert(sizeof(names) / sizeof(names[0]) == (size_t)Asset_Type::COUNT);
    return (u64)type < (u64)Asset_Type::COUNT ? names[(u64)type] : "None";
}

const Type_Info *asset_type_info(Asset_Type target) {
    static Type_Info infos[(size_t)Asset_Type::COUNT];
    static std::once_flag once;
    std::call_once(once, [] {
        for (u64 i = 0; i < (u64)Asset_Type::COUNT; i++) {
            infos[i] = {i ? "Asset" : "Generic_Asset", Type_Kind::Asset, (u32)sizeof(Generic_Asset)};
            infos[i].target = i;
        }
    });
    if ((u64)target >= (u64)Asset_Type::COUNT) return &infos[0];
    return &infos[(u64)target];
}

// The loaders of textures, meshes, clips and materials plug in here; until they exist every
// name resolves to the not-found handle.
Generic_Asset load_asset_by_type(Asset_Type, std::string_view) { return Generic_Asset{}; }

std::string asset_name(Generic_Asset) { return ""; }
