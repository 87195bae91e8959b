#include "compare/worker/replay_threads.h"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Spins before a wait sleeps: a call another thread is about to make often comes in less
// than the time a sleep and its wake take.
constexpr int SPINS = 2000;

Failure no_memory(const char* what) {
    return fail(std::string("no memory for the replay's ") + what + ": " + std::strerror(errno));
}

}  // namespace

ReplayThreads::~ReplayThreads() {
    close();
}

void ReplayThreads::close() {
    if (threads_ != nullptr) {
        for (uint32_t t = 0; t < thread_count_; ++t) {
            threads_[t].~Thread();
        }
        munmap(threads_, sizeof(Thread) * thread_count_);
        threads_ = nullptr;
    }
    thread_count_ = 0;
    kept_waits_ = 0;
    starts_.resize_zeroed(0);
}

Result<void> ReplayThreads::open(const PreparedTrace& trace) {
    close();  // a plan of an earlier open
    thread_count_ = static_cast<uint32_t>(std::min<size_t>(trace.threads.size(), 0x10000));
    if (thread_count_ == 0) {
        return {};
    }
    void* mapped = mmap(nullptr, sizeof(Thread) * thread_count_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        thread_count_ = 0;
        return no_memory("threads");
    }
    threads_ = static_cast<Thread*>(mapped);
    for (uint32_t t = 0; t < thread_count_; ++t) {
        new (&threads_[t]) Thread;
        threads_[t].owner = this;
        threads_[t].index = t;
    }
    // Each thread's calls, one thread after another, and each call's place in its thread.
    MappedArray<uint32_t> position;
    if (!calls_.resize_zeroed(trace.calls.size()) || !position.resize_zeroed(trace.calls.size())) {
        return no_memory("threads' calls");
    }
    for (const ReplayCall& c : trace.calls) {
        ++threads_[c.thread].calls;
    }
    uint64_t at = 0;
    for (uint32_t t = 0; t < thread_count_; ++t) {
        threads_[t].first_call = at;
        at += threads_[t].calls;
        threads_[t].calls = 0;
    }
    for (uint32_t i = 0; i < trace.calls.size(); ++i) {
        Thread& thread = threads_[trace.calls[i].thread];
        position[i] = thread.calls;
        calls_[thread.first_call + thread.calls++] = i;
    }
    // Each thread's waits, in its order: the trace's are in call order.
    if (!waits_.resize_zeroed(trace.waits.size())) {
        return no_memory("waits");
    }
    // A wait for a call that is not earlier could never be met: replay_check refuses none,
    // so such a wait is left out here rather than left to hang a round.
    auto kept = [&](const ReplayWait& w) {
        return w.after < w.call && w.call < trace.calls.size() &&
               trace.calls[w.after].thread != trace.calls[w.call].thread;
    };
    for (const ReplayWait& w : trace.waits) {
        if (kept(w)) {
            ++threads_[trace.calls[w.call].thread].wait_end;
            ++kept_waits_;
        }
    }
    uint32_t first = 0;
    for (uint32_t t = 0; t < thread_count_; ++t) {
        threads_[t].first_wait = first;
        first += threads_[t].wait_end;
        threads_[t].wait_end = threads_[t].first_wait;
    }
    for (const ReplayWait& w : trace.waits) {
        if (!kept(w)) {
            continue;
        }
        Thread& thread = threads_[trace.calls[w.call].thread];
        waits_[thread.wait_end++] = {position[w.call], trace.calls[w.after].thread,
                                     uint64_t{position[w.after]} + 1};
    }
    // The threads with calls, by their first call.
    for (uint32_t t = 0; t < thread_count_; ++t) {
        if (threads_[t].calls != 0 && !starts_.push_back(t)) {
            return no_memory("threads");
        }
    }
    std::sort(starts_.begin(), starts_.end(),
              [&](uint32_t a, uint32_t b) { return calls_of(a)[0] < calls_of(b)[0]; });
    totals_ = ReplayWaitTotals{};
    totals_.threads = static_cast<uint32_t>(starts_.size());
    return {};
}

