// What a comparison shows: the table for standard output and the chart drawn by gnuplot.
#pragma once

#include <optional>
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
std::string format_table(const Workload& w, const std::vector<Summary>& summaries,
                         const std::vector<std::string>& notes);

enum class ChartFormat { PNG, SVG };

// The format that a chart's file name asks for by its extension, in any case: ".png" or
// ".svg". Nothing for any other name.
std::optional<ChartFormat> chart_format_of(const std::string& path);

// The chart's data: a row per test and kind of round ("malloc cold", ...), then median, min
// and max per contender in the order of `contenders`. A contender without valid figures
// there has NaN, drawn as no bar, and is named under the row's label.
std::string chart_data(const std::vector<Summary>& summaries,
                       const std::vector<const Contender*>& contenders);

// Whether a summary of `summaries`, of contender `c` (of any if null), has valid figures:
// runs, none of them void. A chart shows only those.
bool has_valid_figures(const std::vector<Summary>& summaries, const Contender* c = nullptr);

// The gnuplot script of the chart, its data inline; a contender without valid figures has
// no bars. It names no file: gnuplot writes the
// chart to its standard output, so nothing from the command line reaches gnuplot.
std::string chart_script(ChartFormat type, const std::vector<Summary>& summaries,
                         const std::vector<const Contender*>& contenders);

// The summaries of one point of a sweep: the swept parameter's value there.
struct SweepPoint {
    uint32_t value;
    std::vector<Summary> summaries;
};

// A sweep chart's data: for each test, then each contender in the order of `contenders`, one
// gnuplot data block of a line per point: the value, the steady ns/op median, min and max, and
// the peak RSS in MiB (median). A point where the contender has no valid figures gives NaN
// for all four, and is left out of its line.
std::string sweep_chart_data(const std::vector<SweepPoint>& points,
                             const std::vector<const Contender*>& contenders);

// The gnuplot script of a sweep's chart, its data inline, to standard output as chart_script:
// per test, steady ns/op (log scale) against the swept parameter, a line per contender with
// its min-max band, and beneath it the peak RSS against the same axis.
std::string sweep_chart_script(ChartFormat type, const char* parameter,
                               const std::vector<SweepPoint>& points,
                               const std::vector<const Contender*>& contenders);

// Whether gnuplot can be run.
bool gnuplot_available();

// Runs gnuplot on `script`: the chart's bytes, or nothing with `error` saying why.
std::optional<std::string> draw_chart(const std::string& script, std::string& error);
