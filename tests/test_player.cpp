// The first-person player: the movement step against its numbers, determinism over recorded
// inputs, the tick's throw cadence, spawn points and the clip choice.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/app_state.h"
#include "core/log.h"
#include "game/player.h"
#include "game/snowball.h"
#include "world/entity.h"
#include "world/level.h"
#include "world/brush.h"
#include "world/raycast.h"

namespace {

// Collects the text of every warning or error logged while a test runs. SetUp clears it, so a
// count taken in a test covers only that test.
std::vector<std::string> warnings;
// Installed through log_set_test_hook. It keeps a message only when its common_flags has the
// LOG_WARNING or LOG_ERROR bit set, and drops every other level.
void capture_warning(std::string_view text, const Log_Info &info) {
    if (info.common_flags & (LOG_WARNING | LOG_ERROR)) warnings.emplace_back(text);
}

// The player module, the entity store and the app state are shared globals. Each test therefore
// starts as a server at tick 0, with no spawn data, no forced random draws and no entities, and
// TearDown puts back only the two app fields that SetUp changed.
struct Player_Test : ::testing::Test {
    void SetUp() override {
        log_set_console_enabled(false);
        log_set_test_hook(capture_warning);
        warnings.clear();
        clear_entity_store();
        // A lambda left here by an earlier test would otherwise keep forcing every random draw.
        random_unit_override = nullptr;
        // Spawn points and the respawn position live in player_module across tests, so they are
        // emptied here.
        player_module.spawn_positions.clear();
        player_module.spawn_positions_filled = false;
        player_module.respawn_position = {};
        // Taken before the two fields below are overwritten, so TearDown can restore them.
        saved_app = app_copy();
        app.is_server = true;
        app.current_tick = 0;
    }
    void TearDown() override {
        free_level_memory();
        clear_entity_store();
        random_unit_override = nullptr;
        app.is_server = saved_app.is_server;
        app.current_tick = saved_app.current_tick;
        // Debug messages are cleared rather than restored; SetUp never saved them.
        app.debug_messages.clear();
        log_set_test_hook(nullptr);
        log_set_console_enabled(true);
    }
    // Holds only the app fields this fixture overwrites.
    struct Saved {
        bool is_server;
        u64 current_tick;
    } saved_app;
    static Saved app_copy() { return {app.is_server, app.current_tick}; }

    // An axis-aligned box brush covering [min, min + size] in every axis.
    void add_box(Vector3 min, f32 size, Quaternion rotation = {}) {
        // The brush refers to its transform through an entity reference, so the transform is
        // created first and the brush is linked to it.
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = min;
        get_entity(t)->rotation = rotation;
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(size);
    }
    // A floor whose top is at y = 0 over x, z in [-50, 50].
    void add_floor() { add_box({-50, -100, -50}, 100); }

    // Builds a server-role player with no state pointer. Pending creations are applied so the new
    // entity can be reached with get_entity. Brushes are prepared for collision here, so only
    // boxes added before this call take part in the player's collision.
    Entity_Reference<Player_1st_Person> add_player(Vector3 position) {
        auto ref = spawn_player(position, nullptr, Network_Role::Server);
        apply_pending_creations();
        prepare_brushes_for_collision();
        return ref;
    }
    // Both accessors dereference the looked-up entity without a null check. transform follows the
    // player's own transform reference.
    Player_1st_Person &player(Entity_Reference<Player_1st_Person> r) { return *get_entity(r); }
    Transform &transform(Entity_Reference<Player_1st_Person> r) { return *get_entity(get_entity(r)->transform); }
};

// The tick is left at its default; the tests that care about ticks set it themselves.
Player_Input input_with(Player_Input_Flags flags, Vector2 delta_view = {}) {
    Player_Input in;
    in.flags = flags;
    in.delta_view = delta_view;
    return in;
}

using F = Player_Input_Flags;

} // namespace

