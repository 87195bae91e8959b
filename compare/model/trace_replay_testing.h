// Test support for the trace replay and the pool's draws for a trace: traces written with the
// trace writer into a file of a private directory and prepared as the comparison reads them,
// and the hand trace whose pool draws are worked out by hand. Runs that change the pool (whose
// lists are global) go into a child process (testing/process_testing.h's in_child).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "process/process.h"
#include "testing/child_testing.h"
#include "testing/temp_dir.h"
#include "trace/replay.h"
#include "trace/trace_testing.h"

inline TraceRecord replay_record(uint64_t sequence, uint8_t kind, uint64_t size, uint64_t argument,
                                 uint64_t result, uint8_t flags = 0) {
    return {sequence, result, size, argument, kind, flags};
}

// Writes `records`, one thread's calls in order, as a trace file in a directory of its own and
// prepares it with trace_prepare. False, with `error`, if any step fails.
inline bool prepare_records(const std::vector<TraceRecord>& records, PreparedTrace& trace,
                            std::string& error) {
    TempDir dir;
    if (dir.path.empty()) {
        error = "no private directory";
        return false;
    }
    HandTrace hand;
    for (size_t at = 0; at < records.size(); at += TRACE_MAX_BLOCK_RECORDS) {
        size_t end = std::min(records.size(), at + TRACE_MAX_BLOCK_RECORDS);
        hand.block(0,
                   std::vector<TraceRecord>(records.begin() + static_cast<ptrdiff_t>(at),
                                            records.begin() + static_cast<ptrdiff_t>(end)),
                   true);
    }
    hand.end();
    std::string path = dir.at("trace.zalotrace");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot make " + path;
        return false;
    }
    size_t written = 0;
    while (written < hand.bytes.size()) {
        ssize_t n = write(fd, hand.bytes.data() + written, hand.bytes.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || written != hand.bytes.size()) {
        error = "cannot write " + path;
        return false;
    }
    return trace_prepare(path, trace, error);
}

// The hand trace. Its calls, the ids trace_prepare gives them, and what the pool makes of each,
// with the bytes it draws (a class k block has capacity 32 << k; a fresh one is 5 capacities):
//
//   seq  call                          id  pool                                       drawn
//    0   malloc(100)                   A0  116 -> class 2 (128), fresh                  640
//    1   calloc(1, 40)                 B1  56 -> class 1 (64), fresh; memset            320
//    2   posix_memalign(64, 200)       C2  asks 200 + 48 = 248: 264 -> class 4 (512)   2560
//    3   realloc(A, 110), same address A3  126 <= 128: in place
//    4   realloc(A, 300), moved        D4  316 -> class 4, list empty: fresh; A
//                                          released to class 2's list             2560
//    5   realloc(B, 0) -> null (freed)     pool_free(B): class 1's list
//    6   free(NULL)
//    7   malloc(2^31), served          E5  above the largest class: refused
//    8   malloc(2^62) -> null              no class: failed as recorded
//    9   malloc(1000) -> null              1016 -> class 5 (1024), fresh, freed at once  5120
//   10   free(C)                           class 4's list
//   11   realloc(D, 10), same address  G6  never shrinks: in place, class 4
//   12   malloc(20)                    F7  36 -> class 1, from its list (B's)
//   13   malloc(30)                    H8  46 -> class 1, list empty: fresh              320
//   14   free(E)                           the pool holds nothing for E: skipped
//
// Round 1 draws 640 + 320 + 2560 + 2560 + 5120 + 320 = 11520 bytes, and its end frees G, F, H
// (ascending ids: class 1's list then reads H, F). Every later round starts with the lists
// holding class 1: 2, class 2: 1, class 4: 2, class 5: 1 blocks, never more at once than the
// calls take, and draws nothing: 11520 after any number of rounds.
inline constexpr uint64_t HAND_TRACE_POOL_DRAWN = 11520;
inline constexpr uint64_t HAND_TRACE_SERVED_HUGE = uint64_t{1} << 31;
inline constexpr uint32_t HAND_ID_A = 0, HAND_ID_C = 2, HAND_ID_A_IN_PLACE = 3, HAND_ID_E = 5,
                          HAND_ID_G = 6, HAND_ID_F = 7, HAND_ID_H = 8, HAND_BLOCK_IDS = 9;
