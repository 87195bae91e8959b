// The child side of a comparison: one contender's run of the report's workload, in a
// process of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compare/results/figures.h"
#include "compare/worker/memory.h"

// Runs both tests of the report for `c` on the workload `w` in this process, from its seed.
// Each contender takes the draws that its side takes in the report: the pool and memory the
// second half of each round's, the others the first. Only the phase loop, or for memory the
// replay of the pool's phase, lies between the two counter readings. Records the CPU it ends
// on, and what the pool should have drawn (pool_drawn_bytes).
WorkerFigures run_worker(const Contender& c, const ComparedWorkload& w, Pass pass = Pass::TIMING);

// One test's rounds of `w` for a contender of `kind`, from the generator's state as it is:
// the rounds' nanoseconds and fills, and, at the end, the peak resident memory, the pool's
// fresh bytes against `expected_drawn_bytes` (for the pool and memory), and the requests
// refused meanwhile. For
// memory, the pool's phases are first recorded, untimed, and then replayed round by round
// (compare/worker/memory.h); the process ends with a message if the pool did not do what the
// recording assumes, or the replays did not leave the headers and slots as the pool did.
TestFigures run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                            uint64_t expected_drawn_bytes);

// What a test's rounds need besides the heap: its figures with room for every round, and the
// sizes last requested per slot, from mmap (not the heap being measured: see MappedVector),
// empty. Made before the tests run, so that a heap that takes all the memory there is leaves
// the bookkeeping of every test in place.
struct TestRoom {
    explicit TestRoom(const Workload& w);
    TestFigures figures;
    MappedVector<uint32_t> requested;
};
// The same in `room`, which it returns the figures of.
TestFigures run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                            uint64_t expected_drawn_bytes, TestRoom& room);

// Replays a trace for `c`, round by round, into `figures`' one test: compare/worker/trace_replay.h.
void run_trace_worker(const Contender& c, const TraceSource& trace, Pass pass,
                      WorkerFigures& figures);

// Requested bytes over the bytes that the heap lets the live blocks use: capacity less the
// header for the pool's payloads (memory's are the pool's), malloc_usable_size for a C
// library heap's blocks, over the first `requested.size()` slots. Empty slots count on
// neither side; 0 when no slot holds a block.
double fill_of(HeapKind kind, void* const* slots, std::span<const uint32_t> requested);

// The arguments that make this program a worker: "--worker", the contender's name, then the
// workload's fields (workload_arguments).
std::vector<std::string> worker_arguments(const std::string& contender, const ComparedWorkload& w,
                                          Pass pass = Pass::TIMING);

// The worker's entry point, given the arguments after "--worker": runs the contender named
// first on the workload they give (the report's when the name comes alone, as for running one
// worker by hand under a profiler), and writes its figures to standard output as one line of
// JSON. What the workload itself prints goes to /dev/null instead, so that it cannot spoil
// the figures; the worker's own words go to standard error. The worker dies with its parent.
// Returns its exit status (WorkerStatus): WORKER_OUT_OF_MEMORY when the heap, or its own tables,
// ran out of memory before it had its figures.
int worker_main(const std::vector<std::string>& args);
