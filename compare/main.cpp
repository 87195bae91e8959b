// zalo_compare: the report's workload against the allocators people use, in nanoseconds,
// repeated in fresh processes, as a table, a JSON file and a chart. This file only joins the
// parts: the options, the outputs checked up front, the runs, and what they are written as.
// It is the one place that writes the program's messages and ends it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "alloc/visibility.h"
#include "compare/command_runs.h"
#include "compare/diff/diff_main.h"
#include "compare/exports.h"
#include "compare/model/command.h"
#include "compare/model/environment.h"
#include "compare/model/exit_status.h"
#include "compare/model/messages.h"
#include "compare/model/need.h"
#include "compare/model/trace_workload.h"
#include "compare/options.h"
#include "compare/repetitions.h"
#include "compare/report/chart.h"
#include "compare/report/headline_table.h"
#include "compare/report/table.h"
#include "compare/system/cpu.h"
#include "compare/system/machine.h"
#include "compare/worker/worker.h"
#include "process/process.h"
#include "sys/write_all.h"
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

// Everything the program says goes to standard error, whole.
const Messages STANDARD_ERROR([](std::string_view text) {
    bool said = sys_write_all(2, text.data(), text.size());
    (void)said;  // nowhere left to say it
});

// What the runs are made of: the contenders that can run, the workloads with their needs, and
// the notes on the contenders left out.
struct Plan {
    std::vector<const Contender*> contenders;
    std::vector<ComparedWorkload> workloads;
    std::vector<WorkloadNeeds> needs;
    std::vector<std::string> notes;
    CommandTools tools;  // --run's
};

// The runs of --run: the command found and checked before anything runs, the contenders that
// can run it (memory and floor have no heap of their own; the pool needs its heap library),
// and libc, the reference, first.
Result<Plan> plan_command(const Options& o, const Messages& messages) {
    Plan plan;
    Result<CommandSource> command = command_found(*o.run_command, o.stdin_path);
    if (!command) {
        return fail(printable_text(command.message()), command.status());
    }
    command->same_output = o.same_output;
    std::error_code unknown;
    Result<CommandTools> tools =
        command_tools_for(std::filesystem::read_symlink("/proc/self/exe", unknown).string());
    if (!tools) {
        return fail(tools.message(), EXIT_ERROR);
    }
    plan.tools = *tools;
    plan.contenders = installed_contenders(o.contenders, plan.notes);
    std::erase_if(plan.contenders, [&](const Contender* c) {
        std::string why;
        if (command_library(*c, plan.tools, why) || why.empty()) {
            return false;
        }
        plan.notes.push_back(why + ": left out");
        return true;
    });
    const Contender* libc = find_contender(COMMAND_REFERENCE);
    std::erase(plan.contenders, libc);
    if (std::find(o.contenders.begin(), o.contenders.end(), libc) == o.contenders.end()) {
        plan.notes.push_back(std::string(COMMAND_REFERENCE) +
                             ": added, every heap's figures are set against it");
    }
    plan.contenders.insert(plan.contenders.begin(), libc);
    for (const std::string& note : plan.notes) {
        messages.say(note);
    }
    ComparedWorkload w;
    w.command = *command;
    plan.workloads = {w};
    plan.needs = {WorkloadNeeds{}};
    return plan;
}

// The tools the outputs and the runs need, before anything is measured.
Result<void> tools_ready(const Options& o) {
    if (o.chart_path || o.html_path) {
        if (Result<void> ready = chart_tool_ready(); !ready) {
            return fail(ready.message() + (o.html_path ? "" : "; or use --no-chart"), EXIT_ERROR);
        }
    }
    if (access("/proc/self/exe", X_OK) != 0) {
        return fail("/proc/self/exe cannot be run: the runs need /proc", EXIT_ERROR);
    }
    return {};
}

