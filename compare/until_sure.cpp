/*
 * Decides after each repetition whether a comparison needs another one and which contenders run in
 * it. go_on() works the ratios out afresh from the timing runs so far, drops the C library heaps
 * whose ratios are final, and keeps the pool while one of those heaps is open. It stops when none
 * is open, when the most repetitions are made, or when another would pass the time limit. The
 * remaining functions shorten the latency pass's workload and word the rules and reasons for the
 * report.
 */
#include "compare/until_sure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "compare/results/timing_summary.h"

namespace {

// Rounded up, so that a time is not understated: 12.1 gives "13 s".
std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f s", std::ceil(s));
    return text;
}

std::string percent_text(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "±%g%%", fraction * 100);
    return text;
}

}  // namespace

ComparedWorkload latency_workload(const ComparedWorkload& w) {
    if (w.command) {
        return w;
    }
    // At least 1, because the next line divides by it.
    uint64_t per_round = std::max<uint64_t>(workload_operations(w), 1);
    // Rounded up to whole rounds: if 1000 calls were wanted and a round made 300, (1000 + 299) /
    // 300 gives 4. The minimum of 2 keeps a steady round beside the cold one, but the next line
    // never goes above the workload's own rounds, so a single round stays single.
    uint64_t wanted = std::max<uint64_t>(2, (LATENCY_CALLS_WANTED + per_round - 1) / per_round);
    auto rounds = static_cast<uint32_t>(std::min<uint64_t>(workload_rounds(w), wanted));
    ComparedWorkload cut = w;
    (cut.trace ? cut.trace->rounds : cut.generated.rounds) = rounds;
    return cut;
}

std::string pass_sampling_rule(int pass_repetitions) {
    std::string which = pass_repetitions == 1
                            ? "the first repetition"
                            : "the first " + std::to_string(pass_repetitions) + " repetitions";
    return "the paging and latency passes: " + which +
           " of each heap only (--pass-runs); the latency pass times every call of the fewest "
           "rounds, at least 2, that make " +
           std::to_string(LATENCY_CALLS_WANTED) + " calls a test";
}

std::string open_ratios_text(const std::vector<HeadlineRatio>& ratios) {
    std::string names;
    size_t open = 0;
    for (const HeadlineRatio& h : ratios) {
        if (ratio_final(h.state)) {
            continue;
        }
        ++open;
        names += (names.empty() ? "" : ", ") + std::string(h.test) + " " +
                 (h.cold ? "cold " : "steady ") + h.contender->name +
                 (h.state == RatioState::BUSY ? " (the machine was too busy)" : "");
    }
    if (open == 0) {
        return "";
    }
    return std::to_string(open) + (open == 1 ? " ratio" : " ratios") + " not settled: " + names;
}

RepetitionPlan::RepetitionPlan(const std::vector<const Contender*>& contenders, int most,
                               const UntilSure& until, double budget_s, int points_left)
    : contenders_(contenders),
      most_(most),
      until_(until),
      budget_s_(budget_s),
      points_left_(points_left),
      active_(contenders.size(), true),
      last_seconds_(contenders.size(), 0) {}

bool RepetitionPlan::with_passes(int repetition) const {
    // Repetitions count from 1, so a setting of 1 gives the passes to the first only and 0 to
    // none.
    return repetition <= until_.pass_repetitions;
}

double RepetitionPlan::next_seconds() const {
    double s = 0;
    // Contenders that have dropped out cost nothing, so active_ must be up to date before this is
    // called.
    for (size_t i = 0; i < contenders_.size(); ++i) {
        s += active_[i] ? last_seconds_[i] : 0;
    }
    return s;
}

