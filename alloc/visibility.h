// Which payload bytes a caller may touch, told to AddressSanitizer and to Valgrind's
// memcheck, so that a read after release or a write past the request is reported as it
// would be for malloc. A build with neither compiles these to nothing.
//
//   handed out:  [payload, payload + size)            accessible (size: the latest request)
//                [payload + size, block + capacity)   hidden
//   released:    [payload, block + capacity)          hidden
//   fresh:       up to 1 MiB of the spare capacities behind the block, hidden for ever
//
// The header stays accessible: the allocator reads it in every operation. pool.h applies
// these rules to its blocks (block_show_payload); this file knows only bytes.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZALO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZALO_ASAN 1
#endif
#endif

#ifdef ZALO_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef ZALO_VALGRIND
#include <valgrind/memcheck.h>
#endif

// Makes [from, from + bytes) inaccessible.
inline void hide_bytes([[maybe_unused]] void* from, [[maybe_unused]] size_t bytes) {
#ifdef ZALO_ASAN
    ASAN_POISON_MEMORY_REGION(from, bytes);
#endif
#ifdef ZALO_VALGRIND
    VALGRIND_MAKE_MEM_NOACCESS(from, bytes);
#endif
}

// Makes [from, from + bytes) accessible. The bytes count as initialised: a reused block
// holds its previous user's bytes, and a fresh one zeros, and both may be read.
inline void show_bytes([[maybe_unused]] void* from, [[maybe_unused]] size_t bytes) {
#ifdef ZALO_ASAN
    ASAN_UNPOISON_MEMORY_REGION(from, bytes);
#endif
#ifdef ZALO_VALGRIND
    VALGRIND_MAKE_MEM_DEFINED(from, bytes);
#endif
}
