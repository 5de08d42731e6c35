// Log: console and file output, errors, sections, and the time-stamped fallback file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so line endings come through unchanged; a file that cannot be
// opened yields an empty string.
static std::string read_file(const fs::path &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct LogTest : ::testing::Test {
    fs::path previous, directory;
    void SetUp() override {
        previous = fs::current_path();
        // The process id in the directory name keeps test runs that happen at the same time apart,
        // and remove_all clears anything an earlier run left behind.
        directory = fs::temp_directory_path() / ("morvane_log_test_" + std::to_string(getpid()));
        fs::remove_all(directory);
        fs::create_directories(directory);
        // Making the temporary directory current sends the relative "log.txt" there instead of
        // into the working tree.
        fs::current_path(directory);
        // Each test starts from a reset log so that state from an earlier test does not carry
        // over.
        log_reset();
    }
    void TearDown() override {
        // The reset happens while the temporary directory is still current, before the old
        // directory is restored and this one is deleted.
        log_reset();
        fs::current_path(previous);
        fs::remove_all(directory);
    }
};

TEST_F(LogTest, MessagesGoToConsoleAndFile) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_print("abc");
    log_print("ends with newline\n");
    log_print("%s", "");  // ignored entirely
    log_error("abc");
    Log_Section editor_section = {"Editor"};
    log_section(editor_section, LOG_NONE, "tagged");
    log_section(LOG_SECTION_NETWORK, LOG_ERROR, "lost");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    // Plain and section lines go to stdout and both errors go to stderr; escape sequences wrap the
    // error text and the section tag on the console only, while the file copy below carries a
    // plain "ERROR: " prefix instead.
    EXPECT_EQ(out, "abc\nends with newline\n\x1b[34m[Editor] \x1b[0mtagged\n");
    EXPECT_EQ(err, "\x1b[31mabc\n\x1b[0m\x1b[32m[Network] \x1b[0m\x1b[31mlost\n\x1b[0m");
    // On disk as soon as the calls returned, without closing.
    EXPECT_EQ(read_file("log.txt"), "abc\nends with newline\nERROR: abc\n[Editor] tagged\nERROR: [Network] lost\n");
}

// Every warning, whichever front end wrote it, is marked the same way on the console and in the file.
TEST_F(LogTest, WarningsShareOneMark) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_warning("Default texture could not be loaded. Expect issues.");
    log_section(LOG_SECTION_AUDIO, LOG_WARNING, "No device");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\x1b[33m ***Warning*** \x1b[0mDefault texture could not be loaded. Expect issues.\n"
                   "\x1b[33m ***Warning*** \x1b[0m\x1b[34m[Audio] \x1b[0mNo device\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file("log.txt"), " ***Warning*** Default texture could not be loaded. Expect issues.\n"
                                    " ***Warning*** [Audio] No device\n");
}

TEST_F(LogTest, SecondInstanceWritesTimeStampedFile) {
    s64 other = platform_open_exclusive_file("log.txt"); // as if another instance held it
    ASSERT_GE(other, 0);
    testing::internal::CaptureStdout();
    log_print("second");
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 only matches at the start, so comparing with 0 tests that the output
    // begins with the fallback notice.
    EXPECT_EQ(out.rfind("Using alternative log filename...\n", 0), 0u);
    std::string name = log_file_name();
    // The fallback name keeps the "log_" prefix but cannot be "log.txt", which the other handle
    // still holds.
    EXPECT_EQ(name.rfind("log_", 0), 0u);
    EXPECT_NE(name, "log.txt");
    EXPECT_EQ(read_file(name), "second\n");
    platform_close(other);
}
