// Command palette: ranking, typing, the providers, running entries; the present-mode cycle.
#include <gtest/gtest.h>

#include "app/palette.h"
#include "core/app_state.h"
#include "core/input.h"
#include "editor/editor.h"
#include "editor/selection.h"
#include "editor/undo.h"
#include "render/vulkan.h"
#include "world/level.h"

namespace {

// Builds a key event, pressed unless other flags are given.
Input_Event key(Key_Code code, u32 flags = Key_Event_Pressed) {
    Input_Event e;
    e.type = Input_Event::Key;
    e.key.key_code = code;
    e.key.flags = flags;
    return e;
}

// Turns each byte of the text into its own one-byte Text event, so only ASCII text arrives as
// whole characters.
std::vector<Input_Event> typed(std::string_view text) {
    std::vector<Input_Event> events;
    for (char c : text) {
        Input_Event e;
        e.type = Input_Event::Text;
        e.text.utf8_char = (u8)c;
        e.text.utf8_count = 1;
        events.push_back(e);
    }
    return events;
}

std::vector<std::string> names(const std::vector<Command> &list) {
    std::vector<std::string> result;
    for (const Command &c : list) result.push_back(c.display_name);
    return result;
}

// The list palette_update sees this frame.
std::vector<std::string> sorted_names() {
    std::vector<Command> list = build_palette_list();
    sort_palette_list(list, palette_text());
    return names(list);
}

// The palette, app mode, entity store, undo history and selection are shared globals, so each test
// starts and ends with them reset. TearDown also frees the level and names "testing" as loaded,
// the level the level tests expect.
struct Palette_Test : ::testing::Test {
    void SetUp() override {
        palette = Palette_State{};
        app.app_mode = App_Mode::Editor;
        app.quit_requested = false;
        clear_entity_store();
        undo_clear();
        editor.persisted.selected_entities.clear();
    }
    void TearDown() override {
        palette = Palette_State{};
        app.quit_requested = false;
        app.app_mode = App_Mode::Editor;
        free_level_memory();
        clear_entity_store();
        undo_clear();
        editor.persisted.selected_entities.clear();
        editor.persisted.loaded_level = "testing";
    }
    // Tab opens the palette first; while it is closed, typed text is not taken.
    void open_and_type(std::string_view text) {
        palette_handle_input({key(Key_Tab)});
        std::vector<Input_Event> events = typed(text);
        palette_handle_input(events);
    }
    // Enter is followed by a palette_update, as in a frame, before the tests look at what the
    // chosen entry did.
    void press_enter() {
        palette_handle_input({key(Key_Return)});
        palette_update();
    }
};

} // namespace

