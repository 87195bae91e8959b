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

inline constexpr int DEFAULT_REPETITIONS = 5;
inline constexpr int MAX_REPETITIONS = 1000;
inline constexpr const char* DEFAULT_JSON = "zalo-compare.json";
inline constexpr const char* DEFAULT_CHART = "zalo-compare.png";

inline constexpr size_t MAX_SWEEP_POINTS = 32;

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
    int repetitions = DEFAULT_REPETITIONS;
    CpuPlacement placement = CpuPlacement::LEAST_BUSY;
    int cpu = -1;                              // with CpuPlacement::GIVEN
    std::vector<const Contender*> contenders;  // in the order given
    std::string json_path = DEFAULT_JSON;
    std::optional<std::string> chart_path = DEFAULT_CHART;  // none: no chart
    ChartFormat chart_format = ChartFormat::PNG;
    std::optional<std::string> html_path;  // the page (--html); none: no page
    // The passes after each timing run (--passes): by default the paging and the latency pass.
    std::vector<Pass> passes = {Pass::PAGING, Pass::LATENCY};
    // Variables that tune a heap or the loader which the workers keep (--keep-env).
    std::vector<std::string> keep_environment;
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
nlohmann::json settings_json(const Options& o, const Placement& placement,
                             const WorkerEnvironment& environment);
