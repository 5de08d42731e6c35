// Particle emitters and sound-source entities in the game tick.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "audio/mixer.h"
#include "core/log.h"
#include "game/emitters.h"

TEST(Emitters, ParticlesSpawnOnTheFirstUpdateAndKeepTheirLifetime) {
    // Each case maps a max_count to the particles expected after one update; zero and negative
    // counts both give none.
    struct Case {
        s64 max_count;
        s64 expected_count;
    } cases[] = {{500, 500}, {0, 0}, {-3, 0}};
    // Console logging stays off for the whole test and is turned back on at the end.
    log_set_console_enabled(false);
    for (const Case &c : cases) {
        Particle_Emitter e;
        e.max_count = c.max_count;
        // Equal min and max lifetimes pin every particle's lifetime to exactly 0.5, so it can be
        // compared without tolerance.
        e.state.min_lifetime = e.state.max_lifetime = 0.5f;
        Transform t;
        // The first update builds the emitter state (state_ready) and fills it with max_count
        // particles at once.
        update_particle_emitter(e, t, 0.01f);
        EXPECT_TRUE(e.state_ready);
        ASSERT_EQ(e.state.particle_count, c.expected_count);
        for (s64 i = 0; i < e.state.particle_count; i++) {
            const Particle &p = e.state.particles[i];
            EXPECT_EQ(p.alive_for, 0.0f) << "every new particle respawns at once";
            EXPECT_EQ(p.lifetime, 0.5f);
            // Each spawn gets an upward speed between 6 and 9 and starts within 0.1 of the origin
            // in x.
            EXPECT_GE(p.velocity.y, 6.0f);
            EXPECT_LE(p.velocity.y, 9.0f);
            EXPECT_LE(std::fabs(p.position.x), 0.1f);
        }
    }
    // A particle rises while young and respawns after exactly its lifetime.
    Particle_Emitter e;
    e.max_count = 1;
    e.state.min_lifetime = e.state.max_lifetime = 0.5f;
    update_particle_emitter(e, Transform{}, 0.01f);
    f32 y0 = e.state.particles[0].position.y;
    // 0.125 is exact in binary, so alive_for sums without rounding: 0.125 here, 0.375 after two
    // more steps, and the fourth step reaches the 0.5 lifetime and resets it to 0.
    update_particle_emitter(e, Transform{}, 0.125f);
    EXPECT_GT(e.state.particles[0].position.y, y0);
    EXPECT_EQ(e.state.particles[0].alive_for, 0.125f);
    for (int i = 0; i < 2; i++) update_particle_emitter(e, Transform{}, 0.125f);
    EXPECT_EQ(e.state.particles[0].alive_for, 0.375f);
    update_particle_emitter(e, Transform{}, 0.125f);
    EXPECT_EQ(e.state.particles[0].alive_for, 0.0f);
    release_game_emitters();
    log_set_console_enabled(true);
}

TEST(Emitters, SoundSourceStartsOneLoopHoweverManyTicks) {
    log_set_console_enabled(false);
    // The mixer runs at 48000 Hz, and the game sound hooks are installed before any source is
    // updated.
    init_mixer(48000);
    install_game_sound_hooks();
    std::ifstream f(std::string(MORVANE_TEST_FIXTURES) + "/loop_10ms.opus", std::ios::binary);
    // The clip is built over these bytes, which stay in scope until the audio is shut down at the
    // end.
    std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), {});
    clear_asset_registry();
    Asset<Audio_Clip> clip = add_asset<Audio_Clip>("loop", Audio_Clip{Audio_Clip_Type::Opus_Stream, bytes.data(), bytes.size()});

    Entity_Storage source_3d;
    init_entity_storage(source_3d, Entity_Type::Audio_Source_3D);
    source_3d.payload.audio_source_3d.clip = clip;
    source_3d.payload.audio_source_3d.channel = 1;
    Entity_Storage broken;
    init_entity_storage(broken, Entity_Type::Audio_Source_2D); // no clip at all
    // It is static so the capture-free lambda below can reach it, and it is zeroed explicitly
    // because a static outlives a single run.
    static int errors = 0;
    errors = 0;
    log_set_test_hook([](std::string_view, const Log_Info &info) { errors += (info.common_flags & LOG_ERROR) ? 1 : 0; });
    // Ten ticks: the 3D source starts its loop on the first tick and is marked initialized. The
    // clip-less source fails on every tick but stays uninitialized, so it is tried again.
    for (int tick = 0; tick < 10; tick++) {
        update_audio_source(source_3d);
        update_audio_source(broken);
    }
    log_set_test_hook(nullptr);
    // Only one mixer source exists after ten ticks, so an initialized source is not started again.
    EXPECT_EQ(audio.mixer.sources.size(), 1u);
    EXPECT_TRUE(source_3d.payload.audio_source_3d.initialized);
    EXPECT_NE(audio.mixer.sources[0].effect_chain, nullptr) << "a 3D source is placed";
    EXPECT_FALSE(broken.payload.audio_source_2d.initialized) << "retried on the next tick";
    // The broken source fails ten times but logs a single error.
    EXPECT_EQ(errors, 1) << "the failing clip is reported once";

    release_game_audio();
    release_game_emitters();
    shutdown_audio();
    clear_asset_registry();
    log_set_console_enabled(true);
}
