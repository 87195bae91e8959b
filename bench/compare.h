// The side-by-side comparison: the report's workload run once per process for one
// contender, repeated in alternation, summarised as a table, a JSON file and a chart.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/workload.h"

// A heap to measure. The C library contenders run the report's C library phases, with
// their library swapped in by LD_PRELOAD; the pool and the floor run with no preload.
struct Contender {
    const char* name;
    const char* library;  // file name of the preloaded library; null: none
    const char* package;  // the Debian package that provides it
};

inline constexpr Contender CONTENDERS[] = {
    {"pool", nullptr, nullptr},
    {"libc", nullptr, "libc6"},
    {"jemalloc", "libjemalloc.so.2", "libjemalloc2"},
    {"tcmalloc", "libtcmalloc_minimal.so.4", "libtcmalloc-minimal4"},
    {"mimalloc", "libmimalloc.so.2", "libmimalloc2.0"},
    {"floor", nullptr, nullptr},
};

const Contender* find_contender(const std::string& name);

// The full path of a contender's library, or nothing if it is not installed.
std::optional<std::string> library_path(const Contender& c);

// One test's figures from one process.
struct TestFigures {
    std::array<uint64_t, ROUNDS> round_ns{};  // each round's phase
    std::array<double, ROUNDS> fill{};        // requested / usable bytes of the live blocks
    uint64_t peak_rss_kb = 0;                 // the process's peak, at the end of the test
    uint64_t drawn_bytes = 0;                 // fresh memory the pool drew, in all so far
};

struct WorkerFigures {
    std::string contender;
    std::string malloc_from;  // the file that the process's malloc came from
    TestFigures malloc_test;
    TestFigures realloc_test;
};

nlohmann::json to_json(const WorkerFigures& w);
WorkerFigures worker_figures_from_json(const nlohmann::json& j);

// Runs both tests of the report for one contender in this process.
WorkerFigures run_worker(const Contender& c);

// A median with its spread over repetitions.
struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread spread_of(std::vector<double> values);

// Nanoseconds per operation of round 1 (cold) and of rounds 2 to 7 together (steady).
double cold_ns_per_op(const TestFigures& t);
double steady_ns_per_op(const TestFigures& t);

// Every repetition of every contender.
struct CompareRun {
    int repetition;  // 1-based
    WorkerFigures figures;
};

// One contender's figures for one test, over all its repetitions.
struct Summary {
    std::string test;  // "malloc" or "realloc"
    std::string contender;
    Spread cold;            // ns per operation, round 1
    Spread steady;          // ns per operation, rounds 2 to 7
    double cold_ratio = 0;  // median against the pool's; 0 without a pool
    double steady_ratio = 0;
    uint64_t peak_rss_kb = 0;  // median
    uint64_t drawn_bytes = 0;  // the pool's; the same in every repetition
    double fill = 0;           // after round 7, median
};

// Summaries in the order of `contenders`, the malloc test first.
std::vector<Summary> summarise(const std::vector<CompareRun>& runs,
                               const std::vector<std::string>& contenders);

// The table for standard output. `missing` names contenders that are not installed.
std::string format_table(const std::vector<Summary>& summaries,
                         const std::vector<std::string>& missing);

// gnuplot's data and script for a chart of the per-operation costs at `output` (.png or
// .svg). The output path goes into the script as a quoted string, never as a command.
std::string chart_data(const std::vector<Summary>& summaries,
                       const std::vector<std::string>& contenders);
std::string chart_script(const std::string& data_path, const std::string& output_path,
                         const std::vector<std::string>& contenders);

// A string as a single-quoted gnuplot literal: nothing in it is interpreted.
std::string gnuplot_quoted(const std::string& text);
