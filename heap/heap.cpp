// The heap's entry points, served from the pool (alloc/pool.h) under one lock, with the
// adaptations that make it a C library heap, each counted (heap/counts.h). heap/heap.h is
// the contract.
#include "heap/heap.h"

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <bit>
#include <cstdint>

#include "alloc/pool.h"
#include "heap/arena.h"
#include "heap/counting.h"

#define HEAP_EXPORT extern "C" __attribute__((visibility("default")))

// The C library's own heap, for what the pool does not serve.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
}

// The pool's fresh memory: alloc/ asks the C library's calloc, and the link renames its calls
// to this one (--wrap=calloc), so that they come to the arena, not back into this library.
extern "C" __attribute__((visibility("hidden"))) void* __wrap_calloc(size_t count, size_t size) {
    return arena_calloc(count, size);
}

namespace {

// An aligned block: the pool's block asked for `alignment` more bytes, and a back header
// just before the aligned payload that leads to it. Its size_class holds ALIGNED_MARK,
// which no block handed out or released holds; its link, the pool block.
//
//   block    payload            back header   aligned payload
//   |        |                  |             |
//   v        v                  v             v
//   +--------+------ ... -------+-------------+----------------------------+
//   | header | padding          | link, mark  | the caller's bytes         |
//   +--------+------ ... -------+-------------+----------------------------+
//                               |<-- 16 B --->|
//   aligned payload = round_up(payload + 16, alignment), so padding + 16 <= alignment
constexpr int32_t ALIGNED_MARK = 0x7A11;

pthread_mutex_t heap_lock = PTHREAD_MUTEX_INITIALIZER;

// Takes the lock for one call once the process has a second thread; with one thread, nothing
// (the C library's own flag: it turns false before a second thread starts, and never back
// while one runs).
class Locked {
  public:
    Locked() : held_(!__libc_single_threaded) {
        if (held_) {
            if (pthread_mutex_trylock(&heap_lock) != 0) {
                pthread_mutex_lock(&heap_lock);
                count_add_locked(COUNT_LOCK_WAITS);
            }
            heap_counts[COUNT_THREADED] = 1;
        }
    }
    ~Locked() {
        if (held_) {
            pthread_mutex_unlock(&heap_lock);
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    bool held_;
};

bool handed_out(const BlockHeader* block) {
    return static_cast<uint32_t>(block->size_class) <= static_cast<uint32_t>(MAX_CLASS);
}

// The pool block under a payload the arena holds: its own, or an aligned block's.
BlockHeader* owner(void* payload) {
    BlockHeader* header = payload_block(payload);
    return header->size_class == ALIGNED_MARK ? header->link : header;
}

// Bytes the caller may use from `payload` to its block's end; 0 for a block not handed out.
size_t pool_usable(void* payload) {
    BlockHeader* block = owner(payload);
    if (!handed_out(block)) {
        return 0;
    }
    auto end = reinterpret_cast<uintptr_t>(block) + class_capacity(block->size_class);
    return end - reinterpret_cast<uintptr_t>(payload);
}

// A result from the C library, counted when it is a refusal (errno is the C library's).
void* from_libc(void* block) {
    if (block == nullptr) {
        count_add(errno == EINVAL ? COUNT_INVALID : COUNT_REFUSED);
    }
    return block;
}

void* refuse_for_memory() {
    count_add(COUNT_REFUSED);
    errno = ENOMEM;
    return nullptr;
}

// A block of `size` bytes from the pool, else from the C library.
void* allocate(size_t size) {
    if (size <= HEAP_MAX_SIZE) {
        void* payload;
        {
            Locked locked;
            payload = pool_alloc(static_cast<uint32_t>(size));
            if (payload != nullptr) {
                count_add_locked(COUNT_SERVED);
            }
        }
        if (payload != nullptr) {
            return payload;
        }
        count_add(COUNT_PASSED_FULL);
    } else {
        count_add(COUNT_PASSED_LARGE);
    }
    return from_libc(__libc_malloc(size));
}

// Releases a payload the arena holds.
void release(void* payload) {
    Locked locked;
    BlockHeader* block = owner(payload);
    if (!handed_out(block)) {
        count_add_locked(COUNT_BAD_POINTERS);
        return;
    }
    count_add_locked(COUNT_FREED);
    block_put(block);
}

// A block of `size` bytes at a multiple of `alignment` (a power of two), from the pool when
// the padded request fits its classes, else from the C library.
void* allocate_aligned(size_t alignment, size_t size) {
    if (alignment <= HEADER_SIZE) {
        return allocate(size);
    }
    size_t padded = 0;
    if (alignment <= MAX_TOTAL && !__builtin_add_overflow(size, alignment, &padded) &&
        padded <= HEAP_MAX_SIZE) {
        void* payload;
        {
            Locked locked;
            payload = pool_alloc(static_cast<uint32_t>(padded));
            if (payload != nullptr) {
                count_add_locked(COUNT_SERVED);
                count_add_locked(COUNT_ALIGNED);
            }
        }
        if (payload != nullptr) {
            uintptr_t at = (reinterpret_cast<uintptr_t>(payload) + HEADER_SIZE + alignment - 1) &
                           ~(uintptr_t{alignment} - 1);
            auto* back = reinterpret_cast<BlockHeader*>(at - HEADER_SIZE);
            back->link = payload_block(payload);
            back->total = 0;
            back->size_class = ALIGNED_MARK;
            return reinterpret_cast<void*>(at);
        }
        count_add(COUNT_PASSED_FULL);
    } else {
        count_add(COUNT_PASSED_LARGE);
    }
    return from_libc(__libc_memalign(alignment, size));
}

// memalign and aligned_alloc as the C library has them: an alignment up to 16 is malloc's,
// one that is not a power of two is raised to the next, and one past SIZE_MAX / 2 + 1 is
// the C library's to refuse (EINVAL).
void* allocate_memalign(size_t alignment, size_t size) {
    if (alignment <= HEADER_SIZE) {
        return allocate(size);
    }
    if (alignment > SIZE_MAX / 2 + 1) {
        return from_libc(__libc_memalign(alignment, size));
    }
    return allocate_aligned(std::bit_ceil(alignment), size);
}

// Moves a pool block's contents to `moved` and releases it; null (refused, the block kept,
// errno set where it was refused) when there is no `moved`.
void* move_to(void* payload, void* moved, size_t size, HeapCount why) {
    if (moved == nullptr) {
        return nullptr;
    }
    size_t keep = pool_usable(payload);
    memcpy(moved, payload, keep < size ? keep : size);
    release(payload);
    count_add(why);
    return moved;
}

// A realloc of a pool block to a size above 0.
void* resize(void* payload, size_t size) {
    bool aligned = false;
    {
        Locked locked;
        BlockHeader* header = payload_block(payload);
        aligned = header->size_class == ALIGNED_MARK;
        if (!aligned) {
            if (!handed_out(header)) {
                count_add_locked(COUNT_BAD_POINTERS);
                errno = ENOMEM;
                return nullptr;
            }
            if (size <= HEAP_MAX_SIZE) {
                uint32_t capacity = class_capacity(header->size_class);
                void* moved = pool_realloc(payload, static_cast<uint32_t>(size));
                if (moved != payload) {
                    count_add_locked(COUNT_SERVED);
                    count_add_locked(COUNT_FREED);
                    return moved;
                }
                if (size + HEADER_SIZE <= capacity) {
                    return payload;  // the block's class holds it
                }
                // The pool had no fresh memory for the larger class: the C library's turn.
            }
        } else if (!handed_out(owner(payload))) {
            count_add_locked(COUNT_BAD_POINTERS);
            errno = ENOMEM;
            return nullptr;
        }
    }
    if (aligned) {
        if (size <= pool_usable(payload)) {
            return payload;
        }
        // A realloc need not keep the alignment (the C library's does not): a plain block.
        return move_to(payload, allocate(size), size, COUNT_REALLOC_UNALIGNED);
    }
    return move_to(payload, from_libc(__libc_malloc(size)), size, COUNT_REALLOC_MOVED_OUT);
}

// malloc_usable_size of the C library, found once.
size_t libc_usable_size(void* block) {
    using UsableSize = size_t (*)(void*);
    static UsableSize found;
    UsableSize usable = __atomic_load_n(&found, __ATOMIC_ACQUIRE);
    if (usable == nullptr) {
        usable = reinterpret_cast<UsableSize>(dlsym(RTLD_NEXT, "malloc_usable_size"));
        if (usable == nullptr) {
            return 0;
        }
        __atomic_store_n(&found, usable, __ATOMIC_RELEASE);
    }
    return usable(block);
}

size_t page_bytes() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// fork: no other thread may hold the lock, nor leave the lists half changed, while the
// child's copy is made; the child then has the lock free and counts of its own.
void before_fork() {
    pthread_mutex_lock(&heap_lock);
}

void after_fork_parent() {
    pthread_mutex_unlock(&heap_lock);
}

void after_fork_child() {
    pthread_mutex_init(&heap_lock, nullptr);
    counting_after_fork();
}

__attribute__((constructor)) void heap_start() {
    counting_start();
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

}  // namespace

// The entry points.

HEAP_EXPORT void* malloc(size_t size) noexcept {
    return allocate(size);
}

HEAP_EXPORT void free(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    if (!arena_holds(block)) {
        count_add(COUNT_FOREIGN_FREES);
        __libc_free(block);
        return;
    }
    release(block);
}

HEAP_EXPORT void cfree(void* block) noexcept {
    free(block);
}

HEAP_EXPORT void* calloc(size_t count, size_t size) noexcept {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        return refuse_for_memory();
    }
    if (bytes > HEAP_MAX_SIZE) {
        count_add(COUNT_PASSED_LARGE);
        return from_libc(__libc_calloc(count, size));
    }
    void* payload;
    bool reused = false;
    {
        Locked locked;
        uint64_t fresh_before = pool_fresh_bytes();
        payload = pool_alloc(static_cast<uint32_t>(bytes));
        if (payload != nullptr) {
            count_add_locked(COUNT_SERVED);
            // A fresh block is zero already; a reused one holds its last user's bytes.
            reused = pool_fresh_bytes() == fresh_before;
            if (reused) {
                count_add_locked(COUNT_ZEROED);
                count_add_locked(COUNT_ZEROED_BYTES, bytes);
            }
        }
    }
    if (payload == nullptr) {
        count_add(COUNT_PASSED_FULL);
        return from_libc(__libc_calloc(count, size));
    }
    if (reused) {
        memset(payload, 0, bytes);
    }
    return payload;
}

HEAP_EXPORT void* realloc(void* block, size_t size) noexcept {
    if (block == nullptr) {
        return allocate(size);
    }
    if (!arena_holds(block)) {
        count_add(COUNT_FOREIGN_REALLOCS);
        return size == 0 ? __libc_realloc(block, 0) : from_libc(__libc_realloc(block, size));
    }
    if (size == 0) {
        // As the C library does: the block is freed and null returned.
        count_add(COUNT_REALLOC_FREES);
        release(block);
        return nullptr;
    }
    return resize(block, size);
}

HEAP_EXPORT void* reallocarray(void* block, size_t count, size_t size) noexcept {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        return refuse_for_memory();
    }
    return realloc(block, bytes);
}

HEAP_EXPORT int posix_memalign(void** into, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void*) || !std::has_single_bit(alignment)) {
        count_add(COUNT_INVALID);
        return EINVAL;
    }
    int saved_errno = errno;  // posix_memalign reports by its result alone
    void* block = allocate_aligned(alignment, size);
    errno = saved_errno;
    if (block == nullptr) {
        return ENOMEM;
    }
    *into = block;
    return 0;
}

HEAP_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return allocate_memalign(alignment, size);
}

HEAP_EXPORT void* memalign(size_t alignment, size_t size) noexcept {
    return allocate_memalign(alignment, size);
}

HEAP_EXPORT void* valloc(size_t size) noexcept {
    return allocate_aligned(page_bytes(), size);
}

HEAP_EXPORT void* pvalloc(size_t size) noexcept {
    size_t page = page_bytes();
    size_t rounded = 0;
    if (__builtin_add_overflow(size, page - 1, &rounded)) {
        return refuse_for_memory();
    }
    return allocate_aligned(page, rounded & ~(page - 1));
}

HEAP_EXPORT size_t malloc_usable_size(void* block) noexcept {
    if (block == nullptr) {
        return 0;
    }
    if (!arena_holds(block)) {
        count_add(COUNT_FOREIGN_SIZES);
        return libc_usable_size(block);
    }
    return pool_usable(block);
}
