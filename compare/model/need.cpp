/*
 * Replays a workload's random draws against counters instead of real blocks, to learn what the
 * pool would draw and how much memory each contender's run would take. The replay yields one
 * WorkloadNeeds per workload; run_memory_need turns it into a figure for a contender, and
 * room_for_runs compares that figure with the available memory. workload_needs_fit drives these
 * steps for a whole comparison and stops at the first workload that does not fit. The replay
 * borrows the global generator rand_state and puts it back on both ways out.
 */
#include "compare/model/need.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "alloc/pool.h"
#include "compare/model/exit_status.h"
#include "compare/system/machine.h"
#include "process/process.h"
#include "sys/mapped.h"

std::optional<WorkloadNeeds> workload_needs(const Workload& w, const std::function<bool()>& stop) {
    // The loop below picks its rules by index: test 0 releases and gets, test 1 resizes.
    // Reordering WORKLOAD_TESTS would silently replay the wrong rules.
    static_assert(TEST_COUNT == 2 && WORKLOAD_TESTS[0].operation_kind == OperationKind::REPLACE &&
                      WORKLOAD_TESTS[1].operation_kind == OperationKind::RESIZE,
                  "the replay follows the tests as they run");
    constexpr int8_t EMPTY = -1;
    WorkloadNeeds needs;
    std::array<uint64_t, MAX_CLASS + 1> listed{};  // released blocks on each class's list
    uint64_t drawn = 0;
    auto get = [&](uint32_t size) {
        int32_t size_class = block_size_class(size + HEADER_SIZE);
        if (listed[static_cast<size_t>(size_class)] > 0) {
            --listed[static_cast<size_t>(size_class)];
        } else {
            uint64_t capacity = class_capacity(size_class);
            uint64_t fresh = FRESH_BLOCK_FACTOR * capacity;
            drawn += fresh;
            // With the threshold at 131072, a 16384-byte class draws 81920 and counts all of it,
            // while a 32768-byte class draws 163840 and counts only 32768.
            needs.pool_resident += fresh >= CALLOC_MAPPED_BYTES ? capacity : fresh;
        }
        return static_cast<int8_t>(size_class);
    };
    auto put = [&](int8_t size_class) { ++listed[static_cast<size_t>(size_class)]; };

    // The C library side holds each slot's last request: free and malloc, a realloc, or a
    // realloc to 0 that releases the block. Its two tables stay full from test to test.
    MappedVector<uint32_t> libc_sizes(2 * size_t{w.slots}, 0);
    uint64_t libc_live = 0;
    auto libc_request = [&](uint32_t& slot, uint32_t size) {
        libc_live += size;
        libc_live -= slot;
        slot = size;
        // The peak is taken after the slot's old size is gone, so a replaced block and its
        // successor never count together. One slot asking 15438 then 23594 peaks at 23594; the
        // second table's 61224 then makes 84818.
        needs.libc_live = std::max(needs.libc_live, libc_live);
    };

    uint32_t saved = rand_state;
    rand_seed(w.seed);
    const Draws d(w);
    MappedVector<int8_t> table(w.slots, EMPTY);  // the class of each slot's block
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        uint32_t* libc_table = libc_sizes.data() + t * w.slots;
        // Blocks still held when a test ends are not put on the lists, so the next test cannot
        // reuse them. The lists themselves and `drawn` carry over.
        std::fill(table.begin(), table.end(), EMPTY);  // each test's own table
        for (uint32_t r = 0; r < w.rounds; ++r) {
            if (stop && stop()) {
                rand_state = saved;
                return std::nullopt;
            }
            // This phase must be replayed even for the pool's figures: it advances the generator
            // by two draws per iteration, slot first and then size, and the allocator phase goes
            // on from there.
            for (uint32_t i = 0; i < w.iterations; ++i) {  // the round's C library phase
                uint32_t& slot = libc_table[d.slot(rand_draw())];
                libc_request(slot, d.size(rand_draw()));
            }
            for (uint32_t i = 0; i < w.iterations; ++i) {
                int8_t& slot = table[d.slot(rand_draw())];
                uint32_t size = d.size(rand_draw());
                if (t == 0) {
                    if (slot != EMPTY) {
                        put(slot);  // pool_free, then pool_alloc
                    }
                    slot = get(size);
                } else if (slot == EMPTY) {
                    // A block that is large enough stays, however small the new size: 31842 + 16
                    // bytes fit a 65536-byte block, so nothing is drawn or released.
                    slot = get(size);
                } else if (size + HEADER_SIZE > class_capacity(slot)) {
                    int8_t moved_to = get(size);  // the move gets its new block first
                    put(slot);
                    slot = moved_to;
                }
            }
        }
        needs.pool_drawn[t] = drawn;
    }
    rand_state = saved;
    return needs;
}

