// zalo_compare: the report's workload against the allocators people use, in nanoseconds,
// repeated in fresh processes, as a table, a JSON file and a chart.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "compare/cpu.h"
#include "compare/figures.h"
#include "compare/machine.h"
#include "compare/need.h"
#include "compare/options.h"
#include "compare/output_file.h"
#include "compare/repetitions.h"
#include "compare/report.h"
#include "compare/worker.h"
#include "process/process.h"

namespace {

void say(const std::string& message) {
    std::fprintf(stderr, "zalo_compare: %s\n", message.c_str());
}

// Standard input, output and error are open from here on, so that no file this program
// opens takes their place. False if standard output was closed: the table has nowhere to go.
bool standard_streams_open() {
    bool output_open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            output_open = output_open && fd != 1;
            if (open("/dev/null", O_RDWR) != fd) {
                return false;
            }
        }
    }
    return output_open;
}

// "interrupted by SIGINT".
std::string interrupted() {
    return std::string("interrupted by SIG") + sigabbrev_np(process_interruption());
}

nlohmann::json contenders_json(const std::vector<const Contender*>& contenders) {
    nlohmann::json list = nlohmann::json::array();
    for (const Contender* c : contenders) {
        bool installed = contender_installed(*c);
        list.push_back({{"name", c->name},
                        {"kind", kind_name(c->kind)},
                        {"package", c->package ? c->package : ""},
                        {"library", library_path(*c).value_or("")},
                        {"installed", installed},
                        {"version", installed ? package_version(c->package) : ""}});
    }
    return list;
}

// How long the CPUs' busy time is watched to find the least busy one.
constexpr std::chrono::milliseconds CPU_SAMPLE_INTERVAL{250};

// Where the workers run: one CPU, or wherever the system places them.
struct Placement {
    std::optional<int> cpu;
    const char* how;      // for the JSON: "least busy at the start", "given", "system"
    std::string allowed;  // the CPUs this process may use, "0-14"
};

// Chooses the workers' CPU as the options say and confines this process to it, so that every
// worker it starts runs there; says so on standard error. Nothing if it cannot be pinned.
std::optional<Placement> place_workers(const Options& o, const std::vector<int>& allowed) {
    Placement p = {std::nullopt, "system", cpu_list_text(allowed)};
    if (o.placement == CpuPlacement::GIVEN) {
        p = {o.cpu, "given", p.allowed};
    } else if (o.placement == CpuPlacement::LEAST_BUSY && allowed.empty()) {
        say("cannot tell which CPUs this process may use: the workers run wherever the system "
            "places them");
    } else if (o.placement == CpuPlacement::LEAST_BUSY) {
        p = {choose_least_busy_cpu(allowed, CPU_SAMPLE_INTERVAL), "least busy at the start",
             p.allowed};
    }
    if (!p.cpu) {
        std::fprintf(stderr, "workers run wherever the system places them\n");
        return p;
    }
    if (!pin_to_cpu(*p.cpu)) {
        say("cannot run on CPU " + std::to_string(*p.cpu) + ": " + std::strerror(errno) +
            " (--cpu none leaves the placement to the system)");
        return std::nullopt;
    }
    std::fprintf(stderr, "workers run on CPU %d%s\n", *p.cpu,
                 o.placement == CpuPlacement::GIVEN
                     ? ""
                     : (", the least busy of " + p.allowed + " at the start").c_str());
    return p;
}

// The runs of one workload, and what they sum up to.
struct PointResult {
    Workload workload;
    WorkloadNeeds needs;
    Comparison comparison;
    std::vector<Summary> summaries;
};

