// zalo_compare: the report's workload against the allocators people use, in nanoseconds,
// repeated in fresh processes, as a table, a JSON file and a chart. This file only joins the
// parts: the options, the outputs checked up front, the runs, and what they are written as.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "alloc/visibility.h"
#include "compare/chart.h"
#include "compare/cpu.h"
#include "compare/diff/diff_main.h"
#include "compare/environment.h"
#include "compare/figures.h"
#include "compare/html_report.h"
#include "compare/machine.h"
#include "compare/need.h"
#include "compare/options.h"
#include "compare/output_file.h"
#include "compare/repetitions.h"
#include "compare/table.h"
#include "compare/trace_workload.h"
#include "compare/worker.h"
#include "process/process.h"
#include "trace/printable.h"

#ifdef ZALO_ASAN
// With AddressSanitizer, the C library contender's malloc is the sanitizer's: let it answer a
// request it cannot serve with null, as glibc's does, so that a trace's impossible request is
// replayed as it was recorded instead of ending the worker.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

void say(const std::string& message) {
    std::fprintf(stderr, "zalo_compare: %s\n", message.c_str());
}

int compare(const std::vector<std::string>& args) {
    if (!standard_streams_open()) {
        say("standard output is closed: the table would have nowhere to go");
        return EXIT_ERROR;
    }
    std::vector<int> allowed = cpus_allowed();
    ParsedOptions parsed = parse_options(args, allowed);
    if (parsed.outcome == ParsedOptions::Outcome::HELP) {
        if (!write_all(1, parsed.text + diff_help_summary() + "\n")) {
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
    const WorkloadField* sweep_field = o.sweep ? o.sweep->field : nullptr;

    // Everything is checked before anything is measured.
    std::vector<OutputRequest> requests = {{"--json", "figures", o.json_path}};
    // The other passes' charts go beside the cost chart, named after it ("c-memory.png"), for
    // a comparison of one workload.
    auto has = [&](Pass p) {
        return std::find(o.passes.begin(), o.passes.end(), p) != o.passes.end();
    };
    bool memory_chart = o.chart_path && !o.sweep && has(Pass::PAGING);
    bool latency_chart = o.chart_path && !o.sweep && has(Pass::LATENCY);
    if (o.chart_path) {
        requests.push_back({"--chart", "chart", *o.chart_path});
    }
    if (memory_chart) {
        requests.push_back({"--chart", "memory chart", chart_beside(*o.chart_path, "memory")});
    }
    if (latency_chart) {
        requests.push_back({"--chart", "latency chart", chart_beside(*o.chart_path, "latency")});
    }
    if (o.html_path) {
        requests.push_back({"--html", "page", *o.html_path});
    }
    ComparisonOutputs outputs;
    std::vector<RunInput> inputs;
    if (o.trace_path) {
        inputs.push_back({*o.trace_path, "the trace to replay"});
    }
    if (std::optional<OutputRefusal> refused = prepare_outputs(requests, outputs, inputs)) {
        say(refused->message);
        return refused->status;
    }
    if (o.chart_path || o.html_path) {
        if (std::optional<std::string> problem = chart_tool_problem()) {
            say(*problem + (o.html_path ? "" : "; or use --no-chart"));
            return EXIT_ERROR;
        }
    }
    if (access("/proc/self/exe", X_OK) != 0) {
        say("/proc/self/exe cannot be run: the runs need /proc");
        return EXIT_ERROR;
    }
    std::vector<std::string> notes;
    std::vector<const Contender*> available = installed_contenders(o.contenders, notes);
    // The trace is read and checked before anything else is said or measured: a trace that
    // cannot be replayed is the one thing to tell.
    std::optional<ComparedWorkload> trace;
    WorkloadNeeds trace_needs;
    if (o.trace_path) {
        std::optional<TraceRefusal> refusal;
        trace = trace_workload(*o.trace_path, o.workload.rounds, available, trace_needs, refusal);
        if (!trace) {
            say("--trace: " + printable_text(refusal->message) +
                (refusal->status == EXIT_USAGE ? "" : ": nothing measured"));
            return refusal->status;
        }
    }
    for (const std::string& note : notes) {
        say(note);
    }
    if (available.empty()) {
        say("none of the contenders is installed: nothing to measure");
        return EXIT_ERROR;
    }
    std::vector<ComparedWorkload> workloads = comparison_points(o);
    std::vector<WorkloadNeeds> needs;
    if (trace) {
        workloads = {*trace};
        needs = {trace_needs};
        // The memory contender replays the pool's header accesses in the generated workload's
        // phases; a trace has none of its own.
        std::erase_if(available, [&](const Contender* c) {
            if (c->kind != ContenderKind::MEMORY) {
                return false;
            }
            notes.push_back(std::string(c->name) + ": not for traces, left out");
            say(notes.back());
            return true;
        });
        if (available.empty()) {
            say("none of the contenders can replay a trace: nothing to measure");
            return EXIT_ERROR;
        }
    } else if (!workload_needs_fit(workloads, available, needs)) {
        return EXIT_ERROR;
    }
    nlohmann::json contenders = describe_contenders(o.contenders);
    std::optional<Placement> placement = place_workers(o.placement, o.cpu, allowed);
    if (!placement) {
        return EXIT_ERROR;
    }

    WorkerEnvironment environment = worker_environment(this_environment(), o.keep_environment);
    if (std::string notice = environment_notice(environment); !notice.empty()) {
        std::fprintf(stderr, "%s\n", printable_text(notice).c_str());
    }
    // The probe runs in this process, which the placement has put on the workers' CPU.
    ContentionProbe probe;
    std::string probe_error;
    if (!probe.open(probe_error)) {
        say("no contention probe (" + probe_error + "): every run's contention is unknown");
    }
    RunSettings settings{o.repetitions,
                         available,
                         placement->cpu,
                         environment.entries,
                         probe.lines() > 0 ? &probe : nullptr,
                         o.passes};
    std::optional<std::vector<PointResult>> points =
        run_comparison(workloads, needs, settings, sweep_field);
    if (!points) {
        return EXIT_ERROR;
    }
    std::string chart_script;
    if (o.chart_path) {
        chart_script = comparison_chart_script(o.chart_format, *points, available, sweep_field);
        if (chart_script.empty()) {
            say("no chart: no contender gave valid figures; " + *o.chart_path +
                " is left as it was");
        }
    }
    nlohmann::json machine = describe_machine();
    nlohmann::json settings_document = settings_json(o, *placement, environment);
    std::vector<OutputMaker> makers;
    // Nothing that goes wrong in putting the figures together may lose the table or the chart.
    makers.push_back([&](std::string& error) -> std::optional<std::string> {
        try {
            return json_text(
                comparison_json(machine, settings_document, contenders, *points, sweep_field));
        } catch (const std::exception& e) {
            error = "cannot put the figures together for " + o.json_path + ": " + e.what();
            return std::nullopt;
        }
    });
    if (o.chart_path) {
        makers.push_back(
            chart_script.empty() ? OutputMaker() : OutputMaker([&](std::string& error) {
                return draw_chart(o.chart_format, chart_script, error);
            }));
    }
    auto chart_maker = [&](std::string script) {
        return script.empty() ? OutputMaker() : OutputMaker([&, script](std::string& error) {
            return draw_chart(o.chart_format, script, error);
        });
    };
    if (memory_chart) {
        makers.push_back(
            chart_maker(memory_chart_script(o.chart_format, points->front(), available)));
    }
    if (latency_chart) {
        makers.push_back(
            chart_maker(latency_chart_script(o.chart_format, points->front(), available)));
    }
    if (o.html_path) {
        makers.push_back([&](std::string& error) -> std::optional<std::string> {
            std::vector<PageChart> charts;
            std::string svg_script =
                comparison_chart_script(ChartFormat::SVG, *points, available, sweep_field);
            if (!svg_script.empty()) {
                std::optional<std::string> svg = draw_chart(ChartFormat::SVG, svg_script, error);
                if (!svg) {
                    return std::nullopt;
                }
                charts.push_back({"Cost per operation", *svg,
                                  "median of the repetitions, the bars from the fastest to "
                                  "the slowest; log scale"});
            }
            if (!o.sweep) {
                for (auto [script, heading] :
                     {std::pair{memory_chart_script(ChartFormat::SVG, points->front(), available),
                                "Memory over the paging pass"},
                      std::pair{latency_chart_script(ChartFormat::SVG, points->front(), available),
                                "The cost of single calls"}}) {
                    if (script.empty()) {
                        continue;
                    }
                    std::optional<std::string> svg = draw_chart(ChartFormat::SVG, script, error);
                    if (!svg) {
                        return std::nullopt;
                    }
                    charts.push_back({heading, *svg, ""});
                }
            }
            return comparison_page(machine, settings_document, *points, notes, charts, error);
        });
    }
    int status = write_outputs(outputs, comparison_table(*points, notes, sweep_field), makers);
    bool any_bad = std::any_of(points->begin(), points->end(), [](const PointResult& p) {
        return any_failed_or_void(p.comparison);
    });
    return status == EXIT_ALL_DONE && any_bad ? EXIT_RUNS_FAILED : status;
}

}  // namespace

// The least stack the program and its workers run in, with a margin: the parsing of the options
// and the runs need some 24 KiB. (Below about 16 KiB the program cannot even reach main.)
constexpr rlim_t MIN_STACK_BYTES = 32 * 1024;

int main(int argc, char** argv) {
    // A limit that leaves too little stack is said before anything could overrun it.
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
        stack.rlim_cur < MIN_STACK_BYTES) {
        std::fprintf(stderr,
                     "zalo_compare: the stack limit (ulimit -s) is %llu KiB; it needs at least "
                     "%llu KiB\n",
                     static_cast<unsigned long long>(stack.rlim_cur / 1024),
                     static_cast<unsigned long long>(MIN_STACK_BYTES / 1024));
        return EXIT_ERROR;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--worker") == 0) {
        return worker_main(std::vector<std::string>(argv + 2, argv + argc));
    }
    // Writes report their failures instead of ending the program: a broken pipe, or a file
    // grown past its size limit.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (diff_requested(args)) {
        return diff_main(args);
    }
    process_catch_interruptions();
    output_files_clean_up_on_signals();
    int status = compare(args);
    if (process_interruption() != 0) {
        process_end_by_interruption();
    }
    return status;
}
