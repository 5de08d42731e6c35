// hud: the player's screen in the game. Own score and place, the round's time left and the ping
// (top right); the event feed with the chat lines under it (top left, fading); the hit marker
// around the reticle; "Knocked out by NAME"; the scoreboard while Q is held and the winner's
// table at a round's end; names over opponents' heads (fading with distance, hidden behind
// walls); the one-line chat field (T or Enter opens it, Enter sends, Escape cancels, typing as
// in the palette); and the message of a lost connection. Every text sits on a dark box, so it
// reads over bright snow and dark walls alike.
//
// Reads the match view (net/match) and what main passes per frame; draws through the renderer's
// text and sprite queues. Called by app/main: hud_handle_input after each game tick,
// hud_draw once per game frame. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "base/base.h"
#include "core/input.h"
#include "net/match.h"

constexpr Key_Code HUD_SCOREBOARD_KEY = 'Q'; // held; Tab is the palette's
constexpr Key_Code HUD_CHAT_KEY = 'T';
constexpr f32 HUD_HIT_MARKER_SECONDS = 0.3f;
constexpr f32 HUD_KNOCKED_OUT_SECONDS = 3;
constexpr f32 HUD_NAME_FULL_DISTANCE = 12;  // names are whole up to here ...
constexpr f32 HUD_NAME_FADE_DISTANCE = 40;  // ... and gone from here

struct Hud_Name_Tag {
    Vector3 head; // world position just above the head
    std::string name;
};

// What main knows each frame that the HUD shows.
struct Hud_Frame {
    const Match_Client *match = nullptr;
    s64 ping_ms = -1;        // -1: unknown (a windowed server shows none)
    bool playing = false;    // a local player exists
    Matrix4 view_projection; // the game camera's
    Vector3 eye;
    std::vector<Hud_Name_Tag> names;
    // Non-empty: the connection is gone; the screen says this and how to go on.
    std::string disconnected;
    bool can_reconnect = true;
};

struct Hud_State {
    bool chat_open = false;
    std::string chat_text;
    bool swallow_open_character = false; // the T that opened the field is no text
    std::vector<std::string> outgoing_chat; // sent on Enter, taken by main
    bool scoreboard_held = false;
    bool table_shown = false;   // in the last frame
    f32 hit_sound_time = -1000; // the last hit marker that played its sound
};
extern Hud_State hud;

// Game tick: the chat field's typing and the scoreboard key. Returns true when the chat field
// has the keyboard (main then gives the tick no other input).
bool hud_handle_input(const std::vector<Input_Event> &events, bool palette_open);
// Chat lines typed since the last call, to send.
std::vector<std::string> hud_take_chat();
// Once per game frame, after the world is submitted. True when a hit sound is due (main plays it).
bool hud_draw(const Hud_Frame &frame, f32 now);

// Pure helpers (tests).
// Screen position (pixels, y down) of a world point, false when behind the camera or off screen.
bool hud_project(const Matrix4 &view_projection, Vector3 point, f32 width, f32 height, Vector2 *out);
// Alpha of a name at `distance`: 1 up to HUD_NAME_FULL_DISTANCE, 0 from HUD_NAME_FADE_DISTANCE.
f32 hud_name_alpha(f32 distance);
// "1st", "2nd", "3rd", "4th", ..., "11th", "12th", "13th", "21st".
std::string hud_place_text(s64 place);
