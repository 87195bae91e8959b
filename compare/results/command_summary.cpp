/*
 * Condenses the runs of a comparison into one row per command test and contender, then sets each
 * row against the reference contender of the same test. Rows are built first, from the best class
 * of runs a contender has: quiet, then busy, then void. Ratios, bootstrap intervals and the lists
 * of indistinct contenders come in later passes over that test's rows, because they need the
 * reference's finished samples. A row without runs stays in the result, and JSON shows its figures
 * as null.
 */
#include "compare/results/command_summary.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Converts before dividing, so fractions survive: 1500000 ns gives 1.5 ms.
double ms(uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// Builds the row of one contender in one test from its own runs alone; the ratio, its interval and
// the indistinct list are left for summarise_commands. `set_aside_busy` has to be the same for the
// whole test, or contenders would be compared under different load.
CommandSummary summarise_row(size_t test, const char* name, const Contender& c,
                             const std::vector<CompareRun>& runs,
                             const std::vector<RunFailure>& failures, bool set_aside_busy) {
    CommandSummary s;
    s.test = name;
    s.contender = &c;
    std::vector<const CompareRun*> quiet, busy, void_figures;
    // Sorts each run into exactly one class. Void is tested before contention, so a void run on a
    // busy machine counts as void and not as busy. Runs without command figures for this test are
    // skipped and counted nowhere here.
    for (const CompareRun& run : runs) {
        if (run.figures.contender != c.name || test >= run.figures.tests.size() ||
            !run.figures.tests[test].command) {
            continue;
        }
        (figures_void(run.figures.tests[test])     ? void_figures
         : run.contention == ContentionLevel::HIGH ? busy
                                                   : quiet)
            .push_back(&run);
    }
    for (const RunFailure& f : failures) {
        if (f.contender == c.name) {
            (f.void_run ? s.void_runs : s.failed_runs) += 1;
        }
    }
    // Adds runs whose figures are void to those already reported as void failures: one such
    // failure and two void runs make 3. The row itself is void only when it has no valid run,
    // quiet or busy.
    s.void_runs += static_cast<int>(void_figures.size());
    s.void_figures = quiet.empty() && busy.empty() && !void_figures.empty();
    s.busy_runs = static_cast<int>(busy.size());
    s.busy_set_aside = set_aside_busy && !busy.empty();
    // Busy runs join the quiet ones, and sorting restores repetition order: quiet 1 and 3 with
    // busy 2 become 1, 2, 3. Left as 1, 3, 2, the list would differ from the reference's and the
    // pairing by repetition would be lost. busy_runs still counts them.
    if (!set_aside_busy) {
        quiet.insert(quiet.end(), busy.begin(), busy.end());
        std::sort(quiet.begin(), quiet.end(), [](const CompareRun* a, const CompareRun* b) {
            return a->repetition < b->repetition;
        });
    }
    // Void runs supply figures only when nothing valid exists, so the row can show something while
    // void_figures marks it.
    const std::vector<const CompareRun*>& used = !quiet.empty()  ? quiet
                                                 : !busy.empty() ? busy
                                                                 : void_figures;
    s.runs = static_cast<int>(used.size());
    std::vector<double> user, system, rss, floor, minor, major, switches;
    for (const CompareRun* run : used) {
        const TestFigures& t = run->figures.tests[test];
        const CommandFigures& command = *t.command;
        s.wall_samples.push_back(ms(command.wall_ns));
        s.repetitions.push_back(run->repetition);
        user.push_back(ms(command.user_ns));
        system.push_back(ms(command.system_ns));
        rss.push_back(static_cast<double>(t.peak_rss_kb));
        floor.push_back(static_cast<double>(command.floor_rss_kb));
        minor.push_back(static_cast<double>(t.resources.minor_faults));
        major.push_back(static_cast<double>(t.resources.major_faults));
        switches.push_back(
            static_cast<double>(t.resources.voluntary_switches + t.resources.involuntary_switches));
        // Keeps the largest count together with the names from that same run; on a tie the earlier
        // run stays.
        if (command.left_running > s.left_running) {
            s.left_running = command.left_running;
            s.left_names = command.left_names;
        }
    }
    // These are taken whole from the first run used, not as medians, so the heap counts and the
    // number of images belong to one another.
    if (!used.empty()) {
        const CommandFigures& first = *used.front()->figures.tests[test].command;
        s.status = first.status;
        s.heap_counts = first.heap_counts;
        s.heap_images = first.heap_images;
    }
    s.wall_ms = spread_of(s.wall_samples);
    s.user_ms = spread_of(user).median;
    s.system_ms = spread_of(system).median;
    // The cast drops a fraction: a median of 2050.5 kB is stored as 2050.
    s.peak_rss_kb = static_cast<uint64_t>(spread_of(rss).median);
    s.floor_rss_kb = static_cast<uint64_t>(spread_of(floor).median);
    s.minor_faults = spread_of(minor).median;
    s.major_faults = spread_of(major).median;
    s.switches = spread_of(switches).median;
    return s;
}

}  // namespace