inline constexpr size_t HAND_CALL_ALIGNED = 2, HAND_CALL_IN_PLACE = 3, HAND_CALLS = 15;

inline std::vector<TraceRecord> hand_trace_records() {
    return {
        replay_record(0, TRACE_MALLOC, 100, 0, 0x10000),
        replay_record(1, TRACE_CALLOC, 40, 0, 0x20000),
        replay_record(2, TRACE_POSIX_MEMALIGN, 200, 64, 0x30000),
        replay_record(3, TRACE_REALLOC, 110, 0x10000, 0x10000),
        replay_record(4, TRACE_REALLOC, 300, 0x10000, 0x40000),
        replay_record(5, TRACE_REALLOC, 0, 0x20000, 0),
        replay_record(6, TRACE_FREE, 0, 0, 0),
        replay_record(7, TRACE_MALLOC, HAND_TRACE_SERVED_HUGE, 0, 0x80000000),
        replay_record(8, TRACE_MALLOC, uint64_t{1} << 62, 0, 0),
        replay_record(9, TRACE_MALLOC, 1000, 0, 0),
        replay_record(10, TRACE_FREE, 0, 0x30000, 0),
        replay_record(11, TRACE_REALLOC, 10, 0x40000, 0x40000),
        replay_record(12, TRACE_MALLOC, 20, 0, 0x50000),
        replay_record(13, TRACE_MALLOC, 30, 0, 0x60000),
        replay_record(14, TRACE_FREE, 0, 0x80000000, 0),
    };
}

// A small trace with the pool's draws over one round worked out by hand, the same in every
// later round.
struct SmallTrace {
    const char* what;
    std::vector<TraceRecord> records;
    uint64_t drawn;
    bool real = true;  // false: 10 GiB of fresh block is more than a test should ask for real
};

inline std::vector<SmallTrace> small_traces() {
    using R = std::vector<TraceRecord>;
    return {
        {"a freed block is handed out again: one class 2 block (116 -> 128)",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_FREE, 0, 0x1000, 0),
           replay_record(2, TRACE_MALLOC, 100, 0, 0x1000)},
         640},
        {"two live blocks of a class: two fresh blocks",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_MALLOC, 90, 0, 0x2000)},
         1280},
        {"malloc(0) takes class 0 (32)", R{replay_record(0, TRACE_MALLOC, 0, 0, 0x1000)}, 160},
        {"the largest class: 2^31 - 16 bytes is class 26 (2 GiB capacity)",
         R{replay_record(0, TRACE_MALLOC, (uint64_t{1} << 31) - 16, 0, 0x1000)}, uint64_t{5} << 31,
         false},
        {"one past it has no class",
         R{replay_record(0, TRACE_MALLOC, (uint64_t{1} << 31) - 15, 0, 0x1000)}, 0},
        {"valloc(100) with 4 KiB pages asks 100 + 4080: 4196 -> class 8 (8192)",
         R{replay_record(0, TRACE_VALLOC, 100, 4096, 0x1000)}, 40960},
        {"pvalloc(5000) asks 8192 + 4080: 12288 -> class 9 (16384)",
         R{replay_record(0, TRACE_PVALLOC, 5000, 4096, 0x1000)}, 81920},
        {"aligned_alloc(16, 100) is a plain request: class 2",
         R{replay_record(0, TRACE_ALIGNED_ALLOC, 100, 16, 0x1000)}, 640},
        {"memalign(24, 100): 24 rounds up to 32, asks 116: 132 -> class 3 (256)",
         R{replay_record(0, TRACE_MEMALIGN, 100, 24, 0x1000)}, 1280},
        {"realloc(NULL, 100) is a malloc", R{replay_record(0, TRACE_REALLOC, 100, 0, 0x1000)}, 640},
        {"realloc within the capacity stays, then a move to class 5 (1024) releases class 2",
         R{replay_record(0, TRACE_MALLOC, 50, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 112, 0x1000, 0x1000),
           replay_record(2, TRACE_REALLOC, 1000, 0x1000, 0x2000),
           replay_record(3, TRACE_MALLOC, 100, 0, 0x3000)},
         640 + 5120},
        {"a realloc failed in the trace is served, and its block goes on under the old id: the "
         "later free releases class 5, which the malloc(1000) then takes",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 1000, 0x1000, 0),
           replay_record(2, TRACE_FREE, 0, 0x1000, 0),
           replay_record(3, TRACE_MALLOC, 1000, 0, 0x2000)},
         640 + 5120},
        {"a realloc past the largest class leaves the block, which the free then releases",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, uint64_t{1} << 32, 0x1000, 0),
           replay_record(2, TRACE_FREE, 0, 0x1000, 0),
           replay_record(3, TRACE_MALLOC, 100, 0, 0x2000)},
         640},
        {"a calloc whose count x size overflowed has no class",
         R{replay_record(0, TRACE_CALLOC, UINT64_MAX, 0, 0, TRACE_FLAG_OVERFLOW)}, 0},
        {"realloc(p, 0) that freed p releases it for the next malloc",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 0, 0x1000, 0),
           replay_record(2, TRACE_MALLOC, 100, 0, 0x2000)},
         640},
        {"realloc(p, 0) that handed out a block keeps p (realloc never shrinks)",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 0, 0x1000, 0x5000),
           replay_record(2, TRACE_MALLOC, 100, 0, 0x2000)},
         1280},
    };
}

