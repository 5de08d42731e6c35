// Command line, tick arithmetic and debug lines.
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/options.h"
#include "core/log.h"

// Parses into fresh settings; the refused values' error lines go to `errors` when given.
struct Parsed {
    App_State app;
    Network_Settings network;
    Headless_Settings headless;
    Match_Settings match;
    Player_Settings player;
    bool debug_lines = false;
    Command_Line line;
};

// A global because the hook is a lambda with no captures, so it can only reach the target vector
// through static storage.
static std::vector<std::string> *error_sink;

// Points each field of the Command_Line at the matching sibling setting, then runs the real parser
// with console output off and every log line diverted into the sink.
static Parsed parse_all(std::vector<const char *> args, std::vector<std::string> *errors = nullptr) {
    Parsed p;
    p.line.app = &p.app;
    p.line.network = &p.network;
    p.line.headless = &p.headless;
    p.line.match = &p.match;
    p.line.player = &p.player;
    p.line.debug_lines = &p.debug_lines;
    // Puts a program name in front so the array looks like a real argv, whose first entry is not
    // an option.
    args.insert(args.begin(), "morvane");
    std::vector<std::string> ignored;
    error_sink = errors ? errors : &ignored;
    log_set_console_enabled(false);
    // Each log line the parser writes during this call lands in the chosen vector; with no vector
    // given it goes to a local one and is dropped.
    log_set_test_hook([](std::string_view text, const Log_Info &) { error_sink->emplace_back(text); });
    parse_options(p.line, (int)args.size(), args.data());
    // The hook is removed and the console turned back on before `ignored` goes out of scope, so
    // later log calls neither reach a dead vector nor stay silent.
    log_set_test_hook(nullptr);
    log_set_console_enabled(true);
    return p;
}

// Shortcut for tests that only look at App_State and not at error lines.
static App_State parse(std::vector<const char *> args) { return parse_all(std::move(args)).app; }

TEST(CommandLine, Options) {
    // With no arguments the program starts as a server in editor mode on port 7777 with a 1920 by
    // 1080 window.
    App_State d = parse({});
    EXPECT_EQ(d.window_width, 1920);
    EXPECT_EQ(d.window_height, 1080);
    EXPECT_TRUE(d.is_server);
    EXPECT_EQ(d.server_port, 7777);
    EXPECT_FALSE(d.start_fullscreen);
    EXPECT_EQ(d.app_mode, App_Mode::Editor);

    // --client takes two values, an address and a port; 9000 replaces the default 7777.
    App_State c = parse({"--client", "10.0.0.2", "9000"});
    EXPECT_FALSE(c.is_server);
    EXPECT_EQ(c.server_address, "10.0.0.2");
    EXPECT_EQ(c.server_port, 9000);

    App_State f = parse({"--server", "--fullscreen", "7000"}); // a value is still looked at as an option
    EXPECT_EQ(f.server_address, "--fullscreen");
    EXPECT_TRUE(f.start_fullscreen);
    EXPECT_EQ(parse({"--width", "1280", "--height", "720"}).window_width, 1280);
}

