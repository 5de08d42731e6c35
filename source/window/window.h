// window: the SDL layer, above everything headless: the program's one window, the pump that turns its
// events into Platform_Event records, cursor capture, display pacing and the window's Vulkan
// surface. Only the windowed program links it (render, audio, editor, app); the headless set
// never includes this header.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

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
bool platform_capture_cursor(bool captured); // true when this changed the state

// Takes every pending OS event and hands it to `handle` (the window procedure, input.cpp).
void platform_pump_events(void (*handle)(const Platform_Event &event));
// Cursor position in client pixels at this moment.
Vector2 platform_cursor_position();
// The system pointer-speed setting, 1..20; 10 where no such setting exists.
s32 platform_mouse_speed();

// The system clipboard's text (UTF-8). Getting fails without a window or with no text there.
bool platform_set_clipboard_text(const std::string &text);
bool platform_get_clipboard_text(std::string *text);

// Sleeps until the next refresh of the window's display (60 Hz when unknown). Never busy-waits.
void platform_wait_for_next_refresh();

// ---------------------------------------------------------------------------------------------
// Vulkan surface (the window's)
// ---------------------------------------------------------------------------------------------

std::vector<const char *> platform_vulkan_instance_extensions();
// `instance` is a VkInstance; returns a VkSurfaceKHR as u64, 0 on failure.
u64 platform_create_vulkan_surface(void *instance);
