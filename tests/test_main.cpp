// Command line, tick arithmetic and debug lines.
#include <gtest/gtest.h>

#include "app/main.h"
#include "core/log.h"

static App_State parse(std::vector<const char *> args) {
    App_State s;
    args.insert(args.begin(), "morvane");
    parse_command_line(s, (int)args.size(), args.data());
    return s;
}

TEST(CommandLine, ReadNumber) {
    struct Case {
        const char *text;
        s64 value;
    } cases[] = {{"1280", 1280}, {"1280;x", 1280}, {"1280abc", 1280}, {"abc", 0}, {"", 0},       {"   ", 0},
                 {" \t-42", -42}, {"+7", 7},        {";1280", 0},      {"=5", 0},  {"12 34", 12}, {"-", 0}};
    for (const Case &c : cases) EXPECT_EQ(read_number(c.text), c.value) << "'" << c.text << "'";
}

TEST(CommandLine, Options) {
    App_State d = parse({});
    EXPECT_EQ(d.window_width, 1920);
    EXPECT_EQ(d.window_height, 1080);
    EXPECT_TRUE(d.is_server);
    EXPECT_EQ(d.server_port, 7777);
    EXPECT_FALSE(d.start_fullscreen);
    EXPECT_EQ(d.app_mode, App_Mode::Editor);

    App_State c = parse({"--client", "10.0.0.2", "9000"});
    EXPECT_FALSE(c.is_server);
    EXPECT_EQ(c.server_address, "10.0.0.2");
    EXPECT_EQ(c.server_port, 9000);

    App_State w = parse({"--client", "host", "--windowed"});
    EXPECT_EQ(w.server_port, 0);
    EXPECT_FALSE(w.start_fullscreen);

    App_State f = parse({"--server", "--fullscreen"}); // a value is still looked at as an option
    EXPECT_EQ(f.server_address, "--fullscreen");
    EXPECT_TRUE(f.start_fullscreen);

    EXPECT_EQ(parse({"--width", "1280;"}).window_width, 1280);
    EXPECT_EQ(parse({"--width", "x"}).window_width, 0);
    EXPECT_EQ(parse({"--width", ""}).window_width, 0);
    EXPECT_EQ(parse({"--height"}).window_height, 0); // missing value reads as empty
    App_State m = parse({"--server"});
    EXPECT_EQ(m.server_address, "");
    EXPECT_EQ(m.server_port, 0);
    EXPECT_EQ(parse({"--client", "a", "70000"}).server_port, (u16)70000);
    EXPECT_EQ(parse({"--WIDTH", "5", "--unknown"}).window_width, 1920);
}

TEST(CommandLine, QualityOptionsAndTheirErrors) {
    Render_Options none = parse({}).render_options;
    EXPECT_EQ(none.quality, -1); // by device
    EXPECT_EQ(none.render_scale, 0.0f);
    EXPECT_EQ(none.samples, 0u);
    EXPECT_EQ(none.anisotropy, -1);

    Render_Options o = parse({"--quality", "medium", "--render-scale", "0.75", "--samples", "2", "--shadow-map-size",
                              "512", "--anisotropy", "off", "--validation"})
                           .render_options;
    EXPECT_EQ(o.quality, 1);
    EXPECT_EQ(o.render_scale, 0.75f);
    EXPECT_EQ(o.samples, 2u);
    EXPECT_EQ(o.shadow_map_size, 512u);
    EXPECT_EQ(o.anisotropy, 0);
    EXPECT_TRUE(o.validation);
    EXPECT_EQ(parse({"--anisotropy", "8"}).render_options.anisotropy, 8);

    // Refused values leave the preset's choice and say why; the program goes on.
    std::vector<std::string> lines;
    static std::vector<std::string> *sink;
    sink = &lines;
    log_set_console_enabled(false);
    log_set_test_hook([](std::string_view text, const Log_Info &) { sink->emplace_back(text); });
    Render_Options bad = parse({"--quality", "ultra", "--render-scale", "x", "--samples", "3", "--shadow-map-size", "1e9",
                                "--anisotropy", "17", "--render-scale", "0"})
                             .render_options;
    Render_Options missing = parse({"--samples"}).render_options;
    log_set_test_hook(nullptr);
    log_set_console_enabled(true);
    EXPECT_EQ(bad.quality, -1);
    EXPECT_EQ(bad.render_scale, 0.0f);
    EXPECT_EQ(bad.samples, 0u);
    EXPECT_EQ(bad.shadow_map_size, 0u);
    EXPECT_EQ(bad.anisotropy, -1);
    EXPECT_EQ(missing.samples, 0u);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("--quality 'ultra'"), std::string::npos);
    EXPECT_NE(lines[6].find("--samples ''"), std::string::npos);
}

static void count_tick(App_State &, void *user) { (*(int *)user)++; }

TEST(Ticks, StallRunsAllTicksWithoutLimit) {
    App_State s;
    s.tick_accumulator = 0.5f;
    int ticks = 0;
    run_ticks(s, count_tick, &ticks);
    EXPECT_EQ(ticks, 32);
    EXPECT_EQ(s.current_tick, 32u);
    EXPECT_LT(s.tick_accumulator, TICK_DURATION);

    s.tick_accumulator = 1.0f;
    ticks = 0;
    run_ticks(s, count_tick, &ticks);
    EXPECT_EQ(ticks, 64);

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
    ASSERT_EQ(app.debug_messages.size(), 1u);
    EXPECT_EQ(app.debug_messages[0].content, "b");
    app.debug_messages.clear();
}

#include "platform/platform.h"

static void crash_line(const char *text) { fprintf(stderr, "%s\n", text); }

TEST(CrashHandler, FatalSignalWritesBacktraceAndEndsWithTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform_install_crash_handler(crash_line);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "Fatal signal 11 .*Backtrace:");
}
