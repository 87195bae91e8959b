// Counter groups through Linux's perf_event_open.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "compare/system/hardware_counters.h"

namespace {

struct EventCode {
    uint32_t type;
    uint64_t config;
};

// Kernel type and config for each event. The type also decides how open and read_all treat the
// event, through is_hardware.
EventCode code_of(CounterEvent event) {
    switch (event) {
        case CounterEvent::CYCLES:
            return {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES};
        case CounterEvent::INSTRUCTIONS:
            return {PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS};
        case CounterEvent::CACHE_MISSES:
            return {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES};
        case CounterEvent::TASK_CLOCK:
            return {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK};
        case CounterEvent::PAGE_FAULTS:
            return {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS};
    }
    // Only a value outside the enumerators gets here. Its type is not PERF_TYPE_HARDWARE, so
    // is_hardware would have it opened alone, outside the group.
    return {PERF_TYPE_MAX, 0};
}

int read_paranoid() {
    std::ifstream in("/proc/sys/kernel/perf_event_paranoid");
    int level = -1000;
    // A failed parse stores 0 in level, which is a real setting, so the state of the stream
    // decides and not the number.
    return in >> level ? level : -1000;
}

// A read with both times: of one event, or of a group (PERF_FORMAT_GROUP: the number of
// events, the times, then one count per member in the order they were opened).
struct TimedRead {
    uint64_t first;  // the count of one event, or the number of events of a group
    uint64_t time_enabled;
    uint64_t time_running;
    // Room for the largest group: 3 + 8 words, 88 bytes. The kernel refuses a group read into a
    // buffer too small for it, so this must grow with COUNTER_GROUP_MAX.
    uint64_t counts[COUNTER_GROUP_MAX];
};

// Reads `fd` into `r`; the bytes read, or -1 with errno.
ssize_t read_counter(int fd, TimedRead& r) {
    ssize_t length;
    do {
        // A signal may interrupt the read before it gives anything; that is no failure of the
        // counter, so it is tried again.
        length = ::read(fd, &r, sizeof r);
    } while (length < 0 && errno == EINTR);
    return length;
}

bool is_hardware(CounterEvent event) {
    return code_of(event).type == PERF_TYPE_HARDWARE;
}

}  // namespace

const char* counter_event_name(CounterEvent event) {
    switch (event) {
        case CounterEvent::CYCLES:
            return "cycles";
        case CounterEvent::INSTRUCTIONS:
            return "instructions";
        case CounterEvent::CACHE_MISSES:
            return "cache-misses";
        case CounterEvent::TASK_CLOCK:
            return "task-clock";
        case CounterEvent::PAGE_FAULTS:
            return "page-faults";
    }
    return "unknown";
}

std::string hardware_counter_error_reason(int error_number, int paranoid) {
    switch (error_number) {
        case ENOENT:
            return "the machine has no such event (no hardware performance counters, as in a "
                   "virtual machine without a virtual PMU)";
        case EOPNOTSUPP:
            return "the machine's counters cannot count it as asked (user space only, this "
                   "thread)";
        case EACCES:
        case EPERM:
            // The paranoid level matters to this text alone; -1000 is the mark for a level that
            // could not be read and is never printed as a number.
            return "not permitted: kernel.perf_event_paranoid is " +
                   (paranoid == -1000 ? std::string("unknown") : std::to_string(paranoid)) +
                   "; counting user space needs 2 or less, or CAP_PERFMON (or a sandbox "
                   "refuses perf_event_open)";
        case EINVAL:
            return "the kernel refuses the event's settings";
        case ENOSYS:
            return "this kernel has no perf_event_open";
        default:
            return std::strerror(error_number);
    }
}

CounterGroup::CounterGroup(std::initializer_list<CounterEvent> events) {
    open(events.begin(), events.size());
}

// Fills slots in the order asked for, and a refused event keeps its slot with its errno. Index i
// therefore means the same event to the caller whatever the machine has, and read_all can match
// the group's counts to slots by order.
void CounterGroup::open(const CounterEvent* events, size_t count) {
    count_ = count < COUNTER_GROUP_MAX ? count : COUNTER_GROUP_MAX;
    for (size_t i = 0; i < count_; ++i) {
        CounterSlot& s = slots_[i];
        s.event = events[i];
        EventCode code = code_of(s.event);
        bool hardware = is_hardware(s.event);
        perf_event_attr attr{};
        // The kernel tells by the size which layout of the structure the caller was built with.
        attr.size = sizeof attr;
        attr.type = code.type;
        attr.config = code.config;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        // Both times are needed to see in read_all whether the event was multiplexed.
        // PERF_FORMAT_GROUP makes one read of the leader return every member's count.
        attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING |
                           (hardware ? PERF_FORMAT_GROUP : 0);
        // While leader_ is -1 a hardware event is opened as a leader itself. If cycles is refused
        // and instructions opens, instructions leads and cache-misses joins it.
        int group = hardware ? leader_ : -1;
        // Pid 0 with cpu -1 follows the calling thread on whichever processor it runs. The
        // attribute's disabled bit stays 0, so counting begins here.
        long fd = syscall(SYS_perf_event_open, &attr, 0, -1, group, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            // Saved first, because reading the paranoid file below may change errno.
            s.open_errno = errno;
            if (paranoid_ == -1000 && (errno == EACCES || errno == EPERM)) {
                paranoid_ = read_paranoid();
            }
            continue;
        }
        s.fd = static_cast<int>(fd);
        s.in_group = hardware;
        if (hardware && leader_ < 0) {
            leader_ = s.fd;
        }
    }
}

