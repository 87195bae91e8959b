// The chart of a comparison: its gnuplot script, the data inline, and gnuplot run on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/results/document.h"
#include "sys/result.h"

enum class ChartFormat { PNG, SVG };

// The format that a chart's file name asks for by its extension, in any case: ".png" or
// ".svg". Nothing for any other name.
std::optional<ChartFormat> chart_format_of(const std::string& path);

// The chart's data: a row per test and kind of round ("malloc cold", ...), then median, min
// and max per contender in the order of `contenders`. A contender without valid figures
// there has NaN, drawn as no bar, and is named under the row's label.
std::string chart_data(const std::vector<Summary>& summaries,
                       const std::vector<const Contender*>& contenders);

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

// Whether gnuplot can draw the chart here: a failure saying why not when it is not installed
// ("gnuplot is needed for the chart (Debian: gnuplot-nox)"), or it cannot be started, with the
// reason ("cannot start gnuplot: Too many open files").
Result<void> chart_tool_ready();

// Whether `bytes` are a whole chart of `format`: a PNG's signature and its closing IEND chunk,
// or an SVG document's opening and closing tags with nothing before or after them.
bool chart_is_whole(ChartFormat format, const std::string& bytes);

// Runs gnuplot on `script`, without its initialisation files or the user's settings for it
// (-d; GNUPLOT_* and GNUTERM left out of its environment): the chart's bytes, or a failure
// saying why, also when what gnuplot wrote is not a whole chart of `format`.
Result<std::string> draw_chart(ChartFormat format, const std::string& script);

// The path of another chart beside `chart_path`, `what` before its extension:
// "out/c.png" and "memory" give "out/c-memory.png".
std::string chart_beside(const std::string& chart_path, const char* what);

// The memory chart of one point's paging pass: a panel per test, resident memory (solid) and
// the live blocks' requested bytes (dashed) against the operations made, a line per contender
// (the run whose peak resident memory is the median); empty without samples.
std::string paging_chart_script(ChartFormat type, const PointResult& point,
                                const std::vector<const Contender*>& contenders);

// The latency chart of one point's latency pass: a panel for each test's two kinds of call with
// the most calls, percentile (on an axis of nines) against nanoseconds, log scale, a line per
// contender; empty without a latency pass.
std::string latency_chart_script(ChartFormat type, const PointResult& point,
                                 const std::vector<const Contender*>& contenders);

// The chart of one point's `pass`, drawn beside the cost chart: paging_chart_script's or
// latency_chart_script's; empty for the timing pass, whose chart is comparison_chart_script's.
std::string pass_chart_script(ChartFormat type, Pass pass, const PointResult& point,
                              const std::vector<const Contender*>& contenders);

// The chart of a comparison: the bars of its one workload, or the lines of a sweep over
// `sweep_field`; empty when no contender gave valid figures anywhere.
std::string comparison_chart_script(ChartFormat format, const std::vector<PointResult>& points,
                                    const std::vector<const Contender*>& contenders,
                                    const WorkloadField* sweep_field);
