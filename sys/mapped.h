// Memory straight from mmap, never from the heap: the working space of code that runs inside
// a process whose heap is measured or recorded. Freeing a block that the C library had mapped
// would raise its mapping threshold, and the heap's later large blocks would then come from
// its main arena instead of mappings of their own: the heap would not be the one its program
// has. Mappings never touch that heap, and untouched pages cost nothing.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// `bytes` of private anonymous memory, zeroed, reserving no swap (pages are given as they are
// touched); null when the system refuses it or `bytes` is 0.
inline void* sys_map(size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Gives back a mapping of sys_map; nothing for null.
inline void sys_unmap(void* p, size_t bytes) {
    if (p != nullptr) {
        munmap(p, bytes);
    }
}

// An allocator of mapped memory for the standard containers: each allocation a mapping of its
// own, std::bad_alloc when the system refuses one.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT: converts, as allocators do
    T* allocate(size_t n) {
        void* p = n <= SIZE_MAX / sizeof(T) ? sys_map(n * sizeof(T)) : nullptr;
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { sys_unmap(p, n * sizeof(T)); }
    bool operator==(const MappedAllocator&) const { return true; }
};

// A vector whose elements live in mapped memory.
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;
