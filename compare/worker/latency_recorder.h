// The latency pass's bookkeeping, one for the generated workload and for a trace's replay,
// each with a thin adapter of hooks (worker/passes.h, worker/trace_replay.h): each heap call
// timed on its own with the cycle counter, its own cost taken off (cycle_counter_elapsed),
// into a log-linear histogram of ticks per kind of call. The histograms are mapped, never
// taken from the heap being measured, and recording allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clock/cycle_counter.h"
#include "compare/results/figures.h"
#include "compare/stats/histogram.h"
#include "sys/result.h"
#include "trace/mapped.h"

class LatencyRecorder {
  public:
    // Maps `kinds` histograms, empty; a failure if the system refuses the memory.
    Result<void> open(const CycleCounter& counter, size_t kinds);

    // Makes `heap_call()`, timed, into kind `kind`'s histogram; returns what it returned.
    template <class F>
    auto time(size_t kind, F&& heap_call) {
        uint64_t start = cycle_counter_start(counter_);
        auto result = heap_call();
        uint64_t stop = cycle_counter_stop(counter_);
        histogram_record(histograms_[kind], cycle_counter_elapsed(counter_, start, stop));
        return result;
    }

    // Ticks per call of `kind`, over every call since open (or clear).
    const Histogram& histogram(size_t kind) const { return histograms_[kind]; }
    const CycleCounter& counter() const { return counter_; }
    void clear();

    // The figures: the counter, and each kind with calls, named names[kind], in kind order.
    LatencyFigures figures(const char* const* names) const;

  private:
    CycleCounter counter_;
    MappedArray<Histogram> histograms_;  // by kind
};
