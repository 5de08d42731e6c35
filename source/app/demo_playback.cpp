// demo_playback: watching a demo in the window: a server's (every player as the server had
// them) or a client's (its own player as it predicted, the others as it drew them).
//
// [SECTION] State
// [SECTION] Opening and seeking
// [SECTION] Frame

#include "app/demo_playback.h"

#include "app/hud.h"

#include <algorithm>
#include <cmath>

#include "audio/effects.h"
#include "audio/mixer.h"
#include "core/app_state.h"
#include "core/log.h"
#include "editor/editor.h"
#include "game/player.h"
#include "net/demo_record.h"
#include "net/demo_verify.h"
#include "net/match.h"
#include "net/server.h"
#include "platform/platform.h"
#include "render/game_view.h"
#include "render/rendering.h"
#include "world/entity.h"
#include "world/level.h"

// ---------------------------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------------------------

// A snapshot every this many ticks while playing: a jump back re-simulates at most this many.
constexpr u64 PLAYBACK_SNAPSHOT_TICKS = 64 * 5;
constexpr f32 PLAYBACK_SPEEDS[] = {0.25f, 0.5f, 1, 2, 4, 8};
constexpr u64 PLAYBACK_JUMP_TICKS = 64 * 10;

struct Demo_Playback {
    bool active = false;
    std::string path;
    Demo demo;
    Demo_Replayer replayer;
    std::vector<Demo_Replay_Snapshot> snapshots; // by tick, one per PLAYBACK_SNAPSHOT_TICKS
    // The match as the players saw it, from the records the server sent (names, scores, feed,
    // round); one per snapshot beside it.
    Match_Client match;
    std::vector<Match_Client> snapshot_matches;
    bool paused = false;
    s32 speed_index = 2; // 1x
    f32 accumulator = 0;
    u16 followed = 0; // player id; 0 flies the editor's camera
    f64 last_seek_seconds = 0;
};
static Demo_Playback playback;

bool demo_playback_active() { return playback.active; }
// The match's clock: seconds of the demo, so the feed fades and the round counts down with it.
static f32 demo_seconds(u64 tick) { return (f32)(tick - playback.demo.header.start_tick) / DEMO_TICK_RATE; }
u64 demo_playback_tick() { return app.current_tick; }

// ---------------------------------------------------------------------------------------------
// [SECTION] Opening and seeking
// ---------------------------------------------------------------------------------------------

bool demo_playback_open(const std::string &path) {
    std::string message;
    Demo_Error error = read_demo_file(path, playback.demo, &message);
    if (error != Demo_Error::None) {
        log_error("Cannot play %s: %s.", path.c_str(), message.c_str());
        return false;
    }
    if (!playback.demo.ended)
        log_print("%s has no end mark (its recorder was stopped): it plays up to tick %llu.", path.c_str(),
                  (unsigned long long)playback.demo.last_tick);
    playback.path = path;
    playback.active = true;
    return true;
}

static void keep_snapshot() {
    if (playback.demo.header.role != Demo_Role::Server) return; // a client's replay starts over instead
    u64 tick = app.current_tick;
    u64 start = playback.demo.header.start_tick;
    if ((tick - start) % PLAYBACK_SNAPSHOT_TICKS != 0) return;
    size_t index = (size_t)((tick - start) / PLAYBACK_SNAPSHOT_TICKS);
    if (index < playback.snapshots.size()) return;
    playback.snapshots.emplace_back();
    demo_replay_save(playback.replayer, playback.snapshots.back());
    playback.snapshot_matches.push_back(playback.match);
}

// Runs before the frame allocates anything (demo_playback_update), so each tick may give its
// temporary storage back: a jump runs hundreds of ticks in one frame.
static bool step(Session_Tick_Output *output) {
    keep_snapshot();
    u64 tick = app.current_tick;
    bool ran = demo_replay_tick(playback.replayer, output);
    for (const Net_Message &record : playback.replayer.records)
        match_client_receive(playback.match, record, demo_seconds(tick));
    reset_temporary_storage();
    app.debug_messages.clear();
    return ran;
}

void demo_playback_start() {
    std::string message;
    if (!demo_replay_start(playback.replayer, playback.demo, &message)) {
        log_error("Cannot play %s: %s.", playback.path.c_str(), message.c_str());
        app.quit_requested = true;
        return;
    }
    app.app_mode = App_Mode::Game;
    match_client_reset(playback.match);
    // A client's demo names its players only in the records it received.
    bool server = playback.demo.header.role == Demo_Role::Server;
    std::string players = server ? format_string(", %zu players", playback.demo.players.size()) : std::string();
    log_print("Playing %s: %s's demo, level \"%s\"%s, %.1f s (ticks %llu to %llu)", playback.path.c_str(),
              server ? "a server" : "a client", playback.demo.header.level_name.c_str(), players.c_str(),
              (f64)(playback.demo.last_tick - playback.demo.header.start_tick) / DEMO_TICK_RATE,
              (unsigned long long)playback.demo.header.start_tick, (unsigned long long)playback.demo.last_tick);
}

