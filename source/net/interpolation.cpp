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
    // A state of a push's tick or later says what the server did about it.
    const u64 newest = buffer.states[buffer.count - 1].tick;
    u32 kept = 0;
    for (u32 i = 0; i < buffer.push_count; i++)
        if (buffer.pushes[i].tick > newest) buffer.pushes[kept++] = buffer.pushes[i];
    buffer.push_count = kept;
    if (state.velocity.y == 0 && (!buffer.ground_known || state.tick >= buffer.ground_tick)) {
        buffer.ground_y = state.position.y;
        buffer.ground_tick = state.tick;
        buffer.ground_known = true;
    }
    return true;
}

void interpolation_buffer_predict_push(Interpolation_Buffer &buffer, u64 tick, Vector3 push) {
    if (buffer.count > 0 && tick <= buffer.states[buffer.count - 1].tick) return;
    if (buffer.push_count == INTERPOLATION_PUSH_CAPACITY) {
        std::move(buffer.pushes + 1, buffer.pushes + buffer.push_count, buffer.pushes);
        buffer.push_count--;
    }
    buffer.pushes[buffer.push_count++] = {tick, push};
}

// Where the game moves a player `ticks` after `s` while its input stays (fractional ticks).
static Vector3 carried_forward(const Interpolation_Buffer &buffer, const Interpolated_State &s, f32 ticks) {
    // Each tick moves by the knock-back, then keeps 95 % of it: a geometric sum.
    const f32 keep = INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK;
    f32 knock_back_ticks = (1 - std::pow(keep, ticks)) / (1 - keep);
    Vector3 p = s.position + s.velocity * (ticks / 64.0f) + s.external_velocity * (knock_back_ticks / 64.0f);
    // Predicted pushes move the body from the tick after theirs, like a knock-back of their own.
    for (u32 i = 0; i < buffer.push_count; i++) {
        const Predicted_Push &push = buffer.pushes[i];
        f32 after = (f32)((f64)s.tick + (f64)ticks - (f64)push.tick);
        if (push.tick <= s.tick || after <= 0) continue;
        p += push.push * ((1 - std::pow(keep, after)) / (1 - keep) / 64.0f);
    }
    // On the ground each tick starts from the floor again: the knock-back's lift never adds up.
    if (s.velocity.y == 0) p.y = s.position.y;
    else {
        // In the air: each tick first loses a tick of gravity, then moves.
        p.y -= INTERPOLATION_GRAVITY_PER_TICK * ticks * (ticks + 1) / 2 / 64.0f;
        if (buffer.ground_known && s.position.y >= buffer.ground_y) p.y = std::max(p.y, buffer.ground_y);
    }
    return p;
}

// The height at whole tick `n` between two states, as the game moves a body in the air: after
// `a` each tick first loses a tick of gravity, then moves (the knock-back's lift too, kept 95 %
// a tick); a body that falls to within INTERPOLATION_LANDING_HEIGHT of the later state's ground
// stands on it from the next tick; a jump leaves the ground with a hop of
// INTERPOLATION_TAKE_OFF_HOP and rises along the arc that reaches the later state. False where
// the states do not fit that (a ledge on the way, a gap too long): then the straight line.
static bool height_at(const Interpolated_State &a, const Interpolated_State &b, u64 n, f32 *out) {
    const f32 g = INTERPOLATION_GRAVITY_PER_TICK, keep = INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK;
    const bool a_air = a.velocity.y != 0, b_air = b.velocity.y != 0;
    const u64 gap = b.tick - a.tick;
    if (gap > 64) return false;
    if (a_air && !b_air) {
        if (a.position.y < b.position.y) return false;
        f32 y = a.position.y, vy = a.velocity.y, lift = a.external_velocity.y, at_n = y;
        bool landed = false;
        for (u64 k = 1; k <= gap; k++) {
            if (y < b.position.y + INTERPOLATION_LANDING_HEIGHT) {
                landed = true;
                y = b.position.y;
                vy = lift = 0;
            } else {
                vy -= g;
                y += (vy + lift) / 64.0f;
                lift *= keep;
            }
            if (a.tick + k == n) at_n = y;
        }
        if (!landed) return false;
        *out = at_n;
        return true;
    }
    if (!a_air && b_air) {
        // A jump (not a ramp, nor a lift by a hit): above the hop, rising or falling.
        if (b.position.y < a.position.y + INTERPOLATION_TAKE_OFF_HOP) return false;
        // Back from `b` along its arc to where it left the ground.
        f32 y = b.position.y, vy = b.velocity.y;
        for (u64 k = b.tick; k > a.tick; k--) {
            if (k == n) *out = y;
            f32 before = y - vy / 64.0f;
            vy += g;
            if (before <= a.position.y + INTERPOLATION_TAKE_OFF_HOP + 0.01f) {
                if (n < k) *out = a.position.y;
                return true;
            }
            y = before;
        }
        return false;
    }
    if (a_air && b_air) {
        // Both arcs (from `a` forwards, from `b` backwards) agree unless something pushed the
        // body between them: blended, the drawing meets both states.
        f32 ticks = (f32)(n - a.tick), back = (f32)(b.tick - n);
        f32 lift_a = a.external_velocity.y * (1 - std::pow(keep, ticks)) / (1 - keep);
        f32 lift_b = b.external_velocity.y * (std::pow(keep, -back) - 1) / (1 - keep);
        f32 from_a = a.position.y + (a.velocity.y * ticks - g * ticks * (ticks + 1) / 2 + lift_a) / 64.0f;
        f32 to_b = b.position.y - (b.velocity.y * back + g * back * (back - 1) / 2 + lift_b) / 64.0f;
        *out = std::lerp(from_a, to_b, ticks / (f32)gap);
        return true;
    }
    return false;
}