bool RepetitionPlan::go_on(int repetition, const Comparison& so_far,
                           const std::vector<const char*>& tests, double elapsed_s,
                           std::string& said) {
    said.clear();
    // With a fixed count, neither the ratios nor the time limit is looked at, and every contender
    // stays active.
    if (!until_.enabled) {
        if (repetition >= most_) {
            stop_reason_ = "--repetitions " + std::to_string(most_) + " fixed the count";
            return false;
        }
        return true;
    }
    // The ratios as the summary will give them: the timing runs so far, their contention
    // judged among themselves.
    std::vector<CompareRun> runs;
    for (const CompareRun& r : so_far.runs) {
        if (r.figures.pass == Pass::TIMING) {
            runs.push_back(r);
        }
    }
    // Judging works through pointers to these copies, as so_far is const. They are taken once
    // `runs` is complete, since its growth could move the elements.
    std::vector<CompareRun*> judged;
    for (CompareRun& r : runs) {
        judged.push_back(&r);
    }
    judge_contention(judged);
    std::vector<HeadlineRatio> ratios =
        headline_ratios(summarise(runs, so_far.failures, contenders_, tests), until_.rule);
    const StopRule& rule = until_.rule;
    bool minimum = repetition < rule.min_repetitions;
    bool heaps_open = false;
    // The heaps are decided first because the pool depends on them: it is the other side of their
    // ratios and must run as long as one is open. Contenders of other kinds stop after the
    // minimum. Everything is decided anew each time, so a heap whose ratio opens again comes back.
    for (size_t i = 0; i < contenders_.size(); ++i) {
        if (contenders_[i]->kind == HeapKind::C_LIBRARY) {
            active_[i] = minimum || !all_final(ratios, contenders_[i]);
            heaps_open = heaps_open || active_[i];
        }
    }
    for (size_t i = 0; i < contenders_.size(); ++i) {
        if (contenders_[i]->kind != HeapKind::C_LIBRARY) {
            active_[i] = minimum || (contenders_[i]->kind == HeapKind::POOL && heaps_open);
        }
    }
    if (!minimum && !heaps_open) {
        stop_reason_ = ratios.empty() ? "no heap's ratio to the pool to settle: the least "
                                        "repetitions were made"
                                      : "every headline ratio is within " +
                                            percent_text(rule.precision) + " or settled";
        return false;
    }
    // Checked after the settled case, so a last repetition that settles everything is reported as
    // settled.
    if (repetition >= most_) {
        stop_reason_ = "the most repetitions, " + std::to_string(most_) +
                       ", were made: " + open_ratios_text(ratios);
        return false;
    }
    double next = next_seconds();
    if (repetition == 1 && budget_s_ > 0) {
        // The estimate from the first run of each contender, said once.
        double least = elapsed_s + (rule.min_repetitions - 1) * next;
        // With a minimum of 5, 20 s elapsed and 20 s for the next, the least is 20 + 4 * 20 = 100
        // s. The suggested limit adds a fifth and covers the points left: 240 for two. This only
        // informs; the minimum is still made.
        if (least > budget_s_) {
            said = "the least of " + std::to_string(rule.min_repetitions) +
                   " repetitions takes about " + seconds_text(least) + " here, past " +
                   (points_left_ > 1 ? "this point's share of the time limit, "
                                     : "the time limit of ") +
                   seconds_text(budget_s_) + ": --time-limit " +
                   std::to_string(static_cast<long>(std::ceil(least * 1.2 * points_left_))) +
                   " would hold it; the runs stop after them";
        } else {
            said = "one repetition took " + seconds_text(elapsed_s) +
                   " here, the passes with it, and another takes about " + seconds_text(next) +
                   ": the runs stop when the ratios are sure, or by " + seconds_text(budget_s_);
        }
    }
    // The limit cannot stop the runs before the minimum, and a budget of 0 means no limit. With 90
    // s elapsed, 20 s for the next and a budget of 100 s, it stops here.
    if (!minimum && budget_s_ > 0 && elapsed_s + next > budget_s_) {
        stop_reason_ = "the time limit of " + seconds_text(budget_s_) +
                       " would be passed by another repetition (about " + seconds_text(next) +
                       "): " + open_ratios_text(ratios);
        return false;
    }
    return true;
}
