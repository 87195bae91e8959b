#include "heap/arena.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

uintptr_t arena_start;
uintptr_t arena_end;

// The next fresh byte, and the end of the writable part.
static uintptr_t bump;
static uintptr_t committed;
// Set once a reservation was tried: it is not tried again.
static bool reservation_tried;

static uintptr_t round_up(uintptr_t value, uintptr_t step) {
    return (value + step - 1) / step * step;
}

// Reserves inaccessible address space; on failure the arena stays empty.
static void reserve() {
    reservation_tried = true;
    size_t bytes = ARENA_RESERVE_BYTES;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur / 4 < bytes) {
        // Under an address-space limit the C library, the program's stacks and its mappings
        // need the rest.
        bytes = static_cast<size_t>(limit.rlim_cur / 4) / ARENA_COMMIT_STEP * ARENA_COMMIT_STEP;
    }
    for (; bytes >= ARENA_LEAST_BYTES; bytes /= 2) {
        void* at =
            mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at != MAP_FAILED) {
            auto start = reinterpret_cast<uintptr_t>(at);
            bump = start;
            committed = start;
            __atomic_store_n(&arena_start, start, __ATOMIC_RELAXED);
            __atomic_store_n(&arena_end, start + bytes, __ATOMIC_RELEASE);
            return;
        }
    }
}

void* arena_calloc(size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!reservation_tried) {
        reserve();
    }
    bytes = round_up(bytes, 16);
    if (arena_end == 0 || bytes > arena_end - bump) {
        errno = ENOMEM;
        return nullptr;
    }
    uintptr_t end = bump + bytes;
    if (end > committed) {
        uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        uintptr_t target = round_up(end, page);
        if (target - committed < ARENA_COMMIT_STEP) {
            target = committed + ARENA_COMMIT_STEP;
        }
        if (target > arena_end) {
            target = arena_end;
        }
        if (mprotect(reinterpret_cast<void*>(committed), target - committed,
                     PROT_READ | PROT_WRITE) != 0) {
            errno = ENOMEM;
            return nullptr;
        }
        committed = target;
    }
    void* block = reinterpret_cast<void*>(bump);
    bump = end;
    return block;
}

size_t arena_reserved_bytes() {
    return arena_end - arena_start;
}