void ReplayThreads::wait_for(Thread& waiting, Thread& other, uint64_t needed) {
    uint64_t start = monotonic_ns();
    for (int i = 0; i < SPINS; ++i) {
        if (other.done.load(std::memory_order_acquire) >= needed) {
            break;
        }
        if (i % 64 == 63) {
            sched_yield();  // another thread of the replay may share this CPU
        }
    }
    for (;;) {
        uint64_t now = other.done.load(std::memory_order_acquire);
        if (now >= needed) {
            break;
        }
        other.sleepers.fetch_add(1, std::memory_order_acq_rel);
        // Asleep until `done` changes from `now`; woken by the call that changes it.
        if (other.done.load(std::memory_order_acquire) == now) {
            other.done.wait(now, std::memory_order_acquire);
        }
        other.sleepers.fetch_sub(1, std::memory_order_acq_rel);
    }
    ++waiting.waited;
    waiting.waited_ns += monotonic_ns() - start;
}

void* ReplayThreads::thread_main(void* argument) {
    auto* thread = static_cast<Thread*>(argument);
    ReplayThreads& owner = *thread->owner;
    owner.call_(owner.body_, thread->index);
    thread->ended.store(true, std::memory_order_release);
    return nullptr;
}

void ReplayThreads::join(Thread& t) {
    if (t.started) {
        pthread_join(t.handle, nullptr);
        t.started = false;
    }
}

bool ReplayThreads::run_threads(void (*call)(void*, uint32_t), void* body) {
    call_ = call;
    body_ = body;
    for (uint32_t t = 0; t < thread_count_; ++t) {
        Thread& thread = threads_[t];
        thread.done.store(0, std::memory_order_relaxed);
        thread.next_wait = thread.first_wait;
        thread.waited = 0;
        thread.waited_ns = 0;
        thread.ended.store(false, std::memory_order_relaxed);
    }
    // Started in the order of their first calls, each once the calls its first call waits for
    // are made; those that have ended are joined as the others start, so that the threads
    // alive at once are about those the recorded program had.
    bool whole = true;
    start_error_ = 0;
    uint32_t alive = 0;
    size_t joined = 0;  // starts_[0, joined) are joined
    for (size_t s = 0; s < starts_.size() && whole; ++s) {
        Thread& thread = threads_[starts_[s]];
        for (uint32_t w = thread.first_wait; w < thread.wait_end && waits_[w].position == 0; ++w) {
            Thread& other = threads_[waits_[w].thread];
            while (other.done.load(std::memory_order_acquire) < waits_[w].needed) {
                uint64_t now = other.done.load(std::memory_order_acquire);
                other.sleepers.fetch_add(1, std::memory_order_acq_rel);
                if (other.done.load(std::memory_order_acquire) == now && now < waits_[w].needed) {
                    other.done.wait(now, std::memory_order_acquire);
                }
                other.sleepers.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        while (joined < s && threads_[starts_[joined]].ended.load(std::memory_order_acquire)) {
            join(threads_[starts_[joined++]]);
            --alive;
        }
        start_error_ = pthread_create(&thread.handle, nullptr, thread_main, &thread);
        if (start_error_ != 0) {
            whole = false;
            break;
        }
        thread.started = true;
        totals_.most_at_once = std::max(totals_.most_at_once, ++alive);
    }
    // A thread that could not start makes no call, and one waiting for it would wait for
    // ever: its count is set past any wait, so that the others go on to their ends.
    if (!whole) {
        for (size_t s = 0; s < starts_.size(); ++s) {
            Thread& thread = threads_[starts_[s]];
            if (!thread.started && !thread.ended.load(std::memory_order_acquire)) {
                thread.done.store(UINT64_MAX, std::memory_order_release);
                thread.done.notify_all();
            }
        }
    }
    for (size_t s = joined; s < starts_.size(); ++s) {
        join(threads_[starts_[s]]);
    }
    totals_.waits += kept_waits_;
    for (uint32_t t = 0; t < thread_count_; ++t) {
        totals_.waited += threads_[t].waited;
        totals_.waited_ns += threads_[t].waited_ns;
    }
    return whole;
}
