// A program whose threads hand blocks to one another, as many servers and pipelines do: the
// recorder's and the threaded replay's test and measure (trace/recorder_test.cpp,
// docs/threads.md).
//
//   threads_program THREADS ROUNDS [PROGRAM ARGS...]
//
// Each of THREADS threads makes ROUNDS rounds on a table of its own: it frees the block in a
// slot and puts a new one there (16 to 1024 bytes, its first bytes written). One old block in
// four is not freed by its thread but handed to the next thread, which frees it the next time
// it empties its inbox (every 64 rounds, and at its end). Once every thread has ended, the
// main thread frees what is left and prints its own times, from main's start to there, as
// "user_ns system_ns wall_ns"; with PROGRAM, it then execs it with ARGS.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace {

constexpr int SLOTS = 1024;
constexpr long DRAIN_EVERY = 64;

// A block handed to another thread: its first bytes link the inbox.
struct Handed {
    Handed* next;
};

struct Worker {
    pthread_t thread;
    long rounds;
    Worker* next;                // the thread it hands blocks to
    std::atomic<Handed*> inbox;  // blocks handed to it, newest first
    uint64_t state;              // its random numbers
    void* slots[SLOTS];
};

uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void free_all(Handed* h) {
    while (h != nullptr) {
        Handed* next = h->next;
        free(h);
        h = next;
    }
}

void* work(void* argument) {
    auto* w = static_cast<Worker*>(argument);
    for (long round = 0; round < w->rounds; ++round) {
        uint64_t r = next_random(w->state);
        int slot = static_cast<int>(r % SLOTS);
        void* old = w->slots[slot];
        if (old != nullptr && (r >> 20) % 4 == 0 && w->next != w) {
            auto* h = static_cast<Handed*>(old);
            h->next = w->next->inbox.load(std::memory_order_relaxed);
            while (!w->next->inbox.compare_exchange_weak(h->next, h, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
            }
        } else {
            free(old);
        }
        size_t size = 16 + (r >> 32) % 1009;
        void* block = malloc(size);
        if (block == nullptr) {
            fprintf(stderr, "threads_program: malloc(%zu) failed\n", size);
            exit(1);
        }
        memset(block, static_cast<int>(round), 16);
        w->slots[slot] = block;
        if (round % DRAIN_EVERY == 0) {
            free_all(w->inbox.exchange(nullptr, std::memory_order_acquire));
        }
    }
    for (void*& block : w->slots) {
        free(block);
        block = nullptr;
    }
    free_all(w->inbox.exchange(nullptr, std::memory_order_acquire));
    return nullptr;
}

uint64_t ns_of(const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
}

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t start = monotonic_ns();
    long threads = argc > 2 ? atol(argv[1]) : 0;
    long rounds = argc > 2 ? atol(argv[2]) : 0;
    if (threads < 1 || threads > 4096 || rounds < 0) {
        fprintf(stderr, "usage: threads_program THREADS ROUNDS [PROGRAM ARGS...]\n");
        return 2;
    }
    std::vector<Worker> workers(static_cast<size_t>(threads));
    for (long i = 0; i < threads; ++i) {
        Worker& w = workers[static_cast<size_t>(i)];
        w.rounds = rounds;
        w.next = &workers[static_cast<size_t>((i + 1) % threads)];
        w.inbox.store(nullptr);
        w.state = 0x9E3779B97F4A7C15u * static_cast<uint64_t>(i + 1);
        memset(w.slots, 0, sizeof w.slots);
    }
    for (Worker& w : workers) {
        if (pthread_create(&w.thread, nullptr, work, &w) != 0) {
            fprintf(stderr, "threads_program: no thread\n");
            return 1;
        }
    }
    for (Worker& w : workers) {
        pthread_join(w.thread, nullptr);
    }
    for (Worker& w : workers) {
        free_all(w.inbox.exchange(nullptr));  // handed after its thread's last look
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("%llu %llu %llu\n", static_cast<unsigned long long>(ns_of(usage.ru_utime)),
           static_cast<unsigned long long>(ns_of(usage.ru_stime)),
           static_cast<unsigned long long>(monotonic_ns() - start));
    if (fflush(stdout) != 0) {
        return 1;
    }
    if (argc > 3) {
        execv(argv[3], argv + 3);
        fprintf(stderr, "threads_program: cannot exec %s\n", argv[3]);
        return 127;
    }
    return 0;
}
