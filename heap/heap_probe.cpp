// The program the heap tests run, with the heap library preloaded and without it: each case
// makes heap calls at their edges and prints what a program can see of the results, one line
// a call, so that the two runs can be compared line by line and the library's against the
// pool's own figures. Usage: heap_probe CASE [REPEAT].
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alloc/pool_reference.h"

extern "C" void* __libc_malloc(size_t size);

namespace {

// Writes the pattern into all `bytes` of a block and checks it, as a program using every
// usable byte would.
bool fill_and_check(void* block, size_t bytes, uint32_t tag) {
    auto n = static_cast<uint32_t>(bytes);
    fill_pattern(block, 0, n, tag);
    return first_wrong_byte(block, 0, n, tag) == n;
}

// A size the compiler cannot see, so that it lets an impossible request be made.
size_t unseen(size_t size) {
    volatile size_t kept = size;
    return kept;
}

bool aligned_to(const void* block, size_t alignment) {
    return reinterpret_cast<uintptr_t>(block) % alignment == 0;
}

const char* errno_name(int e) {
    return e == ENOMEM ? "ENOMEM" : e == EINVAL ? "EINVAL" : e == 0 ? "0" : "other";
}

// One line per size at the class edges up to 1 MiB, then the largest class and one past it:
// "SIZE usable USABLE aligned|unaligned intact|wrong".
int sizes() {
    std::vector<size_t> list = {0};
    for (const auto& row : CLASS_EDGE_TOTALS) {
        if (row[1] > (1u << 20)) {
            break;
        }
        for (uint32_t total : row) {
            list.push_back(total - HEADER_SIZE);
        }
    }
    for (size_t size : list) {
        void* block = malloc(size);
        size_t usable = malloc_usable_size(block);
        bool intact = block != nullptr && fill_and_check(block, usable, 1);
        printf("%zu usable %zu %s %s\n", size, usable,
               aligned_to(block, 16) ? "aligned" : "unaligned", intact ? "intact" : "wrong");
        free(block);
    }
    // The largest class, and the first size past it: only their ends are touched.
    for (size_t size : {size_t{LARGEST_SIZE}, size_t{LARGEST_SIZE} + 1}) {
        auto* block = static_cast<unsigned char*>(malloc(size));
        size_t usable = malloc_usable_size(block);
        bool intact = false;
        if (block != nullptr) {
            block[0] = 1;
            block[usable - 1] = 2;
            intact = block[0] == 1 && block[usable - 1] == 2;
        }
        printf("%zu usable %zu %s %s\n", size, usable,
               aligned_to(block, 16) ? "aligned" : "unaligned", intact ? "intact" : "wrong");
        free(block);
    }
    return 0;
}

enum AlignedCall { POSIX_MEMALIGN, MEMALIGN, ALIGNED_ALLOC, VALLOC, PVALLOC };
const char* const ALIGNED_CALL_NAMES[] = {"posix_memalign", "memalign", "aligned_alloc", "valloc",
                                          "pvalloc"};

// The alignment a successful call must give: memalign and aligned_alloc raise one that is
// not a power of two to the next, and give at least 16.
size_t promised_alignment(AlignedCall call, size_t alignment) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (call == VALLOC || call == PVALLOC) {
        return page;
    }
    size_t promised = 1;
    while (promised < alignment && promised != 0) {
        promised <<= 1;
    }
    return call == POSIX_MEMALIGN || promised > 16 ? promised : 16;
}

// One line per call: "CALL ALIGNMENT SIZE: ok" (aligned as promised, every usable byte
// writable) or its refusal.
int aligned() {
    const size_t alignments[] = {0,
                                 1,
                                 3,
                                 4,
                                 8,
                                 16,
                                 24,
                                 32,
                                 48,
                                 64,
                                 256,
                                 4096,
                                 8192,
                                 size_t{1} << 20,
                                 size_t{1} << 31,
                                 SIZE_MAX / 2 + 2,
                                 size_t{1} << 62};
    const size_t sizes_list[] = {0, 1, 100, 5000};
    for (int c = POSIX_MEMALIGN; c <= PVALLOC; ++c) {
        auto call = static_cast<AlignedCall>(c);
        bool page_call = call == VALLOC || call == PVALLOC;
        for (size_t alignment : alignments) {
            if (page_call && alignment != 0) {
                continue;  // they take no alignment: one row per size
            }
            for (size_t size : sizes_list) {
                void* block = nullptr;
                errno = 0;
                int result = 0;
                switch (call) {
                    case POSIX_MEMALIGN:
                        result = posix_memalign(&block, alignment, size);
                        break;
                    case MEMALIGN:
                        block = memalign(alignment, size);
                        break;
                    case ALIGNED_ALLOC:
                        block = aligned_alloc(alignment, size);
                        break;
                    case VALLOC:
                        block = valloc(size);
                        break;
                    case PVALLOC:
                        block = pvalloc(size);
                        break;
                }
                printf("%s %zu %zu: ", ALIGNED_CALL_NAMES[c], alignment, size);
                if (call == POSIX_MEMALIGN && result != 0) {
                    printf("%s\n", errno_name(result));
                    continue;
                }
                if (block == nullptr) {
                    printf("null errno %s\n", errno_name(errno));
                    continue;
                }
                size_t usable = malloc_usable_size(block);
                size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
                size_t needed = call == PVALLOC ? (size + page - 1) / page * page : size;
                bool ok = aligned_to(block, promised_alignment(call, alignment)) &&
                          usable >= needed &&
                          fill_and_check(block, usable < 65536 ? usable : 65536, 2);
                printf("%s\n", ok ? "ok" : "wrong");
                free(block);
            }
        }
    }
    return 0;
}

