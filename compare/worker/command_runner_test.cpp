// The command runner, run for real: what it reports of commands that exit, crash, leave
// processes running, run past their limit, cannot start, write output and errors, read their
// input or the terminal; and that a runner killed mid-run leaves nothing of its command behind.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "compare/worker/command_report.h"
#include "compare/worker/command_runner.h"
#include "process/process.h"
#include "testing/process_testing.h"
#include "testing/temp_dir.h"

namespace {

const std::string RUNNER = RUNNER_FILE;

// The runner's lines for `options` and then `command` (the file to run first).
std::vector<RunnerLine> run(const std::vector<std::string>& options,
                            const std::vector<std::string>& command, std::string& error) {
    ProcessSetup setup;
    setup.argv = {RUNNER};
    setup.argv.insert(setup.argv.end(), options.begin(), options.end());
    setup.argv.push_back("--");
    setup.argv.insert(setup.argv.end(), command.begin(), command.end());
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::minutes(2);
    ProcessResult result = process_run(setup);
    if (!result.succeeded()) {
        error = process_describe(result) + ": " + result.errors;
        return {};
    }
    Result<std::vector<RunnerLine>> lines = runner_report_read(result.output);
    if (!lines) {
        error = lines.message() + ": " + result.output;
        return {};
    }
    return *lines;
}

unsigned long long fnv(const std::string& bytes) {
    unsigned long long hash = OUTPUT_HASH_START;
    for (char c : bytes) {
        hash = output_hash_step(hash, static_cast<unsigned char>(c));
    }
    return hash;
}

TEST(CommandRunner, ReportsWhatTheCommandAndEveryProcessOfItDid) {
    TempDir dir;
    std::string input = dir.write("input", "hello\n");
    constexpr int NONE = -1;
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> command;
        int exit_code;  // NONE: killed by `signal`
        int signal;
        bool timed_out;
        int start_error;
        uint64_t left_running;
        uint64_t reaped;
        double min_all_ended_ms;  // the processes it left are waited for
        double max_wall_ms;
        // The limit may land before the command has started all of them: `reaped` is the most.
        bool reaped_at_most = false;
    } cases[] = {
        {"an exit status", {}, {"/bin/sh", "sh", "-c", "exit 3"}, 3, 0, false, 0, 0, 1, 0, 60e3},
        {"a crash",
         {},
         {"/bin/sh", "sh", "-c", "kill -SEGV $$"},
         NONE,
         SIGSEGV,
         false,
         0,
         0,
         1,
         0,
         60e3},
        {"a process left running",
         {},
         {"/bin/sh", "sh", "-c", "sleep 0.5 & exit 0"},
         0,
         0,
         false,
         0,
         1,
         2,
         500,
         60e3},
        {"a time limit",
         {"--timeout-ms", "300"},
         {"/bin/sleep", "sleep", "60"},
         NONE,
         SIGKILL,
         true,
         0,
         0,
         1,
         0,
         30e3},
        // Its processes are being killed as the command's own is reaped: none is left running.
        {"a limit on the command and its processes",
         {"--timeout-ms", "300"},
         {"/bin/sh", "sh", "-c", "sleep 60 & sleep 60; exit 0"},
         NONE,
         SIGKILL,
         true,
         0,
         0,
         3,
         0,
         30e3,
         true},
        {"a limit on what it left",
         {"--timeout-ms", "300"},
         {"/bin/sh", "sh", "-c", "sleep 60 & exit 0"},
         0,
         0,
         true,
         0,
         1,
         2,
         300,
         30e3},
        {"a file that cannot run",
         {},
         {"/nonexistent/x", "x"},
         127,
         0,
         false,
         ENOENT,
         0,
         1,
         0,
         60e3},
        {"its standard input",
         {"--stdin", input},
         {"/bin/sh", "sh", "-c", "read line && test \"$line\" = hello"},
         0,
         0,
         false,
         0,
         0,
         1,
         0,
         60e3},
        {"no standard input given",
         {},
         {"/bin/sh", "sh", "-c", "! read line"},
         0,
         0,
         false,
         0,
         0,
         1,
         0,
         60e3},
    };
    for (const auto& c : cases) {
        std::string error;
        std::vector<RunnerLine> lines = run(c.options, c.command, error);
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << error;
        const RunnerLine& r = lines[0];
        const CommandFigures& f = *r.figures.command;
        EXPECT_EQ(r.test, RUNNER_RUN_TEST) << c.what;
        EXPECT_EQ(r.start_error, c.start_error) << c.what;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.what;
        EXPECT_TRUE(r.ended) << c.what;
        if (c.exit_code == NONE) {
            EXPECT_TRUE(WIFSIGNALED(f.status) && WTERMSIG(f.status) == c.signal)
                << c.what << ": " << process_describe_status(f.status);
        } else {
            EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == c.exit_code)
                << c.what << ": " << process_describe_status(f.status);
        }
        EXPECT_EQ(f.left_running, c.left_running) << c.what << ": " << f.left_names;
        if (c.reaped_at_most) {
            EXPECT_GE(f.reaped, 1u) << c.what;
            EXPECT_LE(f.reaped, c.reaped) << c.what;
        } else {
            EXPECT_EQ(f.reaped, c.reaped) << c.what;
        }
        EXPECT_GE(static_cast<double>(f.all_ended_ns) / 1e6, c.min_all_ended_ms) << c.what;
        EXPECT_GE(f.all_ended_ns, f.wall_ns) << c.what;
        EXPECT_LT(static_cast<double>(f.wall_ns) / 1e6, c.max_wall_ms) << c.what;
        EXPECT_EQ(r.figures.round_ns, std::vector<uint64_t>{f.wall_ns}) << c.what;
    }
}

