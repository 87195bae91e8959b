// Heaps that break their contract, for the tests of what the comparison makes of them.
// Preloaded into a worker (--preload NAME=PATH), each stands in front of glibc's heap:
//
//   hostile_heap     HOSTILE_HEAP=hang:N   the Nth malloc never returns, as a heap that
//                                          deadlocks on its own lock
//                    HOSTILE_HEAP=exit:N   the Nth malloc ends the process with exit(0)
//                    (unset: every call goes through)
//   misaligned_heap  every block 8 bytes off 16-byte alignment, and otherwise sound
//
// glibc only: they forward to __libc_malloc and its siblings. Not for sanitizer builds, whose
// runtime owns these entry points.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

#ifndef MISALIGNED_HEAP

enum class Behaviour { NONE, HANG, EXIT };

Behaviour behaviour;
unsigned long long at_call;  // the malloc that misbehaves, from 1
unsigned long long malloc_calls;
bool environment_read;

// Reads HOSTILE_HEAP without allocating: this runs inside malloc.
void read_environment() {
    environment_read = true;
    const char* text = getenv("HOSTILE_HEAP");
    if (text == nullptr) {
        return;
    }
    const char* number = nullptr;
    if (strncmp(text, "hang:", 5) == 0) {
        behaviour = Behaviour::HANG;
        number = text + 5;
    } else if (strncmp(text, "exit:", 5) == 0) {
        behaviour = Behaviour::EXIT;
        number = text + 5;
    } else {
        return;
    }
    at_call = strtoull(number, nullptr, 10);
}

void on_malloc() {
    if (!environment_read) {
        read_environment();
    }
    if (behaviour == Behaviour::NONE || ++malloc_calls != at_call) {
        return;
    }
    if (behaviour == Behaviour::EXIT) {
        exit(0);
    }
    for (;;) {
        pause();  // waits for ever, as on a lock that is never released
    }
}

#else

// A block: the C library's, and 24 bytes into it the address handed out, 8 bytes off 16-byte
// alignment; before that address the C library's block and the size asked.
struct Header {
    size_t size;
    void* raw;
};
constexpr size_t OFFSET = 24;

Header* header_of(void* p) {
    return reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header));
}

void* handed_out(void* raw, size_t offset, size_t size) {
    if (raw == nullptr) {
        return nullptr;
    }
    void* p = static_cast<char*>(raw) + offset;
    *header_of(p) = {size, raw};
    return p;
}

// `size` bytes at an address 8 bytes past a multiple of 16; an aligned call's alignment of 16
// or more is kept: only the alignment that malloc owes every block is broken.
void* misaligned(size_t size, size_t alignment = 0) {
    if (size > SIZE_MAX - 2 * OFFSET - alignment) {
        errno = ENOMEM;
        return nullptr;
    }
    if (alignment >= 16) {
        return handed_out(__libc_memalign(alignment, size + alignment), alignment, size);
    }
    return handed_out(__libc_malloc(size + OFFSET), OFFSET, size);
}

#endif

}  // namespace

extern "C" {

#ifndef MISALIGNED_HEAP

void* malloc(size_t size) {
    on_malloc();
    return __libc_malloc(size);
}

void free(void* p) {
    __libc_free(p);
}

void* calloc(size_t count, size_t size) {
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
    return __libc_realloc(old, size);
}

#else

void* malloc(size_t size) {
    return misaligned(size);
}

void free(void* p) {
    if (p != nullptr) {
        __libc_free(header_of(p)->raw);
    }
}

void* calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = misaligned(count * size);
    if (p != nullptr) {
        memset(p, 0, count * size);
    }
    return p;
}

void* realloc(void* old, size_t size) {
    if (old == nullptr) {
        return malloc(size);
    }
    if (size == 0) {
        free(old);
        return nullptr;
    }
    void* p = malloc(size);
    if (p != nullptr) {
        size_t kept = header_of(old)->size;
        memcpy(p, old, kept < size ? kept : size);
        free(old);
    }
    return p;
}

void* reallocarray(void* old, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(old, count * size);
}

size_t malloc_usable_size(void* p) {
    return p != nullptr ? header_of(p)->size : 0;
}

void* memalign(size_t alignment, size_t size) {
    return misaligned(size, alignment);
}

void* aligned_alloc(size_t alignment, size_t size) {
    return misaligned(size, alignment);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = misaligned(size, alignment);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void* valloc(size_t size) {
    return misaligned(size, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

void* pvalloc(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return misaligned((size + page - 1) / page * page, page);
}

#endif
}
