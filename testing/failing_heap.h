// A C library heap that refuses requests on a schedule, for tests of allocation failure.
//
// Linked into a test program, or preloaded into a real one (LD_PRELOAD), it stands in
// front of the C library's malloc, calloc and realloc. Each entry point lets a number of
// calls through, then refuses a number of calls (null, errno ENOMEM), then lets every call
// through again. free is the C library's own. glibc only: it forwards to __libc_malloc and
// its siblings. Not for sanitizer builds, whose runtime owns these entry points.
//
// Preloaded, it reads its schedule once from the environment:
//   FAILING_HEAP="calloc:PASS:REFUSE,malloc:PASS:REFUSE,realloc:PASS:REFUSE"
// where each part is optional and REFUSE may be "all". realloc to size 0 is never refused.
#pragma once

#include <cstdint>

enum FailingHeapEntry { FAILING_MALLOC, FAILING_CALLOC, FAILING_REALLOC, FAILING_ENTRY_COUNT };

inline constexpr uint64_t FAILING_HEAP_ALL = UINT64_MAX;  // refuse for ever

extern "C" {
// Lets the next `pass` calls of `entry` through, then refuses `refuse` calls.
void failing_heap_schedule(FailingHeapEntry entry, uint64_t pass, uint64_t refuse);
// Lets every call through again and clears the counts.
void failing_heap_reset();
// Calls of `entry` refused since the last reset.
uint64_t failing_heap_refused(FailingHeapEntry entry);
}
