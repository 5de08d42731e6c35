// input: the window procedure and the per-update key and button state.

#include "core/input.h"

#include "core/app_state.h"
#include "platform/platform.h"

Input_State input;
Input_Hooks input_hooks;

void input_init() {
    // Room for 256 events up front. mouse_speed keeps its default unless the platform supplies a
    // hook.
    input.events.reserve(256);
    if (input_hooks.mouse_speed) input.mouse_speed = input_hooks.mouse_speed();
}

static void append(const Input_Event &e) {
    // Grows explicitly to 2 * capacity + 8. For example, a full 256 becomes 520.
    if (input.events.size() == input.events.capacity()) input.events.reserve(input.events.capacity() * 2 + 8);
    input.events.push_back(e);
}

// One UTF-16 code unit to UTF-8; a surrogate half is converted on its own, as the character
// message delivers it.
static Text_Event utf16_unit_to_utf8(u16 unit) {
    Text_Event t;
    u32 c = unit;
    if (c < 0x80) {
        t.utf8_char = c;
        t.utf8_count = 1;
    } else if (c < 0x800) {
        // Bytes are packed first byte lowest. For example, U+00E9 gives 0xC3 then 0xA9, so
        // utf8_char = 0xA9C3 and utf8_count = 2.
        t.utf8_char = (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8);
        t.utf8_count = 2;
    } else {
        t.utf8_char = (0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | ((0x80 | (c & 0x3F)) << 16);
        t.utf8_count = 3;
    }
    return t;
}

// Minimise, restore and close only set app flags and queue nothing. Every other handled platform
// event becomes one Input_Event appended to input.events, which apply_input_events reads later.
void input_window_procedure(const Platform_Event &event) {
    Input_Event e;
    switch (event.type) {
    case Platform_Event_Type::Minimized: app.window_minimized = true; break;
    case Platform_Event_Type::Restored: app.window_minimized = false; break;
    case Platform_Event_Type::Focus_Gained:
    case Platform_Event_Type::Focus_Lost:
        e.type = Input_Event::Focus_Change;
        e.is_focused = event.type == Platform_Event_Type::Focus_Gained;
        append(e);
        break;
    case Platform_Event_Type::Close: app.quit_requested = true; break;
    case Platform_Event_Type::Key_Down:
    case Platform_Event_Type::Key_Up: {
        u32 v = event.key_code;
        // Codes at or above Key_MAX are dropped, so the key_down index stays in range.
        if (v >= Key_MAX) break;
        e.type = Input_Event::Key;
        e.key.key_code = v;
        if (event.type == Platform_Event_Type::Key_Down) {
            // key_down tracks the raw down state apart from keyboard.key. A Key_Down for a key
            // already down is an auto-repeat, flagged Repeat so apply_input_events ignores it.
            e.key.flags = input.key_down[v] ? (u32)(Key_Event_Pressed | Key_Event_Repeat) : (u32)Key_Event_Pressed;
            input.key_down[v] = true;
        } else {
            e.key.flags = 0;
            input.key_down[v] = false;
        }
        append(e);
        break;
    }
    case Platform_Event_Type::Character:
        // Backspace (8), carriage return (13) and escape (27) are not emitted as text.
        if (event.utf16 == 8 || event.utf16 == 13 || event.utf16 == 27) break;
        e.type = Input_Event::Text;
        e.text = utf16_unit_to_utf8(event.utf16);
        append(e);
        break;
    case Platform_Event_Type::Mouse_Motion:
        if (event.motion.x == 0 && event.motion.y == 0) break;
        e.type = Input_Event::Mouse_Move;
        // mouse_speed is a factor over 65536. For example, 65536 leaves the motion unchanged and
        // 32768 halves it.
        e.mouse_delta = event.motion * ((f32)input.mouse_speed / 65536.0f);
        append(e);
        break;
    case Platform_Event_Type::Mouse_Absolute:
        e.type = Input_Event::Mouse_Absolute;
        // For this event kind, mouse_delta carries the absolute position, not a delta.
        e.mouse_delta = event.position;
        append(e);
        break;
    case Platform_Event_Type::Mouse_Button_Down:
    case Platform_Event_Type::Mouse_Button_Up:
        // Only buttons 1 to 5 are kept, matching the five-entry arrays indexed by button - 1.
        if (event.button < 1 || event.button > 5) break;
        e.type = Input_Event::Mouse_Button;
        e.mouse_button.button = event.button;
        e.mouse_button.flags = event.type == Platform_Event_Type::Mouse_Button_Down ? (u8)Key_Event_Pressed : (u8)0;
        append(e);
        break;
    case Platform_Event_Type::Mouse_Wheel:
        e.type = Input_Event::Mouse_Wheel;
        e.mouse_wheel = event.wheel;
        append(e);
        break;
    }
}

// Clears only the This_Frame bits, so a held key stays Pressed but no longer reads as changed.
// This must run before apply_input_events in each update.
void begin_input_update() {
    input.mouse.delta = {0, 0};
    for (Key_State &k : input.keyboard.key) k &= ~(Key_State)This_Frame;
    for (Button_State &b : input.mouse.buttons) b &= ~(Button_State)This_Frame;
    for (bool &d : input.key_went_down_this_update) d = false;
    for (bool &d : input.button_went_down_this_update) d = false;
}

void apply_input_events(const std::vector<Input_Event> &events) {
    for (const Input_Event &e : events) {
        switch (e.type) {
        case Input_Event::Key:
            if (e.key.key_code >= Key_MAX) break;
            // A release leaves the key at This_Frame alone. A repeat leaves the state as it was.
            if (!(e.key.flags & Key_Event_Pressed)) input.keyboard.key[e.key.key_code] = This_Frame;
            else if (!(e.key.flags & Key_Event_Repeat)) {
                input.keyboard.key[e.key.key_code] = Pressed | This_Frame;
                input.key_went_down_this_update[e.key.key_code] = true;
            }
            break;
        case Input_Event::Mouse_Button:
            if (e.mouse_button.button < 1 || e.mouse_button.button > 5) break;
            input.mouse.buttons[e.mouse_button.button - 1] =
                (e.mouse_button.flags & Key_Event_Pressed) ? (Pressed | This_Frame) : This_Frame;
            if (e.mouse_button.flags & Key_Event_Pressed) input.button_went_down_this_update[e.mouse_button.button - 1] = true;
            break;
        case Input_Event::Mouse_Move: input.mouse.delta += e.mouse_delta; break;
        case Input_Event::Mouse_Relative_To_Window: {
            // Each size is clamped to at least 1 so a zero-sized client area cannot divide by
            // zero. For example, cursor (960, 540) in 1920x1080 gives relative (0.5, 0.5).
            Vector2 size = {(f32)(app.client_width > 0 ? app.client_width : 1),
                            (f32)(app.client_height > 0 ? app.client_height : 1)};
            input.mouse.relative = e.mouse_delta / size;
            input.mouse.absolute = e.mouse_delta;
            break;
        }
        case Input_Event::Mouse_Absolute:
            // This replaces any Mouse_Move delta accumulated so far rather than adding to it. It
            // is measured from the previous absolute position, which the cursor event of the last
            // update may have set.
            input.mouse.delta = (e.mouse_delta - input.mouse.absolute) * 0.001f;
            input.mouse.absolute = e.mouse_delta;
            break;
        case Input_Event::Mouse_Wheel:
        case Input_Event::Gamepad_Button:
        case Input_Event::Gamepad_Axis:
        case Input_Event::Text:
        case Input_Event::Focus_Change: break;
        }
    }
}

// The order is clear, pump, append the cursor event last, clear the per-update bits, then apply.
// The cursor event therefore always sets the final absolute position.
const std::vector<Input_Event> &update_input() {
    input.events.clear();
    if (input_hooks.pump_events) input_hooks.pump_events(input_window_procedure);
    Input_Event cursor;
    cursor.type = Input_Event::Mouse_Relative_To_Window;
    // Without a hook, the cursor event still goes out, at position {0, 0}.
    if (input_hooks.cursor_position) cursor.mouse_delta = input_hooks.cursor_position();
    append(cursor);
    begin_input_update();
    apply_input_events(input.events);
    return input.events;
}

void reset_input() {
    // Releases every key and resets the whole mouse. Raw key_down and the queued events are left
    // as they are.
    for (Key_State &k : input.keyboard.key) k = Released;
    input.mouse = Mouse{};
    for (bool &d : input.key_went_down_this_update) d = false;
    for (bool &d : input.button_went_down_this_update) d = false;
}

// Returns every event of this update and clears all state as if nothing were held. Only
// Focus_Change events stay in input.events. Absolute and relative mouse positions are kept.
std::vector<Input_Event> withhold_input() {
    std::vector<Input_Event> events = input.events;
    for (Key_State &k : input.keyboard.key) k = Released;
    for (Button_State &b : input.mouse.buttons) b = Released;
    input.mouse.delta = {};
    for (bool &d : input.key_went_down_this_update) d = false;
    for (bool &d : input.button_went_down_this_update) d = false;
    std::erase_if(input.events, [](const Input_Event &e) { return e.type != Input_Event::Focus_Change; });
    return events;
}

// True only after a non-repeat press in the current update. Out-of-range keys give false.
bool key_went_down(Key_Code key) { return key < Key_MAX && input.key_went_down_this_update[key]; }

bool button_went_down(u8 button) { return button >= 1 && button <= 5 && input.button_went_down_this_update[button - 1]; }
