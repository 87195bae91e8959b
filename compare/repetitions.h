// The parent side of a comparison: every contender run once per repetition, each run in a
// fresh process of this very program image.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compare/figures.h"

struct Comparison {
    std::vector<CompareRun> runs;      // the runs that gave figures
    std::vector<RunFailure> failures;  // the runs that did not, with the reason
    int planned = 0;                   // repetitions times contenders
    bool interrupted = false;          // stopped by a signal before the last run
};

// Runs each contender once per repetition, each repetition starting one contender later so
// that no contender always runs first. A worker is this program's own image
// (/proc/self/exe), so replacing the file meanwhile cannot mix builds; it runs with this
// process's environment, LD_PRELOAD set to the contender's library or removed, on the CPUs
// this process is confined to; `cpu` is the one CPU it must then have run on, if any. A run
// that fails is recorded with its reason and the others go on. Stops at once when the
// program is interrupted (process_catch_interruptions). Progress goes to standard error.
Comparison run_repetitions(int repetitions, const std::vector<const Contender*>& contenders,
                           std::optional<int> cpu);

// Why a worker's figures cannot stand for a run of `c` with `preload` pinned to `cpu`, or
// nothing: they are another contender's, malloc did not come from the preloaded library, or
// the worker ended on another CPU.
std::optional<std::string> figures_problem(const WorkerFigures& figures, const Contender& c,
                                           const std::optional<std::string>& preload,
                                           std::optional<int> cpu);

// "3 of 12 runs finished (pool 2, libc 1)".
std::string finished_text(const Comparison& comparison,
                          const std::vector<const Contender*>& contenders);
