/*
 * Checks the choice of CPUs with made-up tick counts, and the pinning against the real system. The
 * pure functions get tables of cases, so their results do not depend on the machine's load. The
 * successful pin is made in a forked child, because it would otherwise confine the tests that
 * follow; the parent only tries pins that must be refused and checks that its own CPUs stay the
 * same.
 */
#include "compare/system/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "process/process.h"

namespace {

TEST(CpuList, RangesOfConsecutiveNumbers) {
    const struct {
        std::vector<int> cpus;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{3}, "3"},
        {{0, 1, 2, 3}, "0-3"},
        {{4, 5}, "4-5"},
        {{1, 3, 5}, "1,3,5"},
        {{0, 1, 2, 3, 8, 10, 11}, "0-3,8,10-11"},
        {{0, 2, 3, 4, 14}, "0,2-4,14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_list_text(c.cpus), c.text);
    }
}

// Busy time is everything but idle and I/O wait, per numbered CPU; the summary line and
// anything that does not parse are left out.
TEST(CpuBusy, FromTheLinesOfProcStat) {
    // cpu0 gives 10+1+5+2+3+4 = 25, without idle 1000 and iowait 7. cpu12 gives 1+2+3+6+7+8 = 27,
    // its last two columns unread. "cpu3 x" fails to parse, so it has no entry rather than a zero.
    std::map<int, uint64_t> busy = cpu_busy_ticks(
        "cpu  900 90 450 90000 70 20 30 40 0 0\n"
        "cpu0 10 1 5 1000 7 2 3 4 0 0\n"
        "cpu1 100 0 0 5 900 0 0 0 0 0\n"
        "cpu12 1 2 3 4 5 6 7 8 9 10\n"
        "cpu3 x\n"
        "cpufreq 1 2 3\n"
        "intr 12345 0 0\n"
        "ctxt 999\n");
    EXPECT_EQ(busy, (std::map<int, uint64_t>{{0, 25}, {1, 100}, {12, 27}}));
    EXPECT_TRUE(cpu_busy_ticks("").empty());
}

TEST(CpuChoice, LeastBusyNotCpuZeroTiesToTheHighest) {
    using Ticks = std::map<int, uint64_t>;
    // In the interval case CPU 2 has the larger total, 1005, but grew by 5 against 20 for CPU 1,
    // so it wins. In the case of the counter that went back, 40 - 50 must not be taken for a small
    // difference.
    const struct {
        const char* why;
        std::vector<int> allowed;
        Ticks before, after;
        int chosen;
    } cases[] = {
        {"the least busy",
         {0, 1, 2, 3},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
         {{0, 9}, {1, 5}, {2, 1}, {3, 9}},
         2},
        {"counted over the interval, not since boot",
         {1, 2},
         {{1, 0}, {2, 1000}},
         {{1, 20}, {2, 1005}},
         2},
        {"CPU 0 only when it is the only one", {0, 5}, {{0, 0}, {5, 0}}, {{0, 0}, {5, 20}}, 5},
        {"CPU 0 alone", {0}, {{0, 0}}, {{0, 50}}, 0},
        {"a tie goes to the highest",
         {1, 2, 3},
         {{1, 0}, {2, 0}, {3, 0}},
         {{1, 0}, {2, 0}, {3, 4}},
         2},
        {"only the allowed ones", {1, 3}, {{1, 0}, {2, 0}, {3, 0}}, {{1, 3}, {2, 0}, {3, 7}}, 1},
        {"missing from a sample: fully busy", {1, 2}, {{1, 0}, {2, 0}}, {{1, 30}}, 1},
        {"a counter that went back: fully busy", {1, 2}, {{1, 0}, {2, 50}}, {{1, 30}, {2, 40}}, 1},
        {"no samples: the highest", {0, 5, 9}, {}, {}, 9},
        {"none allowed", {}, {{1, 0}}, {{1, 0}}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(least_busy_cpu(c.allowed, c.before, c.after), c.chosen) << c.why;
    }
}

TEST(CpuChoice, OneOfThoseAllowedHere) {
    std::vector<int> allowed = cpus_allowed();
    ASSERT_FALSE(allowed.empty());
    // The tie rule of least_busy_cpu() relies on this order.
    EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end()));
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), current_cpu()), allowed.end());
    int chosen = choose_least_busy_cpu(allowed, std::chrono::milliseconds(20));
    // The machine's load is unknown here, so any allowed CPU is accepted, apart from 0 when there
    // are others.
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), chosen), allowed.end());
    EXPECT_TRUE(chosen != 0 || allowed.size() == 1);
}

// In a child of its own, so that this process keeps its CPUs: once pinned it runs on that
// CPU, and so does every process it starts.
TEST(CpuPin, TheProcessAndItsChildrenRunThere) {
    std::vector<int> allowed = cpus_allowed();
    ASSERT_FALSE(allowed.empty());
    // The list is ascending, so this is CPU 0 only if nothing else is allowed.
    int cpu = allowed.back();
    pid_t pid = fork();
    if (pid == 0) {
        // Pinning comes first in the condition; the two checks after it then look at where the
        // child runs and at its whole mask.
        if (!pin_to_cpu(cpu) || current_cpu() != cpu || cpus_allowed() != std::vector<int>{cpu}) {
            _exit(1);
        }
        ProcessSetup setup;
        // /proc/self is resolved by grep itself, so the line shows the mask grep inherited, not
        // that of the process that started it.
        setup.argv = {"grep", "Cpus_allowed_list", "/proc/self/status"};
        ProcessResult child = process_run(setup);
        // _exit() on each path keeps the child from returning into the test runner and running the
        // remaining tests a second time.
        _exit(child.output == "Cpus_allowed_list:\t" + std::to_string(cpu) + "\n" ? 0 : 2);
    }
    // The wait is bounded, so a child that hangs fails the test instead of blocking it.
    std::optional<int> status = process_wait(pid, std::chrono::minutes(1));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << process_describe_status(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "1: not pinned itself; 2: its child was not";

    // Both values fall just outside 0 to CPU_SETSIZE - 1, so they are refused before the system is
    // asked.
    EXPECT_FALSE(pin_to_cpu(-1));
    EXPECT_FALSE(pin_to_cpu(CPU_SETSIZE));
    EXPECT_EQ(cpus_allowed(), allowed) << "a refused pin changes nothing";
}

// A placement that cannot be had gives none, so that the program stops rather than measure
// where it did not mean to; one left to the system pins nothing.
TEST(CpuPlace, APinThatFailsGivesNoPlacement) {
    std::vector<int> allowed = cpus_allowed();
    ASSERT_FALSE(allowed.empty());
    // CPU_SETSIZE is one more than the highest number a cpu_set_t holds, so this pin fails on
    // every machine.
    EXPECT_FALSE(place_workers(CpuPlacement::GIVEN, {CPU_SETSIZE}, allowed));
    EXPECT_EQ(cpus_allowed(), allowed);
    Result<Placement> system = place_workers(CpuPlacement::SYSTEM, {}, allowed);
    ASSERT_TRUE(system);
    // No single CPU was chosen, so the optional stays empty.
    EXPECT_FALSE(system->cpu);
    EXPECT_STREQ(system->how, "system");
    EXPECT_EQ(system->allowed, cpu_list_text(allowed));
    EXPECT_EQ(cpus_allowed(), allowed) << "left to the system, nothing is pinned";
}

}  // namespace