nlohmann::json point_json(const PointResult& point) {
    nlohmann::json runs = nlohmann::json::array();
    for (const CompareRun& run : point.comparison.runs) {
        nlohmann::json r = to_json(run.figures);
        r["repetition"] = run.repetition;
        runs.push_back(r);
    }
    nlohmann::json failures = nlohmann::json::array();
    for (const RunFailure& f : point.comparison.failures) {
        failures.push_back(to_json(f));
    }
    nlohmann::json summary = nlohmann::json::array();
    for (const Summary& s : point.summaries) {
        summary.push_back(to_json(s));
    }
    return {{"workload", to_json(point.workload)},
            {"expected_drawn_bytes", point.needs.pool_drawn},
            {"runs", runs},
            {"failures", failures},
            {"summary", summary}};
}

// The JSON: the machine and the settings, then the runs, failures and summary of the one
// workload, or of each point of the sweep under "points".
nlohmann::json document(const Options& o, const Placement& placement, nlohmann::json contenders,
                        const std::vector<PointResult>& points) {
    nlohmann::json settings = to_json(o.workload);
    settings.update(
        {{"repetitions", o.repetitions},
         {"cpu", placement.cpu ? nlohmann::json(*placement.cpu) : nlohmann::json(nullptr)},
         {"cpu_placement", placement.how},
         {"cpus_allowed", placement.allowed}});
    nlohmann::json doc = {{"machine", describe_machine()},
                          {"settings", settings},
                          {"contenders", std::move(contenders)}};
    if (!o.sweep) {
        doc.update(point_json(points.front()));
        return doc;
    }
    doc["settings"]["sweep"] = {{"parameter", sweep_parameter_name(o.sweep->parameter)},
                                {"values", o.sweep->values}};
    // The swept parameter takes the sweep's values, not the one the settings would give it.
    doc["settings"][o.sweep->parameter == SweepParameter::SLOTS ? "slots" : "max_size"] = nullptr;
    doc["points"] = nlohmann::json::array();
    for (const PointResult& point : points) {
        doc["points"].push_back(point_json(point));
    }
    return doc;
}

// Prepares both outputs; a failure status if one cannot be written, or the two (or one and
// standard output) are the same file.
std::optional<int> prepare_outputs(const Options& o, OutputFile& json, OutputFile& chart) {
    std::string error;
    if (!json.open(o.json_path, error) || (o.chart_path && !chart.open(*o.chart_path, error))) {
        // Opening a pipe waits for its reader, and a signal may end the wait.
        say(process_interruption() != 0 ? interrupted() + " before anything was measured" : error);
        return EXIT_ERROR;
    }
    if (o.chart_path && json.same_file(chart)) {
        say("--json and --chart name the same file, " + o.json_path);
        return EXIT_USAGE;
    }
    for (const OutputFile* out : {&json, &chart}) {
        if (!out->path().empty() && out->same_file_as(1)) {
            say(out->path() + " is where standard output goes: the table would be lost");
            return EXIT_USAGE;
        }
    }
    if (o.chart_path && !gnuplot_available()) {
        say("gnuplot is needed for the chart (Debian: gnuplot-nox); or use --no-chart");
        return EXIT_ERROR;
    }
    return std::nullopt;
}

