// assets: handle descriptors, the name registry and the get-or-load loaders.

#include "assets.h"

#include <mutex>
#include <unordered_map>

#include "gpu_memory.h"
#include "log.h"
#include "serialization.h"

// The type is part of the key, so one name can name a texture and a mesh at the same time.
struct Asset_Name_Key {
    std::string name;
    Asset_Type type;
    bool operator==(const Asset_Name_Key &o) const { return type == o.type && name == o.name; }
};
struct Asset_Name_Key_Hash {
    size_t operator()(const Asset_Name_Key &k) const {
        // The type is multiplied by a fixed odd constant before the XOR, so the same name under
        // two types usually hashes apart.
        return std::hash<std::string>()(k.name) ^ ((size_t)k.type * 0x9E3779B97F4A7C15ull);
    }
};

struct Asset_Registry {
    // Name-to-handle map and per-texture-name configs, both held in the single static registry
    // below.
    std::unordered_map<Asset_Name_Key, Generic_Asset, Asset_Name_Key_Hash> asset_names;
    std::unordered_map<std::string, Texture_Config> texture_configs;
};
static Asset_Registry registry;
Asset_Gpu_Hooks asset_gpu_hooks;

REFLECT_STRUCT(Material, false, FIELD(Material, type, 0), FIELD(Material, normal_strength, 0),
               FIELD(Material, texture_base_color, 0), FIELD(Material, texture_normal, 0))

const char *asset_type_name(Asset_Type type) {
    // Indexed by the enum's value; the static_assert checks only the count, so the order must be
    // kept by hand. Values out of range yield "None".
    static const char *names[] = {"None", "Texture", "Mesh", "Audio_Clip", "Material", "Sprite", "Sprite_Atlas",
                                  "Pipeline", "Descriptor_Set_Layout"};
    static_assert(sizeof(names) / sizeof(names[0]) == (size_t)Asset_Type::COUNT);
    return (u64)type < (u64)Asset_Type::COUNT ? names[(u64)type] : "None";
}

const Type_Info *asset_type_info(Asset_Type target) {
    // One descriptor per asset type, built once under call_once. Entry 0 is named "Generic_Asset"
    // and the rest "Asset", each with target set to its type index; out-of-range targets get entry
    // 0.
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

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------

void register_asset_name(std::string_view name, Generic_Asset handle) {
    // Registering a name again for the same type replaces the earlier handle.
    registry.asset_names[Asset_Name_Key{std::string(name), handle.type}] = handle;
}

Generic_Asset find_asset_generic(std::string_view name, Asset_Type type) {
    // Both name and type must match. A miss returns a default Generic_Asset: type None, with null
    // id and gen.
    auto it = registry.asset_names.find(Asset_Name_Key{std::string(name), type});
    return it == registry.asset_names.end() ? Generic_Asset{} : it->second;
}

std::string asset_name(Generic_Asset asset) {
    // Reverse lookup by a linear scan of every name. Unset or unregistered handles give "missing";
    // if several names share one handle, whichever the hash map yields first is returned.
    if (!is_set(asset)) return "missing";
    for (const auto &[key, handle] : registry.asset_names)
        if (handle.type == asset.type && handle.id == asset.id && handle.gen == asset.gen) return key.name;
    return "missing";
}

Asset<Sprite_Atlas> get_sprite_atlas(std::string_view name) {
    Asset<Sprite_Atlas> a = find_asset<Sprite_Atlas>(name);
    // Logs the unknown name but still returns the not-found handle, so callers must check it
    // themselves.
    if (a.type == Asset_Type::None) log_error("Unknown sprite atlas name '%.*s'.", (int)name.size(), name.data());
    return a;
}

Asset<Sprite> get_sprite(std::string_view name) {
    Asset<Sprite> a = find_asset<Sprite>(name);
    if (a.type == Asset_Type::None) log_error("Unknown sprite name '%.*s'.", (int)name.size(), name.data());
    return a;
}

void set_texture_config(std::string_view name, const Texture_Config &config) {
    // Replaces any earlier config for that name.
    registry.texture_configs[std::string(name)] = config;
}

Texture_Config texture_config_for(std::string_view name) {
    auto it = registry.texture_configs.find(std::string(name));
    // Names without a config get a default-constructed Texture_Config.
    return it == registry.texture_configs.end() ? Texture_Config{} : it->second;
}

void clear_asset_registry() {
    // Empties the name and config maps and the Mesh, Audio_Clip, Material, Sprite and Sprite_Atlas
    // stores. Handles already held elsewhere keep their id and gen.
    registry.asset_names.clear();
    registry.texture_configs.clear();
    asset_store<Mesh>().slots.clear();
    asset_store<Audio_Clip>().slots.clear();
    asset_store<Material>().slots.clear();
    asset_store<Sprite>().slots.clear();
    asset_store<Sprite_Atlas>().slots.clear();
}

// ---------------------------------------------------------------------------------------------
// Loaders
// ---------------------------------------------------------------------------------------------

template <typename T> static Asset<T> not_found() {
    // Type None marks the miss; id and gen stay null, so is_set also reports false.
    Asset<T> a;
    a.type = Asset_Type::None;
    return a;
}

template <typename T> static bool registered(std::string_view name, Asset<T> *out) {
    *out = find_asset<T>(name);
    return out->type != Asset_Type::None;
}

// The packed-file and GPU steps of these loaders plug in with the resource and renderer modules.
Asset<Texture> load_texture(std::string_view name) {
    Asset<Texture> handle;
    // A registered handle is returned as is; nothing is loaded or created here.
    if (registered(name, &handle)) return handle;
    return not_found<Texture>();
}

Asset<Mesh> load_mesh(std::string_view name) {
    Asset<Mesh> handle;
    if (registered(name, &handle)) return handle;
    return not_found<Mesh>();
}

Asset<Material> load_material(std::string_view name) {
    Asset<Material> handle;
    if (registered(name, &handle)) return handle;
    return not_found<Material>();
}

Asset<Audio_Clip> load_audio_clip(std::string_view name) {
    Asset<Audio_Clip> handle;
    if (registered(name, &handle)) return handle;
    return not_found<Audio_Clip>();
}

Generic_Asset load_asset_by_type(Asset_Type type, std::string_view name) {
    // Types without a loader fall out of the switch to the log and an empty Generic_Asset. Each
    // enumerator is listed instead of a default, so an added type draws a compiler warning here.
    switch (type) {
    case Asset_Type::Texture: return to_generic(load_texture(name));
    case Asset_Type::Mesh: return to_generic(load_mesh(name));
    case Asset_Type::Audio_Clip: return to_generic(load_audio_clip(name));
    case Asset_Type::Material: return to_generic(load_material(name));
    case Asset_Type::None:
    case Asset_Type::Sprite:
    case Asset_Type::Sprite_Atlas:
    case Asset_Type::Pipeline:
    case Asset_Type::Descriptor_Set_Layout:
    case Asset_Type::COUNT: break;
    }
    log_error("Don't know how to deserialize asset type %s", asset_type_name(type));
    return Generic_Asset{};
}
