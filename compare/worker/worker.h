// The child side of a comparison: one contender's run of one pass on a workload, in a process
// of its own. Every step returns its figures or a failure to worker_main, the one place that
// writes either and ends the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compare/results/figures.h"
#include "compare/worker/memory.h"
#include "sys/result.h"

// Runs every test of the workload `w` in `pass` for `c` in this process, from its seed: the
// generated workload's two tests, or a trace's replay (worker/trace_worker.h). Each contender
// takes the draws that its side takes in the report: the pool and memory the second half of
// each round's, the others the first. Records where malloc came from, the CPU it ends on, and
// what the pool should have drawn (pool_drawn_bytes). A failure, with the worker's status
// (WorkerStatus), when the run cannot be made: memory has no other pass, no counter for single
// calls, the pass's tables or memory's log cannot be had, or a replay did not do what the
// recording did.
Result<WorkerFigures> run_worker(const Contender& c, const ComparedWorkload& w,
                                 Pass pass = Pass::TIMING);

// What a test's rounds need besides the heap: its figures with room for every round, and the
// sizes last requested per slot, from mmap (not the heap being measured: see MappedVector),
// empty. Made before the tests run, so that a heap that takes all the memory there is leaves
// the bookkeeping of every test in place.
struct TestRoom {
    explicit TestRoom(const Workload& w);
    TestFigures figures;
    MappedVector<uint32_t> requested;
};

// One test's timed rounds of `w` for a contender of `kind`, from the generator's state as it
// is, in `room` (or a room of its own): the rounds' nanoseconds and fills, and, at the end,
// the peak resident memory, the pool's fresh bytes against `expected_drawn_bytes` (for the
// pool and memory), and the requests refused meanwhile. For memory, the pool's phases are
// first recorded, untimed, and then replayed round by round (worker/memory.h); a failure if
// the pool did not do what the recording assumes, or the replays did not take the recording's
// draws or leave the headers and slots as the pool did.
Result<TestFigures> run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                                    uint64_t expected_drawn_bytes);
Result<TestFigures> run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                                    uint64_t expected_drawn_bytes, TestRoom& room);

// Requested bytes over the bytes that the heap lets the live blocks use: capacity less the
// header for the pool's payloads (memory's are the pool's), malloc_usable_size for a C
// library heap's blocks, over the first `requested.size()` slots. Empty slots count on
// neither side; 0 when no slot holds a block.
double fill_of(HeapKind kind, void* const* slots, std::span<const uint32_t> requested);

// The arguments that make this program a worker: "--worker", the contender's name, the pass,
// then the workload's fields (workload_arguments).
std::vector<std::string> worker_arguments(const std::string& contender, const ComparedWorkload& w,
                                          Pass pass = Pass::TIMING);

// The worker's entry point, given the arguments after "--worker": runs the contender named
// first on the workload they give (the report's when the name comes alone, as for running one
// worker by hand under a profiler), in the pass that may follow the name (timing without one).
// Its standard output is one line of JSON: its figures, or {"failed": message} with what went
// wrong, which it also says on standard error ("zalo_compare: " and the message). What the
// workload itself prints goes to /dev/null instead, so that it cannot spoil the figures. The
// worker dies with its parent. Returns its exit status (WorkerStatus): WORKER_OUT_OF_MEMORY
// when the heap, or its own tables, ran out of memory before it had its figures.
int worker_main(const std::vector<std::string>& args);

// The message of a failed worker's output (its last line, {"failed": message}); empty when the
// output holds none.
std::string worker_failure_message(const std::string& output);
