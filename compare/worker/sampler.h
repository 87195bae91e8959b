// The paging pass's bookkeeping, one for the generated workload and for a trace's replay, each
// with a thin adapter of hooks (worker/passes.h, worker/trace_replay.h): the pages a block's
// request covers written once, as a program using its memory would; the live requested bytes
// and what the heap lets them use followed per holder (a slot, a trace's block id); and a
// sample of the memory after every `interval` heap calls. Its tables are mapped, never taken
// from the heap being measured, and nothing here allocates once open.
//
//   interval = ceil(calls / wanted_samples), at least 1: samples after calls interval,
//   2 x interval, ..., floor(calls / interval) <= wanted_samples of them; a call past `calls`
//   takes none.
#pragma once

#include <cstdint>
#include <string>

#include "compare/results/figures.h"
#include "compare/system/resources.h"
#include "sys/result.h"
#include "trace/mapped.h"

class MemorySampler {
  public:
    static constexpr uint64_t PAGE_BYTES = 4096;
    static constexpr uint32_t DEFAULT_SAMPLES = 1000;

    // For `calls` heap calls in all by at most `holders` holders of a block, at most
    // `wanted_samples` samples: opens the resident memory sampler and maps the tables. A
    // failure when wanted_samples is 0, the sampler cannot be opened, or the memory is refused.
    Result<void> open(uint64_t calls, size_t holders, uint32_t wanted_samples);

    // Writes a 0 in every page that `bytes` from `block` cover; the number of pages written.
    static uint64_t touch(void* block, uint64_t bytes) {
        auto* at = static_cast<volatile char*>(block);
        auto* end = at + bytes;
        uint64_t pages = 0;
        while (at < end) {
            *at = 0;
            ++pages;
            at += PAGE_BYTES - (reinterpret_cast<uintptr_t>(at) & (PAGE_BYTES - 1));
        }
        return pages;
    }

    // `holder` now holds nothing; what it had asked for.
    uint64_t release(size_t holder) {
        Held& h = held_[holder];
        uint64_t asked = h.requested;
        requested_ -= h.requested;
        usable_ -= h.usable;
        h = {};
        return asked;
    }
    // `holder` now holds a block of `requested` bytes, of which the heap lets it use `usable`.
    void hold(size_t holder, uint64_t requested, uint64_t usable) {
        held_[holder] = {requested, usable};
        requested_ += requested;
        usable_ += usable;
    }
    // Every holder holds nothing (a round's end freed every block).
    void release_all();

    // After each heap call: a sample when its interval is reached.
    void called() {
        if (--until_sample_ == 0) {
            take_sample();
        }
    }

    // The samples taken, with the largest resident memory and requested bytes among them
    // (rss_after_free_bytes left for the caller).
    PagingFigures figures() const { return paging_figures_of(samples_.data(), sample_count_); }
    // Resident memory now; 0 when it cannot be read.
    uint64_t rss_now() const { return rss_.sample_bytes().value_or(0); }

    uint64_t interval() const { return interval_; }
    size_t sample_count() const { return sample_count_; }
    const MemorySample& sample(size_t i) const { return samples_[i]; }
    uint64_t requested_bytes() const { return requested_; }  // live now
    uint64_t usable_bytes() const { return usable_; }

  private:
    struct Held {
        uint64_t requested;
        uint64_t usable;
    };
    void take_sample();

    RssSampler rss_;
    MappedArray<Held> held_;             // by holder
    MappedArray<MemorySample> samples_;  // calls: heap calls made before it
    uint64_t interval_ = 1;
    uint64_t until_sample_ = 1;  // calls to the next sample
    size_t sample_count_ = 0;
    uint64_t requested_ = 0;
    uint64_t usable_ = 0;
};
