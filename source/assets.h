// assets: typed handles (Asset(T)) into one store per asset type, the name registry that maps a
// name and type to a handle, and the get-or-load loaders for textures, meshes, materials and
// audio clips. Assets are never unloaded. The handle records are data-only so that entities can
// hold them; the loaders are called by serialisation, rendering, audio and the editor.
#pragma once

#include "base.h"

// The value types of the eight stores; their layouts live with the Part that uses them.
struct Texture;
struct Mesh;
struct Audio_Clip;
struct Material;
struct Sprite;
struct Sprite_Atlas;
struct Pipeline;
struct Descriptor_Set_Layout;

enum class Asset_Type : u64 {
    None = 0, // also the not-found handle's type
    Texture,
    Mesh,
    Audio_Clip,
    Material,
    Sprite,
    Sprite_Atlas,
    Pipeline,
    Descriptor_Set_Layout,
    COUNT
};
const char *asset_type_name(Asset_Type type);

template <typename T> constexpr Asset_Type asset_type_of();
template <> constexpr Asset_Type asset_type_of<Texture>() { return Asset_Type::Texture; }
template <> constexpr Asset_Type asset_type_of<Mesh>() { return Asset_Type::Mesh; }
template <> constexpr Asset_Type asset_type_of<Audio_Clip>() { return Asset_Type::Audio_Clip; }
template <> constexpr Asset_Type asset_type_of<Material>() { return Asset_Type::Material; }
template <> constexpr Asset_Type asset_type_of<Sprite>() { return Asset_Type::Sprite; }
template <> constexpr Asset_Type asset_type_of<Sprite_Atlas>() { return Asset_Type::Sprite_Atlas; }
template <> constexpr Asset_Type asset_type_of<Pipeline>() { return Asset_Type::Pipeline; }
template <> constexpr Asset_Type asset_type_of<Descriptor_Set_Layout>() { return Asset_Type::Descriptor_Set_Layout; }

constexpr u64 ASSET_NULL_ID = 0xFFFFFFFF; // the 32-bit maximum, held in 64-bit fields

struct Generic_Asset {
    Asset_Type type = Asset_Type::None;
    u64 id = ASSET_NULL_ID;
    u64 gen = ASSET_NULL_ID;
};

template <typename T> struct Asset {
    Asset_Type type = asset_type_of<T>();
    u64 id = ASSET_NULL_ID;
    u64 gen = ASSET_NULL_ID;
};
static_assert(sizeof(Generic_Asset) == 24);

template <typename T> bool is_set(Asset<T> a) { return a.id != ASSET_NULL_ID || a.gen != ASSET_NULL_ID; }
inline bool is_set(Generic_Asset a) { return a.id != ASSET_NULL_ID || a.gen != ASSET_NULL_ID; }
template <typename T> Generic_Asset to_generic(Asset<T> a) { return {a.type, a.id, a.gen}; }

const Type_Info *asset_type_info(Asset_Type target); // descriptor of Asset(T) fields
#define ASSET_REFLECT(T) \
    template <> inline const Type_Info *type_info_of<Asset<T>>() { return asset_type_info(Asset_Type::T); }
ASSET_REFLECT(Texture)
ASSET_REFLECT(Mesh)
ASSET_REFLECT(Audio_Clip)
ASSET_REFLECT(Material)
ASSET_REFLECT(Sprite)
ASSET_REFLECT(Sprite_Atlas)
ASSET_REFLECT(Pipeline)
ASSET_REFLECT(Descriptor_Set_Layout)
#undef ASSET_REFLECT
template <> inline const Type_Info *type_info_of<Generic_Asset>() { return asset_type_info(Asset_Type::None); }

// Loaders that serialisation calls to resolve "A(name)". Until the stores exist they return the
// not-found handle; see assets.cpp.
Generic_Asset load_asset_by_type(Asset_Type type, std::string_view name);
std::string asset_name(Generic_Asset asset); // registered name, "" when it has none