std::vector<CommandSummary> summarise_commands(const std::vector<CompareRun>& runs,
                                               const std::vector<RunFailure>& failures,
                                               const std::vector<const Contender*>& contenders) {
    std::vector<CommandSummary> summaries;
    for (size_t test = 0; test < std::size(COMMAND_TESTS); ++test) {
        // Marks where this test's rows begin; the passes below start here so that they never mix
        // tests.
        size_t first = summaries.size();
        // A test's failures are the run's: a failed run has figures for neither test.
        bool set_aside_busy =
            std::all_of(contenders.begin(), contenders.end(), [&](const Contender* c) {
                return std::any_of(runs.begin(), runs.end(), [&](const CompareRun& r) {
                    return r.figures.contender == c->name && test < r.figures.tests.size() &&
                           r.contention != ContentionLevel::HIGH &&
                           !figures_void(r.figures.tests[test]);
                });
            });
        for (const Contender* c : contenders) {
            summaries.push_back(
                summarise_row(test, COMMAND_TESTS[test], *c, runs, failures, set_aside_busy));
        }
        auto reference = std::find_if(
            summaries.begin() + static_cast<ptrdiff_t>(first), summaries.end(),
            [](const CommandSummary& s) {
                return std::strcmp(s.contender->name, COMMAND_REFERENCE) == 0 && s.runs > 0;
            });
        // Without a reference run there is nothing to divide by, so this test's rows keep their
        // own figures but get no ratio, interval or indistinct list.
        if (reference == summaries.end()) {
            continue;
        }
        CommandSummary libc = *reference;
        for (size_t i = first; i < summaries.size(); ++i) {
            CommandSummary& s = summaries[i];
            // The median test prevents a division by zero. Otherwise 30 ms against the reference's
            // 20 ms gives 1.5.
            if (s.runs == 0 || libc.wall_ms.median <= 0) {
                continue;
            }
            s.ratio = s.wall_ms.median / libc.wall_ms.median;
            s.ratio_void = s.void_figures || libc.void_figures;
            BootstrapOptions options;
            // Equal repetition lists mean that sample i of both rows comes from the same
            // repetition, as pairing needs. Repetitions 1, 2, 3 against 1, 3 are resampled
            // independently.
            s.paired = s.repetitions == libc.repetitions;
            options.pairing = s.paired ? BootstrapPairing::PAIRED : BootstrapPairing::INDEPENDENT;
            s.interval = bootstrap_ratio_of_medians(s.wall_samples, libc.wall_samples, options);
        }
        // The reference is the unit of the ratios, so its interval is the single point 1, and a
        // contender at 0.95 to 1.08 cannot be told from it. Rows with a void ratio take no part;
        // if the reference is void, that holds for every other row.
        auto interval = [](const CommandSummary& s) -> std::optional<RatioInterval> {
            if (s.runs > 0 && std::strcmp(s.contender->name, COMMAND_REFERENCE) == 0) {
                return RatioInterval{1, 1, 1, 0, 0};
            }
            return s.runs > 0 && !s.ratio_void ? s.interval : std::nullopt;
        };
        // Overlap does not carry over from row to row, hence each pair is tested: 0.90-1.00 and
        // 1.05-1.20 both overlap 0.98-1.10 but not each other.
        for (size_t i = first; i < summaries.size(); ++i) {
            std::optional<RatioInterval> mine = interval(summaries[i]);
            for (size_t j = first; mine && j < summaries.size(); ++j) {
                std::optional<RatioInterval> theirs = interval(summaries[j]);
                if (j != i && theirs && intervals_overlap(*mine, *theirs)) {
                    summaries[i].indistinct.push_back(summaries[j].contender);
                }
            }
        }
    }
    return summaries;
}