// Pins the byte layout of the input record: tick at 0, flags at 8, delta_view at 12, 24 bytes in
// all.
TEST(Player_Input_Record, HasTheWireLayout) {
    EXPECT_EQ(sizeof(Player_Input), 24u);
    EXPECT_EQ(offsetof(Player_Input, tick), 0u);
    EXPECT_EQ(offsetof(Player_Input, flags), 8u);
    EXPECT_EQ(offsetof(Player_Input, delta_view), 12u);
    // The six flags together fill exactly the low six bits, 63.
    EXPECT_EQ((u8)(F::Jump | F::Left | F::Right | F::Forward | F::Back | F::Throw), 63);
}

// In the shown cases, Left gives movement x +1, Right gives x -1, Forward gives z +1 and Back
// gives z -1, and opposite keys cancel. delta_view.x drives pitch and delta_view.y drives yaw.
TEST_F(Player_Test, OpposingKeysCancelAndLookLimitsHold) {
    add_floor();
    auto p = add_player({0, 0.1f, 0});
    struct Case {
        Player_Input_Flags flags;
        Vector3 movement;
    } cases[] = {
        {F::Left | F::Right, {0, 0, 0}},   {F::Forward | F::Back, {0, 0, 0}}, {F::Left, {1, 0, 0}},
        {F::Right | F::Forward, {-1, 0, 1}}, {F::Back, {0, 0, -1}},
    };
    for (const Case &c : cases) {
        simulate_player(player(p), transform(p), input_with(c.flags));
        EXPECT_EQ(player(p).movement, c.movement) << (int)c.flags;
    }
    // Pitch is clamped to [-60, 80]. +500 stops at 80, and 80 - 500 = -420 then stops at -60.
    simulate_player(player(p), transform(p), input_with(F::None, {500, 0}));
    EXPECT_EQ(player(p).pitch, 80);
    simulate_player(player(p), transform(p), input_with(F::None, {-500, 0}));
    EXPECT_EQ(player(p).pitch, -60);
    // Five turns of 100 leave yaw at 500, not 140, so yaw is neither clamped nor wrapped.
    for (int i = 0; i < 5; i++) simulate_player(player(p), transform(p), input_with(F::None, {0, 100}));
    EXPECT_EQ(player(p).yaw, 500); // not wrapped
}

// With no floor, each tick subtracts PLAYER_GRAVITY_PER_TICK from velocity.y and moves the player
// by velocity/64. The first tick that would end below y = -70 instead puts the player at
// respawn_position with zero velocity.
TEST_F(Player_Test, WithoutFloorFallsAtGravityAndRespawnsBelowMinusSeventy) {
    auto p = add_player({3, 0, 4});
    player_module.respawn_position = {1, 2, 3};
    f32 expected_velocity = 0;
    int ticks = 0;
    for (;; ticks++) {
        Vector3 before = transform(p).position;
        simulate_player(player(p), transform(p), input_with(F::None));
        expected_velocity -= PLAYER_GRAVITY_PER_TICK;
        EXPECT_FALSE(player(p).is_near_floor);
        // A fall from y = 0 only goes down, so reaching exactly {1, 2, 3} can only mean a respawn.
        if (transform(p).position == Vector3{1, 2, 3}) {
            EXPECT_LT(before.y + expected_velocity / 64, -70); // the first tick that ends below
            EXPECT_EQ(player(p).velocity, Vector3{});
            break;
        }
        ASSERT_FLOAT_EQ(player(p).velocity.y, expected_velocity);
        // The player is never seen below -70, because the respawn happens within the same tick.
        ASSERT_GE(transform(p).position.y, -70);
        // Stops the loop if the respawn never comes.
        ASSERT_LT(ticks, 10000);
    }
    // Falling 70 units takes more than 100 ticks, which bounds how strong gravity can be.
    EXPECT_GT(ticks, 100);
}

TEST_F(Player_Test, StandingStaysAtFloorPlusOneTenthAndJumpLeavesIt) {
    add_floor();
    auto p = add_player({0, 0.05f, 0});
    for (int i = 0; i < 10; i++) simulate_player(player(p), transform(p), input_with(F::None));
    EXPECT_TRUE(player(p).is_near_floor);
    EXPECT_FLOAT_EQ(transform(p).position.y, 0.1f);
    EXPECT_EQ(player(p).velocity.y, 0);

    simulate_player(player(p), transform(p), input_with(F::Jump));
    EXPECT_EQ(player(p).velocity.y, 8);
    EXPECT_FLOAT_EQ(transform(p).position.y, 0.1f + 0.2f + 8.0f / 64);
    // One tick after the jump the probe no longer finds the floor, and gravity has been subtracted
    // once.
    simulate_player(player(p), transform(p), input_with(F::None));
    EXPECT_FALSE(player(p).is_near_floor);
    EXPECT_FLOAT_EQ(player(p).velocity.y, 8 - PLAYER_GRAVITY_PER_TICK);
}

