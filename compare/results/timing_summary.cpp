/*
 * Sums up the timing runs of one workload, a test at a time. summarise first decides whether busy
 * runs can be left out, then has summarise_row build a row per contender, set_ratios compare the
 * rows with the pool's and memory's, and set_indistinct compare the resulting intervals. Each step
 * reads what the one before it stored in the rows, so their order matters. to_json writes a row
 * out, with null where there is no figure, since the zeros a row starts with would read as
 * measurements.
 */
#include "compare/results/timing_summary.h"

#include <algorithm>
#include <cmath>

// Needs at least one round and a nonzero `operations`. A first round of 2000000 ns over 40000
// operations gives 50 ns.
double cold_ns_per_op(const TestFigures& t, uint64_t operations) {
    return static_cast<double>(t.round_ns.front()) / static_cast<double>(operations);
}

double steady_ns_per_op(const TestFigures& t, uint64_t operations) {
    // Summed as doubles: exact up to 2^53 ns in all (104 days), and the rounds of a document
    // edited by hand past 2^64 ns cannot wrap to a small figure.
    double sum = 0;
    // Starts at 1 to leave out the cold round.
    for (size_t r = 1; r < t.round_ns.size(); ++r) {
        sum += static_cast<double>(t.round_ns[r]);
    }
    // The divisor is the operations of all the later rounds, so there must be at least two rounds.
    // Rounds of 900, 300 and 100 ns with 10 operations each give 400 / (10 x 2) = 20 ns.
    return sum / (static_cast<double>(operations) * static_cast<double>(t.round_ns.size() - 1));
}

