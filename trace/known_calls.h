// The heap calls that the test program known_calls makes, in order, between two marker
// calls on each of its two threads: what record_test checks a recording against, call by
// call. Shared by the program and the test.
#pragma once

#include <cstdint>

#include "trace/format.h"

struct KnownCall {
    TraceKind kind;
    uint64_t size;       // bytes asked; calloc and reallocarray: the element size
    uint64_t count;      // calloc and reallocarray: the element count
    uint64_t alignment;  // the aligned kinds
    int old;             // realloc, reallocarray, free: the index of the call whose result
                         // is the old block, or NULL_OLD
};

inline constexpr int NULL_OLD = -1;
inline constexpr uint64_t HUGE_REQUEST = UINT64_MAX / 2;

// Marker sizes: a malloc and its free just before and just after each thread's calls.
inline constexpr uint64_t MAIN_BEGIN = 1000003, MAIN_END = 1000005;
inline constexpr uint64_t THREAD_BEGIN = 1000007, THREAD_END = 1000009;
// What the child asks for after fork, before its exec, and after the exec, before it calls
// _exit(CHILD_EXIT_CODE).
inline constexpr uint64_t FORK_CHILD_SIZE = 4321;
inline constexpr uint64_t CHILD_SIZE = 1234;
inline constexpr int CHILD_EXIT_CODE = 7;

inline constexpr KnownCall MAIN_CALLS[] = {
    {TRACE_MALLOC, 24, 0, 0, NULL_OLD},              // 0
    {TRACE_CALLOC, 8, 10, 0, NULL_OLD},              // 1
    {TRACE_REALLOC, 200, 0, 0, 0},                   // 2: grows 0
    {TRACE_REALLOCARRAY, 64, 4, 0, 1},               // 3: grows 1
    {TRACE_POSIX_MEMALIGN, 100, 0, 64, NULL_OLD},    // 4
    {TRACE_ALIGNED_ALLOC, 512, 0, 256, NULL_OLD},    // 5
    {TRACE_MEMALIGN, 48, 0, 32, NULL_OLD},           // 6
    {TRACE_VALLOC, 100, 0, 0, NULL_OLD},             // 7
    {TRACE_PVALLOC, 5000, 0, 0, NULL_OLD},           // 8
    {TRACE_REALLOC, 30, 0, 0, NULL_OLD},             // 9: realloc(NULL, 30)
    {TRACE_REALLOC, 0, 0, 0, 9},                     // 10: realloc(p, 0) frees p
    {TRACE_FREE, 0, 0, 0, NULL_OLD},                 // 11: free(NULL)
    {TRACE_MALLOC, 0, 0, 0, NULL_OLD},               // 12: malloc(0)
    {TRACE_POSIX_MEMALIGN, 10, 0, 3, NULL_OLD},      // 13: EINVAL
    {TRACE_MALLOC, HUGE_REQUEST, 0, 0, NULL_OLD},    // 14: refused
    {TRACE_CALLOC, 8, UINT64_MAX / 4, 0, NULL_OLD},  // 15: count x size overflows
    {TRACE_REALLOC, HUGE_REQUEST, 0, 0, 2},          // 16: refused, 2 stays
    {TRACE_FREE, 0, 0, 0, 2},
    {TRACE_FREE, 0, 0, 0, 3},
    {TRACE_FREE, 0, 0, 0, 4},
    {TRACE_FREE, 0, 0, 0, 5},
    {TRACE_FREE, 0, 0, 0, 6},
    {TRACE_FREE, 0, 0, 0, 7},
    {TRACE_FREE, 0, 0, 0, 8},
    {TRACE_FREE, 0, 0, 0, 12},
};

inline constexpr KnownCall THREAD_CALLS[] = {
    {TRACE_MALLOC, 40, 0, 0, NULL_OLD},  // 0
    {TRACE_REALLOC, 4000, 0, 0, 0},      // 1
    {TRACE_CALLOC, 3, 3, 0, NULL_OLD},   // 2
    {TRACE_FREE, 0, 0, 0, 1},           {TRACE_FREE, 0, 0, 0, 2},
};
