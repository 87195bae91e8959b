// The counts' storage, their one-line form, and their writing when the image ends: at exit
// (the library's destructor), at _exit and _Exit, which skip destructors, and before an exec
// replaces the image (if the exec fails, the image's later write replaces the file).
#include "heap/counting.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "alloc/pool.h"
#include "heap/arena.h"

#define HEAP_EXPORT extern "C" __attribute__((visibility("default")))

uint64_t heap_counts[COUNT_KINDS];

namespace {

// Where the counts go: an absolute directory (empty: none) and a descriptor (-1: none).
char directory[PATH_MAX];
int descriptor = -1;

// This image: its process, and when it started (the file name tells images of one pid apart).
pid_t image_pid;
uint64_t image_start_ns;
// The pool's fresh bytes when this image began (a fork's child inherits its parent's).
uint64_t fresh_bytes_before;

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

pid_t current_pid() {
    return static_cast<pid_t>(syscall(SYS_getpid));
}

void note_image() {
    image_pid = current_pid();
    image_start_ns = monotonic_ns();
}

// Appends `text` at `at`, never past `limit`.
size_t put_text(char* line, size_t at, size_t limit, const char* text) {
    while (*text != '\0' && at < limit) {
        line[at++] = *text++;
    }
    return at;
}

size_t put_decimal(char* line, size_t at, size_t limit, uint64_t value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at < limit) {
        line[at++] = digits[--n];
    }
    return at;
}

size_t put_field(char* line, size_t at, size_t limit, const char* key, uint64_t value) {
    at = put_text(line, at, limit, " ");
    at = put_text(line, at, limit, key);
    at = put_text(line, at, limit, "=");
    return put_decimal(line, at, limit, value);
}

bool write_whole(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t wrote = write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        bytes += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

// DIR/[.]PID-START.counts[.part] into `path`; false if it would not fit.
bool image_path(char* path, bool partial) {
    size_t limit = PATH_MAX - 1;
    size_t at = put_text(path, 0, limit, directory);
    at = put_text(path, at, limit, partial ? "/." : "/");
    at = put_decimal(path, at, limit, static_cast<uint64_t>(image_pid));
    at = put_text(path, at, limit, "-");
    at = put_decimal(path, at, limit, image_start_ns);
    at = put_text(path, at, limit, partial ? ".counts.part" : ".counts");
    if (at >= limit) {
        return false;
    }
    path[at] = '\0';
    return true;
}

// The file is written beside its final name and renamed onto it, so that a reader finds it
// whole or not at all.
void write_file(const char* line, size_t length) {
    char partial[PATH_MAX];
    char final_path[PATH_MAX];
    if (!image_path(partial, true) || !image_path(final_path, false)) {
        return;
    }
    int fd = open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    bool ok = write_whole(fd, line, length);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(partial, final_path) != 0) {
        unlink(partial);
    }
}

// The C library's exec family, found when the library starts (not in a vfork child).
struct RealExec {
    int (*execve)(const char*, char* const[], char* const[]);
    int (*execv)(const char*, char* const[]);
    int (*execvp)(const char*, char* const[]);
    int (*execvpe)(const char*, char* const[], char* const[]);
    int (*fexecve)(int, char* const[], char* const[]);
    int (*execveat)(int, const char*, char* const[], char* const[], int);
};
RealExec real;

