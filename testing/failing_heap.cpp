/*
 * Replaces the C allocation functions so that chosen calls fail on demand. Each replacement asks
 * refuse() whether its own schedule lets the call through, then either returns null or forwards to
 * glibc's __libc_ function. Schedules come from FAILING_HEAP, read on the first such call, unless
 * failing_heap_schedule or failing_heap_reset ran earlier and so shut the variable out.
 */
#include "testing/failing_heap.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
}

namespace {

struct Schedule {
    uint64_t pass;     // calls still let through before refusing starts
    uint64_t refuse;   // calls still to refuse after that
    uint64_t refused;  // calls refused since the last reset
};

Schedule schedules[FAILING_ENTRY_COUNT];
bool environment_read;

// Parses FAILING_HEAP without allocating: this runs inside malloc.
void read_environment() {
    // Set before parsing, so an allocation made during it could not enter this function again.
    environment_read = true;
    const char* text = std::getenv("FAILING_HEAP");
    if (text == nullptr) {
        return;
    }
    static const char* const names[FAILING_ENTRY_COUNT] = {"malloc", "calloc", "realloc"};
    while (*text != '\0') {
        for (int entry = 0; entry < FAILING_ENTRY_COUNT; ++entry) {
            size_t length = std::strlen(names[entry]);
            if (std::strncmp(text, names[entry], length) != 0 || text[length] != ':') {
                continue;
            }
            char* end = nullptr;
            // For "malloc:3:2,realloc:0:all", malloc passes 3 calls and then refuses 2, while
            // realloc refuses from its first call. Without a second number, refusal has no end.
            uint64_t pass = std::strtoull(text + length + 1, &end, 10);
            uint64_t refuse = FAILING_HEAP_ALL;
            if (*end == ':') {
                if (std::strncmp(end + 1, "all", 3) == 0) {
                    // Steps over the colon and "all".
                    end += 4;
                } else {
                    refuse = std::strtoull(end + 1, &end, 10);
                }
            }
            schedules[entry] = {pass, refuse, 0};
            text = end;
            break;
        }
        const char* comma = std::strchr(text, ',');
        if (comma == nullptr) {
            break;
        }
        text = comma + 1;
    }
}

bool refuse(FailingHeapEntry entry) {
    if (!environment_read) {
        read_environment();
    }
    Schedule& s = schedules[entry];
    if (s.pass > 0) {
        --s.pass;
        return false;
    }
    if (s.refuse == 0) {
        return false;
    }
    // FAILING_HEAP_ALL is never counted down, so refusal lasts until the schedule is changed.
    if (s.refuse != FAILING_HEAP_ALL) {
        --s.refuse;
    }
    ++s.refused;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

void failing_heap_schedule(FailingHeapEntry entry, uint64_t pass, uint64_t refuse) {
    // Keeps a later first allocation from overwriting this schedule with FAILING_HEAP. The refused
    // count carries on.
    environment_read = true;
    schedules[entry].pass = pass;
    schedules[entry].refuse = refuse;
}

void failing_heap_reset() {
    environment_read = true;
    for (Schedule& s : schedules) {
        s = {0, 0, 0};
    }
}

uint64_t failing_heap_refused(FailingHeapEntry entry) {
    return schedules[entry].refused;
}

void* malloc(size_t size) noexcept {
    return refuse(FAILING_MALLOC) ? nullptr : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    return refuse(FAILING_CALLOC) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) noexcept {
    // With size zero, glibc's realloc frees the old block, so such a call is neither refused nor
    // counted.
    if (size != 0 && refuse(FAILING_REALLOC)) {
        return nullptr;
    }
    return __libc_realloc(old, size);
}
}
