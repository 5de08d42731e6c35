// match: text rules, records, the server's rules and the client's view of the match.
//
// [SECTION] Text rules
// [SECTION] Records
// [SECTION] Server side
// [SECTION] Client side

#include "net/match.h"

#include <algorithm>

Match_Settings match_settings;

// ---------------------------------------------------------------------------------------------
// [SECTION] Text rules
// ---------------------------------------------------------------------------------------------

// Decodes one UTF-8 character at `i`; false for an invalid, overlong or surrogate sequence (then
// `length` is the number of bytes to skip).
static bool decode_utf8(std::string_view s, size_t i, u32 *code, size_t *length) {
    // The caller must pass i < s.size(). The lead byte fixes the sequence length n, the payload
    // bits it carries, and the smallest code point that needs that many bytes, so an overlong form
    // is caught only after the whole value is decoded.
    u8 b = (u8)s[i];
    size_t n;
    u32 c, min;
    if (b < 0x80) { *code = b; *length = 1; return true; }
    // Example: lead byte 0xC3 gives n = 2 and c = 3; with continuation 0xA9, c becomes (3 << 6) |
    // 0x29 = 0xE9, which is at least 0x80 and so accepted.
    if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; min = 0x10000; }
    else { *length = 1; return false; }
    // A truncated or broken sequence reports k bytes to skip: the lead and the continuations read
    // so far are dropped, but the byte that broke the sequence is decoded afresh. For example, "C3
    // 41" skips one byte, then 'A' decodes normally.
    for (size_t k = 1; k < n; k++) {
        if (i + k >= s.size() || ((u8)s[i + k] & 0xC0) != 0x80) { *length = k; return false; }
        c = (c << 6) | ((u8)s[i + k] & 0x3F);
    }
    *length = n;
    // The full length n is skipped here. For example, C0 80 decodes to 0, below min 0x80, so both
    // bytes are dropped as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    *code = c;
    return true;
}

