// What the pool draws from the C library over a trace's replays, and about how much memory a
// replay of the trace needs: the trace's counterpart of compare/model/need.h.
//
// Found by replaying the trace through the pool's rules without memory, as TraceReplay makes
// the calls (compare/model/trace_rules.h), adaptations and all: each block is its class,
// block_size_class(request + 16) with the request of replay_pool_request; a released block
// adds one to its class's count of listed blocks; a get takes one from the count, or draws a
// fresh block of FRESH_BLOCK_FACTOR x capacity when the count is 0; a realloc past the block's
// capacity gets the new block first and then releases the old one; a realloc within it, or to
// a smaller size, keeps the block; a request that no class holds hands out nothing; a call
// that failed in the trace and gets a block is released at once (a realloc's takes the old
// block's place); a free or realloc of an id that holds nothing is skipped; at each round's
// end every live block is released in ascending id order. The order of releases changes which
// block a get is handed, never a count, so the bytes drawn do not depend on it.
//
// A round that draws nothing leaves the counts as it found them (every block is back on its
// list), so every later round draws nothing either: the simulation stops there. Without a
// request that no class holds, that is round 2: round 1 draws, per class, the most blocks its
// calls hold at once.
//
// Its tables come straight from mmap, never from the C library's heap, so a worker can run it
// before it measures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "compare/model/contenders.h"
#include "compare/model/trace_rules.h"
#include "trace/mapped.h"
#include "trace/replay.h"

struct TraceNeeds {
    // [r]: the bytes the pool has drawn by the end of round r + 1, the earlier rounds'
    // included; as many entries as rounds.
    MappedArray<uint64_t> pool_drawn;
    // About how much of them becomes resident, as need.h counts it: a fresh block below
    // CALLOC_MAPPED_BYTES all of it, a larger one (mapped on its own) its first capacity.
    uint64_t pool_resident = 0;
    uint64_t no_class = 0;  // requests of a round that no class holds (refusals when served)
    LivePeak live_peak;     // trace_live_peak: what a heap holds at most, asked bytes
    // The replay's own memory in every worker: the trace's calls and exact sizes, the id table.
    uint64_t replay_bytes = 0;
};

// Works out `needs` for `rounds` replays of `trace` (rounds >= 1). A failure when the trace
// does not pass replay_check, the memory is refused, or `stop` (asked every 2^20 calls) says to
// stop ("interrupted").
Result<void> trace_needs(const PreparedTrace& trace, uint32_t rounds, TraceNeeds& needs,
                         const std::function<bool()>& stop = nullptr);

// About how much memory one run of `heap` on the trace takes: the replay's own, and for the
// pool its resident fresh blocks; for the C library the live peak with a quarter more for
// size classes and 32 bytes a block for headers; for the floor nothing more; 0 for memory,
// which replays no trace.
uint64_t trace_run_memory_need(HeapKind heap, const TraceNeeds& needs);