// Reading the table: the text's bytes must appear in the name in order and with the same case, or
// the score is 0 (as for "zz", "Exit" and an empty name). An empty text scores 10. "save" scores
// the same 39 against "save level" as "exit" does against "exit", so name bytes after the match
// cost nothing.
TEST(PaletteScore, Table) {
    struct Case {
        const char *name, *text;
        s64 score;
    } cases[] = {
        {"make box brush", "mbb", 23},
        {"exit", "exit", 39},
        {"save level", "save", 39},
        {"exit", "", 10},                 // nothing to match: complete
        {"Exit", "exit", 0},              // case-sensitive: the text's first byte never matches
        {"level", "lvl", 11 + 1 + 1 + 10},
        {"toggle fullscreen", "zz", 0},
        {"", "a", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(palette_score(c.name, c.text), c.score) << c.name << " / " << c.text;
}

TEST_F(Palette_Test, EmptyTextKeepsProvidersOrderAndGameModeHasNoLevelCommands) {
    palette_handle_input({key(Key_Tab)});
    EXPECT_TRUE(palette.palette_open);
    std::vector<std::string> list = sorted_names();
    // With no text nothing is reordered: the first eight entries keep the providers' order, then
    // comes the mode switch, and exit is last.
    ASSERT_GE(list.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 8),
              (std::vector<std::string>{"make player spawn", "make box brush", "level", "save level", "save as",
                                        "new level", "open level", "save level as"}));
    EXPECT_EQ(list[8], "switch game/editor");
    EXPECT_EQ(list[10], "toggle vsync (none)");
    EXPECT_EQ(list.back(), "exit");

    // In game mode the level commands leave the list, so only two entries come before the mode
    // switch.
    app.app_mode = App_Mode::Game;
    list = sorted_names();
    EXPECT_EQ(std::find(list.begin(), list.end(), "save level"), list.end());
    EXPECT_EQ(list[2], "switch game/editor");
}

TEST_F(Palette_Test, TypingExitRanksItFirstAndEnterQuits) {
    // "save level" and "save as" score the same for "save"; the providers' order decides.
    open_and_type("save");
    EXPECT_EQ(sorted_names().front(), "save level");
    // Resetting the palette state between the two searches starts the second one closed and empty.
    palette = Palette_State{};
    open_and_type("exit");
    EXPECT_EQ(palette_text(), "exit"); // the Tab that opened it is not text
    EXPECT_EQ(sorted_names().front(), "exit");
    press_enter();
    // Enter on exit asks the app to quit and closes the palette.
    EXPECT_TRUE(app.quit_requested);
    EXPECT_FALSE(palette.palette_open);
}

TEST_F(Palette_Test, KeysEditTextAndSelection) {
    palette_handle_input({key(Key_Tab)});
    // "é" (C3 A9) then Backspace removes both bytes.
    Input_Event e_acute;
    // The two bytes are packed into one event with C3 in the low byte. They count as 3 bytes
    // together with "a" but as a single character for Backspace.
    e_acute.type = Input_Event::Text;
    e_acute.text.utf8_char = 0xA9C3;
    e_acute.text.utf8_count = 2;
    palette_handle_input(typed("a"));
    palette_handle_input({e_acute});
    EXPECT_EQ(palette.palette_text_count, 3);
    palette_handle_input({key(Key_Backspace)});
    EXPECT_EQ(palette_text(), "a");
    // The second Backspace finds the text empty and does nothing.
    palette_handle_input({key(Key_Backspace), key(Key_Backspace)});
    EXPECT_EQ(palette_text(), "");

    // Arrow_Up from the first entry selects the last.
    palette_handle_input({key(Key_Arrow_Up)});
    palette_update();
    EXPECT_EQ(palette.palette_selection, (s64)build_palette_list().size() - 1);

    // A full buffer drops what does not fit.
    std::string long_text(PALETTE_TEXT_CAPACITY + 10, 'x');
    palette_handle_input(typed(long_text));
    EXPECT_EQ(palette.palette_text_count, PALETTE_TEXT_CAPACITY);

    // Escape as a repeat closes; a fresh Escape toggles and empties the text.
    palette_handle_input({key(Key_Escape, Key_Event_Pressed | Key_Event_Repeat)});
    EXPECT_FALSE(palette.palette_open);
    palette_handle_input({key(Key_Escape)});
    EXPECT_TRUE(palette.palette_open);
    EXPECT_EQ(palette.palette_text_count, 0);
    // Typing while closed does nothing.
    palette_handle_input({key(Key_Tab)});
    // Tab closes the open palette, so the typed q is not taken and handle_input returns false.
    EXPECT_FALSE(palette_handle_input(typed("q")));
}

TEST_F(Palette_Test, LevelCommandListsLevelsAndLoadsOne) {
    open_and_type("level");
    std::vector<std::string> list = sorted_names();
    // With "level" typed, the level command lists each level by name, testing among them.
    EXPECT_NE(std::find(list.begin(), list.end(), "level testing"), list.end());

    palette_handle_input({key(Key_Backspace), key(Key_Backspace), key(Key_Backspace), key(Key_Backspace),
                          key(Key_Backspace)});
    // After five Backspaces clear "level", typing "lvl" makes the listing use that word. "lvl
    // testing" comes first and "save level" is left out.
    palette_handle_input(typed("lvl"));
    list = sorted_names();
    EXPECT_EQ(list.front(), "lvl testing");
    EXPECT_EQ(std::find(list.begin(), list.end(), "save level"), list.end());
    // Enter on that entry loads the level: the palette closes, testing is named as loaded and its
    // brushes exist.
    press_enter();
    EXPECT_FALSE(palette.palette_open);
    EXPECT_EQ(editor.persisted.loaded_level, "testing");
    EXPECT_FALSE(entities_of_type(Entity_Type::Brush_Entity).empty());

    // "level" itself keeps the palette open with the text "level".
    palette = Palette_State{};
    palette_handle_input({key(Key_Tab)});
    // With no text, index 2 is the "level" command itself. Enter on it fills the text with "level"
    // and keeps the palette open for picking a level, instead of loading one.
    ASSERT_EQ(sorted_names()[2], "level");
    palette.palette_selection = 2;
    press_enter();
    EXPECT_TRUE(palette.palette_open);
    EXPECT_EQ(palette_text(), "level");
}

TEST_F(Palette_Test, FieldEntriesShowValuesAndSetOneAsAnUndoStep) {
    // A mesh with its own transform forms the selected group. apply_pending_creations makes both
    // live before the palette reads them.
    Entity_Reference<Mesh_Entity> mesh = create_entity<Mesh_Entity>();
    Entity_Reference<Transform> transform = create_entity<Transform>();
    get_entity(mesh)->transform = transform;
    apply_pending_creations();
    editor.persisted.selected_entities = {mesh.id};
    editor.persisted.primary_selected_entity = mesh.id;

    palette_handle_input({key(Key_Tab)});
    // The entries show each field as name = current value and entity references as E(id,gen). The
    // group's transform fields appear alongside the mesh's.
    std::vector<std::string> list = sorted_names();
    EXPECT_NE(std::find(list.begin(), list.end(), "set brush color red"), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "Mesh_Entity.transparent = false"), list.end());
    std::string transform_entry = format_string("Mesh_Entity.transform = E(%llu,%llu)",
                                                (unsigned long long)transform.id, (unsigned long long)transform.gen);
    EXPECT_NE(std::find(list.begin(), list.end(), transform_entry), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "Transform.position = 0 0 0"), list.end()) << "the group's transform";

    // The transform's position typed in moves the group, as one undo step.
    palette = Palette_State{};
    open_and_type("Transform.position = 1 2.5 -3");
    // Typing the whole assignment and pressing Enter sets the field, recorded as one undo step
    // named "set field".
    press_enter();
    EXPECT_EQ(get_entity(transform)->position, (Vector3{1, 2.5f, -3}));
    EXPECT_EQ(undo_status().undo_name, "set field");
    palette = Palette_State{};
    palette_handle_input({key(Key_Tab)});

    palette_handle_input(typed("Mesh_Entity.color = 0.5 1 0.25"));
    // The top entry still shows the current value, 0 0 0, but Enter applies the typed value, and
    // after this set the palette stays open.
    EXPECT_EQ(sorted_names().front(), "Mesh_Entity.color = 0 0 0");
    press_enter();
    EXPECT_TRUE(palette.palette_open);
    EXPECT_EQ(get_entity(mesh)->color, (Vector3{0.5f, 1, 0.25f}));
    EXPECT_EQ(undo_status().undo_name, "set field");

    // A value of the wrong shape changes nothing.
    palette = Palette_State{};
    open_and_type("Mesh_Entity.color = 1 x");
    // "1 x" is not three numbers, so the color keeps its earlier value.
    press_enter();
    EXPECT_EQ(get_entity(mesh)->color, (Vector3{0.5f, 1, 0.25f}));

    // The undo entry runs the undo.
    palette = Palette_State{};
    open_and_type("undo");
    // The undo entry names the step it would undo; running it returns the color to 0 0 0.
    EXPECT_EQ(sorted_names().front(), "undo: set field");
    press_enter();
    EXPECT_EQ(get_entity(mesh)->color, (Vector3{0, 0, 0}));
}