f64 demo_playback_seek(u64 tick) {
    f64 started = platform_seconds();
    tick = std::clamp(tick, playback.demo.header.start_tick, playback.demo.last_tick);
    // The last snapshot at or before the target (there is always the first), when it saves
    // ticks: always going back, and going forward over ground already seen.
    if (playback.demo.header.role == Demo_Role::Client && tick < app.current_tick) {
        // A client's state lies all over its module: back means from the start again.
        demo_replay_stop(playback.replayer);
        free_level_memory();
        clear_entity_store();
        std::string message;
        demo_replay_start(playback.replayer, playback.demo, &message);
        match_client_reset(playback.match);
    }
    if (!playback.snapshots.empty()) {
        size_t index = (size_t)((tick - playback.demo.header.start_tick) / PLAYBACK_SNAPSHOT_TICKS);
        index = std::min(index, playback.snapshots.size() - 1);
        if (tick < app.current_tick || playback.snapshots[index].tick > app.current_tick) {
            demo_replay_restore(playback.replayer, playback.snapshots[index]);
            playback.match = playback.snapshot_matches[index];
        }
    }
    while (app.current_tick < tick && step(nullptr)) {
    }
    // Interpolation starts afresh: the entities' previous frame is the new tick's.
    playback.accumulator = 0;
    playback.last_seek_seconds = platform_seconds() - started;
    log_print("Demo: jumped to tick %llu in %.3f s", (unsigned long long)app.current_tick, playback.last_seek_seconds);
    return playback.last_seek_seconds;
}