// The calls at the edges whose results C fixes, one line each.
void edges_once() {
    void* a = malloc(0);
    void* b = malloc(0);
    printf("malloc 0 twice: %s\n", a != nullptr && b != nullptr && a != b ? "two blocks" : "wrong");
    free(a);
    free(b);

    errno = 0;
    void* none = malloc(unseen(SIZE_MAX));
    printf("malloc SIZE_MAX: %s errno %s\n", none == nullptr ? "null" : "block", errno_name(errno));
    errno = 0;
    none = calloc(unseen(SIZE_MAX / 2 + 1), 2);
    printf("calloc overflow: %s errno %s\n", none == nullptr ? "null" : "block", errno_name(errno));
    errno = 0;
    none = reallocarray(nullptr, unseen(SIZE_MAX), 2);
    printf("reallocarray overflow: %s errno %s\n", none == nullptr ? "null" : "block",
           errno_name(errno));

    // A block freed and asked for again at once is reused, its old bytes still there.
    void* dirty = malloc(300);
    fill_pattern(dirty, 0, 300, 3);
    free(dirty);
    auto* zeroed = static_cast<unsigned char*>(calloc(10, 30));
    printf("calloc after a free: %s\n",
           zeroed != nullptr && first_nonzero_byte(zeroed, 0, 300) == 300 ? "zero" : "not zero");
    free(zeroed);

    void* fresh = realloc(nullptr, 50);
    printf("realloc null: %s\n",
           fresh != nullptr && malloc_usable_size(fresh) >= 50 ? "block" : "wrong");
    errno = 0;
    void* gone = realloc(fresh, 0);
    printf("realloc to 0: %s\n", gone == nullptr ? "null" : "block");
    free(gone);

    void* block = malloc(40);
    fill_pattern(block, 0, 40, 4);
    const size_t steps[] = {1000, 100000, 20, 3000000};
    uint32_t kept = 40;
    for (size_t size : steps) {
        block = realloc(block, size);
        uint32_t check = size < kept ? static_cast<uint32_t>(size) : kept;
        bool intact = block != nullptr && first_wrong_byte(block, 0, check, 4) == check;
        printf("realloc %u to %zu: %s\n", kept, size, intact ? "kept" : "lost");
        if (block == nullptr) {
            return;
        }
        fill_pattern(block, check, static_cast<uint32_t>(size), 4);
        kept = static_cast<uint32_t>(size);
    }
    free(block);

    // Past the largest class: the block moves to the C library, its contents with it.
    block = malloc(1000);
    fill_pattern(block, 0, 1000, 5);
    void* large = realloc(block, size_t{LARGEST_SIZE} + 1);
    printf("realloc past the largest class: %s\n",
           large != nullptr && first_wrong_byte(large, 0, 1000, 5) == 1000 ? "kept" : "lost");
    free(large != nullptr ? large : block);

    void* aligned_block = nullptr;
    int result = posix_memalign(&aligned_block, 256, 300);
    fill_pattern(aligned_block, 0, 300, 6);
    void* moved = result == 0 ? realloc(aligned_block, 5000) : nullptr;
    printf("realloc of an aligned block: %s\n",
           moved != nullptr && first_wrong_byte(moved, 0, 300, 6) == 300 ? "kept" : "lost");
    free(moved);

    printf("malloc_usable_size null: %zu\n", malloc_usable_size(nullptr));

    // A block of the C library's own, which a preloaded heap never handed out.
    void* foreign = __libc_malloc(200);
    fill_pattern(foreign, 0, 200, 7);
    printf("foreign usable size: %s\n",
           malloc_usable_size(foreign) >= 200 ? "at least 200" : "wrong");
    foreign = realloc(foreign, 5000);
    printf("foreign realloc: %s\n",
           foreign != nullptr && first_wrong_byte(foreign, 0, 200, 7) == 200 ? "kept" : "lost");
    free(foreign);
}