// The contenders installed and the workloads with what they need: a trace read and checked
// before anything else is said or measured (a trace that cannot be replayed is the one thing
// to tell), memory left out of a trace, and a machine without the memory for the runs refused.
Result<Plan> plan_runs(const Options& o, const Messages& messages) {
    if (o.run_command) {
        return plan_command(o, messages);
    }
    Plan plan;
    plan.contenders = installed_contenders(o.contenders, plan.notes);
    std::optional<ComparedWorkload> trace;
    WorkloadNeeds trace_needs;
    if (o.trace_path) {
        Result<ComparedWorkload> read =
            trace_workload(*o.trace_path, o.workload.rounds, plan.contenders, trace_needs);
        if (!read) {
            return fail("--trace: " + printable_text(read.message()) +
                            (read.status() == EXIT_USAGE ? "" : ": nothing measured"),
                        read.status());
        }
        trace = *read;
        trace->trace->touch_blocks = o.touch_blocks;
        trace->trace->on_threads = o.replay_on_threads;
    }
    for (const std::string& note : plan.notes) {
        messages.say(note);
    }
    if (plan.contenders.empty()) {
        return fail("none of the contenders is installed: nothing to measure", EXIT_ERROR);
    }
    if (!trace) {
        plan.workloads = comparison_points(o);
        Result<std::vector<WorkloadNeeds>> needs =
            workload_needs_fit(plan.workloads, plan.contenders, messages);
        if (!needs) {
            return needs.failure();
        }
        plan.needs = std::move(*needs);
        return plan;
    }
    plan.workloads = {*trace};
    plan.needs = {trace_needs};
    // The memory contender replays the pool's header accesses in the generated workload's
    // phases; a trace has none of its own.
    std::erase_if(plan.contenders, [&](const Contender* c) {
        if (c->kind != HeapKind::MEMORY) {
            return false;
        }
        plan.notes.push_back(std::string(c->name) + ": not for traces, left out");
        messages.say(plan.notes.back());
        return true;
    });
    if (plan.contenders.empty()) {
        return fail("none of the contenders can replay a trace: nothing to measure", EXIT_ERROR);
    }
    return plan;
}

// The help or what is wrong with the command line, said: the status to end with; nothing when
// the options ask for a comparison.
std::optional<int> answered(const ParsedOptions& parsed, const Messages& messages) {
    switch (parsed.outcome) {
        case ParsedOptions::Outcome::RUN:
            return std::nullopt;
        case ParsedOptions::Outcome::HELP:
            if (!write_all(1, parsed.text + "\n")) {
                return messages.failed(
                    fail(std::string("cannot write standard output: ") + std::strerror(errno),
                         EXIT_ERROR));
            }
            return EXIT_ALL_DONE;
        case ParsedOptions::Outcome::USAGE_ERROR:
            break;
    }
    messages.say(printable_text(parsed.text));  // it may quote the command line's own bytes
    messages.notice(std::string("Try '") + PROGRAM_NAME + " --help'.");
    return EXIT_USAGE;
}

// The files the runs read, which no output may replace.
std::vector<RunInput> inputs_of(const Options& o) {
    std::vector<RunInput> inputs;
    if (o.trace_path) {
        inputs.push_back({*o.trace_path, "the trace to replay"});
    }
    if (!o.stdin_path.empty()) {
        inputs.push_back({o.stdin_path, "the command's standard input"});
    }
    return inputs;
}

// Where and how the workers run: pinned as the options say, in an environment without the
// variables that tune a heap, between probes of the machine's contention; each said.
struct Workers {
    Placement placement;
    WorkerEnvironment environment;
    std::unique_ptr<ContentionProbe> probe;  // none opened: every run's contention is unknown
};

Result<Workers> set_up_workers(const Options& o, const std::vector<int>& allowed,
                               size_t cpus_wanted, const Messages& messages) {
    Result<Placement> placement = place_workers(o.placement, o.cpus, allowed, cpus_wanted);
    if (!placement) {
        return placement.failure();
    }
    if (!placement->warning.empty()) {
        messages.say(placement->warning);
    }
    messages.notice(placement->notice);
    Workers workers{*placement, worker_environment(this_environment(), o.keep_environment),
                    std::make_unique<ContentionProbe>()};
    if (std::string notice = environment_notice(workers.environment); !notice.empty()) {
        messages.notice(printable_text(notice));
    }
    // The probe runs in this process, which the placement has put on the workers' CPU.
    if (Result<void> opened = workers.probe->open(); !opened) {
        messages.say("no contention probe (" + opened.message() +
                     "): every run's contention is unknown");
        workers.probe.reset();
    }
    return workers;
}

