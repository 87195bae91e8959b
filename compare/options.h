// zalo_compare's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/contenders.h"
#include "compare/report.h"

inline constexpr int DEFAULT_REPETITIONS = 5;
inline constexpr int MAX_REPETITIONS = 1000;
inline constexpr const char* DEFAULT_JSON = "zalo-compare.json";
inline constexpr const char* DEFAULT_CHART = "zalo-compare.png";

// The program's exit statuses. An interrupting signal (SIGINT, SIGTERM, SIGHUP) ends the
// program by that same signal once its runs are ended and its unwritten files removed.
enum ExitStatus {
    EXIT_ALL_DONE = 0,     // every run gave valid figures, and every output was written
    EXIT_ERROR = 1,        // an output could not be written, or nothing could be measured
    EXIT_USAGE = 2,        // the command line is wrong; nothing was measured
    EXIT_RUNS_FAILED = 3,  // written, but some runs failed or their figures are void
};

// Where the workers run. Every worker of a run runs on the same CPU unless SYSTEM.
enum class CpuPlacement {
    LEAST_BUSY,  // the CPU, of those this process may use, that is least busy at the start
    GIVEN,       // the CPU given with --cpu
    SYSTEM,      // wherever the system places each one (--cpu none)
};

// A parameter of the workload that a sweep varies.
enum class SweepParameter { SLOTS, LARGEST_SIZE };

// "slots" or "max-size", as --sweep names it.
const char* sweep_parameter_name(SweepParameter p);

inline constexpr size_t MAX_SWEEP_POINTS = 32;

// The comparison run at each of `values` of `parameter`, the rest of the workload as given.
struct Sweep {
    SweepParameter parameter = SweepParameter::SLOTS;
    std::vector<uint32_t> values;  // ascending
};

struct Options {
    Workload workload;  // the report's unless --slots, --max-size, ... say otherwise
    std::optional<Sweep> sweep;
    int repetitions = DEFAULT_REPETITIONS;
    CpuPlacement placement = CpuPlacement::LEAST_BUSY;
    int cpu = -1;                              // with CpuPlacement::GIVEN
    std::vector<const Contender*> contenders;  // in the order given
    std::string json_path = DEFAULT_JSON;
    std::optional<std::string> chart_path = DEFAULT_CHART;  // none: no chart
    ChartFormat chart_format = ChartFormat::PNG;
};

struct ParsedOptions {
    enum class Outcome { RUN, HELP, USAGE_ERROR } outcome = Outcome::RUN;
    Options options;
    std::string text;  // the help, or what is wrong with the command line
};

// The workloads a comparison runs, in order: one per value of the sweep, or the one given.
std::vector<Workload> comparison_points(const Options& o);

// The value of `parameter` in `w`.
uint32_t sweep_value(const Workload& w, SweepParameter parameter);

// Parses the arguments after the program's name. Numbers are plain decimal digits in range,
// and a CPU is one of `allowed_cpus`, the CPUs this process may use; a list has no empty or
// repeated item, and a sweep's values ascend; each option may be given once, --chart and
// --no-chart not together, and a swept parameter not also on its own.
ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<int>& allowed_cpus);
