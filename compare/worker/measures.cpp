/*
 * Gathers what is read around a test's rounds: a signal handler counts the continues that
 * time_round compares across a phase, round vectors and counter readings get their room
 * beforehand, and the memory peak and refusals are read on request.
 */
#include "compare/worker/measures.h"

#include <sys/resource.h>

#include <optional>

#include "alloc/pool.h"
#include "alloc/visibility.h"
#include "compare/system/resources.h"

namespace {

// How many times this process has been continued after a stop.
volatile sig_atomic_t continued_count = 0;

void on_continue(int) {
    continued_count = continued_count + 1;  // wraps after 2^31 stops: never
}

}  // namespace

void measures_count_continues() {
    struct sigaction continued {};
    continued.sa_handler = on_continue;
    // Without SA_RESTART, a blocking call interrupted by this signal could fail with EINTR.
    continued.sa_flags = SA_RESTART;
    sigemptyset(&continued.sa_mask);
    sigaction(SIGCONT, &continued, nullptr);
}

sig_atomic_t measures_continues() {
    return continued_count;
}

void reserve_rounds(TestFigures& t, uint32_t rounds) {
    t.round_ns.reserve(rounds);
    t.round_cpu_ns.reserve(rounds);
    t.round_stopped.reserve(rounds);
    t.fill.reserve(rounds);
}

void add_round(TestFigures& t, const RoundTime& round) {
    t.round_ns.push_back(round.ns);
    t.round_cpu_ns.push_back(round.cpu_ns);
    t.round_stopped.push_back(round.stopped);
}

SteadyCounters::SteadyCounters() {
    readings_.reserve(group_.size());
    for (size_t i = 0; i < group_.size(); ++i) {
        CounterReading r = group_.reading(i);
        // Begins as unavailable with a count of 0; stop() later fills in those two fields at the
        // same index and leaves the reason alone.
        readings_.push_back({counter_event_name(r.event), false, r.reason, 0});
    }
}

void SteadyCounters::stop() {
    // If the group did not start, or fails to stop, the readings stay as constructed.
    if (started_ && group_.stop()) {
        for (size_t i = 0; i < group_.size(); ++i) {
            const CounterSlot& slot = group_.slot(i);
            readings_[i].available = slot.counted;
            readings_[i].value = slot.counted ? slot.value : 0;
        }
    }
}

uint64_t peak_rss_kb() {
    if (std::optional<uint64_t> kb = resident_peak_kb()) {
        return *kb;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, so no scaling is needed.
    return static_cast<uint64_t>(usage.ru_maxrss);
}

uint64_t refusals_so_far() {
    return libc_refusals + pool_fresh_refusals();
}
