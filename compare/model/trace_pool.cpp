#include "compare/model/trace_pool.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "alloc/pool.h"
#include "compare/model/need.h"

namespace {

// The pool's lists as counts, and what it has drawn.
class PoolCounts {
  public:
    // The class of a get of `request` payload bytes (not REPLAY_NO_CLASS), drawing a fresh
    // block when its list is empty. Stored as class + 1: 0 is no block.
    uint8_t get(uint64_t request) {
        int32_t size_class = block_size_class(static_cast<uint32_t>(request) + HEADER_SIZE);
        uint64_t& listed = listed_[static_cast<size_t>(size_class)];
        if (listed > 0) {
            --listed;
        } else {
            uint64_t capacity = class_capacity(size_class);
            uint64_t fresh = FRESH_BLOCK_FACTOR * capacity;
            drawn += fresh;
            resident += fresh >= CALLOC_MAPPED_BYTES ? capacity : fresh;
        }
        return static_cast<uint8_t>(size_class + 1);
    }
    void put(uint8_t held) { ++listed_[held - 1u]; }
    static uint64_t capacity(uint8_t held) { return class_capacity(held - 1); }

    uint64_t drawn = 0;
    uint64_t resident = 0;

  private:
    std::array<uint64_t, MAX_CLASS + 1> listed_{};
};

// One round, as TraceReplay makes it against the pool; `held` is all 0 before and after.
// Returns the requests no class holds.
uint64_t simulate_round(const PreparedTrace& trace, MappedArray<uint8_t>& held, PoolCounts& pool,
                        const std::function<bool()>& stop, bool& stopped) {
    uint64_t no_class = 0;
    ReplaySizes size_of(trace);
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        if ((i & ((size_t{1} << 20) - 1)) == 0 && stop && stop()) {
            stopped = true;
            break;
        }
        const ReplayCall& c = trace.calls[i];
        ReplayExact asked = size_of(c);
        TraceKind kind = replay_kind(c);
        bool resizes = kind == TRACE_REALLOC || kind == TRACE_REALLOCARRAY;
        if (kind == TRACE_FREE || (resizes && c.old_block != NO_BLOCK)) {
            if (c.old_block == NO_BLOCK) {
                continue;  // free(NULL)
            }
            uint8_t& old = held[c.old_block];
            if (old == 0) {
                continue;  // skipped: nothing to free or resize
            }
            if (kind == TRACE_FREE ||
                ((c.kind & REPLAY_RELEASES_OLD) != 0 && c.block == NO_BLOCK)) {
                pool.put(old);  // free, or a realloc that the trace's heap made a free
                old = 0;
                continue;
            }
            uint64_t request = replay_pool_request(kind, asked.size, 0);
            if (request == REPLAY_NO_CLASS) {
                ++no_class;  // nothing handed out; the old block stays
                continue;
            }
            uint8_t now = old;
            if (request + HEADER_SIZE > PoolCounts::capacity(old)) {
                now = pool.get(request);  // the move: the new block first
                pool.put(old);
            }
            old = 0;
            // A realloc that failed in the trace goes on there with the old id.
            held[c.block != NO_BLOCK ? c.block : c.old_block] = now;
            continue;
        }
        // malloc, calloc, the aligned kinds, realloc(NULL, n).
        uint64_t request = replay_pool_request(kind, asked.size, asked.alignment);
        if (request == REPLAY_NO_CLASS) {
            ++no_class;
            continue;
        }
        uint8_t got = pool.get(request);
        if (c.block != NO_BLOCK) {
            held[c.block] = got;
        } else {
            pool.put(got);  // failed in the trace: released at once
        }
    }
    for (uint8_t& h : held) {  // the round's end, ascending ids
        if (h != 0) {
            pool.put(h);
            h = 0;
        }
    }
    return no_class;
}

}  // namespace

Result<void> trace_needs(const PreparedTrace& trace, uint32_t rounds, TraceNeeds& needs,
                         const std::function<bool()>& stop) {
    if (rounds == 0) {
        return fail("a replay takes at least one round");
    }
    if (Result<void> checked = replay_check(trace); !checked) {
        return checked;
    }
    MappedArray<uint8_t> held;
    if (!held.resize_zeroed(trace.block_ids) || !needs.pool_drawn.resize_zeroed(rounds)) {
        return fail(std::string("no memory to work out the trace's needs: ") +
                    std::strerror(errno));
    }
    PoolCounts pool;
    bool stopped = false;
    bool settled = false;  // a round drew nothing: so does every later one
    for (uint32_t r = 0; r < rounds; ++r) {
        if (!settled) {
            uint64_t before = pool.drawn;
            needs.no_class = simulate_round(trace, held, pool, stop, stopped);
            if (stopped) {
                return fail("interrupted");
            }
            settled = pool.drawn == before;
        }
        needs.pool_drawn[r] = pool.drawn;
    }
    needs.pool_resident = pool.resident;
    needs.live_peak = trace_live_peak(trace);
    needs.replay_bytes = trace.calls.size() * sizeof(ReplayCall) +
                         trace.exact.size() * sizeof(ReplayExact) +
                         uint64_t{trace.block_ids} * sizeof(void*);
    return {};
}

uint64_t trace_run_memory_need(HeapKind heap, const TraceNeeds& needs) {
    switch (heap) {
        case HeapKind::POOL:
            return needs.replay_bytes + needs.pool_resident;
        case HeapKind::C_LIBRARY:
            return needs.replay_bytes + needs.live_peak.peak_bytes +
                   needs.live_peak.peak_bytes / 4 + needs.live_peak.blocks * 32;
        case HeapKind::FLOOR:
            break;
        case HeapKind::MEMORY:
            return 0;  // it replays no trace
    }
    return needs.replay_bytes;
}
