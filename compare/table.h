// The table of a comparison, for standard output.
#pragma once

#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/figures.h"

// The table of the runs of `w`: a line naming the workload, one row per test and contender,
// and then `notes`, one line each (contenders not installed, runs that failed). Each row's medians
// are shown over the pool's and over memory's of the same test. Figures that come from void runs,
// and ratios to them, carry a
// '*' that a line under the table explains; a row also says how many void runs it left out
// and how many runs failed.
std::string format_table(const ComparedWorkload& w, const std::vector<Summary>& summaries,
                         const std::vector<std::string>& notes);

// The statistics of the runs of one workload, one row per test and contender: the steady
// figure's median and quiet figure, its ratios to the pool and to memory with their bootstrap
// intervals, the contenders the repetitions cannot tell it from, and what the contention
// probes made of its runs; then a note on how to read it.
std::string format_statistics(const std::vector<Summary>& summaries);

// The tables of a comparison's points, one after the other, each with its runs that failed
// under it; then `notes` (contenders not installed, ...), under the one table or after the
// last of a sweep (`sweep_field` not null).
std::string comparison_table(const std::vector<PointResult>& points,
                             const std::vector<std::string>& notes,
                             const WorkloadField* sweep_field);