namespace {

// One row from the test's figures of a contender's completed runs.
Summary summarise_row(size_t test, const char* test_name, const Contender& c,
                      const std::vector<CompareRun>& runs, const std::vector<RunFailure>& failures,
                      bool set_aside_busy) {
    Summary s;
    s.test = test_name;
    // Only the address is kept, so the contender must outlive the summary.
    s.contender = &c;
    // The valid runs, those taken on a contended machine apart; then the void ones.
    std::vector<const CompareRun*> quiet, busy, void_figures;
    // Every matching run overwrites this with its own workload's count, and as the runs are of one
    // workload, one number serves them all. It stays 0 only if no run matches, and then nothing
    // below divides by it.
    uint64_t operations = 0;
    for (const CompareRun& run : runs) {
        if (run.figures.contender == c.name && run.figures.pass == Pass::TIMING &&
            test < run.figures.tests.size()) {
            // Voidness is tested before contention, so a void run on a busy machine counts as void
            // and not as busy.
            const TestFigures& t = run.figures.tests[test];
            (figures_void(t)                           ? void_figures
             : run.contention == ContentionLevel::HIGH ? busy
                                                       : quiet)
                .push_back(&run);
            operations = workload_operations(run.figures.workload);
        }
    }
    int void_without_figures = 0;
    for (const RunFailure& f : failures) {
        // The other passes' failures are theirs: this row is the timing runs'.
        if (f.contender == c.name && f.pass == Pass::TIMING) {
            (f.void_run ? void_without_figures : s.failed_runs) += 1;
        }
    }
    // Two completed runs with void figures and one failure marked void make 3 void runs; the
    // failure is not in failed_runs as well.
    s.void_runs = static_cast<int>(void_figures.size()) + void_without_figures;
    s.void_figures = quiet.empty() && busy.empty() && !void_figures.empty();
    s.busy_runs = static_cast<int>(busy.size());
    s.busy_set_aside = set_aside_busy && !busy.empty();
    // The busy runs join the quiet ones, and the sort restores the order of repetitions.
    // set_ratios compares the repetition lists element by element, so a row left at 1, 3, 2 would
    // not be paired with one at 1, 2, 3.
    if (!set_aside_busy) {
        quiet.insert(quiet.end(), busy.begin(), busy.end());
        std::sort(quiet.begin(), quiet.end(), [](const CompareRun* a, const CompareRun* b) {
            return a->repetition < b->repetition;
        });
    }
    // The check for an empty list is needed because all_of holds for no elements: a row with only
    // void runs, or with none, would otherwise be marked busy.
    s.busy_figures = !quiet.empty() && std::all_of(quiet.begin(), quiet.end(), [](auto* r) {
        return r->contention == ContentionLevel::HIGH;
    });
    // Void runs are the last resort. When all the lists are empty this is an empty one, and the
    // row ends with runs 0.
    const std::vector<const CompareRun*>& used = !quiet.empty()  ? quiet
                                                 : !busy.empty() ? busy
                                                                 : void_figures;
    s.runs = static_cast<int>(used.size());
    std::vector<double> cold, rss, drawn, fill;
    for (const CompareRun* run : used) {
        const TestFigures& t = run->figures.tests[test];
        // The cold samples, steady samples and repetitions grow together, so that one index means
        // the same run in all three; the paired bootstrap depends on it.
        cold.push_back(cold_ns_per_op(t, operations));
        s.cold_samples.push_back(cold.back());
        s.steady_samples.push_back(steady_ns_per_op(t, operations));
        s.repetitions.push_back(run->repetition);
        rss.push_back(static_cast<double>(t.peak_rss_kb));
        drawn.push_back(static_cast<double>(t.drawn_bytes));
        fill.push_back(t.fill.back());
    }
    if (!used.empty()) {
        s.replay_counts = used.front()->figures.tests[test].replay_counts;
        s.hardware = used.front()->figures.tests[test].hardware;
    }
    // Without runs the rates come out as NaN but the spreads as 0; to_json turns both into null.
    s.rates = rates_of(used, test);
    s.cold = spread_of(cold);
    s.steady = spread_of(s.steady_samples);
    s.steady_quiet = quiet_figure(s.steady_samples).value_or(QuietFigure{});
    // spread_of rather than median_of, whose NaN for an empty list has no defined conversion to an
    // integer. The cast drops a fraction: 1001 and 1002 kB have the median 1001.5 and give 1001.
    s.peak_rss_kb = static_cast<uint64_t>(spread_of(rss).median);
    s.drawn_bytes = static_cast<uint64_t>(spread_of(drawn).median);
    s.fill = spread_of(fill).median;
    return s;
}

// Each row's ratios from `first` on over `reference`, a copy since it is among them.
void set_ratios(std::vector<Summary>& summaries, size_t first, Summary reference,
                Ratios Summary::*ratios) {
    for (size_t i = first; i < summaries.size(); ++i) {
        Summary& s = summaries[i];
        if (s.runs == 0) {
            continue;
        }
        Ratios& r = s.*ratios;
        // A median of 30 ns over a reference of 20 gives 1.5. A reference median of 0 gives 0,
        // which stands for no ratio and is written as null.
        r.cold = reference.cold.median > 0 ? s.cold.median / reference.cold.median : 0;
        r.steady = reference.steady.median > 0 ? s.steady.median / reference.steady.median : 0;
        r.void_figures = s.void_figures || reference.void_figures;
        // Paired where both rows come from the same repetitions, so that a slow spell of the
        // machine that fell on both does not widen the interval.
        BootstrapOptions options;
        // The whole lists must match: if one repetition is missing from either row, as in 1, 2, 3
        // against 1, 3, the samples no longer line up by index and are drawn independently.
        r.paired = s.repetitions == reference.repetitions;
        options.pairing = r.paired ? BootstrapPairing::PAIRED : BootstrapPairing::INDEPENDENT;
        r.steady_interval =
            bootstrap_ratio_of_medians(s.steady_samples, reference.steady_samples, options);
        r.cold_interval =
            bootstrap_ratio_of_medians(s.cold_samples, reference.cold_samples, options);
    }
}

// Each row of the test from `first` on: the others whose steady interval over the pool's
// overlaps its own. The pool's row is the point 1.
void set_indistinct(std::vector<Summary>& summaries, size_t first) {
    // A row with no interval here neither gets a list nor appears in another's. That covers rows
    // without runs and those whose ratio to the pool is void, as it is when the pool's own figures
    // are.
    auto interval = [](const Summary& s) -> std::optional<RatioInterval> {
        if (s.contender->kind == HeapKind::POOL && s.runs > 0) {
            return RatioInterval{1, 1, 1, 0, 0};
        }
        return s.runs > 0 && !s.to_pool.void_figures ? s.to_pool.steady_interval : std::nullopt;
    };
    for (size_t i = first; i < summaries.size(); ++i) {
        std::optional<RatioInterval> mine = interval(summaries[i]);
        for (size_t j = first; mine && j < summaries.size(); ++j) {
            std::optional<RatioInterval> theirs = interval(summaries[j]);
            // Overlap does not carry over from row to row: 0.98 to 1.10 overlaps both 0.90 to 1.00
            // and 1.05 to 1.20, yet those two do not overlap each other. The lists are therefore
            // not groups.
            if (j != i && theirs && intervals_overlap(*mine, *theirs)) {
                summaries[i].indistinct.push_back(summaries[j].contender);
            }
        }
    }
}

}  // namespace

std::vector<Summary> summarise(const std::vector<CompareRun>& runs,
                               const std::vector<RunFailure>& failures,
                               const std::vector<const Contender*>& contenders,
                               const std::vector<const char*>& tests) {
    std::vector<Summary> summaries;
    for (size_t test = 0; test < tests.size(); ++test) {
        // An index, not an iterator, because the push_backs below may reallocate the vector.
        // Everything from here to the end belongs to the current test.
        size_t first = summaries.size();
        // Busy runs are set aside only where every contender has a quiet one left, so that
        // no ratio sets a quiet figure against a busy one.
        bool set_aside_busy =
            std::all_of(contenders.begin(), contenders.end(), [&](const Contender* c) {
                // One contender without a quiet, valid run is enough to keep everyone's busy runs:
                // if libc has only busy ones, the pool's busy runs count too, even though it has
                // quiet ones.
                return std::any_of(runs.begin(), runs.end(), [&](const CompareRun& r) {
                    return r.figures.contender == c->name && r.figures.pass == Pass::TIMING &&
                           test < r.figures.tests.size() && r.contention != ContentionLevel::HIGH &&
                           !figures_void(r.figures.tests[test]);
                });
            });
        for (const Contender* c : contenders) {
            summaries.push_back(
                summarise_row(test, tests[test], *c, runs, failures, set_aside_busy));
        }
        // Runs after all the rows of the test are in, since the reference may stand anywhere among
        // them.
        for (auto [kind, ratios] : {std::pair{HeapKind::POOL, &Summary::to_pool},
                                    std::pair{HeapKind::MEMORY, &Summary::to_memory}}) {
            // A reference with void figures is accepted, and set_ratios then marks the ratios
            // void. With no reference that has runs, the ratios stay 0 and have no intervals.
            auto reference = std::find_if(
                summaries.begin() + static_cast<ptrdiff_t>(first), summaries.end(),
                [kind](const Summary& s) { return s.contender->kind == kind && s.runs > 0; });
            if (reference != summaries.end()) {
                set_ratios(summaries, first, *reference, ratios);
            }
        }
        // Must follow the loop above, which fills in the pool intervals it compares.
        set_indistinct(summaries, first);
    }
    return summaries;
}

