// The real benchmark program over a C library heap that refuses requests part-way.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <regex>
#include <sstream>

#include "bench/notice_testing.h"
#include "bench/workload.h"
#include "testing/stream_testing.h"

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

// The report on standard output, complete and in its layout whatever the heaps did.
void expect_complete_report(const std::string& out, bool realloc_errors) {
    EXPECT_TRUE(out.starts_with("Malloc test 400000 iterations 1024 objects\n\n"));
    size_t heading = out.find("\nRealloc test (increasing blocks), same conditions\n\n");
    ASSERT_NE(heading, std::string::npos);
    std::string malloc_part = out.substr(0, heading);
    std::string realloc_part = out.substr(heading);
    EXPECT_EQ(count_of(malloc_part, "error\n"), 0) << "the malloc test prints no message";
    if (realloc_errors) {
        EXPECT_GT(count_of(realloc_part, "error\n"), 0) << "refused mallocs are reported";
    }
    std::regex round_line(
        R"(round \d libc time: +\d+ zalo time: +\d+ improve: +(-?\d+|--)% use: (\d+|--)%\n)");
    for (const std::string* part : {&malloc_part, &realloc_part}) {
        EXPECT_EQ(std::distance(std::sregex_iterator(part->begin(), part->end(), round_line),
                                std::sregex_iterator()),
                  7);
    }
    EXPECT_TRUE(out.ends_with("\npress a key\n"));
}

struct Refused {
    uint64_t libc;
    uint64_t pool;
};

// The notices on standard error, by test. Anything else there fails the test.
std::map<std::string, Refused> notices_of(const std::string& err) {
    static const std::regex notice(
        R"(zalo_bench: (malloc|realloc) test: the C library refused (\d+) requests, )"
        R"(the allocator (\d+); the test's figures are not comparable)");
    std::map<std::string, Refused> notices;
    std::istringstream in(without_lost_time_notices(err));
    std::string previous;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, notice)) << line;
        if (m.empty()) {
            continue;
        }
        EXPECT_EQ(notices.count(m[1]), 0u) << "one line per test";
        EXPECT_FALSE(previous == "realloc" && m[1] == "malloc") << "in the order of the tests";
        previous = m[1];
        notices[m[1]] = {std::stoull(m[2]), std::stoull(m[3])};
    }
    EXPECT_TRUE(err.empty() || err.back() == '\n');
    return notices;
}

// Expected counts: exactly these, or SOME for more than none.
constexpr int64_t SOME = -1;
struct Expected {
    int64_t libc;
    int64_t pool;
};

void expect_count(uint64_t count, int64_t expected, const char* what) {
    if (expected == SOME) {
        EXPECT_GT(count, 0u) << what;
    } else {
        EXPECT_EQ(count, static_cast<uint64_t>(expected)) << what;
    }
}

TEST(ProgramOnAFailingHeap, PrintsEveryLineAndNamesEachTestsRefusals) {
    // The malloc test makes 2,800,000 malloc calls, and the allocator some 2800 callocs in
    // all. "PASS:REFUSE": let PASS calls through, then refuse REFUSE of them.
    const struct {
        const char* schedule;
        bool realloc_errors;  // must the realloc test print "error" lines?
        bool malloc_notice, realloc_notice;
        Expected expected_malloc, expected_realloc;
    } cases[] = {
        // Round 1's calls 100,001 to 105,000 draw no size 0 (checked below): all count.
        {"malloc:100000:5000", false, true, false, {5000, 0}, {}},
        // Only realloc refused, and never to size 0.
        {"realloc:1000:500", false, false, true, {}, {500, 0}},
        // Fifty fresh blocks refused within the malloc test.
        {"calloc:20:50", false, true, false, {0, 50}, {}},
        {"malloc:2799000:5000,realloc:1000:500", true, true, true, {SOME, 0}, {SOME, 0}},
        {"malloc:0:100000", false, true, false, {SOME, 0}, {}},
        {"calloc:100:all", false, true, true, {0, SOME}, {0, SOME}},
        {"calloc:150:all,malloc:1500000:1400000", true, true, true, {SOME, SOME}, {SOME, SOME}},
    };

    rand_seed(0);
    for (uint32_t i = 0; i < 106'000; ++i) {
        rand_slot();
        uint32_t size = rand_size();
        // A few calls before the phase (start-up, the output buffer) shift the window.
        ASSERT_FALSE(i >= 99'000 && size == 0) << "iteration " << i << " draws size 0";
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule);
        StreamsRun run = run_with_streams(
            PROGRAM, {"LD_PRELOAD=" + FAILING_HEAP, std::string("FAILING_HEAP=") + c.schedule});
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << "the report was written: " << run.err;
        expect_complete_report(run.out, c.realloc_errors);

        std::map<std::string, Refused> notices = notices_of(run.err);
        EXPECT_EQ(notices.count("malloc"), c.malloc_notice ? 1u : 0u) << run.err;
        EXPECT_EQ(notices.count("realloc"), c.realloc_notice ? 1u : 0u) << run.err;
        const struct {
            const char* test;
            Expected expected;
        } tests[] = {{"malloc", c.expected_malloc}, {"realloc", c.expected_realloc}};
        for (const auto& t : tests) {
            if (notices.count(t.test) != 0) {
                SCOPED_TRACE(t.test);
                expect_count(notices[t.test].libc, t.expected.libc, "refused by the C library");
                expect_count(notices[t.test].pool, t.expected.pool, "refused to the allocator");
            }
        }
    }
}

// The case people meet: a limit on the address space (ulimit -v) that the allocator's
// fresh blocks reach in the realloc test.
TEST(ProgramUnderAnAddressSpaceLimit, NamesTheRefusalsOfTheTestThatMetIt) {
    StreamsRun run = run_with_streams(PROGRAM, {}, [] {
        rlimit limit{600'000 * 1024ul, 600'000 * 1024ul};
        setrlimit(RLIMIT_AS, &limit);
    });
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    expect_complete_report(run.out, false);
    std::map<std::string, Refused> notices = notices_of(run.err);
    EXPECT_EQ(notices.count("malloc"), 0u) << "the malloc test fits: " << run.err;
    ASSERT_EQ(notices.count("realloc"), 1u) << run.err;
    EXPECT_GT(notices["realloc"].pool, 0u);
}

}  // namespace
