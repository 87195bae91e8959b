/*
 * Maps, empties and summarises the tick histograms that time() fills; open() must come first, as
 * it supplies both the counter and the histograms time() indexes.
 */
#include "compare/worker/latency_recorder.h"

#include <cerrno>
#include <cstring>

Result<void> LatencyRecorder::open(const CycleCounter& counter, size_t kinds) {
    counter_ = counter;
    if (!histograms_.resize_zeroed(kinds)) {
        return fail(std::string("no memory for the latency pass's histograms: ") +
                    std::strerror(errno));
    }
    return {};
}

void LatencyRecorder::clear() {
    for (Histogram& h : histograms_) {
        histogram_clear(h);
    }
}

LatencyFigures LatencyRecorder::figures(const char* const* names) const {
    LatencyFigures l;
    l.counter = cycle_counter_name(counter_.kind);
    l.ns_per_tick = counter_.ns_per_tick;
    l.overhead_ticks = counter_.overhead_ticks;
    for (size_t k = 0; k < histograms_.size(); ++k) {
        // Kinds without calls are left out, so positions shift: counts of 5, 0 and 2 give two
        // entries, named names[0] and names[2].
        if (histograms_[k].count > 0) {
            KindLatency& kind = l.kinds.emplace_back();  // 58 KiB: not through the stack
            kind.kind = names[k];
            kind.ticks = histograms_[k];
        }
    }
    return l;
}
