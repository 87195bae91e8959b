// The extra passes of a run on the generated workload: the paging pass, which writes every
// page each request covers once and samples the memory, and the latency pass, which times
// each heap call on its own. Both run the report's own phase loops (bench/workload_loops.h)
// with hooks, so that their calls are exactly the timing pass's; the hooks are thin adapters
// of the sampler and the latency recorder that a trace's replay uses too
// (worker/trace_replay.h).
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "bench/workload.h"
#include "bench/workload_loops.h"
#include "clock/cycle_counter.h"
#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "compare/worker/latency_recorder.h"
#include "compare/worker/sampler.h"
#include "sys/result.h"

// The kinds of call the phase loops make (HeapCall), named as the traces name them.
inline constexpr const char* HEAP_CALL_NAMES[] = {"malloc", "free", "realloc"};

// The latency pass's hooks for the generated workload: each heap call timed into its kind's
// histogram.
class GeneratedLatencyHooks {
  public:
    Result<void> open(const CycleCounter& counter) {
        return recorder_.open(counter, std::size(HEAP_CALL_NAMES));
    }

    template <class F>
    auto call(HeapCall kind, F&& heap_call) {
        return recorder_.time(static_cast<size_t>(kind), heap_call);
    }
    static void released(uint32_t, void*) {}
    static void requested(uint32_t, void*, uint32_t) {}

    const LatencyRecorder& recorder() const { return recorder_; }

  private:
    LatencyRecorder recorder_;
};

// The paging pass's hooks for the generated workload: the sampler's holders are the slots, and
// a sample comes every `interval` operations.
class GeneratedPagingHooks {
  public:
    // For `operations` operations on `slots` slots of a `kind` contender, at most
    // `wanted_samples` samples. A failure when the sampler or the tables cannot be had.
    Result<void> open(HeapKind kind, uint32_t slots, uint64_t operations, uint32_t wanted_samples) {
        kind_ = kind;
        return sampler_.open(operations, slots, wanted_samples);
    }

    template <class F>
    static auto call(HeapCall, F&& heap_call) {
        return heap_call();
    }
    void released(uint32_t slot, void*) { sampler_.release(slot); }
    void requested(uint32_t slot, void* block, uint32_t size) {
        if (block != nullptr) {
            MemorySampler::touch(block, size);
            sampler_.hold(slot, size, usable_of(block));
        }
        sampler_.called();
    }

    const MemorySampler& sampler() const { return sampler_; }

  private:
    // Never inlined: inlined into a C library loop, the compiler follows that heap's block
    // into the pool's branch, which is never taken there, and warns of a header before it.
    [[gnu::noinline]] uint64_t usable_of(void* block) const;

    HeapKind kind_ = HeapKind::FLOOR;
    MemorySampler sampler_;
};

// A test of the generated workload in `pass` (paging or latency), for a contender of `kind`
// (not memory): its rounds as the timing pass makes them, the other side's draws skipped, then
// every block of its table freed (and, for paging, the resident memory read). `counter` times
// each call of the latency pass (the paging pass needs none). A failure when the pass's tables
// cannot be had.
Result<TestFigures> run_pass_test(Pass pass, HeapKind kind, const WorkloadTest& test,
                                  const Workload& w, const CycleCounter* counter);
