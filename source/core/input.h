// input: turns the window's events into Input_Event records and folds them into the Keyboard
// and Mouse state that the game, the editor and the palette poll. The window procedure
// (input_window_procedure) runs inside update_input's message pump; besides input it sets
// quit_requested and window_minimized. Main thread only. Called by main, player, editor, palette.
#pragma once

#include <vector>

#include "base/base.h"

struct Platform_Event;

typedef u32 Key_Code; // Windows virtual-key values
enum : Key_Code {
    Key_Backspace = 8,
    Key_Tab = 9,
    Key_Return = 13,
    Key_Shift = 16,
    Key_Control = 17,
    Key_Alt = 18,
    Key_Escape = 27,
    Key_Space = 32,
    Key_Arrow_Left = 37,
    Key_Arrow_Up = 38,
    Key_Arrow_Right = 39,
    Key_Arrow_Down = 40,
    Key_Delete = 46,
    Key_F1 = 112,
    Key_F3 = 114,
    Key_F5 = 116,
    Key_F8 = 119,
    Key_F12 = 123,
    Key_F24 = 135,
    Key_LShift = 160,
    Key_LControl = 162,
    Key_MAX = 224,
};

// Key_State / Button_State bits: 0 up, 1 held, 3 went down this update, 2 went up this update.
typedef s64 Key_State;
typedef s64 Button_State;
enum : s64 { Released = 0, Pressed = 1, This_Frame = 2 };

struct Key_Event {
    Key_Code key_code = 0;
    u32 flags = 0; // Key_Event_Pressed | Key_Event_Repeat
};
enum : u32 { Key_Event_Pressed = 1, Key_Event_Repeat = 2 };

struct Mouse_Button_Event {
    u8 button = 0; // 1 left, 2 right, 3 middle, 4 and 5 side buttons
    u8 flags = 0;  // Key_Event_Pressed
};

struct Text_Event {
    u32 utf8_char = 0; // UTF-8 bytes of one character, first byte lowest
    u8 utf8_count = 0; // 1..4
};

struct Input_Event {
    enum Type : s64 {
        Key = 0,
        Mouse_Button = 1,
        Mouse_Move = 2,
        Mouse_Relative_To_Window = 3,
        Mouse_Absolute = 4,
        Mouse_Wheel = 5,
        Gamepad_Button = 6, // not produced
        Gamepad_Axis = 7,   // not produced
        Text = 8,
        Focus_Change = 9,
    };
    Type type = Key;
    union {
        Key_Event key;
        Mouse_Button_Event mouse_button;
        Vector2 mouse_delta; // Mouse_Move: motion; Mouse_Relative_To_Window, Mouse_Absolute: client pixels
        Vector2 mouse_wheel; // notches
        Text_Event text;
        bool is_focused;
        u8 payload_bytes[16]; // the record is 24 bytes
    };
    Input_Event() : key() {}
};
static_assert(sizeof(Input_Event) == 24);

struct Keyboard {
    Key_State key[Key_MAX] = {};
};

struct Mouse {
    Vector2 absolute;  // last cursor position, client pixels
    Vector2 relative;  // absolute / client size: 0..1 inside the client area, y downward
    Vector2 delta;     // motion accumulated during the latest update
    Button_State buttons[5] = {};
};

struct Input_State {
    Keyboard keyboard;
    Mouse mouse;
    std::vector<Input_Event> events; // the latest update's events
    bool key_down[Key_MAX] = {};     // repeat detection
    // Went down during the latest update, even if it also went up again: a tap shorter than
    // one update ends as This_Frame alone and would otherwise be lost.
    bool key_went_down_this_update[Key_MAX] = {};
    bool button_went_down_this_update[5] = {};
    s32 mouse_speed = 10;
};
extern Input_State input;

// Where the events come from. The windowed program installs the window's pump before input_init;
// headless programs (server, bots, tests) leave them empty and feed events themselves.
struct Input_Hooks {
    void (*pump_events)(void (*handle)(const Platform_Event &event)) = nullptr;
    Vector2 (*cursor_position)() = nullptr; // client pixels
    s32 (*mouse_speed)() = nullptr;         // the system pointer-speed setting, 1..20
};
extern Input_Hooks input_hooks;

void input_init(); // after the window exists
// Pumps the window messages and folds this update's events into Keyboard and Mouse.
const std::vector<Input_Event> &update_input();
void reset_input();
// A text box (the palette) has the keyboard and mouse: from here on in this update every key
// and button reads as up, the mouse has not moved, and the update's events are only its focus
// changes. Returns the update's events as they were, for the text box.
std::vector<Input_Event> withhold_input();

// "Pressed this frame" for every caller: true when the key (or mouse button 1..5) went down
// during the latest update, also when it was released again in the same update.
bool key_went_down(Key_Code key);
bool button_went_down(u8 button);

// The window procedure: one platform event in, zero or more Input_Events appended.
void input_window_procedure(const Platform_Event &event);
// Folds a list of events into the state; split out from update_input for tests.
void apply_input_events(const std::vector<Input_Event> &events);
// Clears the This_Frame bits, the went-down marks and the mouse delta.
void begin_input_update();
