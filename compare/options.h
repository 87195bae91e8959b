// zalo_compare's command line.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/model/contenders.h"
#include "compare/model/environment.h"
#include "compare/model/exit_status.h"
#include "compare/model/workload_fields.h"
#include "compare/report/chart.h"
#include "compare/results/timing_summary.h"
#include "compare/system/cpu.h"
#include "compare/until_sure.h"

inline constexpr int DEFAULT_REPETITIONS = 5;
inline constexpr int MAX_REPETITIONS = 1000;
inline constexpr const char* DEFAULT_JSON = "zalo-compare.json";
inline constexpr const char* DEFAULT_CHART = "zalo-compare.png";

inline constexpr size_t MAX_SWEEP_POINTS = 32;

// The longest a run of a worker may take before it is ended and fails (--run-timeout). A
// default run's slowest worker here takes 7.3 s (jemalloc's paging pass, pinned to one CPU of
// a 15-CPU machine loaded to 9; libc's passes 5.4-6.1 s; docs/compare-measured.md): 300 s is
// forty times that, room for a slower or busier machine and a long trace, and still ends a
// heap that hangs within five minutes.
inline constexpr int DEFAULT_RUN_TIMEOUT_SECONDS = 300;
inline constexpr int MAX_RUN_TIMEOUT_SECONDS = 7 * 24 * 3600;  // a week
inline constexpr int MAX_TIME_LIMIT_SECONDS = 7 * 24 * 3600;

// "2", "0.5", "2.5%": a percent above 0 and at most 100, in decimal digits with at most one
// point, a '%' after it or not, as a fraction (0.02); a failure saying why for anything else.
Result<double> precision_from_text(std::string_view text);
// "90", "90s", "5m", "2h": whole seconds, minutes or hours from 1 s to a week, in seconds; a
// failure saying why for anything else.
Result<int> duration_from_text(std::string_view text);

// Whether a trace's timing pass writes each block as it is handed out, unless told otherwise:
// it does, as it brings the heaps' order in the replay closer to their order in the real run
// (docs/run.md).
inline constexpr bool TOUCH_BLOCKS_DEFAULT = true;

// The comparison run at each of `values` of one parameter, the rest of the workload as given.
struct Sweep {
    const WorkloadField* field = nullptr;  // a sweepable row of WORKLOAD_FIELDS
    std::vector<uint32_t> values;          // ascending
};

struct Options {
    Workload workload;  // the report's unless --slots, --max-size, ... say otherwise
    std::optional<Sweep> sweep;
    // A trace to replay instead of the generated workload (--trace), as given; its rounds are
    // the workload's.
    std::optional<std::string> trace_path;
    // A trace of several threads replayed on threads of its own (--replay-threads recorded,
    // the default), else on one thread in its one order.
    bool replay_on_threads = true;
    int repetitions = DEFAULT_REPETITIONS;  // with -r, or when not repeated until sure
    // Repeated until the headline ratios are sure (until_sure.h) unless -r fixes the count (or
    // --run, whose command's runs have no such ratios): their precision (--precision, a
    // fraction), the whole comparison's time limit (--time-limit) and the repetitions that
    // make the passes (--pass-runs).
    bool until_sure = true;
    double precision = DEFAULT_PRECISION;
    int time_limit_seconds = DEFAULT_TIME_LIMIT_SECONDS;
    int pass_repetitions = DEFAULT_PASS_REPETITIONS;
    int run_timeout_seconds = DEFAULT_RUN_TIMEOUT_SECONDS;  // each run of a worker at most
    CpuPlacement placement = CpuPlacement::LEAST_BUSY;
    std::vector<int> cpus;                     // with CpuPlacement::GIVEN, ascending
    std::vector<const Contender*> contenders;  // in the order given
    std::string json_path = DEFAULT_JSON;
    std::optional<std::string> chart_path = DEFAULT_CHART;  // none: no chart
    ChartFormat chart_format = ChartFormat::PNG;
    std::optional<std::string> html_path;  // the page (--html); none: no page
    // The passes after each timing run (--passes): by default the paging and the latency pass.
    std::vector<Pass> passes = {Pass::PAGING, Pass::LATENCY};
    // Variables that tune a heap or the loader which the workers keep (--keep-env).
    std::vector<std::string> keep_environment;
    // A command run whole under each heap instead of a workload (--run -- COMMAND [ARGS...]),
    // its standard input (--stdin; empty: /dev/null), and whether its output must be libc's
    // (--same-output).
    std::optional<std::vector<std::string>> run_command;
    std::string stdin_path;
    bool same_output = false;
    // A trace's timing pass writes each block's requested bytes as it is handed out
    // (--touch-blocks, --no-touch-blocks).
    bool touch_blocks = TOUCH_BLOCKS_DEFAULT;
};

struct ParsedOptions {
    enum class Outcome { RUN, HELP, USAGE_ERROR } outcome = Outcome::RUN;
    Options options;
    std::string text;  // the help, or what is wrong with the command line
};

// The workloads a comparison runs, in order: one per value of the sweep, or the one given.
std::vector<ComparedWorkload> comparison_points(const Options& o);

// Parses the arguments after the program's name. Numbers are plain decimal digits in range,
// and a CPU is one of `allowed_cpus`, the CPUs this process may use; a list has no empty or
// repeated item, and a sweep's values ascend; each option may be given once, --chart and
// --no-chart not together, and a swept parameter not also on its own.
ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<int>& allowed_cpus);

// The settings for the JSON: the workload, the repetitions, where the workers ran and what was
// done to their environment.
// How the repetitions stop under `o`: until sure, or the fixed count of -r (or --run).
UntilSure until_sure_of(const Options& o);

nlohmann::json settings_json(const Options& o, const Placement& placement,
                             const WorkerEnvironment& environment);