// The table, the JSON and the chart, each written whatever became of the others; stops at
// an interruption. EXIT_ERROR if one could not be written.
int write_outputs(const Options& o, OutputFile& json, OutputFile& chart,
                  const nlohmann::json& document_json, const std::string& table,
                  const std::string& chart_gnuplot) {
    int status = EXIT_ALL_DONE;
    auto failed = [&](const std::string& message) {
        say(message);
        status = EXIT_ERROR;
    };
    std::string error;
    if (!write_all(1, table)) {
        failed(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    if (process_interruption() != 0) {
        say(interrupted() + ": no file written");
        return EXIT_ERROR;
    }
    if (json.write(document_json.dump(2) + "\n", error)) {
        std::fprintf(stderr, "figures written to %s\n", o.json_path.c_str());
    } else {
        failed(error);
    }
    if (!o.chart_path || chart_gnuplot.empty()) {
        return status;  // no chart asked for, or none to draw
    }
    std::optional<std::string> drawn = draw_chart(chart_gnuplot, error);
    if (process_interruption() != 0) {
        say(interrupted() + ": the chart was not written");
        return EXIT_ERROR;
    }
    if (drawn && chart.write(*drawn, error)) {
        std::fprintf(stderr, "chart written to %s\n", o.chart_path->c_str());
    } else {
        failed(error);
    }
    return status;
}

// "slots=256": the swept parameter's value at a point of the sweep.
std::string point_label(const Options& o, const Workload& w) {
    return std::string(sweep_parameter_name(o.sweep->parameter)) + "=" +
           std::to_string(sweep_value(w, o.sweep->parameter));
}

// The tables of all points, each with its runs that failed; then `notes`.
std::string tables_text(const Options& o, const std::vector<PointResult>& points,
                        const std::vector<std::string>& notes) {
    std::string text;
    for (const PointResult& p : points) {
        std::vector<std::string> point_notes = o.sweep ? std::vector<std::string>() : notes;
        for (const RunFailure& f : p.comparison.failures) {
            point_notes.push_back(f.contender + ", repetition " + std::to_string(f.repetition) +
                                  ": failed, " + f.reason);
        }
        text += text.empty() ? "" : "\n";
        text += format_table(p.workload, p.summaries, point_notes);
    }
    if (o.sweep) {
        for (const std::string& note : notes) {
            text += note + "\n";
        }
    }
    return text;
}

// The chart's gnuplot script: the bars of one workload, or the lines of a sweep; empty when
// no contender gave valid figures anywhere.
std::string chart_gnuplot_of(const Options& o, const std::vector<PointResult>& points,
                             const std::vector<const Contender*>& contenders) {
    if (std::none_of(points.begin(), points.end(),
                     [](const PointResult& p) { return has_valid_figures(p.summaries); })) {
        return "";
    }
    if (!o.sweep) {
        return chart_script(o.chart_format, points.front().summaries, contenders);
    }
    std::vector<SweepPoint> sweep_points;
    for (const PointResult& p : points) {
        sweep_points.push_back({sweep_value(p.workload, o.sweep->parameter), p.summaries});
    }
    return sweep_chart_script(o.chart_format, sweep_parameter_name(o.sweep->parameter),
                              sweep_points, contenders);
}

// Works out what each workload needs, and whether this machine has the memory for the runs
// of `contenders` on it; says why not. Large workloads take a while: said on standard error,
// and an interruption stops it.
bool workload_needs_fit(const std::vector<Workload>& workloads,
                        const std::vector<const Contender*>& contenders,
                        std::vector<WorkloadNeeds>& needs) {
    std::optional<uint64_t> memory_left = memory_available();
    for (const Workload& w : workloads) {
        if (uint64_t{w.iterations} * w.rounds * TEST_COUNT >= 100'000'000) {
            std::fprintf(stderr, "working out the memory that %s needs\n",
                         workload_text(w).c_str());
        }
        std::optional<WorkloadNeeds> n =
            workload_needs(w, [] { return process_interruption() != 0; });
        if (!n) {
            say(interrupted() + " before anything was measured");
            return false;
        }
        if (memory_left) {
            if (std::optional<std::string> refusal =
                    memory_refusal(contenders, w, *n, *memory_left)) {
                say(*refusal + ": nothing measured");
                return false;
            }
        }
        needs.push_back(*n);
    }
    return true;
}

int compare(const std::vector<std::string>& args) {
    if (!standard_streams_open()) {
        say("standard output is closed: the table would have nowhere to go");
        return EXIT_ERROR;
    }
    std::vector<int> allowed = cpus_allowed();
    ParsedOptions parsed = parse_options(args, allowed);
    if (parsed.outcome == ParsedOptions::Outcome::HELP) {
        if (!write_all(1, parsed.text + "\n")) {
            say(std::string("cannot write standard output: ") + std::strerror(errno));
            return EXIT_ERROR;
        }
        return EXIT_ALL_DONE;
    }
    if (parsed.outcome == ParsedOptions::Outcome::USAGE_ERROR) {
        std::fprintf(stderr, "zalo_compare: %s\nTry 'zalo_compare --help'.\n", parsed.text.c_str());
        return EXIT_USAGE;
    }
    const Options& o = parsed.options;

    // Everything is checked before anything is measured.
    OutputFile json;
    OutputFile chart;
    if (std::optional<int> refused = prepare_outputs(o, json, chart)) {
        return *refused;
    }
    if (access("/proc/self/exe", X_OK) != 0) {
        say("/proc/self/exe cannot be run: the runs need /proc");
        return EXIT_ERROR;
    }
    std::vector<const Contender*> available;
    std::vector<std::string> notes;
    for (const Contender* c : o.contenders) {
        if (contender_installed(*c)) {
            available.push_back(c);
        } else {
            notes.push_back(std::string(c->name) + ": not installed (Debian package " + c->package +
                            ")");
            say(notes.back());
        }
    }
    if (available.empty()) {
        say("none of the contenders is installed: nothing to measure");
        return EXIT_ERROR;
    }
    std::vector<Workload> workloads = comparison_points(o);
    std::vector<WorkloadNeeds> needs;
    if (!workload_needs_fit(workloads, available, needs)) {
        return EXIT_ERROR;
    }
    nlohmann::json contenders = contenders_json(o.contenders);
    std::optional<Placement> placement = place_workers(o, allowed);
    if (!placement) {
        return EXIT_ERROR;
    }

    std::vector<PointResult> points;
    Progress progress;
    progress.points = static_cast<int>(workloads.size());
    progress.runs_per_point = static_cast<int>(available.size()) * o.repetitions;
    for (size_t i = 0; i < workloads.size(); ++i) {
        const Workload& w = workloads[i];
        progress.point = static_cast<int>(i);
        progress.label = o.sweep ? point_label(o, w) + " " + std::to_string(i + 1) + "/" +
                                       std::to_string(workloads.size())
                                 : "";
        Comparison comparison =
            run_repetitions(o.repetitions, available, placement->cpu, w, progress);
        if (comparison.interrupted || process_interruption() != 0) {
            say(interrupted() + ": " + finished_text(comparison, available) +
                (o.sweep ? " at " + point_label(o, w) : "") + "; no file written");
            return EXIT_ERROR;
        }
        std::vector<Summary> summaries = summarise(comparison.runs, comparison.failures, available);
        points.push_back({w, needs[i], std::move(comparison), std::move(summaries)});
        progress.point_seconds.push_back(progress.seconds_here);
        progress.seconds_here = 0;
        progress.done_here = 0;
    }
    std::string table = tables_text(o, points, notes);
    std::string chart_gnuplot;
    if (o.chart_path) {
        chart_gnuplot = chart_gnuplot_of(o, points, available);
        if (chart_gnuplot.empty()) {
            say("no chart: no contender gave valid figures; " + *o.chart_path +
                " is left as it was");
        }
    }
    int status = write_outputs(o, json, chart, document(o, *placement, contenders, points), table,
                               chart_gnuplot);
    bool any_failed_or_void = std::any_of(points.begin(), points.end(), [](const PointResult& p) {
        return !p.comparison.failures.empty() ||
               std::any_of(p.comparison.runs.begin(), p.comparison.runs.end(), [](const auto& r) {
                   return std::any_of(r.figures.tests.begin(), r.figures.tests.end(), figures_void);
               });
    });
    if (status == EXIT_ALL_DONE && any_failed_or_void) {
        status = EXIT_RUNS_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--worker") == 0) {
        return worker_main(std::vector<std::string>(argv + 2, argv + argc));
    }
    // Writes report their failures instead of ending the program: a broken pipe, or a file
    // grown past its size limit.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    process_catch_interruptions();
    int status = compare(std::vector<std::string>(argv + 1, argv + argc));
    if (process_interruption() != 0) {
        process_end_by_interruption();
    }
    return status;
}
