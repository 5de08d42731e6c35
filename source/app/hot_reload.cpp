#include "app/hot_reload.h"

#include <cstdlib>
#include <filesystem>

#include "assets/resources.h"
#include "audio/mixer.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/notifications.h"
#include "editor/editor.h"
#include "editor/export_server.h"
#include "editor/undo.h"
#include "platform/platform.h"
#include "world/level.h"

namespace fs = std::filesystem;

Hot_Reload_State hot_reload_state;

static const char *BUILD_SCRIPT = "tools/build.sh";

static std::string temporary_level_directory() { return resource_directory() + "levels/" + HOT_RELOAD_LEVEL; }

// The project directory, as a prefix of paths relative to the working directory: the working
// directory itself, or the one above when the program runs in root/ beside its resource
// directory (how tools/run.sh starts it) and only the directory above holds the build script.
static std::string project_prefix() {
    std::error_code error;
    if (fs::exists(BUILD_SCRIPT, error)) return "";
    if (fs::exists(fs::path("..") / BUILD_SCRIPT, error) && fs::is_directory("resource", error) &&
        fs::equivalent("resource", resource_directory(), error))
        return "../";
    return "";
}

static std::string executable_for(u32 build_number) {
    return format_string("%sroot/morvane_%u", project_prefix().c_str(), build_number);
}

