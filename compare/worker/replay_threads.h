// A prepared trace replayed on threads: each recorded thread's calls on a thread of its own,
// in its order, and a call that waits for another thread's (trace/replay.h's waits: a block
// handed over, an address reused, a thread's start) made once that thread has made it. Used
// by TraceReplay for the heaps that take calls from any thread (the C library's, whichever
// heap LD_PRELOAD put there, and the floor); the pool is not thread-safe and replays on one.
//
//   ReplayThreads threads;
//   threads.open(trace);                       // the plan, mapped
//   threads.run([&](uint32_t t) {              // a round: body(t) on a thread of its own
//       for each position p of t's calls: threads.wait_before(t, p); make the call;
//                                         threads.made(t);
//   });
//
// A round starts the threads in the order of their first calls, each once the calls its first
// call waits for are made, as the recorded thread started then; each ends after its last call,
// and with it the heap's caches of that thread, as the recorded thread's did. Whatever a
// thread waits for is a count of another thread's calls made: it spins on it a little, then
// sleeps on it (a futex). A wait that found the call made is free; those that had to wait are
// counted and timed (ReplayWaitTotals), so that a replay whose waits dominate says so.
//
// Memory, mapped in open() (none from the heap being measured, but what the C library's
// pthread_create takes for a thread): per call its index in its thread's list (4 B); per wait
// 16 B; per thread 128 B of progress. The threads' stacks are the system's.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "sys/mapped.h"
#include "sys/result.h"
#include "trace/replay.h"

// What the waits of the rounds so far cost.
struct ReplayWaitTotals {
    uint64_t waits = 0;         // the trace's waits, made once per round each
    uint64_t waited = 0;        // those that found the call not yet made
    uint64_t waited_ns = 0;     // the time those took, summed over the threads
    uint32_t threads = 0;       // replay threads per round
    uint32_t most_at_once = 0;  // the most that ran at once
};

class ReplayThreads {
  public:
    ReplayThreads() = default;
    ~ReplayThreads();
    ReplayThreads(const ReplayThreads&) = delete;
    ReplayThreads& operator=(const ReplayThreads&) = delete;

    // The plan of `trace`, which must outlive this: each thread's calls and waits. A failure
    // when the memory is refused.
    Result<void> open(const PreparedTrace& trace);

    uint32_t threads() const { return thread_count_; }
    // Thread `t`'s calls, as indices into trace.calls, in its order.
    const uint32_t* calls_of(uint32_t t) const { return calls_.data() + threads_[t].first_call; }
    uint32_t call_count(uint32_t t) const { return threads_[t].calls; }
    // The wait totals' `waits`: the trace's.
    uint64_t wait_count() const { return kept_waits_; }

    // A round: body(t) for each thread t on a thread of its own, started as above; returns
    // once every one has ended. False when the system gives no thread: the threads started
    // have ended, the others' calls were not made.
    template <class Body>
    bool run(Body& body) {
        return run_threads([](void* b, uint32_t t) { (*static_cast<Body*>(b))(t); }, &body);
    }

    // Inside body(t): before t's call at `position` (0, 1, ...), its waits.
    void wait_before(uint32_t t, uint32_t position) {
        Thread& thread = threads_[t];
        while (thread.next_wait < thread.wait_end &&
               waits_[thread.next_wait].position == position) {
            const Wait& w = waits_[thread.next_wait++];
            if (threads_[w.thread].done.load(std::memory_order_acquire) < w.needed) {
                wait_for(thread, threads_[w.thread], w.needed);
            }
        }
    }
    // Inside body(t): its call made.
    void made(uint32_t t) {
        Thread& thread = threads_[t];
        thread.done.fetch_add(1, std::memory_order_release);
        if (thread.sleepers.load(std::memory_order_acquire) != 0) [[unlikely]] {
            thread.done.notify_all();
        }
    }

    const ReplayWaitTotals& totals() const { return totals_; }
    // What pthread_create answered when the last round could not start a thread; 0 if none.
    int start_error() const { return start_error_; }

  private:
    // A wait of a thread's call: until thread `thread` has made `needed` calls.
    struct Wait {
        uint32_t position;  // of the waiting call, in its thread
        uint32_t thread;
        uint64_t needed;
    };
    struct alignas(64) Thread {
        std::atomic<uint64_t> done{0};      // its calls made this round
        std::atomic<uint32_t> sleepers{0};  // threads asleep on `done`
        ReplayThreads* owner = nullptr;
        uint32_t index = 0;
        pthread_t handle{};
        bool started = false;
        uint64_t first_call = 0;  // its calls: calls_[first_call, + calls)
        uint32_t calls = 0;
        uint32_t first_wait = 0;  // its waits: waits_[first_wait, wait_end)
        uint32_t wait_end = 0;
        uint32_t next_wait = 0;  // this round's next
        uint64_t waited = 0;     // this round's waits that waited, and their time
        uint64_t waited_ns = 0;
        std::atomic<bool> ended{false};
    };

    void close();
    void wait_for(Thread& waiting, Thread& other, uint64_t needed);
    bool run_threads(void (*call)(void*, uint32_t), void* body);
    static void* thread_main(void* thread);
    void join(Thread& t);

    Thread* threads_ = nullptr;  // thread_count_ of them, in a mapping of their own
    uint32_t thread_count_ = 0;
    void (*call_)(void*, uint32_t) = nullptr;  // this round's body
    void* body_ = nullptr;
    MappedArray<uint32_t> calls_;   // every thread's calls, one thread after another
    MappedArray<Wait> waits_;       // every thread's waits, likewise, each in its thread's order
    MappedArray<uint32_t> starts_;  // the threads with calls, by their first call
    uint64_t kept_waits_ = 0;       // the trace's waits that can be met: waits_[0, kept_waits_)
    ReplayWaitTotals totals_;
    int start_error_ = 0;
};