TEST_F(Player_Test, FloorProbeIgnoresFarSurfacesAndFacesThatAreNotFloors) {
    // Feet 0.35 above the floor: the top face is within the ray but too far from the feet.
    add_floor();
    auto high = add_player({0, 0.35f, 0});
    simulate_player(player(high), transform(high), input_with(F::None));
    EXPECT_FALSE(player(high).is_near_floor);
    // Feet 0.25 above: close enough.
    auto near = add_player({5, 0.25f, 5});
    simulate_player(player(near), transform(near), input_with(F::None));
    EXPECT_TRUE(player(near).is_near_floor);
    // Inside a block, the ray meets its underside (normal facing up into it): not a floor.
    free_level_memory();
    clear_entity_store();
    add_box({-5, -0.2f, -5}, 10);
    auto under = add_player({0, 0, 0});
    simulate_player(player(under), transform(under), input_with(F::None));
    EXPECT_FALSE(player(under).is_near_floor);
}

// Forward with Left at yaw 30 moves diagonally. Over 200 ticks the horizontal speed never exceeds
// max_speed, allowing 1e-4 for rounding.
TEST_F(Player_Test, HorizontalSpeedIsLimitedButKnockBackAddsOnTop) {
    add_floor();
    auto p = add_player({0, 0.1f, 0});
    player(p).yaw = 30;
    for (int i = 0; i < 200; i++) {
        simulate_player(player(p), transform(p), input_with(F::Forward | F::Left));
        Vector3 v = player(p).velocity;
        ASSERT_LE(std::sqrt(v.x * v.x + v.z * v.z), player(p).max_speed + 1e-4f);
    }
    // External velocity moves the player beyond the limit and decays by 5 % a tick.
    Vector3 before = transform(p).position;
    // With 64 units per second of external velocity, one tick moves the player at least 64/64 = 1
    // unit. The external velocity then decays to 64 × 0.95 = 60.8.
    player(p).external_velocity = {64, 0, 0};
    simulate_player(player(p), transform(p), input_with(F::None));
    EXPECT_GT(transform(p).position.x - before.x, 1.0f);
    EXPECT_FLOAT_EQ(player(p).external_velocity.x, 64 * 0.95f);
}

// The wall box spans x from -5 to 5 and z from 2 to 12. Walking forward for 200 ticks stops the
// player short of z = 2 but less than 0.5 before it.
TEST_F(Player_Test, WallStopsTheMovementIntoIt) {
    add_floor();
    add_box({-5, 0, 2}, 10); // a wall whose near face is z = 2
    auto p = add_player({0, 0.1f, 0});
    for (int i = 0; i < 200; i++) simulate_player(player(p), transform(p), input_with(F::Forward));
    EXPECT_LT(transform(p).position.z, 2.0f);
    EXPECT_GT(transform(p).position.z, 1.5f);
}

