// What a pass costs the system beside time: page faults and context switches over it (from
// getrusage), per thousand calls, and the process's resident memory sampled during it.
// Nothing here uses the heap once opened, so a worker can call it between the calls it
// measures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/result.h"

// Counts that getrusage keeps for the process, since it started.
struct ResourceCounts {
    uint64_t minor_faults = 0;        // page faults served without I/O (a fresh page, a cached one)
    uint64_t major_faults = 0;        // page faults that read from disk
    uint64_t voluntary_switches = 0;  // context switches by waiting (a sleep, I/O, a lock)
    uint64_t involuntary_switches = 0;  // context switches by preemption (another task ran)
};

// The process's counts now, all its threads together; a failure if getrusage fails.
Result<ResourceCounts> resources_read();

// The process's counts now; all 0 when getrusage fails (it fails only for a bad argument).
ResourceCounts resources_now();

// What happened between two readings: `after` less `before`, field by field; 0 for a field
// that went down (the readings of another process, or in the wrong order).
ResourceCounts resources_delta(const ResourceCounts& before, const ResourceCounts& after);

// `count` per thousand of `calls`, as a report shows faults and switches; nothing for 0 calls.
std::optional<double> resources_per_thousand(uint64_t count, uint64_t calls);

// The most memory this process has held resident (VmHWM of /proc/self/status), in KiB, since
// it started or since resident_peak_reset(). Its own: getrusage's ru_maxrss also holds, in a
// process started by posix_spawn (vfork and exec), the parent's peak at the exec. Nothing
// when it cannot be read. No allocation.
std::optional<uint64_t> resident_peak_kb();

// Starts the peak over from what is resident now (5 written to /proc/self/clear_refs), so
// that a worker's figure leaves out the memory it needed only to get ready. False when the
// kernel or a sandbox refuses it: the peak then runs on from the start.
bool resident_peak_reset();

// One sample of memory over a paging pass.
struct MemorySample {
    uint64_t calls = 0;            // heap calls made before it, over the test's rounds
    uint64_t rss_bytes = 0;        // the process's resident memory; 0 when it could not be read
    uint64_t requested_bytes = 0;  // the bytes the live blocks asked for
    uint64_t usable_bytes = 0;     // what the heap lets them use; 0 for the floor
    bool operator==(const MemorySample&) const = default;
};

// The process's resident memory, read from /proc/self/statm: opened once, then each sample is
// one pread into a buffer on the stack and a parse, no allocation: 1.5-1.7 µs a sample (median
// over 20 000, the same with 4 GiB resident, on the EPYC VM of the README; getrusage takes
// 0.7 µs), and exact to the page (20 000 pages written one at a time, each sample one page
// more). Open it in the process it samples: /proc/self is resolved at open, so a file opened
// before a fork keeps describing the parent.
class RssSampler {
  public:
    RssSampler() = default;
    ~RssSampler();
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;

    // Opens `path` (another path only for tests) and reads it once. A failure naming the file
    // and the reason when it cannot be opened or read or does not hold a resident page count
    // (no /proc mounted, a restricted sandbox); sample() then gives nothing.
    Result<void> open(const char* path = "/proc/self/statm");

    // Resident bytes now (resident pages times the page size); nothing when not open or when
    // the read or the parse fails: never a figure that was not read.
    std::optional<uint64_t> sample_bytes() const;

  private:
    int fd_ = -1;              // open on the statm file
    uint64_t page_bytes_ = 0;  // the page size the counts are in
};