// A long trace of every kind, sizes across the classes, failed calls, frees of blocks that
// were moved: the working out and the real pool agree round by round.
inline std::vector<TraceRecord> mixed_records(size_t calls) {
    std::vector<TraceRecord> records;
    std::vector<uint64_t> live;
    uint64_t next_address = 0x100000;
    uint64_t state = 12345;
    auto draw = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    auto size = [&] {
        uint64_t r = draw();
        return r % 50 == 0 ? r % 300000 : r % 3000;
    };
    for (uint64_t seq = 0; seq < calls; ++seq) {
        uint64_t op = draw() % 12;
        uint64_t address = next_address += 0x100000;
        if (live.empty() || op < 4) {
            bool fails = draw() % 40 == 0;
            records.push_back(replay_record(seq, op == 0 ? TRACE_CALLOC : TRACE_MALLOC, size(), 0,
                                            fails ? 0 : address));
            if (!fails) {
                live.push_back(address);
            }
            continue;
        }
        size_t pick = static_cast<size_t>(draw() % live.size());
        if (op < 6) {
            uint64_t n = draw() % 20 == 0 ? 0 : size();
            bool fails = n != 0 && draw() % 30 == 0;
            bool in_place = draw() % 2 == 0;
            uint64_t result = n == 0 || fails ? 0 : in_place ? live[pick] : address;
            records.push_back(replay_record(seq, op == 4 ? TRACE_REALLOC : TRACE_REALLOCARRAY, n,
                                            live[pick], result));
            if (n == 0) {
                live.erase(live.begin() + static_cast<ptrdiff_t>(pick));
            } else if (!fails) {
                live[pick] = result;
            }
        } else if (op < 8) {
            const uint8_t kinds[] = {TRACE_POSIX_MEMALIGN, TRACE_ALIGNED_ALLOC, TRACE_MEMALIGN,
                                     TRACE_VALLOC, TRACE_PVALLOC};
            uint8_t kind = kinds[draw() % 5];
            uint64_t alignment = kind >= TRACE_VALLOC ? 4096 : uint64_t{8} << (draw() % 10);
            records.push_back(replay_record(seq, kind, size(), alignment, address));
            live.push_back(address);
        } else {
            records.push_back(replay_record(seq, TRACE_FREE, 0, live[pick], 0));
            live.erase(live.begin() + static_cast<ptrdiff_t>(pick));
        }
    }
    return records;
}
