// The alignment a C library heap owes the blocks it hands out, checked outside the timed
// loops: a heap that breaks it is not doing the work the others do (SSE loads and stores,
// atomics and long double need it), so its run fails, named, rather than giving figures.
//
// malloc's result must suit any object that fits in the block (C17 7.22.3): a block of n
// bytes owes the largest fundamental alignment that an object of n bytes can need, that is
// alignof(max_align_t) (16 on x86-64) from that many bytes on, and below it the largest power
// of two not above n (8 for 8 to 15 bytes: the 8-byte classes of jemalloc and tcmalloc keep
// to that). An aligned call owes its own alignment besides. Every heap that zalo_compare
// measures keeps to it for every size (checked for 1 to 64 bytes and reallocs up to 64 KiB).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr uint64_t MAX_FUNDAMENTAL_ALIGNMENT = alignof(std::max_align_t);

// The alignment owed to a block of `size` bytes from a call that asked for `asked` (0: none).
inline uint64_t owed_alignment(uint64_t size, uint64_t asked = 0) {
    uint64_t fundamental = size >= MAX_FUNDAMENTAL_ALIGNMENT ? MAX_FUNDAMENTAL_ALIGNMENT
                           : size == 0                       ? 1
                                                             : std::bit_floor(size);
    return asked > fundamental && std::has_single_bit(asked) ? asked : fundamental;
}

// Whether `block` keeps the alignment owed to `size` bytes asked with `asked`.
inline bool aligned_as_owed(const void* block, uint64_t size, uint64_t asked = 0) {
    return reinterpret_cast<uintptr_t>(block) % owed_alignment(size, asked) == 0;
}

// "its heap handed out a block of 24 bytes at 0x7f0000000008, not aligned to 16 bytes as
// malloc owes it".
inline std::string misaligned_text(const void* block, uint64_t size, uint64_t asked = 0) {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "its heap handed out a block of %llu bytes at %p, not aligned to %llu bytes as "
        "%s owes it",
        static_cast<unsigned long long>(size), block,
        static_cast<unsigned long long>(owed_alignment(size, asked)),
        owed_alignment(size, asked) > owed_alignment(size) ? "the aligned call" : "malloc");
    return text;
}