int edges(int repeat) {
    for (int i = 0; i < repeat; ++i) {
        edges_once();
    }
    return 0;
}

// A free of a block already released, then two blocks of its class: they must differ.
int double_free() {
    void* block = malloc(100);
    free(block);
    free(block);
    void* a = malloc(100);
    void* b = malloc(100);
    printf("after a double free: %s\n", a != b ? "two blocks" : "one block twice");
    return 0;
}

// Blocks of random sizes made, resized, checked and freed by two threads at once, and
// handed from one thread to the other to be freed there.
int threads() {
    constexpr int ROUNDS = 100000;
    constexpr int SLOTS = 64;
    std::atomic<int> wrong{0};
    // Blocks the first thread made and the second frees, one at a time.
    std::atomic<void*> handed{nullptr};
    auto work = [&](uint32_t id) {
        void* slots[SLOTS] = {};
        uint32_t sizes_held[SLOTS] = {};
        uint64_t seed = 88172645463325252ull + id;
        for (int round = 0; round < ROUNDS; ++round) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            auto slot = static_cast<size_t>(seed % SLOTS);
            auto size = static_cast<uint32_t>((seed >> 8) % 3000);
            uint32_t tag = id * 1000003u + static_cast<uint32_t>(slot);
            if (slots[slot] != nullptr &&
                first_wrong_byte(slots[slot], 0, sizes_held[slot], tag) != sizes_held[slot]) {
                ++wrong;
            }
            if ((seed >> 40) % 4 == 0) {
                void* grown = realloc(slots[slot], size + 1);
                uint32_t kept = sizes_held[slot] < size + 1 ? sizes_held[slot] : size + 1;
                if (grown == nullptr || first_wrong_byte(grown, 0, kept, tag) != kept) {
                    ++wrong;
                }
                slots[slot] = grown;
            } else {
                free(slots[slot]);
                slots[slot] = (seed >> 40) % 4 == 1 ? calloc(1, size + 1) : malloc(size + 1);
                if (slots[slot] != nullptr && (seed >> 40) % 4 == 1 &&
                    first_nonzero_byte(slots[slot], 0, size + 1) != size + 1) {
                    ++wrong;
                }
            }
            if (slots[slot] == nullptr) {
                ++wrong;
                continue;
            }
            fill_pattern(slots[slot], 0, size + 1, tag);
            sizes_held[slot] = size + 1;
            if (id == 0) {
                void* expected = nullptr;
                void* gift = malloc(64);
                fill_pattern(gift, 0, 64, 99);
                if (!handed.compare_exchange_strong(expected, gift)) {
                    free(gift);
                }
            } else if (void* gift = handed.exchange(nullptr)) {
                if (first_wrong_byte(gift, 0, 64, 99) != 64) {
                    ++wrong;
                }
                free(gift);
            }
        }
        for (void* block : slots) {
            free(block);
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    free(handed.load());
    printf("two threads: %s\n", wrong == 0 ? "intact" : "wrong");
    return 0;
}

// Forks while another thread keeps the heap busy; each child makes and frees FORK_CHILD_BLOCKS
// blocks of its own, checks them, and ends with _exit.
constexpr int FORK_CHILDREN = 40;
constexpr int FORK_CHILD_BLOCKS = 20;

// Whether the child exits with status 0. One that is still running after CHILD_HANG_S, which a
// child that takes milliseconds never nears, is deadlocked on a lock held across the fork: it
// is killed and counts as failed.
constexpr int CHILD_HANG_S = 60;

bool ended_with_success(pid_t pid) {
    int status = 0;
    for (int waited_ms = 0; waited_ms < CHILD_HANG_S * 1000; waited_ms += 10) {
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (ended < 0) {
            return false;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

int forks() {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            void* block = malloc(48);
            fill_pattern(block, 0, 48, 8);
            free(realloc(block, 900));
        }
    });
    int ended_well = 0;
    for (int child = 0; child < FORK_CHILDREN; ++child) {
        pid_t pid = fork();
        if (pid == 0) {
            void* blocks[FORK_CHILD_BLOCKS];
            bool ok = true;
            for (uint32_t i = 0; i < FORK_CHILD_BLOCKS; ++i) {
                uint32_t size = 100 + 10 * i;
                blocks[i] = i % 2 == 0 ? malloc(size) : calloc(1, size);
                ok = ok && blocks[i] != nullptr;
                if (ok && i % 2 == 1) {
                    ok = first_nonzero_byte(blocks[i], 0, size) == size;
                }
                if (ok) {
                    fill_pattern(blocks[i], 0, size, 9);
                }
            }
            for (uint32_t i = 0; i < FORK_CHILD_BLOCKS; ++i) {
                uint32_t size = 100 + 10 * i;
                ok = ok && first_wrong_byte(blocks[i], 0, size, 9) == size;
                free(blocks[i]);
            }
            _exit(ok ? 0 : 1);
        }
        if (pid < 0 || !ended_with_success(pid)) {
            break;  // a hung child would make each later one wait as long
        }
        ++ended_well;
    }
    stop = true;
    busy.join();
    printf("forked children that ended well: %d of %d\n", ended_well, FORK_CHILDREN);
    return 0;
}

// Under an address-space limit: blocks of three sizes until the heap refuses, every refusal
// a null with ENOMEM; a realloc, calloc and posix_memalign past what is left refused with the
// block kept; and after everything is freed, blocks again.
int limits() {
    // Standard output's buffer is made before the heap runs out, and so is a block to grow.
    printf("limits: start\n");
    void* kept = malloc(200);
    fill_pattern(kept, 0, 200, 10);
    // The blocks made, chained through their first word, so that keeping them takes no memory.
    void* chain = nullptr;
    int refusals = 0;
    int without_enomem = 0;
    for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{64}}) {
        for (long n = 0; n < 50000000; ++n) {
            errno = 0;
            void* block = malloc(size);
            if (block == nullptr) {
                ++refusals;
                without_enomem += errno != ENOMEM;
                break;
            }
            *static_cast<void**>(block) = chain;
            chain = block;
        }
    }
    printf("limits: every size refused: %s\n", refusals == 3 ? "yes" : "no");
    printf("limits: refusals without ENOMEM: %d\n", without_enomem);

    // Room for the checks below: the last blocks made go back.
    for (int i = 0; i < 4096 && chain != nullptr; ++i) {
        void* next = *static_cast<void**>(chain);
        free(chain);
        chain = next;
    }
    if (kept != nullptr) {
        errno = 0;
        void* grown = realloc(kept, size_t{1} << 30);
        printf(
            "limits: realloc past what is left: %s errno %s, block %s\n",
            grown == nullptr ? "null" : "block", errno_name(errno),
            first_wrong_byte(grown == nullptr ? kept : grown, 0, 200, 10) == 200 ? "kept" : "lost");
        free(grown == nullptr ? kept : grown);
    }
    errno = 0;
    void* zeroed = calloc(1, size_t{1} << 30);
    printf("limits: calloc past what is left: %s errno %s\n", zeroed == nullptr ? "null" : "block",
           errno_name(errno));
    free(zeroed);
    void* aligned_block = nullptr;
    printf("limits: posix_memalign past what is left: %s\n",
           errno_name(posix_memalign(&aligned_block, 4096, size_t{1} << 30)));
    free(aligned_block);

    while (chain != nullptr) {
        void* next = *static_cast<void**>(chain);
        free(chain);
        chain = next;
    }
    void* again = malloc(size_t{1} << 20);
    printf("limits: after freeing everything: %s\n", again != nullptr ? "block" : "null");
    free(again);
    return 0;
}

