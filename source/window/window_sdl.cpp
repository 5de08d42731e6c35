// platform (SDL): the window, its events, display pacing and the Vulkan surface.

#include "window/window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cmath>
#include <cstdio>

// One static instance of this holds all window state, and every function in this file reads or
// changes it.
struct Window_State {
    SDL_Window *window = nullptr;
    // This is set once the video subsystem has started; later window creation skips the init, and
    // the event pump returns early until it is set.
    bool sdl_video = false;
    bool is_fullscreen = false;
    bool cursor_captured = false; // as last asked: grabbing again is not free (X raises the window)
    // The windowed placement is saved when fullscreen is entered and restored when it is left.
    // saved_w stays 0 until fullscreen has been entered once, so leaving fullscreen before that
    // changes neither size nor position.
    int saved_x = 0, saved_y = 0, saved_w = 0, saved_h = 0; // windowed placement
    // The absolute time, in platform_seconds, of the next refresh line; it starts at 0, so the
    // first wait aligns to the grid.
    f64 next_refresh = 0;
};
static Window_State platform;

// ---------------------------------------------------------------------------------------------
// Window
// ---------------------------------------------------------------------------------------------

bool platform_create_window(const char *title, s64 client_width, s64 client_height, s64 x, s64 y) {
    // The hints are set before the video subsystem starts: SDL installs no signal handlers,
    // relative mouse mode does not warp the cursor, and the compositor is not bypassed.
    if (!platform.sdl_video) {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_MODE_WARP, "0");
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            fprintf(stderr, "SDL could not start video: %s\n", SDL_GetError());
            return false;
        }
        platform.sdl_video = true;
    }
    // A requested size of 0 still makes a window; SDL needs at least one pixel.
    int w = (int)(client_width < 1 ? 1 : client_width > 16384 ? 16384 : client_width);
    // Each side is clamped to 1..16384; for example, 0 becomes 1 and 20000 becomes 16384.
    int h = (int)(client_height < 1 ? 1 : client_height > 16384 ? 16384 : client_height);
    // The Vulkan flag lets the surface and instance-extension calls at the end of this file work
    // with this window.
    platform.window = SDL_CreateWindow(title, (int)x, (int)y, w, h, SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    if (!platform.window) {
        // The message names the video driver and DISPLAY; the window stays null, so
        // platform_has_window reports false.
        const char *display = getenv("DISPLAY");
        fprintf(stderr, "SDL could not create the window (video driver %s, DISPLAY=%s): %s\n",
                SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "none", display ? display : "unset",
                SDL_GetError());
        return false;
    }
    // Text input is turned on so that SDL_TEXTINPUT events arrive, which the pump turns into
    // Character events.
    SDL_StartTextInput();
    return true;
}

void platform_destroy_window() {
    if (platform.window) SDL_DestroyWindow(platform.window);
    // The pointer is cleared so later window calls become no-ops; the video subsystem stays
    // started.
    platform.window = nullptr;
}

bool platform_has_window() { return platform.window != nullptr; }

void platform_set_window_title(const char *title) {
    if (platform.window) SDL_SetWindowTitle(platform.window, title);
}

bool platform_set_clipboard_text(const std::string &text) {
    if (SDL_SetClipboardText(text.c_str()) == 0) return true;
    fprintf(stderr, "Could not set the clipboard: %s\n", SDL_GetError());
    return false;
}

bool platform_get_clipboard_text(std::string *text) {
    // Getting fails when the clipboard holds no text; SDL's buffer is copied into the string, then
    // released with SDL_free.
    if (!SDL_HasClipboardText()) return false;
    char *c = SDL_GetClipboardText();
    if (!c) return false;
    *text = c;
    SDL_free(c);
    return true;
}

std::string platform_window_title() { return platform.window ? SDL_GetWindowTitle(platform.window) : ""; }

