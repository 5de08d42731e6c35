// interpolation: the opponent state buffer and the view clock.

#include "net/interpolation.h"

#include <algorithm>
#include <cmath>

bool interpolation_buffer_add(Interpolation_Buffer &buffer, const Interpolated_State &state) {
    u32 at = 0;
    while (at < buffer.count && buffer.states[at].tick < state.tick) at++;
    if (at < buffer.count && buffer.states[at].tick == state.tick) return false;
    if (buffer.count == INTERPOLATION_BUFFER_CAPACITY) {
        if (at == 0) return false;
        std::move(buffer.states + 1, buffer.states + at, buffer.states);
        at--;
        buffer.count--;
    }
    std::move_backward(buffer.states + at, buffer.states + buffer.count, buffer.states + buffer.count + 1);
    buffer.states[at] = state;
    buffer.count++;
    if (state.velocity.y == 0 && (!buffer.ground_known || state.tick >= buffer.ground_tick)) {
        buffer.ground_y = state.position.y;
        buffer.ground_tick = state.tick;
        buffer.ground_known = true;
    }
    return true;
}

// Where the game moves a player `ticks` after `s` while its input stays (fractional ticks).
static Vector3 carried_forward(const Interpolation_Buffer &buffer, const Interpolated_State &s, f32 ticks) {
    // Each tick moves by the knock-back, then keeps 95 % of it: a geometric sum.
    const f32 keep = INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK;
    f32 knock_back_ticks = (1 - std::pow(keep, ticks)) / (1 - keep);
    Vector3 p = s.position + s.velocity * (ticks / 64.0f) + s.external_velocity * (knock_back_ticks / 64.0f);
    // On the ground each tick starts from the floor again: the knock-back's lift never adds up.
    if (s.velocity.y == 0) p.y = s.position.y;
    else {
        // In the air: each tick first loses a tick of gravity, then moves.
        p.y -= INTERPOLATION_GRAVITY_PER_TICK * ticks * (ticks + 1) / 2 / 64.0f;
        if (buffer.ground_known && s.position.y >= buffer.ground_y) p.y = std::max(p.y, buffer.ground_y);
    }
    return p;
}


static Quaternion nlerp(Quaternion a, Quaternion b, f32 t) {
    // The shorter way round.
    f32 d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    f32 s = d < 0 ? -1.0f : 1.0f;
    Quaternion q = {std::lerp(a.x, s * b.x, t), std::lerp(a.y, s * b.y, t), std::lerp(a.z, s * b.z, t), std::lerp(a.w, s * b.w, t)};
    f32 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(n > 0)) return b;
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

Interpolation_Result interpolation_buffer_sample(const Interpolation_Buffer &buffer, f64 tick, Interpolated_State *out) {
    if (buffer.count == 0) return Interpolation_Result::Empty;
    const Interpolated_State &first = buffer.states[0];
    const Interpolated_State &last = buffer.states[buffer.count - 1];
    if (tick < (f64)first.tick) {
        *out = first; // nothing older is known: wait there
        return Interpolation_Result::Held;
    }
    if (tick >= (f64)last.tick) {
        f64 ahead = tick - (f64)last.tick;
        *out = last;
        if (ahead == 0) return Interpolation_Result::Interpolated;
        f32 t = (f32)std::min(ahead, INTERPOLATION_MAX_EXTRAPOLATION_TICKS);
        out->position = carried_forward(buffer, last, t);
        return ahead <= INTERPOLATION_MAX_EXTRAPOLATION_TICKS ? Interpolation_Result::Extrapolated
                                                              : Interpolation_Result::Held;
    }
    u32 i = 1;
    while (i < buffer.count && (f64)buffer.states[i].tick < tick) i++;
    const Interpolated_State &a = buffer.states[i - 1];
    const Interpolated_State &b = buffer.states[i];
    f32 t = (f32)((tick - (f64)a.tick) / (f64)(b.tick - a.tick));
    Interpolated_State s = b;
    s.tick = a.tick;
    s.position = lerp(a.position, b.position, t);
    s.rotation = nlerp(a.rotation, b.rotation, t);
    s.direction = normalize(lerp(a.direction, b.direction, t));
    s.velocity = lerp(a.velocity, b.velocity, t);
    s.external_velocity = lerp(a.external_velocity, b.external_velocity, t);
    s.yaw = std::lerp(a.yaw, b.yaw, t);
    s.pitch = std::lerp(a.pitch, b.pitch, t);
    *out = s;
    return Interpolation_Result::Interpolated;
}