static f32 interpolated_height(const Interpolated_State &a, const Interpolated_State &b, f64 tick, f32 t) {
    u64 n = (u64)std::floor(tick);
    f32 f = (f32)(tick - (f64)n), y0 = 0, y1 = 0;
    if (!height_at(a, b, n, &y0) || (f > 0 && !height_at(a, b, n + 1, &y1))) return std::lerp(a.position.y, b.position.y, t);
    return f > 0 ? std::lerp(y0, y1, f) : y0;
}

// On the ground between two states: where the game moves the body `ticks` after `a` by a's
// walking speed and knock-back (95 % kept a tick), and `back` ticks before `b` by b's.
static Vector3 walked_from(const Interpolated_State &a, f32 ticks) {
    const f32 keep = INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK;
    return a.position + a.velocity * (ticks / 64.0f) + a.external_velocity * ((1 - std::pow(keep, ticks)) / (1 - keep) / 64.0f);
}
static Vector3 walked_to(const Interpolated_State &b, f32 back) {
    const f32 keep = INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK;
    return b.position - b.velocity * (back / 64.0f) - b.external_velocity * ((std::pow(keep, -back) - 1) / (1 - keep) / 64.0f);
}

// Something that changed the body's motion between two states (a hit's push, a wall it ran
// into) did so at one tick: the straight line would start the change early and finish it late.
// Before that tick the body moves as `a` says, after it as `b` says; the two paths cross (along
// the difference) at that tick, which is found between them. False when a's own motion reaches
// b, or the states do not fit one change (then the straight line).
static bool walked_across_a_change(const Interpolated_State &a, const Interpolated_State &b, f64 tick, Vector3 *out) {
    const f32 gap = (f32)(b.tick - a.tick);
    if (gap > 64) return false;
    Vector3 miss = b.position - walked_from(a, gap);
    miss.y = 0;
    if (length(miss) < INTERPOLATION_CHANGE_DISTANCE) return false;
    const Vector3 u = normalize(miss);
    auto apart = [&](f32 ticks) { // along the miss: b's path minus a's, rising through the change
        Vector3 d = walked_to(b, gap - ticks) - walked_from(a, ticks);
        return u.x * d.x + u.z * d.z;
    };
    if (!(apart(0) < 0 && apart(gap) > 0)) return false;
    f32 lo = 0, hi = gap;
    for (int i = 0; i < 12; i++) {
        f32 mid = (lo + hi) / 2;
        (apart(mid) < 0 ? lo : hi) = mid;
    }
    const f32 ticks = (f32)(tick - (f64)a.tick);
    Vector3 from_a = walked_from(a, ticks), to_b = walked_to(b, gap - ticks);
    Vector3 across = lerp(from_a, to_b, ticks / gap); // sideways of the change: blended
    Vector3 along = ticks < hi ? from_a : to_b;
    f32 s = u.x * (along.x - across.x) + u.z * (along.z - across.z);
    out->x = across.x + u.x * s;
    out->z = across.z + u.z * s;
    return true;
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
    walked_across_a_change(a, b, tick, &s.position);
    s.position.y = interpolated_height(a, b, tick, t);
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

// The 95th percentile of the lateness: a rare late straggler is carried forward, not waited for.
static f64 usual_lateness(const View_Clock &clock) {
    f64 sorted[VIEW_CLOCK_WINDOW];
    std::copy(clock.lateness, clock.lateness + clock.count, sorted);
    u32 k = (u32)((f64)(clock.count - 1) * 0.95);
    std::nth_element(sorted, sorted + k, sorted + clock.count);
    return sorted[k];
}

f64 view_clock_target(const View_Clock &clock) {
    if (clock.count == 0) return VIEW_CLOCK_MAX_MARGIN_TICKS;
    const f64 usual = usual_lateness(clock);
    f64 target = usual + view_clock_margin(clock);
    // Over the limit the margin gives way first, down to the lateness itself: the states that
    // usually arrive are still there to draw from, and the thrower's screen is closer to what
    // the server will test.
    if (clock.limit > 0 && target > clock.limit) target = std::max(clock.limit, usual);
    return target;
}

u8 view_clock_state_interval(const View_Clock &clock) {
    if (clock.limit <= 0 || clock.count == 0) return 0;
    return usual_lateness(clock) + VIEW_CLOCK_SPARSE_MARGIN_TICKS > clock.limit ? 1 : 0;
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
