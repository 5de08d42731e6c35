// platform (POSIX): time, files, processes, file locks, dynamic libraries and the crash handler.

#include "platform/platform.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

extern char **environ;

struct Platform_State {
    void (*crash_write_line)(const char *text) = nullptr;
};
static Platform_State platform;

// ---------------------------------------------------------------------------------------------
// Crash handler
// ---------------------------------------------------------------------------------------------

static void crash_handler(int signal_number) {
    void *frames[64];
    int count = backtrace(frames, 64);
    if (platform.crash_write_line) {
        char line[128];
        snprintf(line, sizeof(line), "Fatal signal %d (%s). Backtrace:", signal_number, strsignal(signal_number));
        platform.crash_write_line(line);
        char **symbols = backtrace_symbols(frames, count);
        for (int i = 0; i < count; i++) platform.crash_write_line(symbols ? symbols[i] : "?");
    } else {
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
    }
    // SA_RESETHAND restored the default action: this ends the process with the same signal.
    raise(signal_number);
}

void platform_install_crash_handler(void (*write_line)(const char *text)) {
    platform.crash_write_line = write_line;
    void *warm_up[1];
    backtrace(warm_up, 1); // loads libgcc now, not inside the handler
    struct sigaction action = {};
    action.sa_handler = crash_handler;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &action, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

f64 platform_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

void platform_sleep_seconds(f64 seconds) {
    if (seconds <= 0) return;
    timespec ts;
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (f64)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

Platform_Utc_Time platform_utc_now() {
    time_t t = time(nullptr);
    tm u;
    gmtime_r(&t, &u);
    return {u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec};
}

// ---------------------------------------------------------------------------------------------
// Files and processes
// ---------------------------------------------------------------------------------------------

std::string platform_executable_path() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "";
    return std::string(buffer, (size_t)n);
}

s64 platform_open_exclusive_file(const char *path) {
    // Not O_TRUNC: the file must not be emptied before we know it is ours.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void write_all(int fd, const void *bytes, u64 count) {
    const char *p = (const char *)bytes;
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        count -= (u64)n;
    }
}

void platform_write(s64 handle, const void *bytes, u64 count) {
    if (handle >= 0) write_all((int)handle, bytes, count);
}
void platform_close(s64 handle) {
    if (handle >= 0) close((int)handle);
}
void platform_write_stdout(const void *bytes, u64 count) { write_all(STDOUT_FILENO, bytes, count); }
void platform_write_stderr(const void *bytes, u64 count) { write_all(STDERR_FILENO, bytes, count); }

void *platform_load_library(const char *name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }
void *platform_library_symbol(void *library, const char *name) { return library ? dlsym(library, name) : nullptr; }

s64 platform_spawn(const std::vector<std::string> &argv) {
    if (argv.empty()) return -1;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back((char *)a.c_str());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? (s64)pid : -1;
}

s64 platform_wait_process(s64 pid) {
    int status = 0;
    while (waitpid((pid_t)pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
