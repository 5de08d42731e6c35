// assets: handle descriptors, the name registry and the get-or-load loaders.

#include "assets/assets.h"

#include <mutex>
#include <unordered_map>

#include "assets/asset_processors.h"
#include "assets/resources.h"
#include "core/log.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

// Key of the name registry. The type is part of the key, so one name can be registered once per
// asset type, for example once as a Mesh and once as a Material.
struct Asset_Name_Key {
    std::string name;
    Asset_Type type;
    bool operator==(const Asset_Name_Key &o) const { return type == o.type && name == o.name; }
};
struct Asset_Name_Key_Hash {
    size_t operator()(const Asset_Name_Key &k) const {
        // The type is multiplied by a 64-bit constant before the XOR, so keys that share a name
        // but differ in type land in different buckets.
        return std::hash<std::string>()(k.name) ^ ((size_t)k.type * 0x9E3779B97F4A7C15ull);
    }
};

// Network threads look names up (spawns) while the main thread loads; the lock keeps the maps whole.
struct Asset_Registry {
    std::mutex mutex;
    std::unordered_map<Asset_Name_Key, Generic_Asset, Asset_Name_Key_Hash> asset_names;
    std::unordered_map<std::string, Texture_Config> texture_configs;
};
// There is one registry for the whole process, and every registry function below takes its mutex.
static Asset_Registry registry;
Asset_Gpu_Hooks asset_gpu_hooks;

REFLECT_STRUCT(Material, false, FIELD(Material, type, 0), FIELD(Material, normal_strength, 0),
               FIELD(Material, texture_base_color, 0), FIELD(Material, texture_normal, 0))

const char *asset_type_name(Asset_Type type) {
    static const char *names[] = {"None", "Texture", "Mesh", "Audio_Clip", "Material", "Sprite", "Sprite_Atlas",
                                  "Pipeline", "Descriptor_Set_Layout"};
    static_assert(sizeof(names) / sizeof(names[0]) == (size_t)Asset_Type::COUNT);
    // Out-of-range values, including COUNT, give "None" instead of reading past the table. The
    // static_assert keeps the table in step with the enum.
    return (u64)type < (u64)Asset_Type::COUNT ? names[(u64)type] : "None";
}

const Type_Info *asset_type_info(Asset_Type target) {
    // call_once builds the table exactly once, even when several threads ask first at the same
    // time. Entry 0 describes Generic_Asset and the others describe Asset(T), with target set to
    // the type's index.
    static Type_Info infos[(size_t)Asset_Type::COUNT];
    static std::once_flag once;
    std::call_once(once, [] {
        for (u64 i = 0; i < (u64)Asset_Type::COUNT; i++) {
            infos[i] = {i ? "Asset" : "Generic_Asset", Type_Kind::Asset, (u32)sizeof(Generic_Asset)};
            infos[i].target = i;
        }
    });
    // An unknown target falls back to the Generic_Asset descriptor.
    if ((u64)target >= (u64)Asset_Type::COUNT) return &infos[0];
    return &infos[(u64)target];
}

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------

void register_asset_name(std::string_view name, Generic_Asset handle) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // This overwrites any earlier handle registered under the same name and type.
    registry.asset_names[Asset_Name_Key{std::string(name), handle.type}] = handle;
}

Generic_Asset find_asset_generic(std::string_view name, Asset_Type type) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.asset_names.find(Asset_Name_Key{std::string(name), type});
    // A miss returns a default Generic_Asset. Its type None is what find_asset and the loaders
    // test for.
    return it == registry.asset_names.end() ? Generic_Asset{} : it->second;
}

std::string asset_name(Generic_Asset asset) {
    if (!is_set(asset)) return "missing";
    std::lock_guard<std::mutex> lock(registry.mutex);
    // This is a linear scan over every name. If several names map to the handle, which one comes
    // back depends on the map's iteration order.
    for (const auto &[key, handle] : registry.asset_names)
        if (handle == asset) return key.name;
    return "missing";
}

Asset<Sprite_Atlas> get_sprite_atlas(std::string_view name) {
    Asset<Sprite_Atlas> a = find_asset<Sprite_Atlas>(name);
    if (a.type == Asset_Type::None) log_error("Unknown sprite atlas name '%.*s'.", (int)name.size(), name.data());
    return a;
}

Asset<Sprite> get_sprite(std::string_view name) {
    Asset<Sprite> a = find_asset<Sprite>(name);
    if (a.type == Asset_Type::None) log_error("Unknown sprite name '%.*s'.", (int)name.size(), name.data());
    return a;
}

void set_texture_config(std::string_view name, const Texture_Config &config) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.texture_configs[std::string(name)] = config;
}