bool platform_get_client_rect(s64 *left, s64 *top, s64 *width, s64 *height) {
    if (!platform.window) return false;
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(platform.window, &x, &y);
    // Width and height are drawable pixels, which can differ from window units on high-density
    // displays.
    SDL_Vulkan_GetDrawableSize(platform.window, &w, &h);
    // A minimized window reports a size of 0 by 0, yet the call still returns true.
    if (SDL_GetWindowFlags(platform.window) & SDL_WINDOW_MINIMIZED) w = h = 0;
    *left = x, *top = y, *width = w, *height = h;
    return true;
}

bool platform_set_fullscreen(bool wanted) {
    if (!platform.window) return false;
    // Borderless and covering the display's whole rectangle, done by hand rather than through
    // the window manager's full-screen state, so it behaves the same with or without one.
    if (wanted) {
        int display = SDL_GetWindowDisplayIndex(platform.window);
        SDL_Rect bounds;
        // When the display or its bounds cannot be read, the call returns false before anything
        // about the window is changed.
        if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) return false;
        // The windowed placement is saved before the border and size change, so leaving fullscreen
        // can return to it.
        SDL_GetWindowPosition(platform.window, &platform.saved_x, &platform.saved_y);
        SDL_GetWindowSize(platform.window, &platform.saved_w, &platform.saved_h);
        SDL_SetWindowBordered(platform.window, SDL_FALSE);
        SDL_SetWindowResizable(platform.window, SDL_FALSE);
        SDL_SetWindowPosition(platform.window, bounds.x, bounds.y);
        SDL_SetWindowSize(platform.window, bounds.w, bounds.h);
        platform.is_fullscreen = true;
    } else {
        SDL_SetWindowBordered(platform.window, SDL_TRUE);
        SDL_SetWindowResizable(platform.window, SDL_TRUE);
        // Nothing was ever saved while saved_w is 0; the size is set before the position.
        if (platform.saved_w > 0) {
            SDL_SetWindowSize(platform.window, platform.saved_w, platform.saved_h);
            SDL_SetWindowPosition(platform.window, platform.saved_x, platform.saved_y);
        }
        platform.is_fullscreen = false;
    }
    return true;
}

