// log: console and file output of every message.

#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

const Log_Section LOG_SECTION_AUDIO = {"Audio"};
const Log_Section LOG_SECTION_NETWORK = {"Network"};
const Log_Section LOG_SECTION_VULKAN = {"Vulkan"};

struct Log_State {
    s64 file = -1;
    bool file_tried = false;
    std::string file_name;
    std::mutex console_lock;
    bool console_enabled = true;
    void (*test_hook)(std::string_view text, const Log_Info &info) = nullptr;
};
static Log_State log_state;

// Every name other than "Network" and "Vulkan" falls through to blue, so a new section gets blue
// until it is given a case here.
static const char *section_color(std::string_view name) {
    if (name == "Network") return "\x1b[32m";
    if (name == "Vulkan") return "\x1b[35m";
    return "\x1b[34m"; // "Audio" and every other section
}

static void open_log_file() {
    // Set before the attempt, so the file is opened at most once per log_reset; after log_close
    // the file stays closed and messages reach the console only.
    log_state.file_tried = true;
    log_state.file = platform_open_exclusive_file("log.txt");
    if (log_state.file >= 0) {
        log_state.file_name = "log.txt";
        return;
    }
    // The plain name is held by another instance. Fall back to a name built from the current UTC
    // time, then retry that name with _2 through _200 appended.
    const char notice[] = "Using alternative log filename...\n";
    platform_write_stdout(notice, sizeof(notice) - 1);
    Platform_Utc_Time t = platform_utc_now();
    std::string name = format_string("log_%d_%d_%d_%d_%d_%d.txt", t.year, t.month, t.day, t.hour, t.minute, t.second);
    log_state.file = platform_open_exclusive_file(name.c_str());
    // Several instances started in the same second (a server's bots) each get a name of their own.
    for (int n = 2; log_state.file < 0 && n <= 200; n++) {
        name = format_string("log_%d_%d_%d_%d_%d_%d_%d.txt", t.year, t.month, t.day, t.hour, t.minute, t.second, n);
        log_state.file = platform_open_exclusive_file(name.c_str());
    }
    // All 200 names are taken. Report on stderr directly, since the log itself has nowhere to
    // write, and stop the program.
    if (log_state.file < 0) {
        std::string message = format_string("Failed to open %s for writing.\n", name.c_str());
        platform_write_stderr(message.data(), message.size());
        abort();
    }
    log_state.file_name = name;
}

void log_message(std::string_view text, const Log_Info &info) {
    // The empty check comes before open_log_file, so an empty message never creates the file.
    if (text.empty()) return;
    if (!log_state.file_tried) open_log_file();

    bool error = (info.common_flags & LOG_ERROR) != 0;
    // Error wins: a message flagged both LOG_ERROR and LOG_WARNING is written as an error only.
    bool warning = !error && (info.common_flags & LOG_WARNING) != 0;
    bool needs_newline = text.back() != '\n';

    // Built whole so each goes out in one write: lines from threads do not interleave mid-line.
    std::string console, file;
    // The file copy gets plain prefixes ("ERROR: ", the warning prefix, "[Section] "). The console
    // copy carries the same words wrapped in ANSI colour codes, with each colour reset after its
    // part.
    if (error) file += "ERROR: ";
    if (warning) {
        file += LOG_WARNING_PREFIX;
        console += "\x1b[33m";
        console += LOG_WARNING_PREFIX;
        console += "\x1b[0m";
    }
    if (info.section) {
        console += section_color(info.section->name);
        console += "[";
        console += info.section->name;
        console += "] \x1b[0m";
        file += "[";
        file += info.section->name;
        file += "] ";
    }
    if (error) console += "\x1b[31m";
    console += text;
    file += text;
    if (needs_newline) {
        console += "\n";
        file += "\n";
    }
    if (error) console += "\x1b[0m";

    if (log_state.console_enabled) {
        // Only the console write is under the mutex; the file write below relies on being a single
        // write call per message.
        std::lock_guard<std::mutex> lock(log_state.console_lock);
        if (error)
            platform_write_stderr(console.data(), console.size());
        else
            platform_write_stdout(console.data(), console.size());
    }
    if (log_state.file >= 0) platform_write(log_state.file, file.data(), file.size());
    // The hook sees the caller's text as given, without prefixes or the added newline, and only
    // after both writes are done.
    if (log_state.test_hook) log_state.test_hook(text, info);
}

static void log_formatted(u32 flags, const Log_Section *section, const char *fmt, va_list args) {
    // The first vsnprintf consumes its va_list, so the size pass uses a copy and the original is
    // kept for the real formatting.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A format error (negative) or an empty result (zero) logs nothing.
    if (n <= 0) return;
    std::string text((size_t)n, '\0');
    // The size passed is n + 1 because vsnprintf writes a terminator after the n characters.
    vsnprintf(text.data(), (size_t)n + 1, fmt, args);
    Log_Info info;
    info.common_flags = flags;
    info.section = section;
    log_message(text, info);
}

void log_print(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(LOG_NONE, nullptr, fmt, args);
    va_end(args);
}

void log_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(LOG_ERROR, nullptr, fmt, args);
    va_end(args);
}

void log_warning(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(LOG_WARNING, nullptr, fmt, args);
    va_end(args);
}

void log_section(const Log_Section &section, u32 flags, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(flags, &section, fmt, args);
    va_end(args);
}

void log_fatal(std::string_view message) {
    Log_Info info;
    info.common_flags = LOG_ERROR;
    log_message(message, info);
    // abort runs after log_message has already written the message, so the error is on the console
    // and in the file before the process stops.
    abort();
}

void log_close() {
    if (log_state.file >= 0) platform_close(log_state.file);
    // Reset to -1 so later messages skip the file write instead of using a closed handle.
    log_state.file = -1;
}

std::string log_file_name() { return log_state.file_name; }

void log_set_console_enabled(bool enabled) { log_state.console_enabled = enabled; }

void log_set_test_hook(void (*hook)(std::string_view text, const Log_Info &info)) { log_state.test_hook = hook; }

void log_reset() {
    log_close();
    // With file_tried cleared and the name emptied, the next message opens the file again from
    // scratch, plain name first.
    log_state.file_tried = false;
    log_state.file_name.clear();
}