Texture_Config texture_config_for(std::string_view name) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.texture_configs.find(std::string(name));
    return it == registry.texture_configs.end() ? Texture_Config{} : it->second;
}

void clear_asset_registry() {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.asset_names.clear();
    registry.texture_configs.clear();
    // The Texture, Pipeline and Descriptor_Set_Layout stores are not cleared here.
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
    // A default Asset(T) carries T's type, so None must be set explicitly. id and gen stay at
    // ASSET_NULL_ID.
    Asset<T> a;
    a.type = Asset_Type::None;
    return a;
}

// *out is written even on a miss, so callers can return it directly as the not-found handle.
template <typename T> static bool registered(std::string_view name, Asset<T> *out) {
    *out = find_asset<T>(name);
    return out->type != Asset_Type::None;
}

static const Log_Section LOG_SECTION_STBI = {"STBI"};

// Without a Vulkan context (server, tools, tests) there is nowhere to put GPU assets: the two
// GPU loaders then return the not-found handle, as for any failed load.
static bool gpu_available() {
    // device_ready is tested for null before it is called. The short-circuit order keeps the code
    // from calling an empty hook.
    return asset_gpu_hooks.device_ready && asset_gpu_hooks.device_ready() && asset_gpu_hooks.create_texture_from_pixels &&
           asset_gpu_hooks.create_mesh;
}

Asset<Texture> load_texture(std::string_view name) {
    Asset<Texture> handle;
    // Names that are already loaded return at once, without touching the GPU or the pack.
    if (registered(name, &handle)) return handle;
    if (!gpu_available()) return not_found<Texture>();
    Texture_Config config = texture_config_for(name);
    // With the default config, "grass.png" is read from "textures/grass.png".
    std::string path = config.path_prefix + std::string(name);

    Resource_File file = read_resource(path);
    int width = 0, height = 0, channels = 0;
    stbi_uc *pixels = nullptr;
    // stbi takes the length as an int, so larger files are not decoded. The final 4 forces RGBA8
    // output whatever channel count the PNG has.
    if (file.found && file.bytes.size() <= (size_t)INT32_MAX)
        pixels = stbi_load_from_memory(file.bytes.data(), (int)file.bytes.size(), &width, &height, &channels, 4);
    if (!pixels || width <= 0 || height <= 0) {
        if (pixels) stbi_image_free(pixels);
        // This branch is also reached when the file is missing or too large, since both leave
        // pixels null.
        log_section(LOG_SECTION_STBI, LOG_ERROR, "returned null pointer for image '%s'", path.c_str());
        return not_found<Texture>();
    }

    Asset<Texture> texture;
    // The pixels are freed as soon as the hook returns, so the hook must not keep the pointer.
    bool created = asset_gpu_hooks.create_texture_from_pixels(name, path, pixels, (u32)width, (u32)height, config, &texture);
    stbi_image_free(pixels);
    return created ? texture : not_found<Texture>();
}

Asset<Mesh> load_mesh(std::string_view name) {
    Asset<Mesh> handle;
    if (registered(name, &handle)) return handle;
    if (!gpu_available()) return not_found<Mesh>();
    // The pack stores each .glb under its own name but with the mesh cache bytes in place of the
    // file. So load_mesh("meshes/cone.glb") reads the cache.
    Resource_File file = read_resource(name);
    if (!file.found) {
        log_error("Could not find mesh '%.*s'.", (int)name.size(), name.data());
        return not_found<Mesh>();
    }
    bool parsed = false;
    CPU_Mesh cpu = read_mesh_cache(file.bytes, &parsed);
    if (!parsed) return not_found<Mesh>(); // the reader said why
    Asset<Mesh> mesh;
    if (!asset_gpu_hooks.create_mesh(name, cpu.vertex_buffer.data(), cpu.vertex_buffer.size(), cpu.index_buffer.data(),
                                     cpu.index_buffer.size(), &mesh))
        return not_found<Mesh>();
    return mesh;
}

Asset<Audio_Clip> load_audio_clip(std::string_view name) {
    Asset<Audio_Clip> handle;
    if (registered(name, &handle)) return handle;
    // There is no GPU check here: an audio clip is only a view of the pack's bytes, so it loads on
    // headless runs as well.
    Resource_File file = read_resource(name);
    if (!file.found) return not_found<Audio_Clip>();
    Audio_Clip clip;
    clip.type = Audio_Clip_Type::Opus_Stream;
    clip.data = file.bytes.data(); // packed bytes live for the whole run: no copy
    clip.size = file.bytes.size();
    // add_asset registers the name, so the next call returns this handle through registered().
    return add_asset<Audio_Clip>(name, clip);
}
