#include "process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
#ifndef ZALO_VALGRIND
    EXPECT_EQ(r.start_error, ENOENT);
    EXPECT_EQ(process_describe(r), "could not start: No such file or directory");
    missing.argv = {"true"};
    missing.executable = "/nonexistent/true";  // taken as it stands, not searched
    EXPECT_EQ(process_run(missing).start_error, ENOENT);
#else
    // Under memcheck posix_spawn becomes fork and exec, whose failure only the exit status
    // can tell.
    EXPECT_EQ(process_describe(r), "exit status 127");
#endif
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
    ProcessSetup setup = shell("echo started; exec sleep 30");
    setup.timeout = 200ms;
    ProcessResult r = process_run(setup);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.succeeded());
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_EQ(process_describe(r), "timed out and was killed");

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
    pid_t pid = fork();
    if (pid == 0) {
        usleep(300'000);
        _exit(7);
    }
    EXPECT_FALSE(process_wait(pid, 0ms).has_value()) << "still running";
    std::optional<int> status = process_wait(pid, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
}

// In a process of its own, since the handlers stay: a SIGINT kills the running child, no
// further child starts, and the process then ends by SIGINT.
TEST(Process, InterruptionEndsTheChildrenAndThenTheProcess) {
    pid_t pid = fork();
    if (pid == 0) {
        process_catch_interruptions();
        std::thread interrupter([] {
            usleep(200'000);
            kill(getpid(), SIGINT);
        });
        ProcessResult r = process_run(shell("exec sleep 30"));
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
    std::optional<int> status = process_wait(pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(WIFEXITED(*status)) << "exit status " << WEXITSTATUS(*status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
}

}  // namespace