// An interrupted command's finished runs: their table on standard output, its first line
// saying so, and no file; the program then ends by the signal.
int interrupted_table(const std::vector<PointResult>& points, const std::vector<std::string>& notes,
                      const Messages& messages) {
    std::string text = "interrupted: the table of the runs that finished before it\n" +
                       comparison_table(points, notes, nullptr);
    // Written whole though the program is interrupted: another signal does not cut it.
    if (!sys_write_all(1, text.data(), text.size())) {
        messages.say(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return EXIT_ERROR;
}

int compare(const std::vector<std::string>& args, const Messages& messages) {
    if (!standard_streams_open()) {
        return messages.failed(
            fail("standard output is closed: the table would have nowhere to go", EXIT_ERROR));
    }
    std::vector<int> allowed = cpus_allowed();
    ParsedOptions parsed = parse_options(args, allowed);
    if (std::optional<int> status = answered(parsed, messages)) {
        return *status;
    }
    const Options& o = parsed.options;
    const WorkloadField* sweep_field = o.sweep ? o.sweep->field : nullptr;
    // Everything is checked before anything is measured.
    Result<PreparedExports> exports = prepare_exports(exports_of(o), inputs_of(o));
    if (!exports) {
        return messages.failed(exports.failure());
    }
    if (Result<void> ready = tools_ready(o); !ready) {
        return messages.failed(ready.failure());
    }
    Result<Plan> plan = plan_runs(o, messages);
    if (!plan) {
        return messages.failed(plan.failure());
    }
    // A trace replayed on threads runs on as many CPUs as it had threads at once, if there are.
    size_t cpus_wanted = 1;
    uint32_t threads_at_once = 0;
    for (const ComparedWorkload& w : plan->workloads) {
        if (w.trace && w.trace->on_threads && w.trace->threads_at_once > 1) {
            threads_at_once = w.trace->threads_at_once;
            cpus_wanted = std::min<size_t>(threads_at_once, allowed.size());
        }
    }
    Result<Workers> workers = set_up_workers(o, allowed, cpus_wanted, messages);
    if (!workers) {
        return messages.failed(workers.failure());
    }
    if (size_t cpus = workers->placement.cpus.size(); cpus != 0 && threads_at_once > cpus) {
        messages.say("the trace's " + std::to_string(threads_at_once) +
                     " threads at once share the " + std::to_string(cpus) +
                     (cpus == 1 ? " CPU" : " CPUs") + " the workers run on");
    }
    RunSettings settings{o.repetitions,          plan->contenders,
                         workers->placement.cpu, workers->environment.entries,
                         workers->probe.get(),   o.passes};
    settings.run_timeout = std::chrono::seconds(o.run_timeout_seconds);
    settings.until_sure = until_sure_of(o);
    if (settings.until_sure.enabled) {
        settings.repetitions = MAX_REPETITIONS;  // the most; the rule stops them before
    }
    // A command's runs: the runner with each heap preloaded into the command, in a directory of
    // the comparison's own for the pool's counts; each contender's first run is a warm-up.
    ScratchDirectory scratch;
    CommandRunSettings command_settings{plan->tools,
                                        command_environment(workers->environment.entries),
                                        settings.run_timeout, "", workers->placement.cpu};
    if (o.run_command) {
        if (Result<void> made = scratch.make(); !made) {
            return messages.failed(made.failure());
        }
        command_settings.scratch = scratch.path();
        settings.warm_up = true;
        messages.notice(
            "each heap is preloaded into the command and every process it starts; "
            "libc, the C library's heap, is the reference");
    }
    Result<std::vector<PointResult>> points = run_comparison(
        plan->workloads, plan->needs, settings, sweep_field,
        o.run_command ? command_process(command_settings) : worker_process(settings), messages);
    if (!points) {
        return messages.failed(points.failure());
    }
    if (!points->empty() && points->back().comparison.interrupted) {
        return interrupted_table(*points, plan->notes, messages);
    }
    Finished finished{o,
                      *points,
                      plan->contenders,
                      describe_machine(),
                      settings_json(o, workers->placement, workers->environment),
                      describe_contenders(o.contenders),
                      plan->notes};
    std::string table =
        comparison_table(*points, plan->notes, sweep_field) +
        headline_table(*points,
                       o.passes.empty() ? std::string() : pass_sampling_rule(o.pass_repetitions));
    int status = write_exports(*exports, table, finished, messages);
    bool any_bad = std::any_of(points->begin(), points->end(), [](const PointResult& p) {
        return any_failed_or_void(p.comparison);
    });
    // Repeated until sure, a ratio whose runs were all taken on a busy machine has no verdict:
    // said, and the status of runs that did not all count. (With -r the count was the user's,
    // and the busy runs are marked in the tables.)
    for (const PointResult& p : *points) {
        if (size_t busy = busy_ratios(p.headline); busy > 0 && o.until_sure) {
            messages.say("the machine was too busy to settle " + std::to_string(busy) +
                         (busy == 1 ? " ratio" : " ratios") +
                         ": no quiet run of the heap or of the pool");
            any_bad = true;
        }
    }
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
        return diff_main(args, STANDARD_ERROR);
    }
    process_catch_interruptions();
    output_files_clean_up_on_signals();
    int status = compare(args, STANDARD_ERROR);
    if (process_interruption() != 0) {
        process_end_by_interruption();
    }
    return status;
}
