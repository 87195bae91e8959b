// What the heap library counts in each process image, and how the figures leave it.
//
// One table names every count: the library increments them, writes them at the image's end
// (counts_write), and a reader (a test, the comparison) finds them by these names. A new
// count is one row here and one increment where it happens.
#pragma once

#include <cstddef>
#include <cstdint>

enum HeapCount : int {
    COUNT_SERVED,         // requests the pool served: a new block handed out
    COUNT_FREED,          // pool blocks released, by free or by a realloc that moved them
    COUNT_ZEROED,         // calloc blocks zeroed: reused ones, which hold their last user's bytes
    COUNT_ZEROED_BYTES,   // bytes those zeroings wrote
    COUNT_ALIGNED,        // requests above 16-byte alignment served by asking for more
    COUNT_PASSED_LARGE,   // requests past the largest class, passed to the C library
    COUNT_PASSED_FULL,    // requests passed to the C library because the pool had no fresh memory
    COUNT_FOREIGN_FREES,  // frees of the C library's blocks, passed to it
    COUNT_FOREIGN_REALLOCS,   // reallocs of the C library's blocks, passed to it
    COUNT_FOREIGN_SIZES,      // malloc_usable_size of the C library's blocks, passed to it
    COUNT_REALLOC_FREES,      // realloc(p, 0): p freed and null returned, as the C library does
    COUNT_REALLOC_MOVED_OUT,  // pool blocks a realloc moved to the C library (too large, or no
                              // memory)
    COUNT_REALLOC_UNALIGNED,  // reallocs of aligned blocks, moved to a block of plain alignment
    COUNT_BAD_POINTERS,       // frees, reallocs of pool blocks not handed out (released): refused
    COUNT_INVALID,            // requests refused for a bad argument (EINVAL), as the C library does
    COUNT_REFUSED,            // requests refused for want of memory (ENOMEM): figures then are void
    COUNT_LOCK_WAITS,         // calls that found the lock held by another thread and waited
    COUNT_THREADED,           // 1 once the image ran a second thread, and the lock was taken
    COUNT_FRESH_BYTES,        // bytes of fresh memory the pool drew in this image
    COUNT_ARENA_BYTES,        // the address space reserved for the pool's fresh memory
    COUNT_KINDS,
};

struct HeapCountName {
    HeapCount count;
    const char* key;  // the key in the written line
};

inline constexpr HeapCountName HEAP_COUNT_NAMES[COUNT_KINDS] = {
    {COUNT_SERVED, "served"},
    {COUNT_FREED, "freed"},
    {COUNT_ZEROED, "zeroed"},
    {COUNT_ZEROED_BYTES, "zeroed_bytes"},
    {COUNT_ALIGNED, "aligned"},
    {COUNT_PASSED_LARGE, "passed_large"},
    {COUNT_PASSED_FULL, "passed_full"},
    {COUNT_FOREIGN_FREES, "foreign_frees"},
    {COUNT_FOREIGN_REALLOCS, "foreign_reallocs"},
    {COUNT_FOREIGN_SIZES, "foreign_sizes"},
    {COUNT_REALLOC_FREES, "realloc_frees"},
    {COUNT_REALLOC_MOVED_OUT, "realloc_moved_out"},
    {COUNT_REALLOC_UNALIGNED, "realloc_unaligned"},
    {COUNT_BAD_POINTERS, "bad_pointers"},
    {COUNT_INVALID, "invalid"},
    {COUNT_REFUSED, "refused"},
    {COUNT_LOCK_WAITS, "lock_waits"},
    {COUNT_THREADED, "threaded"},
    {COUNT_FRESH_BYTES, "fresh_bytes"},
    {COUNT_ARENA_BYTES, "arena_bytes"},
};

// The first word of a written line, and the line format's version after it.
inline constexpr const char* HEAP_COUNTS_MAGIC = "zalo_heap";
inline constexpr int HEAP_COUNTS_VERSION = 1;

// The environment variables that ask for the counts.
inline constexpr const char* HEAP_COUNTS_DIR_VARIABLE = "ZALO_HEAP_COUNTS";
inline constexpr const char* HEAP_COUNTS_FD_VARIABLE = "ZALO_HEAP_COUNTS_FD";

// The longest line counts_format writes, newline included.
inline constexpr size_t HEAP_COUNTS_LINE_BYTES = 1024;