// Prediction and replay rely on this: the same inputs on the same world give the same bits.
TEST_F(Player_Test, SameInputsGiveBitIdenticalResults) {
    // A wall, a tilted box and a one-unit step give the random walk several kinds of surface to
    // collide with.
    add_floor();
    add_box({-5, 0, 6}, 10);                                            // wall
    add_box({4, -3, -4}, 4, normalize(Quaternion{0.2f, 0, 0.1f, 1})); // tilted slope
    add_box({-20, 0, -20}, 1);                                          // a step
    auto p = add_player({0, 0.1f, 0});

    // The fixed seed makes the recorded inputs the same on every run. The mask & 31 keeps the low
    // five bits, so the flag in the sixth bit is never set.
    std::mt19937 rng(1234);
    std::vector<Player_Input> recorded;
    for (u64 tick = 0; tick < 600; tick++) {
        Player_Input in;
        in.tick = tick;
        in.flags = (Player_Input_Flags)(rng() & 31);
        // rng() % 200 - 100 lies in [-100, 99], so delta_view.x lies in [-5, 4.95] and
        // delta_view.y in [-30, 29.7].
        in.delta_view = {(f32)((int)(rng() % 200) - 100) * 0.05f, (f32)((int)(rng() % 200) - 100) * 0.3f};
        recorded.push_back(in);
    }
    // run takes the player and transform by value, so every run starts from these copies and the
    // fixture's own entity is left untouched.
    const Player_1st_Person start = player(p);
    const Transform start_transform = transform(p);

    auto run = [&](size_t from, Player_1st_Person pl, Transform t) {
        for (size_t i = from; i < recorded.size(); i++) simulate_player(pl, t, recorded[i]);
        return std::make_pair(pl, t);
    };
    auto first = run(0, start, start_transform);
    auto second = run(0, start, start_transform);
    // memcmp compares raw bytes, which demands bit-identical results, including padding, rather
    // than float equality.
    EXPECT_EQ(memcmp(&first.first, &second.first, sizeof(Player_1st_Person)), 0);
    EXPECT_EQ(memcmp(&first.second, &second.second, sizeof(Transform)), 0);

    // Replay from a state taken halfway, as reconciliation does, reaches the same end.
    Player_1st_Person half = start;
    Transform half_transform = start_transform;
    // A separate copy is advanced through the first 300 inputs, then run(300) plays the last 300.
    for (size_t i = 0; i < 300; i++) simulate_player(half, half_transform, recorded[i]);
    auto replayed = run(300, half, half_transform);
    EXPECT_EQ(memcmp(&replayed.first, &first.first, sizeof(Player_1st_Person)), 0);
    EXPECT_EQ(memcmp(&replayed.second, &first.second, sizeof(Transform)), 0);
    // Makes sure the equal results are not equal merely because nothing moved.
    EXPECT_NE(first.second.position, start_transform.position); // it did move
}

// Each case runs 64 forward-and-jump ticks on the same player. Cases marked refused must leave yaw
// unchanged. Either way, position, velocities, direction, yaw, pitch and rotation.w must stay
// finite.
TEST_F(Player_Test, TheStepStaysFiniteWhateverTheViewChange) {
    add_floor();
    auto p = add_player({0, 0.1f, 0});
    struct Case {
        Vector2 view;
        bool refused;
    } cases[] = {
        {{0, 3.4e38f}, true},        {{3.4e38f, 3.4e38f}, true}, {{-3.4e38f, 0}, true}, {{NAN, 0}, true},
        {{0, INFINITY}, true},       {{0, -INFINITY}, true},    {{0, PLAYER_MAX_VIEW_CHANGE}, false},
        {{-PLAYER_MAX_VIEW_CHANGE, -PLAYER_MAX_VIEW_CHANGE}, false},
    };
    for (const Case &c : cases) {
        // Taken afresh for each case, since the cases share one player and earlier ticks carry
        // over.
        f32 yaw = player(p).yaw;
        for (int i = 0; i < 64; i++) {
            simulate_player(player(p), transform(p), input_with(F::Forward | F::Jump, c.view));
            if (c.refused) {
                ASSERT_EQ(player(p).yaw, yaw) << c.view.x << ", " << c.view.y;
            }
        }
        const Player_1st_Person &q = player(p);
        const Vector3 values[] = {transform(p).position, q.velocity, q.direction, q.external_velocity};
        for (Vector3 v : values) EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
        EXPECT_TRUE(std::isfinite(q.yaw) && std::isfinite(q.pitch));
        EXPECT_TRUE(std::isfinite(transform(p).rotation.w));
    }
}

