// hud: the player's screen in the game.
//
// [SECTION] Helpers
// [SECTION] Input: chat field and scoreboard key
// [SECTION] Drawing

#include "app/hud.h"

#include <algorithm>

#include "core/app_state.h"
#include "core/log.h"
#include "render/rendering.h"
#include "render/sprite_batch.h"
#include "world/raycast.h"

// The one HUD state: hud_handle_input writes the chat field and scoreboard key, hud_take_chat
// drains the queued lines, and hud_draw keeps table_shown and hit_sound_time between frames.
Hud_State hud;

// ---------------------------------------------------------------------------------------------
// [SECTION] Helpers
// ---------------------------------------------------------------------------------------------

static f32 row_dot(const Matrix4 &m, int r, Vector3 p) {
    // Row r of the row-major matrix dotted with (p, 1): m.m[r * 4 + c] is row r, column c.
    return m.m[r * 4 + 0] * p.x + m.m[r * 4 + 1] * p.y + m.m[r * 4 + 2] * p.z + m.m[r * 4 + 3];
}

bool hud_project(const Matrix4 &vp, Vector3 p, f32 width, f32 height, Vector2 *out) {
    f32 w = row_dot(vp, 3, p);
    // Written as a negated comparison, so a NaN w is rejected too; w at or below 0.01 is behind or
    // too near the camera.
    if (!(w > 0.01f)) return false;
    f32 x = (row_dot(vp, 0, p) / w + 1) * 0.5f * width;
    f32 y = (1 - row_dot(vp, 1, p) / w) * 0.5f * height;
    // Only points strictly inside the window count: x == 0 or x == width gives false.
    if (!(x > 0 && x < width && y > 0 && y < height)) return false;
    *out = {x, y};
    return true;
}

// Linear fade between the two distances: 26 gives 1 - (26 - 12) / (40 - 12) = 0.5. The negated
// test makes a NaN distance 0.
f32 hud_name_alpha(f32 distance) {
    if (!(distance < HUD_NAME_FADE_DISTANCE)) return 0;
    if (distance <= HUD_NAME_FULL_DISTANCE) return 1;
    return 1 - (distance - HUD_NAME_FULL_DISTANCE) / (HUD_NAME_FADE_DISTANCE - HUD_NAME_FULL_DISTANCE);
}

