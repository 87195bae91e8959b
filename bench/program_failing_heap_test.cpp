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

TEST(ProgramOnAFailingHeap, PrintsEveryLineAndEndsNormally) {
    // The malloc test makes 2,800,000 malloc calls, and the allocator about 200 callocs in
    // all. "PASS:REFUSE": let PASS calls through, then refuse REFUSE of them.
    const struct {
        const char* schedule;
        bool realloc_errors;  // must the realloc test print "error" lines?
    } cases[] = {
        {"malloc:2799000:5000,realloc:1000:500", true},   // end of one test, start of the next
        {"malloc:0:100000", false},                       // from the first call on
        {"calloc:100:all", false},                        // the allocator runs dry
        {"calloc:20:50", false},                          // and recovers
        {"calloc:150:all,malloc:1500000:1400000", true},  // both sides at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule);
        ProgramRun run = run_without_terminal(
            PROGRAM, {"LD_PRELOAD=" + FAILING_HEAP, std::string("FAILING_HEAP=") + c.schedule});
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 0);

        EXPECT_TRUE(run.output.starts_with("Malloc test 400000 iterations 1024 objects\n\n"));
        size_t heading = run.output.find("\nRealloc test (increasing blocks), same conditions\n\n");
        ASSERT_NE(heading, std::string::npos);
        std::string malloc_part = run.output.substr(0, heading);
        std::string realloc_part = run.output.substr(heading);
        EXPECT_EQ(count_of(malloc_part, "error\n"), 0) << "the malloc test prints no message";
        if (c.realloc_errors) {
            EXPECT_GT(count_of(realloc_part, "error\n"), 0) << "refused mallocs are reported";
        }
        std::regex round_line(
            R"(round \d libc time: +\d+ zalo time: +\d+ improve: +(-?\d+|--)% use: (\d+|--)%\n)");
        EXPECT_EQ(
            std::distance(std::sregex_iterator(malloc_part.begin(), malloc_part.end(), round_line),
                          std::sregex_iterator()),
            7);
        EXPECT_EQ(std::distance(
                      std::sregex_iterator(realloc_part.begin(), realloc_part.end(), round_line),
                      std::sregex_iterator()),
                  7);
        EXPECT_TRUE(run.output.ends_with("\npress a key\n"));
    }
}

}  // namespace