nlohmann::json to_json(const Summary& s) {
    auto spread = [&](const Spread& v) -> nlohmann::json {
        if (s.runs == 0) {
            return nullptr;
        }
        return {{"median", v.median}, {"min", v.min}, {"max", v.max}};
    };
    auto ratio = [&](double r) -> nlohmann::json {
        return r > 0 ? nlohmann::json(r) : nlohmann::json(nullptr);
    };
    // The floor's fill is written as null even when it has runs.
    bool has_fill = s.runs > 0 && s.contender->kind != HeapKind::FLOOR;
    auto interval = [](const Ratios& r,
                       const std::optional<RatioInterval> Ratios::*which) -> nlohmann::json {
        if (!(r.*which)) {
            return nullptr;
        }
        const RatioInterval& i = *(r.*which);
        return {{"ratio", i.ratio},         {"low", i.low},
                {"high", i.high},           {"level", i.level},
                {"resamples", i.resamples}, {"paired", r.paired}};
    };
    nlohmann::json indistinct = nlohmann::json::array();
    for (const Contender* c : s.indistinct) {
        indistinct.push_back(c->name);
    }
    nlohmann::json quiet = nullptr;
    if (s.runs > 0 && s.steady_quiet.samples > 0) {
        quiet = {{"quiet", s.steady_quiet.quiet},
                 {"minimum", s.steady_quiet.minimum},
                 {"percent", QUIET_PERCENT},
                 {"samples", s.steady_quiet.samples}};
    }
    // Run counts and flags are written even for a row without runs, so that a contender whose runs
    // all failed still shows how many did. drawn_bytes is given for the pool alone.
    return {{"test", s.test},
            {"contender", s.contender->name},
            {"runs", s.runs},
            {"void_runs", s.void_runs},
            {"failed_runs", s.failed_runs},
            {"rates", rates_json(s.rates)},
            {"hardware", hardware_json(s.hardware)},
            {"busy_runs", s.busy_runs},
            {"busy_set_aside", s.busy_set_aside},
            {"busy", s.busy_figures},
            {"void", s.void_figures},
            {"cold_ns_per_op", spread(s.cold)},
            {"steady_ns_per_op", spread(s.steady)},
            {"steady_quiet_ns_per_op", quiet},
            {"steady_ratio_to_pool_interval", interval(s.to_pool, &Ratios::steady_interval)},
            {"steady_ratio_to_memory_interval", interval(s.to_memory, &Ratios::steady_interval)},
            {"cold_ratio_to_pool_interval", interval(s.to_pool, &Ratios::cold_interval)},
            {"cold_ratio_to_memory_interval", interval(s.to_memory, &Ratios::cold_interval)},
            {"steady_indistinct_from", indistinct},
            {"cold_ratio_to_pool", ratio(s.to_pool.cold)},
            {"steady_ratio_to_pool", ratio(s.to_pool.steady)},
            {"ratio_to_pool_void", s.to_pool.void_figures},
            {"cold_ratio_to_memory", ratio(s.to_memory.cold)},
            {"steady_ratio_to_memory", ratio(s.to_memory.steady)},
            {"ratio_to_memory_void", s.to_memory.void_figures},
            {"peak_rss_kb", s.runs > 0 ? nlohmann::json(s.peak_rss_kb) : nlohmann::json(nullptr)},
            {"drawn_bytes", s.contender->kind == HeapKind::POOL && s.runs > 0
                                ? nlohmann::json(s.drawn_bytes)
                                : nlohmann::json(nullptr)},
            {"fill", has_fill ? nlohmann::json(s.fill) : nlohmann::json(nullptr)}};
}

bool has_valid_figures(const std::vector<Summary>& summaries, const Contender* c) {
    return std::any_of(summaries.begin(), summaries.end(), [c](const Summary& s) {
        // Compares addresses, not names: `c` must be the very object that was handed to summarise,
        // as an equal copy would match no row.
        return (c == nullptr || s.contender == c) && s.runs > 0 && !s.void_figures;
    });
}
