// options: the command-line table and its parser.

#include "app/options.h"

#include <algorithm>

#include "core/log.h"
#include "net/demo_record.h"
#include "render/quality.h"

// ---------------------------------------------------------------------------------------------
// Value helpers shared by the table's entries
// ---------------------------------------------------------------------------------------------

static bool whole(std::string_view text, s64 min, s64 max, s64 *out, std::string &expected) {
    // Succeeds only when read_whole_number accepts the text within [min, max]; otherwise the range
    // is written into `expected`, so the parser's message reads like "expected a whole number from
    // 1 to 16384".
    if (read_whole_number(text, min, max, out)) return true;
    expected = format_string("a whole number from %lld to %lld", (long long)min, (long long)max);
    return false;
}

// The range check in whole limits the value to 0..65535, so the cast to u16 cannot truncate; 0 is
// accepted, which --export-port uses to mean any free port.
static bool port(std::string_view text, u16 *out, std::string &expected) {
    s64 v = 0;
    if (!whole(text, 0, 65535, &v, expected)) return false;
    *out = (u16)v;
    return true;
}

// Only empty text is rejected; any other text is copied as given, including text that begins with
// '-'.
static bool text_value(std::string_view text, std::string *out, std::string &expected) {
    if (text.empty()) {
        expected = "a value";
        return false;
    }
    *out = std::string(text);
    return true;
}

static bool player_setting(Command_Line &c, const char *name, std::string_view value, std::string &expected) {
    const Setting *setting = find_player_setting(name);
    Player_Settings copy = *c.player;
    std::string error;
    if (!set_player_setting(copy, *setting, value, error)) {
        // Keeps only the part of the settings error after "expected " (nine characters), because
        // parse_options adds its own "expected" when it reports the failure.
        expected = error.substr(error.find("expected ") + 9);
        return false;
    }
    *c.player = copy;
    return true;
}

// The body is the apply procedure's: `c` the command line, `v` the values, `e` what was expected.
#define OPTION(name, values, help, ...) \
    Option { name, values, help, [](Command_Line &c, const std::string_view *v, std::string &e) -> bool __VA_ARGS__ }

// ---------------------------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------------------------

