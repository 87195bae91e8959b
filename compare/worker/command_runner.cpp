// zalo_command_runner: runs one command for zalo_compare --run and reports what every process
// of it cost (compare/worker/command_runner.h is its protocol). Built without the C++ runtime
// and with nothing but the C library, so that its own resident memory, which every process it
// starts inherits as the floor of its peak, stays small; no heap is preloaded into it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "compare/worker/command_runner.h"
#include "sys/write_all.h"

extern char** environ;

namespace {

// What the command line asks for.
struct Request {
    const char* preload = nullptr;
    const char* stdin_path = "/dev/null";
    bool hash_output = false;
    long long timeout_ms = 0;  // 0: none
    bool start_up = false;
    const char* file = nullptr;
    char** argv = nullptr;  // ARG0 and ARGS, null-terminated
};

// What one command's run measured.
struct Measured {
    unsigned long long values[RUNNER_KEY_COUNT] = {};
    char left_names[256] = "";
    unsigned char tail[STDERR_TAIL_BYTES] = {};
    size_t tail_start = 0;  // the ring's oldest byte, once it is full
    size_t tail_used = 0;
};

void say(const char* what) {
    char line[512];
    int n = snprintf(line, sizeof line, "%s: %s: %s\n", RUNNER_PROGRAM, what, strerror(errno));
    bool said = sys_write_all(2, line, n > 0 ? static_cast<size_t>(n) : 0);
    (void)said;  // nowhere else to say it
}

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

unsigned long long timeval_ns(const timeval& t) {
    return static_cast<unsigned long long>(t.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(t.tv_usec) * 1000ULL;
}

// This process's resident memory in KiB (VmRSS), or 0: what a process forked now starts its
// peak from.
unsigned long long own_resident_kb() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[4096];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    const char* at = strstr(text, "VmRSS:");
    return at != nullptr ? strtoull(at + 6, nullptr, 10) : 0;
}

// The runner's children now (every process the command left is one, as the subreaper), up
// to `room` of them; how many were found.
int children(pid_t* pids, int room) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", getpid(), getpid());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[4096];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    int found = 0;
    for (char* at = text; found < room;) {
        char* end = nullptr;
        long pid = strtol(at, &end, 10);
        if (end == at) {
            break;
        }
        pids[found++] = static_cast<pid_t>(pid);
        at = end;
    }
    return found;
}

// Appends "pid name" of `pid` to `names`.
void add_name(char* names, size_t room, pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    char comm[64] = "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, comm, sizeof comm - 1);
        comm[got > 0 ? got : 0] = '\0';
        close(fd);
    }
    comm[strcspn(comm, "\n")] = '\0';
    size_t used = strlen(names);
    snprintf(names + used, room - used, "%s%d %s", used > 0 ? "," : "", pid, comm);
}

