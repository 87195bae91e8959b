#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

ProcessSetup shell(const std::string& script) {
    ProcessSetup setup;
    setup.argv = {"sh", "-c", script};
    return setup;
}

bool alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Runs `body` in a forked child of this test, whose process state (signals, limits, standard
// input) it may change at will: its exit status is what body returns, and body names what
// went wrong on standard error. A child that does not end within `timeout` is killed and
// reported as -1.
int in_forked_child(const std::function<int()>& body, std::chrono::milliseconds timeout = 30s) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    std::optional<int> status = process_wait(pid, timeout);
    if (!status) {
        kill(pid, SIGKILL);
        process_wait(pid, 10s);
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 200 + WTERMSIG(*status);
}

// In a forked child: `what` went wrong, as `got`.
int fails(const char* what, const std::string& got) {
    std::fprintf(stderr, "%s: %s\n", what, got.c_str());
    return 1;
}

// Waits, without reaping it, until a child of this process has ended: for as long as that
// takes, so that a busy machine cannot fail a test (a child that never ends is left to the
// time-out of the test process it runs in).
void wait_until_ended(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// The lowest file descriptor free in this process.
int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

TEST(Process, SaysHowTheChildEnded) {
    const struct {
        const char* script;
        bool succeeded;
        const char* description;
    } cases[] = {
        {"exit 0", true, "exit status 0"},
        {"exit 3", false, "exit status 3"},
        {"kill -9 $$", false, "killed by signal 9 (Killed)"},
        {"kill -INT $$", false, "killed by signal 2 (Interrupt)"},
    };
    for (const auto& c : cases) {
        ProcessResult r = process_run(shell(c.script));
        EXPECT_EQ(r.succeeded(), c.succeeded) << c.script;
        EXPECT_EQ(process_describe(r), c.description) << c.script;
    }
    ProcessSetup missing;
    missing.argv = {"zalo-no-such-program"};
    ProcessResult r = process_run(missing);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.start_error, ENOENT);
    EXPECT_EQ(process_describe(r), "could not start: No such file or directory");
    missing.argv = {"true"};
    missing.executable = "/nonexistent/true";  // taken as it stands, not searched
    EXPECT_EQ(process_run(missing).start_error, ENOENT);
}

// Each way a child can end, as a message names it: the start error's own words, the limit
// that killed it with its size.
TEST(Process, DescribesEachEndWithItsCause) {
    using std::chrono::milliseconds;
    auto result = [](auto change) {
        ProcessResult r;
        r.status = 0;
        change(r);
        return r;
    };
    const struct {
        ProcessResult result;
        const char* description;
    } cases[] = {
        {result([](ProcessResult& r) { r.start_error = EMFILE; }),
         "could not start: Too many open files"},
        {result([](ProcessResult& r) { r.start_error = EAGAIN; }),
         "could not start: Resource temporarily unavailable"},
        {result([](ProcessResult& r) { r.timed_out = true, r.timeout = milliseconds(10'000); }),
         "timed out after 10 s and was killed"},
        {result([](ProcessResult& r) { r.timed_out = true, r.timeout = milliseconds(250); }),
         "timed out after 250 ms and was killed"},
        {result([](ProcessResult& r) { r.timed_out = true, r.timeout = milliseconds(1500); }),
         "timed out after 1500 ms and was killed"},
        {result([](ProcessResult& r) { r.output_capped = true, r.max_output_bytes = 1 << 20; }),
         "wrote more than 1048576 bytes"},
        {result([](ProcessResult& r) { r.status = -1, r.wait_error = ECHILD; }),
         "its end could not be learnt: No child processes"},
        {result([](ProcessResult& r) { r.status = 3 << 8; }), "exit status 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process_describe(c.result), c.description);
        EXPECT_EQ(c.result.succeeded(), std::string(c.description) == "exit status 0");
    }
    EXPECT_TRUE(result([](ProcessResult&) {}).succeeded());
}

TEST(Process, StreamsEnvironmentAndDirectory) {
    ProcessSetup setup = shell("echo out; echo err >&2; printf '%s' \"$ZALO_X\"; pwd; cat");
    setup.environment = std::vector<std::string>{"ZALO_X=a b;c", "PATH=/usr/bin:/bin"};
    setup.directory = "/usr";
    setup.errors = ProcessSetup::Errors::CAPTURE;
    ProcessResult apart = process_run(setup);
    EXPECT_TRUE(apart.succeeded());
    EXPECT_EQ(apart.output, "out\na b;c/usr\n") << "standard input is /dev/null: cat ends at once";
    EXPECT_EQ(apart.errors, "err\n");

    setup.errors = ProcessSetup::Errors::MERGE;
    setup.environment.reset();  // this process's environment
    ProcessResult merged = process_run(setup);
    EXPECT_EQ(merged.output, "out\nerr\n/usr\n");
    EXPECT_EQ(merged.errors, "");
}

// Several MiB through standard input and back out while standard error fills too: neither
// side may wait on the other.
TEST(Process, LargeInputAndOutputsFlowTogether) {
    std::string input;
    for (int i = 0; input.size() < (4 << 20); ++i) {
        input += std::to_string(i) + '\n';
    }
    ProcessSetup setup = shell("tee /dev/stderr");
    setup.input = input;
    setup.errors = ProcessSetup::Errors::CAPTURE;
    ProcessResult r = process_run(setup);
    EXPECT_TRUE(r.succeeded()) << process_describe(r);
    EXPECT_TRUE(r.output == input) << r.output.size() << " bytes of " << input.size();
    EXPECT_TRUE(r.errors == input) << r.errors.size() << " bytes of " << input.size();

    // A child that stops reading ends its input early; this process does not die of SIGPIPE.
    setup = shell("head -c 10");
    setup.input = input;
    r = process_run(setup);
    EXPECT_TRUE(r.succeeded()) << process_describe(r);
    EXPECT_EQ(r.output, input.substr(0, 10));
}

TEST(Process, TimeOutKillsTheChild) {
    // Long enough for the shell to have written its line, on a busy machine too.
    ProcessSetup setup = shell("echo started; exec sleep 30");
    setup.timeout = 2s;
    ProcessResult r = process_run(setup);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.succeeded());
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_EQ(process_describe(r), "timed out after 2 s and was killed");

    // A child that closes its output and goes on running is timed out as well.
    setup = shell("exec >/dev/null; exec sleep 30");
    setup.timeout = 200ms;
    EXPECT_TRUE(process_run(setup).timed_out);
}

TEST(Process, ChildNotFinishedIsKilledAndReaped) {
    pid_t pid = -1;
    {
        Process child(shell("exec sleep 30"));
        pid = child.pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid)) << "the child must be gone, not even a zombie";

    Process child(shell("exit 4"));
    EXPECT_EQ(process_describe(child.finish()), "exit status 4");
    EXPECT_EQ(child.finish().start_error, ECHILD) << "a child is finished once";
}

TEST(Process, WaitForAChildStartedAnyWay) {
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(hold[1]);
        char byte;
        _exit(read(hold[0], &byte, 1) == 0 ? 7 : 8);  // ends once the test lets it
    }
    close(hold[0]);
    EXPECT_FALSE(process_wait(pid, 0ms).has_value()) << "still running";
    EXPECT_FALSE(process_wait(pid, 20ms).has_value()) << "still running";
    close(hold[1]);
    std::optional<int> status = process_wait(pid, 120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
}

// In a process of its own, since the handlers stay: a SIGINT kills the running child, no
// further child starts, and the process then ends by SIGINT.
TEST(Process, InterruptionEndsTheChildrenAndThenTheProcess) {
    pid_t pid = fork();
    if (pid == 0) {
        process_catch_interruptions();
        Process child(shell("exec sleep 30"));
        std::thread interrupter([] {
            usleep(200'000);  // into the wait, most often
            kill(getpid(), SIGINT);
        });
        ProcessResult r = child.finish();
        interrupter.join();
        if (!WIFSIGNALED(r.status) || WTERMSIG(r.status) != SIGKILL) {
            _exit(10);
        }
        if (process_interruption() != SIGINT) {
            _exit(11);
        }
        if (process_run(shell("exit 0")).start_error != EINTR) {
            _exit(12);
        }
        process_end_by_interruption();
    }
    std::optional<int> status = process_wait(pid, 120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(WIFEXITED(*status)) << "exit status " << WEXITSTATUS(*status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
}

// A program may run with a small stack (ulimit -s 64): no buffer of the runner lies on it.
TEST(Process, RunsOnASmallStack) {
    constexpr size_t STACK_BYTES = 64 << 10;
    int status = in_forked_child([] {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, STACK_BYTES);
        static std::string output;
        pthread_t thread;
        auto run = [](void*) -> void* {
            ProcessSetup setup = shell("echo small");
            setup.input = "in";
            setup.errors = ProcessSetup::Errors::CAPTURE;
            output = process_run(setup).output;
            return nullptr;
        };
        if (pthread_create(&thread, &attributes, run, nullptr) != 0) {
            return fails("pthread_create", std::strerror(errno));
        }
        pthread_join(thread, nullptr);
        return output == "small\n" ? 0 : fails("output", output);
    });
    EXPECT_EQ(status, 0) << "200 + n: killed by signal n (11: the stack overflowed)";
}

// A child that writes more than the cap is killed (if it still runs); what it wrote up to the
// cap is kept, and a child that writes exactly the cap is not touched.
TEST(Process, OutputPastTheCapKillsTheChild) {
    using Errors = ProcessSetup::Errors;
    const struct {
        const char* script;
        size_t cap;
        Errors errors;
        bool capped;
        size_t kept;  // output and errors together
    } cases[] = {
        {"head -c 1000 /dev/zero", 1000, Errors::INHERIT, false, 1000},
        {"head -c 1001 /dev/zero", 1000, Errors::INHERIT, true, 1000},
        {"head -c 1 /dev/zero", 1, Errors::INHERIT, false, 1},
        {"head -c 2 /dev/zero", 1, Errors::INHERIT, true, 1},
        // Without end, far more than one read takes: only the kill ends it.
        {"exec yes", 1 << 20, Errors::INHERIT, true, 1 << 20},
        // Standard error counts too, collected apart or merged.
        {"head -c 600 /dev/zero; head -c 600 /dev/zero >&2", 1000, Errors::CAPTURE, true, 1000},
        {"head -c 600 /dev/zero; head -c 600 /dev/zero >&2", 1000, Errors::MERGE, true, 1000},
        {"head -c 600 /dev/zero; head -c 400 /dev/zero >&2", 1000, Errors::CAPTURE, false, 1000},
        // No cap: everything.
        {"head -c 3000000 /dev/zero", 0, Errors::INHERIT, false, 3000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + ", cap " + std::to_string(c.cap));
        ProcessSetup setup = shell(c.script);
        setup.max_output_bytes = c.cap;
        setup.errors = c.errors;
        ProcessResult r = process_run(setup);
        EXPECT_EQ(r.output_capped, c.capped);
        EXPECT_EQ(r.output.size() + r.errors.size(), c.kept);
        if (c.capped) {
            EXPECT_FALSE(r.succeeded());
            EXPECT_EQ(process_describe(r), "wrote more than " + std::to_string(c.cap) + " bytes");
        } else {
            EXPECT_TRUE(r.succeeded()) << process_describe(r);
        }
    }
    ProcessSetup endless = shell("exec yes");
    endless.max_output_bytes = 100;
    ProcessResult r = process_run(endless);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)
        << "not killed, but " << process_describe_status(r.status);
}

// The table of running children has no limit: an interruption ends every one of them.
TEST(Process, InterruptionEndsEveryRunningChildHoweverMany) {
    constexpr int CHILDREN = 40;
    int status = in_forked_child([] {
        process_catch_interruptions();
        std::vector<std::unique_ptr<Process>> children;
        for (int i = 0; i < CHILDREN; ++i) {
            ProcessSetup setup;
            setup.argv = {"sleep", "30"};
            children.push_back(std::make_unique<Process>(setup));
            if (children.back()->pid() <= 0) {
                return fails("start", std::to_string(i));
            }
        }
        kill(getpid(), SIGINT);
        // Each ends before it is finished, since finish() would kill one left running.
        for (const auto& child : children) {
            wait_until_ended(child->pid());
        }
        for (const auto& child : children) {
            ProcessResult r = child->finish();
            if (!WIFSIGNALED(r.status) || WTERMSIG(r.status) != SIGKILL) {
                return fails("a child", process_describe(r));
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// A child started just as an interruption comes, before or after it is remembered, does not
// run on: it is killed, or never reported as started.
TEST(Process, ChildStartedAsAnInterruptionComesDoesNotRunOn) {
    // The interruption comes after a delay that sweeps the start of a child. (Under memcheck
    // a start takes some hundred times longer, and each trial a second.)
#ifdef ZALO_VALGRIND
    constexpr int TRIALS = 20;
#else
    constexpr int TRIALS = 200;
#endif
    constexpr int LONGEST_DELAY_US = 400;
    int outcomes[3] = {};  // not started, killed, other
    for (int trial = 0; trial < TRIALS; ++trial) {
        int status = in_forked_child([trial] {
            process_catch_interruptions();
            std::atomic<bool> starting{false};
            std::thread interrupter([&] {
                // The handler runs on the starting thread, as for a program of one thread.
                sigset_t interrupting;
                sigemptyset(&interrupting);
                sigaddset(&interrupting, SIGINT);
                pthread_sigmask(SIG_BLOCK, &interrupting, nullptr);
                while (!starting.load()) {
                }
                auto at = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(trial * LONGEST_DELAY_US / TRIALS);
                while (std::chrono::steady_clock::now() < at) {
                }
                kill(getpid(), SIGINT);
            });
            ProcessSetup setup;
            setup.argv = {"sleep", "30"};
            setup.timeout = 10s;  // a child that ran on ends the trial as timed out
            starting = true;
            Process child(setup);
            ProcessResult r = child.finish();
            interrupter.join();
            if (r.start_error == EINTR) {
                return 10;
            }
            if (r.start_error == 0 && !r.timed_out && WIFSIGNALED(r.status) &&
                WTERMSIG(r.status) == SIGKILL) {
                return 11;
            }
            return fails("the child", process_describe(r));
        });
        ASSERT_TRUE(status == 10 || status == 11) << "trial " << trial << ": status " << status;
        ++outcomes[status - 10];
    }
    std::printf("%d trials: %d children not started, %d killed\n", TRIALS, outcomes[0],
                outcomes[1]);
}

// An interruption while the runner is writing a child's standard input (the child does not
// read it, so the pipe is full): the child is killed, and the runner returns.
TEST(Process, InterruptionDuringAWriteToStandardInput) {
    int status = in_forked_child([] {
        process_catch_interruptions();
        // The interruption comes once the child has started (one that comes sooner ends its
        // start) and has written its line and made its mark.
        char directory[] = "/tmp/zalo-process-XXXXXX";
        if (mkdtemp(directory) == nullptr) {
            return fails("mkdtemp", std::strerror(errno));
        }
        const std::string mark = std::string(directory) + "/started";
        ProcessSetup setup = shell("echo started; : >'" + mark + "'; exec sleep 30");
        setup.input = std::string(4 << 20, 'x');
        Process child(setup);
        std::thread interrupter([&mark] {
            while (access(mark.c_str(), F_OK) != 0) {
                std::this_thread::sleep_for(1ms);
            }
            kill(getpid(), SIGINT);
        });
        ProcessResult r = child.finish();
        interrupter.join();
        std::filesystem::remove_all(directory);
        if (!WIFSIGNALED(r.status) || WTERMSIG(r.status) != SIGKILL || r.output != "started\n") {
            return fails("the child", process_describe(r) + ", output " + r.output);
        }
        return process_interruption() == SIGINT ? 0 : fails("interruption", "not caught");
    });
    EXPECT_EQ(status, 0) << "200 + n: killed by signal n (13: SIGPIPE)";
}

// Standard input holding data (a pipe, a file): the child reads /dev/null or the given
// input, never this process's.
TEST(Process, ChildNeverReadsThisProcesssStandardInput) {
    const struct {
        std::optional<std::string> input;
        const char* output;
    } cases[] = {
        {std::nullopt, ""},
        {"given\n", "given\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        int status = in_forked_child([&c] {
            int parents[2];
            if (pipe2(parents, O_CLOEXEC) != 0 || write(parents[1], "parent's\n", 9) != 9) {
                return fails("pipe", std::strerror(errno));
            }
            dup2(parents[0], 0);
            ProcessSetup setup;
            setup.argv = {"cat"};
            setup.input = c.input;
            setup.timeout = 10s;  // a cat reading this process's input would wait for ever
            ProcessResult r = process_run(setup);
            return r.succeeded() && r.output == c.output ? 0 : fails("cat read", r.output);
        });
        EXPECT_EQ(status, 0) << (c.input ? "input '" + *c.input + "'" : "no input");
    }
}

// The signal lines of a child's /proc/self/status: what it blocks, ignores and catches, of
// the signals a program can set. The C library keeps those between 31 and SIGRTMIN for itself.
std::string signal_state(const std::string& status) {
    uint64_t library_signals = 0;
    for (int s = 32; s < SIGRTMIN; ++s) {
        library_signals |= uint64_t{1} << (s - 1);
    }
    std::string lines;
    for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
        size_t at = status.find(field);
        if (at == std::string::npos) {
            lines += std::string(field) + " missing\n";
            continue;
        }
        uint64_t bits = std::stoull(status.substr(at + std::strlen(field)), nullptr, 16);
        char line[64];
        std::snprintf(line, sizeof line, "%s %016llx\n", field,
                      static_cast<unsigned long long>(bits & ~library_signals));
        lines += line;
    }
    return lines;
}

// Signals that this process ignores, catches or blocks do not carry over.
TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    int status = in_forked_child([] {
        signal(SIGPIPE, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGUSR1, [](int) {});
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int s : {SIGTERM, SIGUSR2, SIGHUP, SIGCHLD}) {
            sigaddset(&blocked, s);
        }
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        ProcessSetup setup;
        setup.argv = {"cat", "/proc/self/status"};
        ProcessResult r = process_run(setup);
        std::string state = signal_state(r.output);
        const std::string none =
            "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\nSigCgt: 0000000000000000\n";
        return r.succeeded() && state == none ? 0 : fails("the child's signals", state);
    });
    EXPECT_EQ(status, 0);
}

// SIGCHLD ignored, as a parent may leave it: the kernel would reap the children itself. The
// runner still tells how each ended, and leaves no child behind.
TEST(Process, EndsAreKnownWhenSigchldWasIgnored) {
    const struct {
        const char* name;
        void (*ignore)();
    } ways[] = {
        {"SIG_IGN", [] { signal(SIGCHLD, SIG_IGN); }},
        {"SA_NOCLDWAIT",
         [] {
             struct sigaction action {};
             action.sa_handler = SIG_DFL;
             action.sa_flags = SA_NOCLDWAIT;
             sigaction(SIGCHLD, &action, nullptr);
         }},
    };
    for (const auto& way : ways) {
        int status = in_forked_child([&way] {
            way.ignore();
            const struct {
                const char* script;
                const char* description;
            } cases[] = {
                {"exit 3", "exit status 3"},
                {"kill -9 $$", "killed by signal 9 (Killed)"},
                {"exit 0", "exit status 0"},
            };
            for (const auto& c : cases) {
                std::string got = process_describe(process_run(shell(c.script)));
                if (got != c.description) {
                    return fails(c.script, got);
                }
            }
            Process child(shell("exec sleep 30"));
            pid_t pid = child.pid();
            if (process_ended(pid)) {
                return fails("a running child", "ended");
            }
            kill(pid, SIGKILL);
            std::optional<int> ended = process_wait(pid, 120s);
            return ended && WIFSIGNALED(*ended) ? 0 : fails("process_wait", "no status");
        });
        EXPECT_EQ(status, 0) << way.name;
    }
}

// The environment given is the child's whole environment, nothing added.
TEST(Process, EnvironmentIsExactlyTheOneGiven) {
    const struct {
        std::vector<std::string> environment;
        const char* output;
    } cases[] = {
        {{}, ""},
        {{"A=1"}, "A=1\n"},
        {{"B=x y", "EMPTY=", "C=a=b"}, "B=x y\nEMPTY=\nC=a=b\n"},
    };
    for (const auto& c : cases) {
        ProcessSetup setup;
        setup.argv = {"env"};
        setup.executable = "/usr/bin/env";
        setup.environment = c.environment;
        ProcessResult r = process_run(setup);
        EXPECT_TRUE(r.succeeded()) << process_describe(r);
        EXPECT_EQ(r.output, c.output);
    }
}

// A child that cannot be started for want of file descriptors or processes says so by the
// errno, and leaves no descriptor open.
TEST(Process, StartErrorsNameTheMissingResource) {
#ifdef ZALO_VALGRIND
    GTEST_SKIP() << "memcheck keeps file descriptors and process limits to itself";
#endif
    const struct {
        const char* name;
        bool with_input;
        ProcessSetup::Errors errors;
        int free_fds;  // below the lowered limit
    } cases[] = {
        {"no descriptor for the output pipe", false, ProcessSetup::Errors::INHERIT, 0},
        {"one descriptor, not enough for a pipe", false, ProcessSetup::Errors::INHERIT, 1},
        {"none for the input pipe", true, ProcessSetup::Errors::INHERIT, 0},
        {"none for the output pipe after the input's", true, ProcessSetup::Errors::INHERIT, 2},
        {"none for the error pipe", false, ProcessSetup::Errors::CAPTURE, 2},
    };
    for (const auto& c : cases) {
        int status = in_forked_child([&c] {
            int first_free = lowest_free_fd();
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(first_free + c.free_fds);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                return fails("setrlimit", std::strerror(errno));
            }
            ProcessSetup setup = shell("exit 0");
            setup.executable = "/bin/sh";
            if (c.with_input) {
                setup.input = "x";
            }
            setup.errors = c.errors;
            ProcessResult r = process_run(setup);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
            if (r.start_error != EMFILE) {
                return fails("started", process_describe(r));
            }
            if (process_describe(r) != std::string("could not start: ") + std::strerror(EMFILE)) {
                return fails("description", process_describe(r));
            }
            int now_free = lowest_free_fd();
            return now_free == first_free ? 0
                                          : fails("descriptor left open", std::to_string(now_free));
        });
        EXPECT_EQ(status, 0) << c.name;
    }

    int status = in_forked_child([] {
        // Root is not held to the process limit: the child gives up root first.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 77;
        }
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) {
            return fails("setrlimit", std::strerror(errno));
        }
        ProcessResult r = process_run(shell("exit 0"));
        return r.start_error == EAGAIN ? 0 : fails("started", process_describe(r));
    });
    if (status == 77) {
        GTEST_SKIP() << "this process cannot give up root to be held to the process limit";
    }
    EXPECT_EQ(status, 0) << "no process left to start";
}

// A working directory that does not exist is a start error, not a child in the wrong place.
TEST(Process, MissingDirectoryIsAStartError) {
    ProcessSetup setup = shell("pwd");
    setup.directory = "/nonexistent-zalo-directory";
    ProcessResult r = process_run(setup);
    EXPECT_EQ(r.start_error, ENOENT) << process_describe(r);
    EXPECT_EQ(r.output, "");
}

// The parent of a starting child is killed (SIGKILL) at moments that sweep the child's start,
// from before the runner makes it to after its program runs: the child never runs on. The
// parent's own parent, a subreaper, takes in whatever outlives the parent, and the end of each
// shows what happened: killed, or ended before its program ran (127). The child is `cat`
// reading a pipe that only the subreaper can end, which it does once the parent is reaped, so
// after the kernel has sent every signal of the parent's death: a child that ran on reads to
// that end and exits 0.
TEST(Process, ChildOfAParentKilledDuringItsStartDoesNotRunOn) {
#ifdef ZALO_VALGRIND
    // Memcheck runs a vfork child as a whole copy of this program under the tool, and the
    // moments this test sweeps are then the tool's: a child it left spinning held the test's
    // output open for good. The debug and sanitizer builds sweep them.
    GTEST_SKIP() << "under memcheck a vfork child is the tool's copy of this program";
#endif
    constexpr int TRIALS = 300;
    constexpr int64_t AFTER_THE_START = -1;  // the parent kills itself once the start returned
    struct Ends {
        int parents_killed = 0, children_killed = 0, children_not_run = 0, children_ran_on = 0;
        int other = 0;
    };
    auto child_setup = [](bool dies_with_parent, int read_end) {
        ProcessSetup setup;
        setup.argv = {"cat", "/dev/fd/" + std::to_string(read_end)};
        setup.dies_with_parent = dies_with_parent;
        return setup;
    };
    // One trial, in the subreaper: the parent's end and its child's, if it had one.
    auto trial = [&child_setup](int64_t delay_ns, bool dies_with_parent, Ends& ends) {
        int never_written[2];
        if (pipe2(never_written, O_CLOEXEC) != 0) {
            ++ends.other;
            return;
        }
        pid_t parent = fork();
        if (parent == 0) {
            // The child inherits the read end; the write end stays with the subreaper alone.
            close(never_written[1]);
            fcntl(never_written[0], F_SETFD, 0);
            std::atomic<bool> ready{false}, starting{false};
            std::thread killer;
            if (delay_ns != AFTER_THE_START) {
                killer = std::thread([&] {
                    ready = true;
                    while (!starting.load()) {
                    }
                    auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns);
                    while (std::chrono::steady_clock::now() < at) {
                    }
                    kill(getpid(), SIGKILL);
                });
                while (!ready.load()) {
                }
            }
            ProcessSetup setup = child_setup(dies_with_parent, never_written[0]);
            starting = true;
            Process child(setup);
            kill(getpid(), SIGKILL);
            for (;;) {
                pause();
            }
        }
        close(never_written[0]);
        int status = 0;
        while (waitpid(parent, &status, 0) < 0 && errno == EINTR) {
        }
        (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? ends.parents_killed : ends.other)++;
        close(never_written[1]);  // the end of what a child that ran on reads
        for (pid_t ended; (ended = waitpid(-1, &status, 0)) > 0 || errno == EINTR;) {
            if (ended > 0) {
                bool exited = WIFEXITED(status);
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? ends.children_killed
                 : exited && WEXITSTATUS(status) == 127             ? ends.children_not_run
                 : exited && WEXITSTATUS(status) == 0               ? ends.children_ran_on
                                                                    : ends.other)++;
            }
        }
    };
    int status = in_forked_child(
        [&] {
            if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
                return fails("PR_SET_CHILD_SUBREAPER", std::strerror(errno));
            }
            // The sweep spans twice the longest of a few starts here, which on a busy machine
            // may be long: only its reach depends on the time, never the outcome.
            int64_t start_ns = 0;
            for (int i = 0; i < 5; ++i) {
                auto before = std::chrono::steady_clock::now();
                Process child(child_setup(true, 0));
                start_ns = std::max<int64_t>(
                    start_ns,
                    std::chrono::nanoseconds(std::chrono::steady_clock::now() - before).count());
            }
            // Denser at first, where the moments before and just after the fork lie.
            Ends swept;
            for (int64_t i = 0; i < TRIALS; ++i) {
                trial(2 * start_ns * i * i / (TRIALS * TRIALS), true, swept);
            }
            std::printf(
                "%d trials over %lld us: %d children not started, %d killed, %d never "
                "ran, %d ran on\n",
                TRIALS, static_cast<long long>(2 * start_ns / 1000),
                TRIALS - swept.children_killed - swept.children_not_run - swept.children_ran_on,
                swept.children_killed, swept.children_not_run, swept.children_ran_on);
            std::fflush(stdout);  // the forked child ends by _exit
            if (swept.parents_killed != TRIALS || swept.children_ran_on != 0 || swept.other != 0) {
                return fails("children that ran on", std::to_string(swept.children_ran_on));
            }
            // Killed once the start returned: the child runs its program, and is killed with
            // the parent; or, when it need not die with it, runs on (what the sweep looks for).
            Ends after;
            trial(AFTER_THE_START, true, after);
            if (after.parents_killed != 1 || after.children_killed != 1) {
                return fails("a child started", "not killed with its parent");
            }
            Ends outliving;
            trial(AFTER_THE_START, false, outliving);
            if (outliving.parents_killed != 1 || outliving.children_ran_on != 1) {
                return fails("a child that need not die with its parent", "did not run on");
            }
            return 0;
        },
        120s);
    EXPECT_EQ(status, 0);
}

