// The real benchmark program, run as a user runs it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "testing/process_testing.h"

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

// Seven round lines from lines[first], with the given use column.
void expect_rounds(const std::vector<std::string>& lines, size_t first, const int (&uses)[7]) {
    for (int round = 1; round <= 7; ++round) {
        const std::string& line = lines[first + static_cast<size_t>(round) - 1];
        EXPECT_TRUE(std::regex_match(line, std::regex(round_pattern(round, uses[round - 1]))))
            << line;
    }
}

TEST(Program, PrintsTheReportAndEndsWithoutATerminal) {
    ProgramRun run = run_without_terminal(PROGRAM);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);

    std::vector<std::string> lines = lines_of(run.output);
    const int malloc_uses[] = {74, 74, 75, 75, 75, 75, 75};
    const int realloc_uses[] = {71, 68, 66, 64, 62, 61, 60};
    ASSERT_EQ(lines.size(), 2u + 7u + 3u + 7u + 2u) << run.output;
    EXPECT_EQ(lines[0], "Malloc test 400000 iterations 1024 objects");
    EXPECT_EQ(lines[1], "");
    expect_rounds(lines, 2, malloc_uses);
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "Realloc test (increasing blocks), same conditions");
    EXPECT_EQ(lines[11], "");
    expect_rounds(lines, 12, realloc_uses);
    EXPECT_EQ(lines[19], "");
    EXPECT_EQ(lines[20], "press a key");
    EXPECT_EQ(run.output.back(), '\n');
}

TEST(Program, ShowsThePromptThenWaitsForAKeyOnItsTerminal) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Standard output is a pipe, as in `zalo_bench | tee`: the prompt must still be
    // flushed before the wait on the terminal.
    PtyChild child([&] {
        dup2(out[1], 1);
        execl(PROGRAM.c_str(), PROGRAM.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    close(out[1]);
    ASSERT_TRUE(child.settings_become(in_key_wait, 120s)) << "the program never waited";
    EXPECT_EQ(wait_child(child.pid, 200ms), -1) << "the program ended without a key";

    std::string report;
    pollfd ready{out[0], POLLIN, 0};
    char buffer[4096];
    while (report.find("press a key\n") == std::string::npos && poll(&ready, 1, 1000) > 0) {
        ssize_t got = read(out[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        report.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_NE(report.find("round 7"), std::string::npos) << report;
    EXPECT_NE(report.find("\npress a key\n"), std::string::npos) << report;

    child.type(" ");
    int status = wait_child(child.pid, 10s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(in_key_wait(child.settings())) << "the terminal was left without echo";
    close(out[0]);
}

}  // namespace