// The watcher: a process outside the runner's tree (its parent ends at once, before the
// runner becomes a subreaper, so it is no child of the runner's) that reads the session of
// each command as it starts, 0 once the command's every process has ended, and on the end of
// the pipe without a 0 after the last session (the runner died during a run) kills that
// session. Returns the pipe's end to write to, or -1.
int start_watcher() {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t middle = fork();
    if (middle < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (middle == 0) {
        if (fork() != 0) {
            _exit(0);
        }
        // The watcher: apart from the terminal's signals, holding nothing but its pipe.
        setsid();
        const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
        for (int s : ignored) {
            signal(s, SIG_IGN);
        }
        close(pipe_fds[1]);
        for (int fd = 0; fd < 3; ++fd) {
            close(fd);
        }
        pid_t session = 0;
        for (;;) {
            pid_t got = 0;
            ssize_t n = read(pipe_fds[0], &got, sizeof got);
            if (n == static_cast<ssize_t>(sizeof got)) {
                session = got;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (session > 0) {
                kill(-session, SIGKILL);
            }
            _exit(0);
        }
    }
    close(pipe_fds[0]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    return pipe_fds[1];
}

void tell_watcher(int watcher, pid_t session) {
    if (watcher >= 0) {
        bool told = sys_write_all(watcher, &session, sizeof session);
        (void)told;  // a watcher gone leaves the runner as it would be without one
    }
}

// The command's child side, between its fork and its exec: only system calls.
[[noreturn]] void run_child(pid_t runner, const char* file, char** argv, char** envp, int input,
                            int output, int errors, int report) {
    setsid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != runner) {
        _exit(127);
    }
    if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(errors, 2) < 0) {
        int cause = errno;
        bool told = sys_write_all(report, &cause, sizeof cause);
        (void)told;
        _exit(127);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        sigaction(s, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(file, argv, envp);
    int cause = errno;
    bool told = sys_write_all(report, &cause, sizeof cause);
    (void)told;
    _exit(127);
}

// Reads what is ready on a pipe of the command's: its bytes counted, hashed or kept at the
// tail. False at its end.
bool drain(int fd, Measured& m, bool is_output) {
    unsigned char chunk[65536];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (got == 0) {
        return false;
    }
    size_t n = static_cast<size_t>(got);
    if (is_output) {
        unsigned long long hash = m.values[RUNNER_STDOUT_HASH];
        for (size_t i = 0; i < n; ++i) {
            hash = output_hash_step(hash, chunk[i]);
        }
        m.values[RUNNER_STDOUT_HASH] = hash;
        m.values[RUNNER_STDOUT_BYTES] += n;
        return true;
    }
    m.values[RUNNER_STDERR_BYTES] += n;
    for (size_t i = 0; i < n; ++i) {
        if (m.tail_used < STDERR_TAIL_BYTES) {
            m.tail[m.tail_used++] = chunk[i];
        } else {
            m.tail[m.tail_start] = chunk[i];
            m.tail_start = (m.tail_start + 1) % STDERR_TAIL_BYTES;
        }
    }
    return true;
}

// Kills everything that is left of the command: its session and each child of the runner.
void kill_all(pid_t session) {
    kill(-session, SIGKILL);
    pid_t left[256];
    int count = children(left, 256);
    for (int i = 0; i < count; ++i) {
        kill(left[i], SIGKILL);
    }
}

// Whether the environment entry is one that asks the pool's heap for its counts.
bool asks_for_counts(const char* entry) {
    return strncmp(entry, "ZALO_HEAP_COUNTS", 16) == 0;
}

// Runs `file` once and measures it, with the heap preloaded and, if `counted`, the counts the
// runner's environment asks for. False when the runner itself could not (said).
bool run_command(const Request& r, const char* file, char** argv, bool hash_output,
                 const char* stdin_path, bool counted, int watcher, int signals, Measured& m) {
    m.values[RUNNER_STDOUT_HASH] = OUTPUT_HASH_START;
    int input = open(stdin_path, O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        say(stdin_path);
        return false;
    }
    int output_pipe[2] = {-1, -1};
    int errors_pipe[2] = {-1, -1};
    int report_pipe[2] = {-1, -1};
    int output = -1;
    if (hash_output ? pipe2(output_pipe, O_CLOEXEC) != 0
                    : (output = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
        say("standard output");
        return false;
    }
    if (hash_output) {
        output = output_pipe[1];
    }
    if (pipe2(errors_pipe, O_CLOEXEC) != 0 || pipe2(report_pipe, O_CLOEXEC) != 0) {
        say("pipe");
        return false;
    }
    // The command's environment: the runner's, with the heap preloaded.
    size_t count = 0;
    while (environ[count] != nullptr) {
        ++count;
    }
    char** envp = static_cast<char**>(calloc(count + 2, sizeof(char*)));
    char* preload = nullptr;
    if (envp == nullptr) {
        say("environment");
        return false;
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (counted || !asks_for_counts(environ[i])) {
            envp[kept++] = environ[i];
        }
    }
    if (r.preload != nullptr) {
        size_t length = strlen(r.preload) + sizeof "LD_PRELOAD=";
        preload = static_cast<char*>(malloc(length));
        if (preload == nullptr) {
            say("environment");
            return false;
        }
        snprintf(preload, length, "LD_PRELOAD=%s", r.preload);
        envp[kept] = preload;
    }
    m.values[RUNNER_FLOOR_RSS_KB] = own_resident_kb();
    pid_t runner = getpid();
    long long start = now_ns();
    long long deadline = r.timeout_ms > 0 ? start + r.timeout_ms * 1000000LL : 0;
    pid_t child = fork();
    if (child == 0) {
        run_child(runner, file, argv, envp, input, output, errors_pipe[1], report_pipe[1]);
    }
    int fork_error = errno;
    close(input);
    close(output);
    close(errors_pipe[1]);
    close(report_pipe[1]);
    free(preload);
    free(envp);
    if (child < 0) {
        errno = fork_error;
        say("cannot start the command");
        return false;
    }
    tell_watcher(watcher, child);
    int cause = 0;
    ssize_t got;
    while ((got = read(report_pipe[0], &cause, sizeof cause)) < 0 && errno == EINTR) {
    }
    close(report_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof cause)) {
        m.values[RUNNER_START_ERROR] = static_cast<unsigned long long>(cause);
    }

    int streams[2] = {hash_output ? output_pipe[0] : -1, errors_pipe[0]};
    bool killing = false;
    for (;;) {
        // Every child that has ended, the command's own process among them.
        for (;;) {
            int status = 0;
            rusage used{};
            pid_t pid = wait4(-1, &status, WNOHANG, &used);
            if (pid <= 0) {
                if (pid < 0 && errno == ECHILD && streams[0] < 0 && streams[1] < 0) {
                    m.values[RUNNER_ALL_ENDED_NS] =
                        static_cast<unsigned long long>(now_ns() - start);
                    tell_watcher(watcher, 0);
                    return true;
                }
                break;
            }
            m.values[RUNNER_REAPED] += 1;
            m.values[RUNNER_USER_NS] += timeval_ns(used.ru_utime);
            m.values[RUNNER_SYSTEM_NS] += timeval_ns(used.ru_stime);
            m.values[RUNNER_MINOR_FAULTS] += static_cast<unsigned long long>(used.ru_minflt);
            m.values[RUNNER_MAJOR_FAULTS] += static_cast<unsigned long long>(used.ru_majflt);
            m.values[RUNNER_VOLUNTARY] += static_cast<unsigned long long>(used.ru_nvcsw);
            m.values[RUNNER_INVOLUNTARY] += static_cast<unsigned long long>(used.ru_nivcsw);
            if (static_cast<unsigned long long>(used.ru_maxrss) > m.values[RUNNER_MAX_RSS_KB]) {
                m.values[RUNNER_MAX_RSS_KB] = static_cast<unsigned long long>(used.ru_maxrss);
            }
            if (pid == child) {
                m.values[RUNNER_WALL_NS] = static_cast<unsigned long long>(now_ns() - start);
                m.values[RUNNER_STATUS] = static_cast<unsigned long long>(status);
                m.values[RUNNER_ENDED] = 1;
                // Once the time limit has passed, what is still there is being killed with the
                // command, not left running by it.
                pid_t left[256];
                int running = killing ? 0 : children(left, 256);
                m.values[RUNNER_LEFT_RUNNING] = static_cast<unsigned long long>(running);
                for (int i = 0; i < running && i < LEFT_NAMED; ++i) {
                    add_name(m.left_names, sizeof m.left_names, left[i]);
                }
            }
        }
        long long now = now_ns();
        if (deadline != 0 && now >= deadline && !killing) {
            killing = true;
            m.values[RUNNER_TIMED_OUT] = 1;
        }
        if (killing) {
            kill_all(child);
        }
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : streams) {
            if (fd >= 0) {
                fds[n++] = {fd, POLLIN, 0};
            }
        }
        fds[n++] = {signals, POLLIN, 0};
        int wait_ms = -1;
        if (killing) {
            wait_ms = 10;  // until every process is gone
        } else if (deadline != 0) {
            wait_ms = static_cast<int>((deadline - now) / 1000000LL) + 1;
        }
        if (poll(fds, n, wait_ms) < 0 && errno != EINTR) {
            say("poll");
            kill_all(child);
            return false;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == signals) {
                signalfd_siginfo info;
                ssize_t read_bytes = read(signals, &info, sizeof info);
                (void)read_bytes;  // a SIGCHLD taken: the reaping above looks at every child
                continue;
            }
            int& fd = fds[i].fd == streams[0] ? streams[0] : streams[1];
            if (!drain(fd, m, fd == streams[0])) {
                close(fd);
                fd = -1;
            }
        }
    }
}

void put_hex(char* into, size_t room, const unsigned char* bytes, size_t count) {
    static const char DIGITS[] = "0123456789abcdef";
    size_t at = strlen(into);
    for (size_t i = 0; i < count && at + 2 < room; ++i) {
        into[at++] = DIGITS[bytes[i] >> 4];
        into[at++] = DIGITS[bytes[i] & 15];
    }
    into[at] = '\0';
}

// The report's line for `m`, written whole.
bool report(const char* test, Measured& m) {
    static char line[8192];
    snprintf(line, sizeof line, "%s", test);
    for (int k = 0; k < RUNNER_KEY_COUNT; ++k) {
        size_t used = strlen(line);
        snprintf(line + used, sizeof line - used, " %s=", RUNNER_KEYS[k]);
        if (k == RUNNER_LEFT_NAMES_HEX) {
            put_hex(line, sizeof line, reinterpret_cast<const unsigned char*>(m.left_names),
                    strlen(m.left_names));
        } else if (k == RUNNER_STDERR_TAIL_HEX) {
            unsigned char ordered[STDERR_TAIL_BYTES];
            size_t first = m.tail_used - m.tail_start;
            memcpy(ordered, m.tail + m.tail_start, first);
            memcpy(ordered + first, m.tail, m.tail_start);
            put_hex(line, sizeof line, ordered, m.tail_used);
        } else {
            used = strlen(line);
            snprintf(line + used, sizeof line - used, "%llu", m.values[k]);
        }
    }
    size_t used = strlen(line);
    snprintf(line + used, sizeof line - used, "\n");
    if (!sys_write_all(1, line, strlen(line))) {
        say("standard output");
        return false;
    }
    return true;
}

[[noreturn]] void usage(const char* why) {
    fprintf(stderr,
            "%s: %s\nusage: %s [--preload LIB] [--stdin PATH] [--hash-output] "
            "[--timeout-ms N] [--start-up] -- FILE ARG0 [ARGS...]\n",
            RUNNER_PROGRAM, why, RUNNER_PROGRAM);
    exit(2);
}

Request parse(int argc, char** argv) {
    Request r;
    int i = 1;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "--") == 0) {
            ++i;
            break;
        } else if (strcmp(a, "--preload") == 0 && has_value) {
            r.preload = argv[++i];
        } else if (strcmp(a, "--stdin") == 0 && has_value) {
            r.stdin_path = argv[++i];
        } else if (strcmp(a, "--hash-output") == 0) {
            r.hash_output = true;
        } else if (strcmp(a, "--timeout-ms") == 0 && has_value) {
            char* end = nullptr;
            errno = 0;
            r.timeout_ms = strtoll(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0' || r.timeout_ms < 0) {
                usage("--timeout-ms takes a whole number of milliseconds");
            }
        } else if (strcmp(a, "--start-up") == 0) {
            r.start_up = true;
        } else {
            usage("unknown option");
        }
    }
    if (argc - i < 2) {
        usage("no command");
    }
    r.file = argv[i];
    r.argv = argv + i + 1;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--nothing") == 0) {
        return 0;
    }
    Request r = parse(argc, argv);
    // SIGCHLD is taken through a descriptor, beside the command's pipes; the command gets the
    // default mask back before its exec.
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    int signals = signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        say("signalfd");
        return 1;
    }
    int watcher = start_watcher();
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        say("cannot become the command's subreaper");
        return 1;
    }
    Measured run;
    if (!run_command(r, r.file, r.argv, r.hash_output, r.stdin_path, true, watcher, signals, run) ||
        !report(RUNNER_RUN_TEST, run)) {
        return 1;
    }
    if (r.start_up) {
        static char arg0[] = "zalo_command_runner";
        static char nothing[] = "--nothing";
        char* start_up_argv[] = {arg0, nothing, nullptr};
        Measured start_up;
        if (!run_command(r, "/proc/self/exe", start_up_argv, false, "/dev/null", false, watcher,
                         signals, start_up) ||
            !report(RUNNER_START_UP_TEST, start_up)) {
            return 1;
        }
    }
    return 0;
}