// Matches the test by its text but the contender by address, so pass the same Contender object
// that was summarised. The result points into `summaries` and lasts only as long as its elements
// stay in place; null means no such row.
const CommandSummary* find_command_summary(const std::vector<CommandSummary>& summaries,
                                           const char* test, const Contender* c) {
    for (const CommandSummary& s : summaries) {
        if (std::strcmp(s.test, test) == 0 && s.contender == c) {
            return &s;
        }
    }
    return nullptr;
}

nlohmann::json to_json(const CommandSummary& s) {
    // Without runs the measured figures become null, so that a 0 there is not taken for a
    // measurement.
    bool has = s.runs > 0;
    auto value = [has](double v) { return has ? nlohmann::json(v) : nlohmann::json(nullptr); };
    // Stays null when no interval was computed. `paired` is written inside it because it says how
    // the interval was resampled.
    nlohmann::json interval = nullptr;
    if (s.interval) {
        interval = {{"ratio", s.interval->ratio},         {"low", s.interval->low},
                    {"high", s.interval->high},           {"level", s.interval->level},
                    {"resamples", s.interval->resamples}, {"paired", s.paired}};
    }
    nlohmann::json indistinct = nlohmann::json::array();
    for (const Contender* c : s.indistinct) {
        indistinct.push_back(c->name);
    }
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [name, n] : s.heap_counts) {
        counts[name] = n;
    }
    // A void ratio is still written as a number, so readers must check ratio_to_libc_void before
    // relying on it.
    return {{"test", s.test},
            {"contender", s.contender->name},
            {"runs", s.runs},
            {"void_runs", s.void_runs},
            {"failed_runs", s.failed_runs},
            {"busy_runs", s.busy_runs},
            {"busy_set_aside", s.busy_set_aside},
            {"void", s.void_figures},
            {"wall_ms", has ? nlohmann::json{{"median", s.wall_ms.median},
                                             {"min", s.wall_ms.min},
                                             {"max", s.wall_ms.max}}
                            : nlohmann::json(nullptr)},
            {"user_ms", value(s.user_ms)},
            {"system_ms", value(s.system_ms)},
            {"peak_rss_kb", value(static_cast<double>(s.peak_rss_kb))},
            {"floor_rss_kb", value(static_cast<double>(s.floor_rss_kb))},
            {"minor_faults", value(s.minor_faults)},
            {"major_faults", value(s.major_faults)},
            {"switches", value(s.switches)},
            {"ratio_to_libc", s.ratio > 0 ? nlohmann::json(s.ratio) : nlohmann::json(nullptr)},
            {"ratio_to_libc_interval", interval},
            {"ratio_to_libc_void", s.ratio_void},
            {"indistinct_from", indistinct},
            {"left_running", s.left_running},
            {"heap_counts", counts},
            {"heap_images", s.heap_images}};
}