// One rule for every option: a value that does not fit is an error naming the option and the
// value, and the setting keeps what it had (no silent 0).
TEST(CommandLine, BadValuesAreRefusedOneWay) {
    struct Case {
        std::vector<const char *> args;
        const char *error; // a piece of the one error line
    } cases[] = {
        {{"--width", "x"}, "--width 'x': expected a whole number from 1 to 16384"},
        {{"--width", "1280;"}, "--width '1280;'"},
        {{"--width", "1280abc"}, "--width '1280abc'"},
        {{"--width", ""}, "--width ''"},
        {{"--height"}, "--height needs N"},
        {{"--client", "host", "--windowed"}, "--client 'host --windowed'"},
        {{"--client", "a", "70000"}, "--client 'a 70000'"},
        {{"--server"}, "--server needs ADDRESS PORT"},
        {{"--bots", "51"}, "--bots '51'"},
        {{"--stats", "-1"}, "--stats '-1'"},
        {{"--net-sim", "-1", "0", "0"}, "--net-sim '-1 0 0'"},
        {{"--net-sim", "1", "2", "101"}, "--net-sim '1 2 101'"},
        {{"--net-sim", "1", "nan", "1"}, "--net-sim '1 nan 1'"},
        {{"--net-sim", "1", "2"}, "--net-sim needs"},
        {{"--round-minutes", "five"}, "--round-minutes 'five'"},
        {{"--max-players", "0"}, "--max-players '0'"},
        {{"--sensitivity", "0"}, "--sensitivity '0': expected a number from 0.05 to 20"},
        {{"--fov", "200"}, "--fov '200'"},
        {{"--volume", "1.5"}, "--volume '1.5'"},
        {{"--name", "\x01\x02"}, "--name"},
        {{"--WIDTH", "5"}, "Unknown option --WIDTH"},
        {{"--samples", "3"}, "--samples '3': expected 1, 2, 4 or 8"},
    };
    // A parse with no options is the baseline that each refused value is checked against.
    Parsed defaults = parse_all({});
    for (const Case &c : cases) {
        std::vector<std::string> errors;
        Parsed p = parse_all(c.args, &errors);
        // Exactly one error line per case, even for cases such as --net-sim where several values
        // are wrong or missing.
        ASSERT_EQ(errors.size(), 1u) << c.args[0];
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        // The parser's own error count must agree with the single line caught by the hook.
        EXPECT_EQ(p.line.errors, 1);
        EXPECT_EQ(p.app.window_width, defaults.app.window_width);
        EXPECT_EQ(p.app.window_height, defaults.app.window_height);
        EXPECT_EQ(p.app.server_port, defaults.app.server_port);
        EXPECT_EQ(p.app.is_server, defaults.app.is_server);
        // These literals match the defaults, so none of the refused values may have been partly
        // written, for example as 0.
        EXPECT_EQ(p.headless.bots, 0);
        EXPECT_EQ(p.network.simulation.delay_ms, 0);
        EXPECT_EQ(p.match.round_minutes, 5);
        EXPECT_EQ(p.match.max_players, 16);
        EXPECT_EQ(p.player.sensitivity, 1.0f);
        EXPECT_EQ(p.player.fov, 75.0f);
        EXPECT_EQ(p.player.volume, 1.0f);
    }
}

TEST(CommandLine, MatchNetworkAndPlayerOptions) {
    // The name "  Ada\x01 " comes back as "Ada", with the surrounding spaces and the control
    // character removed; 0 round minutes is accepted here even though "five" is refused above.
    Parsed p = parse_all({"--name", "  Ada\x01 ", "--server-name", "Snow Fort", "--round-minutes", "0", "--max-players",
                          "4", "--max-per-address", "2", "--sensitivity", "1.5", "--fov", "90", "--invert-mouse",
                          "--volume", "0.25", "--debug-lines", "--bots", "3", "--level", "arena", "--stats", "0",
                          "--verbose-network", "--net-parts-only", "--net-sim", "50", "10", "5"});
    EXPECT_EQ(p.line.errors, 0);
    EXPECT_EQ(p.match.name, "Ada");
    EXPECT_EQ(p.match.server_name, "Snow Fort");
    EXPECT_EQ(p.match.round_minutes, 0);
    EXPECT_EQ(p.match.max_players, 4);
    EXPECT_EQ(p.match.max_per_address, 2);
    EXPECT_EQ(p.player.sensitivity, 1.5f);
    EXPECT_EQ(p.player.fov, 90.0f);
    EXPECT_TRUE(p.player.invert_mouse);
    EXPECT_EQ(p.player.volume, 0.25f);
    EXPECT_TRUE(p.debug_lines);
    EXPECT_EQ(p.headless.bots, 3);
    EXPECT_EQ(p.headless.level, "arena");
    EXPECT_EQ(p.headless.stats_interval, 0);
    EXPECT_TRUE(p.network.verbose);
    EXPECT_TRUE(p.network.parts_only);
    EXPECT_EQ(p.network.simulation.delay_ms, 50);
    EXPECT_EQ(p.network.simulation.jitter_ms, 10);
    // The third --net-sim value is a percentage: 5 is stored as a loss of 0.05, which is also why
    // 101 is refused above.
    EXPECT_FLOAT_EQ(p.network.simulation.loss, 0.05f);

    // --query takes an address and a port like --client and fills the Command_Line itself rather
    // than App_State.
    Parsed q = parse_all({"--query", "127.0.0.1", "7777"});
    EXPECT_TRUE(q.line.query);
    EXPECT_EQ(q.line.query_port, 7777);
    EXPECT_TRUE(parse_all({"--help"}).line.help);
}