// Throws at 100, 116 and 132, each 16 ticks after the last one, succeed. Throws at 110 (10 after),
// 117 (1 after) and 131 (15 after) do not.
TEST_F(Player_Test, ThrowsAtMostEverySixteenTicks) {
    int announced = 0;
    add_floor();
    // Its address is passed as the spawn's state argument. The test never reads it.
    int fake_state = 0;
    auto ref = spawn_player({0, 0.1f, 0}, &fake_state, Network_Role::Server);
    apply_pending_creations();
    prepare_brushes_for_collision();

    struct Step {
        u64 tick;
        bool thrown;
    } steps[] = {{100, true}, {110, false}, {116, true}, {117, false}, {131, false}, {132, true}};
    // last_snowball_id goes up by one with each throw, so the expected value runs 1, 2, 3.
    u16 expected_counter = 0;
    for (const Step &s : steps) {
        app.current_tick = s.tick;
        Player_Input next = input_with(F::Throw);
        next.tick = s.tick;
        Player_Tick_Events events = step_player(player(ref), transform(ref), next);
        EXPECT_EQ(events.threw, s.thrown) << s.tick;
        announced += events.threw;
        if (s.thrown) expected_counter++;
        EXPECT_EQ(player(ref).last_snowball_id, expected_counter) << s.tick;
    }
    EXPECT_EQ(announced, 3);
    EXPECT_EQ(player(ref).last_throw_tick, 132u);
    // The snowballs are waiting as creations, entered in the table by id.
    EXPECT_FALSE(is_null(find_snowball(2)));
    apply_pending_creations();
    EXPECT_EQ(entities_of_type<Snow_Ball>().size(), 3u);
}

// As a client, a player with the Client role does not throw on Throw input at tick 100. Its
// counter stays 0, and no snowball is created even after pending creations are applied.
TEST_F(Player_Test, OpponentsOnAClientDoNotThrowThemselves) {
    app.is_server = false;
    int fake_state = 0;
    auto ref = spawn_player({0, 0, 0}, &fake_state, Network_Role::Client);
    apply_pending_creations();
    app.current_tick = 100;
    EXPECT_FALSE(step_player(player(ref), transform(ref), input_with(F::Throw)).threw);
    EXPECT_EQ(player(ref).last_snowball_id, 0);
    apply_pending_creations();
    EXPECT_TRUE(entities_of_type<Snow_Ball>().empty());
}

// With no spawn point, the origin is returned and exactly one warning is captured. With one point
// at {4, 5, 6}, collected by begin_player_game_run, both ends of the random range, 1.0 and 0.0,
// choose it. Spawning a player at {7, 8, 9} makes that the respawn position.
TEST_F(Player_Test, SpawnPointChoice) {
    // No spawn point: the origin, with a warning.
    EXPECT_EQ(pick_spawn_position(), Vector3{});
    EXPECT_EQ(warnings.size(), 1u);

    auto t = create_entity<Transform>();
    get_entity(t)->position = {4, 5, 6};
    get_entity(create_entity<Player_Spawn_Point>())->transform = t;
    apply_pending_creations();
    begin_player_game_run();
    random_unit_override = [] { return 1.0f; };
    EXPECT_EQ(pick_spawn_position(), (Vector3{4, 5, 6}));
    random_unit_override = [] { return 0.0f; };
    EXPECT_EQ(pick_spawn_position(), (Vector3{4, 5, 6}));

    auto spawned = spawn_player({7, 8, 9}, nullptr, Network_Role::Server);
    apply_pending_creations();
    EXPECT_EQ(player_module.respawn_position, (Vector3{7, 8, 9}));
    EXPECT_EQ(transform(spawned).position, (Vector3{7, 8, 9}));
}

// Over 2000 draws, each choice lies in [0, 5] and differs from both of the two before it. The
// history starts at 0, 0, matching what begin_player_game_run sets.
TEST_F(Player_Test, FootstepChoiceNeverRepeatsEitherOfTheLastTwo) {
    begin_player_game_run();
    s32 previous[2] = {0, 0};
    for (int i = 0; i < 2000; i++) {
        s32 c = random_footstep_choice();
        ASSERT_NE(c, previous[0]);
        ASSERT_NE(c, previous[1]);
        ASSERT_GE(c, 0);
        ASSERT_LE(c, 5);
        previous[0] = previous[1];
        previous[1] = c;
    }
    // u = 1 gives 5, which counts as its own number although it plays clip "01".
    static f32 sequence[] = {1.0f, 1.0f, 0.0f, 0.5f};
    static int at;
    // The statics outlive the test, so the position is reset before use.
    at = 0;
    random_unit_override = [] { return sequence[at++ % 4]; };
    begin_player_game_run(); // history 0, 0
    EXPECT_EQ(random_footstep_choice(), 5);
    EXPECT_EQ(random_footstep_choice(), 2); // 5 twice, then 0 (in the history), then 2
}