const std::vector<Option> &command_line_options() {
    // Built once, on the first call. Entry order is both the order of the help text and the order
    // find_option searches. Each entry's values string fixes how many arguments follow the name,
    // and its body receives exactly that many in `v`. A body writes its setting only after every
    // value has been checked.
    static const std::vector<Option> table = {
        OPTION("--help", "", "print this list and end", { (void)v, (void)e; c.help = true; return true; }),
        // Window
        OPTION("--width", "N", "window width in pixels (1920)",
               { s64 n; if (!whole(v[0], 1, 16384, &n, e)) return false; c.app->window_width = n; return true; }),
        OPTION("--height", "N", "window height in pixels (1080)",
               { s64 n; if (!whole(v[0], 1, 16384, &n, e)) return false; c.app->window_height = n; return true; }),
        OPTION("--fullscreen", "", "start in full screen (F1 toggles)",
               { (void)v, (void)e; c.app->start_fullscreen = true; return true; }),
        OPTION("--windowed", "", "start in a window (the default)",
               { (void)v, (void)e; c.app->start_fullscreen = false; return true; }),
        OPTION("--debug-lines", "", "show the developer lines in the game too (F3 toggles)",
               { (void)v, (void)e; *c.debug_lines = true; return true; }),
        // Roles
        OPTION("--server", "ADDRESS PORT", "serve games on ADDRESS (numeric, or a name for all) and PORT (the default, 7777)", {
            std::string address; u16 p;
            if (!text_value(v[0], &address, e) || !port(v[1], &p, e)) return false;
            c.app->is_server = true; c.app->server_address = address; c.app->server_port = p; return true;
        }),
        OPTION("--client", "ADDRESS PORT", "join the server at the numeric ADDRESS and PORT", {
            std::string address; u16 p;
            if (!text_value(v[0], &address, e) || !port(v[1], &p, e)) return false;
            c.app->is_server = false; c.app->server_address = address; c.app->server_port = p; return true;
        }),
        OPTION("--dedicated", "", "run a server without a window, GPU or sound",
               { (void)v, (void)e; c.app->dedicated = true; c.app->is_server = true; return true; }),
        OPTION("--bot", "", "join as a bot without a window (with --client)",
               { (void)v, (void)e; c.app->bot = true; c.app->is_server = false; return true; }),
        OPTION("--bots", "N", "a server starts N bots on this machine (0 to 50)",
               { s64 n; if (!whole(v[0], 0, 50, &n, e)) return false; c.headless->bots = n; return true; }),
        OPTION("--bot-crowd", "N", "N light bots in one process (0 to 50)",
               { s64 n; if (!whole(v[0], 0, 50, &n, e)) return false; c.headless->bot_crowd = n; return true; }),
        OPTION("--bot-straight", "", "bots only walk forward (measurements)",
               { (void)v, (void)e; c.headless->bot_straight = true; return true; }),
        OPTION("--level", "NAME", "the level a dedicated server plays (testing)",
               { return text_value(v[0], &c.headless->level, e); }),
        OPTION("--stats", "SECONDS", "a dedicated server's load line every SECONDS (10; 0 for none)", {
            f64 s; if (!read_decimal(v[0], 0, 1e6, &s)) { e = "a number of seconds from 0"; return false; }
            c.headless->stats_interval = s; return true;
        }),
        // Demos
        OPTION("--record", "FILE", "keep this run's match as a demo in FILE (a server's, or a client's)",
               { (void)c; return text_value(v[0], &demo_settings.record_path, e); }),
        OPTION("--play", "FILE", "watch a demo in the window (Space, Up/Down, Left/Right, Tab, F)",
               { (void)c; return text_value(v[0], &demo_settings.play_path, e); }),
        OPTION("--verify", "FILE", "replay a server's demo without a window and compare every state",
               { (void)c; return text_value(v[0], &demo_settings.verify_path, e); }),
        // The match
        OPTION("--name", "NAME", "your name in the game (at most 16 characters)", {
            std::string name = clean_player_name(v[0]);
            if (name.empty()) { e = "a name with a printable character"; return false; }
            c.match->name = name; return true;
        }),
        OPTION("--server-name", "TEXT", "the name a server shows to --query", {
            std::string name = clean_match_text(v[0], 47, 47);
            if (name.empty()) { e = "a name with a printable character"; return false; }
            c.match->server_name = name; return true;
        }),
        OPTION("--round-minutes", "N", "length of a round (5; 0: rounds never end)",
               { s64 n; if (!whole(v[0], 0, 24 * 60, &n, e)) return false; c.match->round_minutes = n; return true; }),
        OPTION("--max-players", "N", "players a server takes (16); more are told \"server full\"",
               { s64 n; if (!whole(v[0], 1, 48, &n, e)) return false; c.match->max_players = n; return true; }),
        OPTION("--max-per-address", "N", "connections a server takes from one address (8)",
               { s64 n; if (!whole(v[0], 1, 48, &n, e)) return false; c.match->max_per_address = n; return true; }),
        OPTION("--query", "ADDRESS PORT", "print a server's name, level, players, scores and time left, then end", {
            std::string address; u16 p;
            if (!text_value(v[0], &address, e) || !port(v[1], &p, e)) return false;
            c.query = true; c.query_address = address; c.query_port = p; return true;
        }),
        // The player's settings (kept in settings.txt; the palette changes them too)
        OPTION("--sensitivity", "X", "mouse sensitivity (1)", { return player_setting(c, "sensitivity", v[0], e); }),
        OPTION("--fov", "DEGREES", "vertical field of view (75)", { return player_setting(c, "fov", v[0], e); }),
        OPTION("--invert-mouse", "", "moving the mouse forward looks down",
               { (void)v; return player_setting(c, "invert_mouse", "on", e); }),
        OPTION("--volume", "V", "sound volume from 0 to 1 (1)", { return player_setting(c, "volume", v[0], e); }),
        // Sound, tools
        OPTION("--audio-wav", "FILE", "write the sound to a WAV file instead of a device",
               { return text_value(v[0], &c.app->audio_wav_path, e); }),
        OPTION("--export-address", "ADDRESS", "interface of the level-geometry export (127.0.0.1)",
               { return text_value(v[0], &c.app->export_address, e); }),
        OPTION("--export-port", "PORT", "port of the level-geometry export (6001; 0: any free)",
               { return port(v[0], &c.app->export_port, e); }),
        // Picture quality
        OPTION("--quality", "PRESET", "low, medium or high (by device; medium on a software device: 1 sample, no anisotropy)", {
            Quality_Preset preset;
            if (!parse_quality_preset(v[0], &preset)) { e = "low, medium or high"; return false; }
            c.app->render_options.quality = (s8)preset; return true;
        }),
        OPTION("--render-scale", "X", "3D scene resolution, times the window's", {
            f64 x;
            if (!read_decimal(v[0], MIN_RENDER_SCALE, MAX_RENDER_SCALE, &x)) {
                // %g prints the limits without trailing zeros.
                e = format_string("a number from %g to %g", (f64)MIN_RENDER_SCALE, (f64)MAX_RENDER_SCALE); return false;
            }
            c.app->render_options.render_scale = (f32)x; return true;
        }),
        OPTION("--samples", "N", "multisampling: 1, 2, 4 or 8", {
            s64 n;
            if (!read_whole_number(v[0], 1, 8, &n) || (n != 1 && n != 2 && n != 4 && n != 8)) { e = "1, 2, 4 or 8"; return false; }
            c.app->render_options.samples = (u32)n; return true;
        }),
        OPTION("--shadow-map-size", "N", "shadow map texels per side", {
            s64 n; if (!whole(v[0], MIN_SHADOW_MAP_SIZE, MAX_SHADOW_MAP_SIZE, &n, e)) return false;
            c.app->render_options.shadow_map_size = (u32)n; return true;
        }),
        OPTION("--anisotropy", "N", "anisotropic filtering: off or 0 to 16", {
            s64 n;
            if (v[0] == "off") n = 0;
            else if (!read_whole_number(v[0], 0, 16, &n)) { e = "off or a whole number from 0 to 16"; return false; }
            c.app->render_options.anisotropy = (s32)n; return true;
        }),
        OPTION("--validation", "", "turn on the Vulkan validation layer",
               { (void)v, (void)e; c.app->render_options.validation = true; return true; }),
        // Network
        OPTION("--verbose-network", "", "log every input a server receives",
               { (void)v, (void)e; c.network->verbose = true; return true; }),
        OPTION("--net-parts-only", "", "speak only the basic records: answer no feature offer (client, crowd bots)",
               { (void)v, (void)e; c.network->parts_only = true; return true; }),
        OPTION("--net-sim", "DELAY_MS JITTER_MS LOSS_PERCENT", "simulate a bad network each way", {
            f64 d, j, l;
            if (!read_decimal(v[0], 0, 1e5, &d) || !read_decimal(v[1], 0, 1e5, &j) || !read_decimal(v[2], 0, 100, &l)) {
                // If any of the three values fails, nothing is stored. On success delay and jitter
                // are kept in milliseconds, and the loss percent becomes a fraction, so 25 is
                // stored as 0.25.
                e = "non-negative numbers, the loss at most 100"; return false;
            }
            c.network->simulation = {(f32)d, (f32)j, (f32)(l / 100)};
            log_section(LOG_SECTION_NETWORK, 0, "Simulating %g ms delay, %g ms jitter, %g%% loss each way", d, j, l);
            return true;
        }),
    };
    // The table lives for the whole program, so callers may keep pointers to its entries, as
    // find_option and parse_options do.
    return table;
}