// Every process's CPU time and faults are summed, and the largest peak is a process's own:
// a child that touches 64 MiB and spins shows in the figures, its parent's small peak does not
// hide it.
TEST(CommandRunner, CountsTheCpuTimeAndMemoryOfEveryProcess) {
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    std::string error;
    std::vector<RunnerLine> lines =
        run({"--start-up"},
            {"/bin/sh", "sh", "-c",
             "python3 -c 'b = bytearray(64 << 20)\nimport time\nt = time.process_time()\n"
             "while time.process_time() - t < 0.2: pass' ; exit 0"},
            error);
    ASSERT_EQ(lines.size(), 2u) << error;
    const TestFigures& run_figures = lines[0].figures;
    const CommandFigures& f = *run_figures.command;
    EXPECT_GE(run_figures.peak_rss_kb, 64u * 1024) << "the child's peak";
    EXPECT_GE(f.user_ns + f.system_ns, 200000000u) << "the child's CPU time";
    EXPECT_GE(run_figures.resources.minor_faults, 64u * 1024 / 4 / 2) << "its pages";
    EXPECT_GT(f.floor_rss_kb, 0u);
    // The start-up: the runner itself doing nothing, a small fraction of the command.
    EXPECT_EQ(lines[1].test, RUNNER_START_UP_TEST);
    const TestFigures& nothing = lines[1].figures;
    EXPECT_TRUE(WIFEXITED(nothing.command->status) && WEXITSTATUS(nothing.command->status) == 0);
    EXPECT_LT(nothing.peak_rss_kb, run_figures.peak_rss_kb / 8);
    EXPECT_LT(nothing.command->wall_ns, f.wall_ns);
}