std::string hud_place_text(s64 place) {
    const char *suffix = "th";
    // The last two digits 11 to 13 keep "th": 112 gives "112th", while 121 falls through to
    // "121st".
    if (place % 100 < 11 || place % 100 > 13) {
        if (place % 10 == 1) suffix = "st";
        else if (place % 10 == 2) suffix = "nd";
        else if (place % 10 == 3) suffix = "rd";
    }
    return format_string("%lld%s", (long long)place, suffix);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Input: chat field and scoreboard key
// ---------------------------------------------------------------------------------------------

static void remove_last_character(std::string &s) {
    while (!s.empty() && ((u8)s.back() & 0xC0) == 0x80) s.pop_back();
    // The loop above dropped UTF-8 continuation bytes (10xxxxxx); this pops the lead byte, so "é"
    // (C3 A9) goes whole and no half character is left.
    if (!s.empty()) s.pop_back();
}

// Returns true when the field was open at the start of the batch or opened in it, even if Enter or
// Escape closed it later in the same batch.
bool hud_handle_input(const std::vector<Input_Event> &events, bool palette_open) {
    // Read from the held key state, not from events, so the table follows the key while it is down
    // and hides while chat or the palette has the keyboard.
    hud.scoreboard_held = !hud.chat_open && !palette_open && (input.keyboard.key[HUD_SCOREBOARD_KEY] & Pressed);
    // With the palette open, the events are neither typed nor used to open the field.
    if (palette_open) return false;
    bool took = hud.chat_open;
    for (const Input_Event &e : events) {
        if (!hud.chat_open) {
            // The palette opens first in this batch: what follows is typed there.
            if (e.type == Input_Event::Key && e.key.flags == Key_Event_Pressed &&
                (e.key.key_code == Key_Tab || e.key.key_code == Key_Escape))
                break;
            // Opened by a fresh press of T or Enter.
            if (e.type == Input_Event::Key && e.key.flags == Key_Event_Pressed &&
                (e.key.key_code == HUD_CHAT_KEY || e.key.key_code == Key_Return)) {
                hud.chat_open = true;
                hud.chat_text.clear();
                // T also arrives as a Text event 't'; Enter's text is a control character that the
                // filter below drops, so only T needs swallowing.
                hud.swallow_open_character = e.key.key_code == HUD_CHAT_KEY;
                took = true;
            }
            // While the field is closed, events other than the opening keys are left to the rest
            // of the tick.
            continue;
        }
        if (e.type == Input_Event::Text) {
            u8 bytes[4];
            s64 count = std::min<s64>(e.text.utf8_count, 4);
            // The packed character holds its first byte lowest: a utf8_count of 2 with 0xA9C3
            // gives C3 then A9. The count is clamped to the 4-byte buffer.
            for (s64 i = 0; i < count; i++) bytes[i] = (u8)(e.text.utf8_char >> (8 * i));
            // Single-byte control characters and DEL are no text; Backspace, Enter and Escape act
            // through their key events.
            if (count == 1 && (bytes[0] < 0x20 || bytes[0] == 0x7F)) continue;
            // Only the first text after opening is a candidate: any other character clears the
            // flag, so a later 't' is typed.
            if (hud.swallow_open_character && count == 1 && (bytes[0] == 't' || bytes[0] == 'T')) {
                hud.swallow_open_character = false;
                continue;
            }
            hud.swallow_open_character = false;
            // What fits one record, whole characters only.
            if ((s64)hud.chat_text.size() + count <= MATCH_CHAT_MAX_BYTES) hud.chat_text.append((const char *)bytes, (size_t)count);
            continue;
        }
        // Any event with the pressed bit passes, so held Backspace repeats; Escape and Enter below
        // act only when the flags are exactly a press.
        if (e.type != Input_Event::Key || !(e.key.flags & Key_Event_Pressed)) continue;
        switch (e.key.key_code) {
        case Key_Backspace: remove_last_character(hud.chat_text); break;
        case Key_Escape:
            if (e.key.flags == Key_Event_Pressed) hud.chat_open = false;
            break;
        case Key_Return:
            if (e.key.flags != Key_Event_Pressed) break;
            // clean_chat_text only decides whether anything is left to send; the line queued is
            // the text as typed.
            if (!clean_chat_text(hud.chat_text).empty()) hud.outgoing_chat.push_back(hud.chat_text);
            hud.chat_text.clear();
            hud.chat_open = false;
            break;
        default: break;
        }
    }
    return took;
}

// The swap leaves outgoing_chat empty, so each line is returned once.
std::vector<std::string> hud_take_chat() {
    std::vector<std::string> out;
    out.swap(hud.outgoing_chat);
    return out;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Drawing
// ---------------------------------------------------------------------------------------------

// Text over a dark box, on the fixed camera (the window's resolution whatever the render scale).
struct Hud_Painter {
    // Window height / 1080, clamped to 0.75..2 in hud_draw.
    f32 scale = 1;
    // When the "uibox" sprite is missing, draw_box draws nothing and the text still shows.
    Asset<Sprite> box;
};

// Blending is in linear light, where 0.62 over the bright sky still read as mid-grey: the boxes
// must be nearly opaque to look dark behind white text.
static const Color HUD_BOX = {0.02f, 0.03f, 0.06f, 0.88f};
static const Color HUD_TEXT = {1, 1, 1, 1};
static const Color HUD_HIGHLIGHT = {1, 0.86f, 0.3f, 1};

// Measures by shaping the whole run; empty text skips the shaping.
static f32 text_width(std::string_view text, f32 size) {
    if (text.empty()) return 0;
    GPU_Shaped_Text run = build_text_run(text, size);
    return run.size.x;
}

static void draw_box(const Hud_Painter &p, Vector2 at, Vector2 size, Color color) {
    if (!is_set(p.box)) return;
    add_sprite(*current_sprite_batch, p.box, at, size, color); // add_sprite converts to linear itself
}

// A line of text with its box; `at` is the box's top-left corner. Returns the box's size.
static Vector2 draw_boxed(const Hud_Painter &p, std::string_view text, f32 size, Vector2 at, Color color,
                          f32 alpha = 1, f32 min_width = 0) {
    // The box is the text width (at least min_width) plus a pad on each side, and one line plus a
    // pad high. At scale 1, 100 px of text gives a 112 px box.
    f32 pad = 6 * p.scale;
    f32 line = text_line_height(size);
    f32 w = std::max(text_width(text, size), min_width);
    Color box = HUD_BOX;
    // One alpha fades box and text together; the colour goes to linear light only after alpha is
    // applied.
    box.a *= alpha;
    draw_box(p, at, {w + 2 * pad, line + pad}, box);
    color.a *= alpha;
    draw_text(render->camera_fixed, text, size, {at.x + pad, at.y + pad * 0.5f + size * 0.82f}, srgb_to_linear(color));
    return {w + 2 * pad, line + pad};
}

static void draw_top_right(const Hud_Painter &p, const Hud_Frame &f, f32 now, f32 width) {
    const Match_Client &m = *f.match;
    std::vector<std::string> parts;
    const Match_Client_Player *me = nullptr;
    // local_id 0 stands for no local player, so score and place are left out.
    for (const Match_Client_Player &x : m.players)
        if (x.player_id == m.local_id && m.local_id != 0) me = &x;
    if (me) {
        parts.push_back(format_string("Score %d", me->line.score));
        parts.push_back(format_string("%s of %zu", hud_place_text(match_client_place(m)).c_str(), m.players.size()));
    }
    f32 left = match_client_seconds_left(m, now);
    // Shown only once a round has been seen; a negative time left means the round has no limit.
    if (m.seen_round) parts.push_back(left < 0 ? std::string("no time limit") : match_clock_text(left) + " left");
    if (f.ping_ms >= 0) parts.push_back(format_string("Ping %lld ms", (long long)f.ping_ms));
    if (parts.empty()) return;
    std::string text;
    // The parts are joined by three spaces.
    for (const std::string &s : parts) text += (text.empty() ? "" : "   ") + s;
    f32 size = 22 * p.scale;
    // 12 * scale is the box's two pads, so the box's right edge sits 16 * scale from the window's
    // edge.
    f32 w = text_width(text, size) + 12 * p.scale;
    draw_boxed(p, text, size, {width - w - 16 * p.scale, 16 * p.scale}, HUD_TEXT);
}

// Feed lines, then chat lines, stacked down from the top left. Each drawn line moves y by its box
// height plus 2 * scale; a line faded to zero takes no room.
static void draw_feed_and_chat(const Hud_Painter &p, const Match_Client &m, f32 now) {
    f32 size = 20 * p.scale;
    f32 y = 16 * p.scale;
    for (const Match_Line &l : m.feed) {
        f32 age = now - l.time;
        // Full for MATCH_FEED_SECONDS, then a one-second fade after that.
        f32 alpha = age < MATCH_FEED_SECONDS ? 1 : std::max(0.0f, 1 - (age - MATCH_FEED_SECONDS));
        if (alpha <= 0) continue;
        y += draw_boxed(p, l.text, size, {16 * p.scale, y}, HUD_TEXT, alpha).y + 2 * p.scale;
    }
    // The gap stays even when no feed line is drawn.
    y += 8 * p.scale;
    for (const Match_Line &l : m.chat) {
        f32 age = now - l.time;
        // Chat starts its one-second fade one second before MATCH_CHAT_SECONDS, so it is gone at
        // that age.
        f32 alpha = age < MATCH_CHAT_SECONDS - 1 ? 1 : std::max(0.0f, MATCH_CHAT_SECONDS - age);
        if (alpha <= 0) continue;
        y += draw_boxed(p, l.text, size, {16 * p.scale, y}, {0.75f, 0.95f, 1, 1}, alpha).y + 2 * p.scale;
    }
}

static void draw_chat_field(const Hud_Painter &p, f32 width, f32 height) {
    f32 size = 22 * p.scale;
    std::string text = "Say: " + hud.chat_text + "_";
    // The field is at least 40% of the window wide, and the trailing "_" marks where typing goes.
    draw_boxed(p, text, size, {16 * p.scale, height * 0.62f}, HUD_HIGHLIGHT, 1, width * 0.4f);
}

static void draw_centered(const Hud_Painter &p, std::string_view text, f32 size, f32 y, f32 width, Color color,
                          f32 alpha = 1) {
    // w equals the box width, so the box, not just the text, is centred.
    f32 w = text_width(text, size) + 12 * p.scale;
    draw_boxed(p, text, size, {(width - w) * 0.5f, y}, color, alpha);
}

// The table: while the key is held, and at a round's end with the winner over it.
static void draw_table(const Hud_Painter &p, const Match_Client &m, f32 now, f32 width, f32 height, bool round_over) {
    // One header row, one row per player, and two more for the title and countdown at a round's
    // end. Four players at round end give 7 rows and a panel of 7 * line + 24 * scale.
    std::vector<Match_Client_Player> table = match_client_table(m);
    f32 size = 22 * p.scale;
    f32 line = text_line_height(size) + 6 * p.scale;
    f32 panel_w = std::min(width - 32 * p.scale, 760 * p.scale);
    f32 rows = (f32)table.size() + 1 + (round_over ? 2 : 0);
    f32 panel_h = rows * line + 24 * p.scale;
    // The panel sits 40% of the way down the free space, never closer than 16 * scale to the top.
    f32 x0 = (width - panel_w) * 0.5f, y0 = std::max(16 * p.scale, (height - panel_h) * 0.4f);
    draw_box(p, {x0, y0}, {panel_w, panel_h}, {0.02f, 0.03f, 0.06f, 0.92f});
    f32 y = y0 + 12 * p.scale;
    // Column fractions span the panel's width inside 16 * scale margins; the y is the baseline,
    // 0.82 of the size below the row top.
    auto at = [&](f32 fraction, f32 row_y) { return Vector2{x0 + 16 * p.scale + fraction * (panel_w - 32 * p.scale), row_y + size * 0.82f}; };
    if (round_over) {
        // winner_id 0 has no winner's name.
        std::string title = m.winner_id ? match_client_name(m, m.winner_id) + " wins the round!" : std::string("Round over");
        f32 tw = text_width(title, size * 1.2f);
        draw_text(render->camera_fixed, title, size * 1.2f, {x0 + (panel_w - tw) * 0.5f, y + size * 1.2f},
                  srgb_to_linear(HUD_HIGHLIGHT));
        // In the ended phase, the match's time left is the wait for the next round.
        std::string next = "Next round in " + match_clock_text(match_client_seconds_left(m, now));
        f32 nw = text_width(next, size * 0.8f);
        draw_text(render->camera_fixed, next, size * 0.8f, {x0 + (panel_w - nw) * 0.5f, y + line + size * 0.8f},
                  srgb_to_linear(HUD_TEXT));
        y += 2 * line;
    }
    const f32 columns[] = {0, 0.46f, 0.58f, 0.69f, 0.80f, 0.90f};
    const char *heads[] = {"Name", "Score", "K.O.", "Falls", "Hits", "Ping"};
    Color head_color = {0.7f, 0.78f, 0.9f, 1};
    // Six columns, six heads and six cells per row: the three arrays and both loops must keep the
    // same count.
    for (int c = 0; c < 6; c++) draw_text(render->camera_fixed, heads[c], size * 0.85f, at(columns[c], y), srgb_to_linear(head_color));
    y += line;
    for (const Match_Client_Player &pl : table) {
        Color color = pl.player_id == m.local_id ? HUD_HIGHLIGHT : HUD_TEXT;
        // The local player's row gets a faint white band behind it as well as the highlight
        // colour.
        if (pl.player_id == m.local_id) draw_box(p, {x0 + 8 * p.scale, y}, {panel_w - 16 * p.scale, line}, {1, 1, 1, 0.08f});
        std::string cells[6] = {pl.name, format_string("%d", pl.line.score), format_string("%u", pl.line.knock_outs),
                                format_string("%u", pl.line.falls), format_string("%u", pl.line.hits),
                                format_string("%u", (unsigned)pl.ping_ms)};
        for (int c = 0; c < 6; c++) draw_text(render->camera_fixed, cells[c], size, at(columns[c], y), srgb_to_linear(color));
        y += line;
    }
}

static void draw_hit_marker(const Hud_Painter &p, f32 age, f32 width, f32 height) {
    if (age < 0 || age > HUD_HIT_MARKER_SECONDS) return;
    // Fades linearly: at 0.15 s of the 0.3 s, a = 0.5.
    f32 a = 1 - age / HUD_HIT_MARKER_SECONDS;
    f32 s = p.scale;
    Vector2 c = {width * 0.5f, height * 0.5f};
    // Four short bars around the reticle, dark-edged so they show on snow.
    const Vector2 offsets[4] = {{-16, -16}, {10, -16}, {-16, 10}, {10, 10}};
    for (Vector2 o : offsets) {
        // An 8 * s dark square starting one pixel up-left of each 6 * s red one leaves a dark rim
        // around it.
        draw_box(p, {c.x + o.x * s - 1, c.y + o.y * s - 1}, {8 * s, 8 * s}, {0, 0, 0, 0.7f * a});
        draw_box(p, {c.x + o.x * s, c.y + o.y * s}, {6 * s, 6 * s}, {1, 0.25f, 0.2f, a});
    }
}

static void draw_name_tags(const Hud_Painter &p, const Hud_Frame &f, f32 width, f32 height) {
    for (const Hud_Name_Tag &tag : f.names) {
        Vector3 to = tag.head - f.eye;
        f32 distance = length(to);
        // The distance fade goes first, so names out of range skip projection and the raycast.
        f32 alpha = hud_name_alpha(distance);
        if (alpha <= 0 || tag.name.empty()) continue;
        Vector2 at;
        if (!hud_project(f.view_projection, tag.head, width, height, &at)) continue;
        // Behind a wall: the line from the eye to the head crosses a brush first.
        Raycast_Hits hits = raycast_brushes(f.eye, normalize(to), distance);
        bool hidden = false;
        for (const Raycast_Result &h : hits.results)
            if (h.distance_along_ray < distance - 0.05f) hidden = true;
        if (hidden) continue;
        // A nearer name is larger: at scale 1 and alpha 0.5, 20 * 0.8 = 16, and never below 14.
        f32 size = std::max(14.0f, 20 * p.scale * (0.6f + 0.4f * alpha));
        f32 w = text_width(tag.name, size);
        draw_boxed(p, tag.name, size, {at.x - w * 0.5f - 6 * p.scale, at.y - text_line_height(size) - 4 * p.scale}, HUD_TEXT,
                   alpha);
    }
}

static void draw_disconnected(const Hud_Painter &p, const Hud_Frame &f, f32 width, f32 height) {
    f32 size = 30 * p.scale;
    // The whole window is dimmed behind the message.
    draw_box(p, {0, 0}, {width, height}, {0.05f, 0.07f, 0.12f, 0.55f});
    draw_centered(p, f.disconnected, size, height * 0.4f, width, HUD_HIGHLIGHT);
    std::string how = f.can_reconnect ? "Enter: connect again     Escape: quit" : "Escape: quit";
    draw_centered(p, how, 22 * p.scale, height * 0.4f + 2.2f * size, width, HUD_TEXT);
}

bool hud_draw(const Hud_Frame &f, f32 now) {
    // The renderer and a match view are both needed; without either nothing is drawn and no sound
    // is asked for.
    if (!render || !f.match) return false;
    f32 width = (f32)app.client_width, height = (f32)app.client_height;
    Hud_Painter p;
    p.scale = std::clamp(height / 1080.0f, 0.75f, 2.0f);
    p.box = find_asset<Sprite>("uibox");
    const Match_Client &m = *f.match;
    // A lost connection replaces every other part of the HUD and asks for no sound.
    if (!f.disconnected.empty()) {
        draw_disconnected(p, f, width, height);
        return false;
    }
    draw_name_tags(p, f, width, height);
    draw_top_right(p, f, now, width);
    draw_feed_and_chat(p, m, now);
    bool sound = false;
    f32 hit_age = now - m.last_hit_time;
    if (hit_age >= 0 && hit_age <= HUD_HIT_MARKER_SECONDS) {
        draw_hit_marker(p, hit_age, width, height);
        // The marker shows for every frame in its window, but the sound plays once per distinct
        // last_hit_time; the start value of -1000 lets the first hit count.
        if (hud.hit_sound_time != m.last_hit_time) {
            hud.hit_sound_time = m.last_hit_time;
            sound = true;
        }
    }
    f32 ko_age = now - m.knocked_out_time;
    // Fades over the last half second: 0.25 s left gives alpha 0.5.
    if (ko_age >= 0 && ko_age < HUD_KNOCKED_OUT_SECONDS && !m.knocked_out_by.empty())
        draw_centered(p, "Knocked out by " + m.knocked_out_by, 34 * p.scale, height * 0.3f, width, {1, 0.55f, 0.45f, 1},
                      std::min(1.0f, (HUD_KNOCKED_OUT_SECONDS - ko_age) * 2));
    // At a round's end the table shows without the key.
    bool table = m.phase == Match_Phase::Ended || hud.scoreboard_held;
    if (table) draw_table(p, m, now, width, height, m.phase == Match_Phase::Ended);
    // Logged once on each opening; table_shown is rewritten every frame, so closing and reopening
    // logs again.
    if (table && !hud.table_shown) {
        // What the table shows, once each time it opens (the log tells what a player saw).
        std::string rows;
        for (const Match_Client_Player &pl : match_client_table(m))
            rows += format_string("%s%s %d (%u/%u/%u)", rows.empty() ? "" : " | ", pl.name.c_str(), pl.line.score,
                                  pl.line.knock_outs, pl.line.falls, pl.line.hits);
        log_print("Scoreboard: %s", rows.c_str());
    }
    hud.table_shown = table;
    // Only one centre line shows, in this order: the chat field, else a notice younger than 4 s,
    // else the key hint in the first 20 s of the run while playing, which fades over its last
    // second (0.5 at 19.5 s).
    if (hud.chat_open) draw_chat_field(p, width, height);
    else if (m.has_notice && now - m.notice_time < 4)
        draw_centered(p, m.notice, 22 * p.scale, height * 0.62f, width, HUD_HIGHLIGHT);
    else if (f.playing && now < 20)
        draw_centered(p, "Hold Q for the scores, T to chat, Tab for the palette", 18 * p.scale, height - 60 * p.scale, width,
                      HUD_TEXT, std::min(1.0f, 20 - now));
    // The caller plays the hit sound; hud_draw plays nothing itself.
    return sound;
}
