// A program that misuses a pool payload is caught by the build's memory checker:
// AddressSanitizer in the sanitizer build, memcheck in the memcheck build.
#include <gtest/gtest.h>

#include "testing/process_testing.h"

namespace {

const std::string PROBE = MISUSE_PROBE;
const std::string VALGRIND = MISUSE_VALGRIND;  // empty: the probe carries AddressSanitizer

ProgramRun run_probe(const std::string& mode) {
    if (VALGRIND.empty()) {
        return run_program({PROBE, mode}, {}, true);
    }
    return run_program({VALGRIND, "-q", "--error-exitcode=99", PROBE, mode}, {}, true);
}

TEST(Misuse, EachMisuseIsReported) {
    const struct {
        const char* mode;
        const char* asan_report;
        const char* memcheck_report;
    } cases[] = {
        {"read-after-release", "READ of size 1", "Invalid read of size 1"},
        {"write-past-request", "WRITE of size 1", "Invalid write of size 1"},
        {"read-unrequested-capacity", "READ of size 1", "Invalid read of size 1"},
        {"read-after-move", "READ of size 1", "Invalid read of size 1"},
        {"write-past-shrink", "WRITE of size 1", "Invalid write of size 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ProgramRun run = run_probe(c.mode);
        if (VALGRIND.empty()) {
            // AddressSanitizer stops the program at the misuse.
            EXPECT_EQ(run.output.find("unnoticed"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("AddressSanitizer: use-after-poison"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find(c.asan_report), std::string::npos) << run.output;
            EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        } else {
            // memcheck reports the misuse, lets the program go on, and fails it at the end.
            EXPECT_NE(run.output.find(c.memcheck_report), std::string::npos) << run.output;
            ASSERT_TRUE(WIFEXITED(run.status));
            EXPECT_EQ(WEXITSTATUS(run.status), 99);
        }
    }
}

TEST(Misuse, AllowedUseIsNotReported) {
    ProgramRun run = run_probe("clean");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_EQ(run.output, "");
}

}  // namespace
