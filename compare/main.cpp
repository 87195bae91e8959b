// zalo_compare: the report's workload against the allocators people use, in nanoseconds,
// repeated in fresh processes, as a table, a JSON file and a chart.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "compare/cpu.h"
#include "compare/figures.h"
#include "compare/machine.h"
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

nlohmann::json document(const Options& o, const Placement& placement, nlohmann::json contenders,
                        const Comparison& comparison, const std::vector<Summary>& summaries) {
    nlohmann::json runs = nlohmann::json::array();
    for (const CompareRun& run : comparison.runs) {
        nlohmann::json r = to_json(run.figures);
        r["repetition"] = run.repetition;
        runs.push_back(r);
    }
    nlohmann::json failures = nlohmann::json::array();
    for (const RunFailure& f : comparison.failures) {
        failures.push_back(to_json(f));
    }
    nlohmann::json summary = nlohmann::json::array();
    for (const Summary& s : summaries) {
        summary.push_back(to_json(s));
    }
    return {{"machine", describe_machine()},
            {"settings",
             {{"seed", 0},
              {"iterations", ITERATIONS},
              {"slots", SLOT_COUNT},
              {"rounds", ROUNDS},
              {"repetitions", o.repetitions},
              {"cpu", placement.cpu ? nlohmann::json(*placement.cpu) : nlohmann::json(nullptr)},
              {"cpu_placement", placement.how},
              {"cpus_allowed", placement.allowed}}},
            {"contenders", std::move(contenders)},
            {"runs", runs},
            {"failures", failures},
            {"summary", summary}};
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
                  const std::vector<Summary>& summaries,
                  const std::vector<const Contender*>& contenders) {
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
    if (!o.chart_path) {
        return status;
    }
    std::optional<std::string> drawn =
        draw_chart(chart_script(o.chart_format, summaries, contenders), error);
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
    nlohmann::json contenders = contenders_json(o.contenders);
    std::optional<Placement> placement = place_workers(o, allowed);
    if (!placement) {
        return EXIT_ERROR;
    }

    Comparison comparison = run_repetitions(o.repetitions, available, placement->cpu);
    if (comparison.interrupted || process_interruption() != 0) {
        say(interrupted() + ": " + finished_text(comparison, available) + "; no file written");
        return EXIT_ERROR;
    }
    std::vector<Summary> summaries = summarise(comparison.runs, comparison.failures, available);
    for (const RunFailure& f : comparison.failures) {
        notes.push_back(f.contender + ", repetition " + std::to_string(f.repetition) +
                        ": failed, " + f.reason);
    }
    int status =
        write_outputs(o, json, chart, document(o, *placement, contenders, comparison, summaries),
                      format_table(summaries, notes), summaries, available);
    bool any_void = std::any_of(comparison.runs.begin(), comparison.runs.end(), [](const auto& r) {
        return std::any_of(r.figures.tests.begin(), r.figures.tests.end(), figures_void);
    });
    if (status == EXIT_ALL_DONE && (!comparison.failures.empty() || any_void)) {
        status = EXIT_RUNS_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--worker") == 0) {
        return worker_main(argv[2]);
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
