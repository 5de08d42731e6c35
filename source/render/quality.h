// quality: the picture-quality settings players know from other games (render scale, sample
// count, shadow-map size, anisotropic filtering) and the low / medium / high presets they come
// in. The command line asks (Render_Options in app_state); init_vulkan resolves the request
// against the device once and keeps the answer in vk->quality, which the render passes, the
// samplers and the frame's targets read. Nothing here touches Vulkan objects.
#pragma once

#include <string_view>

#include <vulkan/vulkan.h>

#include "core/app_state.h"
#include "base/base.h"

enum class Quality_Preset : u8 { Low, Medium, High };
const char *quality_preset_name(Quality_Preset preset); // "low", "medium", "high"
// "low", "medium" or "high"; false for anything else.
bool parse_quality_preset(std::string_view text, Quality_Preset *preset);

struct Render_Quality {
    Quality_Preset preset = Quality_Preset::High;
    f32 render_scale = 1;               // of the window's size, for the scene (geometry and resolve)
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_8_BIT; // geometry pass; 1 = no resolve pass
    u32 shadow_map_size = 2048;         // texels per side
    f32 anisotropy = 16;                // the samplers' maximum ratio; 0 = off
    bool trilinear = true;              // blend between mip levels (off: the nearest level)
    bool shadow_filter = true;          // 2x2 taps per shadow lookup, a soft edge (off: the centre tap)
    bool triplanar_blend = true;        // brushes blend three texture projections (off: the main one)
    // A scene at a whole fraction of the window's size (0.5: 2 x 2 window pixels each) is enlarged
    // by repeating its pixels instead of filtering between them (other scales always filter).
    bool whole_pixel_upscale = false;
};

// Limits of what may be asked for; values outside are refused with a logged error.
constexpr f32 MIN_RENDER_SCALE = 0.25f;
constexpr f32 MAX_RENDER_SCALE = 2.0f;
constexpr u32 MIN_SHADOW_MAP_SIZE = 256;
constexpr u32 MAX_SHADOW_MAP_SIZE = 8192;

// The preset's values as they stand, before the device has a say.
Render_Quality quality_preset_values(Quality_Preset preset);
// The preset (asked for, else low on a software device and high on any other; medium on a
// software device has one sample and no anisotropic filtering; any preset on a software device
// enlarges a scene at a whole fraction of the window by whole pixels), each explicit
// option over it, then clamped to the device: the largest sample count up to the one asked for
// that colour and depth attachments both support, anisotropy up to maxSamplerAnisotropy (off
// when the device has no anisotropic filtering), the shadow map up to maxImageDimension2D.
Render_Quality resolve_render_quality(const Render_Options &options, VkPhysicalDeviceType device_type,
                                      const VkPhysicalDeviceLimits &limits, bool anisotropy_supported);

// A scaled extent, never below 1 x 1.
VkExtent2D scale_extent(VkExtent2D extent, f32 scale);
