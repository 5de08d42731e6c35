// Hot reload's failure path (the success path replaces the process: end-to-end test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/hot_reload.h"
#include "assets/resources.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/notifications.h"
#include "platform/platform.h"
#include "world/entity.h"

namespace fs = std::filesystem;

// The parameter is the text of tools/build.sh; an empty string means no script is written. Each
// process gets its own project directory, named with the pid, and the working directory moves into
// it for the test.
struct Hot_Reload_Failure : ::testing::TestWithParam<const char *> {
    fs::path previous_directory, project;
    void SetUp() override {
        log_set_console_enabled(false);
        previous_directory = fs::current_path();
        project = fs::path(testing::TempDir()) / format_string("morvane_hot_reload_%d", (int)getpid());
        // Anything left from an earlier run under the same name is removed before the tree is
        // created again.
        fs::remove_all(project);
        fs::create_directories(project / "tools");
        fs::current_path(project);
        clear_entity_store();
        notifications.messages.clear();
    }
    void TearDown() override {
        // The working directory is restored before the project tree is deleted, so the process is
        // not left inside a removed directory.
        fs::current_path(previous_directory);
        fs::remove_all(project);
        clear_entity_store();
        log_set_console_enabled(true);
    }
};

TEST_P(Hot_Reload_Failure, KeepsTheEditsAndRemovesTheTemporaryLevel) {
    if (GetParam()[0]) {
        std::ofstream script(project / "tools" / "build.sh");
        script << GetParam();
        script.close();
        // owner_all includes the execute bit, which is needed for the script to be run as a
        // program.
        fs::permissions(project / "tools" / "build.sh", fs::perms::owner_all);
    }
    auto t = create_entity<Transform>();
    // This position is an unsaved edit, and the test checks that a failed reload leaves it in
    // place.
    get_entity(t)->position = {1, 2, 3}; // an unsaved edit
    apply_pending_creations();

    start_hot_reload();
    // A 30-second limit turns a hung build into a failed test instead of a hung run. Polling every
    // 10 ms keeps update_hot_reload driving the build.
    f64 give_up = platform_seconds() + 30;
    while (hot_reload_state.building && platform_seconds() < give_up) {
        update_hot_reload();
        platform_sleep_seconds(0.01);
    }
    EXPECT_FALSE(hot_reload_state.building);
    // The temporary level saved for the reload must be removed when the build fails.
    EXPECT_FALSE(fs::exists(resource_directory() + "levels/" + HOT_RELOAD_LEVEL));
    ASSERT_NE(get_entity(t), nullptr);
    EXPECT_EQ(get_entity(t)->position, (Vector3{1, 2, 3}));
    ASSERT_FALSE(notifications.messages.empty());
    EXPECT_EQ(notifications.messages.back().text, "build failed, see the log");
}

INSTANTIATE_TEST_SUITE_P(Builds, Hot_Reload_Failure,
                         ::testing::Values("#!/bin/sh\necho compile error >&2\nexit 2\n", // the build fails
                                           "#!/bin/sh\nexit 0\n", // succeeds but leaves no executable
                                           // leaves a file that cannot be started
                                           "#!/bin/sh\nmkdir -p root\necho x >root/morvane_$1\n",
                                           ""));                  // no build script at all

// A build that ends while the game runs must not end the game: it waits, and says so.
TEST_F(Hot_Reload_Failure, AFinishedBuildWaitsForTheEditor) {
    std::ofstream script(project / "tools" / "build.sh");
    // This script does succeed: it leaves an executable stub under root for its first argument, so
    // the reload reaches the point of replacing the process.
    script << "#!/bin/sh\nmkdir -p root\nprintf '#!/bin/sh\\n' >root/morvane_$1\nchmod +x root/morvane_$1\n";
    script.close();
    fs::permissions(project / "tools" / "build.sh", fs::perms::owner_all);
    // The mode is saved so it can be restored at the end. The test sets the game mode, in which a
    // finished build has to wait.
    const App_Mode mode = app.app_mode;
    app.app_mode = App_Mode::Game;

    start_hot_reload();
    ASSERT_TRUE(hot_reload_state.building);
    f64 give_up = platform_seconds() + 30;
    // The loop polls until the build has finished and the reload is waiting, or until the limit
    // runs out.
    while (!hot_reload_state.waiting_for_editor && platform_seconds() < give_up) {
        update_hot_reload();
        platform_sleep_seconds(0.01);
    }
    EXPECT_TRUE(hot_reload_state.waiting_for_editor);
    EXPECT_TRUE(hot_reload_state.building);
    EXPECT_NE(hot_reload_status().find("starts back in the editor"), std::string::npos) << hot_reload_status();
    // Another update while the mode is still Game must not go on with the reload.
    update_hot_reload(); // still the game: still waiting
    EXPECT_TRUE(hot_reload_state.building);

    // Cancelling ends the waiting reload and deletes the temporary level before the mode is
    // restored.
    cancel_hot_reload();
    EXPECT_FALSE(fs::exists(resource_directory() + "levels/" + HOT_RELOAD_LEVEL));
    app.app_mode = mode;
}