bool platform_capture_cursor(bool captured) {
    // Asking for the state that is already set returns false and makes no SDL calls.
    if (!platform.window || captured == platform.cursor_captured) return false;
    platform.cursor_captured = captured;
    SDL_SetWindowGrab(platform.window, captured ? SDL_TRUE : SDL_FALSE);
    SDL_SetRelativeMouseMode(captured ? SDL_TRUE : SDL_FALSE);
    SDL_ShowCursor(captured ? SDL_DISABLE : SDL_ENABLE);
    // On release the default arrow cursor is restored.
    if (!captured) SDL_SetCursor(SDL_GetDefaultCursor());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

// SDL scancode to Windows virtual-key value (0 = no mapping).
static u32 virtual_key_from_scancode(SDL_Scancode sc) {
    // Letters and digits map to their ASCII uppercase codes; for example, the C key gives 67. SDL
    // orders the digit keys 1..9 and then 0, so 0 is handled on its own.
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return 'A' + (sc - SDL_SCANCODE_A);
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return '1' + (sc - SDL_SCANCODE_1);
    if (sc == SDL_SCANCODE_0) return '0';
    // For example, F1 gives 112 and F5 gives 116; F13 continues at 124.
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return 112 + (sc - SDL_SCANCODE_F1);
    if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return 124 + (sc - SDL_SCANCODE_F13);
    // The keypad digits 1..9 are contiguous; KP_0 follows KP_9 in SDL, so it is handled in the
    // switch below.
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return 0x61 + (sc - SDL_SCANCODE_KP_1);
    switch (sc) {
    case SDL_SCANCODE_BACKSPACE: return 8;
    case SDL_SCANCODE_TAB: return 9;
    case SDL_SCANCODE_RETURN: return 13;
    // Both Enter keys give the same code, 13.
    case SDL_SCANCODE_KP_ENTER: return 13;
    case SDL_SCANCODE_PAUSE: return 19;
    case SDL_SCANCODE_CAPSLOCK: return 20;
    case SDL_SCANCODE_ESCAPE: return 27;
    case SDL_SCANCODE_SPACE: return 32;
    case SDL_SCANCODE_PAGEUP: return 33;
    case SDL_SCANCODE_PAGEDOWN: return 34;
    case SDL_SCANCODE_END: return 35;
    case SDL_SCANCODE_HOME: return 36;
    case SDL_SCANCODE_LEFT: return 37;
    case SDL_SCANCODE_UP: return 38;
    case SDL_SCANCODE_RIGHT: return 39;
    case SDL_SCANCODE_DOWN: return 40;
    case SDL_SCANCODE_PRINTSCREEN: return 44;
    case SDL_SCANCODE_INSERT: return 45;
    case SDL_SCANCODE_DELETE: return 46;
    case SDL_SCANCODE_LGUI: return 91;
    case SDL_SCANCODE_RGUI: return 92;
    case SDL_SCANCODE_APPLICATION: return 93;
    case SDL_SCANCODE_KP_0: return 0x60;
    case SDL_SCANCODE_KP_MULTIPLY: return 0x6A;
    case SDL_SCANCODE_KP_PLUS: return 0x6B;
    case SDL_SCANCODE_KP_MINUS: return 0x6D;
    case SDL_SCANCODE_KP_PERIOD: return 0x6E;
    case SDL_SCANCODE_KP_DIVIDE: return 0x6F;
    case SDL_SCANCODE_NUMLOCKCLEAR: return 0x90;
    case SDL_SCANCODE_SCROLLLOCK: return 0x91;
    case SDL_SCANCODE_LSHIFT: return 160;
    case SDL_SCANCODE_RSHIFT: return 161;
    case SDL_SCANCODE_LCTRL: return 162;
    case SDL_SCANCODE_RCTRL: return 163;
    case SDL_SCANCODE_LALT: return 164;
    case SDL_SCANCODE_RALT: return 165;
    case SDL_SCANCODE_SEMICOLON: return 0xBA;
    case SDL_SCANCODE_EQUALS: return 0xBB;
    case SDL_SCANCODE_COMMA: return 0xBC;
    case SDL_SCANCODE_MINUS: return 0xBD;
    case SDL_SCANCODE_PERIOD: return 0xBE;
    case SDL_SCANCODE_SLASH: return 0xBF;
    case SDL_SCANCODE_GRAVE: return 0xC0;
    case SDL_SCANCODE_LEFTBRACKET: return 0xDB;
    case SDL_SCANCODE_BACKSLASH: return 0xDC;
    case SDL_SCANCODE_RIGHTBRACKET: return 0xDD;
    case SDL_SCANCODE_APOSTROPHE: return 0xDE;
    case SDL_SCANCODE_NONUSBACKSLASH: return 0xE2; // >= 224: ignored like on Windows
    default: return 0;
    }
}

// The generic modifier codes (Shift = 16, Control = 17, Alt = 18) go down and up with either side.
static void emit_key(void (*handle)(const Platform_Event &), u32 vk, bool down) {
    Platform_Event e;
    e.type = down ? Platform_Event_Type::Key_Down : Platform_Event_Type::Key_Up;
    e.key_code = vk;
    handle(e);
}

// Decodes UTF-8 into UTF-16 Character events. A byte that cannot start a sequence, such as a stray
// continuation byte, is skipped on its own.
static void emit_utf8_as_utf16(void (*handle)(const Platform_Event &), const char *text) {
    const u8 *s = (const u8 *)text;
    while (*s) {
        u32 cp = 0;
        int extra = 0;
        if (*s < 0x80) cp = *s, extra = 0;
        else if ((*s & 0xE0) == 0xC0) cp = *s & 0x1F, extra = 1;
        else if ((*s & 0xF0) == 0xE0) cp = *s & 0x0F, extra = 2;
        else if ((*s & 0xF8) == 0xF0) cp = *s & 0x07, extra = 3;
        else { s++; continue; }
        s++;
        // A sequence cut short by the terminating zero stops early and uses the bits read so far.
        for (int i = 0; i < extra && *s; i++, s++) cp = (cp << 6) | (*s & 0x3F);
        Platform_Event e;
        e.type = Platform_Event_Type::Character;
        // Code points above 0xFFFF become a surrogate pair sent as two events. For example,
        // U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            e.utf16 = (u16)(0xD800 + (cp >> 10));
            handle(e);
            e.utf16 = (u16)(0xDC00 + (cp & 0x3FF));
            handle(e);
        } else {
            e.utf16 = (u16)cp;
            handle(e);
        }
    }
}