// Two groups selected: the fields they share, "mixed" where they differ; setting one sets both,
// as one undo step.
TEST_F(Palette_Test, SeveralGroupsShowSharedFieldsAndSetThemTogether) {
    Entity_Reference<Transform> t[2];
    Entity_Reference<Mesh_Entity> mesh[2];
    for (int i = 0; i < 2; i++) {
        t[i] = create_entity<Transform>();
        get_entity(t[i])->position = {(f32)i, 0, 0};
        mesh[i] = create_entity<Mesh_Entity>();
        get_entity(mesh[i])->transform = t[i];
    }
    Entity_Reference<Player_Spawn_Point> spawn = create_entity<Player_Spawn_Point>();
    get_entity(spawn)->transform = t[1]; // only the second group has a spawn point
    apply_pending_creations();
    // Both meshes are selected, so their two groups are edited together.
    select_slots({mesh[0].id, mesh[1].id});

    palette_handle_input({key(Key_Tab)});
    std::vector<std::string> list = sorted_names();
    auto has = [&](const char *name) { return std::find(list.begin(), list.end(), name) != list.end(); };
    // The positions differ (x of 0 and 1), so they show as mixed, while the rotation shared by
    // both shows its value. The spawn point belongs only to the second group and so gets no entry.
    EXPECT_TRUE(has("Transform.position = mixed"));
    EXPECT_TRUE(has("Transform.rotation = 0 0 0 1"));
    EXPECT_TRUE(has("Mesh_Entity.transparent = false"));
    EXPECT_TRUE(has("Mesh_Entity.transform = mixed"));
    EXPECT_FALSE(has("Player_Spawn_Point.transform = mixed")) << "not shared by both groups";

    palette = Palette_State{};
    open_and_type("Transform.position = 4 5 6");
    press_enter();
    EXPECT_EQ(get_entity(t[0])->position, (Vector3{4, 5, 6}));
    EXPECT_EQ(get_entity(t[1])->position, (Vector3{4, 5, 6}));
    palette = Palette_State{};
    open_and_type("Mesh_Entity.color = 1 0 0");
    press_enter();
    EXPECT_EQ(get_entity(mesh[1])->color, (Vector3{1, 0, 0}));
    // Two undos take back the color and then the position on both groups, returning the transforms
    // to x of 0 and 1. Each set was one step across both groups.
    EXPECT_TRUE(undo());
    EXPECT_TRUE(undo());
    EXPECT_EQ(get_entity(t[0])->position, (Vector3{0, 0, 0}));
    EXPECT_EQ(get_entity(t[1])->position, (Vector3{1, 0, 0}));
}

