/*
 * Checks the probe and the level rules against properties that hold on any machine, not against
 * expected speeds. The chase is walked through next_line() to prove its shape, then refused sizes,
 * where the buffer's memory comes from and the arithmetic of one real probe are checked. The level
 * rules are pure functions, so tables of inputs and expected levels cover them.
 */
#include "compare/system/contention.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <vector>

namespace {

// Whether the step was done; its failure's message into `error`, for the checks that follow.
bool done(const Result<void>& step, std::string& error) {
    // Emptied on success, so the text of an earlier failure cannot linger.
    error = step ? "" : step.message();
    return step.ok();
}

using L = ContentionLevel;

TEST(ContentionProbe, TheChaseIsOneCycleThroughEveryLine) {
    // Two lines are the smallest size allowed, 1000 is not a power of two, and the default gives
    // 65536 lines.
    for (size_t bytes : {size_t{128}, size_t{64 * 1000}, CONTENTION_BUFFER_BYTES}) {
        ContentionProbe probe;
        std::string error;
        ASSERT_TRUE(done(probe.open(bytes), error)) << error;
        ASSERT_EQ(probe.lines(), bytes / 64);
        std::vector<bool> seen(probe.lines(), false);
        size_t line = 0, steps = 0;
        do {
            // Checked before the index is used on `seen`.
            ASSERT_LT(line, probe.lines());
            ASSERT_FALSE(seen[line]) << "line " << line << " visited twice: a shorter cycle";
            seen[line] = true;
            line = probe.next_line(line);
            ++steps;
        } while (line != 0);
        EXPECT_EQ(steps, probe.lines()) << bytes;
    }
}

TEST(ContentionProbe, TheSameSeedLaysTheSameChase) {
    ContentionProbe a, b, c;
    std::string error;
    ASSERT_TRUE(done(a.open(64 * 4096), error));
    ASSERT_TRUE(done(b.open(64 * 4096), error));
    ASSERT_TRUE(done(c.open(64 * 4096, CONTENTION_SEED + 1), error));
    size_t same = 0, differ = 0;
    for (size_t i = 0; i < a.lines(); ++i) {
        same += a.next_line(i) == b.next_line(i);
        differ += a.next_line(i) != c.next_line(i);
    }
    EXPECT_EQ(same, a.lines());
    // Two different permutations may still agree in a few places by chance, so only a majority is
    // required.
    EXPECT_GT(differ, a.lines() / 2);
    // Neighbours in memory are not neighbours in the chase: the prefetchers cannot follow.
    size_t adjacent = 0;
    for (size_t i = 0; i < a.lines(); ++i) {
        // Counts steps to either neighbour. The second test adds 1 to the successor rather than
        // subtracting from i, which would wrap at i = 0. A random cycle gives about one step each
        // way over the whole buffer, so the limit of 10 leaves room.
        adjacent += a.next_line(i) == i + 1 || a.next_line(i) + 1 == i;
    }
    EXPECT_LT(adjacent, 10u);
}

TEST(ContentionProbe, SizesThatAreNotWholeLinesAreRefused) {
    // 0 and 64 are whole lines but fewer than two; 63, 100 and 4097 are not multiples of 64.
    for (size_t bytes : {size_t{0}, size_t{63}, size_t{64}, size_t{100}, size_t{4097}}) {
        ContentionProbe probe;
        std::string error;
        EXPECT_FALSE(done(probe.open(bytes), error)) << bytes;
        EXPECT_EQ(error, "contention probe: " + std::to_string(bytes) +
                             " bytes is not a whole number of 64-byte lines from 2 to 2^32");
        EXPECT_FALSE(probe.run(std::chrono::milliseconds(1))) << "never opened: no figure";
    }
}

TEST(ContentionProbe, ABufferFromMmapNotFromTheHeap) {
    // The sum takes in both the arena's bytes in use and the blocks malloc maps separately, since
    // a 4 MiB malloc could be served either way. The 65536 bytes of slack are far below the
    // buffer's 4194304.
    struct mallinfo2 before = mallinfo2();
    ContentionProbe probe;
    std::string error;
    ASSERT_TRUE(done(probe.open(), error)) << error;
    struct mallinfo2 after = mallinfo2();
    EXPECT_LT(after.uordblks + after.hblkhd, before.uordblks + before.hblkhd + 65536)
        << "the heap grew by the probe's buffer";
}

// What one probe reports is consistent: loads over the time asked for, its figure their ratio.
// (How fast the machine is is for the probe to say, not for a test.)
TEST(ContentionProbe, AProbeRunsForItsTimeAndReportsTimePerLoad) {
    ContentionProbe probe;
    std::string error;
    ASSERT_TRUE(done(probe.open(), error)) << error;
    std::optional<ContentionProbeFigures> f = probe.run(std::chrono::milliseconds(5));
    ASSERT_TRUE(f);
    // The loop ends only once the time has passed, so the figure may exceed 5 ms.
    EXPECT_GE(f->elapsed_ns, 5'000'000);
    EXPECT_GT(f->loads, 0u);
    // The clock is read only between batches, so the count is a whole number of them.
    EXPECT_EQ(f->loads % 4096, 0u);
    EXPECT_DOUBLE_EQ(f->ns_per_load,
                     static_cast<double>(f->elapsed_ns) / static_cast<double>(f->loads));
    EXPECT_GT(f->ns_per_load, 0.1);
}

TEST(ContentionLevels, HighAboveTheFactorTimesTheLowestValidProbe) {
    const double nan = std::nan(""), inf = INFINITY;
    // The threshold is 1.5 times the lowest valid probe wherever it stands in the list: with 16 it
    // is 24, so 21 is quiet and 150 high; with 20 it is 30, so 31 is high.
    const struct {
        std::vector<double> probes;
        std::vector<L> levels;
    } cases[] = {
        {{}, {}},
        {{19.0}, {L::QUIET}},  // its own lowest
        {{19.0, 24.0, 28.5, 28.6, 118.0},
         {L::QUIET, L::QUIET, L::QUIET, L::HIGH, L::HIGH}},  // 28.5 is 1.5 × 19 exactly
        {{150.0, 16.0, 21.0, 160.0}, {L::HIGH, L::QUIET, L::QUIET, L::HIGH}},
        {{nan, 20.0, 0.0, -3.0, inf, 31.0},
         {L::UNKNOWN, L::QUIET, L::UNKNOWN, L::UNKNOWN, L::UNKNOWN, L::HIGH}},
        {{nan, nan}, {L::UNKNOWN, L::UNKNOWN}},  // no valid probe: no verdict
        {{100.0, 100.0}, {L::QUIET, L::QUIET}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contention_levels(c.probes), c.levels) << testing::PrintToString(c.probes);
    }
    // A factor of 3 puts the threshold at 30; the default would put it at 15 and mark 25 high.
    EXPECT_EQ(contention_levels({10, 25}, 3.0), (std::vector<L>{L::QUIET, L::QUIET}));
}

TEST(ContentionLevels, ARunIsHighWhenEitherProbeAroundItIs) {
    const struct {
        L before, after, run;
    } cases[] = {
        {L::QUIET, L::QUIET, L::QUIET},     {L::QUIET, L::HIGH, L::HIGH},
        {L::HIGH, L::QUIET, L::HIGH},       {L::HIGH, L::HIGH, L::HIGH},
        {L::UNKNOWN, L::QUIET, L::UNKNOWN}, {L::QUIET, L::UNKNOWN, L::UNKNOWN},
        {L::UNKNOWN, L::HIGH, L::HIGH},     {L::UNKNOWN, L::UNKNOWN, L::UNKNOWN},
    };
    // The mixed rows fix the precedence: HIGH over UNKNOWN, UNKNOWN over QUIET.
    for (const auto& c : cases) {
        EXPECT_EQ(contention_of_run(c.before, c.after), c.run)
            << contention_level_name(c.before) << " " << contention_level_name(c.after);
    }
    EXPECT_STREQ(contention_level_name(L::QUIET), "quiet");
    EXPECT_STREQ(contention_level_name(L::HIGH), "high");
    EXPECT_STREQ(contention_level_name(L::UNKNOWN), "unknown");
}

}  // namespace