// Eye x is interpolated from 0 to 1 at 0.25, giving 0.25. Eye y is the position's y plus 1.6 plus
// a head bob of 0.06·sin(17.5·t) at t = 10. The first update after begin_player_game_run plays a
// footstep. The next is held back at 0.37 s and played at 0.39 s, past the 0.38 s interval.
TEST_F(Player_Test, FirstPersonViewInterpolatesBobsAndStepsFaster) {
    add_floor();
    auto p = add_player({0, 0.1f, 0});
    player(p).is_controlled_by_this_instance = true;
    player(p).interpolation_frame.position = {0, 0.1f, 0};
    transform(p).position = {1, 0.1f, 0};
    player(p).is_near_floor = true;
    // Both the current and the interpolation-frame velocity are set to 10, so the view sees a
    // steady speed.
    player(p).velocity = player(p).interpolation_frame.velocity = {10, 0, 0};
    begin_player_game_run();
    app.total_time = 10;
    update_first_person_view(player(p), transform(p), 0.25f);
    EXPECT_FLOAT_EQ(first_person_view.position.x, 0.25f);
    EXPECT_FLOAT_EQ(first_person_view.eye.y, 0.1f + 1.6f + first_person_view.head_bob);
    EXPECT_NEAR(first_person_view.head_bob, 0.06f * sinf(17.5f * 10), 1e-6);
    EXPECT_TRUE(first_person_view.footstep_played);
    // At full speed a step is due every 0.38 s.
    app.total_time = 10.37f;
    update_first_person_view(player(p), transform(p), 0.25f);
    EXPECT_FALSE(first_person_view.footstep_played);
    app.total_time = 10.39f;
    update_first_person_view(player(p), transform(p), 0.25f);
    EXPECT_TRUE(first_person_view.footstep_played);
}

// W maps to Forward and A to Left. Space flagged only This_Frame, with a press and release in the
// event list, still yields Jump. Mouse y feeds delta_view.x and mouse x feeds delta_view.y, both
// negated and scaled by 50000/64 = 781.25: -0.25 gives -195.3125 and 0.5 gives -390.625.
TEST(Player_Input_Sampling, KeysMouseAndQuickTaps) {
    // No fixture guards the global input, so it is saved here and restored at the end.
    Input_State saved = input;
    input = Input_State{};
    input.keyboard.key['W'] = Pressed;
    input.keyboard.key['A'] = Pressed | This_Frame;
    input.keyboard.key[Key_Space] = This_Frame; // pressed and released within this update
    Input_Event down;
    down.type = Input_Event::Key;
    down.key = {Key_Space, Key_Event_Pressed};
    Input_Event up = down;
    up.key.flags = 0;
    input.events = {down, up};
    input.mouse.delta = {0.5f, -0.25f};
    Player_Input in = sample_player_input(77);
    EXPECT_EQ(in.tick, 77u);
    EXPECT_EQ(in.flags, F::Forward | F::Left | F::Jump);
    EXPECT_FLOAT_EQ(in.delta_view.x, -0.25f * 50000 / 64);
    EXPECT_FLOAT_EQ(in.delta_view.y, -0.5f * 50000 / 64);
    // Held since an earlier update: no new jump, no throw.
    input.events.clear();
    input.keyboard.key[Key_Space] = Pressed;
    input.mouse.buttons[0] = Pressed;
    // A key or button that is Pressed without This_Frame adds nothing new. Only Pressed |
    // This_Frame on the button sets Throw.
    EXPECT_EQ(sample_player_input(78).flags, F::Forward | F::Left);
    input.mouse.buttons[0] = Pressed | This_Frame;
    EXPECT_TRUE(has_flag(sample_player_input(79).flags, F::Throw));
    input = saved;
}
