// Tests: the lines the log writes while a test runs. start_log_capture installs the hook (only
// one section's lines when `section` is given); every line lands in captured_log().lines and the
// errors among them also in .errors. log_set_test_hook(nullptr) ends it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

struct Captured_Log {
    std::string section; // empty: every section
    std::vector<std::string> lines;
    std::vector<std::string> errors;
};

inline Captured_Log &captured_log() {
    static Captured_Log log;
    return log;
}

inline void capture_log(std::string_view text, const Log_Info &info) {
    Captured_Log &log = captured_log();
    if (!log.section.empty() && (!info.section || info.section->name != log.section)) return;
    log.lines.emplace_back(text);
    if (info.common_flags & LOG_ERROR) log.errors.emplace_back(text);
}

inline void start_log_capture(const char *section = "") {
    captured_log() = Captured_Log{section, {}, {}};
    log_set_test_hook(capture_log);
}