std::vector<uint64_t> pool_drawn_bytes(const Workload& w) {
    // Dereferenced unchecked because only a `stop` that says so gives an empty result, and none is
    // passed.
    return workload_needs(w)->pool_drawn;
}

uint64_t run_memory_need(const Contender& c, const Workload& w, const WorkloadNeeds& needs) {
    uint64_t operations = uint64_t{w.rounds} * w.iterations;
    switch (c.kind) {
        case HeapKind::POOL:
            return needs.pool_resident;
        case HeapKind::MEMORY:
            // The pool's blocks, and the trace: 16 bytes per operation of the malloc test,
            // 24 per block handed out in the realloc test (about one operation in 64).
            return needs.pool_resident + operations * MEMORY_RECORD_BYTES +
                   (operations / 64 + w.rounds) * MEMORY_EVENT_BYTES;
        case HeapKind::C_LIBRARY:
            // What its tables ask for, with a heap's overhead for each of their blocks.
            return needs.libc_live + 2 * uint64_t{w.slots} * 64;
        // The floor takes no heap memory, so it falls out to the 0 below.
        case HeapKind::FLOOR:
            break;
    }
    return 0;
}

namespace {

std::string gib_text(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    return text;
}

}  // namespace

Result<void> room_for_runs(const std::vector<const Contender*>& contenders, const Workload& w,
                           const WorkloadNeeds& needs, uint64_t available) {
    for (const Contender* c : contenders) {
        uint64_t need = run_memory_need(*c, w, needs);
        // Each contender is held against the full amount on its own, not added to the others; a
        // need equal to what is available passes.
        if (need > available) {
            return fail(std::string(c->name) + " needs about " + gib_text(need) + " on " +
                            workload_text(w) + ", and this machine has " + gib_text(available) +
                            " available",
                        EXIT_ERROR);
        }
    }
    return {};
}

Result<std::vector<WorkloadNeeds>> workload_needs_fit(
    const std::vector<ComparedWorkload>& workloads, const std::vector<const Contender*>& contenders,
    const Messages& messages) {
    // Read once, before any replay. Without a figure the room check is skipped, but the needs are
    // still worked out.
    std::optional<uint64_t> memory_left = memory_available();
    std::vector<WorkloadNeeds> needs;
    for (const ComparedWorkload& compared : workloads) {
        if (compared.trace) {
            // The empty entry keeps the result's indexes in step with `workloads`.
            needs.emplace_back();
            continue;
        }
        const Workload& w = compared.generated;
        // Counts allocator operations over both tests: 1000 iterations by 50,000 rounds by 2 tests
        // is just enough for the notice. Widening first keeps the product from wrapping at 32
        // bits.
        if (uint64_t{w.iterations} * w.rounds * TEST_COUNT >= 100'000'000) {
            messages.notice("working out the memory that " + workload_text(w) + " needs");
        }
        std::optional<WorkloadNeeds> n =
            workload_needs(w, [] { return process_interruption() != 0; });
        if (!n) {
            return fail(std::string("interrupted by SIG") + sigabbrev_np(process_interruption()) +
                            " before anything was measured",
                        EXIT_ERROR);
        }
        if (memory_left) {
            if (Result<void> room = room_for_runs(contenders, w, *n, *memory_left); !room) {
                return fail(room.message() + ": nothing measured", EXIT_ERROR);
            }
        }
        needs.push_back(*n);
    }
    return needs;
}