// ---------------------------------------------------------------------------------------------
// Parsing and help
// ---------------------------------------------------------------------------------------------

static s64 value_count(const Option &o) {
    // The number of values is the number of space-separated words in the values string: "" gives
    // 0, "N" gives 1, "ADDRESS PORT" gives 2 and "DELAY_MS JITTER_MS LOSS_PERCENT" gives 3.
    // parse_options holds at most four values.
    std::string_view v = o.values;
    if (v.empty()) return 0;
    return 1 + (s64)std::count(v.begin(), v.end(), ' ');
}

// A linear search for an exact name match, which returns the first entry that matches.
static const Option *find_option(std::string_view name) {
    for (const Option &o : command_line_options())
        if (name == o.name) return &o;
    return nullptr;
}

// Scanning starts at argv[1]. Each error is logged and counted in line.errors, and parsing goes on
// with the next argument, so one bad option never stops the others.
void parse_options(Command_Line &line, int argc, const char *const *argv) {
    // Marks the positions taken as values of an earlier option. Sized from argc, clamped at zero,
    // so a negative count gives an empty vector.
    std::vector<bool> is_value((size_t)std::max(argc, 0), false);
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        const Option *o = find_option(a);
        if (!o) {
            // An unknown argument is reported only when it looks like an option: longer than one
            // character, starting with '-', and not already taken as a value. A lone "-" or a bare
            // word is passed over silently.
            if (a.size() > 1 && a[0] == '-' && !is_value[(size_t)i]) {
                log_error("Unknown option %s (morvane --help lists them); ignored.", argv[i]);
                line.errors++;
            }
            continue;
        }
        s64 n = value_count(*o);
        if (i + n >= argc) {
            log_error("%s needs %s; ignored.", o->name, o->values);
            line.errors++;
            continue;
        }
        // The loop does not jump past the values. The next pass visits them again, and is_value
        // only keeps a value such as "-3" from being reported as an unknown option.
        std::string_view values[4];
        for (s64 k = 0; k < n; k++) {
            values[k] = argv[i + 1 + k];
            is_value[(size_t)(i + 1 + k)] = true;
        }
        std::string expected;
        // When an entry rejects its values, its setting is left unchanged. The entry fills
        // `expected` with what it would have accepted.
        if (!o->apply(line, values, expected)) {
            std::string given;
            for (s64 k = 0; k < n; k++) {
                if (k) given += ' ';
                given += values[k];
            }
            // The given values are joined with single spaces. For example: --net-sim '10 5 200':
            // expected non-negative numbers, the loss at most 100.
            log_error("%s '%s': expected %s; the setting keeps its value.", o->name, given.c_str(), expected.c_str());
            line.errors++;
        }
    }
}

std::string options_help_text() {
    std::string text = "Usage: morvane [OPTION]...\n"
                       "With no option: the editor's level as a game, serving on port 7777; F5 switches to the editor.\n\n";
    // The widest "name values" head sets the column width, so every help text starts in the same
    // column.
    size_t width = 0;
    for (const Option &o : command_line_options()) width = std::max(width, strlen(o.name) + 1 + strlen(o.values));
    for (const Option &o : command_line_options()) {
        // The separating space is left out for options that take no values, so "--help" does not
        // get a trailing blank.
        std::string head = std::string(o.name) + (*o.values ? " " : "") + o.values;
        // %-*s pads each head to the shared width, and two spaces then separate it from the help
        // text.
        text += format_string("  %-*s  %s\n", (int)width, head.c_str(), o.help);
    }
    return text;
}
