// game_types: input text and random numbers.

#include "game/game_types.h"

#include <atomic>

#include "core/log.h"

// xorshift64*: cheap, per thread, seeded differently per thread so network threads never share
// a state with the main thread.
static f32 default_random_unit() {
    static std::atomic<u64> seeds{0x9E3779B97F4A7C15ull};
    thread_local u64 state = seeds.fetch_add(0xD1B54A32D192ED03ull) | 1;
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    u64 bits = state * 0x2545F4914F6CDD1Dull;
    return (f32)(bits >> 40) / (f32)(1ull << 24); // [0, 1)
}

f32 (*random_unit_override)() = nullptr;

f32 random_unit() { return random_unit_override ? random_unit_override() : default_random_unit(); }

std::string describe_player_input(const Player_Input &input) {
    return format_string("{tick = %llu, flags = %u, delta_view = (%g, %g)}", (unsigned long long)input.tick,
                         (unsigned)input.flags, (f64)input.delta_view.x, (f64)input.delta_view.y);
}
