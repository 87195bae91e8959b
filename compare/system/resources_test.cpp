/*
 * Checks the fault and switch counts, the resident peak and the resident sampler against memory
 * whose size the tests choose: they map fresh pages, write one byte to each, and compare what the
 * kernel reports with the pages written. Made-up statm files in a temporary directory exercise the
 * sampler's parser. The case without /proc runs in a forked child, so that its mounts stay out of
 * the test process.
 */
#include "compare/system/resources.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

namespace {

// Whether the step was done; its failure's message into `error`, for the checks that follow.
bool done(const Result<void>& step, std::string& error) {
    // The message is asked for only on a failure; a success clears what an earlier step left in
    // `error`.
    error = step ? "" : step.message();
    return step.ok();
}

const uint64_t PAGE = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// A failed reading is recorded as a test failure and then stands as all zeros, so the caller never
// dereferences a failed result.
ResourceCounts counts_now() {
    Result<ResourceCounts> read = resources_read();
    EXPECT_TRUE(read) << read.message();
    ResourceCounts c = read ? *read : ResourceCounts{};
    return c;
}

// Fresh anonymous memory in small pages, so that each page written faults once.
struct FreshPages {
    size_t bytes;
    char* memory;
    // mmap only sets the addresses aside: no page is resident until touch() writes it. A failed
    // mapping leaves `memory` null, which each test checks before touching.
    explicit FreshPages(size_t n) : bytes(n * PAGE) {
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memory = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
        if (memory != nullptr) {
            // With a huge page, one fault could bring in many small pages at once, and the fault
            // count would fall far below the number of pages written.
            madvise(memory, bytes, MADV_NOHUGEPAGE);
        }
    }
    // Unmapping hands the pages back to the kernel at once, which the resident memory tests count
    // on when they reset their pointer; memory from the C heap might stay resident after a free.
    ~FreshPages() {
        if (memory != nullptr) {
            munmap(memory, bytes);
        }
    }
    // One byte a page is enough, since the first write makes the whole page resident. Needs a
    // mapping that succeeded.
    void touch() {
        for (size_t i = 0; i < bytes; i += PAGE) {
            memory[i] = 1;
        }
    }
};

TEST(Resources, FaultsOfAPassAreTheFreshPagesItWrote) {
    const size_t pages = 2000;
    FreshPages fresh(pages);
    ASSERT_NE(fresh.memory, nullptr);
    ResourceCounts before = counts_now();
    fresh.touch();
    ResourceCounts pass = resources_delta(before, counts_now());
    // Every fresh page must fault, so 2000 is the floor. The ceiling is 2000 + 250 + 100 = 2350.
    EXPECT_GE(pass.minor_faults, pages);
    // Only the pages written, and a few more (AddressSanitizer's shadow adds one in eight).
    EXPECT_LT(pass.minor_faults, pages + pages / 8 + 100);
    EXPECT_EQ(pass.major_faults, 0u) << "anonymous memory reads nothing from disk";

    ResourceCounts again = counts_now();
    fresh.touch();  // the same pages: resident now, no fault
    EXPECT_LT(resources_delta(again, counts_now()).minor_faults, 20u);
}

TEST(Resources, SleepsAreVoluntarySwitches) {
    ResourceCounts before = counts_now();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ResourceCounts pass = resources_delta(before, counts_now());
    // A sleep gives up the processor at least once, so five give at least five. There is no upper
    // bound, because other waits in the process count too.
    EXPECT_GE(pass.voluntary_switches, 5u);
}

TEST(Resources, DeltaIsFieldByFieldAndNeverBelowZero) {
    // In field order: 10 to 15 gives 5, 2 to 2 gives 0, 30 to 29 gives 0 where a plain unsigned
    // subtraction would wrap to nearly 2^64, and 4 to 9 gives 5.
    ResourceCounts a{10, 2, 30, 4}, b{15, 2, 29, 9};
    ResourceCounts d = resources_delta(a, b);
    EXPECT_EQ(d.minor_faults, 5u);
    EXPECT_EQ(d.major_faults, 0u);
    EXPECT_EQ(d.voluntary_switches, 0u) << "went down: 0";
    EXPECT_EQ(d.involuntary_switches, 5u);
}

TEST(Resources, PerThousandCalls) {
    const struct {
        uint64_t count, calls;
        double expected;
    } cases[] = {
        {0, 400'000, 0}, {1, 1000, 1}, {3, 400'000, 0.0075}, {5000, 1000, 5000}, {7, 1, 7000},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(*resources_per_thousand(c.count, c.calls), c.expected);
    }
    EXPECT_FALSE(resources_per_thousand(5, 0)) << "no calls, no rate";
}

// The peak follows memory written, stays when it is given back, and starts over when reset.
TEST(Resources, ResidentPeakIsThisProcesssOwnAndStartsOver) {
    ASSERT_TRUE(resident_peak_kb());
    RssSampler rss;
    std::string error;
    ASSERT_TRUE(done(rss.open(), error)) << error;
    uint64_t start = *rss.sample_bytes() / 1024;  // resident now, below any earlier peak
    const size_t pages = 16384;                   // 64 MiB in 4 KiB pages
    auto fresh = std::make_unique<FreshPages>(pages);
    ASSERT_NE(fresh->memory, nullptr);
    fresh->touch();
    // Given back before the peak is read, so that a figure which merely followed current memory
    // would fail the check below. It also keeps these pages out of the new peak after the reset.
    fresh.reset();
    std::optional<uint64_t> peak = resident_peak_kb();
    ASSERT_TRUE(peak);
    EXPECT_GE(*peak, start + 60 * 1024) << "the 64 MiB written, given back since";
    if (!resident_peak_reset()) {
        GTEST_SKIP() << "/proc/self/clear_refs cannot be written here";
    }
    std::optional<uint64_t> after = resident_peak_kb();
    ASSERT_TRUE(after);
    // Adding on the left avoids an unsigned subtraction from the peak, which could wrap.
    EXPECT_LT(*after + 60 * 1024, *peak) << "the peak starts over from what is resident now";
}

TEST(RssSampler, FollowsMemoryWrittenAndGivenBack) {
    RssSampler rss;
    std::string error;
    ASSERT_TRUE(done(rss.open(), error)) << error;
    const size_t pages = 16384;  // 64 MiB in 4 KiB pages
    auto fresh = std::make_unique<FreshPages>(pages);
    ASSERT_NE(fresh->memory, nullptr);
    uint64_t before = *rss.sample_bytes();
    fresh->touch();
    uint64_t written = *rss.sample_bytes();
    fresh.reset();
    uint64_t given_back = *rss.sample_bytes();
    // The differences are taken as doubles: if memory shrank where growth was expected, uint64_t
    // would wrap and hide by how much.
    double grew = static_cast<double>(written) - static_cast<double>(before);
    EXPECT_NEAR(grew, static_cast<double>(pages * PAGE), 4.0 * (1 << 20));
    EXPECT_NEAR(static_cast<double>(written) - static_cast<double>(given_back),
                static_cast<double>(pages * PAGE), 4.0 * (1 << 20));
    EXPECT_EQ(before % PAGE, 0u) << "whole pages";
}

TEST(RssSampler, AStatmLineIsReadOrRefusedNeverGuessed) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const struct {
        std::string contents;
        std::optional<uint64_t> pages;
    } cases[] = {
        {"1000 250 30 5 0 400 0\n", 250},
        {"1000 250", 250},
        {"  1000  250 30\n", 250},
        {"1000 0 0 0 0 0 0\n", 0},
        {"", std::nullopt},
        {"1000\n", std::nullopt},
        {"abc 250 30\n", std::nullopt},
        {"1000 -250 30\n", std::nullopt},
        {"1000 25x0 30\n", std::nullopt},
        {"1000 99999999999999999999999 3\n", std::nullopt},  // more than 64 bits
        {"1000 4611686018427387904 3\n", std::nullopt},      // 2^62 pages: no byte count fits
        {"1000 250 " + std::string(300, '7') + "\n", std::nullopt},  // longer than a statm line
    };
    // open() reads the file once, so a bad line already fails there. The second field is the
    // resident count: a 0 in it is a valid figure, distinct from nothing.
    for (const auto& c : cases) {
        std::string path = dir.write("statm", c.contents);
        RssSampler rss;
        std::string error;
        bool opened = done(rss.open(path.c_str()), error);
        EXPECT_EQ(opened, c.pages.has_value()) << c.contents;
        if (c.pages) {
            EXPECT_EQ(rss.sample_bytes(), *c.pages * PAGE) << c.contents;
        } else {
            EXPECT_FALSE(rss.sample_bytes()) << c.contents;
            EXPECT_NE(error.find("does not hold a resident page count"), std::string::npos)
                << error;
        }
    }
    // A file that stops making sense after it was opened gives nothing from then on.
    std::string path = dir.write("statm", "1000 250 30\n");
    RssSampler rss;
    std::string error;
    ASSERT_TRUE(done(rss.open(path.c_str()), error)) << error;
    // The sampler reads again through the descriptor it holds, so this step needs the same file
    // rewritten in place, not a new one put under its name.
    dir.write("statm", "garbage\n");
    EXPECT_FALSE(rss.sample_bytes());
}

