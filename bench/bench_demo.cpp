// Demo goals, on a generated match: 16 bot-like players on the "testing" level for 10 minutes,
// their inputs arriving through the server's own input path as a client sends them (on change
// and every 21 ticks; turning towards the nearest opponent changes them every tick).
//   Demo/Size:    bytes per player-hour (goal at most 2 MB)
//   Demo/Verify:  --verify of the whole match, times real time (goal at least 100x)
//   Demo/Record:  the server's CPU per tick with and without recording (goal at most +2 %)
//   Demo/Seek:    a 10 s jump back (snapshot + re-simulation) and forward (goal at most 0.5 s)
// Run: build/morvane_bench --benchmark_filter=Demo
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cmath>
#include <cstdio>

#include "core/app_state.h"
#include "core/log.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/demo_record.h"
#include "net/demo_verify.h"
#include "net/server.h"
#include "net/session.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"

namespace {

constexpr u64 PLAYERS = 16;
constexpr u64 MATCH_TICKS = 64 * 60 * 10;
constexpr u64 START = 1000;

u32 mix(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return (u32)x;
}

// A bot's input for `tick`, as net/headless's bots play: walk, turn by phases, jump now and
// then, and near an opponent turn towards it and throw.
Player_Input bot_input(u16 id, u64 tick) {
    Player_Input in;
    in.tick = tick;
    u8 flags = (u8)Player_Input_Flags::Forward;
    u32 r = mix((tick / 128) * 7919 + 13 + id * 104729);
    if (r % 3 == 1) flags |= (u8)Player_Input_Flags::Left;
    if (r % 5 == 2) flags |= (u8)Player_Input_Flags::Right;
    f32 turn = (f32)((s32)(r % 7) - 3) * 0.75f;
    if (mix(tick + id * 31) % 90 == 0) flags |= (u8)Player_Input_Flags::Jump;
    bool aiming = false;
    Player_1st_Person *self = nullptr;
    for (auto ref : entities_of_type<Player_1st_Person>()) {
        Player_1st_Person *p = get_entity(ref);
        if (p && p->server_state && p->server_state->player_id == id) self = p;
    }
    if (const Transform *own = self ? get_entity(self->transform) : nullptr) {
        f32 best = 30;
        for (auto ref : entities_of_type<Player_1st_Person>()) {
            Player_1st_Person *other = get_entity(ref);
            const Transform *t = other && other != self ? get_entity(other->transform) : nullptr;
            if (!t) continue;
            Vector3 d = t->position - own->position;
            if (length(d) < best) {
                best = length(d);
                f32 error = remainderf(atan2f(d.x, d.z) * (180.0f / PI) - self->yaw, 360.0f);
                turn = fmaxf(-6.0f, fminf(6.0f, error));
                aiming = fabsf(error) < 10;
            }
        }
    }
    if (aiming ? tick % 20 == 0 : tick % 64 == 0) flags |= (u8)Player_Input_Flags::Throw;
    in.flags = (Player_Input_Flags)flags;
    in.delta_view.y = turn;
    return in;
}

struct Generated {
    std::string path;
    u64 bytes = 0;
    f64 seconds_per_tick = 0; // the server's tick, CPU of this thread
};

// Plays the match on the server's tick, recording to `path` when it is not empty.
Generated play_match(const std::string &path) {
    log_set_console_enabled(false);
    app = App_State{};
    app.is_server = true;
    app.app_mode = App_Mode::Game;
    app.current_tick = START;
    clear_entity_store();
    load_level("testing");
    demo_settings.record_path = path;
    if (!path.empty()) std::remove(path.c_str());
    begin_player_game_run();
    clear_snowball_table();
    // As a game run begins: the demo first, then the server (which notes its round's length).
    demo_record_begin(Demo_Role::Server);
    server_begin_run();
    std::vector<Player_Network_State_Server *> states;
    std::vector<Player_Input> last_sent(PLAYERS + 1);
    std::vector<u64> last_sent_tick(PLAYERS + 1);
    f64 cpu = 0;
    for (u64 i = 0; i < MATCH_TICKS; i++) {
        if (i < PLAYERS) { // one joins per tick at the start
            auto *state = new Player_Network_State_Server;
            state->player_id = (u16)(i + 1);
            states.push_back(state);
            server_hand_over(state, true);
            server_update();
        }
        for (Player_Network_State_Server *s : states) {
            u64 for_tick = app.current_tick + 3;
            Player_Input in = bot_input(s->player_id, for_tick);
            Player_Input &last = last_sent[s->player_id];
            if (in.flags != last.flags || in.delta_view.y != last.delta_view.y || for_tick - last_sent_tick[s->player_id] > 20) {
                Net_Message_Player_Input record;
                record.tick = for_tick;
                record.input = in;
                server_receive_input(*s, record, app.current_tick);
                last = in;
                last_sent_tick[s->player_id] = for_tick;
            }
        }
        f64 before = platform_thread_cpu_seconds();
        session_tick(Player_Input{});
        app.current_tick += 1;
        demo_record_end_tick();
        if (i % 2 == 1) { // frames of two ticks
            demo_record_creations();
            apply_pending_creations();
        }
        cpu += platform_thread_cpu_seconds() - before;
        reset_temporary_storage();
        app.debug_messages.clear();
    }
    demo_record_end();
    server_end_run();
    demo_settings = Demo_Settings{};
    Generated g;
    g.path = path;
    std::vector<u8> bytes;
    if (!path.empty() && platform_read_file(path.c_str(), &bytes)) g.bytes = bytes.size();
    g.seconds_per_tick = cpu / (f64)MATCH_TICKS;
    return g;
}

// An input as the bots send them, without looking at the world: a view change every tick.
Player_Input bot_input_shape(u16 id, u64 tick) {
    Player_Input in;
    in.tick = tick;
    in.flags = (Player_Input_Flags)((u8)Player_Input_Flags::Forward | (mix(tick / 128 + id) % 3 == 1 ? (u8)Player_Input_Flags::Left : 0));
    in.delta_view.y = (f32)((s32)(mix(tick + id * 31) % 13) - 6) * 0.5f;
    return in;
}

const Generated &generated() {
    static Generated g = play_match(std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") + "/morvane_bench.demo");
    return g;
}

void Demo_Size(benchmark::State &state) {
    const Generated &g = generated();
    for (auto _ : state) benchmark::DoNotOptimize(g.bytes);
    f64 player_hours = (f64)PLAYERS * (f64)MATCH_TICKS / DEMO_TICK_RATE / 3600.0;
    state.counters["bytes"] = (f64)g.bytes;
    state.counters["MB_per_player_hour"] = (f64)g.bytes / 1e6 / player_hours;
}
BENCHMARK(Demo_Size)->Iterations(1)->Unit(benchmark::kMillisecond);

void Demo_Verify(benchmark::State &state) {
    const Generated &g = generated();
    Demo demo;
    std::string message;
    if (read_demo_file(g.path, demo, &message) != Demo_Error::None) {
        state.SkipWithError(message.c_str());
        return;
    }
    Demo_Verify_Result result;
    f64 seconds = 0, cpu = 0;
    for (auto _ : state) {
        f64 start = platform_seconds(), cpu_start = platform_thread_cpu_seconds();
        result = verify_demo(demo);
        seconds = platform_seconds() - start;
        cpu = platform_thread_cpu_seconds() - cpu_start;
    }
    if (!result.ok) state.SkipWithError(result.message.c_str());
    state.counters["times_real_time"] = (f64)MATCH_TICKS / DEMO_TICK_RATE / seconds;
    // By this thread's CPU: what a machine of its own would give, whatever else shares this one.
    state.counters["times_real_time_cpu"] = (f64)MATCH_TICKS / DEMO_TICK_RATE / cpu;
    state.counters["ticks"] = (f64)result.ticks;
}
BENCHMARK(Demo_Verify)->Iterations(1)->Unit(benchmark::kMillisecond);

// The two runs take turns three times and the fastest of each counts: on a shared machine one
// run alone swings by a quarter either way.
void Demo_Record(benchmark::State &state) {
    f64 with = 1e9, without = 1e9;
    std::string path = generated().path + ".again";
    for (auto _ : state) {
        for (int round = 0; round < 3; round++) {
            without = std::min(without, play_match("").seconds_per_tick);
            with = std::min(with, play_match(path).seconds_per_tick);
        }
    }
    state.counters["us_per_tick_without"] = without * 1e6;
    state.counters["us_per_tick_with"] = with * 1e6;
    state.counters["overhead_percent"] = (with / without - 1) * 100;
}
BENCHMARK(Demo_Record)->Iterations(1)->Unit(benchmark::kMillisecond);

// The recorder's own calls for the same match shape (16 players, every tick an input that
// changed and a state sent), with nothing simulated: what Demo/Record's difference should be
// (the game thread's share), and the writer thread's share beside it.
void Demo_Recorder_Calls(benchmark::State &state) {
    std::string path = std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") + "/morvane_bench_calls.demo";
    f64 per_tick = 0, writer_per_tick = 0;
    for (auto _ : state) {
        Demo_Writer w;
        Demo_Header header;
        header.start_tick = START;
        demo_writer_open(w, path, header, {});
        for (u16 id = 1; id <= PLAYERS; id++) demo_write_join(w, START, id, {0, 1, 0});
        f64 before = platform_thread_cpu_seconds();
        for (u64 tick = START; tick < START + MATCH_TICKS; tick++) {
            for (u16 id = 1; id <= PLAYERS; id++) {
                Player_Input in = bot_input_shape(id, tick);
                demo_write_input(w, tick, id, in);
                Net_Message_Player_State s;
                s.tick = tick;
                s.player_id = id;
                s.position = {(f32)tick * 0.01f, (f32)id, 0};
                s.velocity = {1, 0, (f32)(tick % 7)};
                s.yaw = in.delta_view.y * (f32)tick;
                s.input = in;
                demo_write_state(w, s);
            }
            demo_writer_end_tick(w, tick + 1);
        }
        per_tick = (platform_thread_cpu_seconds() - before) / MATCH_TICKS;
        demo_writer_close(w, START + MATCH_TICKS);
        writer_per_tick = demo_writer_thread_seconds(w) / MATCH_TICKS;
    }
    std::remove(path.c_str());
    state.counters["us_per_tick"] = per_tick * 1e6;
    // Packing and writing, off the tick: CPU the process still spends, on its other core.
    state.counters["writer_thread_us_per_tick"] = writer_per_tick * 1e6;
}
BENCHMARK(Demo_Recorder_Calls)->Iterations(1)->Unit(benchmark::kMillisecond);

// As the playback window jumps: snapshots every 5 s while playing to minute 9, then 10 s back
// (the nearest snapshot and up to 15 s of re-simulation) and 10 s forward.
void Demo_Seek(benchmark::State &state) {
    const Generated &g = generated();
    Demo demo;
    std::string message;
    if (read_demo_file(g.path, demo, &message) != Demo_Error::None) {
        state.SkipWithError(message.c_str());
        return;
    }
    Demo_Replayer replayer;
    demo_replay_start(replayer, demo, &message);
    std::vector<Demo_Replay_Snapshot> snapshots;
    const u64 every = 64 * 5, target = START + 64 * 60 * 9 + 100;
    while (app.current_tick < target) {
        if ((app.current_tick - START) % every == 0) {
            snapshots.emplace_back();
            demo_replay_save(replayer, snapshots.back());
        }
        demo_replay_tick(replayer);
        reset_temporary_storage();
        app.debug_messages.clear();
    }
    f64 back = 0, forward = 0;
    for (auto _ : state) {
        f64 start = platform_seconds();
        u64 to = app.current_tick - 640;
        demo_replay_restore(replayer, snapshots[(to - START) / every]);
        while (app.current_tick < to) demo_replay_tick(replayer), reset_temporary_storage();
        back = platform_seconds() - start;
        start = platform_seconds();
        to = app.current_tick + 640;
        while (app.current_tick < to) demo_replay_tick(replayer), reset_temporary_storage();
        forward = platform_seconds() - start;
    }
    state.counters["back_10s_seconds"] = back;
    state.counters["forward_10s_seconds"] = forward;
    demo_replay_stop(replayer);
}
BENCHMARK(Demo_Seek)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
