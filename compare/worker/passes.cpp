/*
 * Runs one contender through the workload's rounds with measuring hooks and gathers the figures.
 * The pass picks the hooks, the contender's kind and the test's operation kind pick the loop, and
 * the hooks collect while the loop runs. Nothing here seeds the generator: the rounds go on from
 * its state at the call. Resource counts bracket the rounds alone, so opening the hooks and
 * emptying the table stay outside them.
 */
#include "compare/worker/passes.h"

#include <malloc.h>

#include "alloc/pool.h"

namespace {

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
    // In each round the pool takes the second phase of draws and the other kinds the first: the
    // pool skips A and runs B, the others run A and skip B. Skipping on the wrong side would give
    // a contender the other's sizes and slots.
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
        // For the floor this is the whole step: its entries are cleared without being freed.
        slots[s] = nullptr;
    }
}

}  // namespace

uint64_t GeneratedPagingHooks::usable_of(void* block) const {
    if (kind_ == HeapKind::POOL) {
        // The class's capacity counts the header too: a class 2 block of 128 bytes leaves 112 for
        // the payload.
        return class_capacity(payload_block(block)->size_class) - HEADER_SIZE;
    }
    return kind_ == HeapKind::C_LIBRARY ? malloc_usable_size(block) : 0;
}

Result<TestFigures> run_pass_test(Pass pass, HeapKind kind, const WorkloadTest& test,
                                  const Workload& w, const CycleCounter* counter) {
    TestFigures t;
    // Widened before multiplying, since 100000 rounds of 100000 operations would overflow 32 bits.
    t.calls = uint64_t{w.rounds} * w.iterations;
    switch (pass) {
        case Pass::TIMING:
            return fail("the timing pass runs no hooks");
        case Pass::PAGING: {
            GeneratedPagingHooks hooks;
            if (Result<void> opened =
                    hooks.open(kind, w.slots, t.calls, MemorySampler::DEFAULT_SAMPLES);
                !opened) {
                return opened.failure();
            }
            ResourceCounts before = resources_now();
            run_rounds(kind, test, w, hooks);
            t.resources = resources_delta(before, resources_now());
            // The figures must be taken before the table is emptied, and they also fill the
            // optional that the resident memory is written into below.
            t.paging = hooks.sampler().figures();
            free_table(kind, test, w);
            t.paging->rss_after_free_bytes = hooks.sampler().rss_now();
            return t;
        }
        case Pass::LATENCY: {
            GeneratedLatencyHooks hooks;
            if (counter == nullptr) {
                return fail("no counter for single calls");
            }
            if (Result<void> opened = hooks.open(*counter); !opened) {
                return opened.failure();
            }
            ResourceCounts before = resources_now();
            run_rounds(kind, test, w, hooks);
            t.resources = resources_delta(before, resources_now());
            t.latency = hooks.recorder().figures(HEAP_CALL_NAMES);
            free_table(kind, test, w);
            return t;
        }
    }
    return t;
}