void demo_playback_close() {
    if (!playback.active) return;
    demo_replay_stop(playback.replayer);
    playback = Demo_Playback{};
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Frame
// ---------------------------------------------------------------------------------------------

static bool pressed(Key_Code k) { return input.keyboard.key[k] == (Pressed | This_Frame) || key_went_down(k); }

// The players present, in store order, for Tab.
static std::vector<u16> present_players() {
    std::vector<u16> ids;
    for (Slot &slot : entity_store.entity_slots)
        if (slot.occupied && slot.data.type == Entity_Type::Player_1st_Person && slot.data.payload.player_1st_person.player_id)
            ids.push_back(slot.data.payload.player_1st_person.player_id);
    return ids;
}

static Player_1st_Person *player_with_id(u16 id) {
    for (Slot &slot : entity_store.entity_slots) {
        if (!slot.occupied || slot.data.type != Entity_Type::Player_1st_Person) continue;
        Player_1st_Person &p = slot.data.payload.player_1st_person;
        if (p.player_id == id) return &p;
    }
    return nullptr;
}

static void handle_keys() {
    if (pressed(Key_Space)) {
        playback.paused = !playback.paused;
        log_print("Demo: %s at tick %llu", playback.paused ? "paused" : "playing", (unsigned long long)app.current_tick);
    }
    if (pressed(Key_Arrow_Up)) playback.speed_index = std::min(playback.speed_index + 1, (s32)std::size(PLAYBACK_SPEEDS) - 1);
    if (pressed(Key_Arrow_Down)) playback.speed_index = std::max(playback.speed_index - 1, 0);
    if (pressed(Key_Arrow_Left))
        demo_playback_seek(app.current_tick > PLAYBACK_JUMP_TICKS ? app.current_tick - PLAYBACK_JUMP_TICKS : 0);
    if (pressed(Key_Arrow_Right)) demo_playback_seek(app.current_tick + PLAYBACK_JUMP_TICKS);
    if (pressed((Key_Code)'F') && playback.followed) {
        playback.followed = 0;
        log_print("Demo: free camera");
    }
    if (pressed(Key_Tab)) {
        std::vector<u16> ids = present_players();
        if (!ids.empty()) {
            bool back = (input.keyboard.key[Key_Shift] & Pressed) != 0;
            auto at = std::find(ids.begin(), ids.end(), playback.followed);
            s64 i = at == ids.end() ? (back ? 0 : -1) : at - ids.begin();
            i = (i + (back ? -1 : 1) + (s64)ids.size()) % (s64)ids.size();
            playback.followed = ids[(size_t)i];
            log_print("Demo: following player %u", (unsigned)playback.followed);
        } else {
            log_print("Demo: nobody to follow at tick %llu", (unsigned long long)app.current_tick);
        }
    }
}

static void play(const Game_Sound &sound) {
    if (is_set(sound.clip)) play_sound_3d(sound.clip, sound.position, sound.range, sound.volume, sound.channel, sound.pitch);
}

static void draw_status() {
    if (!render) return;
    const Demo &demo = playback.demo;
    f64 now = (f64)(app.current_tick - demo.header.start_tick) / DEMO_TICK_RATE;
    f64 length = (f64)(demo.last_tick - demo.header.start_tick) / DEMO_TICK_RATE;
    std::string who = playback.followed ? format_string("following player %u", (unsigned)playback.followed)
                                        : std::string("free camera");
    std::string text = format_string("Demo %d:%04.1f / %d:%04.1f  %gx%s  %s  |  Space pause  Up/Down speed  "
                                     "Left/Right 10 s  Tab player  F free camera",
                                     (int)(now / 60), std::fmod(now, 60.0), (int)(length / 60), std::fmod(length, 60.0),
                                     (f64)PLAYBACK_SPEEDS[playback.speed_index], playback.paused ? " paused" : "",
                                     who.c_str());
    f32 y = (f32)app.client_height - 40;
    draw_text(render->camera_screen, text, 20, {21, y + 1}, {0, 0, 0, 1});
    draw_text(render->camera_screen, text, 20, {20, y}, {1, 1, 1, 1});
}

// The game's HUD over the replay, as the followed player saw it (its score and place); names
// over the other players' heads; the table while Q is held (without the right mouse button,
// which flies the camera with Q).
static void draw_match(bool following) {
    if (!render) return;
    f32 now = demo_seconds(app.current_tick);
    match_client_expire(playback.match, now);
    playback.match.local_id = playback.followed;
    hud.scoreboard_held = (input.keyboard.key[HUD_SCOREBOARD_KEY] & Pressed) && !(input.mouse.buttons[1] & Pressed);
    Hud_Frame frame;
    frame.match = &playback.match;
    frame.view_projection = render->camera_world.projection_matrix * render->camera_world.view_matrix;
    frame.eye = following ? first_person_view.eye : editor.persisted.camera_position;
    for (Entity_Reference<Player_1st_Person> ref : entities_of_type<Player_1st_Person>()) {
        const Player_1st_Person *p = get_entity(ref);
        const Transform *t = p ? get_entity(p->transform) : nullptr;
        if (!t || p->player_id == 0 || p->player_id == playback.followed) continue;
        frame.names.push_back({t->position + Vector3{0, 2.35f, 0}, match_client_name(playback.match, p->player_id)});
    }
    hud_draw(frame, now);
}

void demo_playback_update() {
    update_input();
    handle_keys();
    if (!playback.paused) {
        playback.accumulator += app.frame_dt * PLAYBACK_SPEEDS[playback.speed_index];
        while (playback.accumulator >= TICK_DURATION) {
            Session_Tick_Output output;
            if (!step(&output)) {
                playback.paused = true; // the end: stays on the last tick
                log_print("Demo: paused at the end, tick %llu", (unsigned long long)app.current_tick);
                playback.accumulator = 0;
                break;
            }
            for (const Game_Sound &sound : output.sounds) play(sound);
            playback.accumulator -= TICK_DURATION;
        }
    }
}

void demo_playback_draw() {
    if (render) render->clear_color = {0.5f, 0.5f, 0.8f, 1};
    f32 fraction = playback.paused ? 1.0f : std::min(playback.accumulator * 64.0f, 1.0f);
    // Following: the player is drawn and heard as the one this window controls, for this frame
    // only (the flag would make its tick take the window's input).
    Player_1st_Person *followed = playback.followed ? player_with_id(playback.followed) : nullptr;
    if (playback.followed && !followed) playback.followed = 0; // left the match
    if (!followed) {
        update_editor_camera(app.frame_dt);
        const Editor_Persisted_State &s = editor.persisted;
        set_audio_listener(s.camera_position, editor.camera_forward);
    }
    // A client's own player has the flag for its ticks (they take the recorded input through
    // it); for drawing, only the followed player has it.
    Player_1st_Person *own = nullptr;
    for (Entity_Reference<Player_1st_Person> ref : entities_of_type<Player_1st_Person>())
        if (Player_1st_Person *p = get_entity(ref); p && p->is_controlled_by_this_instance) own = p;
    if (own) own->is_controlled_by_this_instance = false;
    if (followed) followed->is_controlled_by_this_instance = true;
    submit_entities(fraction);
    if (followed) followed->is_controlled_by_this_instance = false;
    if (own) own->is_controlled_by_this_instance = true;
    draw_match(followed != nullptr);
    draw_status();
}