TEST(CommandLine, HelpListsEveryOption) {
    std::string help = options_help_text();
    for (const Option &o : command_line_options()) {
        // Each option must appear in the help text with two spaces in front of it, and every
        // option needs a non-empty help string.
        EXPECT_NE(help.find(std::string("  ") + o.name), std::string::npos) << o.name;
        EXPECT_GT(strlen(o.help), 0u) << o.name;
    }
    // The value placeholders come right after the option name, as in the "needs N" and "needs
    // ADDRESS PORT" errors.
    EXPECT_NE(help.find("--width N"), std::string::npos);
    EXPECT_NE(help.find("--client ADDRESS PORT"), std::string::npos);
}

TEST(CommandLine, QualityOptionsAndTheirErrors) {
    Render_Options none = parse({}).render_options;
    // Every unset render option stays at a sentinel (-1, 0 or 0.0) so that the device preset
    // decides later.
    EXPECT_EQ(none.quality, -1); // by device
    EXPECT_EQ(none.render_scale, 0.0f);
    EXPECT_EQ(none.samples, 0u);
    EXPECT_EQ(none.anisotropy, -1);

    Render_Options o = parse({"--quality", "medium", "--render-scale", "0.75", "--samples", "2", "--shadow-map-size",
                              "512", "--anisotropy", "off", "--validation"})
                           .render_options;
    // The preset name "medium" is stored as index 1, and "off" turns anisotropy into 0 while a
    // number such as 8 is kept as it is.
    EXPECT_EQ(o.quality, 1);
    EXPECT_EQ(o.render_scale, 0.75f);
    EXPECT_EQ(o.samples, 2u);
    EXPECT_EQ(o.shadow_map_size, 512u);
    EXPECT_EQ(o.anisotropy, 0);
    EXPECT_TRUE(o.validation);
    EXPECT_EQ(parse({"--anisotropy", "8"}).render_options.anisotropy, 8);

    // Refused values leave the preset's choice and say why; the program goes on.
    std::vector<std::string> lines;
    // Six refused values give six error lines: ultra, x, 3, 1e9, 17 and the second --render-scale
    // of 0; none of them changes a field.
    Render_Options bad = parse_all({"--quality", "ultra", "--render-scale", "x", "--samples", "3", "--shadow-map-size",
                                    "1e9", "--anisotropy", "17", "--render-scale", "0"},
                                   &lines)
                             .app.render_options;
    std::vector<std::string> missing_lines;
    // A value-taking option at the end of the line with nothing after it is one "needs N" error,
    // and the field keeps its default.
    Render_Options missing = parse_all({"--samples"}, &missing_lines).app.render_options;
    EXPECT_EQ(bad.quality, -1);
    EXPECT_EQ(bad.render_scale, 0.0f);
    EXPECT_EQ(bad.samples, 0u);
    EXPECT_EQ(bad.shadow_map_size, 0u);
    EXPECT_EQ(bad.anisotropy, -1);
    EXPECT_EQ(missing.samples, 0u);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("--quality 'ultra'"), std::string::npos);
    ASSERT_EQ(missing_lines.size(), 1u);
    EXPECT_NE(missing_lines[0].find("--samples needs N"), std::string::npos);
}

