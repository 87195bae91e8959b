// The passes of a run, one row each. Every pass is a process of its own, so that what one
// does to the heap or the caches never reaches another's figures. What the parts that differ
// by pass read of it is in its row; where they differ in code, a switch over Pass makes the
// compiler name every place a new pass needs its own: the worker's tests (worker/worker.cpp,
// worker/trace_worker.cpp), a worker's figures read back (results/figures.cpp), the point's
// summaries (results/document.cpp), its tables (report/table.cpp) and its charts
// (report/chart.cpp).
#pragma once

#include <optional>
#include <string_view>

enum class Pass {
    TIMING,   // the rounds timed whole: the cost figures
    PAGING,   // every page a request covers written once, the memory sampled: memory figures
    LATENCY,  // every heap call timed on its own: the distribution of single calls' costs
};

struct PassRow {
    Pass pass;
    const char* name;         // on the command line, in a worker's arguments and in the JSON
    const char* runs_key;     // the document's list of the pass's runs
    const char* summary_key;  // and of its summaries
    // Its chart beside the cost chart, named after it ("c-memory.png"), for a comparison of one
    // workload; null for the timing pass, whose chart is the cost chart itself.
    const char* chart_name;
    const char* chart_heading;  // its chart's heading in the page
    const char* chart_caption;  // and the line under it
};

// In the order the passes of a run are made: the timing pass first, then the others that
// --passes asks for.
inline constexpr PassRow PASSES[] = {
    {Pass::TIMING, "timing", "runs", "summary", nullptr, "Cost per operation",
     "median of the repetitions, the bars from the fastest to the slowest; log scale"},
    {Pass::PAGING, "paging", "paging_runs", "memory_summary", "memory",
     "Memory over the paging pass", ""},
    {Pass::LATENCY, "latency", "latency_runs", "latency_summary", "latency",
     "The cost of single calls", ""},
};

// The row of `pass`.
const PassRow& pass_row(Pass pass);

// "timing", "paging", "latency".
const char* pass_name(Pass pass);
// The pass of that name, or nothing.
std::optional<Pass> pass_named(std::string_view name);