void platform_pump_events(void (*handle)(const Platform_Event &event)) {
    // No events are read until the video subsystem has started.
    if (!platform.sdl_video) return;
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
        Platform_Event e;
        switch (ev.type) {
        // Both an application quit and a window close request become Close.
        case SDL_QUIT:
            e.type = Platform_Event_Type::Close;
            handle(e);
            break;
        case SDL_WINDOWEVENT:
            switch (ev.window.event) {
            case SDL_WINDOWEVENT_CLOSE: e.type = Platform_Event_Type::Close; handle(e); break;
            case SDL_WINDOWEVENT_FOCUS_GAINED: e.type = Platform_Event_Type::Focus_Gained; handle(e); break;
            case SDL_WINDOWEVENT_FOCUS_LOST: e.type = Platform_Event_Type::Focus_Lost; handle(e); break;
            case SDL_WINDOWEVENT_MINIMIZED: e.type = Platform_Event_Type::Minimized; handle(e); break;
            // Restored, maximized and size-changed events are all reported as Restored.
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_MAXIMIZED:
            case SDL_WINDOWEVENT_SIZE_CHANGED: e.type = Platform_Event_Type::Restored; handle(e); break;
            default: break;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            bool down = ev.type == SDL_KEYDOWN;
            SDL_Scancode sc = ev.key.keysym.scancode;
            u32 vk = virtual_key_from_scancode(sc);
            // The generic modifier code is sent before the side-specific one; for example,
            // pressing right Ctrl sends 17 and then 163.
            if (sc == SDL_SCANCODE_LSHIFT || sc == SDL_SCANCODE_RSHIFT) emit_key(handle, 16, down);
            if (sc == SDL_SCANCODE_LCTRL || sc == SDL_SCANCODE_RCTRL) emit_key(handle, 17, down);
            if (sc == SDL_SCANCODE_LALT || sc == SDL_SCANCODE_RALT) emit_key(handle, 18, down);
            // A key with no mapping sends nothing beyond any generic modifier event.
            if (vk) emit_key(handle, vk, down);
            // SDL reports no text for Tab; the palette expects it as a character.
            if (down && sc == SDL_SCANCODE_TAB) {
                e.type = Platform_Event_Type::Character;
                e.utf16 = 9;
                handle(e);
            }
            break;
        }
        case SDL_TEXTINPUT:
            emit_utf8_as_utf16(handle, ev.text.text);
            break;
        case SDL_MOUSEMOTION:
            // Motion synthesized from touch reports an absolute position; mouse motion reports
            // relative deltas.
            if (ev.motion.which == SDL_TOUCH_MOUSEID) {
                e.type = Platform_Event_Type::Mouse_Absolute;
                e.position = {(f32)ev.motion.x, (f32)ev.motion.y};
            } else {
                e.type = Platform_Event_Type::Mouse_Motion;
                e.motion = {(f32)ev.motion.xrel, (f32)ev.motion.yrel};
            }
            handle(e);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            u8 b = ev.button.button;
            // Buttons map to 1..5, and any other button is dropped.
            u8 mapped = b == SDL_BUTTON_LEFT ? 1 : b == SDL_BUTTON_RIGHT ? 2 : b == SDL_BUTTON_MIDDLE ? 3
                        : b == SDL_BUTTON_X1 ? 4 : b == SDL_BUTTON_X2 ? 5 : 0;
            if (!mapped) break;
            e.type = ev.type == SDL_MOUSEBUTTONDOWN ? Platform_Event_Type::Mouse_Button_Down
                                                    : Platform_Event_Type::Mouse_Button_Up;
            e.button = mapped;
            handle(e);
            break;
        }
        case SDL_MOUSEWHEEL: {
            // Flipped wheels are negated so values always point the usual way; for example, a
            // flipped y of 1 becomes -1.
            f32 flip = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            // Each axis is sent as its own event, and an axis that is zero is skipped.
            if (ev.wheel.y) {
                e.type = Platform_Event_Type::Mouse_Wheel;
                e.wheel = {0, (f32)ev.wheel.y * flip};
                handle(e);
            }
            if (ev.wheel.x) {
                e.type = Platform_Event_Type::Mouse_Wheel;
                e.wheel = {(f32)ev.wheel.x * flip, 0};
                handle(e);
            }
            break;
        }
        default: break;
        }
    }
}

