// The parent side of a comparison: every contender run once per repetition, each run in a
// fresh process of this very program image.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compare/model/messages.h"
#include "compare/results/document.h"
#include "compare/system/contention.h"
#include "compare/until_sure.h"
#include "sys/result.h"

// How far the runs of a whole comparison have come, for the progress lines.
struct Progress {
    int points = 1;                     // workloads in the comparison: the sweep's points, or one
    int point = 0;                      // the one being run, from 0
    int runs_per_point = 0;             // repetitions times contenders
    std::vector<double> point_seconds;  // what each point before it took
    double seconds_here = 0;            // what the runs of this point have taken so far
    int done_here = 0;                  // and how many they are
    std::string label;                  // the sweep's point, "slots=256 2/5"; empty without
    // Repeated until sure: this point's share of the time limit (0: none), and the seconds
    // its runs have taken, for "at most about 40 s left".
    double budget_s = 0;
    double elapsed_here_s = 0;
    bool until_sure = false;
};

// "about 12 s left", "about 3 min left", "about 1 h 5 min left"; empty before a run of this
// point has ended, and after the last. The rest of this point at the pace of its runs so far;
// each later point as long as the last whole one, grown each time by the factor from the
// whole point before it to that one (1 to 4). Repeated until sure, the count of runs is not
// known: "at most about 40 s left", what this point's budget leaves, and the later points'.
std::string time_left_text(const Progress& p);

// How the runs are made: how many of each contender, where and in what environment.
struct RunSettings {
    int repetitions = 1;
    std::vector<const Contender*> contenders;  // in the order of the first repetition
    std::optional<int> cpu;                    // the one CPU every worker must run on, if any
    std::vector<std::string> environment;      // the workers' ("NAME=value"), no LD_PRELOAD
    // The contention probe run before each run and after the last, on this process's CPU
    // (the workers'); null: none, and every run's contention is unknown.
    const ContentionProbe* probe = nullptr;
    // The passes each contender runs after its timing pass (paging, latency); memory runs none.
    std::vector<Pass> passes;
    // The longest a run of a worker (one pass) may take: then it is ended and fails ("ended
    // after 300 s: ..."), and the others go on. 0: no limit.
    std::chrono::seconds run_timeout{0};
    // How the repetitions stop (until_sure.h): with until_sure.enabled, `repetitions` is the
    // most, and the runs stop once the headline ratios are sure or the time limit would pass.
    UntilSure until_sure{};
    // The clock of the runs' seconds and of the time limit; a test may stand in for it.
    std::function<double()> clock{};
    // Each contender runs once before the repetitions, in the order of `contenders`, and its
    // figures are set aside: a command's files are then read from memory in every run that
    // counts, and the first run of libc (the reference of --run) is this one.
    bool warm_up = false;
};

// How one run of one pass went: its figures, or the reason it has none and whether that makes
// it void.
struct RunOutcome {
    std::optional<WorkerFigures> figures;
    std::string reason;
    bool void_run = false;
    bool recurs = false;  // every later run would fail the same way: the runs stop
};

// Makes one run of `c`'s `pass` on `w`: the program starts a worker process for it
// (worker_process); a test may stand in for it.
using RunWorker =
    std::function<RunOutcome(const Contender& c, const ComparedWorkload& w, Pass pass)>;

// The runs as the program makes them: each in a fresh process of this very program image
// (/proc/self/exe), so replacing the file meanwhile cannot mix builds, in the settings'
// environment with LD_PRELOAD set to the contender's library, if any, on the CPUs this process
// is confined to. Its figures are checked against the run asked for (figures_check).
RunWorker worker_process(const RunSettings& settings);

// Runs each contender once per repetition on the workload `w` with `worker`, each repetition
// starting one contender later so that no contender always runs first: its timing pass, then
// the settings' other passes (memory has only the first). A run that fails is recorded with
// its reason and the others go on; one whose failure would recur stops the runs (`stopped`).
// Stops at once when the program is interrupted (process_catch_interruptions). A progress line
// per run goes to `messages`, with the time the comparison has left.
Comparison run_repetitions(const RunSettings& settings, const ComparedWorkload& w,
                           Progress& progress, const RunWorker& worker, const Messages& messages);

// Whether a worker's figures stand for a run of `c` on `w` with `preload` pinned to `cpu`: a
// failure saying why not when they are another contender's or another workload's, malloc did
// not come from the preloaded library (the very file, by its identity, not by its name), or
// the worker ended on another CPU.
Result<void> figures_check(const WorkerFigures& figures, const Contender& c,
                           const ComparedWorkload& w, const std::optional<std::string>& preload,
                           std::optional<int> cpu);

// "3 of 12 runs finished (pool 2, libc 1)": a run is one repetition of a contender, all its
// passes, and it finished when they all ended, with figures or without.
std::string finished_text(const Comparison& comparison,
                          const std::vector<const Contender*>& contenders);

// The whole comparison: run_repetitions at each of `workloads` (a sweep's points over
// `sweep_field`, or the one workload with `sweep_field` null), `needs` beside them, and each
// point summed up. A failure, saying how far it came, when the program was interrupted (but a
// command's point with finished runs is returned, `interrupted` set, once `messages` is told), or
// why, when a worker could not be started before any run gave figures. A worker that cannot
// be started later stops the runs: the points so far are returned, the last with `stopped`
// set, which `messages` is told.
Result<std::vector<PointResult>> run_comparison(const std::vector<ComparedWorkload>& workloads,
                                                const std::vector<WorkloadNeeds>& needs,
                                                const RunSettings& settings,
                                                const WorkloadField* sweep_field,
                                                const RunWorker& worker, const Messages& messages);
