// The player's settings file: a round trip, and bad lines refused one by one with the rest kept.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/settings.h"
#include "core/log.h"
#include "platform/platform.h"

// The log hook below is a lambda with no captures, so it reaches the current test's error list
// through this global; set it before installing the hook.
static std::vector<std::string> *settings_errors;

// Puts the name in the system temp directory with a "morvane_" prefix, so
// "settings_round_trip.txt" becomes <temp>/morvane_settings_round_trip.txt.
static std::string temp_path(const char *name) {
    return (std::filesystem::temp_directory_path() / (std::string("morvane_") + name)).string();
}

TEST(Settings, RoundTrip) {
    std::string path = temp_path("settings_round_trip.txt");
    Player_Settings s;
    s.sensitivity = 1.75f;
    s.fov = 96;
    s.invert_mouse = true;
    s.volume = 0.3f;
    ASSERT_TRUE(write_player_settings(path.c_str(), s));
    Player_Settings r;
    ASSERT_TRUE(read_player_settings(path.c_str(), r));
    EXPECT_EQ(r.sensitivity, 1.75f);
    EXPECT_EQ(r.fov, 96.0f);
    EXPECT_TRUE(r.invert_mouse);
    EXPECT_EQ(r.volume, 0.3f);
    // Nothing is left beside the file by the atomic write.
    s64 beside = 0;
    // rfind at position 0 is a prefix test, so a temporary file left beside the settings file
    // would push the count above 1.
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (e.path().filename().string().rfind("morvane_settings_round_trip.txt", 0) == 0) beside++;
    EXPECT_EQ(beside, 1);
    // With the file removed, the read finds nothing, returns false and leaves the defaults in
    // place, such as fov 75.
    std::filesystem::remove(path);
    Player_Settings untouched;
    EXPECT_FALSE(read_player_settings(path.c_str(), untouched)); // no file yet: defaults, no error
    EXPECT_EQ(untouched.fov, 75.0f);
}

TEST(Settings, BadValuesRefusedAndTheRestKept) {
    std::string path = temp_path("settings_bad.txt");
    const char *text = "sensitivity = fast\n"
                       "fov = 90\n"
                       "# a comment\n"
                       "\n"
                       "volume = 7\n"
                       "invert_mouse = maybe\n"
                       "colour = blue\n"
                       "fov = nan\n"
                       "volume=0.5\r\n";
    ASSERT_TRUE(platform_write_file(path.c_str(), text, strlen(text)));
    std::vector<std::string> errors;
    settings_errors = &errors;
    // The hook and console are restored before any assertion, so a failing expectation cannot
    // leave the logger redirected for later tests.
    log_set_console_enabled(false);
    log_set_test_hook([](std::string_view line, const Log_Info &) { settings_errors->emplace_back(line); });
    Player_Settings s;
    // True means the file was read, even though five of its lines were refused.
    EXPECT_TRUE(read_player_settings(path.c_str(), s));
    log_set_test_hook(nullptr);
    log_set_console_enabled(true);
    std::filesystem::remove(path);
    EXPECT_EQ(s.sensitivity, 1.0f); // refused: kept
    EXPECT_EQ(s.fov, 90.0f);        // the later nan is refused
    EXPECT_FALSE(s.invert_mouse);
    EXPECT_EQ(s.volume, 0.5f);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find("line 1: sensitivity 'fast': expected a number from 0.05 to 20; keeping 1"), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[1].find("line 5: volume '7'"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("line 6: invert_mouse 'maybe': expected on or off"), std::string::npos) << errors[2];
    EXPECT_NE(errors[3].find("line 7: 'colour = blue' is no setting"), std::string::npos) << errors[3];
    EXPECT_NE(errors[4].find("line 8: fov 'nan'"), std::string::npos) << errors[4];
}

TEST(Settings, PaletteStyleValues) {
    Player_Settings s;
    std::string error;
    EXPECT_TRUE(set_player_setting(s, *find_player_setting("sensitivity"), " 2.5 ", error));
    EXPECT_EQ(s.sensitivity, 2.5f);
    EXPECT_TRUE(set_player_setting(s, *find_player_setting("invert_mouse"), "", error)); // a bare switch: on
    EXPECT_TRUE(s.invert_mouse);
    EXPECT_TRUE(set_player_setting(s, *find_player_setting("invert_mouse"), "off", error));
    EXPECT_FALSE(s.invert_mouse);
    // A refused value returns false, fills the error without a line prefix, and leaves volume at
    // its default of 1.
    EXPECT_FALSE(set_player_setting(s, *find_player_setting("volume"), "-0.1", error));
    EXPECT_EQ(error, "volume '-0.1': expected a number from 0 to 1");
    EXPECT_EQ(s.volume, 1.0f);
    EXPECT_EQ(find_player_setting("nope"), nullptr);
}
