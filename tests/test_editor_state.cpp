// Editor state file: the exact default text, and reading it back over defaults.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "editor/editor.h"
#include "world/serialization.h"

TEST(EditorState, DefaultIsWrittenAsNineLines) {
    Editor_Persisted_State state;
    // The selection is filled in, yet the expected text has no selected_entities line, so the
    // writer leaves that member out.
    state.selected_entities = {3, 4};
    std::string text;
    write_fields(type_info_of<Editor_Persisted_State>(), &state, text);
    // The whole text is compared exactly: one "name = value" line per written member, vectors as
    // space-separated components, and whole floats without a decimal point (35, -10).
    EXPECT_EQ(text,
              "camera_pitch = 35\n"
              "camera_yaw = 40\n"
              "camera_position = -10 10 -10\n"
              "camera_position_target = -10 10 -10\n"
              "camera_position_velocity = 0 0 0\n"
              "camera_fov = 85\n"
              "camera_multiplier = 1\n"
              "loaded_level = testing\n"
              "primary_selected_entity = 0\n");
}

TEST(EditorState, ReadAppliesLinesAndKeepsMissingMembers) {
    std::string path = (std::filesystem::temp_directory_path() / "morvane_editor_state_test.txt").string();
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("camera_yaw = -12.5\nloaded_level = arena\nselected_entities = 1 2\n", f);
    fclose(f);
    // Resetting the global state first lets the asserts below tell values read from the file apart
    // from defaults.
    editor.persisted = Editor_Persisted_State{};
    EXPECT_TRUE(read_editor_state(path.c_str()));
    EXPECT_EQ(editor.persisted.camera_yaw, -12.5f);
    EXPECT_EQ(editor.persisted.loaded_level, "arena");
    // camera_pitch is not in the file, so it keeps the default 35.
    EXPECT_EQ(editor.persisted.camera_pitch, 35.0f);
    // The file carries a selected_entities line, but the member stays empty, so it is not read
    // back.
    EXPECT_TRUE(editor.persisted.selected_entities.empty());
    EXPECT_FALSE(read_editor_state("/nonexistent/editor_state.txt"));
    std::remove(path.c_str());
    // Defaults go back into the global so later tests in the same process start clean.
    editor.persisted = Editor_Persisted_State{};
}
