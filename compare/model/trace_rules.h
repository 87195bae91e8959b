// The rules a trace's replay keeps that need no heap: the check that a prepared trace hangs
// together, so that a replay cannot index past its tables, and the pool's adaptations of the
// calls it has no entry point for. The replay (compare/worker/trace_replay.h) makes the calls by
// them, and the pool's draws for a trace (compare/model/trace_pool.h) are worked out by them.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "alloc/pool.h"
#include "sys/result.h"
#include "trace/replay.h"

// Checks that `trace`'s calls hang together as trace_prepare makes them, so that a replay
// cannot index past its tables: known kinds and flags, each block id handed out once and in
// order (the k-th block is id k, block_ids in all), an old block only on a free or realloc and
// only after its id was handed out, RELEASES_OLD only with an old block, a realloc that ends
// its block without handing one out only for size 0, an alignment below 2^64, an exact entry
// for every call marked EXACT. A failure naming the first call that does not.
Result<void> replay_check(const PreparedTrace& trace);

// The pool's adaptations.

// Returned by replay_pool_request for a request that no class holds.
inline constexpr uint64_t REPLAY_NO_CLASS = UINT64_MAX;

// The kinds that ask an alignment (the page size for valloc and pvalloc).
constexpr bool replay_aligned_kind(TraceKind kind) {
    return kind == TRACE_POSIX_MEMALIGN || kind == TRACE_ALIGNED_ALLOC || kind == TRACE_MEMALIGN ||
           kind == TRACE_VALLOC || kind == TRACE_PVALLOC;
}

// The alignment the pool gives a call's block: the one asked, rounded up to a power of two
// (0 and 1 ask none); 1 for the kinds that ask none; REPLAY_NO_CLASS above 2^63.
constexpr uint64_t replay_pool_alignment(TraceKind kind, uint64_t alignment) {
    if (!replay_aligned_kind(kind) || alignment <= 1) {
        return 1;
    }
    return alignment > (uint64_t{1} << 63) ? REPLAY_NO_CLASS : std::bit_ceil(alignment);
}

// The payload bytes the pool is asked for a call that hands out a block of `size` bytes:
// the size, for pvalloc rounded up to whole pages of the alignment, and for an alignment A
// above 16 with A - 16 more, so that an A-aligned address with `size` bytes behind it lies
// inside; REPLAY_NO_CLASS when that is above MAX_TOTAL - 16 (or overflows).
constexpr uint64_t replay_pool_request(TraceKind kind, uint64_t size, uint64_t alignment) {
    uint64_t a = replay_pool_alignment(kind, alignment);
    constexpr uint64_t LARGEST = MAX_TOTAL - HEADER_SIZE;
    if (a == REPLAY_NO_CLASS || size > LARGEST) {
        return REPLAY_NO_CLASS;
    }
    uint64_t bytes = kind == TRACE_PVALLOC ? (size + a - 1) & ~(a - 1) : size;
    if (a > HEADER_SIZE) {
        if (a > LARGEST) {
            return REPLAY_NO_CLASS;
        }
        bytes += a - HEADER_SIZE;
    }
    return bytes <= LARGEST ? bytes : REPLAY_NO_CLASS;
}
