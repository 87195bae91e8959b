/*
 * Turns the per-test summaries into the ratios of each C library heap to the pool, one steady and
 * one cold, and decides from each ratio's interval and repetition count whether more repetitions
 * are still wanted. headline_ratios builds the list and has state_of judge each entry; all_final
 * and busy_ratios then read only the stored states. The verdict and the JSON are worked out from
 * the same entries, so a state must be set before either is asked for.
 */
#include "compare/results/headline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The state of one ratio of `row` over `pool` (the pool's row of the same test).
RatioState state_of(const Summary& row, const Summary& pool, const Ratios& r,
                    const std::optional<RatioInterval>& interval, int n, const StopRule& rule) {
    if (r.void_figures) {
        return RatioState::VOID;
    }
    // Without runs on both sides or an interval there is nothing to judge; past this point the
    // interval can be read.
    if (row.runs == 0 || pool.runs == 0 || !interval) {
        return RatioState::NONE;
    }
    double low = interval->low, high = interval->high, ratio = interval->ratio;
    // Close means that the interval overlaps the band from 1 / CLOSE_FACTOR to CLOSE_FACTOR, where
    // faster and slower are hard to tell apart, so such a ratio needs close_repetitions as well.
    bool close = low < CLOSE_FACTOR && high > 1 / CLOSE_FACTOR;
    if (n < rule.min_repetitions || (close && n < rule.close_repetitions)) {
        return RatioState::OPEN;
    }
    if (row.busy_figures || pool.busy_figures) {
        return RatioState::BUSY;
    }
    // With a precision of 0.02 and a ratio of 1.5, the interval must lie within 1.47 to 1.53.
    if (low >= ratio * (1 - rule.precision) && high <= ratio * (1 + rule.precision)) {
        return RatioState::PRECISE;
    }
    // A wide interval still settles the direction when it leaves out 1: 1.2 to 1.9 is settled, 0.9
    // to 1.3 stays open.
    return low > 1 || high < 1 ? RatioState::SETTLED : RatioState::OPEN;
}

}  // namespace

const char* ratio_state_name(RatioState state) {
    switch (state) {
        case RatioState::OPEN:
            return "open";
        case RatioState::BUSY:
            return "busy";
        case RatioState::PRECISE:
            return "precise";
        case RatioState::SETTLED:
            return "settled";
        case RatioState::VOID:
            return "void";
        case RatioState::NONE:
            break;
    }
    return "none";
}

// VOID and NONE count as final too, so a ratio that cannot be judged does not hold up all_final.
bool ratio_final(RatioState state) {
    return state != RatioState::OPEN && state != RatioState::BUSY;
}

std::vector<HeadlineRatio> headline_ratios(const std::vector<Summary>& summaries,
                                           const StopRule& rule) {
    std::vector<HeadlineRatio> ratios;
    for (const Summary& row : summaries) {
        if (row.contender->kind != HeapKind::C_LIBRARY) {
            continue;
        }
        auto pool = std::find_if(summaries.begin(), summaries.end(), [&](const Summary& s) {
            return s.contender->kind == HeapKind::POOL && s.test == row.test;
        });
        if (pool == summaries.end()) {
            continue;
        }
        // The side with fewer runs sets the count that is held against the rule's minimums.
        int n = std::min(row.runs, pool->runs);
        for (bool cold : {false, true}) {
            const std::optional<RatioInterval>& interval =
                cold ? row.to_pool.cold_interval : row.to_pool.steady_interval;
            HeadlineRatio h;
            h.test = row.test;
            h.contender = row.contender;
            h.cold = cold;
            h.ratio = cold ? row.to_pool.cold : row.to_pool.steady;
            h.interval = interval;
            h.repetitions = n;
            h.state = state_of(row, *pool, row.to_pool, interval, n, rule);
            ratios.push_back(h);
        }
    }
    return ratios;
}

double precision_reached(const HeadlineRatio& h) {
    if (!h.interval || h.interval->ratio <= 0 || h.interval->resamples == 0) {
        return NAN;  // no interval, or one value: nothing to say of its precision
    }
    const RatioInterval& i = *h.interval;
    // The wider side counts: a ratio of 2 with an interval of 1.9 to 2.06 gives 0.05, not 0.03.
    return std::max(i.high / i.ratio - 1, 1 - i.low / i.ratio);
}

std::string ratio_verdict(const HeadlineRatio& h, const StopRule& rule) {
    // state_of gives these two states only when there is an interval, so it is read here
    // unchecked.
    if (h.state == RatioState::PRECISE || h.state == RatioState::SETTLED) {
        if (h.interval->low > 1) {
            return "slower";
        }
        if (h.interval->high < 1) {
            return "faster";
        }
        // Only a PRECISE ratio gets here, since a SETTLED interval leaves out 1 and has returned
        // above.
        char text[32];
        std::snprintf(text, sizeof text, "within ±%g%%", rule.precision * 100);
        return text;
    }
    return "not settled";
}

// A null `c` asks about every contender; the answer is also true when no ratio matches.
bool all_final(const std::vector<HeadlineRatio>& ratios, const Contender* c) {
    return std::all_of(ratios.begin(), ratios.end(), [c](const HeadlineRatio& h) {
        return (c != nullptr && h.contender != c) || ratio_final(h.state);
    });
}

size_t busy_ratios(const std::vector<HeadlineRatio>& ratios) {
    return static_cast<size_t>(
        std::count_if(ratios.begin(), ratios.end(),
                      [](const HeadlineRatio& h) { return h.state == RatioState::BUSY; }));
}

nlohmann::json to_json(const HeadlineRatio& h, const StopRule& rule) {
    // JSON has no NaN or infinity, so these become null.
    auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nullptr; };
    return {{"test", h.test},
            {"contender", h.contender->name},
            {"figure", h.cold ? "cold" : "steady"},
            {"ratio_to_pool", number(h.ratio > 0 ? h.ratio : NAN)},
            {"low", h.interval ? number(h.interval->low) : nullptr},
            {"high", h.interval ? number(h.interval->high) : nullptr},
            {"repetitions", h.repetitions},
            {"precision_reached", number(precision_reached(h))},
            {"state", ratio_state_name(h.state)},
            {"verdict", ratio_verdict(h, rule)}};
}
