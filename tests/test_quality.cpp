// Quality settings: the preset a device starts on, explicit options over it, and the clamps
// to what the device can do.
#include <gtest/gtest.h>

#include "render/quality.h"

namespace {

VkPhysicalDeviceLimits lavapipe_like() {
    VkPhysicalDeviceLimits limits = {};
    limits.framebufferColorSampleCounts = limits.framebufferDepthSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    limits.maxSamplerAnisotropy = 16;
    limits.maxImageDimension2D = 16384;
    return limits;
}

Render_Options preset(s8 quality) {
    Render_Options o;
    o.quality = quality;
    return o;
}

} // namespace

TEST(Quality, DeviceTypeChoosesThePresetUnlessOneIsAskedFor) {
    const VkPhysicalDeviceLimits limits = lavapipe_like();
    struct Case {
        s8 asked;
        VkPhysicalDeviceType device;
        Quality_Preset expected;
    } cases[] = {
        {-1, VK_PHYSICAL_DEVICE_TYPE_CPU, Quality_Preset::Low},
        {-1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, Quality_Preset::High},
        {-1, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, Quality_Preset::High},
        {2, VK_PHYSICAL_DEVICE_TYPE_CPU, Quality_Preset::High},
        {1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, Quality_Preset::Medium},
    };
    for (const Case &c : cases) {
        Render_Quality q = resolve_render_quality(preset(c.asked), c.device, limits, true);
        EXPECT_EQ(q.preset, c.expected) << (int)c.asked;
        // whatever the preset, only a software device enlarges a scaled scene by whole pixels
        EXPECT_EQ(q.whole_pixel_upscale, c.device == VK_PHYSICAL_DEVICE_TYPE_CPU) << (int)c.asked;
    }

    Render_Quality low = resolve_render_quality(preset(-1), VK_PHYSICAL_DEVICE_TYPE_CPU, limits, true);
    EXPECT_EQ(low.samples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(low.anisotropy, 0.0f);
    EXPECT_FALSE(low.shadow_filter);
    Render_Quality high = resolve_render_quality(preset(2), VK_PHYSICAL_DEVICE_TYPE_CPU, limits, true);
    EXPECT_EQ(high.samples, VK_SAMPLE_COUNT_4_BIT); // 8 asked, 4 is what the device has
    EXPECT_EQ(high.shadow_map_size, 2048u);
    EXPECT_EQ(high.anisotropy, 16.0f);
    EXPECT_TRUE(high.shadow_filter && high.trilinear);
    EXPECT_EQ(high.render_scale, 1.0f);
}

// Medium on a software device drops what it pays for in full (samples, anisotropic taps) and
// keeps the rest of its look; elsewhere, and when asked for explicitly, medium is medium.
TEST(Quality, MediumOnASoftwareDeviceKeepsItsLookButNotItsSamplesOrAnisotropy) {
    const VkPhysicalDeviceLimits limits = lavapipe_like();
    Render_Quality software = resolve_render_quality(preset(1), VK_PHYSICAL_DEVICE_TYPE_CPU, limits, true);
    EXPECT_EQ(software.samples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(software.anisotropy, 0.0f);
    EXPECT_EQ(software.render_scale, 1.0f);
    EXPECT_EQ(software.shadow_map_size, 2048u);
    EXPECT_TRUE(software.trilinear && software.shadow_filter && software.triplanar_blend);
    Render_Quality gpu = resolve_render_quality(preset(1), VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, limits, true);
    EXPECT_EQ(gpu.samples, VK_SAMPLE_COUNT_4_BIT);
    EXPECT_EQ(gpu.anisotropy, 4.0f);
    Render_Options asked = preset(1);
    asked.samples = 4;
    asked.anisotropy = 4;
    Render_Quality explicit_options = resolve_render_quality(asked, VK_PHYSICAL_DEVICE_TYPE_CPU, limits, true);
    EXPECT_EQ(explicit_options.samples, VK_SAMPLE_COUNT_4_BIT);
    EXPECT_EQ(explicit_options.anisotropy, 4.0f);
}

TEST(Quality, OptionsOverThePresetAndClampsToTheDevice) {
    VkPhysicalDeviceLimits limits = lavapipe_like();
    Render_Options o = preset(0);
    o.render_scale = 0.5f;
    o.samples = 8;
    o.shadow_map_size = 4096;
    o.anisotropy = 8;
    Render_Quality q = resolve_render_quality(o, VK_PHYSICAL_DEVICE_TYPE_CPU, limits, true);
    EXPECT_EQ(q.preset, Quality_Preset::Low);
    EXPECT_EQ(q.render_scale, 0.5f);
    EXPECT_EQ(q.samples, VK_SAMPLE_COUNT_4_BIT);
    EXPECT_EQ(q.shadow_map_size, 4096u);
    EXPECT_EQ(q.anisotropy, 8.0f);

    // Sample counts fall to the largest supported one not above the request.
    struct Case {
        u32 asked;
        VkSampleCountFlagBits expected;
    } counts[] = {{1, VK_SAMPLE_COUNT_1_BIT}, {2, VK_SAMPLE_COUNT_1_BIT}, {4, VK_SAMPLE_COUNT_4_BIT}, {8, VK_SAMPLE_COUNT_4_BIT}};
    for (const Case &c : counts) {
        o.samples = c.asked;
        EXPECT_EQ(resolve_render_quality(o, VK_PHYSICAL_DEVICE_TYPE_CPU, limits, true).samples, c.expected) << c.asked;
    }

    // A device without anisotropic filtering, a small maximum image and a low ratio limit.
    limits.maxImageDimension2D = 1024;
    limits.maxSamplerAnisotropy = 4;
    q = resolve_render_quality(o, VK_PHYSICAL_DEVICE_TYPE_CPU, limits, true);
    EXPECT_EQ(q.shadow_map_size, 1024u);
    EXPECT_EQ(q.anisotropy, 4.0f);
    EXPECT_EQ(resolve_render_quality(o, VK_PHYSICAL_DEVICE_TYPE_CPU, limits, false).anisotropy, 0.0f);
}

TEST(Quality, ScaledExtentsNeverVanish) {
    EXPECT_EQ(scale_extent({1280, 720}, 0.75f).width, 960u);
    EXPECT_EQ(scale_extent({1280, 720}, 0.75f).height, 540u);
    EXPECT_EQ(scale_extent({1, 1}, 0.25f).width, 1u);
    EXPECT_EQ(scale_extent({3, 1}, 0.25f).height, 1u);
}

TEST(Quality, PresetNames) {
    Quality_Preset p = Quality_Preset::High;
    EXPECT_TRUE(parse_quality_preset("low", &p));
    EXPECT_EQ(p, Quality_Preset::Low);
    EXPECT_FALSE(parse_quality_preset("Low", &p));
    EXPECT_FALSE(parse_quality_preset("", &p));
    EXPECT_STREQ(quality_preset_name(Quality_Preset::Medium), "medium");
}