CounterGroup::~CounterGroup() {
    // The members before their leader.
    for (size_t i = count_; i-- > 0;) {
        if (slots_[i].fd >= 0) {
            close(slots_[i].fd);
        }
    }
}

bool CounterGroup::any_available() const {
    for (size_t i = 0; i < count_; ++i) {
        if (slots_[i].fd >= 0) {
            return true;
        }
    }
    return false;
}

// Reads the hardware group once through its leader and each software event by its own descriptor.
// At the start the readings are stored in the slots; at the end they become differences. On
// failure it returns false with `error` set, and slots before the failing one may already be
// filled, which stop has to undo.
bool CounterGroup::read_all(bool at_start, std::string& error) {
    TimedRead group{};
    size_t members = 0;  // of the hardware group, counted as their counts come in order
    if (leader_ >= 0) {
        size_t expected = 0;
        for (size_t i = 0; i < count_; ++i) {
            expected += slots_[i].in_group;
        }
        ssize_t length = read_counter(leader_, group);
        if (length < 0) {
            error = std::string("reading the hardware counters: ") + std::strerror(errno);
            return false;
        }
        // Three words (number, two times) come before the counts, so a group of three must give at
        // least 6 × 8 = 48 bytes. A different number of members would put counts in the wrong
        // slots.
        if (group.first != expected ||
            static_cast<size_t>(length) < (3 + expected) * sizeof(uint64_t)) {
            error = "reading the hardware counters: the kernel's answer is not the group opened";
            return false;
        }
    }
    for (size_t i = 0; i < count_; ++i) {
        CounterSlot& s = slots_[i];
        if (s.fd < 0) {
            continue;
        }
        TimedRead alone{};
        uint64_t count = 0, enabled = group.time_enabled, running = group.time_running;
        if (s.in_group) {
            // Counts come in opening order, which is slot order, and only members advance the
            // index. With cycles, page-faults, instructions open, counts[0] goes to slot 0 and
            // counts[1] to slot 2.
            count = group.counts[members++];
        } else {
            ssize_t length = read_counter(s.fd, alone);
            // The size is cast to signed so that a length of -1 compares as smaller; unsigned, it
            // would pass as a huge length.
            if (length < static_cast<ssize_t>(3 * sizeof(uint64_t))) {
                error = std::string("reading ") + counter_event_name(s.event) + ": " +
                        (length < 0 ? std::strerror(errno) : "a short answer");
                return false;
            }
            count = alone.first;
            enabled = alone.time_enabled;
            running = alone.time_running;
        }
        if (at_start) {
            s.start_count = count;
            s.start_enabled = enabled;
            s.start_running = running;
            continue;
        }
        uint64_t counted = count - s.start_count;
        uint64_t was_enabled = enabled - s.start_enabled, ran = running - s.start_running;
        // Enabled but never run means the PMU had no room, so there is no value. If neither time
        // moved, the span was empty and the difference stands.
        s.counted = ran != 0 || was_enabled == 0;
        s.scaled = s.counted && ran < was_enabled;
        // A count of 600 from 3 ms run out of 4 ms enabled becomes 600 × 4 / 3 = 800. Floating
        // point is used because count times nanoseconds can pass 64 bits. `ran` is not 0 here,
        // since scaled requires counted and ran below was_enabled.
        s.value = !s.counted ? 0
                  : s.scaled
                      ? static_cast<uint64_t>(static_cast<long double>(counted) * was_enabled / ran)
                      : counted;
    }
    return true;
}

Result<void> CounterGroup::start() {
    // The last pass's results go first, so a failed start cannot leave them to be taken for this
    // pass's.
    for (size_t i = 0; i < count_; ++i) {
        slots_[i].counted = false;
        slots_[i].value = 0;
        slots_[i].scaled = false;
    }
    std::string error;
    started_ = read_all(true, error);
    if (!started_) {
        return fail(error);
    }
    return {};
}

Result<void> CounterGroup::stop() {
    if (!started_) {
        return fail("the counters were not started");
    }
    // Cleared before the read, so that even a failed stop needs a new start.
    started_ = false;
    std::string error;
    if (read_all(false, error)) {
        return {};
    }
    // read_all may have set values in some slots before another's read failed; a pass has all its
    // readings or none.
    for (size_t i = 0; i < count_; ++i) {
        slots_[i].counted = false;
        slots_[i].value = 0;
    }
    return fail(error);
}

// Tells three cases apart: never opened (the errno's reason), open but without a value for the
// last pass, and counted. The index is not checked and must be below size().
CounterReading CounterGroup::reading(size_t i) const {
    const CounterSlot& s = slots_[i];
    if (s.fd < 0) {
        return {s.event, false, hardware_counter_error_reason(s.open_errno, paranoid_), 0, false};
    }
    if (!s.counted) {
        return {s.event, false,
                "not counted over the pass: the machine's PMU had no room for the group, or the "
                "pass was not measured",
                0, false};
    }
    return {s.event, true, "", s.value, s.scaled};
}
