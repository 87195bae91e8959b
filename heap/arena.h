// The pool's source of fresh memory inside the heap library: one reservation of address
// space, handed out from its start and never given back.
//
//   arena_start            bump            committed           arena_end
//   |                      |               |                   |
//   v                      v               v                   v
//   +----------------------+---------------+-------------------+
//   | fresh blocks (used)  | writable, zero| reserved (no access)|
//   +----------------------+---------------+-------------------+
//
// Invariants:
//   arena_start <= bump <= committed <= arena_end, all 16-byte aligned
//   [arena_start, committed) is readable and writable; the rest inaccessible
//   every byte past bump is zero (fresh from the kernel, never handed out)
//
// The address range is what tells the pool's blocks from the C library's: a pointer the
// library handed out from the pool lies in [arena_start, arena_end), and no C library block
// can. The reservation is made at the first fresh block: ARENA_RESERVE_BYTES, or a quarter
// of the process's address-space limit when one is set (ulimit -v), halved until the kernel
// grants it. Not thread-safe: the library calls arena_calloc under its lock.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t ARENA_RESERVE_BYTES = size_t{64} << 30;  // without an address limit
inline constexpr size_t ARENA_LEAST_BYTES = size_t{1} << 20;     // the smallest worth reserving
inline constexpr size_t ARENA_COMMIT_STEP = size_t{1} << 20;     // made writable at a time

// Bounds of the reservation, both 0 until it is made (and if it could not be).
extern uintptr_t arena_start;
extern uintptr_t arena_end;

// Whether `p` lies in the reservation: a block the pool handed out, or inside one.
inline bool arena_holds(const void* p) {
    auto at = reinterpret_cast<uintptr_t>(p);
    return at - __atomic_load_n(&arena_start, __ATOMIC_RELAXED) <
           __atomic_load_n(&arena_end, __ATOMIC_RELAXED) -
               __atomic_load_n(&arena_start, __ATOMIC_RELAXED);
}

// count * size zeroed bytes, 16-byte aligned, from the reservation. Null, with errno ENOMEM,
// when the product overflows, when the reservation cannot be made or is full, or when the
// kernel refuses to make more of it writable. Memory is never reused, so it is always zero.
void* arena_calloc(size_t count, size_t size);

// Bytes of the reservation, 0 before it is made.
size_t arena_reserved_bytes();
