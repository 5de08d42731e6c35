// The player's screen: the chat field's typing, places, name fading and projection.
#include <gtest/gtest.h>

#include "app/hud.h"
#include "render/rendering.h"

namespace {

Input_Event hud_key(Key_Code code, u32 flags = Key_Event_Pressed) {
    Input_Event e;
    e.type = Input_Event::Key;
    e.key.key_code = code;
    e.key.flags = flags;
    return e;
}

Input_Event hud_text(u32 bytes, u8 count) {
    Input_Event e;
    e.type = Input_Event::Text;
    e.text.utf8_char = bytes;
    e.text.utf8_count = count;
    return e;
}

std::vector<Input_Event> hud_typed(std::string_view text) {
    std::vector<Input_Event> events;
    for (char c : text) events.push_back(hud_text((u8)c, 1));
    return events;
}

} // namespace

TEST(Hud, ChatFieldTyping) {
    hud = Hud_State{};
    // T opens the field; its own character is no text. Enter sends, and the field closes.
    EXPECT_TRUE(hud_handle_input({hud_key(HUD_CHAT_KEY), hud_text('t', 1)}, false));
    EXPECT_TRUE(hud.chat_open);
    EXPECT_EQ(hud.chat_text, "");
    hud_handle_input(hud_typed("hi tt"), false);
    hud_handle_input({hud_text(0xA9C3, 2)}, false); // "é" (two bytes)
    EXPECT_EQ(hud.chat_text, "hi tt\xc3\xa9");
    hud_handle_input({hud_key(Key_Backspace)}, false); // the whole character
    EXPECT_EQ(hud.chat_text, "hi tt");
    hud_handle_input({hud_key(Key_Backspace, Key_Event_Pressed | Key_Event_Repeat)}, false);
    EXPECT_EQ(hud.chat_text, "hi t");
    hud_handle_input({hud_text('\t', 1), hud_key(Key_Return)}, false);
    EXPECT_FALSE(hud.chat_open);
    EXPECT_EQ(hud_take_chat(), std::vector<std::string>{"hi t"});
    EXPECT_TRUE(hud_take_chat().empty());

    // Escape cancels; Enter also opens; nothing blank is sent; the text stops at a record's size.
    hud_handle_input({hud_key(Key_Return)}, false);
    hud_handle_input(hud_typed("never sent"), false);
    EXPECT_TRUE(hud_handle_input({hud_key(Key_Escape)}, false));
    EXPECT_FALSE(hud.chat_open);
    hud_handle_input({hud_key(Key_Return)}, false);
    hud_handle_input(hud_typed("   "), false);
    hud_handle_input({hud_key(Key_Return)}, false);
    EXPECT_TRUE(hud_take_chat().empty());
    hud_handle_input({hud_key(HUD_CHAT_KEY)}, false);
    hud_handle_input(hud_typed(std::string(200, 'x')), false);
    EXPECT_EQ((s64)hud.chat_text.size(), MATCH_CHAT_MAX_BYTES);

    // Tab opens the palette: an Enter later in the same batch is the palette's.
    hud = Hud_State{};
    EXPECT_FALSE(hud_handle_input({hud_key(Key_Tab), hud_text('e', 1), hud_key(Key_Return)}, false));
    EXPECT_FALSE(hud.chat_open);

    // With the palette open the field neither opens nor types.
    hud = Hud_State{};
    EXPECT_FALSE(hud_handle_input({hud_key(HUD_CHAT_KEY)}, true));
    EXPECT_FALSE(hud.chat_open);
}

TEST(Hud, PlacesAndNameFading) {
    struct Case {
        s64 place;
        const char *text;
    } cases[] = {{1, "1st"}, {2, "2nd"}, {3, "3rd"}, {4, "4th"}, {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21st"}, {112, "112th"}};
    for (const Case &c : cases) EXPECT_EQ(hud_place_text(c.place), c.text);
    EXPECT_EQ(hud_name_alpha(0), 1);
    EXPECT_EQ(hud_name_alpha(HUD_NAME_FULL_DISTANCE), 1);
    EXPECT_NEAR(hud_name_alpha((HUD_NAME_FULL_DISTANCE + HUD_NAME_FADE_DISTANCE) / 2), 0.5f, 1e-5);
    EXPECT_EQ(hud_name_alpha(HUD_NAME_FADE_DISTANCE), 0);
    EXPECT_EQ(hud_name_alpha(NAN), 0);
}

TEST(Hud, ProjectionOfAHead) {
    Matrix4 view = make_look_at({0, 1.6f, 0}, {0, 1.6f, 1}, {0, 1, 0});
    Matrix4 vp = game_perspective(radians(75), 16.0f / 9, 0.01f, 200) * view;
    Vector2 at;
    ASSERT_TRUE(hud_project(vp, {0, 1.6f, 10}, 1920, 1080, &at)); // straight ahead: the centre
    EXPECT_NEAR(at.x, 960, 0.5);
    EXPECT_NEAR(at.y, 540, 0.5);
    ASSERT_TRUE(hud_project(vp, {0, 3, 10}, 1920, 1080, &at)); // higher: nearer the top
    EXPECT_LT(at.y, 540);
    EXPECT_FALSE(hud_project(vp, {0, 1.6f, -10}, 1920, 1080, &at)); // behind
    EXPECT_FALSE(hud_project(vp, {50, 1.6f, 1}, 1920, 1080, &at));  // off to the side
}
