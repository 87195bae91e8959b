// The usable size of a block from the C library's heap, for tests that look behind the
// allocator at what the C library gave it.
#pragma once

#include <malloc.h>

#include <cstddef>

inline size_t c_library_usable_size(void* block) {
#ifdef _WIN32
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}