// The build number of this executable when it is root/morvane_<N>, else -1.
static s64 own_build_number() {
    std::string name = fs::path(platform_executable_path()).filename().string();
    const std::string prefix = "morvane_";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    s64 n = 0;
    for (size_t i = prefix.size(); i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9' || n > 99999) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

std::vector<std::string> hot_reload_build_command(u32 build_number) {
    return {project_prefix() + BUILD_SCRIPT, format_string("%u", build_number)};
}

static u32 draw_build_number() {
    // Seeded from the clock so that every reload names a new executable.
    u64 x = (u64)(platform_seconds() * 1e6) ^ ((u64)platform_utc_now().second << 32) ^ 0x9E3779B97F4A7C15ull;
    s64 own = own_build_number();
    for (;;) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        u32 n = (u32)(x % 100000);
        if ((s64)n != own) return n;
    }
}

static void discard_temporary_level() {
    std::error_code error;
    fs::remove_all(temporary_level_directory(), error);
}

static void fail_hot_reload(const std::string &why) {
    log_error("Hot reload: %s; the editor goes on with the current program.", why.c_str());
    show_message("build failed, see the log", 6, Color{1, 0, 0, 1});
    discard_temporary_level();
    hot_reload_state.building = false;
    hot_reload_state.build_pid = -1;
}

void start_hot_reload() {
    if (hot_reload_state.building) return;
    if (!save_level_to_directory(temporary_level_directory())) {
        discard_temporary_level();
        return;
    }
    if (!write_editor_state(HOT_RELOAD_STATE_FILE)) {
        log_error("Hot reload: could not write \"%s\".", HOT_RELOAD_STATE_FILE);
        show_message("hot reload NOT started, see the log", 6, Color{1, 0, 0, 1});
        discard_temporary_level();
        return;
    }
    u32 n = draw_build_number();
    std::vector<std::string> command = hot_reload_build_command(n);
    log_print("Hot reload: building %s with %s %s", executable_for(n).c_str(), command[0].c_str(), command[1].c_str());
    // A child process, so the window keeps drawing; the script's output goes to the console.
    s64 pid = platform_spawn(command);
    if (pid < 0) {
        fail_hot_reload(format_string("could not run %s", command[0].c_str()));
        return;
    }
    hot_reload_state.building = true;
    hot_reload_state.build_ended = false;
    hot_reload_state.waiting_for_editor = false;
    hot_reload_state.saved_serial = undo_state_serial();
    hot_reload_state.build_pid = pid;
    hot_reload_state.build_number = n;
    hot_reload_state.build_started = platform_seconds();
}

void update_hot_reload() {
    Hot_Reload_State &h = hot_reload_state;
    if (!h.building) return;
    if (!h.build_ended) {
        if (!platform_poll_process(h.build_pid, &h.build_exit_code)) return;
        h.build_ended = true;
    }
    const s64 exit_code = h.build_exit_code;
    std::string executable = executable_for(hot_reload_state.build_number);
    if (exit_code != 0) {
        fail_hot_reload(format_string("the build ended with exit code %lld", (long long)exit_code));
        return;
    }
    std::error_code error;
    if (!fs::is_regular_file(executable, error)) {
        fail_hot_reload(format_string("the build left no %s", executable.c_str()));
        return;
    }
    // Checked while the log is still open: a start that fails after it is closed is only
    // reported on the console.
    if ((fs::status(executable, error).permissions() & fs::perms::owner_exec) == fs::perms::none) {
        fail_hot_reload(format_string("the build left %s, but it is not executable", executable.c_str()));
        return;
    }
    // The level built in is the one saved at F8: edits made since would be lost with this
    // instance, so they are saved and built again. A drag still going on is waited for, and so
    // is the editor while a game runs (the store then holds the game, not the level).
    if (undo_history.change_open) return;
    if (undo_state_serial() != hot_reload_state.saved_serial) {
        if (app.app_mode != App_Mode::Editor) return;
        log_print("Hot reload: the level changed during the build; building again.");
        hot_reload_state.building = false;
        start_hot_reload();
        return;
    }
    // Ending the process now would end the user's game, and a windowed server's players with
    // it: the new instance starts once the editor is back.
    if (app.app_mode != App_Mode::Editor) {
        if (!h.waiting_for_editor) log_print("Hot reload: built; waiting for the editor to start %s", executable.c_str());
        h.waiting_for_editor = true;
        return;
    }
    // The camera may have moved while the build ran; the state file is read from disk.
    write_editor_state(HOT_RELOAD_STATE_FILE);
    log_print("Hot reload: built in %.1f s; starting %s", platform_seconds() - hot_reload_state.build_started,
              executable.c_str());
    // The new instance takes log.txt, so this one lets go of it first.
    log_close();
    std::vector<std::string> command = {executable};
    command.insert(command.end(), hot_reload_state.arguments.begin(), hot_reload_state.arguments.end());
    s64 pid = platform_spawn(command);
    if (pid < 0) {
        fail_hot_reload(format_string("could not start %s", executable.c_str()));
        return;
    }
    // Threads and the device go with the process; nothing is left to write.
    stop_export_server();
    shutdown_audio();
    std::_Exit(HOT_RELOAD_EXIT_CODE);
}

void cancel_hot_reload() {
    if (!hot_reload_state.building) return;
    // Left on disk, the next start would take it for a finished reload and load a level its
    // executable does not hold.
    discard_temporary_level();
    hot_reload_state.building = false;
    hot_reload_state.build_pid = -1;
}

std::string hot_reload_status() {
    if (!hot_reload_state.building) return "";
    if (hot_reload_state.waiting_for_editor)
        return format_string("root/morvane_%u built, starts back in the editor", hot_reload_state.build_number);
    return format_string("building root/morvane_%u, %.0f s", hot_reload_state.build_number,
                         platform_seconds() - hot_reload_state.build_started);
}

void remove_earlier_hot_reload_executables() {
    s64 own = own_build_number();
    if (own < 0) return;
    fs::path own_path = platform_executable_path();
    std::error_code error;
    for (const fs::directory_entry &e : fs::directory_iterator(own_path.parent_path(), error)) {
        std::string name = e.path().filename().string();
        if (name.rfind("morvane_", 0) != 0 || e.path() == own_path) continue;
        bool digits = name.size() > 8;
        for (size_t i = 8; i < name.size(); i++) digits = digits && name[i] >= '0' && name[i] <= '9';
        if (!digits) continue;
        std::error_code remove_error;
        if (fs::remove(e.path(), remove_error)) log_print("Hot reload: removed the earlier %s", name.c_str());
    }
}
