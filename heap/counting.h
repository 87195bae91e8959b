// The heap library's counts of its adaptations (heap/counts.h names them), kept per process
// image, and their writing where the image ends.
#pragma once

#include <sys/single_threaded.h>

#include <cstddef>
#include <cstdint>

#include "heap/counts.h"

// This image's counts. A fork's child starts from zero (counting_after_fork).
extern uint64_t heap_counts[COUNT_KINDS];

// Adds to a count from any thread: a plain add while the process has one thread, an atomic
// one after.
inline void count_add(HeapCount count, uint64_t n = 1) {
    if (__libc_single_threaded) {
        heap_counts[count] += n;
    } else {
        __atomic_fetch_add(&heap_counts[count], n, __ATOMIC_RELAXED);
    }
}

// Adds to a count under the library's lock (or with one thread): the hot paths' form.
inline void count_add_locked(HeapCount count, uint64_t n = 1) {
    heap_counts[count] += n;
}

// Reads where the counts go (ZALO_HEAP_COUNTS, ZALO_HEAP_COUNTS_FD) and notes this image's
// identity. Called when the library starts; allocates nothing.
void counting_start();

// In a fork's child: a new identity, and the counts of its own calls only.
void counting_after_fork();

// Writes one line of every count, "zalo_heap 1 pid=P parent=Q start_ns=S key=value ...\n",
// into `line` (HEAP_COUNTS_LINE_BYTES); its length. Async-signal-safe.
size_t counts_format(char* line);

// Writes the counts where they were asked for: the directory's file for this image, replaced
// whole if it was written before, and the descriptor's line. Async-signal-safe; failures are
// silent, as the program's own output must not change.
void counts_write();
