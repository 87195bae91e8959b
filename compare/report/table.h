// The table of a comparison, for standard output.
#pragma once

#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/results/document.h"

// A column of a table: its title and the line under it, its width (a longer cell runs over),
// its alignment, and the blanks before it.
struct TableColumn {
    std::string title;
    std::string subtitle;  // "" in every column: no second header line
    int width;
    bool right;  // right-aligned
    int gap;     // blanks before the column
};

// A table as cells, which the text and the HTML page both show.
struct Table {
    std::string heading;  // the line above it; may be empty
    std::vector<TableColumn> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;  // lines under it, each as it is
    // Paragraphs under the notes that explain the table: the text wraps them at 88 columns
    // (a hanging indent under a leading "* "), the page shows them whole.
    std::vector<std::string> explanations;
};

// The table as text: the heading, the titles, the subtitles if any, the rows, each line
// without trailing blanks, the explanations wrapped, and the notes.
std::string table_text(const Table& t);

// The timing table (format_table's) and the statistics table (format_statistics') as cells.
Table timing_table(const ComparedWorkload& w, const std::vector<Summary>& summaries,
                   const std::vector<std::string>& notes);
Table statistics_table(const std::vector<Summary>& summaries);

// The paging pass's table: per test and contender, the peak resident memory, the peak
// requested bytes, their ratio, what is held after everything is freed, and the faults and
// switches per thousand operations.
Table paging_table(const std::vector<PagingSummary>& memory);
// The latency pass's table: per test, contender and kind of call, the calls and their cost's
// mean, percentiles and max, and how many took more than 1 and 100 microseconds.
Table latency_table(const std::vector<LatencySummary>& latency);

// The tables of one point of a comparison, its failed and void runs and then `notes` under the
// first.
std::vector<Table> point_tables(const PointResult& p, const std::vector<std::string>& notes);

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
