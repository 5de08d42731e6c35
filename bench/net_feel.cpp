// net_feel: how a match feels over the internet, measured end to end and printed as one table.
//
// A dedicated server (this build's `morvane --dedicated`) runs as a child process. This process
// is a real client (the client thread, prediction, reconciliation and opponent drawing of the
// game) whose player is the thrower and observer; a second, raw connection in this process plays
// the target and hears the server's truth over loopback without any simulated loss. Only the
// client's connection goes through the network simulation (`--net-sim`), so its round trip is
// twice the one-way delay.
//
//   Duels at 0/50/100/200 ms round trip, 20 ms jitter, 0 % and 5 % loss: the target strafes 6 to
//   15 units away (reversals every 0.3 to 1.2 s, some jumps); the thrower aims where its screen
//   draws the target, leading by the drawn velocity, and throws every half second. Per snowball:
//   did the thrower's instance see it hit, and did the server knock the target back? Per 60 Hz
//   frame: the drawn opponent against the server's path at the time the client shows. The lead
//   over the server and its adjustments.
//   Corrections: the client walks among 3 crowd bots that throw at whoever is near.
//   Cost: the server's bytes per client and CPU per tick with 2, 16 and 48 players (a full server).
//
// Usage: net_feel [--seconds S] [--quick] [--only duel|corrections|cost] [--rtt MS] [--loss PERCENT] [--parts-only]
//                 [--seed N] [--players 2|16|48]
// (--parts-only: the client and the crowd bots answer no offer of the server, so they get the
// 128-byte records alone, as peers built without this program's extensions do.)
// Seeds are fixed (--seed N: the first duel's target strafes from seed N, the next from N + 1,
// ...); the schedule is real time, so figures vary a little between runs.

#include <enet/enet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/input.h"
#include "core/log.h"
#include "game/player.h"
#include "game/snowball.h"
#include "net/client.h"
#include "net/headless.h"
#include "net/network.h"
#include "net/session.h"
#include "net/transport.h"
#include "platform/platform.h"
#include "world/entity.h"
#include "world/level.h"

// The child server gets this process's environment through posix_spawn.
extern char **environ;

// Paces the client loops at one drawn frame every 1/60 s; ticks are run separately, from the
// accumulated time.
static const f64 FRAME_SECONDS = 1.0 / 60;

// t = 0 gives a and t = 1 gives b; values outside 0..1 extrapolate.
static Vector3 lerp3(Vector3 a, Vector3 b, f32 t) { return a + (b - a) * t; }

// ---------------------------------------------------------------------------------------------
// The server child
// ---------------------------------------------------------------------------------------------

struct Server_Process {
    // Holds -1 while no child runs; stop_server tests for this, so a second stop does nothing.
    pid_t pid = -1;
    // The child's working directory under bench_directory, which holds its console.txt.
    std::string directory;
    // Stays 0 until read from the server's console: the child is started with port 0 and announces
    // the port it is listening on.
    u16 port = 0;
};

// The temporary directory that main creates; each server gets a subdirectory named after its row.
static std::string bench_directory;
static bool parts_only_client = false; // --parts-only: the client answers no offer

// Reads the whole file as bytes. A file that does not exist yet yields an empty string, which the
// start-up poll treats as a server that is not listening yet.
static std::string read_file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

