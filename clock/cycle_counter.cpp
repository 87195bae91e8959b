// Choosing the counter, calibrating the time-stamp counter against the monotonic one, and
// measuring a counter's own cost. Nothing here uses the heap: a worker opens the counter in the
// process whose heap it measures, and a freed block can change how that heap behaves.
#include "clock/cycle_counter.h"

#include <algorithm>
#include <array>
#include <thread>

namespace {

// Back-to-back costs measured: enough for a steady median, small enough for the stack.
constexpr size_t COST_SAMPLES = 4096;

// A time-stamp counter reading matched to a monotonic one: the TSC's midpoint of the two
// reads that bracket the monotonic read, and how far apart those two were.
struct Matched {
    uint64_t tsc = 0;
    int64_t monotonic = 0;
    uint64_t width = UINT64_MAX;
};

// The tightest of a few brackets, so that an interruption inside one does not count.
Matched matched_reading() {
    Matched best;
    for (int i = 0; i < 16; ++i) {
        uint64_t before = cycle_counter_tsc_read();
        int64_t monotonic = counter_read();
        uint64_t after = cycle_counter_tsc_read();
        if (after >= before && after - before < best.width) {
            best = {before + (after - before) / 2, monotonic, after - before};
        }
    }
    return best;
}

// The monotonic counter's smallest positive step between successive reads, in its ticks.
int64_t monotonic_resolution() {
    int64_t step = INT64_MAX, previous = counter_read();
    for (size_t i = 0; i < COST_SAMPLES; ++i) {
        int64_t now = counter_read();
        if (now > previous) {
            step = std::min(step, now - previous);
        }
        previous = now;
    }
    return step;
}

// The cost of a start and a stop back to back (median and least) and the counter's
// resolution, into `c`.
void measure_cost(CycleCounter& c) {
    std::array<uint64_t, COST_SAMPLES> costs;
    for (int round = 0; round < 2; ++round) {  // the first warms the code and the caches
        for (uint64_t& cost : costs) {
            uint64_t start = cycle_counter_start(c);
            uint64_t stop = cycle_counter_stop(c);
            cost = stop >= start ? stop - start : 0;
        }
    }
    auto middle = costs.begin() + COST_SAMPLES / 2;
    std::nth_element(costs.begin(), middle, costs.end());
    c.overhead_ticks = *middle;
    c.overhead_min_ticks = *std::min_element(costs.begin(), costs.end());
    double total = 0;
    for (uint64_t cost : costs) {
        total += static_cast<double>(cost);
    }
    c.overhead_mean_ticks = total / COST_SAMPLES;

    // Unfenced reads, one straight after the other, come closest to the counter's own step.
    uint64_t step = UINT64_MAX;
    for (size_t i = 0; i < COST_SAMPLES; ++i) {
        uint64_t first = 0, second = 0;
        if (c.kind == CycleCounterKind::TSC) {
            first = cycle_counter_tsc_read_unordered();
            second = cycle_counter_tsc_read_unordered();
        } else {
            first = static_cast<uint64_t>(counter_read());
            second = static_cast<uint64_t>(counter_read());
        }
        if (second > first) {
            step = std::min(step, second - first);
        }
    }
    c.resolution_ticks = step == UINT64_MAX ? 0 : step;
}

// Calibrates the TSC into `c` over `span`; false if its rate is implausible.
bool calibrate_tsc(CycleCounter& c, std::chrono::milliseconds span, int64_t frequency) {
    int64_t began = counter_read();
    Matched first = matched_reading();
    std::this_thread::sleep_for(span);
    Matched last = matched_reading();
    int64_t ended = counter_read();

    double monotonic_ns = static_cast<double>(last.monotonic - first.monotonic) * 1e9 /
                          static_cast<double>(frequency);
    double ticks = last.tsc > first.tsc ? static_cast<double>(last.tsc - first.tsc) : 0;
    double ghz = monotonic_ns > 0 ? ticks / monotonic_ns : 0;
    if (!(ghz >= 0.001 && ghz <= 100)) {
        return false;
    }
    c.ns_per_tick = monotonic_ns / ticks;
    // Each end's monotonic read lies somewhere within its bracket, and each is itself off by
    // up to the monotonic counter's step.
    double bracket_ticks = static_cast<double>(first.width + last.width) / 2;
    double step_ns =
        static_cast<double>(monotonic_resolution()) * 1e9 / static_cast<double>(frequency);
    c.calibration_error = bracket_ticks / ticks + 2 * step_ns / monotonic_ns;
    c.calibration_ns = static_cast<int64_t>(static_cast<double>(ended - began) * 1e9 /
                                            static_cast<double>(frequency));
    return true;
}

}  // namespace

const char* cycle_counter_name(CycleCounterKind kind) {
    return kind == CycleCounterKind::TSC ? "tsc" : "monotonic";
}

std::optional<CycleCounter> cycle_counter_open(const CycleCounterOptions& options,
                                               std::string& error) {
    int64_t frequency = counter_frequency();
    if (frequency <= 0) {
        error = "the platform has no monotonic counter to time with or to calibrate against";
        return std::nullopt;
    }
    int64_t first = counter_read();
    int64_t later = first;
    for (int i = 0; i < 1'000'000 && later == first; ++i) {
        later = counter_read();
    }
    if (later <= first) {
        error = "the monotonic counter does not advance";
        return std::nullopt;
    }

    CycleCounter c;
    const char* tsc_reason = "";
    bool invariant = cycle_counter_tsc_invariant(tsc_reason);
    if (invariant && options.allow_tsc) {
        c.kind = CycleCounterKind::TSC;
        c.reason = tsc_reason;
        if (!calibrate_tsc(c, options.calibration, frequency)) {
            c = CycleCounter{};
            tsc_reason =
                "the invariant TSC's calibration gave no plausible rate (1 MHz to 100 GHz)";
        }
    } else if (invariant) {
        tsc_reason = "the TSC is invariant, but the monotonic counter was asked for";
    }
    if (c.kind == CycleCounterKind::MONOTONIC) {
        c.reason = tsc_reason;
        c.ns_per_tick = 1e9 / static_cast<double>(frequency);
    }
    measure_cost(c);
    return c;
}