// "new level NAME" asks before dropping unsaved changes; a second Enter goes ahead.
TEST_F(Palette_Test, LevelsFromThePaletteAskBeforeDroppingChanges) {
    editor_install_level_hooks(); // the level's name lives in the editor's state, as in the program
    // A creation recorded through undo leaves unsaved changes, which a new level must ask about.
    undo_begin_change("create", {});
    create_entity<Transform>();
    undo_commit_change();
    apply_pending_creations();
    ASSERT_TRUE(undo_status().unsaved_changes);

    open_and_type("new level _palette_new_level");
    EXPECT_EQ(sorted_names().front(), "new level _palette_new_level");
    // The first Enter only stores the pending command in confirm_discard and keeps the palette
    // open; the loaded level does not change.
    press_enter();
    EXPECT_TRUE(palette.palette_open);
    EXPECT_EQ(palette.confirm_discard, "new level _palette_new_level");
    EXPECT_EQ(editor.persisted.loaded_level, "testing");
    // A second Enter with the confirmation pending creates the level: the entities are gone and no
    // unsaved changes remain.
    press_enter();
    EXPECT_FALSE(palette.palette_open);
    EXPECT_EQ(editor.persisted.loaded_level, "_palette_new_level");
    EXPECT_TRUE(entity_store.entity_slots.empty());
    EXPECT_FALSE(undo_status().unsaved_changes);

    // A name the save would refuse, and a level that exists, create nothing.
    palette = Palette_State{};
    // A name with a path step, and the name of an existing level, both leave the loaded level as
    // it was.
    open_and_type("new level ../x");
    press_enter();
    EXPECT_EQ(editor.persisted.loaded_level, "_palette_new_level");
    palette = Palette_State{};
    open_and_type("new level testing");
    press_enter();
    EXPECT_EQ(editor.persisted.loaded_level, "_palette_new_level");

    // "open level" lists the levels by that name.
    palette = Palette_State{};
    open_and_type("open level");
    std::vector<std::string> list = sorted_names();
    EXPECT_NE(std::find(list.begin(), list.end(), "open level testing"), list.end());
}

TEST(PresentMode, CycleSkipsModesTheSurfaceLacks) {
    // The cycle runs immediate, mailbox, FIFO and back to immediate, skipping modes the surface
    // lacks. With only FIFO supported it stays put. A current mode outside the cycle, such as FIFO
    // relaxed, comes back unchanged.
    const VkPresentModeKHR I = VK_PRESENT_MODE_IMMEDIATE_KHR, M = VK_PRESENT_MODE_MAILBOX_KHR,
                           F = VK_PRESENT_MODE_FIFO_KHR, R = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    struct Case {
        VkPresentModeKHR current;
        std::vector<VkPresentModeKHR> supported;
        VkPresentModeKHR next;
    } cases[] = {
        {I, {I, M, F}, M}, {M, {I, M, F}, F}, {F, {I, M, F}, I},
        {F, {F}, F},       {F, {M, F}, M},    {I, {I, F}, F},
        {R, {I, M, F, R}, R},
    };
    for (const Case &c : cases) EXPECT_EQ(next_present_mode(c.current, c.supported), c.next) << c.current;
}