// Standard output is hashed as it streams only when asked (else it goes to /dev/null), and of
// standard error the count and the last bytes are kept.
TEST(CommandRunner, HashesTheOutputAndKeepsTheEndOfTheErrors) {
    const std::string script =
        "printf abc; head -c 5000 /dev/zero | tr '\\0' x >&2; echo last words >&2";
    for (bool hashed : {true, false}) {
        std::string error;
        std::vector<RunnerLine> lines =
            run(hashed ? std::vector<std::string>{"--hash-output"} : std::vector<std::string>{},
                {"/bin/sh", "sh", "-c", script}, error);
        ASSERT_EQ(lines.size(), 1u) << error;
        const CommandFigures& f = *lines[0].figures.command;
        EXPECT_EQ(*f.stdout_bytes, hashed ? 3u : 0u);
        EXPECT_EQ(*f.stdout_hash, hashed ? fnv("abc") : fnv(""));
        EXPECT_EQ(f.stderr_bytes, 5000u + 11);
        ASSERT_EQ(f.stderr_tail.size(), STDERR_TAIL_BYTES);
        EXPECT_EQ(f.stderr_tail, std::string(STDERR_TAIL_BYTES - 11, 'x') + "last words\n");
    }
}

// The command has no controlling terminal, even when the runner has one: a program that opens
// /dev/tty to ask something fails at once instead of waiting for a key.
TEST(CommandRunner, TheCommandHasNoTerminal) {
    PtyChild child([] {
        execl(RUNNER.c_str(), RUNNER.c_str(), "--", "/bin/sh", "sh", "-c",
              "exec 3</dev/tty && echo opened", static_cast<char*>(nullptr));
        return 126;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.read_until("stderr_tail_hex=", std::chrono::minutes(1))) << child.output;
    child.read_until("\n", std::chrono::seconds(30));
    ASSERT_EQ(wait_child(child.pid, std::chrono::minutes(1)), 0) << child.output;
    size_t at = child.output.find(" status=");
    ASSERT_NE(at, std::string::npos) << child.output;
    int status = std::atoi(child.output.c_str() + at + 8);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output;
}

// A runner killed mid-run (as its parent's death or an interruption kills it) takes its command
// and every process the command left with it.
TEST(CommandRunner, KilledItLeavesNothingOfTheCommandBehind) {
    TempDir dir;
    std::string pids = dir.at("pids");
    ProcessSetup setup;
    setup.argv = {
        RUNNER, "--", "/bin/sh",
        "sh",   "-c", "sleep 300 & echo $! > \"$0\"; (sleep 300 & echo $! >> \"$0\"; wait) & wait",
        pids};
    setup.errors = ProcessSetup::Errors::CAPTURE;
    Process runner(setup);
    ASSERT_GT(runner.pid(), 0);
    // Both sleeps started: their pids are in the file.
    std::vector<pid_t> started;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         started.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        started.clear();
        std::ifstream in(pids);
        for (pid_t pid = 0; in >> pid;) {
            started.push_back(pid);
        }
    }
    ASSERT_EQ(started.size(), 2u);
    kill(runner.pid(), SIGKILL);
    ProcessResult ended = runner.finish();
    EXPECT_TRUE(WIFSIGNALED(ended.status));
    for (pid_t pid : started) {
        bool gone = false;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             !gone && std::chrono::steady_clock::now() < deadline;) {
            // Gone, or a zombie that its new parent has yet to reap.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            size_t end = text.rfind(')');
            gone = end == std::string::npos || text.compare(end + 2, 1, "Z") == 0;
            if (!gone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_TRUE(gone) << "pid " << pid << " still runs";
        if (!gone) {
            kill(pid, SIGKILL);
        }
    }
}

TEST(CommandRunner, RefusesArgumentsItDoesNotKnow) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--frobnicate", "--", "/bin/true", "true"},
          std::vector<std::string>{"--timeout-ms", "-5", "--", "/bin/true", "true"},
          std::vector<std::string>{"--timeout-ms", "5x", "--", "/bin/true", "true"},
          std::vector<std::string>{"--", "/bin/true"}, std::vector<std::string>{}}) {
        ProcessSetup setup;
        setup.argv = {RUNNER};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.errors = ProcessSetup::Errors::CAPTURE;
        ProcessResult result = process_run(setup);
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 2)
            << process_describe(result);
        EXPECT_TRUE(result.output.empty());
        EXPECT_NE(result.errors.find("usage"), std::string::npos) << result.errors;
    }
}

}  // namespace
