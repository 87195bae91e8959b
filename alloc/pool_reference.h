// Test support without a test framework, shared by the tests, the model and the fuzzer:
// the classing rule stated plainly, the sizes at its edges, a fill-and-check pattern for
// payloads, and a snapshot of the heap.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "alloc/pool.h"

// The classing rule stated plainly, independent of the allocator's bit arithmetic: double
// from 32 until the capacity holds the total.
inline int32_t doubling_class(uint64_t total) {
    uint64_t capacity = 32;
    int32_t size_class = 0;
    while (capacity < total) {
        capacity <<= 1;
        ++size_class;
    }
    return size_class;
}

// Whether block_get can serve a total: it holds its own header and some class holds it.
inline bool total_is_servable(uint64_t total) {
    return total >= HEADER_SIZE && total <= MAX_TOTAL;
}

// Whether pool_alloc and pool_realloc can serve a payload size: its total is servable.
inline bool size_is_servable(uint64_t size) {
    return total_is_servable(size + HEADER_SIZE);
}

// The sizes at the edges of the classing rule, for every test that tries them.

// The largest payload size that a class holds: its total is MAX_TOTAL.
inline constexpr uint32_t LARGEST_SIZE = MAX_TOTAL - HEADER_SIZE;

// Totals one below, at and one above each class capacity, one row per class from class 0
// to MAX_CLASS. The last total, MAX_TOTAL + 1, is the first that no class holds.
inline constexpr auto CLASS_EDGE_TOTALS = [] {
    std::array<std::array<uint32_t, 3>, MAX_CLASS + 1> rows{};
    for (int32_t k = 0; k <= MAX_CLASS; ++k) {
        uint32_t capacity = class_capacity(k);
        rows[static_cast<size_t>(k)] = {capacity - 1, capacity, capacity + 1};
    }
    return rows;
}();

// Totals that block_get refuses, ascending: too small to hold a header, then above
// MAX_TOTAL up to the largest 32-bit value.
inline constexpr uint32_t REFUSED_TOTALS[] = {
    0, 1, HEADER_SIZE - 1, MAX_TOTAL + 1, UINT32_MAX - HEADER_SIZE, UINT32_MAX,
};

// Payload sizes that pool_alloc and pool_realloc refuse, ascending: the first past
// LARGEST_SIZE, the largest class's capacity, the largest size whose total is still a
// 32-bit number, and sizes whose total would wrap round to a small one.
inline constexpr uint32_t REFUSED_SIZES[] = {
    LARGEST_SIZE + 1, MAX_TOTAL, UINT32_MAX - HEADER_SIZE, UINT32_MAX - HEADER_SIZE + 1, UINT32_MAX,
};

// A payload's test pattern, eight bytes at a time: word w of the pattern with tag t, as it
// lies in memory. Every word differs, within a payload and between tags, so a lost, stale
// or shifted byte shows.
inline uint64_t pattern_word(uint32_t tag, uint32_t w) {
    return ((uint64_t{tag} << 32) | w) * 0x9E3779B97F4A7C15ull;
}

// Writes bytes [from, to) of the pattern with `tag` into the payload.
inline void fill_pattern(void* payload, uint32_t from, uint32_t to, uint32_t tag) {
    auto* bytes = static_cast<uint8_t*>(payload);
    for (uint32_t i = from; i < to;) {
        uint64_t word = pattern_word(tag, i / 8);
        uint32_t offset = i % 8;
        uint32_t count = 8 - offset < to - i ? 8 - offset : to - i;
        std::memcpy(bytes + i, reinterpret_cast<const uint8_t*>(&word) + offset, count);
        i += count;
    }
}

// The first byte in [from, to) that does not hold the pattern with `tag`, or `to`.
inline uint32_t first_wrong_byte(const void* payload, uint32_t from, uint32_t to, uint32_t tag) {
    const auto* bytes = static_cast<const uint8_t*>(payload);
    for (uint32_t i = from; i < to;) {
        uint64_t word = pattern_word(tag, i / 8);
        uint32_t offset = i % 8;
        uint32_t count = 8 - offset < to - i ? 8 - offset : to - i;
        uint64_t actual = word;  // the bytes outside [i, i + count) compare equal
        std::memcpy(reinterpret_cast<uint8_t*>(&actual) + offset, bytes + i, count);
        if (actual != word) {
            while (bytes[i] == reinterpret_cast<const uint8_t*>(&word)[i % 8]) {
                ++i;
            }
            return i;
        }
        i += count;
    }
    return to;
}

// The first byte in [from, to) that is not zero, or `to`.
inline uint32_t first_nonzero_byte(const void* payload, uint32_t from, uint32_t to) {
    const auto* bytes = static_cast<const uint8_t*>(payload);
    for (uint32_t i = from; i < to; ++i) {
        if (bytes[i] != 0) {
            return i;
        }
    }
    return to;
}

// The list heads and the fresh-memory count, to show that a refused call changed nothing.
struct HeapState {
    BlockHeader* heads[CLASS_COUNT];
    uint64_t fresh_bytes;

    static HeapState now() {
        HeapState s{};
        std::memcpy(s.heads, free_lists, sizeof s.heads);
        s.fresh_bytes = pool_fresh_bytes();
        return s;
    }
    bool operator==(const HeapState& o) const {
        return std::memcmp(heads, o.heads, sizeof heads) == 0 && fresh_bytes == o.fresh_bytes;
    }
};
