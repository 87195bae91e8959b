// The processor's own counts over a pass (cycles, instructions, cache misses) where the
// machine has them, read through perf_event_open on Linux (hardware_counters_linux.cpp). Each
// event is available or unavailable with the reason: a virtual machine without a virtual PMU
// has none of the hardware events (the kernel answers ENOENT), only the software ones
// (task-clock, page-faults), which go through the same code and so test it.
//
// The hardware events are one group, so that they are counted together over the same span
// even when the PMU is shared; software events are never multiplexed and are opened each on
// its own (Linux 6.18 stops counting task-clock as a member of a group led by page-faults).
// Every event counts user space only, for the calling thread (a worker's only one), from the
// moment it is opened; start and stop read the counts and a pass is their difference, so no
// reset or enable is needed (a reset leaves the running times as they were). Opening allocates
// nothing after the constructor, and start and stop make one read per group or event and no
// allocation, so they can bracket a pass inside the process whose heap is measured.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "sys/result.h"

enum class CounterEvent {
    CYCLES,        // processor cycles in user space
    INSTRUCTIONS,  // instructions retired in user space
    CACHE_MISSES,  // the processor's own choice of cache miss, usually the last level's
    TASK_CLOCK,    // software: nanoseconds the thread ran
    PAGE_FAULTS,   // software: page faults the thread took
};

// "cycles", "instructions", "cache-misses", "task-clock", "page-faults": perf's names.
const char* counter_event_name(CounterEvent event);

// The hardware events a report shows.
inline constexpr std::array<CounterEvent, 3> HARDWARE_COUNTER_EVENTS = {
    CounterEvent::CYCLES, CounterEvent::INSTRUCTIONS, CounterEvent::CACHE_MISSES};

// Why an event could not be opened, from perf_event_open's errno and the system's
// kernel.perf_event_paranoid (-1000 when unknown):
//   ENOENT      "the machine has no such event (no hardware performance counters, as in a
//                virtual machine without a virtual PMU)"
//   EOPNOTSUPP  "the machine's counters cannot count it as asked (user space only, this thread)"
//   EACCES, EPERM "not permitted: kernel.perf_event_paranoid is N; counting user space needs
//                2 or less, or CAP_PERFMON (or a sandbox refuses perf_event_open)"
//   EINVAL      "the kernel refuses the event's settings"
//   ENOSYS      "this kernel has no perf_event_open"
//   others      the system's description of the errno
std::string hardware_counter_error_reason(int error_number, int paranoid);

// One event's counter.
struct CounterSlot {
    CounterEvent event = CounterEvent::CYCLES;
    int fd = -1;               // open, or -1: unavailable
    int open_errno = 0;        // perf_event_open's errno when unavailable
    bool in_group = false;     // a member of the hardware group, read through its leader
    uint64_t start_count = 0;  // the readings at start: count, enabled and running time
    uint64_t start_enabled = 0;
    uint64_t start_running = 0;
    bool counted = false;  // the last pass has a value: start and stop read, and it ran
    uint64_t value = 0;    // the count over the last pass, scaled if multiplexed
    bool scaled = false;   // it ran only part of the pass (the PMU was shared), so value is
                           // count × enabled / running time: an estimate
};

// What one event gave over the last pass.
struct CounterReading {
    CounterEvent event;
    bool available;      // opened and counted over the pass
    std::string reason;  // why not, when unavailable
    uint64_t value;      // the count, when available
    bool scaled;         // an estimate from a multiplexed PMU
};

inline constexpr size_t COUNTER_GROUP_MAX = 8;

class CounterGroup {
  public:
    // Opens `events` (at most COUNTER_GROUP_MAX; more are left out): the hardware ones as a
    // group led by the first that opens, the software ones each alone. Each that does not
    // open is unavailable with its errno.
    explicit CounterGroup(std::initializer_list<CounterEvent> events);
    template <size_t N>
    explicit CounterGroup(const std::array<CounterEvent, N>& events);
    ~CounterGroup();
    CounterGroup(const CounterGroup&) = delete;
    CounterGroup& operator=(const CounterGroup&) = delete;

    bool any_available() const;

    // The counts at the start and at the end of a pass; after stop, each slot has the pass's
    // value. A failure when a read fails (or stop comes without a start); then no slot has a
    // value for the pass. With no event open they do nothing and succeed. An event that never
    // ran on the counters during the pass (the PMU had no room for the group) has no value,
    // with that reason. Neither allocates unless it fails.
    Result<void> start();
    Result<void> stop();

    size_t size() const { return count_; }
    const CounterSlot& slot(size_t i) const { return slots_[i]; }

    // The event with its value or its reason (allocates: for the report, after the pass).
    CounterReading reading(size_t i) const;

  private:
    void open(const CounterEvent* events, size_t count);
    bool read_all(bool at_start, std::string& error);

    std::array<CounterSlot, COUNTER_GROUP_MAX> slots_{};
    size_t count_ = 0;
    int leader_ = -1;       // the hardware group's leader, -1 when no hardware event opened
    int paranoid_ = -1000;  // kernel.perf_event_paranoid when an event was refused
    bool started_ = false;  // start succeeded and stop has not come yet
};

template <size_t N>
CounterGroup::CounterGroup(const std::array<CounterEvent, N>& events) {
    open(events.data(), N);
}
