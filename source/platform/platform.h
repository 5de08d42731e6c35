// platform: the operating system without a window: files, the clock, processes, file locks,
// dynamic libraries and the crash handler. One implementation per OS (platform_posix.cpp); the
// window, its events and the Vulkan surface are the SDL part (window/window.h), which headless
// programs (dedicated server, tools) do not link. The event records live here because core's
// input folds them without needing a window. No other module includes an OS or SDL header.
// Includes nothing of the project but base/base.h, so core's log and input can build on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

// Installs the handler for fatal signals: a symbolised backtrace goes to `write_line`, then the
// process ends with the same signal.
void platform_install_crash_handler(void (*write_line)(const char *text));

// SIGINT and SIGTERM become a quit request that every main loop (the window's frame loop, a
// headless server's tick loop) polls with platform_quit_signal_received. A second one, once the
// program is already quitting, ends the process at once with that signal.
void platform_install_quit_signals();
bool platform_quit_signal_received();

// ---------------------------------------------------------------------------------------------
// Events. The window layer's pump translates OS events into these; input.cpp acts on them in order.
// ---------------------------------------------------------------------------------------------

enum class Platform_Event_Type : u8 {
    Key_Down,        // key_code: Windows virtual-key value (auto-repeats arrive as Key_Down too)
    Key_Up,          // key_code
    Character,       // utf16: one UTF-16 code unit, as the Windows character message carries it
    Mouse_Motion,    // motion: relative counts
    Mouse_Absolute,  // position: client pixels from an absolute device
    Mouse_Button_Down, // button 1 left, 2 right, 3 middle, 4, 5
    Mouse_Button_Up,
    Mouse_Wheel,     // wheel: notches (x horizontal, y vertical; positive away from the user)
    Focus_Gained,
    Focus_Lost,
    Minimized,
    Restored,        // size message that is not a minimise
    Close,
};

struct Platform_Event {
    Platform_Event_Type type = Platform_Event_Type::Close;
    u32 key_code = 0;
    u16 utf16 = 0;
    u8 button = 0;
    Vector2 motion;
    Vector2 position;
    Vector2 wheel;
};

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

f64 platform_seconds(); // monotonic clock, seconds since an arbitrary start
void platform_sleep_seconds(f64 seconds);
f64 platform_thread_cpu_seconds();  // CPU time of the calling thread
f64 platform_process_cpu_seconds(); // CPU time of every thread of the process
struct Platform_Utc_Time {
    s32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
Platform_Utc_Time platform_utc_now();

// ---------------------------------------------------------------------------------------------
// Files and processes
// ---------------------------------------------------------------------------------------------

std::string platform_executable_path(); // /proc/self/exe on Linux
// Opens (creating and truncating) a file for writing that another instance cannot also hold:
// returns a handle >= 0, or -1 when the file is held elsewhere or cannot be created.
s64 platform_open_exclusive_file(const char *path);
void platform_write(s64 handle, const void *bytes, u64 count); // unbuffered; failures ignored
bool platform_write_checked(s64 handle, const void *bytes, u64 count); // false: not all written
void platform_close(s64 handle);
void platform_write_stdout(const void *bytes, u64 count);
void platform_write_stderr(const void *bytes, u64 count);
// Sends the process's standard error to nowhere (true) and back (false): libraries that chatter
// while probing devices. The log's own error lines go on reaching the log file meanwhile.
void platform_quiet_stderr(bool quiet);

// Whole files. False when the file cannot be opened, read or written completely.
bool platform_read_file(const char *path, std::vector<u8> *bytes);
bool platform_write_file(const char *path, const void *bytes, u64 count);
// Many files in one directory: names are looked up from the open directory, not from the root.
s64 platform_open_directory(const char *path); // -1 when it cannot be opened
// What tells a file written earlier from one changed since: its inode, size and modification time.
struct Platform_File_Stamp {
    u64 inode = 0;
    u64 size = 0;
    s64 modified_ns = 0;
    bool operator==(const Platform_File_Stamp &) const = default;
};
// `stamp` (optional) receives the written file's stamp.
bool platform_write_file_in(s64 directory, const char *name, const void *bytes, u64 count,
                            Platform_File_Stamp *stamp = nullptr);
bool platform_file_stamp_in(s64 directory, const char *name, Platform_File_Stamp *stamp);
// A second name for a file: `name` in `from` becomes `name` in `to` as well (same file system).
bool platform_link_file(s64 from, s64 to, const char *name);
// Writes beside `path` under a name no other process uses, then renames it over `path`: a
// reader sees the old file or the new one, never half of one. Leaves nothing behind on failure.
bool platform_write_file_atomically(const char *path, const void *bytes, u64 count);

void *platform_load_library(const char *name);
void *platform_library_symbol(void *library, const char *name);

// Starts `argv[0]` with the arguments in its own session; returns the pid or -1.
s64 platform_spawn(const std::vector<std::string> &argv);
// Waits for the process; returns its exit code, or -1.
s64 platform_wait_process(s64 pid);
// Without waiting: true once the process has ended, with its exit code (-1 when it did not exit
// normally) in `exit_code`.
bool platform_poll_process(s64 pid, s64 *exit_code);

// ---------------------------------------------------------------------------------------------
// TCP over IPv4 (the level-geometry export server). Handles are >= 0, -1 is failure; close them
// with platform_close.
// ---------------------------------------------------------------------------------------------

// A listening socket on `address` (numeric IPv4) and `port` (0: any free one), address reuse on.
// On failure -1 and `error` says why.
s64 platform_tcp_listen(const char *address, u16 port, s32 backlog, std::string *error);
u16 platform_socket_port(s64 socket); // the local port a socket is bound to
// Waits up to `timeout_seconds` for a connection; -1 when none came.
s64 platform_tcp_accept(s64 listener, f64 timeout_seconds);
// Sends everything, resuming partial sends, giving up after `timeout_seconds` in all.
bool platform_send_all(s64 socket, const void *bytes, u64 count, f64 timeout_seconds);
s64 platform_tcp_connect(const char *address, u16 port);
// Bytes received (blocking), 0 at the end of the stream, -1 on error.
s64 platform_receive(s64 socket, void *bytes, u64 capacity);
// Ends a connection without a reset: shuts the write side (the peer reads everything sent, then
// the end), drops what the peer sent and was never read, then closes.
void platform_tcp_close_gracefully(s64 socket);
