#include "compare/worker/passes.h"

#include <malloc.h>

#include <cerrno>
#include <cstring>

#include "alloc/pool.h"

namespace {

// The kinds of call each loop makes, named as the traces name them.
constexpr const char* HEAP_CALL_NAMES[] = {"malloc", "free", "realloc"};
constexpr HeapCall HEAP_CALLS[] = {HeapCall::MALLOC, HeapCall::FREE, HeapCall::REALLOC};

// Runs the round's loop of the contender's side of `test` with `hooks`, on `w`'s draws.
template <class Hooks>
void run_round(HeapKind kind, const WorkloadTest& test, const Workload& w, Hooks& hooks) {
    with_draws(w, [&](auto d) {
        uint32_t n = w.iterations;
        bool replace = test.operation_kind == OperationKind::REPLACE;
        switch (kind) {
            case HeapKind::POOL:
                replace ? pool_malloc_loop(n, d, hooks) : pool_realloc_loop(n, d, hooks);
                break;
            case HeapKind::C_LIBRARY:
                replace ? libc_malloc_loop(n, d, hooks) : libc_realloc_loop(n, d, hooks);
                break;
            case HeapKind::FLOOR:
            case HeapKind::MEMORY:
                floor_loop(n, d, hooks);
                break;
        }
    });
}

// The rounds of a test in an extra pass: the other side's draws skipped as in the timing
// pass, so that each side takes the report's draws.
template <class Hooks>
void run_rounds(HeapKind kind, const WorkloadTest& test, const Workload& w, Hooks& hooks) {
    bool pool_side = kind == HeapKind::POOL;
    for (uint32_t r = 0; r < w.rounds; ++r) {
        if (pool_side) {
            rand_skip_phase(w);
        }
        run_round(kind, test, w, hooks);
        if (!pool_side) {
            rand_skip_phase(w);
        }
    }
}

// Frees every block of the contender's table of `test`.
void free_table(HeapKind kind, const WorkloadTest& test, const Workload& w) {
    void** slots = kind == HeapKind::POOL ? test.pool.slots : test.libc.slots;
    for (uint32_t s = 0; s < w.slots; ++s) {
        if (kind == HeapKind::POOL) {
            pool_free(slots[s]);
        } else if (kind == HeapKind::C_LIBRARY) {
            std::free(slots[s]);
        }
        slots[s] = nullptr;
    }
}

ResourceCounts resources_now() {
    ResourceCounts counts;
    std::string ignored;
    resources_read(counts, ignored);
    return counts;
}

}  // namespace

bool GeneratedLatencyHooks::open(const CycleCounter& counter, std::string& error) {
    counter_ = counter;
    if (!histograms_.resize_zeroed(std::size(HEAP_CALLS))) {
        error = std::string("no memory for the latency pass's histograms: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool GeneratedPagingHooks::open(HeapKind kind, uint32_t slots, uint64_t operations,
                                uint32_t wanted_samples, std::string& error) {
    kind_ = kind;
    interval_ =
        operations <= wanted_samples ? 1 : (operations + wanted_samples - 1) / wanted_samples;
    until_sample_ = interval_;
    if (!rss_.open(error)) {
        return false;
    }
    if (!held_.resize_zeroed(slots) || !samples_.resize_zeroed(operations / interval_ + 1)) {
        error = std::string("no memory for the paging pass's tables: ") + std::strerror(errno);
        return false;
    }
    return true;
}

uint64_t GeneratedPagingHooks::usable_of(void* block) const {
    if (kind_ == HeapKind::POOL) {
        return class_capacity(payload_block(block)->size_class) - HEADER_SIZE;
    }
    return kind_ == HeapKind::C_LIBRARY ? malloc_usable_size(block) : 0;
}

void GeneratedPagingHooks::take_sample() {
    until_sample_ = interval_;
    if (sample_count_ == samples_.size()) {
        return;
    }
    MemorySample& s = samples_[sample_count_];
    s.calls = (sample_count_ + 1) * interval_;
    s.rss_bytes = rss_.sample_bytes().value_or(0);
    s.requested_bytes = requested_;
    s.usable_bytes = usable_;
    ++sample_count_;
}

PagingFigures GeneratedPagingHooks::figures() const {
    return paging_figures_of(samples_.data(), sample_count_);
}

TestFigures run_paging_test(HeapKind kind, const WorkloadTest& test, const Workload& w) {
    TestFigures t;
    uint64_t operations = uint64_t{w.rounds} * w.iterations;
    GeneratedPagingHooks hooks;
    std::string error;
    if (!hooks.open(kind, w.slots, operations, 1000, error)) {
        throw std::runtime_error(error);
    }
    ResourceCounts before = resources_now();
    run_rounds(kind, test, w, hooks);
    t.resources = resources_delta(before, resources_now());
    t.calls = operations;
    t.paging = hooks.figures();
    free_table(kind, test, w);
    t.paging->rss_after_free_bytes = hooks.rss_now();
    return t;
}

TestFigures run_latency_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                             const CycleCounter& counter) {
    TestFigures t;
    GeneratedLatencyHooks hooks;
    std::string error;
    if (!hooks.open(counter, error)) {
        throw std::runtime_error(error);
    }
    ResourceCounts before = resources_now();
    run_rounds(kind, test, w, hooks);
    t.resources = resources_delta(before, resources_now());
    t.calls = uint64_t{w.rounds} * w.iterations;
    LatencyFigures l;
    l.counter = cycle_counter_name(counter.kind);
    l.ns_per_tick = counter.ns_per_tick;
    l.overhead_ticks = counter.overhead_ticks;
    for (size_t k = 0; k < std::size(HEAP_CALLS); ++k) {
        if (hooks.histogram(HEAP_CALLS[k]).count > 0) {
            KindLatency& call = l.kinds.emplace_back();  // 58 KiB: not through the stack
            call.kind = HEAP_CALL_NAMES[k];
            call.ticks = hooks.histogram(HEAP_CALLS[k]);
        }
    }
    t.latency = std::move(l);
    free_table(kind, test, w);
    return t;
}