// A child that makes EXEC_CHILD_BLOCKS blocks, tries an exec that fails, makes
// EXEC_LATER_BLOCKS more and then execs this program's "exec_end" case: its image before the
// exec writes its counts once, the new image its own.
constexpr int EXEC_CHILD_BLOCKS = 7;
constexpr int EXEC_LATER_BLOCKS = 3;

int exec_child(const char* self) {
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < EXEC_CHILD_BLOCKS; ++i) {
            free(malloc(64));
        }
        execl("/nonexistent/zalo-heap-probe", "missing", static_cast<char*>(nullptr));
        for (int i = 0; i < EXEC_LATER_BLOCKS; ++i) {
            free(malloc(64));
        }
        execl(self, self, "exec_end", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    bool ok =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("exec child: %s\n", ok ? "ended well" : "failed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argc > 1 ? argv[1] : "";
    int repeat = argc > 2 ? atoi(argv[2]) : 1;
    int status = 2;
    if (name == "sizes") {
        status = sizes();
    } else if (name == "aligned") {
        status = aligned();
    } else if (name == "edges") {
        status = edges(repeat);
    } else if (name == "double_free") {
        status = double_free();
    } else if (name == "threads") {
        status = threads();
    } else if (name == "forks") {
        status = forks();
    } else if (name == "limits") {
        status = limits();
    } else if (name == "exec") {
        status = exec_child(argv[0]);
    } else if (name == "exec_end") {
        status = 0;
    } else {
        fprintf(stderr,
                "usage: heap_probe sizes|aligned|edges "
                "[REPEAT]|double_free|threads|forks|limits|exec\n");
    }
    return fflush(stdout) == 0 ? status : 1;
}
