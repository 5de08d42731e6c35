#include "render/quality.h"

#include <algorithm>
#include <cmath>

const char *quality_preset_name(Quality_Preset preset) {
    switch (preset) {
    case Quality_Preset::Low: return "low";
    case Quality_Preset::Medium: return "medium";
    case Quality_Preset::High: return "high";
    }
    return "?";
}

bool parse_quality_preset(std::string_view text, Quality_Preset *preset) {
    for (Quality_Preset p : {Quality_Preset::Low, Quality_Preset::Medium, Quality_Preset::High}) {
        if (text == quality_preset_name(p)) {
            *preset = p;
            return true;
        }
    }
    return false;
}

Render_Quality quality_preset_values(Quality_Preset preset) {
    Render_Quality q;
    q.preset = preset;
    switch (preset) {
    case Quality_Preset::Low:
        // What a software device can draw at a playable rate: the scene at half the window's
        // resolution (text and sprites keep the window's own), one sample per pixel, a smaller
        // shadow map, no trilinear or anisotropic filtering.
        q.render_scale = 0.5f;
        q.samples = VK_SAMPLE_COUNT_1_BIT;
        q.shadow_map_size = 1024;
        q.anisotropy = 0;
        q.trilinear = false;
        q.shadow_filter = false;
        q.triplanar_blend = false;
        break;
    case Quality_Preset::Medium:
        q.render_scale = 1;
        q.samples = VK_SAMPLE_COUNT_4_BIT;
        q.shadow_map_size = 2048;
        q.anisotropy = 4;
        break;
    case Quality_Preset::High: break; // the record's defaults
    }
    return q;
}

static VkSampleCountFlagBits supported_samples(u32 wanted, const VkPhysicalDeviceLimits &limits) {
    VkSampleCountFlags both = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts;
    for (VkSampleCountFlagBits s : {VK_SAMPLE_COUNT_8_BIT, VK_SAMPLE_COUNT_4_BIT, VK_SAMPLE_COUNT_2_BIT})
        if ((u32)s <= wanted && (both & s)) return s;
    return VK_SAMPLE_COUNT_1_BIT;
}

Render_Quality resolve_render_quality(const Render_Options &o, VkPhysicalDeviceType device_type,
                                      const VkPhysicalDeviceLimits &limits, bool anisotropy_supported) {
    Quality_Preset preset = device_type == VK_PHYSICAL_DEVICE_TYPE_CPU ? Quality_Preset::Low : Quality_Preset::High;
    if (o.quality >= 0 && o.quality <= 2) preset = (Quality_Preset)o.quality;
    Render_Quality q = quality_preset_values(preset);
    if (preset == Quality_Preset::Medium && device_type == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        // A software rasteriser pays for every sample and every anisotropic tap in full
        // (several times the frame at 1920 x 1080); the rest of medium's look stays.
        q.samples = VK_SAMPLE_COUNT_1_BIT;
        q.anisotropy = 0;
    }
    // Its blitter pays for every filtered read at the window's size (3.7 ns a pixel, a third of an
    // empty 1920 x 1080 frame, against 2.5 for repeated pixels), and repeated pixels stay sharp.
    q.whole_pixel_upscale = device_type == VK_PHYSICAL_DEVICE_TYPE_CPU;
    if (o.render_scale > 0) q.render_scale = std::clamp(o.render_scale, MIN_RENDER_SCALE, MAX_RENDER_SCALE);
    if (o.samples > 0) q.samples = (VkSampleCountFlagBits)std::min<u32>(o.samples, 8);
    if (o.shadow_map_size > 0) q.shadow_map_size = std::clamp(o.shadow_map_size, MIN_SHADOW_MAP_SIZE, MAX_SHADOW_MAP_SIZE);
    if (o.anisotropy >= 0) q.anisotropy = (f32)o.anisotropy;

    q.samples = supported_samples((u32)q.samples, limits);
    q.anisotropy = anisotropy_supported ? std::min(q.anisotropy, limits.maxSamplerAnisotropy) : 0;
    if (q.anisotropy < 1) q.anisotropy = 0; // a ratio below 1 is no anisotropic filtering
    if (limits.maxImageDimension2D) q.shadow_map_size = std::min(q.shadow_map_size, limits.maxImageDimension2D);
    return q;
}

VkExtent2D scale_extent(VkExtent2D extent, f32 scale) {
    u32 w = (u32)std::lround(extent.width * (f64)scale), h = (u32)std::lround(extent.height * (f64)scale);
    return {std::max(w, 1u), std::max(h, 1u)};
}
