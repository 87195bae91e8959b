// A command's comparison (--run) as tables and a chart: per test and contender the wall time
// with its spread, its ratio to libc's with the interval and the contenders it cannot be told
// from, the difference to libc in milliseconds, the CPU time, memory, faults and switches of
// every process of the command; the pool's heap counts and what the runs did beside.
#pragma once

#include <string>
#include <vector>

#include "compare/report/chart.h"
#include "compare/report/table.h"

// The tables of a command's point: the figures, then what the runs did besides (processes left
// running, the pool's heap counts), its failed and void runs and `notes` under it.
std::vector<Table> command_tables(const PointResult& p, const std::vector<std::string>& notes);

// The chart's data: a row per test, then median, min and max wall time in ms per contender in
// the order of `contenders`; NaN for a contender without valid figures there, named under the
// row's label.
std::string command_chart_data(const std::vector<CommandSummary>& summaries,
                               const std::vector<const Contender*>& contenders);

// The gnuplot script of a command's chart: the wall time of each test per contender, log
// scale, the bars from the fastest run to the slowest; empty without valid figures.
std::string command_chart_script(ChartFormat type, const std::vector<CommandSummary>& summaries,
                                 const std::vector<const Contender*>& contenders);
