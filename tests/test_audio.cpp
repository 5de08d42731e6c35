// Mixer and Opus clips, mixed offline into buffers: placement, the echo, looping, resampled
// lengths, mono and stereo clips, exact block sizes, source lifetimes, rendering ahead on the
// streaming thread, and the WAV writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/mixer.h"
#include "audio/opus_clips.h"
#include "core/log.h"
#include "game/emitters.h"

static std::vector<u8> read_fixture(const char *name) {
    std::ifstream f(std::string(MORVANE_TEST_FIXTURES) + "/" + name, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

struct Offline_Mixer {
    explicit Offline_Mixer(f64 rate) {
        log_set_console_enabled(false);
        init_mixer(rate);
        audio.pulled = true; // the test pulls the mix
        set_audio_listener({0, 0, 0}, {0, 0, 1});
    }
    ~Offline_Mixer() {
        shutdown_audio();
        log_set_console_enabled(true);
    }
    std::vector<f32> mix(u64 frames) { return mix_block(frames); }
    static std::vector<f32> mix_block(u64 frames) {
        std::vector<f32> out(frames * 2, 123.0f); // garbage the mix must overwrite
        mix_audio(audio.mixer, out.data(), frames);
        return out;
    }
};

static Audio_Source clip_source(const std::vector<u8> &bytes, f32 pitch, bool loop, u64 channel = 0) {
    Audio_Source s;
    s.channel = channel;
    s.volume = 1;
    s.flags = loop ? 0 : (u64)Destroy_When_Finished;
    s.playback_callback = opus_playback_callback;
    s.playback_data = create_opus_playback_from_memory(bytes.data(), bytes.size(), pitch, loop);
    return s;
}

// A source that plays 1.0 on both sides, block after block.
static void constant_callback(Audio_Source &source, std::span<f32> samples) {
    for (f32 &s : samples) s = 1.0f;
    apply_effect_chain(source.effect_chain, samples);
}

TEST(Audio, PlacementFollowsTheListener) {
    Offline_Mixer mixer(48000);
    struct Case {
        Vector3 position;
        f32 range;
        f32 left, right; // expected gains before the channel volume
    } cases[] = {
        {{1, 0, 0}, 4, 0.75f, 0.25f},      // the listener's left (+X when facing +Z), inside sqrt(range)
        {{-2, 0, 0}, 4, 0.25f, 0.75f},     // right, exactly at sqrt(range): full gain
        {{0, 0, 4}, 4, 0.125f, 0.125f},    // ahead at twice sqrt(range): a quarter of one half
        {{0, 0, -1}, 4, 0.5f, 0.5f},       // behind
        {{0, 0, 0}, 4, 0.5f, 0.5f},        // on the listener
    };
    for (const Case &c : cases) {
        Audio_Effect_Spatilize *e = new Audio_Effect_Spatilize;
        e->position = c.position;
        e->range = c.range;
        Audio_Source s;
        s.channel = 0;
        s.playback_callback = constant_callback;
        s.effect_chain = &e->effect;
        ASSERT_EQ(add_source(s), 0);
        std::vector<f32> out = mixer.mix(64);
        const f32 volume = audio.mixer.channels[0].volume;
        EXPECT_NEAR(out[10], c.left * volume, 1e-5f) << c.position.x << " " << c.position.z;
        EXPECT_NEAR(out[11], c.right * volume, 1e-5f) << c.position.x << " " << c.position.z;
        release_game_audio();
    }
}

TEST(Audio, EchoAppearsAtItsDelay) {
    Offline_Mixer mixer(48000);
    // One click at frame 100 of the first block on the "Footsteps" channel, silence after.
    struct Click {
        static void callback(Audio_Source &source, std::span<f32> samples) {
            if (source.playback_data == nullptr) samples[200] = 1.0f;
            source.playback_data = (void *)1;
        }
    };
    Audio_Source s;
    s.channel = 2;
    s.playback_callback = Click::callback;
    ASSERT_EQ(add_source(s), 0);
    std::vector<f32> all;
    for (int i = 0; i < 12; i++) {
        std::vector<f32> block = mixer.mix(1024);
        all.insert(all.end(), block.begin(), block.end());
    }
    // The first echo line: floor(48000 x 0.32143) samples later, at half strength times its mix.
    const size_t delay = (size_t)std::floor(48000.0f * 0.32143f);
    const size_t at = 200 + delay;
    f32 surround = 0;
    for (size_t i = at - 300; i < at + 300; i++)
        if (i + 2 < at || i > at + 2) surround = std::max(surround, std::fabs(all[i]));
    EXPECT_GT(std::fabs(all[at]), 0.02f);
    EXPECT_GT(std::fabs(all[at]), 5 * surround);
    release_game_audio();
}

TEST(Audio, DelayWithoutMixLeavesTheBlockButAdvances) {
    Offline_Mixer mixer(48000);
    Audio_Effect_Delay d;
    d.delay_buffer.assign(3000, 0.0f);
    d.mix = 0;
    std::vector<f32> block(2048);
    for (size_t i = 0; i < block.size(); i++) block[i] = std::sin((f32)i * 0.3f);
    std::vector<f32> before = block;
    apply_effect(&d.effect, block);
    EXPECT_EQ(block, before);
    EXPECT_EQ(d.delay_read, 2048);
    EXPECT_EQ(d.delay_write, 2048);
    apply_effect(&d.effect, block);
    EXPECT_EQ(d.delay_read, 4096 % 3000);
}

TEST(Audio, OrderedSpectrumLayoutZeroesDcNyquistThenBins) {
    // n = 8: FFTW's pairs (re, im) of bins 0..4; ordered: DC, Nyquist, re1, im1, re2, im2, re3, im3.
    f32 bins[10];
    for (int i = 0; i < 10; i++) bins[i] = (f32)(i + 1);
    zero_lowest_ordered_spectrum(bins, 8, 4);
    f32 expected[10] = {0, 2, 0, 0, 5, 6, 7, 8, 0, 10};
    for (int i = 0; i < 10; i++) EXPECT_EQ(bins[i], expected[i]) << i;
}

// Frames from the first to the last audible sample, and whether any block had a hole inside.
struct Played {
    u64 first = 0, last = 0;
    u64 longest_silence_inside = 0;
    u64 blocks = 0;
};

static Played play_until_removed(u64 block_frames, u64 max_blocks) {
    std::vector<f32> all;
    Played p;
    while (p.blocks < max_blocks && !audio.mixer.sources.empty()) {
        std::vector<f32> b = Offline_Mixer::mix_block(block_frames);
        EXPECT_EQ(b.size(), block_frames * 2);
        all.insert(all.end(), b.begin(), b.end());
        p.blocks++;
    }
    bool started = false;
    u64 silence = 0;
    for (u64 f = 0; f < all.size() / 2; f++) {
        bool audible = std::fabs(all[f * 2]) > 1e-4f;
        if (audible && !started) started = true, p.first = f;
        if (audible) {
            if (silence > p.longest_silence_inside && p.first != f) p.longest_silence_inside = silence;
            silence = 0;
            p.last = f;
        } else if (started) {
            silence++;
        }
    }
    return p;
}

TEST(Audio, OneShotClipsKeepTheirLengthAtEveryRatePitchAndBlockSize) {
    std::vector<u8> tone = read_fixture("tone_500ms.opus"); // 24000 frames at 48 kHz
    ASSERT_FALSE(tone.empty());
    struct Case {
        f64 rate;
        f32 pitch;
        u64 block_frames;
    } cases[] = {
        {48000, 1, 1024}, {44100, 1, 1024}, {48000, 2, 1024}, {48000, 0.5f, 1024},
        {96000, 1, 1024}, {44100, 1.3f, 1000}, {48000, 1, 37},
    };
    for (const Case &c : cases) {
        Offline_Mixer mixer(c.rate);
        ASSERT_EQ(add_source(clip_source(tone, c.pitch, false)), 0);
        Played p = play_until_removed(c.block_frames, 4000);
        f64 expected = 24000.0 * c.rate / (48000.0 * c.pitch);
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " pitch " << c.pitch << " block " << c.block_frames);
        EXPECT_TRUE(audio.mixer.sources.empty()) << "a one-shot source is removed once it ends";
        EXPECT_LT(p.first, 4u);
        EXPECT_NEAR((f64)(p.last - p.first + 1), expected, expected * 0.01 + 8);
        EXPECT_LT(p.longest_silence_inside, 4u) << "no silent holes inside the clip";
        // Removed in the block that played its end (or the next, when the tail filled a block).
        EXPECT_LE(p.blocks * c.block_frames, p.last + 2 * c.block_frames + 1);
    }
}

// A mono clip takes a path of its own (one channel decoded and resampled, then copied to both
// sides); a stereo clip keeps its sides. Both end where their length says.
TEST(Audio, MonoClipsFillBothSidesAndStereoClipsKeepTheirs) {
    std::vector<u8> mono = read_fixture("tone_500ms.opus");
    std::vector<u8> stereo = read_fixture("tone_left_500ms.opus"); // the sine on the left only
    ASSERT_FALSE(mono.empty());
    ASSERT_FALSE(stereo.empty());
    for (f64 rate : {48000.0, 44100.0}) {
        for (f32 pitch : {1.0f, 1.3f}) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " pitch " << pitch);
            f64 expected = 24000.0 * rate / (48000.0 * pitch);
            for (bool is_mono : {true, false}) {
                Offline_Mixer mixer(rate);
                ASSERT_EQ(add_source(clip_source(is_mono ? mono : stereo, pitch, false)), 0);
                std::vector<f32> all;
                for (int i = 0; i < 40 && !audio.mixer.sources.empty(); i++) {
                    std::vector<f32> b = mixer.mix(1024);
                    all.insert(all.end(), b.begin(), b.end());
                }
                f32 left = 0, right = 0;
                u64 first = all.size(), last = 0, differing = 0;
                for (u64 f = 0; f < all.size() / 2; f++) {
                    left = std::max(left, std::fabs(all[2 * f]));
                    right = std::max(right, std::fabs(all[2 * f + 1]));
                    differing += all[2 * f] != all[2 * f + 1];
                    if (std::fabs(all[2 * f]) > 1e-4f) first = std::min(first, f), last = f;
                }
                EXPECT_GT(left, 0.2f) << (is_mono ? "mono" : "stereo");
                EXPECT_NEAR((f64)(last - first + 1), expected, expected * 0.01 + 8) << (is_mono ? "mono" : "stereo");
                if (is_mono) {
                    EXPECT_EQ(differing, 0u) << "a mono clip plays the same on both sides";
                } else {
                    EXPECT_LT(right, 0.1f * left) << "the stereo clip's silent right side stays (nearly) silent";
                }
            }
        }
    }
}

