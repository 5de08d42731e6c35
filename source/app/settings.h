// settings: what a player sets once and expects to find again (mouse sensitivity, field of
// view, invert mouse, sound volume). One table of settings serves the settings file
// ("settings.txt" beside "editor_state.txt", written atomically), the command-line options and
// the palette's commands ("sensitivity 1.5"), so every road refuses a bad value the same way:
// an error that names the setting, the value and what it expects, and the other settings kept.
// Applying the values to the game (mouse, camera, mixer) is app/main's, through
// apply_player_settings' callers. Also the plain value readers the command line shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

struct Player_Settings {
    f32 sensitivity = 1;     // times the mouse's degrees per count
    f32 fov = 75;            // vertical field of view, degrees
    bool invert_mouse = false; // moving the mouse forward looks down
    f32 volume = 1;          // of everything, 0 to 1
};

extern Player_Settings player_settings; // this run's: the file's, then the command line's

enum class Setting_Kind : u8 { Number, Switch };

struct Setting {
    const char *name;   // as in the file and the palette ("sensitivity")
    Setting_Kind kind;
    f64 min, max;       // Number
    size_t offset;      // in Player_Settings
    const char *help;
};
const std::vector<Setting> &player_setting_table();
const Setting *find_player_setting(std::string_view name);

constexpr const char *PLAYER_SETTINGS_FILE = "settings.txt";

// Sets one setting from text ("1.5"; a switch takes on/off, true/false, 1/0, or nothing for
// on). False with `error` set ("sensitivity 'abc': expected a number from 0.05 to 20") when the
// value does not fit; the setting then keeps its value.
bool set_player_setting(Player_Settings &s, const Setting &setting, std::string_view value, std::string &error);
std::string player_setting_text(const Player_Settings &s, const Setting &setting); // "1.5", "on"
// "name = value" lines, one per setting.
std::string player_settings_file_text(const Player_Settings &s);
// Reads the file's lines into `s`: an unknown name or a bad value is one logged error naming the
// file and line, and that setting keeps its value. False when the file cannot be read (a first
// run: nothing to say).
bool read_player_settings(const char *path, Player_Settings &s);
bool write_player_settings(const char *path, const Player_Settings &s); // atomically; logs a failure

// Plain value readers: the whole text (blanks around it aside) must be the value.
bool read_whole_number(std::string_view text, s64 min, s64 max, s64 *out);
bool read_decimal(std::string_view text, f64 min, f64 max, f64 *out);
