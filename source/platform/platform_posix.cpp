// platform (POSIX): time, files, processes, file locks, dynamic libraries, the crash handler and
// the quit signals.

#include "platform/platform.h"

#include <dlfcn.h>
#include <arpa/inet.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

// Passed to posix_spawn, so a spawned process gets this process's environment as it stands.
extern char **environ;

// The crash handler reads the callback from here; platform_install_crash_handler writes it before
// it installs any handler.
struct Platform_State {
    void (*crash_write_line)(const char *text) = nullptr;
};
static Platform_State platform;

// ---------------------------------------------------------------------------------------------
// Crash handler
// ---------------------------------------------------------------------------------------------

static void crash_handler(int signal_number) {
    // Up to 64 frames are taken; a deeper stack is cut to its innermost 64.
    void *frames[64];
    int count = backtrace(frames, 64);
    // With a callback, a header line with the signal number and name comes first, then one line
    // per frame. Without one, the frames go straight to standard error.
    if (platform.crash_write_line) {
        char line[128];
        snprintf(line, sizeof(line), "Fatal signal %d (%s). Backtrace:", signal_number, strsignal(signal_number));
        platform.crash_write_line(line);
        char **symbols = backtrace_symbols(frames, count);
        // backtrace_symbols returns null when it cannot allocate; each frame then prints as "?",
        // so the number of lines still matches the frames.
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
    // SA_RESETHAND restores the default action on entry, so the raise at the end of crash_handler,
    // or a second fault inside it, ends the process instead of entering the handler again.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // These five signals share the handler; every other signal keeps its action.
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &action, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Quit signals
// ---------------------------------------------------------------------------------------------

static volatile sig_atomic_t quit_signal_count = 0;

// The first signal only sets the flag that the main loops poll. A later one restores the default
// action and raises the signal again, so the process ends with that signal's status.
static void quit_signal_handler(int signal_number) {
    if (quit_signal_count > 0) {
        // Already quitting and asked again: the user wants out now.
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    // Stays at 1 after the first signal; only a store to a sig_atomic_t happens here.
    quit_signal_count = 1;
}

void platform_install_quit_signals() {
    struct sigaction action = {};
    action.sa_handler = quit_signal_handler;
    // SA_RESTART resumes system calls that the signal interrupted instead of failing them with
    // EINTR. The loops see the flag on their next poll.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM}) sigaction(s, &action, nullptr);
}

bool platform_quit_signal_received() { return quit_signal_count > 0; }

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

f64 platform_seconds() {
    timespec ts;
    // CLOCK_MONOTONIC does not jump when the wall clock is set, so the difference of two readings
    // suits deadlines and delays.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: tv_sec 12 and tv_nsec 500000000 give 12.5.
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

f64 platform_thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

f64 platform_process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

void platform_sleep_seconds(f64 seconds) {
    // Zero or negative waits return at once.
    if (seconds <= 0) return;
    timespec ts;
    // Split into whole seconds and nanoseconds: 1.25 gives tv_sec 1 and tv_nsec 250000000.
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (f64)ts.tv_sec) * 1e9);
    // nanosleep writes the time left back into ts, so after a signal the wait resumes with the
    // remainder. Any other error ends the sleep early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

Platform_Utc_Time platform_utc_now() {
    time_t t = time(nullptr);
    tm u;
    gmtime_r(&t, &u);
    // tm counts years from 1900 and months from 0; the result holds the calendar year and months 1
    // to 12.
    return {u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec};
}

// ---------------------------------------------------------------------------------------------
// Files and processes
// ---------------------------------------------------------------------------------------------

std::string platform_executable_path() {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the returned length is used. A failure or an empty result
    // gives "".
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "";
    return std::string(buffer, (size_t)n);
}

s64 platform_open_exclusive_file(const char *path) {
    // Not O_TRUNC: the file must not be emptied before we know it is ours.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Non-blocking: when another open of the file holds the lock, -1 comes back at once. The lock
    // lasts as long as the descriptor.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    // Emptied only once the lock is held.
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// write may take fewer bytes than asked, so the loop resumes after the bytes written. EINTR is
// retried, and a zero or failed write returns false.
static bool write_all(int fd, const void *bytes, u64 count) {
    const char *p = (const char *)bytes;
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= (u64)n;
    }
    return true;
}

void platform_write(s64 handle, const void *bytes, u64 count) {
    // A negative handle is ignored, as is any failure to write.
    if (handle >= 0) write_all((int)handle, bytes, count);
}
bool platform_write_checked(s64 handle, const void *bytes, u64 count) {
    return handle >= 0 && write_all((int)handle, bytes, count);
}
void platform_close(s64 handle) {
    if (handle >= 0) close((int)handle);
}
void platform_write_stdout(const void *bytes, u64 count) { write_all(STDOUT_FILENO, bytes, count); }
void platform_write_stderr(const void *bytes, u64 count) { write_all(STDERR_FILENO, bytes, count); }

void platform_quiet_stderr(bool quiet) {
    // While quiet, this holds a copy of the original standard error; -1 means not quiet. A
    // repeated quiet call therefore keeps the first copy, and an unquiet call without a quiet one
    // does nothing.
    static int saved = -1;
    if (quiet && saved < 0) {
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) return;
        // The copy must be taken before dup2 replaces descriptor 2, or the original would be lost.
        saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    } else if (!quiet && saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
}

// If the open fails, the caller's vector is left untouched. Otherwise it is filled in 64 KiB
// chunks until fread returns 0, and ferror tells a read error from the end of the file.
bool platform_read_file(const char *path, std::vector<u8> *bytes) {
    FILE *file = fopen(path, "rb");
    if (!file) return false;
    bytes->clear();
    u8 chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

static Platform_File_Stamp stamp_of(const struct stat &st) {
    // Modification time in nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    return {(u64)st.st_ino, (u64)st.st_size, (s64)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

// No stdio: a FILE would allocate a buffer and stat the file for each of a level's many files.
static bool write_new_file(int directory, const char *name, const void *bytes, u64 count,
                           Platform_File_Stamp *stamp) {
    // O_TRUNC rewrites an existing file in place, so it keeps its inode.
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes, count);
    struct stat st;
    if (ok && stamp) {
        // fstat on the still-open descriptor gives the stamp of the file just written, with its
        // final size.
        ok = fstat(fd, &st) == 0;
        if (ok) *stamp = stamp_of(st);
    }
    // Close runs on every path once the file is open; the result is true only if writing, stamping
    // and closing all succeeded.
    return close(fd) == 0 && ok;
}

bool platform_write_file(const char *path, const void *bytes, u64 count) {
    // AT_FDCWD resolves a relative path from the working directory.
    return write_new_file(AT_FDCWD, path, bytes, count, nullptr);
}

s64 platform_open_directory(const char *path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool platform_write_file_in(s64 directory, const char *name, const void *bytes, u64 count,
                            Platform_File_Stamp *stamp) {
    return directory >= 0 && write_new_file((int)directory, name, bytes, count, stamp);
}

bool platform_file_stamp_in(s64 directory, const char *name, Platform_File_Stamp *stamp) {
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW and S_ISREG, a symbolic link, a directory or any other non-regular
    // entry gives false.
    if (directory < 0 || fstatat((int)directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    *stamp = stamp_of(st);
    return true;
}

bool platform_link_file(s64 from, s64 to, const char *name) {
    // The name is the same on both sides; a hard link cannot cross file systems, so linkat fails
    // there.
    return from >= 0 && to >= 0 && linkat((int)from, name, (int)to, name, 0) == 0;
}

bool platform_write_file_atomically(const char *path, const void *bytes, u64 count) {
    // Unique per process: builds in several build directories may write the same file at once.
    std::string temporary = std::string(path) + "." + std::to_string(std::random_device{}()) + ".tmp";
    // rename replaces path in one step. On any failure the temporary name is removed; the unlink
    // simply fails if it was never created.
    bool ok = platform_write_file(temporary.c_str(), bytes, count) && rename(temporary.c_str(), path) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// RTLD_NOW resolves every symbol at load, so a missing one fails dlopen instead of a later call.
// RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
void *platform_load_library(const char *name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }
void *platform_library_symbol(void *library, const char *name) { return library ? dlsym(library, name) : nullptr; }

s64 platform_spawn(const std::vector<std::string> &argv) {
    // An empty argv has no program to start.
    if (argv.empty()) return -1;
    std::vector<char *> args;
    // These pointers stay valid while argv lives; posix_spawn takes non-const char pointers, hence
    // the cast.
    for (const std::string &a : argv) args.push_back((char *)a.c_str());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session puts the child outside the terminal's foreground process group, so a Ctrl-C
    // typed there does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // args[0] is taken as a path, not searched for in PATH.
    int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? (s64)pid : -1;
}

s64 platform_wait_process(s64 pid) {
    int status = 0;
    while (waitpid((pid_t)pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A process ended by a signal reports -1, the same as a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool platform_poll_process(s64 pid, s64 *exit_code) {
    int status = 0;
    pid_t r;
    do r = waitpid((pid_t)pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // 0 means still running. Any other result means it ended or waitpid failed; the second case
    // also reports -1.
    if (r == 0) return false;
    *exit_code = r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TCP
// ---------------------------------------------------------------------------------------------

static bool ipv4_address(const char *address, u16 port, sockaddr_in *out) {
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    // Only a numeric address parses; a host name gives false.
    return inet_pton(AF_INET, address, &out->sin_addr) == 1;
}

s64 platform_tcp_listen(const char *address, u16 port, s32 backlog, std::string *error) {
    sockaddr_in a;
    if (!ipv4_address(address, port, &a)) {
        if (error) *error = "not a numeric IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = strerror(errno);
        return -1;
    }
    int on = 1;
    // Lets a restarted server bind the port while connections from its previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        if (error) *error = strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

u16 platform_socket_port(s64 socket) {
    sockaddr_in a;
    socklen_t size = sizeof(a);
    // Gives 0 on failure. After a listen on port 0, this returns the port that was chosen.
    if (getsockname((int)socket, (sockaddr *)&a, &size) != 0) return 0;
    return ntohs(a.sin_port);
}

s64 platform_tcp_accept(s64 listener, f64 timeout_seconds) {
    pollfd p = {(int)listener, POLLIN, 0};
    int r = poll(&p, 1, (int)(timeout_seconds * 1000));
    // A timeout (0) and a poll error (-1) both give -1.
    if (r <= 0) return -1;
    int fd = accept4((int)listener, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? -1 : fd;
}

bool platform_send_all(s64 socket, const void *bytes, u64 count, f64 timeout_seconds) {
    const u8 *p = (const u8 *)bytes;
    // One deadline covers every partial send, not each one.
    f64 deadline = platform_seconds() + timeout_seconds;
    while (count > 0) {
        f64 left = deadline - platform_seconds();
        if (left <= 0) return false;
        pollfd w = {(int)socket, POLLOUT, 0};
        // The added millisecond keeps a remainder under 1 ms from becoming a zero-time poll that
        // returns at once.
        int r = poll(&w, 1, (int)(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. MSG_DONTWAIT
        // keeps send from blocking past the deadline.
        ssize_t sent = send((int)socket, p, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        p += sent;
        count -= (u64)sent;
    }
    return true;
}

s64 platform_tcp_connect(const char *address, u16 port) {
    sockaddr_in a;
    if (!ipv4_address(address, port, &a)) return -1;
    // A blocking connect: the call returns once it succeeds or fails, and a failure closes the
    // socket.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    while (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
        if (errno == EINTR) continue;
        close(fd);
        return -1;
    }
    return fd;
}

void platform_tcp_close_gracefully(s64 socket) {
    if (socket < 0) return;
    shutdown((int)socket, SHUT_WR);
    // Closing with unread bytes queued sends a reset, which can cost the peer the end of what it
    // has not read yet.
    char discard[4096];
    // Only what has already arrived is drained; the non-blocking reads stop at the first empty
    // read.
    while (recv((int)socket, discard, sizeof(discard), MSG_DONTWAIT) > 0) {
    }
    close((int)socket);
}

s64 platform_receive(s64 socket, void *bytes, u64 capacity) {
    for (;;) {
        // A blocking read that restarts after EINTR; every other result goes back as is.
        ssize_t r = recv((int)socket, bytes, capacity, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}
