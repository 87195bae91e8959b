// The headline ratios of a workload's comparison, and the rule that says when its repetitions
// have made them sure: each heap's cold and steady figure over the pool's, per test, with its
// bootstrap interval (timing_summary.h).
//
// A ratio r with interval [low, high] over n repetitions (the fewer of the heap's and the
// pool's runs used) is, in this order:
//   VOID     the heap's or the pool's figures are void: more runs cannot mend them
//   NONE     no figures, or no interval (one of the rows has no run)
//   OPEN     n < min_repetitions; or [low, high] reaches within CLOSE_FACTOR of 1
//            (low < CLOSE_FACTOR and high > 1 / CLOSE_FACTOR) and n < close_repetitions
//   BUSY     every run used of the heap or the pool was taken on a contended machine
//   PRECISE  r (1 - precision) <= low and high <= r (1 + precision)
//   SETTLED  low > 1 or high < 1: the verdict stands, though the interval is wider
//   OPEN     otherwise
// PRECISE, SETTLED, VOID and NONE are final: more repetitions are not needed for them. The
// verdict is "slower" (the heap costs more than the pool: low > 1), "faster" (high < 1),
// "within ±2%" for a PRECISE ratio whose interval holds 1, and "not settled" otherwise.
//
// Why the margin: at two repetitions the interval is about the range of the two paired
// ratios, which is sure only of a difference far larger than the machine's noise (5-10 %
// between runs here); a ratio near 1 needs five repetitions before its interval says anything.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "compare/model/contenders.h"
#include "compare/results/timing_summary.h"
#include "compare/stats/statistics.h"

inline constexpr double DEFAULT_PRECISION = 0.02;  // ±2 % of the ratio
inline constexpr int MIN_REPETITIONS = 2;          // below it a ratio has no interval
inline constexpr int CLOSE_REPETITIONS = 5;        // for a ratio whose interval nears 1
inline constexpr double CLOSE_FACTOR = 1.1;

struct StopRule {
    double precision = DEFAULT_PRECISION;  // a fraction of the ratio, above 0 and up to 1
    int min_repetitions = MIN_REPETITIONS;
    int close_repetitions = CLOSE_REPETITIONS;
};

enum class RatioState { OPEN, BUSY, PRECISE, SETTLED, VOID, NONE };

// "open", "busy", "precise", "settled", "void", "none", as the JSON says them.
const char* ratio_state_name(RatioState state);

// Whether no more repetitions are needed for a ratio in that state.
bool ratio_final(RatioState state);

struct HeadlineRatio {
    const char* test = nullptr;
    const Contender* contender = nullptr;
    bool cold = false;  // the cold figure's ratio, else the steady one's
    double ratio = 0;
    std::optional<RatioInterval> interval;
    int repetitions = 0;  // the fewer of the two rows' runs used
    RatioState state = RatioState::NONE;
};

// The ratios of `summaries` (timing_summary.h's, with their ratios to the pool) of every
// C library heap, by test, then contender, steady before cold, judged by `rule`.
std::vector<HeadlineRatio> headline_ratios(const std::vector<Summary>& summaries,
                                           const StopRule& rule);

// The largest distance of the interval's ends from the ratio, as a fraction of it: 0.013 for
// ±1.3 %; NaN without an interval, or one of a single value.
double precision_reached(const HeadlineRatio& h);

// "slower", "faster", "within ±2%", "not settled".
std::string ratio_verdict(const HeadlineRatio& h, const StopRule& rule);

// Whether every ratio of `ratios` of contender `c` (of every contender when null) is final.
bool all_final(const std::vector<HeadlineRatio>& ratios, const Contender* c = nullptr);

// How many of `ratios` are busy: every run they rest on taken on a contended machine.
size_t busy_ratios(const std::vector<HeadlineRatio>& ratios);

// One ratio as the JSON holds it: test, contender, figure, ratio, interval, repetitions,
// precision reached, state and verdict.
nlohmann::json to_json(const HeadlineRatio& h, const StopRule& rule);