template <typename F>
void resolve(F& into, const char* name) {
    into = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void resolve_exec() {
    resolve(real.execve, "execve");
    resolve(real.execv, "execv");
    resolve(real.execvp, "execvp");
    resolve(real.execvpe, "execvpe");
    resolve(real.fexecve, "fexecve");
    resolve(real.execveat, "execveat");
}

// An exec whose C library function could not be found fails as exec does.
int exec_missing() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

void counting_start() {
    note_image();
    resolve_exec();
    // secure_getenv: a set-user-ID program run by someone else writes no file where they say.
    const char* dir = secure_getenv(HEAP_COUNTS_DIR_VARIABLE);
    // Only an absolute path: the program may change its working directory before it ends.
    if (dir != nullptr && dir[0] == '/' && strlen(dir) < sizeof directory - 64) {
        memcpy(directory, dir, strlen(dir) + 1);
    }
    const char* fd = secure_getenv(HEAP_COUNTS_FD_VARIABLE);
    if (fd != nullptr && *fd != '\0') {
        long value = 0;
        const char* c = fd;
        for (; *c >= '0' && *c <= '9' && value <= INT_MAX; ++c) {
            value = value * 10 + (*c - '0');
        }
        if (*c == '\0' && value <= INT_MAX) {
            descriptor = static_cast<int>(value);
        }
    }
}

void counting_after_fork() {
    note_image();
    fresh_bytes_before = pool_fresh_bytes();
    for (uint64_t& count : heap_counts) {
        count = 0;
    }
}

size_t counts_format(char* line) {
    size_t limit = HEAP_COUNTS_LINE_BYTES - 1;  // room for the newline
    size_t at = put_text(line, 0, limit, HEAP_COUNTS_MAGIC);
    at = put_text(line, at, limit, " ");
    at = put_decimal(line, at, limit, HEAP_COUNTS_VERSION);
    at = put_field(line, at, limit, "pid", static_cast<uint64_t>(image_pid));
    at = put_field(line, at, limit, "parent", static_cast<uint64_t>(getppid()));
    at = put_field(line, at, limit, "start_ns", image_start_ns);
    for (const HeapCountName& name : HEAP_COUNT_NAMES) {
        uint64_t value = __atomic_load_n(&heap_counts[name.count], __ATOMIC_RELAXED);
        if (name.count == COUNT_FRESH_BYTES) {
            value = pool_fresh_bytes() - fresh_bytes_before;
        } else if (name.count == COUNT_ARENA_BYTES) {
            value = arena_reserved_bytes();
        } else if (name.count == COUNT_THREADED) {
            value = value != 0 || !__libc_single_threaded ? 1 : 0;
        }
        at = put_field(line, at, limit, name.key, value);
    }
    line[at++] = '\n';
    return at;
}

void counts_write() {
    if (directory[0] == '\0' && descriptor < 0) {
        return;
    }
    if (image_pid != current_pid()) {
        return;  // a child that shares its parent's memory (vfork): the counts are the parent's
    }
    int saved_errno = errno;
    char line[HEAP_COUNTS_LINE_BYTES];
    size_t length = counts_format(line);
    if (directory[0] != '\0') {
        write_file(line, length);
    }
    if (descriptor >= 0) {
        write_whole(descriptor, line, length);
    }
    errno = saved_errno;
}

__attribute__((destructor)) static void counts_at_exit() {
    counts_write();
}

// Ends the process as the C library's _exit does, without a call back into it.
[[noreturn]] static void exit_group(int code) {
    for (;;) {
        syscall(SYS_exit_group, code);
    }
}

HEAP_EXPORT void _exit(int code) {
    counts_write();
    exit_group(code);
}

HEAP_EXPORT void _Exit(int code) noexcept {
    counts_write();
    exit_group(code);
}

// The exec family: the counts first, then the C library's own. glibc's execl, execlp, execle,
// execvp and system() reach execve inside the C library, past this file, so each public entry
// point is here.

HEAP_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
    counts_write();
    return real.execve != nullptr ? real.execve(path, argv, envp) : exec_missing();
}

HEAP_EXPORT int execv(const char* path, char* const argv[]) noexcept {
    counts_write();
    return real.execv != nullptr ? real.execv(path, argv) : exec_missing();
}

HEAP_EXPORT int execvp(const char* file, char* const argv[]) noexcept {
    counts_write();
    return real.execvp != nullptr ? real.execvp(file, argv) : exec_missing();
}

HEAP_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) noexcept {
    counts_write();
    return real.execvpe != nullptr ? real.execvpe(file, argv, envp) : exec_missing();
}

HEAP_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
    counts_write();
    return real.fexecve != nullptr ? real.fexecve(fd, argv, envp) : exec_missing();
}

HEAP_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                         int flags) noexcept {
    counts_write();
    return real.execveat != nullptr ? real.execveat(dirfd, path, argv, envp, flags)
                                    : exec_missing();
}

// execl, execle and execlp gather their arguments and go through the entry points above.
namespace {
constexpr int MAX_LIST_ARGUMENTS = 4096;

// Collects the variadic arguments after `first` into `argv`; false if there are too many.
bool gather(const char* first, va_list arguments, char** argv) {
    argv[0] = const_cast<char*>(first);
    int n = 1;
    while (argv[n - 1] != nullptr) {
        if (n == MAX_LIST_ARGUMENTS) {
            return false;
        }
        argv[n++] = va_arg(arguments, char*);
    }
    return true;
}
}  // namespace

extern "C" char** environ;

HEAP_EXPORT int execl(const char* path, const char* first, ...) noexcept {
    char* argv[MAX_LIST_ARGUMENTS];
    va_list arguments;
    va_start(arguments, first);
    bool ok = gather(first, arguments, argv);
    va_end(arguments);
    if (!ok) {
        errno = E2BIG;
        return -1;
    }
    return execve(path, argv, environ);
}

HEAP_EXPORT int execlp(const char* file, const char* first, ...) noexcept {
    char* argv[MAX_LIST_ARGUMENTS];
    va_list arguments;
    va_start(arguments, first);
    bool ok = gather(first, arguments, argv);
    va_end(arguments);
    if (!ok) {
        errno = E2BIG;
        return -1;
    }
    return execvp(file, argv);
}

HEAP_EXPORT int execle(const char* path, const char* first, ...) noexcept {
    char* argv[MAX_LIST_ARGUMENTS];
    va_list arguments;
    va_start(arguments, first);
    bool ok = gather(first, arguments, argv);
    char* const* envp = ok ? va_arg(arguments, char* const*) : nullptr;
    va_end(arguments);
    if (!ok) {
        errno = E2BIG;
        return -1;
    }
    return execve(path, argv, envp);
}
