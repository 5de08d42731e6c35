// Input: the window procedure and the key and button state machine.
#include <gtest/gtest.h>

#include "core/input.h"
#include "app/main.h"
#include "platform/platform.h"

struct InputTest : ::testing::Test {
    // SetUp clears the key state, the event list and the raw key_down flags. A mouse_speed of 10
    // fixes the scaling that the motion test works out.
    void SetUp() override {
        reset_input();
        input.events.clear();
        for (bool &d : input.key_down) d = false;
        input.mouse_speed = 10;
    }
    // One update: the events of `feed`, folded into the state.
    void update(std::initializer_list<Platform_Event> feed) {
        input.events.clear();
        for (const Platform_Event &e : feed) input_window_procedure(e);
        begin_input_update();
        apply_input_events(input.events);
    }
    static Platform_Event key(u32 code, bool down) {
        Platform_Event e;
        e.type = down ? Platform_Event_Type::Key_Down : Platform_Event_Type::Key_Up;
        e.key_code = code;
        return e;
    }
    static Platform_Event character(u16 unit) {
        Platform_Event e;
        e.type = Platform_Event_Type::Character;
        e.utf16 = unit;
        return e;
    }
    static Platform_Event button_down(u8 button) {
        Platform_Event e;
        e.type = Platform_Event_Type::Mouse_Button_Down;
        e.button = button;
        return e;
    }
    static Platform_Event motion(f32 x) {
        Platform_Event e;
        e.type = Platform_Event_Type::Mouse_Motion;
        e.motion = {x, 0};
        return e;
    }
};

TEST_F(InputTest, HeldKeyGoesThreeOneOneThenTwoZero) {
    update({key('W', true)});
    // Trace of the key's state across updates: 3 on the update it is pressed, 1 while it is held,
    // 2 on the update it is released, and 0 after that.
    EXPECT_EQ(input.keyboard.key['W'], 3);
    update({});
    EXPECT_EQ(input.keyboard.key['W'], 1);
    // A repeated key-down while the key is held leaves the state at 1. It adds exactly one event,
    // flagged both Pressed and Repeat.
    update({key('W', true)}); // auto-repeat
    EXPECT_EQ(input.keyboard.key['W'], 1);
    ASSERT_EQ(input.events.size(), 1u);
    EXPECT_EQ(input.events[0].key.flags, (u32)(Key_Event_Pressed | Key_Event_Repeat));
    update({key('W', false)});
    EXPECT_EQ(input.keyboard.key['W'], 2);
    update({});
    EXPECT_EQ(input.keyboard.key['W'], 0);
}

// A tap shorter than one update: the state says "went up", but the press still counts for the
// update it arrived in, and only for that one. Mouse buttons alike.
TEST_F(InputTest, TapWithinOneUpdateStillCountsAsWentDown) {
    // The button events are built here rather than with the helper, and these local names hide the
    // static helper inside this test.
    Platform_Event button_down, button_up;
    button_down.type = Platform_Event_Type::Mouse_Button_Down;
    button_up.type = Platform_Event_Type::Mouse_Button_Up;
    button_down.button = button_up.button = 1;
    // Down and up both arrive within one update for a key and for mouse button 1.
    update({key(Key_F5, true), key(Key_F5, false), button_down, button_up});
    EXPECT_EQ(input.keyboard.key[Key_F5], This_Frame);
    EXPECT_TRUE(key_went_down(Key_F5));
    EXPECT_TRUE(button_went_down(1));
    EXPECT_FALSE(key_went_down(Key_F1));
    // The next update drops the press, so it counts for one update only.
    update({});
    EXPECT_FALSE(key_went_down(Key_F5));
    EXPECT_FALSE(button_went_down(1));

    update({key(Key_F12, true)});
    EXPECT_TRUE(key_went_down(Key_F12));
    update({key(Key_F12, true)}); // auto-repeat of the held key is not a new press
    EXPECT_FALSE(key_went_down(Key_F12));
    update({key(Key_F12, false)});
    EXPECT_FALSE(key_went_down(Key_F12));

    // A tap is followed by reset_input before it is queried, which drops the press.
    update({key(Key_F5, true), key(Key_F5, false)});
    reset_input(); // a mode switch or the open palette drops the press too
    EXPECT_FALSE(key_went_down(Key_F5));
    // A code past Key_MAX and button 0 both just give false.
    EXPECT_FALSE(key_went_down(Key_MAX + 10));
    EXPECT_FALSE(button_went_down(0));
}

TEST_F(InputTest, CodesFrom224AreIgnored) {
    // Codes 224 and 255 produce no input events at all.
    update({key(224, true), key(255, true)});
    EXPECT_TRUE(input.events.empty());
}