TEST(Audio, LoopingClipLoopsWithoutSeams) {
    std::vector<u8> loop = read_fixture("loop_10ms.opus"); // ten periods, shorter than a block
    ASSERT_FALSE(loop.empty());
    for (f64 rate : {48000.0, 44100.0}) {
        Offline_Mixer mixer(rate);
        ASSERT_EQ(add_source(clip_source(loop, 1, true)), 0);
        std::vector<f32> all;
        for (int i = 0; i < 40; i++) {
            std::vector<f32> b = mixer.mix(1024);
            all.insert(all.end(), b.begin(), b.end());
        }
        ASSERT_EQ(audio.mixer.sources.size(), 1u) << "a looping source stays";
        // Past the first block: no silent run and no jump larger than a 1 kHz sine makes.
        f32 peak = 0, largest_step = 0;
        u64 silence = 0, longest_silence = 0;
        for (size_t f = 1024; f < all.size() / 2; f++) {
            f32 v = all[f * 2];
            peak = std::max(peak, std::fabs(v));
            largest_step = std::max(largest_step, std::fabs(v - all[(f - 1) * 2]));
            silence = std::fabs(v) < 1e-4f ? silence + 1 : 0;
            longest_silence = std::max(longest_silence, silence);
        }
        f32 sine_step = peak * 2 * PI * 1000 / (f32)rate;
        EXPECT_GT(peak, 0.2f);
        EXPECT_LT(longest_silence, 3u) << rate;
        EXPECT_LT(largest_step, 2.0f * sine_step) << rate;
    }
}

