/*
 * Spreads samples evenly over a known number of heap calls: open() sizes the tables, and called()
 * counts down to take_sample(), which copies the running totals.
 */
#include "compare/worker/sampler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

Result<void> MemorySampler::open(uint64_t calls, size_t holders, uint32_t wanted_samples) {
    if (wanted_samples == 0) {
        return fail("the paging pass needs at least one round and one sample");
    }
    // Rounded up: 10 calls with 3 wanted give 12 / 3 = 4, so samples follow calls 4 and 8.
    interval_ = calls <= wanted_samples ? 1 : (calls + wanted_samples - 1) / wanted_samples;
    until_sample_ = interval_;
    sample_count_ = 0;
    requested_ = usable_ = 0;
    if (Result<void> opened = rss_.open(); !opened) {
        return opened;
    }
    if (!held_.resize_zeroed(holders) || !samples_.resize_zeroed(calls / interval_)) {
        return fail(std::string("no memory for the paging pass's tables: ") + std::strerror(errno));
    }
    return {};
}

void MemorySampler::release_all() {
    // Cleared together with the table, since releasing a stale entry would wrap these below zero.
    requested_ = usable_ = 0;
    std::fill(held_.begin(), held_.end(), Held{});
}

void MemorySampler::take_sample() {
    // Rearmed even when the table is full; otherwise the next called() would decrement 0 and wrap.
    until_sample_ = interval_;
    if (sample_count_ == samples_.size()) {
        return;  // more calls than opened for
    }
    MemorySample& s = samples_[sample_count_];
    s.calls = (sample_count_ + 1) * interval_;
    s.rss_bytes = rss_.sample_bytes().value_or(0);
    s.requested_bytes = requested_;
    s.usable_bytes = usable_;
    ++sample_count_;
}