Vector2 platform_cursor_position() {
    if (!platform.window) return {};
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    // Window coordinates to drawable pixels (they differ on high-density displays).
    int ww = 0, wh = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(platform.window, &ww, &wh);
    SDL_Vulkan_GetDrawableSize(platform.window, &dw, &dh);
    // For example, a window 800 wide with a drawable 1600 wide gives sx = 2, so a cursor x of 100
    // becomes 200. A window size of zero keeps the scale at 1.
    f32 sx = ww > 0 ? (f32)dw / (f32)ww : 1, sy = wh > 0 ? (f32)dh / (f32)wh : 1;
    return {(f32)x * sx, (f32)y * sy};
}

// This layer always returns the default of 10.
s32 platform_mouse_speed() { return 10; }

// ---------------------------------------------------------------------------------------------
// Pacing
// ---------------------------------------------------------------------------------------------

void platform_wait_for_next_refresh() {
    // 60 Hz is used when there is no window or the display mode gives no refresh rate.
    f64 hz = 60;
    if (platform.window) {
        SDL_DisplayMode mode;
        int display = SDL_GetWindowDisplayIndex(platform.window);
        if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
            hz = mode.refresh_rate;
    }
    f64 period = 1.0 / hz;
    f64 now = platform_seconds();
    // Refreshes fall on a fixed grid; a late frame waits for the next line of it, not a full period.
    if (platform.next_refresh <= now) platform.next_refresh = now + period - fmod(now - platform.next_refresh, period);
    platform_sleep_seconds(platform.next_refresh - now);
    // Advancing by exactly one period keeps frames that arrive on time locked to the grid.
    platform.next_refresh += period;
}

// ---------------------------------------------------------------------------------------------
// Vulkan surface
// ---------------------------------------------------------------------------------------------

std::vector<const char *> platform_vulkan_instance_extensions() {
    std::vector<const char *> names;
    if (!platform.window) return names;
    unsigned count = 0;
    // A first call reads the count and a second fills in the names; with no window, or if the
    // query fails, the vector comes back empty.
    if (!SDL_Vulkan_GetInstanceExtensions(platform.window, &count, nullptr)) return names;
    names.resize(count);
    SDL_Vulkan_GetInstanceExtensions(platform.window, &count, names.data());
    return names;
}

u64 platform_create_vulkan_surface(void *instance) {
    if (!platform.window) return 0;
    VkSurfaceKHR surface = 0;
    // The handle is returned as a u64 to match the header's untyped signature; 0 means no window
    // or a failed creation.
    if (!SDL_Vulkan_CreateSurface(platform.window, (VkInstance)instance, &surface)) return 0;
    return (u64)surface;
}