TEST(RssSampler, UnavailableWithTheReasonWhenTheFileCannotBeOpened) {
    RssSampler never_opened;
    EXPECT_FALSE(never_opened.sample_bytes());
    RssSampler rss;
    std::string error;
    EXPECT_FALSE(done(rss.open("/nonexistent/statm"), error));
    EXPECT_EQ(error,
              "resident memory cannot be sampled: /nonexistent/statm: No such file or directory");
    EXPECT_FALSE(rss.sample_bytes());
}

// The real file where no /proc is mounted: a child in a mount namespace of its own with an
// empty file system over /proc.
TEST(RssSampler, UnavailableWhereNoProcIsMounted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a mount namespace of its own needs root";
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The mounts are made private before /proc is covered; where they are shared, the empty
        // file system could otherwise spread to the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            // Exit status 3 means the setup was refused, 1 that a sample was wrongly given, 0 that
            // it was rightly withheld. _exit skips the exit handlers and stdio buffers inherited
            // from the parent.
            _exit(3);
        }
        // Opened only after the mount, since a descriptor from before it would still reach the
        // real /proc.
        RssSampler rss;
        std::string error;
        bool opened = done(rss.open(), error);
        (void)!write(pipe_fds[1], error.data(), error.size());
        _exit(opened || rss.sample_bytes() ? 1 : 0);
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // pipe.
    close(pipe_fds[1]);
    std::string error;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        error.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "this system refuses a mount namespace (a container without the right)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "sampled without /proc";
    EXPECT_EQ(error,
              "resident memory cannot be sampled: /proc/self/statm: No such file or directory");
}

}  // namespace
