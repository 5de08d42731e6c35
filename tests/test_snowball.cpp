// Snowballs: ballistics against the numbers, hits on player bodies and brushes, side effects
// that replay must not have, and reconciliation with an authorised state.
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/log.h"
#include "game/player.h"
#include "game/rewind.h"
#include "game/snowball.h"
#include "net/session.h"
#include "world/entity.h"
#include "world/level.h"
#include "world/brush.h"
#include "world/raycast.h"

namespace {

int sounds;

struct Snowball_Test : ::testing::Test {
    bool saved_is_server = true;
    u64 saved_tick = 0;
    void SetUp() override {
        log_set_console_enabled(false);
        clear_entity_store();
        clear_snowball_table();
        sounds = 0;
        hits.clear();
        saved_is_server = app.is_server;
        saved_tick = app.current_tick;
        app.is_server = true;
        // The impact plays footstep "01": give it a handle so a played sound is seen.
        register_asset_name("audio/footsteps/snow/01.opus", {Asset_Type::Audio_Clip, 0, 0});
    }
    void TearDown() override {
        free_level_memory();
        clear_entity_store();
        app.is_server = saved_is_server;
        app.current_tick = saved_tick;
        log_set_console_enabled(true);
    }
    void add_box(Vector3 min, f32 size) {
        auto t = create_entity<Transform>();
        auto b = create_entity<Brush_Entity>();
        get_entity(t)->position = min;
        get_entity(b)->transform = t;
        get_entity(b)->brush = make_box_brush(size);
        apply_pending_creations();
        prepare_brushes_for_collision();
    }
    Entity_Reference<Snow_Ball> throw_ball(u16 thrower, Vector3 position, Vector3 velocity) {
        auto ref = spawn_snowball(thrower, 7, {}, position, velocity);
        apply_pending_creations();
        return ref;
    }
    Entity_Reference<Player_1st_Person> add_player(Vector3 position) {
        auto ref = spawn_player(position, nullptr, Network_Role::Server);
        apply_pending_creations();
        return ref;
    }
    static std::vector<Generic_Entity_Reference> doomed_of(Entity_Reference<Snow_Ball> ref) {
        return {ref, get_entity(ref)->transform};
    }
    // One tick; the impacts and hits it reports are counted as the session would sound and
    // announce them.
    std::vector<Snowball_Hit> hits;
    void tick(Entity_Reference<Snow_Ball> ref, bool replay = false) {
        Snow_Ball *s = get_entity(ref);
        ASSERT_NE(s, nullptr);
        Snowball_Tick_Events events = update_snowball(*s, *get_entity(s->transform), doomed_of(ref), replay);
        if (events.impact) {
            sounds++;
            EXPECT_TRUE(is_set(snowball_impact_sound(events.impact_position).clip));
        }
        hits.insert(hits.end(), events.hits.begin(), events.hits.end());
    }
    Vector3 position(Entity_Reference<Snow_Ball> ref) { return get_entity(get_entity(ref)->transform)->position; }
};

} // namespace

TEST_F(Snowball_Test, SpawnFillsTheRecordAndTheId) {
    auto ref = spawn_snowball(3, 0x12345, {}, {1, 2, 3}, {4, 5, 6});
    Snow_Ball *s = get_entity(ref);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->snowball_id, (3u << 16) | 0x2345u); // the counter is taken as 16 bits
    EXPECT_EQ(s->thrown_by_player_id, 3);
    EXPECT_EQ(s->velocity, (Vector3{4, 5, 6}));
    EXPECT_EQ(s->spawn_velocity, (Vector3{4, 5, 6}));
    EXPECT_EQ(s->spawn_position, (Vector3{1, 2, 3}));
    EXPECT_TRUE(s->is_pending_server_authorization);
    EXPECT_EQ(get_entity(s->transform)->position, (Vector3{1, 2, 3}));
}

TEST_F(Snowball_Test, HorizontalThrowFallsByTheGravitySeries) {
    auto ref = throw_ball(1, {0, 10, 0}, {20, 0, 0});
    tick(ref);
    EXPECT_EQ(position(ref).y, 10); // the first tick uses the thrown velocity
    tick(ref);
    EXPECT_NEAR(10 - position(ref).y, 0.153125f / 64, 1e-6);
    tick(ref);
    EXPECT_NEAR(10 - position(ref).y, 3 * 0.153125f / 64, 1e-6);
    for (int i = 3; i < 64; i++) tick(ref);
    EXPECT_NEAR(10 - position(ref).y, 0.153125 * 63 / 2, 1e-3); // about 4.82
    EXPECT_NEAR(position(ref).x, 20, 1e-4);
    EXPECT_EQ(sounds, 0);
}

TEST_F(Snowball_Test, HitsKnockBackOthersButNeverTheThrower) {
    // Player ids come from the server.
    int fake_state = 0;
    auto thrower = spawn_player({0, 0, 0.1f}, &fake_state, Network_Role::Server, 1);
    auto target = spawn_player({0, 0, 0.2f}, &fake_state, Network_Role::Server, 2);
    auto behind = spawn_player({0, 0, -5}, &fake_state, Network_Role::Server, 3); // on the line, passed already
    apply_pending_creations();

    auto ball = throw_ball(1, {0, 1, -0.55f}, {0, 0, 6.4f}); // reaches z = -0.45 after one tick
    tick(ball);
    EXPECT_EQ(get_entity(thrower)->external_velocity, Vector3{});
    EXPECT_EQ(get_entity(behind)->external_velocity, Vector3{});
    Vector3 push = get_entity(target)->external_velocity;
    EXPECT_NEAR(push.z, 20, 0.01);
    EXPECT_NEAR(push.y, 1 + 20 * (-0.153125f / 6.4f), 0.01); // along the falling direction, plus lift
    EXPECT_EQ(get_entity(ball), nullptr);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].throw_player_id, 1);
    EXPECT_EQ(hits[0].hit_player_id, 2);
    EXPECT_EQ(sounds, 0); // no brush near
}