TEST(Audio, SourcesThatCannotPlayAreNotAdded) {
    Offline_Mixer mixer(48000);
    u8 junk[64] = {1, 2, 3};
    EXPECT_EQ(create_opus_playback_from_memory(junk, sizeof(junk), 1, true), nullptr);
    play_sound_3d(Asset<Audio_Clip>{}, {0, 0, 0}, 1, 1, 0, 1); // a handle that does not resolve
    EXPECT_TRUE(audio.mixer.sources.empty());

    Audio_Source wrong_channel;
    wrong_channel.channel = 3; // as a level file may say
    wrong_channel.playback_callback = constant_callback;
    EXPECT_EQ(add_source(wrong_channel), -1);
    EXPECT_TRUE(audio.mixer.sources.empty());

    // With nothing pulling the mix, one-shot sounds are not kept.
    audio.pulled = false;
    std::vector<u8> tone = read_fixture("tone_500ms.opus");
    Audio_Clip clip{Audio_Clip_Type::Opus_Stream, tone.data(), tone.size()};
    clear_asset_registry();
    Asset<Audio_Clip> handle = add_asset<Audio_Clip>("tone", clip);
    play_sound_3d(handle, {0, 0, 0}, 1, 1, 0, 1);
    EXPECT_TRUE(audio.mixer.sources.empty());
    audio.pulled = true;
    play_sound_3d(handle, {0, 0, 0}, 1, 1, 0, 1);
    EXPECT_EQ(audio.mixer.sources.size(), 1u);
    clear_asset_registry();
}

