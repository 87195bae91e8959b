// The extra passes of a run on the generated workload: the paging pass, which writes every
// page each request covers once and samples the memory, and the latency pass, which times
// each heap call on its own. Both run the report's own phase loops (bench/workload_loops.h)
// with hooks, so that their calls are exactly the timing pass's; a trace's passes go through
// compare/worker/trace_replay.h's hooks instead.
#pragma once

#include <cstdint>
#include <string>

#include "bench/workload.h"
#include "bench/workload_loops.h"
#include "clock/cycle_counter.h"
#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "compare/stats/histogram.h"
#include "compare/system/resources.h"
#include "trace/mapped.h"

// The latency pass's hooks for the generated workload: each heap call timed with the cycle
// counter, its own cost taken off, into a histogram per kind of call (mapped, not from the
// heap being measured).
class GeneratedLatencyHooks {
  public:
    bool open(const CycleCounter& counter, std::string& error);

    template <class F>
    auto call(HeapCall kind, F&& heap_call) {
        uint64_t start = cycle_counter_start(counter_);
        auto result = heap_call();
        uint64_t stop = cycle_counter_stop(counter_);
        histogram_record(histograms_[static_cast<size_t>(kind)],
                         cycle_counter_elapsed(counter_, start, stop));
        return result;
    }
    static void released(uint32_t, void*) {}
    static void requested(uint32_t, void*, uint32_t) {}

    const Histogram& histogram(HeapCall kind) const {
        return histograms_[static_cast<size_t>(kind)];
    }
    const CycleCounter& counter() const { return counter_; }

  private:
    CycleCounter counter_;
    MappedArray<Histogram> histograms_;  // by HeapCall
};

// The paging pass's hooks for the generated workload: each block handed out has one byte
// written in every 4 KiB page its request covers, as a program using its memory would; the
// live requested bytes and what the heap lets them use are followed per slot; and a sample of
// resident memory is taken every `interval` operations.
class GeneratedPagingHooks {
  public:
    static constexpr uint64_t PAGE_BYTES = 4096;

    // For `operations` operations on `slots` slots of a `kind` contender, at most
    // `wanted_samples` samples. False with `error` when the sampler or the tables cannot be had.
    bool open(HeapKind kind, uint32_t slots, uint64_t operations, uint32_t wanted_samples,
              std::string& error);

    template <class F>
    static auto call(HeapCall, F&& heap_call) {
        return heap_call();
    }
    void released(uint32_t slot, void*) {
        requested_ -= held_[slot].requested;
        usable_ -= held_[slot].usable;
        held_[slot] = {};
    }
    void requested(uint32_t slot, void* block, uint32_t size) {
        if (block != nullptr) {
            touch(block, size);
            held_[slot] = {size, usable_of(block)};
            requested_ += size;
            usable_ += held_[slot].usable;
        }
        if (--until_sample_ == 0) {
            take_sample();
        }
    }

    // The samples taken, the largest resident memory and requested bytes among them.
    PagingFigures figures() const;
    // A last reading of resident memory, once the blocks are freed.
    uint64_t rss_now() const { return rss_.sample_bytes().value_or(0); }

  private:
    struct Held {
        uint64_t requested;
        uint64_t usable;
    };
    // Never inlined: inlined into a C library loop, the compiler follows that heap's block
    // into the pool's branch, which is never taken there, and warns of a header before it.
    [[gnu::noinline]] uint64_t usable_of(void* block) const;
    static void touch(void* block, uint64_t bytes) {
        auto* at = static_cast<volatile char*>(block);
        auto* end = at + bytes;
        while (at < end) {
            *at = 0;
            at += PAGE_BYTES - (reinterpret_cast<uintptr_t>(at) & (PAGE_BYTES - 1));
        }
    }
    void take_sample();

    HeapKind kind_ = HeapKind::FLOOR;
    RssSampler rss_;
    MappedArray<Held> held_;  // by slot
    MappedArray<MemorySample> samples_;
    size_t sample_count_ = 0;
    uint64_t interval_ = 1;
    uint64_t until_sample_ = 1;
    uint64_t operations_ = 0;  // made so far
    uint64_t requested_ = 0;
    uint64_t usable_ = 0;
};

// A test of the generated workload in the paging pass, for a contender of `kind` (not memory):
// its rounds as the timing pass makes them, the other side's draws skipped, then every block
// of its table freed and the resident memory read.
TestFigures run_paging_test(HeapKind kind, const WorkloadTest& test, const Workload& w);

// The same in the latency pass, `counter` timing each call.
TestFigures run_latency_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                             const CycleCounter& counter);