TEST_F(Snowball_Test, TheServerTestsTheBodyWhereTheThrowerSawItWithinTheBound) {
    // The target stood on the snowball's line until some tick and has been 5 units aside since.
    int fake_state = 0;
    spawn_player({0, 0, -10}, &fake_state, Network_Role::Server, 1);
    auto target = spawn_player({5, 0, 0}, &fake_state, Network_Role::Server, 2);
    apply_pending_creations();
    app.current_tick = 1000;
    struct Case {
        u64 on_line_until;
        f64 view_ticks;   // how far behind the thrower's screen showed the target
        f64 waited_ticks; // how long before its tick the server heard of the throw
        bool hit;
    } cases[] = {
        {988, 0, 0, false},  // nothing told: the body where it is now, aside
        {988, 12, 0, true},  // seen on the line (tick 988): the hit counts
        {986, 14, 0, false}, // seen on the line at 986, but 14 ticks is past the bound: 987.2 is aside
        {986, 14, 2, true},  // heard 2 ticks ahead: 14 ticks is within the bound from then
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.view_ticks);
        rewind_clear();
        for (u64 t = 980; t < 1000; t++) rewind_record(2, t, {t <= c.on_line_until ? 0.0f : 5.0f, 0, 0});
        get_entity(target)->external_velocity = {};
        hits.clear();
        auto ball = throw_ball(1, {0, 1, -0.55f}, {0, 0, 6.4f}); // inside the body's z after one tick
        rewind_set_snowball(get_entity(ball)->snowball_id, 1000, rewind_bounded_view(c.view_ticks, c.waited_ticks));
        tick(ball);
        EXPECT_EQ(hits.size(), c.hit ? 1u : 0u);
        // The push acts on the player where it is now.
        EXPECT_EQ(get_entity(target)->external_velocity.z > 10, c.hit);
        if (get_entity(ball)) destroy_entities(doomed_of(ball));
    }
    rewind_clear();
}

TEST_F(Snowball_Test, HitNextToAWallPushesAndSoundsOnce) {
    add_box({-5, 0, 0.45f}, 10); // wall face at z = 0.45, the ball ends its tick inside the body
    auto target = add_player({0, 0, 0});
    auto ball = throw_ball(9, {0, 1, 0.2f}, {0, 0, 6.4f});
    tick(ball);
    EXPECT_NEAR(get_entity(target)->external_velocity.z, 20, 0.01);
    EXPECT_EQ(sounds, 1);
    EXPECT_EQ(get_entity(ball), nullptr);
}

TEST_F(Snowball_Test, ReplayHasNoSideEffects) {
    add_box({-5, 0, 0.45f}, 10);
    auto target = add_player({0, 0, 0});
    auto ball = throw_ball(9, {0, 1, 0.2f}, {0, 0, 6.4f});
    tick(ball, true);
    EXPECT_EQ(get_entity(target)->external_velocity, Vector3{});
    EXPECT_EQ(sounds, 0);
    EXPECT_NE(get_entity(ball), nullptr);
    EXPECT_FLOAT_EQ(position(ball).z, 0.3f); // it still moved
}

TEST_F(Snowball_Test, FallingPastTheKillHeightIsDestroyedSilently) {
    auto ball = throw_ball(1, {0, -99.99f, 0}, {0, -10, 0});
    Generic_Entity_Reference transform = get_entity(ball)->transform;
    tick(ball);
    EXPECT_EQ(get_entity(ball), nullptr);
    EXPECT_EQ(get_entity_storage(transform), nullptr); // its transform goes with it
    EXPECT_EQ(sounds, 0);
}

TEST_F(Snowball_Test, EntityTickRunsSnowballsAndReconcilesAuthorisedOnesOnAClient) {
    app.is_server = false;
    app.current_tick = 110;
    auto ball = throw_ball(4, {0, 50, 0}, {10, 0, 0});
    Snow_Ball &s = *get_entity(ball);
    // Authorised at tick 100 from a different place: replayed 10 ticks from there.
    s.is_pending_server_authorization = false;
    s.authorized_state.tick = 100;
    s.authorized_state.position = {5, 50, 0};
    s.authorized_state.velocity = {10, 0, 0};
    session_tick({});
    Snow_Ball &after = *get_entity(ball);
    EXPECT_TRUE(after.is_state_reconciled);
    EXPECT_NEAR(position(ball).x, 5 + 10 * 10.0f / 64, 1e-4);
    EXPECT_NEAR(after.velocity.y, -10 * 0.153125f, 1e-4);

    // Once reconciled nothing changes until a newer state clears the flag; an agreeing state
    // changes nothing either.
    Vector3 live = position(ball);
    session_tick({});
    EXPECT_NEAR(position(ball).x, live.x + 10.0f / 64, 1e-5);
    get_entity(ball)->authorized_state.tick = app.current_tick;
    get_entity(ball)->authorized_state.position = position(ball);
    get_entity(ball)->authorized_state.velocity = get_entity(ball)->velocity;
    get_entity(ball)->is_state_reconciled = false;
    Vector3 before = position(ball);
    app.current_tick += 1;
    session_tick({});
    EXPECT_TRUE(get_entity(ball)->is_state_reconciled);
    EXPECT_NEAR(position(ball).x, before.x + 10.0f / 64, 1e-5);
}
