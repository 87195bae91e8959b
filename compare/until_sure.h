// Repetitions until the verdicts are sure: after each repetition, the headline ratios of the
// runs so far (results/headline.h) say which contenders must run again, and the runs stop
// once every ratio is final, or the time limit would be passed by another repetition.
//
// The rule, for one workload of a comparison:
//   - every contender runs at least min_repetitions times (2), the pool and the references
//     (memory, the floor) too; after that a C library heap runs again only while one of its
//     ratios is open or busy, and the pool while any heap does;
//   - the passes (paging, latency) run in the first pass_repetitions (1) repetitions only:
//     their figures are memory and single calls' costs, which the timing runs do not sharpen;
//   - before each repetition after the minimum, its cost is estimated from each contender's
//     last timing run: when the time so far and that estimate pass the point's budget (the
//     time limit, shared out between the points still to run), the runs stop there, and the
//     ratios not final then are said;
//   - after the first repetition the cost of the minimum is estimated the same way; when it
//     passes the budget, that is said at once with the --time-limit that would hold it, and
//     the runs go on to the minimum, below which no ratio has an interval.
// With -r N the count is fixed instead: N repetitions (the passes in the first
// pass_repetitions of them still), and the ratios said as they came out.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "compare/results/headline.h"

inline constexpr int DEFAULT_TIME_LIMIT_SECONDS = 90;
inline constexpr int DEFAULT_PASS_REPETITIONS = 1;

// How the repetitions stop.
struct UntilSure {
    bool enabled = false;     // false: exactly the settings' repetitions
    StopRule rule;            // the ratios' precision and the repetitions they need
    double time_limit_s = 0;  // the comparison's budget; 0: none
    // The passes run in these first repetitions: every one unless told (the options' default
    // is DEFAULT_PASS_REPETITIONS).
    int pass_repetitions = std::numeric_limits<int>::max();
};

// The runs of one workload, repetition by repetition.
class RepetitionPlan {
  public:
    // For `contenders` in their order, at most `most` repetitions, the stopping rule `until`
    // within `budget_s` seconds (0: no limit), this point's share of the time limit with
    // `points_left` points, this one too, still to run.
    RepetitionPlan(const std::vector<const Contender*>& contenders, int most,
                   const UntilSure& until, double budget_s, int points_left = 1);

    // Whether contender `i` runs in the coming repetition, and with the passes.
    bool runs(size_t i) const { return active_[i]; }
    bool with_passes(int repetition) const;

    // Contender `i`'s timing run took `seconds` (its other passes not counted).
    void timed(size_t i, double seconds) { last_seconds_[i] = seconds; }

    // After repetition `repetition` of the runs in `so_far`, `elapsed_s` seconds into the
    // point: whether to make another, the contenders that will, and what to tell the user (a
    // notice, or nothing) in `said`. Once it says no, stop_reason() says why.
    bool go_on(int repetition, const Comparison& so_far, const std::vector<const char*>& tests,
               double elapsed_s, std::string& said);
    const std::string& stop_reason() const { return stop_reason_; }

    // The estimated seconds of another repetition of the contenders that run in it.
    double next_seconds() const;

  private:
    std::vector<const Contender*> contenders_;
    int most_;
    UntilSure until_;
    double budget_s_;
    int points_left_;
    std::vector<bool> active_;
    std::vector<double> last_seconds_;
    std::string stop_reason_;
};

// The latency pass times every call of the rounds it makes: the fewest rounds, at least two
// (the cold one and a steady one), up to the workload's, that give each test this many calls.
// p99.99 then rests on 100 calls beyond it.
inline constexpr uint64_t LATENCY_CALLS_WANTED = 1'000'000;

// The workload `w` as its latency pass runs it: its rounds cut as LATENCY_CALLS_WANTED says.
ComparedWorkload latency_workload(const ComparedWorkload& w);

// "the paging and latency passes: the first repetition of each heap only (--pass-runs), every
// call timed": which runs make the passes, as the output and the settings say it.
std::string pass_sampling_rule(int pass_repetitions);

// "2 ratios not settled: malloc steady tcmalloc, realloc cold mimalloc"; empty when all are.
std::string open_ratios_text(const std::vector<HeadlineRatio>& ratios);
