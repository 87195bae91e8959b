/*
 * Tests the counter groups against the real kernel, so what is expected depends on the machine:
 * sysfs says whether hardware events should open, and software events give counts that can be
 * checked anywhere they open. The work helper makes a known number of page faults and a known
 * least processor time between start and stop. The faults are also held against getrusage's
 * through resources_read and resources_delta. The remaining tests cover an empty group, a stop
 * without a start, and the fixed texts for errors and names.
 */
#include "compare/system/hardware_counters.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "compare/system/resources.h"

namespace {

// Whether the step was done; its failure's message into `error`, for the checks that follow.
bool done(const Result<void>& step, std::string& error) {
    // Emptied on success, so a message from an earlier step does not show up in a later check.
    error = step ? "" : step.message();
    return step.ok();
}

const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Whether the kernel lists a hardware PMU among its event sources: a second opinion, from
// sysfs rather than from perf_event_open.
bool machine_has_hardware_pmu() {
    // With an error_code a missing directory gives an empty iteration instead of an exception, and
    // the answer is then false.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/sys/bus/event_source/devices", error)) {
        std::string name = entry.path().filename();
        // A processor with two kinds of core lists cpu_core and cpu_atom in place of cpu. The
        // rfind from position 0 is a prefix test, as ARM names go on after armv.
        if (name == "cpu" || name == "cpu_core" || name == "cpu_atom" ||
            name.rfind("armv", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Work the counters can see: fresh pages written (one fault each) and some time spent.
void work(size_t pages) {
    void* m =
        mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    // With transparent huge pages one fault could bring in many pages at once (512 of 4 KiB in 2
    // MiB), and the count would fall below the pages written.
    madvise(m, pages * PAGE, MADV_NOHUGEPAGE);
    // Volatile keeps the compiler from dropping writes that nothing reads back.
    auto* bytes = static_cast<volatile char*>(m);
    for (size_t i = 0; i < pages * PAGE; i += PAGE) {
        bytes[i] = 1;
    }
    // 5 ms of this thread's own time, however often it is preempted.
    timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    // The nanosecond part may be negative, and the seconds make up for it: from 1 s 999,000,000 ns
    // to 2 s 4,000,000 ns is 1,000,000,000 - 995,000,000 = 5,000,000, which ends the loop.
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec) <
             5'000'000);
    munmap(m, pages * PAGE);
}

// Either all three hardware events are available or all three are refused with ENOENT, as sysfs
// says; a mixture fails the test.
TEST(HardwareCounters, ReportedAsTheMachineHasThem) {
    CounterGroup group(HARDWARE_COUNTER_EVENTS);
    ASSERT_EQ(group.size(), 3u);
    std::string error;
    ASSERT_TRUE(done(group.start(), error)) << error;
    work(100);
    ASSERT_TRUE(done(group.stop(), error)) << error;
    bool pmu = machine_has_hardware_pmu();
    for (size_t i = 0; i < group.size(); ++i) {
        CounterReading r = group.reading(i);
        EXPECT_EQ(r.event, HARDWARE_COUNTER_EVENTS[i]);
        if (pmu) {
            EXPECT_TRUE(r.available) << counter_event_name(r.event) << ": " << r.reason;
            // Cache misses may rightly be few over so little memory, so only their availability is
            // checked.
            if (r.event != CounterEvent::CACHE_MISSES) {
                EXPECT_GT(r.value, 100'000u) << counter_event_name(r.event) << " over 5 ms";
            }
        } else {
            EXPECT_FALSE(r.available) << counter_event_name(r.event) << " without a PMU";
            EXPECT_EQ(group.slot(i).open_errno, ENOENT);
            // The paranoid level given here does not matter, since the ENOENT text does not use
            // it.
            EXPECT_EQ(r.reason, hardware_counter_error_reason(ENOENT, 0));
            EXPECT_EQ(r.value, 0u) << "no figure for an event that is not there";
        }
    }
    // The group holds hardware events only, so no software event can make this true on a machine
    // without a PMU.
    EXPECT_EQ(group.any_available(), pmu);
}

// Software events take the same path (group, start, stop, read) and give counts that can be
// checked: the pages written, and the time run.
TEST(HardwareCounters, SoftwareEventsThroughTheSamePathCountWhatHappened) {
    // Unavailable hardware events first, so that a software one must lead the group where
    // there is no PMU, and the values must land in the right slots past the gaps.
    CounterGroup group({CounterEvent::CYCLES, CounterEvent::PAGE_FAULTS, CounterEvent::INSTRUCTIONS,
                        CounterEvent::TASK_CLOCK});
    ASSERT_TRUE(group.any_available());
    const size_t pages = 3000;
    for (int pass = 0; pass < 2; ++pass) {  // a second start counts from zero again
        ResourceCounts before, after;
        std::string error;
        Result<ResourceCounts> read_before = resources_read();
        ASSERT_TRUE(read_before) << read_before.message();
        before = *read_before;
        // The counters have been running since they were opened, so these faults are in their raw
        // counts; the reading taken by start is what removes them.
        work(pages);  // not counted: before the start
        ASSERT_TRUE(done(group.start(), error)) << error;
        work(pages);
        ASSERT_TRUE(done(group.stop(), error)) << error;
        Result<ResourceCounts> read_after = resources_read();
        ASSERT_TRUE(read_after) << read_after.message();
        after = *read_after;

        // Slots keep the order of the constructor's list, so these indices hold whether or not the
        // hardware events in slots 0 and 2 opened.
        CounterReading faults = group.reading(1), clock = group.reading(3);
        ASSERT_TRUE(faults.available) << faults.reason;
        ASSERT_TRUE(clock.available) << clock.reason;
        EXPECT_EQ(faults.event, CounterEvent::PAGE_FAULTS);
        // Each page is fresh and written once, so 3000 pages give at least 3000 faults; the thread
        // may take a few more of its own.
        EXPECT_GE(faults.value, pages);
        EXPECT_LE(faults.value, resources_delta(before, after).minor_faults + 5)
            << "no more than getrusage saw over the same span";
        EXPECT_GE(clock.value, 5'000'000u) << "task-clock in ns: at least the 5 ms run";
        // A wide upper limit, 100 times the 5 ms, leaves room for the faults and a slow machine.
        EXPECT_LT(clock.value, 500'000'000u);
        EXPECT_FALSE(faults.scaled) << "software events are never multiplexed";
    }
}

// With no slots and no leader read_all has nothing to read and succeeds, so start still sets
// started_ and the stop after it is accepted.
TEST(HardwareCounters, NothingOpenMeansNothingToDoAndNoFigure) {
    CounterGroup none({});
    EXPECT_FALSE(none.any_available());
    std::string error;
    EXPECT_TRUE(done(none.start(), error));
    EXPECT_TRUE(done(none.stop(), error));
    EXPECT_EQ(none.size(), 0u);
}

TEST(HardwareCounters, AStopWithoutAStartGivesNoFigure) {
    CounterGroup group({CounterEvent::PAGE_FAULTS});
    ASSERT_TRUE(group.any_available());
    std::string error;
    EXPECT_FALSE(done(group.stop(), error));
    EXPECT_EQ(error, "the counters were not started");
    // The event is open but has never been through a pass, so reading takes its second case and
    // not the errno's reason.
    CounterReading r = group.reading(0);
    EXPECT_FALSE(r.available);
    EXPECT_NE(r.reason.find("not counted over the pass"), std::string::npos) << r.reason;
    ASSERT_TRUE(done(group.start(), error)) << error;
    ASSERT_TRUE(done(group.stop(), error)) << error;
    EXPECT_TRUE(group.reading(0).available);
    // The first stop used up the start. This one returns before it touches the slots.
    EXPECT_FALSE(done(group.stop(), error)) << "one stop per start";
}

// Compares whole texts, so a change of wording in hardware_counter_error_reason has to be made
// here too. The level shows only in the EACCES and EPERM rows; EMFILE stands for the errors left
// to strerror.
TEST(HardwareCounters, ReasonForEachRefusal) {
    const struct {
        int error_number, paranoid;
        const char* reason;
    } cases[] = {
        {ENOENT, 2,
         "the machine has no such event (no hardware performance counters, as in a "
         "virtual machine without a virtual PMU)"},
        {EOPNOTSUPP, 2,
         "the machine's counters cannot count it as asked (user space only, this "
         "thread)"},
        {EACCES, 3,
         "not permitted: kernel.perf_event_paranoid is 3; counting user space needs 2 "
         "or less, or CAP_PERFMON (or a sandbox refuses perf_event_open)"},
        {EPERM, -1000,
         "not permitted: kernel.perf_event_paranoid is unknown; counting user space "
         "needs 2 or less, or CAP_PERFMON (or a sandbox refuses perf_event_open)"},
        {EINVAL, 2, "the kernel refuses the event's settings"},
        {ENOSYS, 2, "this kernel has no perf_event_open"},
        {EMFILE, 2, "Too many open files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hardware_counter_error_reason(c.error_number, c.paranoid), c.reason);
    }
}

TEST(HardwareCounters, EventNames) {
    const struct {
        CounterEvent event;
        const char* name;
    } cases[] = {
        {CounterEvent::CYCLES, "cycles"},
        {CounterEvent::INSTRUCTIONS, "instructions"},
        {CounterEvent::CACHE_MISSES, "cache-misses"},
        {CounterEvent::TASK_CLOCK, "task-clock"},
        {CounterEvent::PAGE_FAULTS, "page-faults"},
    };
    for (const auto& c : cases) {
        // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(counter_event_name(c.event), c.name);
    }
}

}  // namespace