TEST_F(InputTest, TextEvents) {
    // Tab gives a key event, and its character 9 gives a text event with the value 9.
    update({key(Key_Tab, true), character(9)});
    ASSERT_EQ(input.events.size(), 2u);
    EXPECT_EQ(input.events[1].type, Input_Event::Text);
    EXPECT_EQ(input.events[1].text.utf8_char, 9u);

    // Characters 8, 13 and 27 produce no text events, so only the Backspace key event remains.
    update({key(Key_Backspace, true), character(8), character(13), character(27)});
    ASSERT_EQ(input.events.size(), 1u);
    EXPECT_EQ(input.events[0].type, Input_Event::Key);

    // Each UTF-16 unit becomes one text event holding its UTF-8 bytes in utf8_char: 2 bytes for
    // the first unit and 3 for the second.
    update({character(0xE9), character(0x20AC)}); // é, €
    ASSERT_EQ(input.events.size(), 2u);
    EXPECT_EQ(input.events[0].text.utf8_count, 2);
    EXPECT_EQ(input.events[0].text.utf8_char, 0xA9C3u);
    EXPECT_EQ(input.events[1].text.utf8_count, 3);
    EXPECT_EQ(input.events[1].text.utf8_char, 0xAC82E2u);
}

TEST_F(InputTest, MouseButtonsWheelAndMotion) {
    Platform_Event wheel;
    wheel.type = Platform_Event_Type::Mouse_Wheel;
    wheel.wheel = {0, -1};
    // button_down(2) lands in buttons[1]. Both wheel events are kept as separate events.
    update({button_down(2), wheel, wheel, motion(6553.6f), motion(6553.6f)});
    EXPECT_EQ(input.mouse.buttons[1], 3);
    // Trace: 6553.6 * 10 / 65536 = 1.0 per motion, and two motions add up to 2.0.
    EXPECT_FLOAT_EQ(input.mouse.delta.x, 2.0f); // counts * 10 / 65536, accumulated
    int wheels = 0;
    for (const Input_Event &e : input.events)
        if (e.type == Input_Event::Mouse_Wheel) {
            wheels++;
            EXPECT_EQ(e.mouse_wheel.y, -1);
        }
    EXPECT_EQ(wheels, 2);
    // On the next update the button decays from 3 to 1 and the motion delta resets to 0.
    update({});
    EXPECT_EQ(input.mouse.buttons[1], 1);
    EXPECT_EQ(input.mouse.delta.x, 0);
}

// What an open palette takes: a typed "w ", a click and a mouse motion reach neither the key
// and button state nor the update's events; the palette gets them all, and a focus change still
// reaches the game.
TEST_F(InputTest, WithheldInputLeavesOnlyFocusChanges) {
    Platform_Event focus;
    focus.type = Platform_Event_Type::Focus_Lost;
    update({key('W', true), character('w'), key(' ', true), key(' ', false), character(' '), button_down(1),
            motion(6553.6f), focus});
    const size_t all = input.events.size();
    // withhold_input hands over every event of the update. It also clears the key and button
    // states, the pending presses and the mouse delta, and leaves only the focus change in
    // input.events.
    std::vector<Input_Event> withheld = withhold_input();
    EXPECT_EQ(withheld.size(), all);
    EXPECT_EQ(input.keyboard.key['W'], Released);
    EXPECT_EQ(input.keyboard.key[' '], Released);
    EXPECT_FALSE(key_went_down(Key_Space));
    EXPECT_EQ(input.mouse.buttons[0], Released);
    EXPECT_FALSE(button_went_down(1));
    EXPECT_EQ(input.mouse.delta.x, 0);
    ASSERT_EQ(input.events.size(), 1u);
    EXPECT_EQ(input.events[0].type, Input_Event::Focus_Change);
}

TEST_F(InputTest, CursorPositionRelativeToClientArea) {
    app.client_width = 800;
    app.client_height = 600;
    Input_Event e;
    e.type = Input_Event::Mouse_Relative_To_Window;
    e.mouse_delta = {400, 300};
    // apply_input_events is called directly, without begin_input_update. The relative position is
    // the absolute one divided by the client size: 400 / 800 = 0.5 and 300 / 600 = 0.5.
    apply_input_events({e});
    EXPECT_FLOAT_EQ(input.mouse.relative.x, 0.5f);
    EXPECT_FLOAT_EQ(input.mouse.relative.y, 0.5f);
    EXPECT_FLOAT_EQ(input.mouse.absolute.x, 400);
}

TEST_F(InputTest, WindowMessagesSetAppFlags) {
    Platform_Event e;
    e.type = Platform_Event_Type::Minimized;
    // Window events set app flags: minimized, then restored, then focus lost (one event with
    // is_focused false), then close.
    update({e});
    EXPECT_TRUE(app.window_minimized);
    e.type = Platform_Event_Type::Restored;
    update({e});
    EXPECT_FALSE(app.window_minimized);
    e.type = Platform_Event_Type::Focus_Lost;
    update({e});
    ASSERT_EQ(input.events.size(), 1u);
    EXPECT_FALSE(input.events[0].is_focused);
    e.type = Platform_Event_Type::Close;
    update({e});
    EXPECT_TRUE(app.quit_requested);
    // quit_requested is reset so the flag does not stay set for the tests that follow.
    app.quit_requested = false;
}
