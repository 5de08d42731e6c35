// player: input, the movement step, the player tick, throws, spawn points, clips and the
// first-person view.
//
// [SECTION] Module state
// [SECTION] Assets and spawning
// [SECTION] Input
// [SECTION] Movement step
// [SECTION] Tick and throw
// [SECTION] Clips and first-person view

#include "game/player.h"

#include <algorithm>

#include "core/app_state.h"
#include "core/log.h"
#include "game/snowball.h"
#include "world/raycast.h"

// The frame the local player's view last worked out; update_first_person_view overwrites it each
// call and returns a reference to it.
First_Person_View first_person_view;
// Shared by the main thread and the network threads; spawn_mutex guards the spawn list and the
// respawn position, while the clip and footstep fields are touched only from the main thread's
// tick and frame.
Player_Module player_module;
Player_Movement_Constants player_movement_constants;

// ---------------------------------------------------------------------------------------------
// [SECTION] Module state
// ---------------------------------------------------------------------------------------------

static f32 clampf(f32 v, f32 lo, f32 hi) { return std::min(std::max(v, lo), hi); }

// Formats a vector for log lines and debug messages, e.g. (1, 2.5, 0).
static std::string describe(Vector3 v) { return format_string("(%g, %g, %g)", (f64)v.x, (f64)v.y, (f64)v.z); }

// ---------------------------------------------------------------------------------------------
// [SECTION] Assets and spawning
// ---------------------------------------------------------------------------------------------

static const char *FOOTSTEP_CLIP_NAMES[5] = {"audio/footsteps/snow/01.opus", "audio/footsteps/snow/02.opus",
                                             "audio/footsteps/snow/03.opus", "audio/footsteps/snow/04.opus",
                                             "audio/footsteps/snow/05.opus"};
static const char *THROW_CLIP_NAMES[2] = {"audio/throw/throw_01.opus", "audio/throw/throw_02.opus"};

void init_player_assets() {
    // Registering every clip and the mesh up front lets clip_named and spawn_snowball later find
    // them by handle instead of by name.
    for (int i = 0; i < 5; i++) player_module.footstep_clips[i] = load_audio_clip(FOOTSTEP_CLIP_NAMES[i]);
    for (int i = 0; i < 2; i++) player_module.throw_clips[i] = load_audio_clip(THROW_CLIP_NAMES[i]);
    player_module.snowball_mesh = load_mesh("meshes/snowball.glb");
}

// Gathers the spawn points without the lock, then swaps the list in under spawn_mutex, so a
// network thread calling pick_spawn_position sees either the old list or the complete new one.
void begin_player_game_run() {
    std::vector<Vector3> positions;
    for (const Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied || slot.data.type != Entity_Type::Player_Spawn_Point) continue;
        const Transform *t = get_entity(slot.data.payload.player_spawn_point.transform);
        if (t) positions.push_back(t->position);
    }
    std::lock_guard<std::mutex> lock(player_module.spawn_mutex);
    player_module.spawn_positions = std::move(positions);
    player_module.spawn_positions_filled = true;
    // The footstep history starts over with each run: the cadence timer, the left/right side and
    // the two recent choices that random_footstep_choice avoids.
    player_module.last_footstep_time = 0;
    player_module.footstep_side = false;
    player_module.last_footstep_choices[0] = player_module.last_footstep_choices[1] = 0;
}

// Holds spawn_mutex for the whole call, including the fallback fill and the random draw.
Vector3 pick_spawn_position() {
    std::lock_guard<std::mutex> lock(player_module.spawn_mutex);
    // Filled on the main thread when the game run begins; this fallback serves callers that
    // did not go through it (tools, tests) and runs on the calling thread.
    if (!player_module.spawn_positions_filled) {
        // Appends to whatever the list already holds; the filled flag keeps this from running
        // twice.
        for (const Slot &slot : entity_store.entity_slots) {
            if (!slot.occupied || slot.data.type != Entity_Type::Player_Spawn_Point) continue;
            const Transform *t = get_entity(slot.data.payload.player_spawn_point.transform);
            if (t) player_module.spawn_positions.push_back(t->position);
        }
        player_module.spawn_positions_filled = true;
    }
    const std::vector<Vector3> &list = player_module.spawn_positions;
    if (list.empty()) {
        log_message("The level has no Player_Spawn_Point: spawning at the origin.",
                    Log_Info{0, HERE, LOG_WARNING, 0, nullptr});
        // An empty Vector3 is the origin.
        return {};
    }
    f32 u = random_unit();
    // The clamp keeps a draw of exactly 1 in range: with 3 positions, u = 0.5 gives floor(1.5) =
    // 1, and u = 1 gives 3, clamped to 2.
    s64 index = std::min((s64)std::floor(u * (f32)list.size()), (s64)list.size() - 1);
    if (index < 0) index = 0;
    std::string text = "[";
    for (size_t i = 0; i < list.size(); i++) text += (i ? ", " : "") + describe(list[i]);
    log_print("position index %lld from %s]", (long long)index, text.c_str());
    return list[(size_t)index];
}

