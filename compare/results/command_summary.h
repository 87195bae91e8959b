// The runs of a command summed up (--run): per test ("run", "start-up") and contender, the
// wall time over the repetitions with its spread, its ratio to libc's (the C library's heap,
// which the command has without the comparison) with a bootstrap interval, the contenders the
// repetitions cannot tell it from, and what every process of the command cost besides time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "compare/results/spread.h"
#include "compare/stats/statistics.h"

// The contender every other's ratio is over: the command's own heap.
inline constexpr const char* COMMAND_REFERENCE = "libc";

// One contender's figures for one test of a command. They come from its valid runs, those of a
// quiet machine while every contender has one (as the timing summary does); only when every
// run that completed is void (its heap refused requests) from the void ones, and are void.
struct CommandSummary {
    const char* test = nullptr;  // COMMAND_TESTS' text
    const Contender* contender = nullptr;
    int runs = 0;         // runs the figures come from
    int void_runs = 0;    // runs whose figures are void
    int failed_runs = 0;  // runs that failed: another exit status or output than libc's, ...
    int busy_runs = 0;    // valid runs taken while the machine was contended
    bool busy_set_aside = false;
    bool void_figures = false;  // the figures come from void runs
    Spread wall_ms;             // the command's wall time
    double user_ms = 0;         // medians over the runs used
    double system_ms = 0;
    uint64_t peak_rss_kb = 0;   // median of the largest peak of a process
    uint64_t floor_rss_kb = 0;  // the runner's floor under it
    double minor_faults = 0;    // per run, medians
    double major_faults = 0;
    double switches = 0;               // voluntary and involuntary
    std::vector<double> wall_samples;  // each run's wall time in ms, of the runs used
    std::vector<int> repetitions;      // and their repetitions
    // The median wall time over libc's, with its bootstrap interval (paired by repetition when
    // both come from the same repetitions); 0 and none without libc's figures.
    double ratio = 0;
    std::optional<RatioInterval> interval;
    bool paired = false;
    bool ratio_void = false;  // this row's figures or libc's are void
    // The others whose interval over libc's overlaps this row's (libc's own is the point 1).
    std::vector<const Contender*> indistinct;
    int status = 0;             // the runs' wait status (the same in every valid run)
    uint64_t left_running = 0;  // the most processes a run left running at the command's end
    std::string left_names;     // as the first such run named them
    // The pool's heap counts of the first run used, summed over its process images.
    std::vector<std::pair<std::string, uint64_t>> heap_counts;
    uint64_t heap_images = 0;
};

// Summaries by test (COMMAND_TESTS' order), then in the order of `contenders`; a contender
// without completed runs has a row with runs 0.
std::vector<CommandSummary> summarise_commands(const std::vector<CompareRun>& runs,
                                               const std::vector<RunFailure>& failures,
                                               const std::vector<const Contender*>& contenders);

nlohmann::json to_json(const CommandSummary& s);

// The summary of `test` by `c` in `summaries`, or null.
const CommandSummary* find_command_summary(const std::vector<CommandSummary>& summaries,
                                           const char* test, const Contender* c);
