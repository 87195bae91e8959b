// What the pool draws for a workload, and whether this machine has the memory its runs need.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/model/messages.h"
#include "compare/model/workload_fields.h"
#include "sys/result.h"

// What a workload asks of the heaps in a worker that runs the tests of WORKLOAD_TESTS in
// order, each round's C library phase and then its allocator phase, when no request is
// refused. Found by replaying the workload's draws through the pool's rules (a class per
// request, a last-in first-out list per class, a fresh block of FRESH_BLOCK_FACTOR
// capacities when the list is empty) and through the C library side's tables, without
// touching memory. Its tables come straight from mmap, never from the C library's heap, so
// that a worker can run it before it measures: freeing a block that the heap had mapped would
// raise the heap's mapping threshold, and the pool's fresh blocks would then come from the
// heap, zeroed there, instead of mappings of their own.
struct WorkloadNeeds {
    // The fresh bytes the pool draws by the end of each test, the earlier tests' included.
    std::vector<uint64_t> pool_drawn = std::vector<uint64_t>(TEST_COUNT, 0);
    // About how much of them becomes resident: a fresh block that calloc takes from its heap
    // is zeroed there, all of it; one of CALLOC_MAPPED_BYTES or more is a mapping of its own,
    // of which the pool touches at most the first capacity.
    uint64_t pool_resident = 0;
    // The most bytes the C library side's two tables ask for at once.
    uint64_t libc_live = 0;
};
std::optional<WorkloadNeeds> workload_needs(const Workload& w,
                                            const std::function<bool()>& stop = nullptr);

// The size from which glibc's calloc maps a block on its own (its default mmap threshold).
inline constexpr uint64_t CALLOC_MAPPED_BYTES = 128 * 1024;

// workload_needs(w)'s pool_drawn: what the pool's runs must draw.
std::vector<uint64_t> pool_drawn_bytes(const Workload& w);

// What the memory contender records of the pool's phases (compare/worker/memory.h), which its runs
// hold besides the pool's blocks: 16 bytes per operation of a REPLACE test, 24 per block that
// a RESIZE test hands out.
inline constexpr uint64_t MEMORY_RECORD_BYTES = 16;
inline constexpr uint64_t MEMORY_EVENT_BYTES = 24;

// About how much memory one run of `c` takes on a workload with those needs.
uint64_t run_memory_need(const Contender& c, const Workload& w, const WorkloadNeeds& needs);

// Whether the runs of `contenders` on `w`, with those needs, can be made with `available`
// bytes: a failure naming the first that needs more ("pool needs about 2.1 GiB on ..., and this
// machine has 1.0 GiB available").
Result<void> room_for_runs(const std::vector<const Contender*>& contenders, const Workload& w,
                           const WorkloadNeeds& needs, uint64_t available);

// What each workload needs, once this machine is known to have the memory for the runs of
// `contenders` on it; a trace's needs come with it (trace_workload), and its entry here is
// empty. Large workloads take a while: `messages` is told, and an interruption
// (process_catch_interruptions) stops it. A failure (EXIT_ERROR) saying why the runs cannot be
// made, or that it was interrupted.
Result<std::vector<WorkloadNeeds>> workload_needs_fit(
    const std::vector<ComparedWorkload>& workloads, const std::vector<const Contender*>& contenders,
    const Messages& messages);