// More one-shot sources end in one block than the finished list holds: the callback keeps the
// rest for a later block instead of growing the list (which would allocate on the audio thread).
TEST(Audio, CallbackNeverGrowsTheFinishedList) {
    Offline_Mixer mixer(48000);
    const size_t capacity = audio.mixer.finished_sources.capacity();
    for (size_t i = 0; i < capacity + 50; i++) {
        Audio_Source s;
        s.flags = Destroy_When_Finished;
        s.playback_callback = [](Audio_Source &source, std::span<f32>) { source.flags |= Can_Be_Destroyed; };
        ASSERT_GE(add_source(s), 0);
    }
    mixer.mix(256);
    EXPECT_EQ(audio.mixer.finished_sources.capacity(), capacity);
    EXPECT_EQ(audio.mixer.sources.size(), 50u);
    update_audio_display(0.01f); // the main thread frees the finished ones
    mixer.mix(256);
    update_audio_display(0.01f);
    EXPECT_TRUE(audio.mixer.sources.empty());
    EXPECT_TRUE(audio.mixer.finished_sources.empty());
}

// A sound entity on a channel the mixer lacks is refused once, naming the channel, and opens
// nothing tick after tick.
TEST(Audio, SoundEntityOnAMissingChannelIsRefusedOnce) {
    Offline_Mixer mixer(48000);
    install_game_sound_hooks();
    std::vector<u8> tone = read_fixture("tone_500ms.opus");
    Audio_Clip clip{Audio_Clip_Type::Opus_Stream, tone.data(), tone.size()};
    clear_asset_registry();
    static std::vector<std::string> errors;
    errors.clear();
    log_set_test_hook([](std::string_view text, const Log_Info &info) {
        if (info.common_flags & LOG_ERROR) errors.emplace_back(text);
    });
    for (bool is_3d : {false, true}) {
        Entity_Storage entity;
        if (is_3d) {
            entity.type = Entity_Type::Audio_Source_3D;
            entity.payload.audio_source_3d = {};
            entity.payload.audio_source_3d.clip = add_asset<Audio_Clip>("tone3d", clip);
            entity.payload.audio_source_3d.channel = 3;
        } else {
            entity.type = Entity_Type::Audio_Source_2D;
            entity.payload.audio_source_2d = {};
            entity.payload.audio_source_2d.clip = add_asset<Audio_Clip>("tone2d", clip);
            entity.payload.audio_source_2d.channel = 7;
        }
        for (int tick = 0; tick < 64; tick++) update_audio_source(entity);
    }
    log_set_test_hook(nullptr);
    EXPECT_TRUE(audio.mixer.sources.empty());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("channel 7"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("channel 3"), std::string::npos) << errors[1];
    EXPECT_EQ(errors[0].find("Could not load clip"), std::string::npos);
    release_game_emitters();
    clear_asset_registry();
}

