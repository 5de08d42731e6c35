// interpolation: how a client draws opponents. Each opponent keeps a short buffer of the states
// the server sent, ordered by tick; the client draws every opponent at one shared time a little
// in the past (the view clock), between the two states around it as the game moves a body (in
// the air along its arc; across a hit's push or a wall from the tick it came). When the buffer
// runs dry the last state is carried forward by its velocity for at most about 100 ms, then
// held, moving as the game moves a player that holds its input: the knock-back dying away, a
// push this instance's own snowball gave, a body in the air falling (no lower than where the
// opponent last stood). The view clock measures how late states arrive (network delay, jitter,
// losses) and keeps its delay just large enough to cover that, changing it gently so that
// drawing never jumps. Pure data and free functions; the client (game thread) owns one clock and one buffer
// per opponent, and tests drive them directly.
#pragma once

#include "base/base.h"
#include "game/player.h"

// One state of an opponent as the server reported it.
struct Interpolated_State {
    u64 tick = 0;
    Vector3 position;
    Quaternion rotation;
    Vector3 direction{0, 0, 1};
    Vector3 velocity;
    Vector3 external_velocity;
    f32 yaw = 0;
    f32 pitch = 0;
};

// Two seconds at the full state rate is more than any delay the clock will choose.
constexpr u32 INTERPOLATION_BUFFER_CAPACITY = 64;
// How far past the newest state an opponent is carried forward before it is held.
constexpr f64 INTERPOLATION_MAX_EXTRAPOLATION_TICKS = 6.4; // 100 ms

// The game's own motion of a player between inputs: what an extrapolation follows.
constexpr f32 INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK = 0.95f; // as simulate_player decays it
constexpr f32 INTERPOLATION_GRAVITY_PER_TICK = PLAYER_GRAVITY_PER_TICK;
// The game stands a falling body on a floor once it is this close above where it will stand,
// and a jump leaves the ground with this hop before its first move.
constexpr f32 INTERPOLATION_LANDING_HEIGHT = 0.2f;
constexpr f32 INTERPOLATION_TAKE_OFF_HOP = 0.2f;
// A hit's push counts from this (units/s) up; a later state further than this (units) from where
// the earlier one's own motion leads says the motion changed between them.
constexpr f32 INTERPOLATION_PUSH_SPEED = 0.5f;
constexpr f32 INTERPOLATION_CHANGE_DISTANCE = 0.02f;

// A hit this instance saw its own snowball make: the server pushes the body from that tick on
// too (when it agrees), long before a state says so.
struct Predicted_Push {
    u64 tick = 0;
    Vector3 push; // knock-back added, units/s
};
constexpr u32 INTERPOLATION_PUSH_CAPACITY = 4;

struct Interpolation_Buffer {
    Interpolated_State states[INTERPOLATION_BUFFER_CAPACITY];
    u32 count = 0; // states[0 .. count) ascending by tick, no two with one tick
    Predicted_Push pushes[INTERPOLATION_PUSH_CAPACITY];
    u32 push_count = 0; // newer than every state held, oldest first
    // The feet height of the newest state that stood on the ground (no vertical speed): a fall
    // carried forward ends there.
    f32 ground_y = 0;
    u64 ground_tick = 0;
    bool ground_known = false;
};

// Adds a state in tick order. A state for a tick already held, or older than everything held in
// a full buffer, is refused (false). A full buffer drops its oldest state.
bool interpolation_buffer_add(Interpolation_Buffer &buffer, const Interpolated_State &state);

// A push predicted at `tick`: carrying the opponent forward past it adds the push. Forgotten once
// a state of that tick or later comes (it says what the server did); the oldest gives way.
void interpolation_buffer_predict_push(Interpolation_Buffer &buffer, u64 tick, Vector3 push);

enum class Interpolation_Result : u8 { Empty, Interpolated, Extrapolated, Held };
// The state at `tick` (fractional, in server ticks): between the two states around it (a body in
// the air along its arc, landing and taking off as the game does); before
// the oldest, the oldest; past the newest, carried forward for at most
// INTERPOLATION_MAX_EXTRAPOLATION_TICKS as the game would move it without a new input (its
// velocity, the knock-back decaying, predicted pushes, gravity in the air down to the last
// ground), then held.
Interpolation_Result interpolation_buffer_sample(const Interpolation_Buffer &buffer, f64 tick, Interpolated_State *out);
// Forgets states older than `tick`, keeping the newest one before it (still needed to
// interpolate up to `tick`).
void interpolation_buffer_trim(Interpolation_Buffer &buffer, f64 tick);

// How far behind its own tick the client draws opponents.
constexpr u32 VIEW_CLOCK_WINDOW = 256; // lateness samples remembered (a few seconds of states)
// The delay changes by at most this much per tick drawn, so opponents speed up or slow down by
// a few percent, never jump.
constexpr f64 VIEW_CLOCK_MAX_RATE = 0.05;
// Beyond the latest state usually seen: an opponent's states come every few ticks (every tick
// from a server that sends each change, every 3rd on the compact stream), so the newest can be
// that interval less one older than the time drawn. A straggler is carried forward and the
// drawing closes on it when it comes; where states get lost (more than VIEW_CLOCK_LOSS_SHARE of
// the intervals longer than usual) the margin is a tick longer, since carrying an opponent
// forward over a lost state errs where it is pushed or turns. Unknown intervals count as the
// longest.
constexpr f64 VIEW_CLOCK_MIN_MARGIN_TICKS = 1.0;
constexpr f64 VIEW_CLOCK_MAX_MARGIN_TICKS = 3.0;
constexpr f64 VIEW_CLOCK_LOSS_SHARE = 0.02;
// The margin states every 3rd tick (the compact stream's usual interval) call for. Where the
// server's limit leaves less than that, the client asks for states every tick: drawing at the
// limit from sparse states would run past the newest one most of the time.
constexpr f64 VIEW_CLOCK_SPARSE_MARGIN_TICKS = 2.0;

struct View_Clock {
    f64 lateness[VIEW_CLOCK_WINDOW] = {}; // client tick at arrival minus the state's tick
    u8 intervals[VIEW_CLOCK_WINDOW] = {}; // ticks since the opponent's state before it (0: unknown)
    u32 count = 0, next = 0;
    f64 offset = 0; // client tick minus the tick drawn; valid once `started`
    bool started = false;
    // The server decides a throw at most this far behind its input tick (0: no bound known):
    // drawing further back would show the thrower what the server does not test.
    f64 limit = 0;
};

// A state of server tick `state_tick` reached the game at client tick `arrival_tick`
// (fractional), `interval` ticks after the newest state of its opponent before it (0: none).
void view_clock_observe(View_Clock &clock, f64 arrival_tick, u64 state_tick, u64 interval);
// The margin for the send interval: the usual interval less one, a tick more where states get
// lost, within the bounds above.
f64 view_clock_margin(const View_Clock &clock);
// The delay the samples call for: a high percentile of the lateness plus the margin. Over the
// limit, the margin gives way (down to the lateness alone).
f64 view_clock_target(const View_Clock &clock);
// How often the drawing needs opponents' states (State_Interval): 1 (every tick) where the
// limit binds at the sparse stream's margin, 0 (as the server chooses) otherwise.
u8 view_clock_state_interval(const View_Clock &clock);
// Once per tick drawn: moves the offset towards the target at the bounded rate (at once on the
// first call).
void view_clock_advance(View_Clock &clock);
// The client's own tick moved against the server's by `ticks` (a lead adjustment): what was
// measured moves with it, so the time drawn does not jump.
void view_clock_shift(View_Clock &clock, f64 ticks);
