// How contended the machine's shared cache and memory are, measured beside the runs: a short
// random pointer chase over a buffer larger than a core's own caches, in nanoseconds per
// load, and the rule that marks a probe "high" against the other probes of a comparison.
//
// The chase: the buffer is cut into 64-byte lines, and each line holds the index of the next
// in one random cycle through all of them (Sattolo's algorithm, from a fixed seed), so every
// load depends on the one before, misses the core's own caches and defeats the prefetchers;
// 4 MiB in small pages (huge pages refused, so the figure does not depend on the system's
// setting) lies in the shared last-level cache of a quiet machine, and each load costs what
// that cache and the memory behind it give while other tenants use them. The buffer comes
// from mmap, not from the heap being measured, so the probe can run inside a worker too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/result.h"

inline constexpr size_t CONTENTION_BUFFER_BYTES = 4u << 20;  // 4 MiB
inline constexpr size_t CONTENTION_LINE_BYTES = 64;          // one load per cache line
inline constexpr uint64_t CONTENTION_SEED = 1;  // the chase's order, the same every time
// The probe's length. Measured on the README's EPYC VM (taskset -c 9, 30 probes in a row in
// a quiet spell), two probes next to each other differ by a median of 3.2 % at 2 ms, 2.9 % at
// 5 ms, 1.5 % at 10, 20 and 50 ms, and by 13 %, 7.2 %, 6.2 %, 4.4 % and 7.5 % at the 90th
// percentile (measured again later: 0.9 % and 3.2 % at 20 ms, 0.9 % and 3.0 % at 50 ms); longer
// probes only catch more bursts (42-58 % at the 90th percentile at 100 ms). 20 ms is as steady
// as any; with its warm pass a probe takes 22-28 ms, so 36 probes (a default comparison and
// one more) add about a second. Opening the probe takes 3-5 ms.
inline constexpr std::chrono::milliseconds CONTENTION_PROBE_TIME{20};

// One probe's result.
struct ContentionProbeFigures {
    double ns_per_load = 0;  // the probe's time over its loads
    uint64_t loads = 0;      // loads made
    int64_t elapsed_ns = 0;  // the probe's time, by the monotonic counter
};

// The buffer and its chase, mapped once; each run() is one probe.
class ContentionProbe {
  public:
    ContentionProbe() = default;
    ~ContentionProbe();
    ContentionProbe(const ContentionProbe&) = delete;
    ContentionProbe& operator=(const ContentionProbe&) = delete;

    // Maps `bytes` (a multiple of 64, at least two lines) and lays the chase in it. A failure
    // when the size is not allowed or the mapping is refused.
    Result<void> open(size_t bytes = CONTENTION_BUFFER_BYTES, uint64_t seed = CONTENTION_SEED);

    // One probe: a pass over the whole chase to warm it (not timed), then loads in batches of
    // 4096 until `duration` has passed. Nothing when not open or when the monotonic counter
    // cannot be read.
    std::optional<ContentionProbeFigures> run(
        std::chrono::milliseconds duration = CONTENTION_PROBE_TIME) const;

    size_t lines() const { return lines_; }
    // The line that follows line i in the chase (for tests: the chase is one cycle).
    uint32_t next_line(size_t i) const;

  private:
    unsigned char* buffer_ = nullptr;  // mapped, lines_ · 64 bytes
    size_t lines_ = 0;
};

// A probe is high when it took more than this many times the lowest probe of the comparison.
// On the README's EPYC VM (1 MiB of L2 per core, 32 MiB of L3 shared with other tenants) the
// probe has two states: the buffer in the L3, 14-21 ns a load (1.0-1.5 times the lowest), or
// evicted by the neighbours, 120-350 ns (8-16 times), with a few probes in between for a
// spell that began or ended during one. Over 500 runs of the pool (zalo_compare -c pool -r 1)
// each between two probes on its CPU, the runs whose probes both stayed within 1.5 times the
// lowest had a steady malloc figure of 6.81 ns (median; 90th percentile 7.69), the others
// 7.36 (9.21), and realloc 10.56 against 11.51. 1.5 is the top of the quiet state.
inline constexpr double CONTENTION_HIGH_FACTOR = 1.5;

enum class ContentionLevel {
    QUIET,    // within factor × the lowest probe
    HIGH,     // above it: the shared cache or memory was contended
    UNKNOWN,  // the probe failed (not a positive finite figure): no figure, no verdict
};

// "quiet", "high", "unknown", as the JSON and the report say it.
const char* contention_level_name(ContentionLevel level);

// The level of each of `probes` (ns per load, in any order) against the lowest valid one. A
// single valid probe is its own lowest, so quiet.
std::vector<ContentionLevel> contention_levels(const std::vector<double>& probes,
                                               double factor = CONTENTION_HIGH_FACTOR);

// A run between two probes (the one before it and the one after it): high when either is,
// else unknown when either is, else quiet. The recommended use: probe in the parent, pinned
// to the workers' CPU, before each run and after the last, so that each run is bracketed; the
// two probes around a run 0.2 s long agree (Spearman 0.71 over the 500 runs above), and the
// worker's caches are not filled with the probe's 4 MiB just before its measured rounds.
// Either side is enough, the strict reading: the runs it leaves quiet had 6.81 ns (90th
// percentile 7.69), against 6.92 (8.41) when a run needed both sides high to be set aside.
ContentionLevel contention_of_run(ContentionLevel before, ContentionLevel after);
