// The real benchmark program, run as a user runs it.
#include <gtest/gtest.h>

#include <cstring>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/notice_testing.h"
#include "bench/workload_reference.h"
#include "testing/process_testing.h"
#include "testing/stream_testing.h"

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = ZALO_BENCH;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A round line in its exact layout; the times and the improvement vary from run to run.
std::string round_pattern(int round, int use) {
    return "round " + std::to_string(round) +
           R"( libc time: [ \d]{5}\d zalo time: [ \d]{5}\d improve: ( {0,4}-?\d+|   --)% use: )" +
           std::to_string(use) + "%";
}

// Seven round lines from lines[first], with the use column of test `test`.
void expect_rounds(const std::vector<std::string>& lines, size_t first, size_t test) {
    for (int round = 1; round <= ROUNDS; ++round) {
        const std::string& line = lines[first + static_cast<size_t>(round) - 1];
        int use = WORKLOAD_TEST_REFERENCES[test].uses[round - 1];
        EXPECT_TRUE(std::regex_match(line, std::regex(round_pattern(round, use)))) << line;
    }
}

// The whole report, exactly: the times and improvements vary, the rest does not.
void expect_report(const std::string& report) {
    std::vector<std::string> lines = lines_of(report);
    ASSERT_EQ(lines.size(), 2u + 7u + 3u + 7u + 2u) << report;
    EXPECT_EQ(lines[0], "Malloc test 400000 iterations 1024 objects");
    EXPECT_EQ(lines[1], "");
    expect_rounds(lines, 2, 0);
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "Realloc test (increasing blocks), same conditions");
    EXPECT_EQ(lines[11], "");
    expect_rounds(lines, 12, 1);
    EXPECT_EQ(lines[19], "");
    EXPECT_EQ(lines[20], "press a key");
    EXPECT_EQ(report.back(), '\n');
}

TEST(Program, PrintsTheReportAndEndsWithoutATerminal) {
    StreamsRun run = run_with_streams(PROGRAM);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    expect_report(run.out);
    EXPECT_EQ(without_lost_time_notices(run.err), "")
        << "a heap that refused nothing gives no notice";
}