// A program may start with its standard streams closed: the runner's pipes may then take their
// numbers, and the child still gets its own streams, and nothing else on 0, 1 and 2.
TEST(Process, ChildGetsItsStreamsWhenThisProcessHasNone) {
    const struct {
        std::vector<int> closed;
        std::optional<std::string> input;
        ProcessSetup::Errors errors;
        const char* output;
    } cases[] = {
        {{0}, "in\n", ProcessSetup::Errors::CAPTURE, "in\n"},
        {{0}, std::nullopt, ProcessSetup::Errors::CAPTURE, ""},  // /dev/null takes 0 itself
        {{1}, "in\n", ProcessSetup::Errors::CAPTURE, "in\n"},
        {{0, 1, 2}, "in\n", ProcessSetup::Errors::CAPTURE, "in\n"},
        {{0, 1, 2}, std::nullopt, ProcessSetup::Errors::MERGE, "err\n"},
        {{1, 2}, "in\n", ProcessSetup::Errors::MERGE, "in\nerr\n"},
    };
    for (const auto& c : cases) {
        int status = in_forked_child([&c] {
            for (int fd : c.closed) {
                close(fd);
            }
            ProcessSetup setup = shell("cat; echo err >&2");
            setup.input = c.input;
            setup.errors = c.errors;
            ProcessResult r = process_run(setup);
            bool errors_right = c.errors == ProcessSetup::Errors::MERGE || r.errors == "err\n";
            // Nothing to say it on, with standard error closed: the status tells.
            return r.succeeded() && r.output == c.output && errors_right ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "closed: " << testing::PrintToString(c.closed) << ", input "
                             << c.input.value_or("none");
    }
}

// A name without '/' is looked for in each directory of PATH in turn: a file that is not
// there or may not be run is passed over, one that is no program ends the search; if none
// runs, the start error says why.
TEST(Process, SearchesPathAsTheShellDoes) {
    char pattern[] = "/tmp/zalo-process-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string denied = root + "/denied", runs = root + "/runs", junk = root + "/junk";
    for (const std::string& directory : {denied, runs, junk}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    }
    auto write_file = [](const std::string& path, const char* text, mode_t mode) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text, f);
        std::fclose(f);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    write_file(denied + "/zalo-prog", "#!/bin/sh\necho denied\n", 0644);
    write_file(runs + "/zalo-prog", "#!/bin/sh\necho runs\n", 0755);
    write_file(junk + "/zalo-prog",
               "\x7f"
               "ELF not really\n",
               0755);
    const std::string missing = root + "/missing";
    const struct {
        std::string path;
        std::string name;
        int start_error;
        const char* output;
    } cases[] = {
        {denied + ":" + runs, "zalo-prog", 0, "runs\n"},
        {missing + ":" + runs, "zalo-prog", 0, "runs\n"},
        {runs + "/zalo-prog:" + runs, "zalo-prog", 0, "runs\n"},  // not a directory
        {denied, "zalo-prog", EACCES, ""},
        {denied + ":" + missing, "zalo-prog", EACCES, ""},
        {missing, "zalo-prog", ENOENT, ""},
        {junk + ":" + runs, "zalo-prog", ENOEXEC, ""},
        {missing, runs + "/zalo-prog", 0, "runs\n"},  // a path is not searched
        {":" + missing, "zalo-prog", 0, "runs\n"},    // the working directory: runs/
        {runs, "", ENOENT, ""},
    };
    for (const auto& c : cases) {
        int status = in_forked_child([&] {
            setenv("PATH", c.path.c_str(), 1);
            ProcessSetup setup;
            setup.argv = {c.name};
            setup.directory = runs;
            ProcessResult r = process_run(setup);
            if (r.start_error != c.start_error) {
                return fails("start error", process_describe(r));
            }
            return r.output == c.output ? 0 : fails("output", r.output);
        });
        EXPECT_EQ(status, 0) << "PATH=" << c.path << ", " << c.name;
    }
    std::filesystem::remove_all(root);
}

TEST(Process, EndedTellsWithoutReaping) {
    Process child(shell("exec sleep 30"));
    ASSERT_GT(child.pid(), 0);
    EXPECT_FALSE(process_ended(child.pid())) << "it runs";
    kill(child.pid(), SIGKILL);
    wait_until_ended(child.pid());
    EXPECT_TRUE(process_ended(child.pid()));
    EXPECT_TRUE(process_ended(child.pid())) << "asking again: it is still there to be reaped";
    EXPECT_EQ(process_describe(child.finish()), "killed by signal 9 (Killed)")
        << "process_ended reaped it";
    EXPECT_TRUE(process_ended(getpid())) << "not a child of this process";
}

}  // namespace