TEST(Audio, SilenceGivesZeroLevels) {
    Offline_Mixer mixer(48000);
    std::vector<f32> out = mixer.mix(1024);
    for (f32 v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(audio.output_levels[0], 0.0f);
    EXPECT_EQ(audio.output_levels[1], 0.0f);
}

TEST(Audio, WavFileIsReadableAfterEveryBlock) {
    std::string path = testing::TempDir() + "morvane_test_audio.wav";
    Wav_Writer w;
    ASSERT_TRUE(wav_open(w, path.c_str(), 48000));
    std::vector<f32> block = {0.5f, -0.5f, 2.0f, -2.0f}; // the second frame clips
    wav_write(w, block.data(), 2);
    // Not closed yet: the header already tells the data written so far.
    std::ifstream f(path, std::ios::binary);
    std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(bytes.size(), 44u + 8u);
    auto u32_at = [&](size_t i) { return (u32)bytes[i] | (u32)bytes[i + 1] << 8 | (u32)bytes[i + 2] << 16 | (u32)bytes[i + 3] << 24; };
    auto s16_at = [&](size_t i) { return (s16)((u16)bytes[i] | (u16)bytes[i + 1] << 8); };
    EXPECT_EQ(std::string((const char *)bytes.data(), 4), "RIFF");
    EXPECT_EQ(u32_at(4), 36u + 8u);
    EXPECT_EQ(u32_at(24), 48000u);
    EXPECT_EQ(u32_at(40), 8u);
    EXPECT_EQ(s16_at(44), 16384);
    EXPECT_EQ(s16_at(46), -16384);
    EXPECT_EQ(s16_at(48), 32767);
    EXPECT_EQ(s16_at(50), -32767);
    wav_close(w);
    std::remove(path.c_str());
}

// While a device plays, the streaming thread renders clips ahead and the callback copies; where
// the ring runs dry the callback renders the rest. Whatever the split, the sound is the one the
// callback alone makes, and a one-shot source ends in the same block.
TEST(Audio, ClipsRenderedAheadSoundAsRenderedInTheCallback) {
    std::vector<u8> mono = read_fixture("tone_500ms.opus");
    std::vector<u8> stereo = read_fixture("tone_left_500ms.opus");
    std::vector<u8> loop = read_fixture("loop_10ms.opus");
    struct Case {
        const std::vector<u8> *clip;
        f64 rate;
        f32 pitch;
        bool loop;
    } cases[] = {
        {&mono, 44100, 1.3f, false},
        {&stereo, 48000, 0.8f, false},
        {&loop, 44100, 1, true},
    };
    // Frames rendered ahead before each block: none, less than a block, several blocks.
    const u64 ahead_pattern[] = {0, 700, 4096, 1024, 0, 300};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " pitch " << c.pitch << " loop " << c.loop);
        std::vector<f32> played[2];
        int removed_at[2] = {-1, -1};
        for (int ahead = 0; ahead < 2; ahead++) {
            Offline_Mixer mixer(c.rate);
            ASSERT_EQ(add_source(clip_source(*c.clip, c.pitch, c.loop)), 0);
            for (int block = 0; block < 40; block++) {
                if (ahead) stream_sources_ahead(audio.mixer, ahead_pattern[block % std::size(ahead_pattern)]);
                std::vector<f32> b = mixer.mix(1024);
                played[ahead].insert(played[ahead].end(), b.begin(), b.end());
                if (audio.mixer.sources.empty() && removed_at[ahead] < 0) removed_at[ahead] = block;
            }
        }
        ASSERT_EQ(played[0].size(), played[1].size());
        u64 differing = 0;
        for (size_t i = 0; i < played[0].size(); i++) differing += played[0][i] != played[1][i];
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(removed_at[0], removed_at[1]);
        EXPECT_EQ(removed_at[0] < 0, c.loop);
    }
}

// The threads as the program runs them: the streaming thread, a device pulling blocks, and the
// main thread starting one-shot sounds and freeing finished ones. Every sound ends, is freed,
// and none is rendered after it is freed (the sanitizers watch).
TEST(Audio, StreamingThreadDeviceAndMainThreadShareTheSources) {
    Offline_Mixer mixer(48000);
    std::vector<u8> tone = read_fixture("tone_500ms.opus");
    Audio_Clip clip{Audio_Clip_Type::Opus_Stream, tone.data(), tone.size()};
    clear_asset_registry();
    Asset<Audio_Clip> handle = add_asset<Audio_Clip>("tone", clip);
    start_audio_streaming();
    std::atomic<bool> device_running = true;
    std::atomic<u64> audible_blocks = 0;
    std::thread device([&] {
        std::vector<f32> out(2048);
        while (device_running.load()) {
            mix_audio(audio.mixer, out.data(), 1024);
            for (f32 v : out)
                if (v != 0) {
                    audible_blocks++;
                    break;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 60; i++) {
        play_sound_3d(handle, {(f32)(i % 5), 0, 1}, 10, 1, 2, 0.8f + 0.01f * (f32)i);
        update_audio_display(0.01f);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    for (int i = 0; i < 2000; i++) {
        {
            std::lock_guard lock(audio.mixer.mutex_sources);
            if (audio.mixer.sources.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    device_running = false;
    device.join();
    stop_audio_streaming();
    update_audio_display(0.01f);
    EXPECT_TRUE(audio.mixer.sources.empty()) << "every one-shot sound ends";
    EXPECT_TRUE(audio.mixer.finished_sources.empty()) << "and is freed";
    EXPECT_GT(audible_blocks.load(), 10u);
    clear_asset_registry();
}