static bool start_server(Server_Process &server, const std::string &name, const std::vector<std::string> &options) {
    server.directory = bench_directory + "/" + name;
    mkdir(server.directory.c_str(), 0755);
    std::string exe = platform_executable_path();
    exe = exe.substr(0, exe.rfind('/')) + "/morvane";
    std::vector<std::string> args = {exe, "--dedicated", "--server", "127.0.0.1", "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in its own directory, so whatever it writes relative to its working
    // directory stays apart from the other rows.
    posix_spawn_file_actions_addchdir_np(&actions, server.directory.c_str());
    // The file is truncated at start, so the marker found below was written by this child.
    posix_spawn_file_actions_addopen(&actions, 1, (server.directory + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr joins stdout, so the port line and the stats lines that run_cost parses land in the
    // one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&server.pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fprintf(stderr, "could not start %s\n", exe.c_str());
        return false;
    }
    const std::string marker = "Listening for connections on 127.0.0.1:";
    // 300 polls at 0.05 s give the child about 15 s to start listening.
    for (int i = 0; i < 300; i++) {
        std::string text = read_file_text(server.directory + "/console.txt");
        size_t at = text.find(marker);
        if (at != std::string::npos) {
            // atoi stops at the first non-digit; a line written only up to the colon gives 0, and
            // the poll goes on.
            server.port = (u16)atoi(text.c_str() + at + marker.size());
            if (server.port) return true;
        }
        platform_sleep_seconds(0.05);
    }
    fprintf(stderr, "the server did not start (see %s)\n", server.directory.c_str());
    return false;
}

// Sends SIGTERM, then blocks until the child has exited, so run_cost reads the console only after
// the server is gone.
static void stop_server(Server_Process &server) {
    if (server.pid <= 0) return;
    kill(server.pid, SIGTERM);
    int status = 0;
    waitpid(server.pid, &status, 0);
    server.pid = -1;
}

// ---------------------------------------------------------------------------------------------
// The target: a raw connection speaking the 128-byte records, loss-free on loopback
// ---------------------------------------------------------------------------------------------

struct Server_Throw {
    // Holds the thrower's player id in the top 16 bits, in the same layout that run_duel uses for
    // its own throws.
    u32 snowball_id = 0;
    // The server tick of the throw and the launch state, which run_duel extrapolates to decide
    // which throw a hit belongs to.
    u64 tick = 0;
    Vector3 position, velocity;
};

// Shared between the target thread, which writes it as server messages arrive, and the main
// thread, which sets thrower_id and reads the rest; every field except stop is accessed under
// mutex.
struct Target_Record {
    std::mutex mutex;
    // The target's own id, taken from its Game_Connect.
    u16 player_id = 0;
    u16 thrower_id = 0;                 // set by the main thread once the client joined
    std::map<u64, Vector3> path;        // the server's position of the target after each tick
    Vector3 thrower_position;
    bool thrower_seen = false;
    std::vector<u64> changes;           // ticks where the target's input changed direction or jumped
    std::vector<Server_Throw> throws;   // the thrower's snowballs as the server threw them
    std::vector<u64> hits;              // server ticks where the thrower's snowball hit the target
    // Set by run_duel to end the target's loop; it is read without the lock.
    std::atomic<bool> stop{false};
};

// Plays the target from its own thread over a raw ENet connection. It keeps its own tick clock a
// few ticks ahead of the server, predicts its own yaw, strafes around the thrower at 7 to 13 units
// and sends one Player_Input per tick. Meanwhile it records in record what the server reports
// about positions, throws and hits. Returns when record.stop is set or the host cannot be created.
static void run_target(Target_Record &record, u16 port, u32 seed) {
    ENetAddress address;
    address.host = parse_net_address("127.0.0.1");
    address.port = port;
    // One peer, two channels and no bandwidth limits.
    ENetHost *host = enet_host_create(nullptr, 1, 2, 0, 0);
    if (!host) return;
    ENetPeer *peer = enet_host_connect(host, &address, 2, 0);
    // Seeded per duel, so the strafing pattern repeats for the same --seed.
    std::mt19937 random(seed);
    auto uniform = [&](f32 a, f32 b) { return std::uniform_real_distribution<f32>(a, b)(random); };

    bool joined = false;
    u64 tick = 0;
    // The number of ticks this client runs in front of the server; adjust_tick requests from the
    // server move it.
    s64 lead = 5;
    f64 accumulator = 0, previous = platform_seconds();
    f32 yaw = 0;
    // The yaw sent for each input tick that no Player_State has covered yet; it is replayed onto
    // the server's yaw below.
    std::map<u64, f32> sent_yaw_deltas;
    Vector3 position;
    u64 position_tick = 0;
    bool strafe_left = true;
    // The ticks at which the strafe next flips and the next jump falls; 0 means not yet scheduled.
    u64 next_reversal = 0, next_jump = 0;
    // The previous tick's flags, used to detect changes of movement.
    Player_Input_Flags last_flags = Player_Input_Flags::None;

    // Each pass drains the network, waiting at most 1 ms per service call, then sends the inputs
    // owed for the time that has passed.
    while (!record.stop.load()) {
        ENetEvent event;
        while (enet_host_service(host, &event, 1) > 0) {
            if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
            Net_Message m;
            // A packet of any other size is not a Net_Message record; type 255 sends it to the
            // default branch.
            if (event.packet->dataLength == sizeof(m)) memcpy((void *)&m, event.packet->data, sizeof(m));
            else m.type = (Net_Message_Type)255;
            enet_packet_destroy(event.packet);
            if (joined) {
                // A negative adjust_tick delays the next send by one tick per step and lowers
                // lead, but only while lead is at least 5, so lead stops at 4. A positive one adds
                // a tick of backlog per step, so the next pass sends extra inputs.
                for (s8 a = m.adjust_tick; a < 0; a++)
                    if (lead >= 5) lead--, accumulator -= TICK_DURATION;
                for (s8 a = m.adjust_tick; a > 0; a--) lead++, accumulator += TICK_DURATION;
            }
            const Net_Message_Payload &p = m.payload;
            // The lock is held over the whole switch, since each case writes record.
            std::lock_guard<std::mutex> lock(record.mutex);
            switch (m.type) {
            case Net_Message_Type::Game_Connect:
                // A repeated Game_Connect is ignored. The first one sets the starting tick to the
                // server's tick plus lead; for example, server tick 1 000 with lead 5 gives 1 005.
                if (joined) break;
                joined = true;
                record.player_id = p.game_connect.player_id;
                tick = p.game_connect.server_tick + (u64)lead;
                position = p.game_connect.spawn_position;
                break;
            case Net_Message_Type::Player_State: {
                const Net_Message_Player_State &s = p.player_state;
                // Every state goes into the path, including older ones that arrive late; only
                // newer ones move the local position.
                record.path[s.tick] = s.position;
                if (s.tick >= position_tick) {
                    position = s.position;
                    position_tick = s.tick;
                    // The yaw the server will have reached by our tick: its own plus what we sent since.
                    f32 y = s.yaw;
                    // Example: a server yaw of 90 at tick 100, with 5 sent for tick 101 and 3 for
                    // tick 102, gives 98. Deltas up to tick 100 are then dropped, since the server
                    // has applied them.
                    for (auto it = sent_yaw_deltas.upper_bound(s.tick); it != sent_yaw_deltas.end(); ++it) y += it->second;
                    yaw = y;
                    sent_yaw_deltas.erase(sent_yaw_deltas.begin(), sent_yaw_deltas.upper_bound(s.tick));
                }
                break;
            }
            case Net_Message_Type::Opponent_State:
                // Opponent states share the player_state layout. Only the thrower's are kept, and
                // only once main has supplied its id.
                if (p.player_state.player_id == record.thrower_id && record.thrower_id) {
                    record.thrower_position = p.player_state.position;
                    record.thrower_seen = true;
                }
                break;
            case Net_Message_Type::Snowball_Thrown:
                // The top 16 bits of a snowball id name its thrower.
                if (record.thrower_id && (p.snowball_thrown.snowball_id >> 16) == record.thrower_id)
                    record.throws.push_back({p.snowball_thrown.snowball_id, p.snowball_thrown.tick,
                                             p.snowball_thrown.position, p.snowball_thrown.velocity});
                break;
            case Net_Message_Type::Snowball_Hit_Player:
                // Only hits by the thrower's snowballs on this target are counted.
                if (record.thrower_id && p.snowball_hit_player.throw_player_id == record.thrower_id &&
                    p.snowball_hit_player.hit_player_id == record.player_id)
                    record.hits.push_back(p.snowball_hit_player.tick);
                break;
            default: break;
            }
        }
        f64 now = platform_seconds();
        accumulator += now - previous;
        previous = now;
        // No time builds up before joining, so the first inputs after joining do not come as a
        // burst of backlog.
        if (!joined) {
            accumulator = 0;
            continue;
        }
        // Sends one input per TICK_DURATION of elapsed time; time added by positive adjustments
        // comes out as extra iterations.
        while (accumulator >= TICK_DURATION) {
            accumulator -= TICK_DURATION;
            Player_Input in;
            in.tick = tick;
            Vector3 thrower;
            bool seen = false;
            {
                std::lock_guard<std::mutex> lock(record.mutex);
                // Copies the values under the lock, so the rest of the tick runs without holding
                // it.
                thrower = record.thrower_position;
                seen = record.thrower_seen;
            }
            Player_Input_Flags flags = Player_Input_Flags::None;
            // Without a known thrower position, the target sends inputs with no movement and no
            // turn.
            if (seen) {
                Vector3 to = thrower - position;
                to.y = 0;
                f32 distance = length(to);
                f32 wanted = atan2f(to.x, to.z) * (180.0f / PI);
                // Takes the shortest signed turn towards the thrower, capped at 12 degrees per
                // tick; remainderf maps a difference of 340 to -20.
                f32 turn = std::clamp(remainderf(wanted - yaw, 360.0f), -12.0f, 12.0f);
                in.delta_view.y = turn;
                // Keeps the distance between 7 and 13 units.
                if (distance > 13) flags |= Player_Input_Flags::Forward;
                else if (distance < 7) flags |= Player_Input_Flags::Back;
                if (tick >= next_reversal) {
                    strafe_left = !strafe_left;
                    // Converts seconds to ticks at 64 per second: 0.3 to 1.2 s becomes about 19 to
                    // 76 ticks.
                    next_reversal = tick + (u64)(uniform(0.3f, 1.2f) * 64);
                }
                flags |= strafe_left ? Player_Input_Flags::Left : Player_Input_Flags::Right;
                if (tick >= next_jump) {
                    // The first pass only schedules a jump, because next_jump is 0; later passes
                    // jump every 1.5 to 4 s.
                    if (next_jump) flags |= Player_Input_Flags::Jump;
                    next_jump = tick + (u64)(uniform(1.5f, 4.0f) * 64);
                }
            }
            in.flags = flags;
            // Jump is in the current mask but not in the previous one, so a jump tick is logged as
            // a change even when the direction stays the same; turning alone is not a change.
            u8 moving = (u8)flags & (u8)(Player_Input_Flags::Left | Player_Input_Flags::Right | Player_Input_Flags::Forward |
                                         Player_Input_Flags::Back | Player_Input_Flags::Jump);
            u8 last_moving = (u8)last_flags & (u8)(Player_Input_Flags::Left | Player_Input_Flags::Right |
                                                   Player_Input_Flags::Forward | Player_Input_Flags::Back);
            if (moving != last_moving) {
                std::lock_guard<std::mutex> lock(record.mutex);
                // Ticks are logged in rising order, which the binary searches over changes in
                // run_duel rely on.
                record.changes.push_back(tick);
            }
            last_flags = flags;
            // The local yaw moves as the server's will, and the delta is kept until a Player_State
            // covers its tick.
            yaw += in.delta_view.y;
            sent_yaw_deltas[tick] = in.delta_view.y;
            Net_Message m = make_net_message(Net_Message_Type::Player_Input);
            m.payload.player_input.tick = tick;
            m.payload.player_input.input = in;
            ENetPacket *packet = enet_packet_create(&m, sizeof(m), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
            // ENet takes the packet only when the send succeeds; on failure the packet is freed
            // here.
            if (peer && enet_peer_send(peer, 0, packet) < 0) enet_packet_destroy(packet);
            tick++;
        }
        // Sends the queued inputs now rather than at the next service call.
        enet_host_flush(host);
    }
    // Drops the connection at once, without waiting for the server's acknowledgement.
    if (peer) enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(host);
}

// ---------------------------------------------------------------------------------------------
// The client side: what this process's game shows, through the game's own code
// ---------------------------------------------------------------------------------------------

// Where the client draws an opponent in a frame `alpha` into the next tick, its velocity as
// drawn, and the server tick (fractional) that drawing stands for.
struct Drawn_Opponent {
    // False when the client holds no opponent with that id, or the opponent has no transform.
    bool present = false;
    // Velocity is the player's simulated velocity, which aim_at uses for its lead.
    Vector3 position, velocity;
    // The server tick the drawing stands for; it is compared against Target_Record::path.
    f64 shown_tick = 0;
    // For NET_FEEL_DEBUG: how the drawing came about.
    f32 offset = 0, knock_back = 0;
    f64 beyond_newest = 0; // shown time past the newest state held (extrapolated when > 0)
    u64 before_tick = 0, after_tick = 0; // the states drawn between (after 0: none newer)
    Vector3 before_position, after_position;
};

// Computes the drawn position by interpolating from p->interpolation_frame.position to the
// transform's current position by alpha. When the opponent has client state, it also fills the
// debug fields from the interpolation buffer.
static Drawn_Opponent drawn_opponent(u16 id, f32 alpha) {
    Drawn_Opponent d;
    const Player_1st_Person *p = get_entity(client_opponent(id));
    const Transform *t = p ? get_entity(p->transform) : nullptr;
    if (!t) return d;
    d.present = true;
    d.position = lerp3(p->interpolation_frame.position, t->position, alpha);
    d.velocity = p->velocity;
    // The last tick run is current_tick - 1; the client draws it the view clock's ticks behind.
    d.shown_tick = (f64)app.current_tick - 2 + alpha - client_view_ticks();
    if (const Player_Network_State_Client *state = p->client_state) {
        d.offset = length(state->draw_offset);
        d.knock_back = length(p->external_velocity);
        const Interpolation_Buffer &b = state->buffer;
        // Positive when the shown tick lies past the newest buffered state.
        if (b.count) d.beyond_newest = d.shown_tick - (f64)b.states[b.count - 1].tick;
        // The scan stops at the first state later than shown_tick, so a buffer stored in rising
        // tick order yields the pair of states that bracket the shown tick.
        for (u32 i = 0; i < b.count; i++) {
            if ((f64)b.states[i].tick <= d.shown_tick) d.before_tick = b.states[i].tick, d.before_position = b.states[i].position;
            else {
                d.after_tick = b.states[i].tick, d.after_position = b.states[i].position;
                break;
            }
        }
    }
    return d;
}

// What the local player's corrections did, seen from the camera: the client sums every
// correction's move; the camera shows the simulation plus the player's view offset.
struct Correction_Watch {
    // The correction sum as of the previous frame; its difference from the new sum is what that
    // frame corrected.
    Vector3 last_sum;
    u64 last_count = 0;
};

// Resets the whole app state and the network settings before every join, so a rejoin starts as a
// fresh client with the same simulation. Returns false if the level fails to load or the run fails
// to begin.
static bool setup_client(u16 port, const Net_Simulation &simulation) {
    app = App_State{};
    app.is_server = false;
    app.bot = true;
    app.server_address = "127.0.0.1";
    app.server_port = port;
    network_settings = Network_Settings{};
    network_settings.simulation = simulation;
    network_settings.parts_only = parts_only_client;
    clear_entity_store();
    // Every run uses the "testing" level.
    if (!load_level("testing")) return false;
    return begin_game_run(Game_Run_Options{});
}

static void end_client() {
    end_game_run();
    clear_entity_store();
}

// Null until the server's Game_Connect has reached the client.
static Player_1st_Person *local_player() {
    Player_Network_State_Client *local = client_local_state();
    return local ? get_entity(local->player) : nullptr;
}

// Game_Connect travels unreliably like every record: when it is lost, join again.
static bool rejoin_if_lost(u16 port, const Net_Simulation &simulation, f64 *attempt) {
    f64 now = platform_seconds();
    if (local_player() || now - *attempt < 3) return true;
    end_client();
    *attempt = now;
    return setup_client(port, simulation);
}

// delta_view holds (pitch, yaw), the same layout in which the target's inputs carry yaw in y.
static Player_Input make_input(Player_Input_Flags flags, f32 yaw_change, f32 pitch_change) {
    Player_Input in;
    in.tick = app.current_tick;
    in.flags = flags;
    in.delta_view = {pitch_change, yaw_change};
    return in;
}

// Yaw and pitch that send a snowball from the thrower's hand to where the drawn target will be,
// leading by its drawn velocity and lifting for the drop.
static void aim_at(const Player_1st_Person &self, Vector3 feet, const Drawn_Opponent &target, f32 *yaw, f32 *pitch) {
    Vector3 d = self.direction;
    // The hand sits 1.5 above the feet and 0.25 to the side; (-d.z, 0, d.x) is the facing
    // direction turned a quarter around the vertical.
    Vector3 start = feet + Vector3{0, 1.5f, 0} + Vector3{-d.z, 0, d.x} * 0.25f;
    Vector3 aim = target.position + Vector3{0, 1.0f, 0};
    // The first guess of flight time assumes 25 units per second; for example, 12.5 units gives
    // 0.5 s.
    f32 t = length(aim - start) / 25.0f;
    Vector3 u;
    // Three rounds of refinement: lead by the horizontal velocity over t, lift by g t²/2 with g =
    // 9.8, then recompute t as horizontal distance over horizontal speed. The 0.1 floor keeps a
    // near-vertical shot from dividing by almost nothing.
    for (int i = 0; i < 3; i++) {
        Vector3 lead = target.velocity * t;
        lead.y = 0;
        Vector3 to = aim + lead - start;
        to.y += 0.5f * 9.8f * t * t;
        u = normalize(to);
        Vector3 flat = {to.x, 0, to.z};
        t = length(flat) / std::max(0.1f, 25.0f * std::sqrt(u.x * u.x + u.z * u.z));
    }
    // velocity = 25 * normalize(1.5 dir + (0, 0.1, 0)): undo the lift to find the view direction.
    f32 k = 0.1f * u.y + std::sqrt(0.01f * u.y * u.y + 2.24f);
    // The yaw and pitch below are read off this direction: pitch is the negated elevation, and the
    // clamp keeps rounding error above 1 out of asinf.
    Vector3 dir = normalize((u * k - Vector3{0, 0.1f, 0}) * (1 / 1.5f));
    *yaw = atan2f(dir.x, dir.z) * (180.0f / PI);
    *pitch = -asinf(std::clamp(dir.y, -1.0f, 1.0f)) * (180.0f / PI);
}

// ---------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------

static f64 percentile(std::vector<f64> v, f64 p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Takes the nearest rank on a sorted copy, at index round(p (n - 1)): 101 values at 0.99 give
    // index 99, and 4 values at 0.5 give index 2. An empty list gives 0.
    size_t i = (size_t)std::min<f64>((f64)v.size() - 1, std::floor(p * (f64)(v.size() - 1) + 0.5));
    return v[i];
}

// Root mean square; an empty list gives 0.
static f64 rms(const std::vector<f64> &v) {
    if (v.empty()) return 0;
    f64 s = 0;
    for (f64 x : v) s += x * x;
    return std::sqrt(s / (f64)v.size());
}

// Interpolates the recorded path at a fractional tick, between the last record at or before its
// whole tick and the first record after that tick. For example, records at 100 and 103 with tick
// 101.5 give the halfway point. Returns false before the first record, when no later record
// exists, or across a gap of more than 8 ticks.
static bool path_at(const std::map<u64, Vector3> &path, f64 tick, Vector3 *out) {
    if (path.empty() || tick < 0) return false;
    u64 lo = (u64)std::floor(tick);
    auto a = path.upper_bound(lo);
    if (a == path.begin()) return false;
    --a;
    auto b = path.lower_bound(lo + 1);
    if (b == path.end()) return false;
    if (a->first + 8 < b->first) return false; // a hole in the record: no truth to compare with
    f64 span = (f64)(b->first - a->first);
    f32 f = (f32)std::clamp((tick - (f64)a->first) / span, 0.0, 1.0);
    *out = lerp3(a->second, b->second, f);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Duel
// ---------------------------------------------------------------------------------------------

struct Duel_Result {
    // Jitter is stored doubled, like the round trip, since the table reports both for a full round
    // trip.
    f32 round_trip_ms = 0, jitter_ms = 0, loss_percent = 0;
    // thrower_only counts throws where the thrower's instance saw a hit that the server did not
    // give, and server_only the reverse. both counts throws where both saw a hit, and either those
    // where at least one did.
    s64 throws = 0, agree = 0, thrower_only = 0, server_only = 0, both = 0, either = 0;
    // Errors are in world units, drawn position against server position; p99_steady uses only
    // frames away from input changes.
    f64 error_rms = 0, error_p99 = 0, error_p99_steady = 0, snaps_per_minute = 0;
    s64 respawns = 0; // knock-outs of the target; the frames around them are not measured
    // The range of ticks_in_front_of_server over the measured frames.
    s64 lead_min = 0, lead_max = 0;
    f64 adjustments_per_minute = 0;
    // False when the server or the client could not start, or the target never came into range;
    // main then prints the row as failed.
    bool ok = false;
};

struct Local_Throw {
    // Composed like the server's ids, so find_snowball can look the throw up in the store.
    u32 snowball_id = 0;
    u64 tick = 0;
    // Resolved lazily, since the snowball enters the store only after apply_pending_creations.
    Entity_Reference<Snow_Ball> snowball;
    // ended is set only after seen_alive, once the snowball has gone from the store; hit is set
    // when a local hit on the target fell in the tick it ended.
    bool seen_alive = false, ended = false, hit = false;
};

// Runs one row: a server, the target thread and this process's client behind the network
// simulation. It plays the thrower in 60 Hz frames until `seconds` have passed since measurement
// began, then tears everything down. Finally it matches the thrower's throws and drawn frames
// against what the target recorded from the server.
static Duel_Result run_duel(f32 one_way_ms, f32 jitter_ms, f32 loss_percent, f64 seconds, u32 seed) {
    Duel_Result result;
    result.round_trip_ms = 2 * one_way_ms;
    result.jitter_ms = 2 * jitter_ms;
    result.loss_percent = loss_percent;
    Server_Process server;
    // The directory is named after the round trip and the loss, e.g. duel_100_5.
    if (!start_server(server, format_string("duel_%g_%g", (f64)result.round_trip_ms, (f64)loss_percent), {"--stats", "0"}))
        return result;
    Target_Record target;
    std::thread target_thread(run_target, std::ref(target), server.port, seed);
    Net_Simulation sim;
    sim.delay_ms = one_way_ms;
    sim.jitter_ms = jitter_ms;
    sim.loss = loss_percent / 100;
    if (!setup_client(server.port, sim)) {
        target.stop = true;
        target_thread.join();
        stop_server(server);
        return result;
    }

    std::vector<Local_Throw> throws;
    struct Frame_Sample {
        f64 shown_tick;
        Vector3 drawn;
        f64 time;
        Drawn_Opponent how;
    };
    std::vector<Frame_Sample> frames;
    // Measurement starts at the first tick after these 5 s in which the target is drawn 5 to 16
    // units away, and lasts `seconds` from there.
    const f64 warm_up = 5;
    f64 start = platform_seconds(), previous = start, next_frame = start;
    f64 measure_from = -1;
    // Sentinels, replaced by the first measured frame.
    s64 lead_min = 1 << 30, lead_max = -(1 << 30), adjustments = 0;
    u64 last_throw_tick = 0;
    u16 target_id = 0;
    f64 join_attempt = start;
    while (true) {
        f64 now = platform_seconds();
        if (measure_from > 0 && now - measure_from > seconds) break;
        // Ends a row in which the target never comes into range at 40 s past the row's length.
        if (now - start > seconds + 40) break; // never in range: give up
        if (!rejoin_if_lost(server.port, sim, &join_attempt)) break;
        s64 lead_before = app.ticks_in_front_of_server;
        app.frame_dt = (f32)(now - previous);
        session_begin_frame();
        // Counts, in ticks, the lead changes that session_begin_frame made while measuring; a
        // change from 5 to 3 counts 2.
        if (measure_from > 0) adjustments += std::abs(app.ticks_in_front_of_server - lead_before);
        // previous is moved only after both frame_dt and the accumulator have used it.
        app.tick_accumulator += (f32)(now - previous);
        previous = now;

        Player_1st_Person *self = local_player();
        if (self) {
            // Whichever joined first, both ids are known once both have joined (again, after a
            // lost Game_Connect).
            std::lock_guard<std::mutex> lock(target.mutex);
            // The target thread filters throws and hits by this id, and a rejoin gives the client
            // a new one.
            target.thrower_id = client_local_state()->player_id;
            target_id = target.player_id;
        }
        while (app.tick_accumulator >= TICK_DURATION) {
            self = local_player();
            Transform *self_transform = self ? get_entity(self->transform) : nullptr;
            // With alpha 1, the opponent is taken where it stands at the end of the last tick run.
            Drawn_Opponent seen = target_id ? drawn_opponent(target_id, 1) : Drawn_Opponent{};
            bool click = false;
            f32 yaw_change = 0, pitch_change = 0;
            if (self && self_transform && seen.present) {
                f32 yaw = 0, pitch = 0;
                aim_at(*self, self_transform->position, seen, &yaw, &pitch);
                // Takes the shortest signed turn: wanting 350 while facing 10 gives -20.
                yaw_change = remainderf(yaw - self->yaw, 360.0f);
                pitch_change = std::clamp(pitch, PLAYER_PITCH_MIN, PLAYER_PITCH_MAX) - self->pitch;
                f32 distance = length(seen.position - self_transform->position);
                if (getenv("NET_FEEL_DEBUG") && app.current_tick % 64 == 0)
                    fprintf(stderr, "t=%.1f distance %.1f self (%.1f %.1f %.1f) target (%.1f %.1f %.1f)\n", now - start,
                            (f64)distance, (f64)self_transform->position.x, (f64)self_transform->position.y,
                            (f64)self_transform->position.z, (f64)seen.position.x, (f64)seen.position.y, (f64)seen.position.z);
                bool in_range = distance >= 5 && distance <= 16;
                if (measure_from < 0 && in_range && now - start > warm_up) measure_from = now;
                // Allows one throw per 32 ticks, half a second at 64 ticks a second, and only
                // while measuring and in range.
                click = measure_from > 0 && in_range && app.current_tick >= last_throw_tick + 32;
            }
            Player_Input_Flags flags = click ? Player_Input_Flags::Throw : Player_Input_Flags::None;
            // Runs one client tick with this input; output.hits holds what the client's own
            // simulation saw hit during that tick.
            Session_Tick_Output output = session_tick(make_input(flags, yaw_change, pitch_change));
            bool local_hit = false;
            u16 own_id = client_local_state() ? client_local_state()->player_id : 0;
            for (const Snowball_Hit &hit : output.hits)
                if (hit.throw_player_id == own_id && hit.hit_player_id == target_id) local_hit = true;
            self = local_player();
            // A throw is recorded only when the player's last_throw_tick equals this tick. Its id
            // puts the player id in the top 16 bits and last_snowball_id - 1 in the low 16, which
            // matches the target's >> 16 filter.
            if (self && self->last_throw_tick == app.current_tick && click) {
                last_throw_tick = app.current_tick;
                Local_Throw t;
                t.snowball_id = ((u32)client_local_state()->player_id << 16) | (u16)(self->last_snowball_id - 1);
                t.tick = app.current_tick;
                throws.push_back(t);
                if (getenv("NET_FEEL_DEBUG"))
                    fprintf(stderr, "throw at %llu: view %.2f ticks behind, lead %lld\n", (unsigned long long)t.tick,
                            client_view_ticks(), (long long)app.ticks_in_front_of_server);
            }
            // Snowballs that ended in this tick, and whether one hit the opponent here.
            bool pushed = local_hit;
            Local_Throw *ended_nearest = nullptr;
            f32 nearest = INFINITY;
            // A throw stays unresolved until its snowball appears; once seen and then missing from
            // the store, it has ended in this tick.
            for (Local_Throw &t : throws) {
                if (t.ended) continue;
                if (t.snowball.id == ENTITY_NULL_ID) t.snowball = find_snowball(t.snowball_id);
                const Snow_Ball *ball = get_entity(t.snowball);
                if (ball) {
                    t.seen_alive = true;
                    continue;
                }
                if (!t.seen_alive) continue;
                t.ended = true;
                // Two ending in one tick: the older one has flown further, towards the target.
                f32 age = -(f32)(app.current_tick - t.tick);
                if (age < nearest) nearest = age, ended_nearest = &t;
            }
            // A local hit on the target is credited to one snowball only, the oldest of those
            // ending in this tick.
            if (pushed && ended_nearest) ended_nearest->hit = true;
            app.tick_accumulator -= TICK_DURATION;
            app.current_tick += 1;
        }
        apply_pending_creations();
        // A snowball created in this frame is only now in the store.
        for (Local_Throw &t : throws)
            if (!t.seen_alive && !t.ended) {
                t.snowball = find_snowball(t.snowball_id);
                if (get_entity(t.snowball)) t.seen_alive = true;
            }
        reset_temporary_storage();
        app.debug_messages.clear();

        // The frame as it would be drawn.
        f32 alpha = std::clamp(app.tick_accumulator * 64.0f, 0.0f, 1.0f);
        // Sampling starts with measurement, so warm-up frames and the lead before measurement are
        // left out.
        if (measure_from > 0 && target_id) {
            Drawn_Opponent d = drawn_opponent(target_id, alpha);
            if (d.present) frames.push_back({d.shown_tick, d.position, now, d});
            lead_min = std::min(lead_min, app.ticks_in_front_of_server);
            lead_max = std::max(lead_max, app.ticks_in_front_of_server);
        }
        // Frames keep an absolute 60 Hz schedule; a late frame resets the schedule to now rather
        // than running short frames to catch up.
        next_frame += FRAME_SECONDS;
        f64 wait = next_frame - platform_seconds();
        if (wait > 0) platform_sleep_seconds(wait);
        else next_frame = platform_seconds();
    }
    // The seconds actually measured, used for the per-minute rates.
    f64 measured = measure_from > 0 ? platform_seconds() - measure_from : 0;
    // Let the last snowballs land on the server before the record closes.
    platform_sleep_seconds(1.0);
    // The client is ended first, then the target thread is told to stop and joined, and then the
    // server is stopped.
    end_client();
    target.stop = true;
    target_thread.join();
    stop_server(server);
    // Without a measurement, result.ok stays false.
    if (measure_from < 0) {
        fprintf(stderr, "duel %g ms: the target never came into range\n", (f64)result.round_trip_ms);
        return result;
    }

    // Server outcomes: each hit belongs to the thrower's snowball nearest the target at that tick.
    std::vector<bool> server_hit(target.throws.size(), false);
    // Gives each server hit to the unassigned throw whose predicted ball lies nearest the target's
    // body at the hit tick. The body is 1 unit above the recorded position, or above the origin
    // when the path has no record there.
    for (u64 hit_tick : target.hits) {
        Vector3 body;
        if (!path_at(target.path, (f64)hit_tick, &body)) body = {};
        body.y += 1;
        s64 best = -1;
        f32 best_distance = INFINITY;
        for (size_t i = 0; i < target.throws.size(); i++) {
            const Server_Throw &s = target.throws[i];
            // Candidates were thrown before the hit and at most 128 ticks (2 s) earlier; a throw
            // already claimed by an earlier hit is excluded.
            if (server_hit[i] || s.tick >= hit_tick || hit_tick > s.tick + 128) continue;
            f32 n = (f32)(hit_tick - s.tick);
            // The ball's position after n ticks is the launch position plus velocity times n/64
            // seconds, minus n (n - 1) / 2 steps of SNOWBALL_GRAVITY_PER_TICK / 64; n = 10 gives
            // 45 such steps.
            Vector3 p = s.position + s.velocity * (n / 64.0f);
            p.y -= SNOWBALL_GRAVITY_PER_TICK / 64.0f * n * (n - 1) / 2;
            f32 distance = length(p - body);
            if (distance < best_distance) best_distance = distance, best = (s64)i;
        }
        if (best >= 0) server_hit[(size_t)best] = true;
    }
    // Throws whose snowball the client never saw are left out; ended can only be set after
    // seen_alive.
    for (const Local_Throw &t : throws) {
        if (!t.ended && !t.seen_alive) continue;
        bool server = false;
        // A local throw takes the first server throw within 2 ticks of its own tick and adopts
        // that throw's outcome; when none is found, the server counts as no hit.
        for (size_t i = 0; i < target.throws.size(); i++)
            if (target.throws[i].tick + 2 >= t.tick && target.throws[i].tick <= t.tick + 2) {
                server = server_hit[i];
                break;
            }
        result.throws++;
        bool mine = t.hit;
        if (mine == server) result.agree++;
        if (mine && !server) result.thrower_only++;
        if (!mine && server) result.server_only++;
        if (mine && server) result.both++;
        if (mine || server) result.either++;
    }

    // A knock-out puts the target back at a spawn point: a jump of the truth itself, which the
    // drawing cannot follow within the frame. The frames around it are left out.
    std::vector<u64> respawns;
    // Two consecutive path records more than 2 units apart mark a respawn at the later tick.
    for (auto a = target.path.begin(), b = std::next(a); a != target.path.end() && b != target.path.end(); ++a, ++b)
        if (length(b->second - a->second) > 2) respawns.push_back(b->first);
    result.respawns = (s64)respawns.size();
    // True within 8 ticks either side of any respawn.
    auto near_respawn = [&](f64 tick) {
        for (u64 r : respawns)
            if (tick > (f64)r - 8 && tick < (f64)r + 8) return true;
        return false;
    };

    // Smoothness: drawn against the server's path at the shown time.
    std::vector<f64> errors, steady;
    s64 snaps = 0;
    const f64 steady_margin = 16; // ticks around an input change
    for (size_t i = 0; i < frames.size(); i++) {
        Vector3 truth;
        // A frame following one near a respawn is skipped as well, since its move from the
        // previous frame spans the jump.
        if (near_respawn(frames[i].shown_tick) || (i > 0 && near_respawn(frames[i - 1].shown_tick))) continue;
        if (!path_at(target.path, frames[i].shown_tick, &truth)) continue;
        f64 e = length(frames[i].drawn - truth);
        errors.push_back(e);
        // Finds the first input change at or after shown - 16; the frame counts as steady if there
        // is none up to shown + 16.
        auto c = std::lower_bound(target.changes.begin(), target.changes.end(), (u64)std::max(0.0, frames[i].shown_tick - steady_margin));
        if (c == target.changes.end() || (f64)*c > frames[i].shown_tick + steady_margin) steady.push_back(e);
        if (i == 0) continue;
        Vector3 truth_before;
        if (!path_at(target.path, frames[i - 1].shown_tick, &truth_before)) continue;
        f32 moved = length(frames[i].drawn - frames[i - 1].drawn);
        // A snap is a frame in which the drawing moved more than the truth moved between the two
        // shown times, plus 0.25 units.
        f32 allowed = length(truth - truth_before) + 0.25f;
        if (moved > allowed) snaps++;
    }
    if (getenv("NET_FEEL_DEBUG")) {
        // The worst steady frames and what the drawing did there.
        std::vector<std::pair<f64, size_t>> worst;
        for (size_t i = 0; i < frames.size(); i++) {
            Vector3 truth;
            if (!path_at(target.path, frames[i].shown_tick, &truth)) continue;
            auto c = std::lower_bound(target.changes.begin(), target.changes.end(), (u64)std::max(0.0, frames[i].shown_tick - steady_margin));
            if (c != target.changes.end() && (f64)*c <= frames[i].shown_tick + steady_margin) continue;
            if (near_respawn(frames[i].shown_tick)) continue;
            worst.push_back({length(frames[i].drawn - truth), i});
        }
        // Sorts with the largest error first; at most 20 frames are printed.
        std::sort(worst.rbegin(), worst.rend());
        for (size_t k = 0; k < worst.size() && k < 20; k++) {
            const Frame_Sample &f = frames[worst[k].second];
            Vector3 truth;
            path_at(target.path, f.shown_tick, &truth);
            fprintf(stderr, "steady error %.3f at shown %.2f: dy %.3f, beyond newest %.2f, offset %.3f, knock-back %.2f, vy %.2f\n",
                    worst[k].first, f.shown_tick, (f64)(f.drawn.y - truth.y), f.how.beyond_newest, (f64)f.how.offset,
                    (f64)f.how.knock_back, (f64)f.how.velocity.y);
            // The states drawn between against the truth at their ticks, and the truth's path around.
            Vector3 at_before, at_after;
            bool has_before = path_at(target.path, (f64)f.how.before_tick, &at_before);
            bool has_after = f.how.after_tick && path_at(target.path, (f64)f.how.after_tick, &at_after);
            auto c = std::lower_bound(target.changes.begin(), target.changes.end(), (u64)f.shown_tick);
            s64 next_change = c == target.changes.end() ? -1 : (s64)*c - (s64)f.shown_tick;
            s64 last_change = c == target.changes.begin() ? -1 : (s64)f.shown_tick - (s64)*std::prev(c);
            fprintf(stderr, "    between %llu and %llu (state off truth %.3f / %.3f); changes %lld before, %lld after; truth",
                    (unsigned long long)f.how.before_tick, (unsigned long long)f.how.after_tick,
                    has_before ? (f64)length(f.how.before_position - at_before) : -1.0,
                    has_after ? (f64)length(f.how.after_position - at_after) : -1.0, (long long)last_change, (long long)next_change);
            // Prints the recorded truth from the earlier state's tick to the later one, or for six
            // ticks on when no later state was held.
            for (s64 k2 = (s64)f.how.before_tick; k2 <= (s64)(f.how.after_tick ? f.how.after_tick : f.how.before_tick + 6); k2++) {
                auto it = target.path.find((u64)k2);
                if (it != target.path.end()) fprintf(stderr, " %lld:(%.2f %.2f %.2f)", (long long)k2, (f64)it->second.x, (f64)it->second.y, (f64)it->second.z);
            }
            fprintf(stderr, " drawn (%.2f %.2f %.2f)\n", (f64)f.drawn.x, (f64)f.drawn.y, (f64)f.drawn.z);
        }
    }
    result.error_rms = rms(errors);
    result.error_p99 = percentile(errors, 0.99);
    result.error_p99_steady = percentile(steady, 0.99);
    // Rates are per minute over the measured time; 12 snaps in 50 s give 14.4.
    result.snaps_per_minute = measured > 0 ? (f64)snaps * 60 / measured : 0;
    result.lead_min = lead_min;
    result.lead_max = lead_max;
    result.adjustments_per_minute = measured > 0 ? (f64)adjustments * 60 / measured : 0;
    result.ok = true;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Corrections among bots
// ---------------------------------------------------------------------------------------------

struct Correction_Result {
    // Round trip and loss identify the row; jitter is not stored.
    f32 round_trip_ms = 0, loss_percent = 0;
    // Rates are per minute over the measured `seconds`, except big, which also counts the warm-up;
    // worst_jump is in world units.
    f64 corrections_per_minute = 0, view_jumps_per_minute = 0, big_per_minute = 0, worst_jump = 0;
    bool ok = false;
};

// Runs one corrections row: a server with 3 crowd bots, and the client behind the simulated
// network walking at and circling the nearest other player for the warm-up plus `seconds`. It
// reports the number of reconciliations and the frames in which the camera moved by something the
// input did not cause.
static Correction_Result run_corrections(f32 one_way_ms, f32 jitter_ms, f32 loss_percent, f64 seconds, u32 seed) {
    Correction_Result result;
    result.round_trip_ms = 2 * one_way_ms;
    result.loss_percent = loss_percent;
    Server_Process server;
    if (!start_server(server, format_string("corrections_%g_%g", (f64)result.round_trip_ms, (f64)loss_percent),
                      {"--stats", "0", "--bot-crowd", "3"}))
        return result;
    Net_Simulation sim;
    sim.delay_ms = one_way_ms;
    sim.jitter_ms = jitter_ms;
    sim.loss = loss_percent / 100;
    if (!setup_client(server.port, sim)) {
        stop_server(server);
        return result;
    }
    // main passes 7 here for every row, so the strafing repeats across rows.
    std::mt19937 random(seed);
    Correction_Watch corrections;
    // counted_from_corrections is the reconciliation count when measuring began; big counts snaps
    // over the whole run.
    u64 counted_from_corrections = 0, big = 0;
    f64 start = platform_seconds(), previous = start, next_frame = start;
    const f64 warm_up = 5;
    // Stays 0 until measuring begins, then becomes 1 to mark that the baseline was taken.
    u64 counted_from = 0;
    s64 jumps = 0;
    f64 worst = 0;
    // The previous frame's view offset.
    Vector3 last_offset;
    Player_Input_Flags strafe = Player_Input_Flags::Left;
    f64 join_attempt = start;
    u64 next_change = 0;
    while (platform_seconds() - start < warm_up + seconds) {
        f64 now = platform_seconds();
        bool measuring = now - start >= warm_up;
        if (measuring && !counted_from) {
            counted_from = 1;
            counted_from_corrections = client_reconciliation_count();
        }
        if (!rejoin_if_lost(server.port, sim, &join_attempt)) break;
        app.frame_dt = (f32)(now - previous);
        session_begin_frame();
        app.tick_accumulator += (f32)(now - previous);
        previous = now;
        while (app.tick_accumulator >= TICK_DURATION) {
            // Walk towards the nearest bot and circle it, so snowballs fly at us.
            Player_1st_Person *self = local_player();
            Transform *own = self ? get_entity(self->transform) : nullptr;
            Player_Input_Flags flags = Player_Input_Flags::None;
            f32 turn = 0;
            if (self && own) {
                f32 best = INFINITY;
                Vector3 to;
                // The list includes the local player, who is skipped below; every other player is
                // a possible target.
                for (Entity_Reference<Player_1st_Person> ref : entities_of_type<Player_1st_Person>()) {
                    const Player_1st_Person *other = get_entity(ref);
                    const Transform *t = other && other != self ? get_entity(other->transform) : nullptr;
                    if (!t) continue;
                    Vector3 d = t->position - own->position;
                    if (length(d) < best) best = length(d), to = d;
                }
                if (best < INFINITY) {
                    // Turns at most 8 degrees per tick and moves forward only beyond 8 units, so
                    // the player closes in and then circles.
                    turn = std::clamp(remainderf(atan2f(to.x, to.z) * (180.0f / PI) - self->yaw, 360.0f), -8.0f, 8.0f);
                    if (best > 8) flags |= Player_Input_Flags::Forward;
                }
                // Every 20 to 79 ticks a new strafe side is drawn from the seeded generator, and
                // one time in four that tick also jumps.
                if (app.current_tick >= next_change) {
                    strafe = random() % 2 ? Player_Input_Flags::Left : Player_Input_Flags::Right;
                    next_change = app.current_tick + 20 + random() % 60;
                    if (random() % 4 == 0) flags |= Player_Input_Flags::Jump;
                }
                flags |= strafe;
            }
            session_tick(make_input(flags, turn, 0));
            app.tick_accumulator -= TICK_DURATION;
            app.current_tick += 1;
        }
        apply_pending_creations();
        reset_temporary_storage();
        app.debug_messages.clear();
        // A view jump: the camera moved in this frame by what no input of the player's caused,
        // the frame's corrections less what the view offset took back of them.
        Vector3 sum = client_correction_sum();
        // The frame's corrections: how much the client's running sum rose since the last frame.
        Vector3 moved = sum - corrections.last_sum;
        corrections.last_sum = sum;
        const Player_1st_Person *self = local_player();
        Vector3 offset = self ? self->view_offset : Vector3{};
        // The camera movement that input did not cause: the corrections plus the change in the
        // view offset that hides them. A correction of 0.3 taken back fully by the offset gives 0;
        // a later frame in which the offset shrinks by 0.02 gives 0.02, under the 0.05 threshold.
        f64 jump = length(offset - last_offset + moved);
        // Corrections at or above the snap distance are counted as big, during warm-up too, and
        // kept out of the jumps and the worst jump.
        bool big_one = length(moved) >= CLIENT_CORRECTION_SNAP_DISTANCE;
        if (big_one) big++;
        if (measuring && !big_one) {
            if (jump > 0.05) jumps++;
            if (jump > 0.05 && getenv("NET_FEEL_DEBUG"))
                fprintf(stderr, "jump %.3f: frame %.1f ms, corrected %.3f, offset %.3f -> %.3f\n", jump, (f64)app.frame_dt * 1000,
                        (f64)length(moved), (f64)length(last_offset), (f64)length(offset));
            worst = std::max(worst, jump);
        }
        last_offset = offset;
        next_frame += FRAME_SECONDS;
        f64 wait = next_frame - platform_seconds();
        if (wait > 0) platform_sleep_seconds(wait);
        else next_frame = platform_seconds();
    }
    // Stays 0 when the loop ended before measuring began.
    u64 counted = counted_from ? client_reconciliation_count() - counted_from_corrections : 0;
    end_client();
    stop_server(server);
    // For example, 30 corrections in 50 s give 36 per minute.
    result.corrections_per_minute = (f64)counted * 60 / seconds;
    result.view_jumps_per_minute = (f64)jumps * 60 / seconds;
    result.big_per_minute = (f64)big * 60 / (seconds + warm_up);
    result.worst_jump = worst;
    result.ok = true;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Cost
// ---------------------------------------------------------------------------------------------

struct Cost_Result {
    s64 players = 0;
    f64 cpu_ms = 0, all_threads_ms = 0, bytes_per_client = 0; // medians of the 5 s windows
    f64 cpu_min_ms = 0, cpu_max_ms = 0;                        // the game thread's spread
    bool ok = false;
};

// Starts a server with `players` crowd bots that reports stats every 5 s, lets it run for
// `seconds`, stops it and parses the stats lines from its console. Only lines reporting exactly
// `players` players count, which drops the windows while bots are joining; the row fails when no
// line remains.
static Cost_Result run_cost(s64 players, f64 seconds) {
    Cost_Result result;
    result.players = players;
    Server_Process server;
    // The crowd connects from one address: the server must take all of it.
    std::string n = std::to_string(players);
    std::vector<std::string> options = {"--stats", "5", "--bot-crowd", n, "--max-players", n, "--max-per-address", n};
    // This is how the crowd bots come to answer no offer under --parts-only.
    if (parts_only_client) options.push_back("--net-parts-only");
    if (!start_server(server, format_string("cost_%lld", (long long)players), options)) return result;
    platform_sleep_seconds(seconds);
    stop_server(server);
    // The median of the windows with everyone in: one window of an idle server's few players
    // moves with whatever else the machine ran then (the tick's fixed cost is mostly waking up).
    std::string text = read_file_text(server.directory + "/console.txt");
    std::istringstream lines(text);
    std::string line;
    std::vector<f64> cpus, alls, sent;
    while (std::getline(lines, line)) {
        size_t at = line.find("Server: ");
        if (at == std::string::npos) continue;
        long long n = 0;
        f64 cpu = 0, all = 0, bytes = 0;
        const char *s = line.c_str() + at;
        // A line with a different player count comes from a window before all bots had joined.
        if (sscanf(s, "Server: %lld players", &n) != 1 || n != players) continue;
        const char *c = strstr(s, "CPU per tick ");
        const char *a = strstr(s, "all threads ");
        const char *b = strstr(s, " late, ");
        if (!c || !a || !b) continue;
        // The offsets skip the labels themselves, 13 characters for "CPU per tick ", 12 for "all
        // threads " and 7 for " late, ", so atof reads the number that follows each.
        cpu = atof(c + 13);
        all = atof(a + 12);
        bytes = atof(b + 7);
        cpus.push_back(cpu);
        alls.push_back(all);
        sent.push_back(bytes);
    }
    // result.ok stays false.
    if (cpus.empty()) return result;
    result.cpu_ms = percentile(cpus, 0.5);
    result.all_threads_ms = percentile(alls, 0.5);
    result.bytes_per_client = percentile(sent, 0.5);
    result.cpu_min_ms = *std::min_element(cpus.begin(), cpus.end());
    result.cpu_max_ms = *std::max_element(cpus.begin(), cpus.end());
    result.ok = true;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Main
// ---------------------------------------------------------------------------------------------

int main(int argc, char **argv) {
    // Each row measures 50 s unless --seconds or --quick (15 s) says otherwise.
    f64 seconds = 50;
    std::string only;
    // -1 means no filter; a filter keeps only the rows whose table value equals it exactly, e.g.
    // --rtt 100.
    f32 only_rtt = -1, only_loss = -1;
    u32 first_seed = 1;
    s64 only_players = -1;
    // An unknown argument, or an option missing its value, prints the usage and exits with code 2.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = atof(argv[++i]);
        else if (a == "--quick") seconds = 15;
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--rtt" && i + 1 < argc) only_rtt = (f32)atof(argv[++i]);
        else if (a == "--loss" && i + 1 < argc) only_loss = (f32)atof(argv[++i]);
        else if (a == "--parts-only") parts_only_client = true;
        else if (a == "--seed" && i + 1 < argc) first_seed = (u32)atoi(argv[++i]);
        else if (a == "--players" && i + 1 < argc) only_players = atoll(argv[++i]);
        else {
            fprintf(stderr, "usage: net_feel [--seconds S] [--quick] [--only duel|corrections|cost] [--rtt MS] [--loss PERCENT] [--parts-only] [--seed N] [--players N]\n");
            return 2;
        }
    }
    // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X's with a unique name, and the process then works inside that
    // directory, so files written relative to the working directory land there.
    char directory[] = "/tmp/net_feel_XXXXXX";
    if (!mkdtemp(directory)) return 1;
    bench_directory = directory;
    if (chdir(directory) != 0) return 1;
    // Log lines go to the log file only, so stdout carries just the table.
    log_set_console_enabled(false);
    printf("net_feel: logs and server consoles in %s; %g s measured per row\n", directory, seconds);
    fflush(stdout);

    if (only.empty() || only == "duel") {
        printf("\nHit agreement and opponent drawing (thrower aims at the drawn target, throws every 0.5 s)\n");
        printf("%-14s %6s %7s %9s %9s %9s | %6s %6s %7s %7s %3s | %7s %7s\n", "rtt/jitter/loss", "throws", "agree",
               "thr-only", "srv-only", "both/eith", "rms", "p99", "p99-st", "snap/m", "ko", "lead", "adj/m");
        fflush(stdout);
        u32 seed = first_seed;
        // Runs eight rows, four round trips at each of 0 % and 5 % loss. The seed rises by one for
        // each row that runs, so a filtered run starts its first row at --seed.
        for (f32 loss : {0.0f, 5.0f})
            for (f32 rtt : {0.0f, 50.0f, 100.0f, 200.0f}) {
                if ((only_rtt >= 0 && rtt != only_rtt) || (only_loss >= 0 && loss != only_loss)) continue;
                // The one-way delay is half the round trip, since the simulation delays both
                // directions; the 10 ms of one-way jitter is the 20 shown in the table.
                Duel_Result r = run_duel(rtt / 2, 10, loss, seconds, seed++);
                if (!r.ok) {
                    printf("%3.0f/%2.0f/%.0f%%: failed\n", (f64)rtt, 20.0, (f64)loss);
                    continue;
                }
                printf("%4.0f/%2.0f/%2.0f%%    %6lld %6.1f%% %9lld %9lld %4lld/%-4lld | %6.3f %6.3f %7.3f %7.1f %3lld | %3lld-%-3lld %7.1f\n",
                       (f64)r.round_trip_ms, (f64)r.jitter_ms, (f64)r.loss_percent, (long long)r.throws,
                       r.throws ? 100.0 * (f64)r.agree / (f64)r.throws : 0.0, (long long)r.thrower_only,
                       (long long)r.server_only, (long long)r.both, (long long)r.either, r.error_rms, r.error_p99,
                       r.error_p99_steady, r.snaps_per_minute, (long long)r.respawns, (long long)r.lead_min, (long long)r.lead_max,
                       r.adjustments_per_minute);
                fflush(stdout);
            }
    }
    if (only.empty() || only == "corrections") {
        printf("\nLocal corrections among 3 bots throwing at the player\n");
        printf("%-14s %12s %12s %12s %12s\n", "rtt/jitter/loss", "corr/min", "jumps/min", "big/min", "worst jump");
        for (f32 loss : {0.0f, 5.0f})
            for (f32 rtt : {0.0f, 100.0f}) {
                // Leaves three rows: 0 ms without loss, and 100 ms with 0 % and with 5 % loss.
                if (rtt == 0 && loss > 0) continue;
                if ((only_rtt >= 0 && rtt != only_rtt) || (only_loss >= 0 && loss != only_loss)) continue;
                // Jitter applies only when there is delay; every row uses seed 7.
                Correction_Result r = run_corrections(rtt / 2, rtt > 0 ? 10 : 0, loss, seconds, 7);
                if (!r.ok) {
                    printf("%3.0f: failed\n", (f64)rtt);
                    continue;
                }
                printf("%4.0f/%2.0f/%2.0f%%    %12.1f %12.1f %12.1f %12.3f\n", (f64)r.round_trip_ms, rtt > 0 ? 20.0 : 0.0,
                       (f64)r.loss_percent, r.corrections_per_minute, r.view_jumps_per_minute, r.big_per_minute,
                       r.worst_jump);
                fflush(stdout);
            }
    }
    if (only.empty() || only == "cost") {
        printf("\nCost on the server (crowd bots)\n");
        printf("%8s %16s %18s %16s %14s %16s\n", "players", "bytes/s/client", "game thread ms", "all threads ms", "us/player-tick",
               "(windows)");
        for (s64 players : {2, 16, 48}) { // 48: the most a server takes
            if (only_players >= 0 && players != only_players) continue;
            // Clamps the run to between 16 and 30 s: the 15 s of --quick becomes 16, and the
            // default 50 becomes 30.
            Cost_Result r = run_cost(players, std::max(16.0, std::min(seconds, 30.0)));
            if (!r.ok) {
                printf("%8lld failed\n", (long long)players);
                continue;
            }
            // Microseconds per player-tick are the game thread's ms times 1 000 divided by the
            // players, so 0.96 ms with 48 players gives 20. The last column applies the same
            // formula to the fastest and slowest windows.
            printf("%8lld %16.0f %18.3f %16.3f %14.1f %7.1f-%-7.1f\n", (long long)players, r.bytes_per_client, r.cpu_ms,
                   r.all_threads_ms, r.cpu_ms * 1000 / (f64)players, r.cpu_min_ms * 1000 / (f64)players,
                   r.cpu_max_ms * 1000 / (f64)players);
            fflush(stdout);
        }
    }
    return 0;
}
