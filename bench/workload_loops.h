// The phase loops of bench/workload.h, with hooks: the report's phases are these loops with
// NoHooks, whose calls compile to nothing, and the comparison's extra passes give hooks that
// time each heap call on its own or see each block a call hands out or takes back. One home
// for what an operation of each phase does; every loop draws the slot first and the size
// second, as workload.h says.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "alloc/pool.h"
#include "bench/output.h"
#include "bench/workload.h"

// The heap call a hook is shown.
enum class HeapCall { MALLOC, FREE, REALLOC };

// Hooks that do nothing. A hook type has the same three members:
//   call(kind, heap_call)       makes the call (heap_call()), and returns its result
//   released(slot, block)       before `block` of `slot` is freed or resized; not for null
//   requested(slot, block, n)   after a call that asked `n` bytes for `slot` gave `block`
//                               (null when refused; for a realloc, the block it returned)
struct NoHooks {
    template <class F>
    static auto call(HeapCall, F&& heap_call) {
        return heap_call();
    }
    static void released(uint32_t, void*) {}
    static void requested(uint32_t, void*, uint32_t) {}
};

// libc_malloc_phase: free the slot's block, malloc a new one.
template <class Hooks, class D>
void libc_malloc_loop(uint32_t operations, D d, Hooks& hooks) {
    for (uint32_t i = 0; i < operations; ++i) {
        uint32_t s = d.slot(rand_draw());
        void* old = libc_slots[s];
        if (old != nullptr) {
            hooks.released(s, old);
        }
        hooks.call(HeapCall::FREE, [old] {
            std::free(old);  // free(null) does nothing
            return 0;
        });
        uint32_t size = d.size(rand_draw());
        void* block = hooks.call(HeapCall::MALLOC, [size] { return std::malloc(size); });
        if (block == nullptr && size != 0) [[unlikely]] {
            ++libc_refusals;
        }
        libc_slots[s] = block;
        hooks.requested(s, block, size);
    }
}

// pool_malloc_phase: pool_free the slot's payload, pool_alloc a new one.
template <class Hooks, class D>
void pool_malloc_loop(uint32_t operations, D d, Hooks& hooks, uint32_t only_slot = UINT32_MAX) {
    for (uint32_t i = 0; i < operations; ++i) {
        uint32_t s = only_slot != UINT32_MAX ? only_slot : d.slot(rand_draw());
        void* old = pool_slots[s];
        if (old != nullptr) {
            hooks.released(s, old);
        }
        hooks.call(HeapCall::FREE, [old] { return pool_free(old); });  // null does nothing
        uint32_t size = d.size(rand_draw());
        void* block = hooks.call(HeapCall::MALLOC, [size] { return pool_alloc(size); });
        pool_slots[s] = block;
        hooks.requested(s, block, size);
    }
}

// libc_realloc_phase: realloc the slot's block, or malloc one for an empty slot ("error" when
// that fails). A failed realloc leaves the old block; a realloc to size 0 that releases the
// block and returns null, as glibc's does, empties the slot.
template <class Hooks, class D>
void libc_realloc_loop(uint32_t operations, D d, Hooks& hooks) {
    for (uint32_t i = 0; i < operations; ++i) {
        uint32_t s = d.slot(rand_draw());
        void* old = libc_realloc_slots[s];
        if (old != nullptr) {
            uint32_t size = d.size(rand_draw());
            hooks.released(s, old);
            void* resized =
                hooks.call(HeapCall::REALLOC, [old, size] { return std::realloc(old, size); });
            if (resized != nullptr || size == 0) {
                libc_realloc_slots[s] = resized;
                hooks.requested(s, resized, size);
            } else [[unlikely]] {
                ++libc_refusals;
                hooks.requested(s, old, size);  // refused: the old block stays
            }
        } else {
            uint32_t size = d.size(rand_draw());
            void* fresh = hooks.call(HeapCall::MALLOC, [size] { return std::malloc(size); });
            libc_realloc_slots[s] = fresh;
            hooks.requested(s, fresh, size);
            if (fresh == nullptr) [[unlikely]] {
                libc_refusals += size != 0;
                report_text("error\n");
            }
        }
    }
}

// pool_realloc_phase: pool_realloc the slot's payload; a null slot makes it an allocation.
template <class Hooks, class D>
void pool_realloc_loop(uint32_t operations, D d, Hooks& hooks, uint32_t only_slot = UINT32_MAX) {
    for (uint32_t i = 0; i < operations; ++i) {
        uint32_t s = only_slot != UINT32_MAX ? only_slot : d.slot(rand_draw());
        uint32_t size = d.size(rand_draw());
        void* old = pool_realloc_slots[s];
        if (old != nullptr) {
            hooks.released(s, old);
        }
        void* block = hooks.call(old != nullptr ? HeapCall::REALLOC : HeapCall::MALLOC,
                                 [old, size] { return pool_realloc(old, size); });
        pool_realloc_slots[s] = block;
        hooks.requested(s, block, size);
    }
}

// floor_phase: the same draws and slot stores with no allocator.
template <class Hooks, class D>
void floor_loop(uint32_t operations, D d, Hooks& hooks) {
    for (uint32_t i = 0; i < operations; ++i) {
        uint32_t s = d.slot(rand_draw());
        uint32_t size = d.size(rand_draw());
        floor_slots[s] = hooks.call(HeapCall::MALLOC,
                                    [size] { return reinterpret_cast<void*>(uintptr_t{size}); });
    }
}