// The transform is created first so the player can hold a typed reference to it by id and
// generation.
Entity_Reference<Player_1st_Person> spawn_player(Vector3 position, void *network_state, Network_Role role,
                                                 u16 player_id) {
    Entity_Storage transform_storage;
    init_entity_storage(transform_storage, Entity_Type::Transform);
    transform_storage.payload.transform.position = position;
    transform_storage.payload.transform.rotation = Quaternion{};
    Generic_Entity_Reference transform = create_entity_with(transform_storage);

    Entity_Storage player_storage;
    init_entity_storage(player_storage, Entity_Type::Player_1st_Person);
    Player_1st_Person &player = player_storage.payload.player_1st_person;
    player.transform = {Entity_Type::Transform, transform.id, transform.gen};
    // Seeding the interpolation frame at the spawn position keeps the first rendered frame from
    // lerping from the origin.
    player.interpolation_frame.position = position;
    player.interpolation_frame.direction = player.direction;
    player.player_id = player_id;
    // Only one of server_state and client_state is set, chosen by role; the other keeps its
    // default.
    if (role == Network_Role::Server) player.server_state = (Player_Network_State_Server *)network_state;
    else player.client_state = (Player_Network_State_Client *)network_state;
    Generic_Entity_Reference r = create_entity_with(player_storage);
    // The clips were registered at start-up (init_player_assets), so a network thread spawning
    // here never touches the asset stores.
    std::lock_guard<std::mutex> lock(player_module.spawn_mutex);
    // respawn_position is a single module field, so the most recent spawn sets where any player
    // that falls out reappears.
    player_module.respawn_position = position;
    return {r.type, r.id, r.gen};
}

