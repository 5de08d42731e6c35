// log: the one log procedure every message of the program goes through, from every thread.
// Writes each message in colour to the console (errors to standard error) and as plain text to
// "log.txt" in the current directory (or a time-stamped name when another instance holds it).
// Every message is on disk when the call returns. Called by everyone; installed first by main.
#pragma once

#include "base/base.h"

enum Log_Flags : u32 {
    LOG_NONE = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_CONTENT = 4,
    LOG_TO_FILE_ONLY = 8,
    LOG_VERBOSE_ONLY = 16,
    LOG_VERY_VERBOSE_ONLY = 32,
    LOG_TOPIC_ONLY = 64,
};

struct Log_Section {
    std::string_view name;
};
extern const Log_Section LOG_SECTION_AUDIO;   // "Audio", blue
extern const Log_Section LOG_SECTION_NETWORK; // "Network", green
extern const Log_Section LOG_SECTION_VULKAN;  // "Vulkan", magenta

struct Log_Info {
    u64 source_identifier = 0;
    Source_Code_Location location;
    u32 common_flags = LOG_NONE; // only LOG_ERROR and LOG_WARNING are acted on
    u32 user_flags = 0;
    const Log_Section *section = nullptr;
};

// The log procedure itself. An empty text is ignored; a missing final "\n" is added.
void log_message(std::string_view text, const Log_Info &info);

// Formatting front ends (printf-style); each builds the text, then hands it to log_message.
void log_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Something is off but the program goes on as it should. The one way a warning is written: the
// line starts with LOG_WARNING_PREFIX (yellow on the console), as does every LOG_WARNING message.
void log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
constexpr const char *LOG_WARNING_PREFIX = " ***Warning*** ";
void log_section(const Log_Section &section, u32 flags, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// An assertion: logs the message as an error and stops the program. Only for internal
// consistency and resources the program cannot run without.
[[noreturn]] void log_fatal(std::string_view message);
#define MORVANE_ASSERT(cond, message) \
    do {                              \
        if (!(cond)) log_fatal(message); \
    } while (0)

void log_close();                    // main, after the frame loop
std::string log_file_name();         // the file the log writes ("" before the first message)
void log_set_console_enabled(bool);  // tests keep their output quiet
void log_reset();                    // tests: close, so the next message opens the file again
// Tests: `hook` sees every message after it is written (nullptr removes it).
void log_set_test_hook(void (*hook)(std::string_view text, const Log_Info &info));
