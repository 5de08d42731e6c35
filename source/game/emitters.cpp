/*
 * Runs the game-side behaviour of particle emitters and sound-source entities.
 * update_particle_emitter allocates an emitter's particle array on its first call and records it
 * in a run-wide list; each call then moves the particles under gravity and respawns expired ones
 * with values from a shared shift-and-xor generator. update_audio_source starts a looping clip
 * once through the installed hooks, giving up for good on a bad channel and retrying a clip that
 * fails. release_game_emitters ends a run by freeing every recorded array and forgetting which
 * clips were reported.
 */
#include "game/emitters.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"

// Audio installs these hooks; while start_looping_sound is null, update_audio_source does nothing.
Sound_Source_Hooks sound_source_hooks;

// Particle arrays of this game run. Snapshots copy emitters byte for byte, so an array cannot
// be freed through its emitter: the run's list frees them all when the run ends.
static std::vector<Particle *> game_particle_arrays;
// A clip that cannot be opened is retried every tick; it is reported once per run.
static std::set<std::string> reported_clips;
// A nonzero seed keeps the generator from sticking at zero.
static u64 particle_random_state = 0x2545F4914F6CDD1Dull;

// Uniform in [0, 1]; visual only, so it needs no determinism across machines.
static f32 random_unit() {
    u64 x = particle_random_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    particle_random_state = x;
    // The top 24 bits divided by 2^24 - 1 cover [0, 1] with both ends reachable: all 24 bits set
    // gives exactly 1.
    return (f32)(x >> 40) / (f32)((1ull << 24) - 1);
}

static void respawn_particle(Particle &p, const Particles &state) {
    // Respawned particles start in a cube 0.2 wide centred on the emitter's origin; a draw of 0.5
    // gives 0.
    p.position.x = -0.1f + 0.2f * random_unit();
    p.position.y = -0.1f + 0.2f * random_unit();
    p.position.z = -0.1f + 0.2f * random_unit();
    // The clamps pin each value to its stated range; vertical speed lies in [6, 9].
    p.angle = radians(std::min(180.0f * random_unit(), 180.0f));
    p.scale = std::clamp(0.2f + 1.3f * random_unit(), 0.2f, 1.5f);
    p.velocity.x = std::clamp(0.8f * random_unit() - 0.4f, -0.4f, 0.4f);
    p.velocity.y = std::clamp(3.0f * random_unit() + 6.0f, 6.0f, 9.0f);
    p.velocity.z = std::clamp(0.8f * random_unit() - 0.4f, -0.4f, 0.4f);
    // Lifetimes of 1 and 3 seconds with a draw of 0.25 give 1.5 seconds.
    f32 lifetime = state.min_lifetime + (state.max_lifetime - state.min_lifetime) * random_unit();
    p.lifetime = std::clamp(lifetime, state.min_lifetime, state.max_lifetime);
    p.alive_for = 0;
}

void update_particle_emitter(Particle_Emitter &emitter, const Transform &transform, f32 dt) {
    Particles &state = emitter.state;
    if (!emitter.state_ready) {
        s64 count = emitter.max_count;
        // A max_count outside [0, MAX_PARTICLES_PER_EMITTER] is clamped: -5 gives 0, and then no
        // array is made.
        if (count < 0 || count > MAX_PARTICLES_PER_EMITTER) {
            log_error("Particle emitter max_count %lld is out of range; using %lld.", (long long)count,
                      (long long)std::clamp<s64>(count, 0, MAX_PARTICLES_PER_EMITTER));
            count = std::clamp<s64>(count, 0, MAX_PARTICLES_PER_EMITTER);
        }
        state.particles = nullptr;
        state.particle_count = 0;
        if (count > 0) {
            state.particles = new Particle[(size_t)count];
            state.particle_count = count;
            // Recorded here, so release_game_emitters frees the array and the emitter never does.
            game_particle_arrays.push_back(state.particles);
        }
        emitter.state_ready = true;
    }
    // Gravity turns with the emitter, as the particles live in its local space.
    Matrix4 m = make_translation(transform.position) * make_rotation(transform.rotation);
    Vector3 gravity = transform_direction(m, {0, -1.96f, 0});
    for (s64 i = 0; i < state.particle_count; i++) {
        Particle &p = state.particles[i];
        // Velocity fades linearly over the lifetime, so at half its life a particle moves with
        // gravity plus half its velocity.
        p.position += (gravity + p.velocity * (1.0f - p.alive_for / p.lifetime)) * dt;
        p.alive_for += dt;
        if (p.lifetime <= p.alive_for) respawn_particle(p, state);
    }
}

void update_audio_source(Entity_Storage &entity) {
    const bool is_3d = entity.type == Entity_Type::Audio_Source_3D;
    if (!is_3d && entity.type != Entity_Type::Audio_Source_2D) return;
    bool &initialized = is_3d ? entity.payload.audio_source_3d.initialized : entity.payload.audio_source_2d.initialized;
    // When the source is already started or refused, or no mixer hook exists, there is nothing to
    // do this tick.
    if (initialized || !sound_source_hooks.start_looping_sound) return;

    const u64 channel = is_3d ? entity.payload.audio_source_3d.channel : entity.payload.audio_source_2d.channel;
    // Without a channel_count hook, the channel is not checked.
    if (sound_source_hooks.channel_count && channel >= sound_source_hooks.channel_count()) {
        Asset<Audio_Clip> named = is_3d ? entity.payload.audio_source_3d.clip : entity.payload.audio_source_2d.clip;
        log_error("A sound entity plays %s on audio channel %llu, but there are only %llu channels; it stays silent.",
                  asset_name(named).c_str(), (unsigned long long)channel,
                  (unsigned long long)sound_source_hooks.channel_count());
        if (is_3d) entity.payload.audio_source_3d.audio_source_index = -1;
        else entity.payload.audio_source_2d.audio_source_index = -1;
        initialized = true; // refused for good: nothing is opened again each tick
        return;
    }

    s64 index = -1;
    Asset<Audio_Clip> clip;
    if (is_3d) {
        Audio_Source_3D &s = entity.payload.audio_source_3d;
        clip = s.clip;
        Vector3 position;
        if (Transform *t = get_entity(s.transform)) position = t->position;
        index = sound_source_hooks.start_looping_sound(s.clip, s.channel, s.volume, &position, s.range);
        s.audio_source_index = index;
    } else {
        Audio_Source_2D &s = entity.payload.audio_source_2d;
        clip = s.clip;
        index = sound_source_hooks.start_looping_sound(s.clip, s.channel, s.volume, nullptr, 0);
        s.audio_source_index = index;
    }
    // A failure leaves initialized false, so the next tick tries again; the set limits the log to
    // one line per clip name per run.
    if (index < 0) {
        std::string name = asset_name(clip);
        if (reported_clips.insert(name).second) log_error("Could not load clip %s", name.c_str());
        return;
    }
    initialized = true;
}

void release_game_emitters() {
    for (Particle *p : game_particle_arrays) delete[] p;
    game_particle_arrays.clear();
    // Clearing the set lets the next run report failing clips again.
    reported_clips.clear();
}
