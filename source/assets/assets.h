// assets: typed handles (Asset(T)) into one store per asset type, the name registry that maps a
// name and type to a handle, and the get-or-load loaders for textures, meshes, materials and
// audio clips. Assets are never unloaded. The handle records are data-only so that entities can
// hold them; the loaders are called by serialisation, rendering, audio and the editor.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/base.h"

// The value types of the eight stores; each is laid out by the module that uses it.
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
template <typename T> bool operator==(Asset<T> a, Asset<T> b) { return a.type == b.type && a.id == b.id && a.gen == b.gen; }
inline bool operator==(Generic_Asset a, Generic_Asset b) { return a.type == b.type && a.id == b.id && a.gen == b.gen; }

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

// ---------------------------------------------------------------------------------------------
// Value types owned here (Texture, Mesh, Pipeline and the layout live with the GPU modules)
// ---------------------------------------------------------------------------------------------

enum class Audio_Clip_Type : s64 { Opus_Stream = 0, PCM = 1 };
struct Audio_Clip {
    Audio_Clip_Type type = Audio_Clip_Type::Opus_Stream;
    const u8 *data = nullptr; // view of the packed bytes; lives for the whole run
    u64 size = 0;
};

enum class Material_Type : s64 { LIT = 0 };
struct Material {
    Material_Type type = Material_Type::LIT;
    f32 normal_strength = 0;
    Asset<Texture> texture_base_color;
    Asset<Texture> texture_normal;
};
template <> const Type_Info *type_info_of<Material>();

struct Sprite {
    Asset<Sprite_Atlas> atlas;
    Color color;
    Vector2 uv_offset;
    Vector2 uv_size;
    Vector2 size; // pixels
};

struct Sprite_Entry {
    Vector2 position;
    Vector2 size;
    Vector2 uv_offset;
    Vector2 uv_size;
    std::string name;
};

struct Sprite_Atlas {
    u32 width = 0;
    u32 height = 0;
    Asset<Texture> texture;
    std::vector<Sprite_Entry> sprites;
};

// ---------------------------------------------------------------------------------------------
// Stores: one per value type, slots dense from id 0 since nothing is ever removed.
// ---------------------------------------------------------------------------------------------

template <typename T> struct Asset_Storage {
    std::string source; // the name it was stored under
    T value{};
};
template <typename T> struct Asset_Slot {
    Asset_Storage<T> data;
    u64 gen = 0;
    bool occupied = false;
};
template <typename T> struct Asset_Store {
    std::vector<Asset_Slot<T>> slots;
};
// The one store of T for the whole process.
template <typename T> Asset_Store<T> &asset_store() {
    static Asset_Store<T> store;
    return store;
}

// The name registry, keyed by (name, type); a registration replaces an earlier one.
void register_asset_name(std::string_view name, Generic_Asset handle);
Generic_Asset find_asset_generic(std::string_view name, Asset_Type type);
std::string asset_name(Generic_Asset asset); // "missing" when the handle has no name
template <typename T> std::string asset_name(Asset<T> a) { return asset_name(to_generic(a)); }

template <typename T> Asset<T> add_asset(std::string_view name, const T &value) {
    Asset_Store<T> &store = asset_store<T>();
    if (store.slots.capacity() == 0) store.slots.reserve(4);
    size_t index = 0;
    while (index < store.slots.size() && store.slots[index].occupied) index++;
    if (index == store.slots.size()) {
        if (store.slots.size() == store.slots.capacity()) store.slots.reserve(std::max<size_t>(8, store.slots.capacity() * 2));
        store.slots.emplace_back();
    }
    Asset_Slot<T> &slot = store.slots[index];
    slot.data.source = std::string(name);
    slot.data.value = value;
    slot.occupied = true;
    Asset<T> handle;
    handle.id = index;
    handle.gen = slot.gen;
    register_asset_name(name, to_generic(handle));
    return handle;
}

template <typename T> T *get_asset(Asset<T> handle) {
    Asset_Store<T> &store = asset_store<T>();
    if (handle.id >= store.slots.size()) return nullptr;
    Asset_Slot<T> &slot = store.slots[handle.id];
    if (slot.gen != handle.gen) return nullptr;
    return &slot.data.value;
}

// The handle registered under `name` for T, or the not-found handle (type None). Logs nothing.
template <typename T> Asset<T> find_asset(std::string_view name) {
    Generic_Asset g = find_asset_generic(name, asset_type_of<T>());
    Asset<T> a;
    a.type = g.type;
    a.id = g.id;
    a.gen = g.gen;
    return a;
}

Asset<Sprite_Atlas> get_sprite_atlas(std::string_view name); // logs "Unknown sprite atlas name '%'."
Asset<Sprite> get_sprite(std::string_view name);             // logs "Unknown sprite name '%'."

// Texture load settings; a name without an entry uses the defaults.
struct Texture_Config {
    bool auto_mipmap = true;
    u32 mip_count = 1;
    u32 format = 43; // VK_FORMAT_R8G8B8A8_SRGB; font atlases use 37 (UNORM)
    std::string path_prefix = "textures/";
    bool async_load = true;
};
void set_texture_config(std::string_view name, const Texture_Config &config);
Texture_Config texture_config_for(std::string_view name);

// Get-or-load: the first request reads the packed file and registers it; a failure registers
// nothing, so the next request tries again.
Asset<Texture> load_texture(std::string_view name);
Asset<Mesh> load_mesh(std::string_view name);
// load_material lives with the field-list reader (world/serialization.h).
Asset<Audio_Clip> load_audio_clip(std::string_view name);


// The GPU side of the texture and mesh loaders; the Vulkan context installs it when it comes up.
// Without it (headless runs, tools, tests without a device) those two loaders return the
// not-found handle. Each creator logs its own failure.
struct Asset_Gpu_Hooks {
    bool (*device_ready)() = nullptr;
    // RGBA8 pixels -> a stored Texture registered under `name`; `label` names the GPU object.
    bool (*create_texture_from_pixels)(std::string_view name, std::string_view label, const u8 *pixels, u32 width,
                                       u32 height, const Texture_Config &config, Asset<Texture> *out) = nullptr;
    // CPU mesh -> a stored Mesh registered under `name`.
    bool (*create_mesh)(std::string_view name, const struct Vertex *vertices, u64 vertex_count, const u32 *indices,
                        u64 index_count, Asset<Mesh> *out) = nullptr;
};
extern Asset_Gpu_Hooks asset_gpu_hooks;

void clear_asset_registry(); // tests: names and the stores of the CPU-side types
