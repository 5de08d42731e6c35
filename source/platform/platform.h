// platform: everything that touches the operating system, behind plain functions and records.
// One implementation per OS (platform_linux.cpp: SDL2 and POSIX). The window, its events as
// Platform_Event records (input.cpp turns them into Input_Event), the clock, display pacing,
// the executable path, the crash handler, log-file locking, dynamic libraries, the Vulkan
// surface and process spawning. No other module includes an OS or SDL header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base.h"

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

// Installs the handler for fatal signals: a symbolised backtrace goes to `write_line`, then the
// process ends with the same signal.
void platform_install_crash_handler(void (*write_line)(const char *text));

// ---------------------------------------------------------------------------------------------
// Window. Sizes are client-area pixels (the drawable); positions are screen pixels.
// ---------------------------------------------------------------------------------------------

bool platform_create_window(const char *title, s64 client_width, s64 client_height, s64 x, s64 y);
void platform_destroy_window();
bool platform_has_window();
void platform_set_window_title(const char *title_utf8);
std::string platform_window_title();
// Client rectangle in screen coordinates; false when it cannot be read.
bool platform_get_client_rect(s64 *left, s64 *top, s64 *width, s64 *height);
// Full screen on the window's display (borderless desktop) or back to the saved placement.
// Returns false when the display cannot be read (the window is left as it is).
bool platform_set_fullscreen(bool wanted);
// Game mode: window grab, relative mouse, hidden cursor. Editor: free and visible arrow.
void platform_capture_cursor(bool captured);

// ---------------------------------------------------------------------------------------------
// Events. The pump translates OS events into these; input.cpp acts on them in order.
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

// Takes every pending OS event and hands it to `handle` (the window procedure, input.cpp).
void platform_pump_events(void (*handle)(const Platform_Event &event));
// Cursor position in client pixels at this moment.
Vector2 platform_cursor_position();
// The system pointer-speed setting, 1..20; 10 where no such setting exists.
s32 platform_mouse_speed();

// ---------------------------------------------------------------------------------------------
// Time and pacing
// ---------------------------------------------------------------------------------------------

f64 platform_seconds(); // monotonic clock, seconds since an arbitrary start
void platform_sleep_seconds(f64 seconds);
// Sleeps until the next refresh of the window's display (60 Hz when unknown). Never busy-waits.
void platform_wait_for_next_refresh();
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
void platform_close(s64 handle);
void platform_write_stdout(const void *bytes, u64 count);
void platform_write_stderr(const void *bytes, u64 count);

void *platform_load_library(const char *name);
void *platform_library_symbol(void *library, const char *name);

// Starts `argv[0]` with the arguments in its own session; returns the pid or -1.
s64 platform_spawn(const std::vector<std::string> &argv);
// Waits for the process; returns its exit code, or -1.
s64 platform_wait_process(s64 pid);

// ---------------------------------------------------------------------------------------------
// Vulkan surface (the window's)
// ---------------------------------------------------------------------------------------------

std::vector<const char *> platform_vulkan_instance_extensions();
// `instance` is a VkInstance; returns a VkSurfaceKHR as u64, 0 on failure.
u64 platform_create_vulkan_surface(void *instance);
