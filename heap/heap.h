// The pool as a heap that real programs load: libzalo_heap.so, preloaded (LD_PRELOAD) into
// a program, serves its malloc, free, calloc, realloc, reallocarray, posix_memalign,
// aligned_alloc, memalign, valloc, pvalloc, malloc_usable_size (and the old cfree) from the
// size-class allocator of alloc/pool.h, as it is. C++'s operator new and delete reach it
// through malloc and free (libstdc++'s aligned new through aligned_alloc). Linux with glibc.
//
// What a program sees, as from the C library's heap:
//   - Every block 16-byte aligned; malloc(0) a unique block (class 0).
//   - calloc zeroes: a block reused from a free list is cleared (a fresh one is zero already);
//     count * size overflowing is refused: null, errno ENOMEM.
//   - An alignment above 16 is served by asking the pool for `alignment` more bytes and
//     keeping a back header before the aligned payload (heap.cpp draws it). posix_memalign
//     refuses an alignment that is not a power of two or below sizeof(void*) with EINVAL;
//     memalign and aligned_alloc raise one that is not a power of two to the next, as glibc.
//   - Requests up to HEAP_MAX_SIZE (the largest class, less its header) come from the pool;
//     larger ones, and any the pool has no fresh memory for, are passed to the C library.
//   - realloc: null is malloc; size 0 frees the block and returns null (glibc's rule, not
//     pool_realloc's, which keeps it); a size the block's class holds keeps the block
//     (blocks only grow, so a shrink keeps its capacity); a larger one moves to a larger
//     class, or to the C library past the largest class or when the pool has no memory. The
//     contents are kept up to the smaller of the two sizes. A realloc that cannot be served
//     returns null, errno ENOMEM, and leaves the block as it was (pool_realloc would return
//     the old block). An aligned block's realloc gives a block of plain alignment, as glibc.
//   - free, realloc and malloc_usable_size of a block the library never handed out (the C
//     library's: from before the library was loaded, or from its own calls) go to the C
//     library. What the pool handed out lies in one reserved address range (heap/arena.h),
//     so the test is exact. A free or realloc of a pool block already released is refused
//     (counted, nothing changes), where glibc would abort the program.
//   - malloc_usable_size of a pool block: its class capacity less the header (less the
//     padding, for an aligned block): every byte of it may be used.
//   - Every refusal returns null (posix_memalign: ENOMEM) with errno ENOMEM, including under
//     an address-space limit (ulimit -v), where the reservation takes a quarter of the limit.
//   - Threads: one lock around the pool, taken only once the process has started a second
//     thread (glibc's __libc_single_threaded), so a single-threaded program pays one test per
//     call. fork leaves the child's heap usable (the lock is held across it). Threads made
//     past the C library (a raw clone) are not seen, and must not share the heap.
//   - Memory is never given back to the system, as the pool never gives it back to calloc.
//   - mallinfo, mallopt, malloc_trim, malloc_stats and malloc_info stay the C library's: they
//     describe its own heap, which holds the passed-on blocks only.
//
// The counts. Every adaptation above is counted per process image (heap/counts.h names the
// counts). The library writes them only when asked, when the image ends: at exit, _exit and
// _Exit, and before an exec (the exec family is wrapped for it; an exec that fails leaves the
// image going on, and its later write replaces the earlier). An image killed by a signal
// writes nothing.
//   ZALO_HEAP_COUNTS=DIR  an absolute directory: each image writes DIR/PID-START.counts, PID
//                         the process, START its monotonic start time in ns, as a whole file
//                         (written as DIR/.PID-START.counts.part, then renamed), mode 0600.
//                         A fork's child is an image of its own with its own counts; so is
//                         each program an exec starts, under the same PID.
//   ZALO_HEAP_COUNTS_FD=N an open descriptor: the same line written there with one write (the
//                         last line of an image, by pid and start_ns, holds its counts).
// Neither: nothing is written, and the program's output is as without the library. A
// directory that is relative, too long or not writable gives no file, silently; so does a
// descriptor that is not a number or not open.
//
// The line, one per image, keys in HEAP_COUNT_NAMES's order:
//   zalo_heap 1 pid=P parent=Q start_ns=S served=N freed=N zeroed=N ... arena_bytes=N\n
// heap/counts_reader.h reads a line or a directory. A reader takes the keys it knows and
// ignores others; the number after zalo_heap is the format's version, which a change of
// meaning raises. A nonzero `refused` means the heap refused memory in that image: figures
// measured there are not the heap's normal work.
#pragma once

#include <cstddef>

#include "alloc/pool.h"
#include "heap/counts.h"

// The largest request the pool serves; above it, requests go to the C library.
inline constexpr size_t HEAP_MAX_SIZE = MAX_TOTAL - HEADER_SIZE;