// Control, formatting (direction marks, zero-width, invisible operators), separators that break
// lines, private use and non-characters: nothing a name or a chat line should carry.
static bool is_unprintable(u32 c) {
    // C0 controls (tab and newline included), DEL and the C1 controls are dropped, not turned into
    // spaces.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    static const u32 ranges[][2] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x206F},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
        {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    for (const auto &r : ranges)
        if (c >= r[0] && c <= r[1]) return true;
    // This test covers the last two code points of every plane, for example 0x1FFFE as well as
    // 0xFFFF.
    return (c & 0xFFFE) == 0xFFFE; // U+xFFFE and U+xFFFF
}

// These characters are collapsed into one ASCII space by clean_match_text rather than dropped.
static bool is_space(u32 c) {
    return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Invalid sequences and unprintable characters are removed, and each run of spaces becomes one
// ASCII space. A space is written only when a printable character follows it and something is
// already written, so the result never starts or ends with a space. Output stops at the first
// character that would break either limit, so only whole characters are kept.
std::string clean_match_text(std::string_view text, s64 max_characters, s64 max_bytes) {
    std::string out;
    s64 characters = 0;
    bool pending_space = false;
    for (size_t i = 0; i < text.size();) {
        u32 c = 0;
        size_t n = 0;
        bool valid = decode_utf8(text, i, &c, &n);
        std::string_view bytes = text.substr(i, n);
        i += n;
        if (!valid || is_unprintable(c)) continue;
        if (is_space(c)) {
            // A space before any output is ignored, which trims leading spaces.
            pending_space = !out.empty();
            continue;
        }
        s64 extra = pending_space ? 1 : 0;
        // The pending space counts against both limits together with the character after it. For
        // example, with max_characters 3, "ab c" gives characters 2 + 1 + 1 = 4 > 3, so the result
        // is "ab" with no trailing space.
        if (characters + extra + 1 > max_characters || (s64)(out.size() + extra + bytes.size()) > max_bytes) break;
        if (pending_space) out += ' ', characters++;
        pending_space = false;
        out += bytes;
        characters++;
    }
    return out;
}

// Each byte that is not a continuation byte (10xxxxxx) counts as one character, so the count is
// exact only for valid UTF-8 such as clean text.
s64 utf8_length(std::string_view s) {
    s64 n = 0;
    for (char c : s) n += ((u8)c & 0xC0) != 0x80;
    return n;
}

// The first `count` characters of a clean text.
static std::string first_characters(const std::string &s, s64 count) {
    // The scan stops on the lead byte of character count + 1, so a multi-byte character is never
    // split. Trailing spaces are then removed so that an appended suffix does not double them. For
    // example, "Ab cd" with count 3 gives "Ab " and then "Ab".
    size_t i = 0;
    s64 n = 0;
    while (i < s.size()) {
        if (((u8)s[i] & 0xC0) != 0x80) {
            if (n == count) break;
            n++;
        }
        i++;
    }
    std::string out = s.substr(0, i);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A free name comes back unchanged. Otherwise " (2)", " (3)", ... are tried in turn, with the name
// cut so that name plus suffix fits MATCH_NAME_MAX_CHARACTERS. The loop ends because `taken` is
// finite. For example, taken "Bob" yields "Bob (2)".
std::string unique_player_name(const std::string &name, const std::vector<std::string> &taken) {
    auto is_taken = [&](const std::string &n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
    if (!is_taken(name)) return name;
    for (int k = 2;; k++) {
        std::string suffix = format_string(" (%d)", k);
        // The room shrinks as the number grows: " (10)" takes 5 characters where " (9)" takes 4.
        s64 room = MATCH_NAME_MAX_CHARACTERS - utf8_length(suffix);
        std::string candidate = first_characters(name, room) + suffix;
        if (!is_taken(candidate)) return candidate;
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Records
// ---------------------------------------------------------------------------------------------

const char *match_notice_text(Match_Notice_Kind kind) {
    // `kind` may come from a received byte cast to the enum, so a value outside the listed cases
    // falls through to "refused".
    switch (kind) {
    case Match_Notice_Kind::Server_Full: return "server full";
    case Match_Notice_Kind::Address_Limit: return "too many connections from your address";
    case Match_Notice_Kind::Join_Timeout: return "joining took too long";
    case Match_Notice_Kind::Server_Closing: return "the server is closing";
    case Match_Notice_Kind::Chat_Rate_Limited: return "chat: at most 3 messages in 5 seconds";
    }
    return "refused";
}

// Reading stops at the first zero byte or after `size` bytes, so a field filled completely with no
// terminator is still read within bounds.
std::string match_text_field(const char *field, size_t size) {
    size_t n = 0;
    while (n < size && field[n]) n++;
    return std::string(field, n);
}

// The field is zero-filled first, then at most `size` bytes are copied. A text of `size` bytes or
// more leaves no terminator, and the cut may split a multi-byte character, which decode_utf8 later
// rejects.
void set_match_text_field(char *field, size_t size, std::string_view text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(size, text.size()));
}

Net_Message make_match_hello(std::string_view name) {
    Net_Message_Match_Hello h;
    set_match_text_field(h.name, sizeof(h.name), name);
    return make_match_message(Net_Message_Type::Match_Hello, h);
}

Net_Message make_match_chat(u16 player_id, std::string_view text) {
    Net_Message_Match_Chat c;
    c.player_id = player_id;
    // The length records the bytes actually copied, capped to the field, and the client reads no
    // more than that.
    c.length = (u8)std::min<size_t>(text.size(), sizeof(c.text));
    set_match_text_field(c.text, sizeof(c.text), text);
    return make_match_message(Net_Message_Type::Match_Chat, c);
}

Net_Message make_match_notice(Match_Notice_Kind kind) {
    Net_Message_Match_Notice n;
    n.kind = (u8)kind;
    // The text travels with the kind, so the client shows what the server sent and uses its own
    // text only when the received field cleans to empty.
    set_match_text_field(n.text, sizeof(n.text), match_notice_text(kind));
    return make_match_message(Net_Message_Type::Match_Notice, n);
}

bool is_match_message(Net_Message_Type type) {
    // This range test relies on the match message types being contiguous in the enum, from
    // Match_Server_Info to Match_Hello.
    return (u8)type >= (u8)Net_Message_Type::Match_Server_Info && (u8)type <= (u8)Net_Message_Type::Match_Hello;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Server side
// ---------------------------------------------------------------------------------------------

static void send(std::vector<Match_Outgoing> &out, const Net_Message &m, u16 to = 0, u16 except = 0) {
    // The message is only queued together with its receiver (`to`) and the player to skip
    // (`except`). This file's calls pass to = 0 for a broadcast and one id for a single receiver.
    out.push_back({m, to, except});
}

Net_Message match_player_message(const Match_Server_Player &p) {
    Net_Message_Match_Player r;
    r.player_id = p.player_id;
    set_match_text_field(r.name, sizeof(r.name), p.name);
    return make_match_message(Net_Message_Type::Match_Player, r);
}

Net_Message match_score_message(const Match_Server_Player &p) {
    Net_Message_Match_Score r;
    r.player_id = p.player_id;
    r.ping_ms = p.ping_ms;
    r.score = p.line.score;
    r.knock_outs = p.line.knock_outs;
    r.falls = p.line.falls;
    r.hits = p.line.hits;
    return make_match_message(Net_Message_Type::Match_Score, r);
}

static Net_Message event_message(Match_Event_Kind kind, u16 actor, u16 target) {
    Net_Message_Match_Event e;
    e.kind = (u8)kind;
    e.actor_id = actor;
    e.target_id = target;
    return make_match_message(Net_Message_Type::Match_Event, e);
}

Net_Message match_round_message(const Match_Server &m, u64 tick) {
    Net_Message_Match_Round r;
    r.phase = (u8)m.phase;
    r.winner_id = m.winner_id;
    r.round_number = m.round_number;
    r.round_seconds = (f32)m.round_ticks / 64;
    // A playing round with round_ticks 0 is untimed and reports -1. The Ended phase always has a
    // countdown, to the next round.
    bool timed = m.phase == Match_Phase::Ended || m.round_ticks > 0;
    // The comparison guards the unsigned subtraction once phase_end_tick has passed, so the value
    // reported is 0.
    r.seconds_left = !timed ? -1 : (f32)(m.phase_end_tick > tick ? m.phase_end_tick - tick : 0) / 64;
    return make_match_message(Net_Message_Type::Match_Round, r);
}

// Everything is reset, including players and round number. With round_ticks 0, match_update never
// ends the round.
void match_server_begin(Match_Server &m, u64 round_ticks, u64 tick) {
    m = Match_Server{};
    m.round_ticks = round_ticks;
    m.phase_end_tick = tick + round_ticks;
    m.next_resend_tick = tick + MATCH_RESEND_TICKS;
}

Match_Server_Player *match_find_player(Match_Server &m, u16 player_id) {
    for (Match_Server_Player &p : m.players)
        if (p.player_id == player_id) return &p;
    return nullptr;
}

void match_player_joined(Match_Server &m, u16 player_id, u64 tick, std::vector<Match_Outgoing> &out) {
    // A repeated join is ignored, so a player id is listed at most once.
    if (match_find_player(m, player_id)) return;
    Match_Server_Player p;
    p.player_id = player_id;
    std::vector<std::string> taken;
    for (const Match_Server_Player &o : m.players) taken.push_back(o.name);
    // The default "Player N" is itself numbered again if another player already holds it, for
    // example after a rename to that text.
    p.name = unique_player_name(format_string("Player %u", (unsigned)player_id), taken);
    // Others learn of the newcomer at announce_tick in match_update, or earlier when it sets a
    // name in match_set_name.
    p.announce_tick = tick + MATCH_ANNOUNCE_TICKS;
    m.players.push_back(p);
    // The newcomer hears everything, itself included.
    for (const Match_Server_Player &o : m.players) {
        send(out, match_player_message(o), player_id);
        send(out, match_score_message(o), player_id);
    }
    send(out, match_round_message(m, tick), player_id);
}

static void announce_player(Match_Server_Player &p, std::vector<Match_Outgoing> &out) {
    // The announcement happens only once. It goes to everyone except the player itself, which
    // already received its own records on joining.
    if (p.announced) return;
    p.announced = true;
    send(out, match_player_message(p), 0, p.player_id);
    send(out, match_score_message(p), 0, p.player_id);
    send(out, event_message(Match_Event_Kind::Join, 0, p.player_id), 0, p.player_id);
}

void match_set_name(Match_Server &m, u16 player_id, std::string_view requested, std::vector<Match_Outgoing> &out) {
    Match_Server_Player *p = match_find_player(m, player_id);
    if (!p) return;
    // An empty or unchanged name still answers the asker. This lets the client mark its request
    // confirmed, and it announces a player not yet announced.
    std::string name = clean_player_name(requested);
    if (name.empty() || name == p->name) {
        send(out, match_player_message(*p), player_id); // the asker learns its name either way
        announce_player(*p, out);
        return;
    }
    std::vector<std::string> taken;
    // The player's own current name is not counted as taken.
    for (const Match_Server_Player &o : m.players)
        if (o.player_id != player_id) taken.push_back(o.name);
    p->name = unique_player_name(name, taken);
    send(out, match_player_message(*p), player_id);
    // For a player already announced, others receive the new name. Otherwise this request
    // announces the player before announce_tick.
    if (p->announced) send(out, match_player_message(*p), 0, player_id); // a rename
    else announce_player(*p, out);
}

void match_player_left(Match_Server &m, u16 player_id, std::vector<Match_Outgoing> &out) {
    auto it = std::find_if(m.players.begin(), m.players.end(),
                           [&](const Match_Server_Player &p) { return p.player_id == player_id; });
    if (it == m.players.end()) return;
    // The flag is read before the erase, which invalidates `it`.
    bool announced = it->announced;
    m.players.erase(it);
    // Pending knock-out credit held by the leaver is cleared, so a later fall of that player
    // counts as its own fall.
    for (Match_Server_Player &p : m.players)
        if (p.last_hit_by == player_id) p.last_hit_by = 0;
    // Leave is broadcast only if a Join was, so others never see a leave for a player they never
    // heard of.
    if (announced) send(out, event_message(Match_Event_Kind::Leave, 0, player_id));
}

void match_hit(Match_Server &m, u16 thrower, u16 target, u64 tick, std::vector<Match_Outgoing> &out) {
    // Hits are ignored between rounds, and a throw that hits its own thrower is ignored too.
    if (m.phase != Match_Phase::Playing || thrower == target) return;
    Match_Server_Player *t = match_find_player(m, thrower);
    Match_Server_Player *h = match_find_player(m, target);
    if (!t || !h) return;
    t->line.hits += 1;
    h->last_hit_by = thrower;
    h->last_hit_tick = tick;
    // Only the thrower's line changes here; the target only remembers who hit it and when, for
    // match_fall.
    send(out, match_score_message(*t));
}

void match_fall(Match_Server &m, u16 player_id, u64 tick, std::vector<Match_Outgoing> &out) {
    Match_Server_Player *p = match_find_player(m, player_id);
    if (!p) return;
    u16 by = p->last_hit_by;
    // Credit goes to the last thrower only within MATCH_KNOCK_OUT_WINDOW_TICKS after the hit. The
    // `tick >=` test keeps the unsigned subtraction from wrapping.
    bool recent = by != 0 && tick >= p->last_hit_tick && tick - p->last_hit_tick <= MATCH_KNOCK_OUT_WINDOW_TICKS;
    // The hit is cleared before the phase check, so a fall during the Ended phase also uses up the
    // hit.
    p->last_hit_by = 0;
    if (m.phase != Match_Phase::Playing) return;
    Match_Server_Player *thrower = recent ? match_find_player(m, by) : nullptr;
    // A recent thrower who is still present gains a point and a knock-out. A thrower who is gone
    // or too late leaves a plain fall, which costs the fallen player a point.
    if (thrower) {
        thrower->line.score += 1;
        thrower->line.knock_outs += 1;
        send(out, match_score_message(*thrower));
        send(out, event_message(Match_Event_Kind::Knock_Out, by, player_id));
    } else {
        p->line.score -= 1;
        p->line.falls += 1;
        send(out, match_score_message(*p));
        send(out, event_message(Match_Event_Kind::Fall, 0, player_id));
    }
}

std::string match_chat(Match_Server &m, u16 player_id, std::string_view text, f64 now,
                       std::vector<Match_Outgoing> &out) {
    Match_Server_Player *p = match_find_player(m, player_id);
    if (!p) return {};
    // A message that cleans to empty is dropped without an answer and does not count against the
    // rate.
    std::string clean = clean_chat_text(text);
    if (clean.empty()) return {};
    std::vector<f64> &times = p->chat_times;
    // The window slides: send times at least MATCH_CHAT_RATE_SECONDS old are dropped, and a
    // refused message adds no time, so the count reached here covers only accepted messages.
    times.erase(std::remove_if(times.begin(), times.end(), [&](f64 t) { return now - t >= MATCH_CHAT_RATE_SECONDS; }),
                times.end());
    if ((s64)times.size() >= MATCH_CHAT_RATE_COUNT) {
        send(out, make_match_notice(Match_Notice_Kind::Chat_Rate_Limited), player_id);
        return {};
    }
    times.push_back(now);
    // The cleaned text goes to everyone, the sender included, and is returned to the caller; every
    // refusal returns an empty string.
    send(out, make_match_chat(player_id, clean));
    return clean;
}

// The highest score wins, and a tie keeps the player earliest in the list. The result is 0 when
// nobody is present.
u16 match_leader(const Match_Server &m) {
    const Match_Server_Player *best = nullptr;
    for (const Match_Server_Player &p : m.players)
        if (!best || p.line.score > best->line.score) best = &p;
    return best ? best->player_id : 0;
}

void match_set_ping(Match_Server &m, u16 player_id, u16 ping_ms) {
    if (Match_Server_Player *p = match_find_player(m, player_id)) p->ping_ms = ping_ms;
}

bool match_update(Match_Server &m, u64 tick, std::vector<Match_Outgoing> &out) {
    bool new_round = false;
    // At most one phase change happens per call. Playing turns to Ended only for a timed round
    // whose end tick is reached, and Ended turns back to Playing after MATCH_FINAL_TABLE_TICKS.
    if (m.phase == Match_Phase::Playing && m.round_ticks > 0 && tick >= m.phase_end_tick) {
        m.phase = Match_Phase::Ended;
        // The winner is chosen by score alone, unlike match_client_table, which also breaks ties.
        m.winner_id = match_leader(m);
        m.phase_end_tick = tick + MATCH_FINAL_TABLE_TICKS;
        for (const Match_Server_Player &p : m.players) send(out, match_score_message(p));
        send(out, match_round_message(m, tick));
    } else if (m.phase == Match_Phase::Ended && tick >= m.phase_end_tick) {
        m.phase = Match_Phase::Playing;
        m.winner_id = 0;
        m.round_number += 1;
        m.phase_end_tick = tick + m.round_ticks;
        for (Match_Server_Player &p : m.players) {
            // A new round resets score lines and pending hit credit; names, pings and
            // announcements stay.
            p.line = Match_Score_Line{};
            p.last_hit_by = 0;
            send(out, match_score_message(p));
        }
        send(out, match_round_message(m, tick));
        new_round = true;
    }
    for (Match_Server_Player &p : m.players)
        if (!p.announced && tick >= p.announce_tick) announce_player(p, out);
    // All players, scores and the round state are rebroadcast every MATCH_RESEND_TICKS, so a
    // receiver that missed a record catches up.
    if (tick >= m.next_resend_tick) {
        m.next_resend_tick = tick + MATCH_RESEND_TICKS;
        for (const Match_Server_Player &p : m.players) {
            send(out, match_player_message(p));
            send(out, match_score_message(p));
        }
        send(out, match_round_message(m, tick));
    }
    // The result is true only on the call that starts a new round.
    return new_round;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Client side
// ---------------------------------------------------------------------------------------------

Match_Client &match_client_view() {
    // There is a single client view for the whole process, created on first use.
    static Match_Client view;
    return view;
}

void match_client_reset(Match_Client &c) { c = Match_Client{}; }

Match_Client_Player *match_client_find(Match_Client &c, u16 player_id) {
    for (Match_Client_Player &p : c.players)
        if (p.player_id == player_id) return &p;
    return nullptr;
}

// A record with the default name is created for an unknown id, so scores and events that arrive
// before its name still land. The reference returned is invalidated by the next push_back.
static Match_Client_Player &client_player(Match_Client &c, u16 player_id) {
    if (Match_Client_Player *p = match_client_find(c, player_id)) return *p;
    Match_Client_Player p;
    p.player_id = player_id;
    p.name = format_string("Player %u", (unsigned)player_id);
    c.players.push_back(p);
    return c.players.back();
}

// This lookup is read-only: an unknown id gets the default name without being added.
std::string match_client_name(const Match_Client &c, u16 player_id) {
    for (const Match_Client_Player &p : c.players)
        if (p.player_id == player_id) return p.name;
    return format_string("Player %u", (unsigned)player_id);
}

// `total` counts every line ever added, trimmed ones included. The oldest lines are cut so that at
// most `keep` remain.
static void add_line(std::vector<Match_Line> &lines, u64 &total, std::string text, f32 now, s64 keep) {
    total++;
    lines.push_back({std::move(text), now});
    if ((s64)lines.size() > keep) lines.erase(lines.begin(), lines.end() - keep);
}

bool match_client_receive(Match_Client &c, const Net_Message &message, f32 now) {
    switch (message.type) {
    case Net_Message_Type::Match_Player: {
        auto r = match_payload<Net_Message_Match_Player>(message);
        std::string name = clean_player_name(match_text_field(r.name, sizeof(r.name)));
        // Id 0 and names that clean to empty are ignored.
        if (r.player_id == 0 || name.empty()) return true;
        client_player(c, r.player_id).name = name;
        // Answered: the server now calls us something else than its default (or what we asked
        // is its default). Names sent before the request arrived do not count.
        std::string fallback = format_string("Player %u", (unsigned)r.player_id);
        if (r.player_id == c.local_id && !c.asked_name.empty() && (name != fallback || c.asked_name == fallback))
            c.name_confirmed = true;
        return true;
    }
    case Net_Message_Type::Match_Score: {
        auto r = match_payload<Net_Message_Match_Score>(message);
        if (r.player_id == 0) return true;
        Match_Client_Player &p = client_player(c, r.player_id);
        p.line = {r.score, r.knock_outs, r.falls, r.hits};
        p.ping_ms = r.ping_ms;
        return true;
    }
    case Net_Message_Type::Match_Event: {
        auto r = match_payload<Net_Message_Match_Event>(message);
        // The target's name is read before a Leave removes its record, so the feed line still
        // shows it.
        std::string target = match_client_name(c, r.target_id);
        switch ((Match_Event_Kind)r.kind) {
        case Match_Event_Kind::Knock_Out: {
            std::string actor = match_client_name(c, r.actor_id);
            add_line(c.feed, c.feed_total, actor + " knocked out " + target, now, MATCH_FEED_LINES);
            if (r.target_id == c.local_id && c.local_id != 0) {
                c.knocked_out_by = actor;
                c.knocked_out_time = now;
            }
            return true;
        }
        case Match_Event_Kind::Fall: add_line(c.feed, c.feed_total, target + " fell", now, MATCH_FEED_LINES); return true;
        case Match_Event_Kind::Join:
            // Join creates the record, with the default name if unknown, so the player appears in
            // the table.
            client_player(c, r.target_id);
            add_line(c.feed, c.feed_total, target + " joined", now, MATCH_FEED_LINES);
            return true;
        case Match_Event_Kind::Leave:
            add_line(c.feed, c.feed_total, target + " left", now, MATCH_FEED_LINES);
            c.players.erase(std::remove_if(c.players.begin(), c.players.end(),
                                           [&](const Match_Client_Player &p) { return p.player_id == r.target_id; }),
                            c.players.end());
            return true;
        }
        return true; // an event kind from a newer server: nothing to show
    }
    case Net_Message_Type::Match_Round: {
        auto r = match_payload<Net_Message_Match_Round>(message);
        // NaN, infinite and huge countdowns are refused whole, and the rest of the round state is
        // kept as it was.
        if (!std::isfinite(r.seconds_left) || r.seconds_left > 1e7f) return true;
        // Any phase byte other than Ended reads as Playing.
        Match_Phase phase = r.phase == (u8)Match_Phase::Ended ? Match_Phase::Ended : Match_Phase::Playing;
        // When a new round starts, the knock-out display is cleared by moving its time far into
        // the past.
        if (phase == Match_Phase::Playing && c.phase == Match_Phase::Ended) c.knocked_out_time = -1000;
        c.phase = phase;
        c.winner_id = r.winner_id;
        c.seconds_left = r.seconds_left;
        c.round_time = now;
        c.seen_round = true;
        return true;
    }
    case Net_Message_Type::Match_Chat: {
        auto r = match_payload<Net_Message_Match_Chat>(message);
        // Only as many bytes as the length field says are read, capped to the field's size.
        std::string text = clean_chat_text(match_text_field(r.text, std::min<size_t>(r.length, sizeof(r.text))));
        if (!text.empty()) add_line(c.chat, c.chat_total, match_client_name(c, r.player_id) + ": " + text, now, MATCH_FEED_LINES);
        return true;
    }
    case Net_Message_Type::Match_Notice: {
        auto r = match_payload<Net_Message_Match_Notice>(message);
        c.notice_kind = (Match_Notice_Kind)r.kind;
        // Both limits are the byte limit; since every character takes at least one byte, the byte
        // limit is the one that binds.
        c.notice = clean_match_text(match_text_field(r.text, sizeof(r.text)), MATCH_NOTICE_MAX_BYTES,
                                    MATCH_NOTICE_MAX_BYTES);
        if (c.notice.empty()) c.notice = match_notice_text(c.notice_kind);
        c.has_notice = true;
        c.notice_time = now;
        return true;
    }
    case Net_Message_Type::Snowball_Hit_Player:
        // The local player's own hits are timed here. The result false tells the caller this is
        // not a match message, so it still handles it as usual.
        if (c.local_id != 0 && message.payload.snowball_hit_player.throw_player_id == c.local_id) c.last_hit_time = now;
        return false;
    default: return false;
    }
}

void match_client_local_notice(Match_Client &c, std::string text, f32 now) {
    c.notice = std::move(text);
    c.has_notice = true;
    c.notice_time = now;
}

f32 match_client_seconds_left(const Match_Client &c, f32 now) {
    // A negative value means an untimed round. The countdown runs from when the round state
    // arrived and stops at 0.
    if (c.seconds_left < 0) return -1;
    return std::max(0.0f, c.seconds_left - (now - c.round_time));
}

std::vector<Match_Client_Player> match_client_table(const Match_Client &c) {
    std::vector<Match_Client_Player> t = c.players;
    // The order is score descending, then knock-outs descending, then falls ascending, then name.
    // The stable sort keeps list order among equal lines.
    std::stable_sort(t.begin(), t.end(), [](const Match_Client_Player &a, const Match_Client_Player &b) {
        if (a.line.score != b.line.score) return a.line.score > b.line.score;
        if (a.line.knock_outs != b.line.knock_outs) return a.line.knock_outs > b.line.knock_outs;
        if (a.line.falls != b.line.falls) return a.line.falls < b.line.falls;
        return a.name < b.name;
    });
    return t;
}

// The place is 1-based and counts in table order; it is 0 when the local player is not listed.
s64 match_client_place(const Match_Client &c) {
    std::vector<Match_Client_Player> t = match_client_table(c);
    for (size_t i = 0; i < t.size(); i++)
        if (t[i].player_id == c.local_id) return (s64)i + 1;
    return 0;
}

void match_client_expire(Match_Client &c, f32 now) {
    auto expire = [&](std::vector<Match_Line> &lines, f32 seconds) {
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const Match_Line &l) { return now - l.time > seconds; }),
                    lines.end());
    };
    // Feed lines stay one second beyond MATCH_FEED_SECONDS.
    expire(c.feed, MATCH_FEED_SECONDS + 1); // the last second fades
    expire(c.chat, MATCH_CHAT_SECONDS);
}

std::string match_clock_text(f32 seconds) {
    // Seconds are rounded up and negatives read as zero. For example, 75.3 becomes 76 and shows
    // "1:16", and 0.2 shows "0:01".
    s64 s = (s64)std::ceil(std::max(0.0f, seconds));
    return format_string("%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
}