void interpolation_buffer_trim(Interpolation_Buffer &buffer, f64 tick) {
    u32 keep_from = 0;
    while (keep_from + 1 < buffer.count && (f64)buffer.states[keep_from + 1].tick <= tick) keep_from++;
    if (keep_from == 0) return;
    std::move(buffer.states + keep_from, buffer.states + buffer.count, buffer.states);
    buffer.count -= keep_from;
}

void view_clock_observe(View_Clock &clock, f64 arrival_tick, u64 state_tick, u64 interval) {
    clock.lateness[clock.next] = arrival_tick - (f64)state_tick;
    clock.intervals[clock.next] = (u8)std::min<u64>(interval, 255);
    clock.next = (clock.next + 1) % VIEW_CLOCK_WINDOW;
    clock.count = std::min(clock.count + 1, VIEW_CLOCK_WINDOW);
}

f64 view_clock_margin(const View_Clock &clock) {
    // The median interval: a lost state, or an opponent standing still (not re-sent), makes a
    // few long ones.
    const u32 longest = (u32)VIEW_CLOCK_MAX_MARGIN_TICKS + 1;
    u32 counts[longest + 1] = {}, known = 0;
    for (u32 i = 0; i < clock.count; i++)
        if (clock.intervals[i] > 0) counts[std::min<u32>(clock.intervals[i], longest)]++, known++;
    if (known == 0) return VIEW_CLOCK_MAX_MARGIN_TICKS;
    u32 seen = 0, median = longest;
    for (u32 interval = 1; interval <= longest; interval++) {
        seen += counts[interval];
        if (2 * seen > known) {
            median = interval;
            break;
        }
    }
    u32 longer = 0;
    for (u32 interval = median + 1; interval <= longest; interval++) longer += counts[interval];
    f64 lost = (f64)longer > VIEW_CLOCK_LOSS_SHARE * (f64)known ? 1 : 0;
    return std::clamp((f64)median - 1 + lost, VIEW_CLOCK_MIN_MARGIN_TICKS, VIEW_CLOCK_MAX_MARGIN_TICKS);
}

f64 view_clock_target(const View_Clock &clock) {
    if (clock.count == 0) return VIEW_CLOCK_MAX_MARGIN_TICKS;
    f64 sorted[VIEW_CLOCK_WINDOW];
    std::copy(clock.lateness, clock.lateness + clock.count, sorted);
    // The 95th percentile: a rare late straggler is carried forward, not waited for.
    u32 k = (u32)((f64)(clock.count - 1) * 0.95);
    std::nth_element(sorted, sorted + k, sorted + clock.count);
    f64 target = sorted[k] + view_clock_margin(clock);
    // Over the limit the margin gives way first, down to the lateness itself: the states that
    // usually arrive are still there to draw from, and the thrower's screen is closer to what
    // the server will test.
    if (clock.limit > 0 && target > clock.limit) target = std::max(clock.limit, sorted[k]);
    return target;
}

void view_clock_advance(View_Clock &clock) {
    f64 target = view_clock_target(clock);
    if (!clock.started) {
        clock.offset = target;
        clock.started = clock.count > 0;
        return;
    }
    clock.offset += std::clamp(target - clock.offset, -VIEW_CLOCK_MAX_RATE, VIEW_CLOCK_MAX_RATE);
}

void view_clock_shift(View_Clock &clock, f64 ticks) {
    for (u32 i = 0; i < clock.count; i++) clock.lateness[i] += ticks;
    clock.offset += ticks;
    // The server's inputs now come that much earlier too, and it will say so.
    if (clock.limit > 0) clock.limit = std::max(clock.limit + ticks, 1.0);
}