// Tick callback that counts its calls through the user pointer.
static void count_tick(App_State &, void *user) { (*(int *)user)++; }

TEST(Ticks, StallRunsAllTicksWithoutLimit) {
    App_State s;
    s.tick_accumulator = 0.5f;
    int ticks = 0;
    // Half a second gives 32 ticks and one second gives 64, so 0.5 / TICK_DURATION = 32; after a
    // long stall every tick runs with no cap.
    run_ticks(s, count_tick, &ticks);
    EXPECT_EQ(ticks, 32);
    EXPECT_EQ(s.current_tick, 32u);
    EXPECT_LT(s.tick_accumulator, TICK_DURATION);

    s.tick_accumulator = 1.0f;
    ticks = 0;
    run_ticks(s, count_tick, &ticks);
    EXPECT_EQ(ticks, 64);

    // Just under one tick's worth of time runs nothing, and the time stays in the accumulator.
    s.tick_accumulator = TICK_DURATION * 0.99f;
    ticks = 0;
    run_ticks(s, count_tick, &ticks);
    EXPECT_EQ(ticks, 0);
}

TEST(Ticks, ClientTickAdjustment) {
    struct Case {
        s16 adjustment;
        s64 lead_before, lead_after;
        f32 accumulator_change;
    } cases[] = {
        {-3, 4, 4, 0},                      // cannot go below 4: consumed without effect
        {-3, 6, 4, -2 * TICK_DURATION},     // two applied, the third consumed
        {-1, 5, 4, -TICK_DURATION},
        {2, 5, 7, 2 * TICK_DURATION},
        {0, 5, 5, 0},
    };
    for (const Case &c : cases) {
        s16 adjustment = c.adjustment;
        s64 lead = c.lead_before;
        f32 accumulator = 0.25f;
        // The adjustment is always consumed down to 0, but the lead never drops below 4; each tick
        // actually applied moves the accumulator by one TICK_DURATION, for example -3 from a lead
        // of 6 applies only 2.
        apply_tick_adjustment(adjustment, lead, accumulator);
        EXPECT_EQ(adjustment, 0);
        EXPECT_EQ(lead, c.lead_after) << c.adjustment << " from " << c.lead_before;
        EXPECT_FLOAT_EQ(accumulator, 0.25f + c.accumulator_change);
    }
}

TEST(DebugMessages, OneLinePerCallSite) {
    app.debug_messages.clear();
    for (int i = 0; i < 3; i++) add_debug_message(format_string("line %d", i), {1, 0, 0, 1}, HERE);
    add_debug_message("other", {0, 1, 0, 1}, HERE);
    ASSERT_EQ(app.debug_messages.size(), 2u);
    EXPECT_EQ(app.debug_messages[0].content, "line 2");
    // Same line and column in a file reached through another path is the same call site.
    Source_Code_Location a = {"/x/y/main.cpp", 10, 5}, b = {"main.cpp", 10, 5};
    app.debug_messages.clear();
    add_debug_message("a", {}, a);
    add_debug_message("b", {}, b);
    // b replaces a rather than being added next to it, so the stored content is the later one.
    ASSERT_EQ(app.debug_messages.size(), 1u);
    EXPECT_EQ(app.debug_messages[0].content, "b");
    app.debug_messages.clear();
}

#include "platform/platform.h"

static void crash_line(const char *text) { fprintf(stderr, "%s\n", text); }

TEST(CrashHandler, FatalSignalWritesBacktraceAndEndsWithTheSignal) {
    // The "threadsafe" death test style runs the child as a fresh copy of the test binary instead
    // of a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child installs the handler and then raises SIGSEGV; the test passes only if stderr gets
    // the signal line and a backtrace and the process still ends by that same signal.
    EXPECT_EXIT(
        {
            platform_install_crash_handler(crash_line);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "Fatal signal 11 .*Backtrace:");
}
