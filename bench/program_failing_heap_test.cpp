// The real benchmark program over a C library heap that refuses requests part-way.
#include <gtest/gtest.h>

#include <regex>

#include "testing/process_testing.h"

namespace {

const std::string PROGRAM = ZALO_BENCH;
const std::string FAILING_HEAP = FAILING_HEAP_LIBRARY;

int count_of(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ProgramOnAFailingHeap, PrintsErrorLinesAndEndsNormally) {
    // The malloc test makes 2,800,000 malloc calls; refusing from there on covers the end of
    // the malloc test and the start of the realloc test.
    ProgramRun run = run_without_terminal(
        PROGRAM,
        {"LD_PRELOAD=" + FAILING_HEAP, "FAILING_HEAP=malloc:2799000:5000,realloc:1000:500"});
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);

    size_t heading = run.output.find("Realloc test (increasing blocks), same conditions\n");
    ASSERT_NE(heading, std::string::npos) << run.output;
    std::string malloc_part = run.output.substr(0, heading);
    std::string realloc_part = run.output.substr(heading);
    EXPECT_EQ(count_of(malloc_part, "error\n"), 0) << "the malloc test prints no message";
    EXPECT_GT(count_of(realloc_part, "error\n"), 0) << "refused mallocs must be reported";
    std::regex round_line(
        R"(round \d libc time: +\d+ zalo time: +\d+ improve: +(-?\d+|--)% use: \d+%\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(run.output.begin(), run.output.end(), round_line),
                            std::sregex_iterator()),
              14);
    EXPECT_EQ(count_of(run.output, "round 7 "), 2);
    EXPECT_TRUE(run.output.ends_with("\npress a key\n"));
}

}  // namespace
