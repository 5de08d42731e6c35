// hot_reload: F8 in the editor. Saves the edited level as the temporary level and the editor
// state as "hot-reload-editor-state.txt", rebuilds the program with the project's build script
// (tools/build.sh N of the project directory: the working directory, or the one above when the
// program runs in root/) in a child process while the window keeps drawing, then starts that
// project's root/morvane_<N> in the same working directory and exits with code 100; the new
// instance picks the level and state up (editor_restore_state). A failed build keeps this
// instance as it is, edits included, says "build failed, see the log" and removes the
// temporary level. Edits made while the build ran are saved and built again; the camera the
// user has when the build ends is the one the new instance takes. A build that ends while the
// game runs waits for the editor (the status says so), so a game is never ended under the user.
// Callers: main (F8 from the editor's update, update each frame, clean-up at start).
#pragma once

#include <string>
#include <vector>

#include "base/base.h"

constexpr int HOT_RELOAD_EXIT_CODE = 100;
constexpr const char *HOT_RELOAD_LEVEL = "_editor_temp_hotreload";
constexpr const char *HOT_RELOAD_STATE_FILE = "hot-reload-editor-state.txt";

struct Hot_Reload_State {
    bool building = false;
    s64 build_pid = -1;
    bool build_ended = false; // reaped; the rest may wait for a drag to end
    bool waiting_for_editor = false; // built while the game runs
    s64 build_exit_code = -1;
    u32 build_number = 0;
    f64 build_started = 0; // platform_seconds
    u64 saved_serial = 0;  // the undo state the temporary level holds
    // This instance's own command line (without the program): the new one gets the same, so
    // it opens the window the user had (size, windowed, quality).
    std::vector<std::string> arguments;
};
extern Hot_Reload_State hot_reload_state;

// Saves and starts the build; a second F8 while one runs does nothing.
void start_hot_reload();
// Main thread, each frame: notices the end of the build and acts on it.
void update_hot_reload();
// Quitting while a build runs: the temporary level goes (the build may finish, nothing starts).
void cancel_hot_reload();
// "building root/morvane_N, 12 s" while a build runs, "root/morvane_N built, starts back in the
// editor" while a finished build waits for the game to end, else empty (the status line).
std::string hot_reload_status();
// Start-up: removes the root/morvane_<N> executables earlier reloads left, all but this one.
void remove_earlier_hot_reload_executables();
// The build script's arguments for build number N (the program is argv[0]).
std::vector<std::string> hot_reload_build_command(u32 build_number);