TEST(Program, WithStandardOutputElsewhereShowsThePromptOnItsTerminalAndWaits) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Standard output is a pipe, as in `zalo_bench | tee`: the report goes there, and the
    // prompt to the terminal too, so the user sees what is awaited.
    PtyChild child([&] {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(PROGRAM.c_str(), PROGRAM.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    close(out[1]);
    const termios before = fresh_terminal_settings();
    // Typed while the rounds run: a whole line and the start of another, for the shell.
    child.type("abc\rde");
    ASSERT_TRUE(child.settings_become(in_key_wait, 120s)) << "the program never waited";
    EXPECT_EQ(wait_child(child.pid, 300ms), -1) << "the program ended without a key";
    ASSERT_TRUE(child.read_until("press a key\r\n", 120s)) << child.output;
    // Standard error is the terminal too: a busy machine's lost-time notices are set aside.
    EXPECT_EQ(without_lost_time_notices(child.output, "\r\n"), "abc\r\ndepress a key\r\n")
        << "only the echo, the prompt and lost-time notices: " << child.output;

    // The report, its last line included, has reached the pipe before the wait: its reader
    // shows the prompt too.
    std::string report = read_lines(out[0], 21, 120s);
    EXPECT_TRUE(report.ends_with("\npress a key\n")) << report;

    child.type(" ");
    int status = wait_child(child.pid, 120s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_settings(child.settings(), before));
    EXPECT_EQ(pending_input(child.slave), "") << "keys typed before the wait reach the shell";
    expect_report(report + read_to_end(out[0]));
    close(out[0]);
}

// With standard output the terminal, as a user runs it: the whole report, the prompt last
// and once, is on the terminal before the wait begins; one key ends it.
TEST(Program, OnTheTerminalShowsTheReportAndOnePromptBeforeTheWait) {
    PtyChild child([&] {
        execl(PROGRAM.c_str(), PROGRAM.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    const termios before = fresh_terminal_settings();
    ASSERT_TRUE(child.settings_become(in_key_wait, 120s)) << "the program never waited";
    // What the terminal shows by the time the wait has its settings (read on for a moment, for
    // output on its way).
    child.read_until("never shown", 200ms);
    std::string screen = child.output;
    for (size_t at; (at = screen.find("\r\n")) != std::string::npos;) {
        screen.replace(at, 2, "\n");
    }
    // Standard error shares the terminal: a busy machine's lost-time notices are set aside.
    expect_report(without_lost_time_notices(screen));
    child.type("k");
    int status = wait_child(child.pid, 120s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_settings(child.settings(), before));
    EXPECT_EQ(child.output.find("press a key"), child.output.rfind("press a key"))
        << "the prompt shown twice";
}

TEST(Program, AReportThatCannotBeWrittenEndsTheProgramAtOnce) {
    const std::string no_space =
        std::string("zalo_bench: cannot write the report: ") + std::strerror(ENOSPC) + "\n";
    const std::string broken_pipe =
        std::string("zalo_bench: cannot write the report: ") + std::strerror(EPIPE) + "\n";
    const struct {
        const char* name;
        bool to_full_disk;  // standard output /dev/full, else a pipe closed after 3 lines
        bool ignore_sigpipe;
        int exit_status;  // -1: ends by SIGPIPE
        const std::string& error;
    } cases[] = {
        {"full disk", true, false, 1, no_space},
        {"reader gone, SIGPIPE ignored", false, true, 1, broken_pipe},
        {"reader gone, SIGPIPE by default", false, false, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        // A terminal is present, so a run that goes on would wait for a key there.
        PtyChild child([&] {
            int target = c.to_full_disk ? open("/dev/full", O_WRONLY) : out[1];
            dup2(target, 1);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1]}) {
                close(fd);  // the program holds no read end: the reader alone decides
            }
            signal(SIGPIPE, c.ignore_sigpipe ? SIG_IGN : SIG_DFL);
            execl(PROGRAM.c_str(), PROGRAM.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        const termios before = fresh_terminal_settings();
        close(out[1]);
        close(err[1]);
        if (!c.to_full_disk) {
            EXPECT_EQ(lines_of(read_lines(out[0], 3)).size(), 3u);
        }
        close(out[0]);
        int status = wait_child(child.pid, 120s);
        ASSERT_NE(status, -1) << "the program went on after its output failed";
        if (c.exit_status >= 0) {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), SIGPIPE);
        }
        // A busy machine's lost-time notices may come before the failure's line.
        EXPECT_EQ(without_lost_time_notices(read_to_end(err[0])), c.error);
        close(err[0]);
        EXPECT_TRUE(same_settings(child.settings(), before));
        EXPECT_FALSE(child.read_until("press a key", 100ms)) << "a prompt for a broken report";
    }
}

// A round stopped (SIGSTOP, as by Ctrl+Z) and continued later is named on standard error as
// one whose times are not comparable; the report itself is as ever, and the exit status 0.
TEST(Program, AStoppedRoundIsNamedOnStandardError) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {null_fd, out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        execl(PROGRAM.c_str(), PROGRAM.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // Once the first realloc round's line is out, round 2's C library phase runs, for some
    // hundreds of milliseconds: the stop falls into it, or into a later phase.
    std::string report = read_lines(out[0], 13);
    ASSERT_TRUE(report.ends_with("use: 71%\n")) << report;
    std::this_thread::sleep_for(50ms);
    constexpr int STOPPED_MS = 1500;
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(STOPPED_MS));
    kill(pid, SIGCONT);
    report += read_to_end(out[0]);
    std::string errors = read_to_end(err[0]);
    close(out[0]);
    close(err[0]);
    int status = wait_child(pid, 120s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_report(report);

    // Every line a notice of lost time (a busy machine may take time from other phases too),
    // one of them for the stop: a later realloc round, which lasted the stop at least.
    static const std::regex notice(
        R"(zalo_bench: (malloc|realloc) test, round ([1-7]): the (C library|allocator) phase )"
        R"(had (\d+) ms of CPU time in its (\d+) ms; the round's times are not comparable )"
        R"(\(the program was stopped, or its CPU busy with other work\))");
    bool stop_named = false;
    for (const std::string& line : lines_of(errors)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, notice)) << line;
        stop_named |= m[1] == "realloc" && std::stoi(m[2]) >= 2 && std::stol(m[5]) >= STOPPED_MS &&
                      std::stol(m[4]) < std::stol(m[5]) - STOPPED_MS + 100;
    }
    EXPECT_TRUE(stop_named) << errors;
}

}  // namespace