// The host player spawns at a random spawn point with the Server role and is flagged as controlled
// here, which turns on its throw sounds, its throw log line and its debug messages.
Entity_Reference<Player_1st_Person> spawn_host_player(Player_Network_State_Server *state, u16 player_id) {
    Entity_Reference<Player_1st_Person> ref = spawn_player(pick_spawn_position(), state, Network_Role::Server, player_id);
    if (Player_1st_Person *p = get_entity(ref)) p->is_controlled_by_this_instance = true;
    return ref;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Input
// ---------------------------------------------------------------------------------------------

Player_Input sample_player_input(u64 tick) {
    Player_Input result;
    result.tick = tick;
    // A key counts as held for movement whenever its state has Pressed, so W and S together cancel
    // in simulate_player.
    const Key_State *key = input.keyboard.key;
    Player_Input_Flags flags = Player_Input_Flags::None;
    if (key['W'] & Pressed) flags |= Player_Input_Flags::Forward;
    if (key['S'] & Pressed) flags |= Player_Input_Flags::Back;
    if (key['A'] & Pressed) flags |= Player_Input_Flags::Left;
    if (key['D'] & Pressed) flags |= Player_Input_Flags::Right;
    // A tap whose press and release land in the same update leaves only "went up" in the key
    // state; the update's events still show the press.
    bool space_pressed = false, left_button_pressed = false;
    // The events fill in presses that a same-update release hides; key repeats are ignored so
    // holding space does not re-trigger the jump.
    for (const Input_Event &e : input.events) {
        if (e.type == Input_Event::Key && e.key.key_code == Key_Space && (e.key.flags & Key_Event_Pressed) &&
            !(e.key.flags & Key_Event_Repeat))
            space_pressed = true;
        if (e.type == Input_Event::Mouse_Button && e.mouse_button.button == 1 && (e.mouse_button.flags & Key_Event_Pressed))
            left_button_pressed = true;
    }
    // Jump and Throw fire only on the update of the press (Pressed together with This_Frame, or a
    // press event), not while held.
    if (key[Key_Space] == (Pressed | This_Frame) || space_pressed) flags |= Player_Input_Flags::Jump;
    if (input.mouse.buttons[0] == (Pressed | This_Frame) || left_button_pressed) flags |= Player_Input_Flags::Throw;
    result.flags = flags;
    // 50000 / 64 = 781.25 times the sensitivity; with sensitivity 0.001 a 10-pixel mouse move
    // turns the view by 7.8125 degrees.
    const f32 turn = 50000.0f * (1.0f / 64.0f) * player_module.mouse_sensitivity;
    // Mouse y drives pitch and mouse x drives yaw with its sign flipped; invert_mouse flips only
    // the pitch.
    result.delta_view.x = input.mouse.delta.y * turn * (player_module.invert_mouse ? -1.0f : 1.0f);
    result.delta_view.y = -input.mouse.delta.x * turn;
    return result;
}

// Bounds each axis of the view change per input; received inputs pass through this before they
// move a player.
bool player_view_change_is_possible(const Player_Input &input) {
    // Written so that NaN fails both comparisons.
    return std::fabs(input.delta_view.x) <= PLAYER_MAX_VIEW_CHANGE && std::fabs(input.delta_view.y) <= PLAYER_MAX_VIEW_CHANGE;
}

Player_Input possible_player_input(Player_Input input) {
    // One axis out of range or NaN drops the whole view change, both axes, but keeps the flags and
    // tick.
    if (!player_view_change_is_possible(input)) input.delta_view = {};
    return input;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Movement step
// ---------------------------------------------------------------------------------------------

struct Floor_Probe {
    // Defaults describe "no floor": a flat upward normal and no point.
    bool grounded = false;
    Vector3 point;
    Vector3 normal = {0, 1, 0};
};

// Brush normals face into the solid, so a floor's top face has a normal pointing down.
static Floor_Probe probe_floor(Vector3 position) {
    Floor_Probe probe;
    // The ray starts 0.1 above the feet and reaches 0.5 down, so it covers floors from 0.1 above
    // to 0.4 below the feet.
    Raycast_Hits hits = raycast_brushes(position + Vector3{0, 0.1f, 0}, {0, -1, 0}, 0.5f);
    f32 best = INFINITY;
    for (const Raycast_Result &hit : hits.results) {
        // Keeps only faces whose normal points downward by at least 0.1, which per the rule above
        // are floor tops; walls and ceilings are skipped.
        if (hit.normal.y > -0.1f) continue;
        f32 difference = std::fabs(hit.position.y - position.y);
        // A floor must lie within 0.3 of the feet height; among those the one closest in height
        // wins.
        if (difference < 0.3f && difference < best) {
            best = difference;
            probe.grounded = true;
            probe.point = hit.position;
            probe.normal = hit.normal;
        }
    }
    return probe;
}

// Takes the velocity off the axes a near wall faces and pushes back out by half of it.
static void push_off_walls(Vector3 position, Vector3 &velocity) {
    // Casts 0.5 along the direction of travel from 0.1 above the feet; only hits closer than 0.2
    // count.
    Raycast_Hits hits = raycast_brushes(position + Vector3{0, 0.1f, 0}, normalize(velocity), 0.5f);
    const Raycast_Result *nearest = nullptr;
    for (const Raycast_Result &hit : hits.results)
        if (hit.distance_along_ray < 0.2f && (!nearest || hit.distance_along_ray < nearest->distance_along_ray))
            nearest = &hit;
    if (!nearest) return;
    Vector3 n = nearest->normal;
    // Example: velocity (4, 0, 0) against normal (1, 0, 0) gives y = 2, so velocity.x becomes 0 *
    // 4 - 1 * 2 = -2, while the y and z components pass unchanged.
    f32 y = 0.5f * length(Vector3{velocity.x * n.x, velocity.y * n.y, velocity.z * n.z});
    velocity.x = (1 - std::fabs(n.x)) * velocity.x - n.x * y;
    velocity.y = (1 - std::fabs(n.y)) * velocity.y - n.y * y;
    velocity.z = (1 - std::fabs(n.z)) * velocity.z - n.z * y;
}

void simulate_player(Player_1st_Person &player, Transform &transform, const Player_Input &any_input) {
    // Every path into the step, local or received, runs through the same sanitising so replays and
    // the server agree.
    const Player_Input input = possible_player_input(any_input);
    auto flag = [&](Player_Input_Flags f) { return has_flag(input.flags, f) ? 1.0f : 0.0f; };
    // Left minus Right on x and Forward minus Back on z: opposite keys held together give 0 on
    // that axis.
    player.movement = {flag(Player_Input_Flags::Left) - flag(Player_Input_Flags::Right), 0,
                       flag(Player_Input_Flags::Forward) - flag(Player_Input_Flags::Back)};

    player.yaw += input.delta_view.y;
    // Yaw accumulates without wrapping; pitch is clamped to [-60, 80] degrees.
    player.pitch = std::min(std::max(player.pitch + input.delta_view.x, PLAYER_PITCH_MIN), PLAYER_PITCH_MAX);
    Quaternion q_yaw = quaternion_from_axis_angle({0, 1, 0}, player.yaw * PLAYER_DEGREES_TO_RADIANS);
    Quaternion q_pitch = quaternion_from_axis_angle({1, 0, 0}, player.pitch * PLAYER_DEGREES_TO_RADIANS);

    Floor_Probe floor = probe_floor(transform.position);
    player.is_near_floor = floor.grounded;
    f32 control = floor.grounded ? 1.0f : PLAYER_AIR_CONTROL;
    // The debug line appears only for the player this instance controls.
    if (floor.grounded && player.is_controlled_by_this_instance) ADD_DEBUG_MESSAGE("Near floor", (Color{1, 0, 0, 1}));

    Vector3 wish = rotate(q_yaw, player.movement);
    if (floor.grounded) {
        Vector3 n = floor.normal;
        f32 l = dot(n, n);
        // Projects the wish direction onto the floor plane so walking follows a slope; a
        // degenerate normal yields no wish at all.
        wish = l < 0.0001f ? Vector3{} : wish - n * dot(n, wish) / l;
    }

    // The limit measures all three components, but the vertical one is then replaced by
    // gravity alone: damping and acceleration never act on it.
    Vector3 v = player.velocity;
    // Damping is a fraction taken off each tick: on the ground, horizontal speed 10 becomes 10 - 3
    // = 7 before acceleration is added.
    f32 damping = floor.grounded ? -PLAYER_GROUND_DAMPING : -PLAYER_AIR_DAMPING;
    // Per-tick acceleration: the per-second constant divided by 64, scaled down to 0.2 in the air.
    f32 acceleration = (1.0f / 64.0f) * player_movement_constants.acceleration * control;
    Vector3 next = {v.x + damping * v.x + wish.x * acceleration, v.y + damping * v.y + wish.y * acceleration,
                    v.z + damping * v.z + wish.z * acceleration};
    f32 speed = length(next);
    f32 limited = std::min(speed, player.max_speed);
    player.velocity.x = speed == 0 ? 0 : next.x / speed * limited;
    player.velocity.z = speed == 0 ? 0 : next.z / speed * limited;
    // Vertical velocity takes only gravity: about 0.46 per tick, 29.4 units/s^2 at 64 ticks a
    // second.
    player.velocity.y = v.y - PLAYER_GRAVITY_PER_TICK;

    if (floor.grounded) {
        if (has_flag(input.flags, Player_Input_Flags::Jump)) {
            player.velocity.y = PLAYER_JUMP_SPEED;
            // With no wall in the way, this lift plus one tick at jump speed (8 / 64 = 0.125)
            // raises the feet by 0.325, beyond the 0.3 window of probe_floor.
            transform.position.y += 0.2f;
        } else {
            // Standing snaps the feet to 0.1 above the floor point, the height the next probe
            // starts its ray from.
            transform.position = floor.point + Vector3{0, 0.1f, 0};
        }
        // On the ground, downward speed is cleared, so gravity never builds up while standing.
        player.velocity.y = std::max(player.velocity.y, 0.0f);
    }

    // Runs after the jump and snap so it acts on the velocity the position is about to use.
    push_off_walls(transform.position, player.velocity);

    transform.position += player.velocity / 64.0f;
    transform.position += player.external_velocity / 64.0f;
    // External velocity decays by 5% per tick: 10 becomes 9.5, then 9.025.
    player.external_velocity -= 0.05f * player.external_velocity;

    transform.rotation = q_yaw;
    // Keeps the feet from ending the tick below the floor point they stood on.
    if (floor.grounded) transform.position.y = std::max(transform.position.y, floor.point.y);
    if (transform.position.y < PLAYER_FALL_OUT_HEIGHT) {
        // Falling below -70 moves the player back to the shared respawn position and zeroes its
        // velocity.
        std::lock_guard<std::mutex> lock(player_module.spawn_mutex);
        transform.position = player_module.respawn_position;
        player.velocity = {};
    }
    // Pitch applies before yaw, tilting +Z up or down before turning it around Y.
    player.direction = rotate(q_yaw * q_pitch, {0, 0, 1});

    if (player.is_controlled_by_this_instance) {
        const Color c = {0.7f, 1, 1, 1};
        ADD_DEBUG_MESSAGE("Player velocity: " + describe(player.velocity), c);
        ADD_DEBUG_MESSAGE("Player movement: " + describe(player.movement), c);
        ADD_DEBUG_MESSAGE("Player input: " + describe_player_input(input), c);
        ADD_DEBUG_MESSAGE(format_string("Entity count: %zu", entity_store.entity_slots.size()), c);
        ADD_DEBUG_MESSAGE("Player position: " + describe(transform.position), c);
        ADD_DEBUG_MESSAGE(format_string("Player pitch: %g yaw %g", (f64)player.pitch, (f64)player.yaw), c);
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Tick and throw
// ---------------------------------------------------------------------------------------------

static void throw_snowball(Player_1st_Person &player, const Transform &transform, const Player_Input &input,
                           Player_Tick_Events &events) {
    // Four gates in order: the throw flag, the cadence, the role, and then the throw proceeds.
    if (!has_flag(input.flags, Player_Input_Flags::Throw)) return;
    // Cadence of 16 ticks: after a throw at tick 100 the next can come no earlier than tick 116.
    if (app.current_tick - player.last_throw_tick < PLAYER_THROW_INTERVAL_TICKS) return;
    // A client's opponents throw only through the server's announcement.
    if (!app.is_server && !player.is_controlled_by_this_instance) return;

    u16 id = player.player_id;
    if (player.is_controlled_by_this_instance || player_module.log_server_throws) log_print("Player %u is throwing snowball!", (unsigned)id);
    player.last_throw_tick = app.current_tick;

    Vector3 p = transform.position, d = player.direction;
    // A quarter unit sideways, perpendicular to the view direction in the horizontal plane.
    Vector3 side = 0.25f * Vector3{-d.z, 0, d.x};
    if (player.is_controlled_by_this_instance) {
        // Only the player this instance controls asks for a throw sound here; it leaves with the
        // tick's events.
        events.has_throw_sound = true;
        events.throw_sound.clip = random_throw_clip();
        events.throw_sound.position = p + Vector3{0, 1.5f, 0} + side + 0.25f * d;
        // Pitch ranges over 0.8 to 1.5.
        events.throw_sound.pitch = clampf(0.8f + 0.7f * random_unit(), 0.8f, 1.5f);
    }

    Vector3 position = p + Vector3{0, 1.5f, 0} + side;
    // Speed is always 25 along the view direction raised slightly; the 1.5 weighting makes the 0.1
    // lift smaller.
    Vector3 velocity = 25.0f * normalize(1.5f * d + Vector3{0, 0.1f, 0});
    Entity_Reference<Snow_Ball> ball = spawn_snowball(id, player.last_snowball_id, player_module.snowball_mesh, position, velocity);
    // The player id takes the high 16 bits, the per-player counter the low ones: player 3, counter
    // 7 gives 196615.
    u32 snowball_id = ((u32)id << 16) | player.last_snowball_id;
    register_snowball(snowball_id, ball);
    events.threw = true;
    events.snowball_id = snowball_id;
    events.snowball_position = position;
    events.snowball_velocity = velocity;
    // The counter wraps from 65535 to 0.
    player.last_snowball_id = (u16)(player.last_snowball_id + 1);
}

void set_interpolation_frame(Player_1st_Person &player, const Transform &transform) {
    // Saved before the step so the view can lerp from this state to the one the step produces.
    player.interpolation_frame = {transform.position, player.direction, player.velocity};
}

Player_Tick_Events step_player(Player_1st_Person &player, Transform &transform, const Player_Input &input) {
    Player_Tick_Events events;
    set_interpolation_frame(player, transform);
    const bool was_near_floor = player.is_near_floor;
    simulate_player(player, transform, input);
    // Landing is the edge from no floor to floor across this tick's step.
    events.landed = !was_near_floor && player.is_near_floor;
    // Runs after the step, so the snowball leaves from the new position along the new direction.
    throw_snowball(player, transform, input, events);
    return events;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Clips and first-person view
// ---------------------------------------------------------------------------------------------

static Asset<Audio_Clip> clip_named(Asset<Audio_Clip> registered, const char *name) {
    // Falls back to a lookup by name when the registered handle is unset.
    return is_set(registered) ? registered : find_asset<Audio_Clip>(name);
}

Asset<Audio_Clip> random_throw_clip() {
    // floor(2u) is 0 or 1; a draw of exactly 1 gives 2, which takes clip 0.
    s32 i = (s32)std::floor(2 * random_unit());
    return i == 1 ? clip_named(player_module.throw_clips[1], THROW_CLIP_NAMES[1])
                  : clip_named(player_module.throw_clips[0], THROW_CLIP_NAMES[0]);
}

s32 random_footstep_choice() {
    s32 *last = player_module.last_footstep_choices;
    s32 i = 0;
    // Redraws until the choice differs from both of the last two, so no clip repeats within three
    // steps; the first draw of a run avoids 0 because the history starts as {0, 0}.
    do i = (s32)std::floor(5 * random_unit());
    while (i == last[0] || i == last[1]);
    last[0] = last[1];
    last[1] = i;
    return i;
}

Asset<Audio_Clip> random_footstep_clip() {
    s32 i = random_footstep_choice();
    // A choice of 5, from a draw of exactly 1, falls back to clip 0.
    s32 clip = (i >= 1 && i <= 4) ? i : 0;
    return clip_named(player_module.footstep_clips[clip], FOOTSTEP_CLIP_NAMES[clip]);
}


const First_Person_View &update_first_person_view(Player_1st_Person &player, Transform &transform, f32 alpha,
                                                  f32 network_last_hit) {
    First_Person_View view;
    const Player_Interpolation_Frame &frame = player.interpolation_frame;
    // Position, direction and speed are lerped between the saved frame and the latest step by
    // alpha.
    view.position = lerp(frame.position, transform.position, alpha) + player.view_offset;
    view.direction = lerp(frame.direction, player.direction, alpha);
    f32 speed = length(lerp(frame.velocity, player.velocity, alpha));
    f32 t = app.total_time;

    if (player.is_near_floor) {
        // Bob amplitude scales with speed: 0.06 at full speed, 0.03 at half.
        view.head_bob = (speed / player.max_speed) * 0.06f * sinf(17.5f * t);
        f32 e = clampf(speed / (0.5f * player.max_speed), 0, 1);
        // Steps come every 2 - 1.62e seconds, e being speed relative to half the maximum: 0.38 s
        // at e = 1, 1.19 s at e = 0.5, none at or below e = 0.2.
        if (e > 0.2f && t - player_module.last_footstep_time > 2 - 1.62f * e) {
            Vector3 side = rotate(transform.rotation, {0.5f, 0, 0});
            // Alternates half a unit to the left and right of the feet along the player's local x
            // axis.
            view.footstep_position = player_module.footstep_side ? transform.position - side : transform.position + side;
            view.footstep_played = true;
            player_module.footstep_side = !player_module.footstep_side;
            view.footstep_sound.clip = random_footstep_clip();
            view.footstep_sound.position = view.footstep_position;
            // Pitch ranges over 0.9 to 1.7.
            view.footstep_sound.pitch = clampf(0.9f + 0.8000001f * random_unit(), 0.9f, 1.7f);
            player_module.last_footstep_time = t;
        }
    }
    view.listener_position = view.position + Vector3{0, PLAYER_EYE_HEIGHT, 0};
    view.listener_forward = player.direction;

    view.eye = view.position + Vector3{0, PLAYER_EYE_HEIGHT + view.head_bob, 0};
    view.fov = player.fov;
    // A zero window height is treated as 1, avoiding division by zero.
    view.aspect = (f32)app.client_width / (f32)std::max<s64>(app.client_height, 1);

    // A client hears of its hits from the server; a host's own hits are marked by the snowball.
    f32 last_hit = player.last_snowball_hit > 0 ? player.last_snowball_hit : -INFINITY;
    if (player.client_state) last_hit = std::max(last_hit, network_last_hit);
    // Alpha is 1 at a hit and fades linearly over half a second to 0.2: 0.25 s after a hit it is 1
    // - 0.8 * 0.5 = 0.6.
    f32 a = 1 - 0.8f * clampf(2 * (t - last_hit), 0, 1);
    view.reticle_color = {0.9f, 0.9f, 1, a};
    view.reticle_center = {(f32)app.client_width / 2, (f32)app.client_height / 2};
    first_person_view = view;
    return first_person_view;
}
