// Playing over the internet: the opponent state buffer and the view clock that draw opponents a
// little in the past, the server's body history that decides a hit as the thrower saw it, and
// the compact records of the agreed state stream.
#include <gtest/gtest.h>

#include <cstring>

#include "game/rewind.h"
#include "net/compact_stream.h"
#include "net/interpolation.h"
#include "log_capture.h"

namespace {

// Builds a state at the given tick, placed at x on the x axis and moving along it at vx. At the
// default 64 units a second it moves one unit a tick, so tests that pass the tick as x get a path
// where x equals the tick.
Interpolated_State state_at(u64 tick, f32 x, f32 vx = 64) {
    Interpolated_State s;
    s.tick = tick;
    s.position = {x, 0, 0};
    s.velocity = {vx, 0, 0};
    return s;
}

// Samples the buffer at a fractional tick and returns only the x of the sampled state. The result
// kind goes back through the optional pointer, for tests that check whether the value was
// interpolated, held or extrapolated.
f32 sampled_x(const Interpolation_Buffer &b, f64 tick, Interpolation_Result *result = nullptr) {
    Interpolated_State out;
    Interpolation_Result r = interpolation_buffer_sample(b, tick, &out);
    if (result) *result = r;
    return out.position.x;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Opponent state buffer
// ---------------------------------------------------------------------------------------------

TEST(InterpolationBuffer, EmptyGivesNothing) {
    Interpolation_Buffer b;
    Interpolated_State out;
    EXPECT_EQ(interpolation_buffer_sample(b, 10, &out), Interpolation_Result::Empty);
}

TEST(InterpolationBuffer, InOrderOutOfOrderLostAndDuplicatedStates) {
    // One unit a tick; states 10..20 with 14 lost, 13 arriving after 15, 16 twice.
    Interpolation_Buffer b;
    // All ten are accepted. 13 comes after 15 but is not yet in the buffer, so it is slotted in
    // between 12 and 15 rather than refused.
    for (u64 t : {10, 11, 12, 15, 13, 16, 17, 18, 19, 20}) EXPECT_TRUE(interpolation_buffer_add(b, state_at(t, (f32)t)));
    EXPECT_FALSE(interpolation_buffer_add(b, state_at(16, 99))) << "a duplicate is refused";
    ASSERT_EQ(b.count, 10u);
    // Whatever the arrival order, the stored ticks must rise strictly. This also shows that the
    // refused second 16 left no entry.
    for (u32 i = 1; i < b.count; i++) EXPECT_LT(b.states[i - 1].tick, b.states[i].tick);
    Interpolation_Result r;
    EXPECT_FLOAT_EQ(sampled_x(b, 12.5, &r), 12.5f);
    EXPECT_EQ(r, Interpolation_Result::Interpolated);
    // 14 never arrived, so 14.25 lies between the states of 13 and 15. Both sit at x equal to
    // their tick and move one unit a tick, so any path through them gives 14.25.
    EXPECT_FLOAT_EQ(sampled_x(b, 14.25, &r), 14.25f) << "across the lost state";
    EXPECT_FLOAT_EQ(sampled_x(b, 16, &r), 16) << "the first copy of a duplicate stands";
    // A time before the oldest state gets that state's position, reported as Held rather than run
    // backwards from it.
    EXPECT_FLOAT_EQ(sampled_x(b, 5, &r), 10) << "before the oldest: held there";
    EXPECT_EQ(r, Interpolation_Result::Held);
}

TEST(InterpolationBuffer, RunningDryExtrapolatesAboutAHundredMillisecondsThenHolds) {
    Interpolation_Buffer b;
    interpolation_buffer_add(b, state_at(100, 0, 64)); // 64 units/s: one unit a tick
    Interpolation_Result r;
    // With one state and none after it, the sample runs forward from it at its velocity: three
    // ticks at one unit a tick give x = 3.
    EXPECT_FLOAT_EQ(sampled_x(b, 103, &r), 3);
    EXPECT_EQ(r, Interpolation_Result::Extrapolated);
    // Thirty ticks ahead the extrapolation has stopped. At one unit a tick the position equals the
    // number of ticks it ran, so x stops at INTERPOLATION_MAX_EXTRAPOLATION_TICKS and the result
    // turns to Held.
    EXPECT_NEAR(sampled_x(b, 130, &r), INTERPOLATION_MAX_EXTRAPOLATION_TICKS, 1e-4);
    EXPECT_EQ(r, Interpolation_Result::Held);
}

// Each case extrapolates past a last state at height 1 that follows a standing state at tick 97. A
// push moves first, then keeps 95 % each tick (1, 0.95 and 0.95² over three ticks). Its lift moves
// nothing while the vertical speed is zero. Gravity comes off the vertical speed before the move:
// rising at 8 over two ticks gives (8 − g) + (8 − 2g) = 16 − 3g, over 64. A fall stops at the
// earlier standing height, here 1 − 0.2 = 0.8.
TEST(InterpolationBuffer, RunningDryMovesAsTheGameMovesAPlayerThatKeepsItsInput) {
    const f32 g = PLAYER_GRAVITY_PER_TICK;
    struct Case {
        const char *what;
        Vector3 velocity, knock_back;
        f32 ground_y; // of a standing state before the last
        f64 ahead;
        Vector3 moved;
    } cases[] = {
        {"walking", {64, 0, 0}, {}, 0, 3, {3, 0, 0}},
        {"knocked back: 95 % kept a tick", {}, {0, 0, 64}, 0, 3, {0, 0, 1 + 0.95f + 0.95f * 0.95f}},
        {"on the ground the lift does not add up", {}, {0, 64, 64}, 0, 3, {0, 0, 1 + 0.95f + 0.95f * 0.95f}},
        {"in the air it does", {0, 8, 0}, {0, 64, 0}, 0, 1, {0, (8 - PLAYER_GRAVITY_PER_TICK + 64) / 64, 0}},
        {"rising", {0, 8, 0}, {}, 0, 2, {0, (2 * 8 - 3 * g) / 64, 0}},
        {"falling lands where it last stood", {0, -4, 0}, {}, 0.8f, 6, {0, -0.2f, 0}},
    };
    for (const Case &c : cases) {
        Interpolation_Buffer b;
        // The earlier state stands still, and its height is where the falling case must come to
        // rest.
        Interpolated_State ground = state_at(97, 0, 0);
        ground.position.y = c.ground_y;
        interpolation_buffer_add(b, ground);
        Interpolated_State s = state_at(100, 0, 0);
        s.position.y = 1;
        s.velocity = c.velocity;
        s.external_velocity = c.knock_back;
        interpolation_buffer_add(b, s);
        Interpolated_State out;
        EXPECT_EQ(interpolation_buffer_sample(b, 100 + c.ahead, &out), Interpolation_Result::Extrapolated) << c.what;
        // Compares the move away from the last state, not the absolute position, so the starting
        // height of 1 cancels out.
        EXPECT_NEAR(length(out.position - s.position - c.moved), 0, 1e-4) << c.what;
    }
}

TEST(InterpolationBuffer, AJumpBetweenStatesFollowsItsArcAndLandsAsFastAsItFalls) {
    // A jump stepped as the game steps it (a hop off the ground; in the air gravity, then the
    // move; standing again once within the landing height), heard every 3rd tick with the
    // states around the take-off and the landing lost.
    const f32 g = PLAYER_GRAVITY_PER_TICK;
    std::vector<Interpolated_State> truth;
    f32 y = 0, vy = 0;
    // Steps the true jump. At tick 10 the speed is set and the body rises by the hop plus one tick
    // of that speed. After that, while it moves vertically, it lands (height and speed zero) once
    // below the landing height. Otherwise it loses g of speed and moves by the new speed over 64;
    // the landing check comes before gravity.
    for (u64 tick = 0; tick <= 60; tick++) {
        if (tick == 10) {
            vy = PLAYER_JUMP_SPEED;
            y += INTERPOLATION_TAKE_OFF_HOP + vy / 64;
        } else if (tick > 10 && vy != 0) {
            if (y < INTERPOLATION_LANDING_HEIGHT) {
                y = 0, vy = 0;
            } else {
                vy -= g;
                y += vy / 64;
            }
        }
        Interpolated_State s = state_at(tick, 0, 0);
        s.position.y = y;
        s.velocity.y = vy;
        truth.push_back(s);
    }
    // The first tick after take-off with zero vertical speed is the first tick standing again.
    u64 landing = 11;
    while (truth[landing].velocity.y != 0) landing++;
    Interpolation_Buffer b;
    // Every 3rd tick is heard except 12, the first state after the take-off at 10, and the heard
    // tick in the same 3-tick block as the tick after landing. Both turning points therefore fall
    // in 6-tick gaps.
    for (u64 tick = 0; tick <= 60; tick += 3)
        if (tick != 12 && tick / 3 != (landing + 1) / 3) interpolation_buffer_add(b, truth[tick]);
    f32 worst = 0, worst_straight = 0;
    for (u64 tick = 1; tick < 60; tick++) {
        Interpolated_State out;
        // Every tick from 1 to 59 must lie between two heard states and interpolate, never hold or
        // extrapolate.
        ASSERT_EQ(interpolation_buffer_sample(b, (f64)tick, &out), Interpolation_Result::Interpolated);
        worst = std::max(worst, std::fabs(out.position.y - truth[tick].position.y));
        // a and c are the nearest heard ticks on either side. When a block boundary is a dropped
        // tick, the gap widens by 3 on that side, matching what the buffer holds.
        u64 a = tick - tick % 3, c = a + 3;
        if (a == 12 || a / 3 == (landing + 1) / 3) a -= 3;
        if (c == 12 || c / 3 == (landing + 1) / 3) c += 3;
        // The straight-line guess between those two states, which the final check requires to miss
        // somewhere by more than 0.1.
        f32 straight = std::lerp(truth[a].position.y, truth[c].position.y, (f32)(tick - a) / (f32)(c - a));
        worst_straight = std::max(worst_straight, std::fabs(straight - truth[tick].position.y));
    }
    EXPECT_LT(worst, 0.01f) << "the arc through the states, landing included";
    EXPECT_GT(worst_straight, 0.1f) << "a straight line between the states would miss by this much";
}

TEST(InterpolationBuffer, AHitOrAWallBetweenStatesChangesTheMotionFromItsTickOn) {
    // Strafing at 5 units/s, heard every 3rd tick with the state after the change lost (a
    // 6-tick gap around it): hit at tick 31 (pushed sideways and up, 95 % kept a tick), or
    // running at 10 units/s into a wall at z = 5 (then standing there).
    const f32 keep = INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK;
    // Runs the same check twice: a strafe hit by a push at tick 31, and a run into a wall at z =
    // 5.
    for (bool wall : {false, true}) {
        std::vector<Interpolated_State> truth;
        Vector3 p, knock_back, velocity = {5, 0, wall ? 10.0f : 0};
        for (u64 tick = 0; tick <= 60; tick++) {
            if (tick > 0) {
                // Only the horizontal parts of the push move the body in this truth. Its lift of
                // 1.5 stays in external_velocity and never changes y.
                p += velocity / 64.0f + Vector3{knock_back.x, 0, knock_back.z} / 64.0f;
                knock_back *= keep;
                // At 10 units a second, z grows by 10/64 = 0.15625 a tick, which a float holds
                // exactly. It reaches 5 at tick 32, where it is held and the z speed is dropped,
                // inside the 30 to 36 gap.
                if (wall && p.z >= 5) p.z = 5, velocity.z = 0;
            }
            // The push is added after tick 31's move, so it first moves the body at tick 32 and
            // decays by keep after each move. Neither 31 nor 33 is heard, so the buffer holds it
            // only in the state of 36.
            if (!wall && tick == 31) knock_back += Vector3{0, 1.5f, 6};
            Interpolated_State s = state_at(tick, 0);
            s.position = p;
            s.velocity = velocity;
            s.external_velocity = knock_back;
            truth.push_back(s);
        }
        Interpolation_Buffer b;
        // Tick 33 is dropped, leaving a 6-tick gap from 30 to 36 around both changes.
        for (u64 tick = 0; tick <= 60; tick += 3)
            if (tick != 33) interpolation_buffer_add(b, truth[tick]);
        f32 worst = 0, worst_straight = 0;
        for (u64 tick = 1; tick < 60; tick++) {
            Interpolated_State out;
            ASSERT_EQ(interpolation_buffer_sample(b, (f64)tick, &out), Interpolation_Result::Interpolated);
            worst = std::max(worst, length(out.position - truth[tick].position));
            u64 a = tick - tick % 3, c = a + 3;
            if (a == 33) a -= 3;
            if (c == 33) c += 3;
            Vector3 straight = lerp(truth[a].position, truth[c].position, (f32)(tick - a) / (f32)(c - a));
            worst_straight = std::max(worst_straight, length(straight - truth[tick].position));
        }
        EXPECT_LT(worst, 0.01f) << (wall ? "wall" : "hit") << ": moved as before the change, then as after it";
        EXPECT_GT(worst_straight, 0.05f) << (wall ? "wall" : "hit") << ": a straight line would miss by this much";
    }
}

TEST(InterpolationBuffer, APredictedPushIsCarriedFromItsTickUntilAStateSaysWhatHappened) {
    const f32 keep = INTERPOLATION_KNOCK_BACK_KEEP_PER_TICK;
    Interpolation_Buffer b;
    interpolation_buffer_add(b, state_at(100, 0, 64)); // one unit a tick along x
    // A push predicted for tick 99 is older than the newest state at 100, which already includes
    // whatever happened then, so nothing is stored.
    interpolation_buffer_predict_push(b, 99, {0, 0, 64});
    EXPECT_EQ(b.push_count, 0u) << "older than the newest state: that state already says";
    // Tick 102 is newer than every stored state, so this prediction is kept and carried.
    interpolation_buffer_predict_push(b, 102, {0, 0, 64});
    Interpolated_State out;
    interpolation_buffer_sample(b, 102, &out);
    // At tick 102 the push has not moved the body yet; only the one unit a tick along x shows.
    EXPECT_NEAR(length(out.position - Vector3{2, 0, 0}), 0, 1e-4) << "not before the tick after the hit";
    interpolation_buffer_sample(b, 105, &out);
    // From 102 to 105 the push moves for three ticks, 1, keep and keep² units along z, while x
    // keeps its one unit a tick.
    EXPECT_NEAR(length(out.position - Vector3{5, 0, 1 + keep + keep * keep}), 0, 1e-4);
    // A server state at 103, newer than the predicted push at 102, drops the prediction.
    interpolation_buffer_add(b, state_at(103, 3, 64));
    EXPECT_EQ(b.push_count, 0u) << "the server's state of that time stands";
    interpolation_buffer_sample(b, 105, &out);
    // Extrapolating from the state at 103 with no push left, x reaches 5 at 105 and z stays 0.
    EXPECT_NEAR(length(out.position - Vector3{5, 0, 0}), 0, 1e-4) << "this server did not push";
}

TEST(InterpolationBuffer, FullBufferDropsTheOldestAndTrimKeepsTheStateBeforeTheTime) {
    Interpolation_Buffer b;
    // Adds CAPACITY + 5 states at ticks from 1 up, each with x one less than its tick. The five
    // oldest (ticks 1 to 5) are pushed out, and the oldest left is 6.
    for (u64 t = 0; t < INTERPOLATION_BUFFER_CAPACITY + 5; t++) interpolation_buffer_add(b, state_at(t + 1, (f32)t));
    EXPECT_EQ(b.count, INTERPOLATION_BUFFER_CAPACITY);
    EXPECT_EQ(b.states[0].tick, 6u);
    // When full, a state older than everything stored is refused rather than displacing a newer
    // one.
    EXPECT_FALSE(interpolation_buffer_add(b, state_at(1, 0))) << "older than everything in a full buffer";
    // Trimming to 20.5 drops older states but keeps 20, the last one before that time. 20.5 can
    // then still be interpolated between 20 and 21: x = 20.5 − 1 = 19.5.
    interpolation_buffer_trim(b, 20.5);
    EXPECT_EQ(b.states[0].tick, 20u);
    EXPECT_FLOAT_EQ(sampled_x(b, 20.5), 19.5f);
}

TEST(ViewClock, DelayCoversLatenessAndMovesGently) {
    // Each observation gives the time the state arrived (its tick plus its lateness), the tick it
    // was made at and how many ticks apart the states come.
    View_Clock c;
    // States arrive 6 ticks after they were made, a few 8; every 3rd tick (margin 2).
    for (u64 t = 0; t < 200; t++) view_clock_observe(c, (f64)t + (t % 10 == 0 ? 8 : 6), t, 3);
    view_clock_advance(c);
    // The offset covers the worst usual lateness, 8 rather than 6, plus a margin of 2 for states
    // every 3rd tick: 8 + 2 = 10.
    EXPECT_NEAR(c.offset, 8 + 2, 1e-9) << "the late ones and the interval are covered";
    // The link gets 5 ticks slower: the delay follows, a little each tick.
    for (u64 t = 200; t < 600; t++) view_clock_observe(c, (f64)t + 13, t, 3);
    f64 before = c.offset;
    view_clock_advance(c);
    // One advance moves the offset toward the new target of 13 + 2 by at most VIEW_CLOCK_MAX_RATE.
    // After 200 more it has arrived and stops there without overshooting.
    EXPECT_NEAR(c.offset - before, VIEW_CLOCK_MAX_RATE, 1e-9);
    for (int i = 0; i < 200; i++) view_clock_advance(c);
    EXPECT_NEAR(c.offset, 13 + 2, 1e-9);
    // A lead adjustment moves the client's ticks: the offset moves with it at once.
    view_clock_shift(c, 1);
    // A shift moves the offset by the same amount at once, without the rate limit, and the target
    // moves with it.
    EXPECT_NEAR(c.offset, 14 + 2, 1e-9);
    EXPECT_NEAR(view_clock_target(c), 14 + 2, 1e-9);
}

TEST(ViewClock, OverTheServersLimitTheMarginGivesWay) {
    View_Clock c;
    for (u64 t = 0; t < 200; t++) view_clock_observe(c, (f64)t + 17, t, 3); // 200 ms away, every 3rd tick
    // Without a limit, the target is the usual delay of 17 plus the margin of 2.
    EXPECT_NEAR(view_clock_target(c), 17 + 2, 1e-9);
    // Tracing the limits: 18 lies between the delay of 17 and 19, so it wins. 15 is below the
    // delay, which is kept at 17. 30 is above 19, which is kept.
    c.limit = 18;
    EXPECT_NEAR(view_clock_target(c), 18, 1e-9) << "the limit, where the margin allows";
    c.limit = 15;
    EXPECT_NEAR(view_clock_target(c), 17, 1e-9) << "never before the states usually come";
    c.limit = 30;
    EXPECT_NEAR(view_clock_target(c), 17 + 2, 1e-9) << "a limit beyond the delay changes nothing";
    // A lead step: the server hears the inputs a tick earlier, so the limit moves along.
    c.limit = 18;
    // The shift moves the server's limit along with the offset, so a limit of 18 becomes 19 and
    // the target follows.
    view_clock_shift(c, 1);
    EXPECT_NEAR(c.limit, 19, 1e-9);
    EXPECT_NEAR(view_clock_target(c), 19, 1e-9);
}

TEST(ViewClock, AtTheLimitItAsksForStatesEveryTick) {
    View_Clock c;
    // With no arrivals measured, the clock answers 0.
    EXPECT_EQ(view_clock_state_interval(c), 0) << "nothing measured";
    for (u64 t = 0; t < 200; t++) view_clock_observe(c, (f64)t + 17, t, 3);
    struct Case {
        const char *what;
        f64 limit;
        u8 interval;
    } cases[] = {
        {"no limit known", 0, 0},
        {"room for the sparse stream's margin", 17 + VIEW_CLOCK_SPARSE_MARGIN_TICKS, 0},
        {"far beyond", 40, 0},
        {"less room than that", 17 + VIEW_CLOCK_SPARSE_MARGIN_TICKS - 0.5, 1},
        {"no room at all", 16, 1},
    };
    // The clock answers 1, states every tick, only when a known limit leaves less than
    // VIEW_CLOCK_SPARSE_MARGIN_TICKS above the delay of 17. A limit of 0 counts as none.
    for (const Case &k : cases) {
        c.limit = k.limit;
        EXPECT_EQ(view_clock_state_interval(c), k.interval) << k.what;
    }
    // Once states come every tick the margin shrinks, but the answer does not flip back.
    c.limit = 18;
    // Every-tick arrivals shrink the measured margin, yet with the limit at 18 the answer stays 1.
    // Asking for every-tick states does not by itself make room that would switch them off again.
    for (u64 t = 200; t < 500; t++) view_clock_observe(c, (f64)t + 17, t, 1);
    EXPECT_EQ(view_clock_state_interval(c), 1);
}

TEST(ViewClock, TheMarginFollowsHowOftenStatesCome) {
    struct Case {
        const char *what;
        u64 usual, other, other_every;
        f64 margin;
    } cases[] = {
        {"nothing known", 0, 0, 1, VIEW_CLOCK_MAX_MARGIN_TICKS},
        {"every tick", 1, 1, 1, VIEW_CLOCK_MIN_MARGIN_TICKS},
        {"every tick, 1 in 20 lost", 1, 2, 20, VIEW_CLOCK_MIN_MARGIN_TICKS},
        {"every 2nd tick", 2, 2, 1, 1},
        {"every 3rd tick", 3, 3, 1, 2},
        {"every 3rd, 1 in 100 lost", 3, 6, 100, 2},
        {"every 3rd, 1 in 20 lost", 3, 6, 20, 3},
        {"standing still, re-sent every 21 ticks", 21, 21, 1, VIEW_CLOCK_MAX_MARGIN_TICKS},
    };
    // A steady interval of 2 or 3 gives a margin one less than it, held between
    // VIEW_CLOCK_MIN_MARGIN_TICKS and VIEW_CLOCK_MAX_MARGIN_TICKS. An occasional 6-tick gap counts
    // at 1 in 20 arrivals (margin 3) but not at 1 in 100. At every tick, a 2-tick gap at 1 in 20
    // leaves the minimum.
    for (const Case &c : cases) {
        View_Clock clock;
        // Every other_every-th arrival, counted from tick 0, reports the longer interval and the
        // rest report the usual one. Lateness is a fixed 5 ticks, so the target is 5 plus the
        // margin.
        for (u64 t = 0; t < 300; t++) view_clock_observe(clock, (f64)t + 5, t, t % c.other_every == 0 ? c.other : c.usual);
        EXPECT_DOUBLE_EQ(view_clock_margin(clock), c.margin) << c.what;
        EXPECT_NEAR(view_clock_target(clock), 5 + c.margin, 1e-9) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Rewind
// ---------------------------------------------------------------------------------------------

TEST(Rewind, BodyWhereTheThrowerSawItAndTheBound) {
    rewind_clear();
    // Player 7's feet are recorded at x equal to the tick for ticks 100 to 139.
    for (u64 t = 100; t < 140; t++) rewind_record(7, t, {(f32)t, 0, 0});
    Vector3 feet;
    // 130.5 lies between the records of 130 and 131, so the position comes back interpolated as
    // 130.5.
    ASSERT_TRUE(rewind_position(7, 130.5, &feet));
    EXPECT_FLOAT_EQ(feet.x, 130.5f);
    // Even the oldest recorded tick, 100, is refused. So is 140, which has no record after 139,
    // and so is a player never recorded.
    EXPECT_FALSE(rewind_position(7, 100, &feet)) << "older than the history";
    EXPECT_FALSE(rewind_position(7, 140, &feet)) << "not recorded yet";
    EXPECT_FALSE(rewind_position(8, 130, &feet)) << "unknown player";
    // At 64 ticks a second, the history reaches back at least a quarter of a second.
    EXPECT_GE(REWIND_HISTORY_TICKS / 64.0, 0.25);

    // Each snowball stores its view in ticks; 5.5 is within the bound and kept as is.
    rewind_set_snowball(0x10001, 139, 5.5);
    EXPECT_DOUBLE_EQ(rewind_snowball_ticks(0x10001), 5.5);
    rewind_set_snowball(0x10002, 139, 300) ; // a thrower on a very slow link
    EXPECT_DOUBLE_EQ(rewind_snowball_ticks(0x10002), REWIND_MAX_TICKS + REWIND_MAX_WAIT_TICKS);
    // A negative view rewinds nothing, and neither does a snowball id that was never set.
    rewind_set_snowball(0x10003, 139, -4);
    EXPECT_DOUBLE_EQ(rewind_snowball_ticks(0x10003), 0);
    EXPECT_DOUBLE_EQ(rewind_snowball_ticks(0x10004), 0) << "a snowball nobody described: no rewind";
    // Forgetting the player drops its history, so even tick 130 is unknown afterwards.
    rewind_forget_player(7);
    EXPECT_FALSE(rewind_position(7, 130, &feet));
    // The history is shared between tests, so it is cleared at both ends of this one.
    rewind_clear();
}

// Each case gives the view the thrower reported and how many ticks its input waited before the
// server heard it. A view within the bound stays. Above it, the cap is REWIND_MAX_TICKS plus the
// wait, with the wait itself capped at REWIND_MAX_WAIT_TICKS. A negative or infinite wait adds
// nothing, and a negative or NaN view gives 0.
TEST(Rewind, TheBoundCountsFromWhenTheServerHeardOfTheThrow) {
    struct Case {
        f64 view, waited, expected;
    } cases[] = {
        {5.5, 0, 5.5},                                          // within the bound
        {300, 0, REWIND_MAX_TICKS},                             // heard at its own tick
        {300, 3, REWIND_MAX_TICKS + 3},                         // its input waited 3 ticks
        {14, 3, 14},
        {300, 50, REWIND_MAX_TICKS + REWIND_MAX_WAIT_TICKS},    // running far ahead buys no more
        {300, -2, REWIND_MAX_TICKS},                            // heard late
        {-4, 3, 0},
        {NAN, 3, 0},
        {300, INFINITY, REWIND_MAX_TICKS},
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(rewind_bounded_view(c.view, c.waited), c.expected) << c.view << " " << c.waited;
}

// ---------------------------------------------------------------------------------------------
// Compact opponent states
// ---------------------------------------------------------------------------------------------

TEST(CompactStream, EveryFieldRoundTripsWithinItsQuantisation) {
    std::vector<Compact_State> states;
    // Twelve states spread each field over its range: ids 997 apart, positions with fractions, a
    // push on every third state, and a yaw running past ±360 to check wrapping.
    for (u16 i = 0; i < 12; i++) {
        Compact_State s;
        s.player_id = (u16)(1000 + i * 997);
        s.position = {-15.123f + i * 3.3331f, -69.99f + i * 0.7f, 1234.5678f - i * 111.1f};
        s.velocity = {9.99f - i, -80.3f + i * 7, 0.0123f * i};
        if (i % 3 == 0) s.external_velocity = {20.01f, 1.02f - i, -19.97f};
        s.yaw = -725.3f + i * 97.7f; // unwrapped, as the server keeps it
        s.pitch = -60 + i * 12.5f;
        states.push_back(s);
    }
    std::vector<Compact_State> decoded;
    u32 done = 0, records = 0;
    while (done < states.size()) {
        u8 payload[COMPACT_PAYLOAD_BYTES];
        // Encoding stops at what one payload holds and returns how many states, counted from done,
        // it took. The loop sends the rest in further records, each with its own tick.
        u32 n = compact_encode(777000 + records, states.data() + done, (u32)states.size() - done, payload);
        ASSERT_GT(n, 0u);
        u64 tick = 0;
        std::vector<Compact_State> part;
        // Decoding gives back the record's tick and exactly the states that went into it, in
        // order.
        ASSERT_TRUE(compact_decode(payload, &tick, part));
        EXPECT_EQ(tick, 777000u + records);
        ASSERT_EQ(part.size(), n);
        decoded.insert(decoded.end(), part.begin(), part.end());
        done += n;
        records++;
    }
    // Twelve states in at most three records means at least four a record.
    EXPECT_LE(records, 3u) << "four or five states a record";
    for (size_t i = 0; i < states.size(); i++) {
        const Compact_State &a = states[i], &b = decoded[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(a.player_id, b.player_id);
        for (int k = 0; k < 3; k++) {
            // Each of the three components of position, velocity and push must come back within
            // its quantisation step, with 1 % slack for float rounding.
            EXPECT_LE(std::fabs((&a.position.x)[k] - (&b.position.x)[k]), COMPACT_POSITION_ERROR * 1.01f);
            EXPECT_LE(std::fabs((&a.velocity.x)[k] - (&b.velocity.x)[k]), COMPACT_VELOCITY_ERROR * 1.01f);
            EXPECT_LE(std::fabs((&a.external_velocity.x)[k] - (&b.external_velocity.x)[k]), COMPACT_VELOCITY_ERROR * 1.01f);
        }
        // remainder wraps the difference into ±180 degrees, so an unwrapped yaw and its decoded
        // value in [0, 360) compare as the same direction.
        f32 yaw_error = std::fabs(std::remainder(a.yaw - b.yaw, 360.0f));
        EXPECT_LE(yaw_error, COMPACT_YAW_ERROR * 1.01f);
        EXPECT_GE(b.yaw, 0);
        EXPECT_LT(b.yaw, 360);
        EXPECT_LE(std::fabs(a.pitch - b.pitch), COMPACT_PITCH_ERROR * 1.01f);
    }
}

TEST(CompactStream, DamagedRecordsAreRefusedWithALoggedError) {
    Compact_State s;
    s.player_id = 3;
    s.position = {1, 2, 3};
    u8 good[COMPACT_PAYLOAD_BYTES];
    ASSERT_EQ(compact_encode(5, &s, 1, good), 1u);
    // As the offsets here use it, the state count sits at byte 8, states start at byte 9 and take
    // 28 bytes each without a push, and byte 2 of a state holds its flags. Each case breaks one of
    // these.
    struct Case {
        const char *name;
        void (*damage)(u8 *payload);
    } cases[] = {
        {"count past the end", [](u8 *p) { p[8] = 200; }},
        {"unknown flag bits", [](u8 *p) { p[9 + 2] = 0x80; }},
        {"a push that is cut off", [](u8 *p) {
             p[8] = 4;
             for (int i = 0; i < 4; i++) p[9 + i * 28 + 2] = 1; // each claims a push: the 4th ends at byte 121
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u8 payload[COMPACT_PAYLOAD_BYTES];
        memcpy(payload, good, sizeof(payload));
        c.damage(payload);
        // Logging is captured per case. Each refusal must log exactly one error, and the hook is
        // removed before the next case.
        start_log_capture();
        u64 tick = 0;
        std::vector<Compact_State> out;
        EXPECT_FALSE(compact_decode(payload, &tick, out));
        // A refused record yields no states at all, not even the ones before the damage.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(captured_log().errors.size(), 1u);
        log_set_test_hook(nullptr);
    }
    // Non-finite values never leave an encoder.
    s.position.x = NAN;
    s.velocity.y = INFINITY;
    u8 payload[COMPACT_PAYLOAD_BYTES];
    // A NaN position and an infinite velocity are encoded without complaint, and decoding yields
    // finite numbers in their place.
    compact_encode(5, &s, 1, payload);
    u64 tick = 0;
    std::vector<Compact_State> out;
    ASSERT_TRUE(compact_decode(payload, &tick, out));
    EXPECT_TRUE(std::isfinite(out[0].position.x) && std::isfinite(out[0].velocity.y));
}
