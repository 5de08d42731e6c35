// settings: the player's settings table, its file, and the value readers.

#include "app/settings.h"

#include <cerrno>

#include "core/log.h"
#include "platform/platform.h"

// This run's settings; each field starts from the member initialiser in Player_Settings until the
// file or the command line overwrites it.
Player_Settings player_settings;

// Strips spaces, tabs and carriage returns from both ends, so a file saved with CRLF endings or
// padded as "fov = 75 " reads like a plain one; newlines are never present because the file reader
// splits on them first.
static std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

bool read_whole_number(std::string_view text, s64 min, s64 max, s64 *out) {
    // Copied into a std::string because strtoll needs a NUL-terminated string and a string_view
    // need not end in one.
    std::string t(trim(text));
    if (t.empty()) return false;
    char *end = nullptr;
    // strtoll sets errno only on failure, so it is cleared first; an overflow such as
    // "99999999999999999999" then shows up as ERANGE.
    errno = 0;
    long long v = strtoll(t.c_str(), &end, 10);
    // *end != 0 rejects trailing text: "12x" stops at 'x', and "abc" leaves end at the start. The
    // range check is inclusive, so with 0..100 the text " 42 " gives 42.
    if (errno != 0 || *end != 0 || v < min || v > max) return false;
    *out = v;
    return true;
}

bool read_decimal(std::string_view text, f64 min, f64 max, f64 *out) {
    std::string t(trim(text));
    if (t.empty()) return false;
    char *end = nullptr;
    // An overflowing value comes back as infinity, which the isfinite check below refuses along
    // with "nan" and "inf".
    f64 v = strtod(t.c_str(), &end);
    if (*end != 0 || !std::isfinite(v) || v < min || v > max) return false;
    *out = v;
    return true;
}

const std::vector<Setting> &player_setting_table() {
    // Built once, on the first call. Each offset locates its field inside Player_Settings, and the
    // table's order is the order of the lines in the written file. For switches the 0 and 1 bounds
    // are never read.
    static const std::vector<Setting> table = {
        {"sensitivity", Setting_Kind::Number, 0.05, 20, offsetof(Player_Settings, sensitivity),
         "mouse sensitivity, times the usual turn per count"},
        {"fov", Setting_Kind::Number, 40, 120, offsetof(Player_Settings, fov), "vertical field of view in degrees"},
        {"invert_mouse", Setting_Kind::Switch, 0, 1, offsetof(Player_Settings, invert_mouse),
         "moving the mouse forward looks down"},
        {"volume", Setting_Kind::Number, 0, 1, offsetof(Player_Settings, volume), "sound volume from 0 to 1"},
    };
    return table;
}

// Linear, case-sensitive exact match against the table; nullptr when the name is unknown.
const Setting *find_player_setting(std::string_view name) {
    for (const Setting &s : player_setting_table())
        if (name == s.name) return &s;
    return nullptr;
}

static bool read_switch(std::string_view text, bool *out) {
    std::string_view t = trim(text);
    // Empty text counts as on, so a bare switch name such as "invert_mouse" turns it on. Each
    // comma expression stores the value and then yields true.
    if (t.empty() || t == "on" || t == "true" || t == "1" || t == "yes") return *out = true, true;
    if (t == "off" || t == "false" || t == "0" || t == "no") return *out = false, true;
    return false;
}

bool set_player_setting(Player_Settings &s, const Setting &setting, std::string_view value, std::string &error) {
    // Trimmed here so that the error message quotes the value without its blanks.
    value = trim(value);
    // The kind decides the field's width: Number fields are written as f32 and Switch fields as
    // bool. On a refused value nothing is written, so the old value stays.
    u8 *field = (u8 *)&s + setting.offset;
    switch (setting.kind) {
    case Setting_Kind::Number: {
        f64 v = 0;
        if (!read_decimal(value, setting.min, setting.max, &v)) {
            error = format_string("%s '%.*s': expected a number from %g to %g", setting.name, (int)value.size(),
                                  value.data(), setting.min, setting.max);
            return false;
        }
        *(f32 *)field = (f32)v;
        return true;
    }
    case Setting_Kind::Switch: {
        bool v = false;
        if (!read_switch(value, &v)) {
            error = format_string("%s '%.*s': expected on or off", setting.name, (int)value.size(), value.data());
            return false;
        }
        *(bool *)field = v;
        return true;
    }
    }
    // Reached only for a kind outside the enum.
    return false;
}

std::string player_setting_text(const Player_Settings &s, const Setting &setting) {
    const u8 *field = (const u8 *)&s + setting.offset;
    switch (setting.kind) {
    // %g keeps the text short: 75 prints as "75" and 1.5 as "1.5".
    case Setting_Kind::Number: return format_string("%g", (f64) * (const f32 *)field);
    case Setting_Kind::Switch: return *(const bool *)field ? "on" : "off";
    }
    return {};
}

std::string player_settings_file_text(const Player_Settings &s) {
    std::string text;
    for (const Setting &setting : player_setting_table())
        text += format_string("%s = %s\n", setting.name, player_setting_text(s, setting).c_str());
    return text;
}

bool read_player_settings(const char *path, Player_Settings &s) {
    std::vector<u8> bytes;
    // The only false return. Bad lines below are logged and skipped, and the result stays true.
    if (!platform_read_file(path, &bytes)) return false;
    std::string_view text((const char *)bytes.data(), bytes.size());
    s64 line_number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        // Moves past the newline; a last line without one sets start past the end, which ends the
        // loop.
        start = end + 1;
        line_number++;
        // Blank and '#' lines are skipped but still counted, so logged line numbers match the
        // file.
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        // With no '=' the substr takes the whole line as the name; the npos test below still
        // rejects it.
        std::string_view name = trim(line.substr(0, eq));
        const Setting *setting = find_player_setting(name);
        if (eq == std::string_view::npos || !setting) {
            log_error("%s line %lld: '%.*s' is no setting (known: sensitivity, fov, invert_mouse, volume); ignored.",
                      path, (long long)line_number, (int)line.size(), line.data());
            continue;
        }
        std::string error;
        // The value is everything after the first '='. On failure the log shows the value that is
        // kept, which may come from an earlier line.
        if (!set_player_setting(s, *setting, line.substr(eq + 1), error))
            log_error("%s line %lld: %s; keeping %s.", path, (long long)line_number, error.c_str(),
                      player_setting_text(s, *setting).c_str());
    }
    return true;
}

bool write_player_settings(const char *path, const Player_Settings &s) {
    // Writes the table's settings in full, not only the lines the old file had.
    std::string text = player_settings_file_text(s);
    bool ok = platform_write_file_atomically(path, text.data(), text.size());
    if (!ok) log_error("Could not write the settings to \"%s\".", path);
    return ok;
}
