/*
 * Runs every contender's passes on each workload through a RunWorker and gathers figures and
 * failures into one Comparison per point. run_comparison walks the points, shares the time limit
 * among them and calls run_repetitions, which asks the worker for one pass at a time and leaves it
 * to a RepetitionPlan who runs and when to stop. The worker that starts processes ends in run_one,
 * which turns a child's exit and output into a RunOutcome. One Progress is shared by both loops:
 * run_repetitions adds to it, run_comparison resets its per-point counts. Contention is judged and
 * points are summed up only after the last run, since both need the whole set.
 */
#include "compare/repetitions.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

#include "compare/model/exit_status.h"
#include "compare/model/need.h"
#include "compare/worker/worker.h"
#include "process/process.h"
#include "trace/printable.h"

namespace {

// The most a worker may write, its figures and its words together: a generated workload's
// figures are a few KiB, a trace's with its samples and histograms a few hundred.
constexpr size_t WORKER_OUTPUT_LIMIT = size_t{16} << 20;

// One probe of the machine's contention, or NaN without a probe or when it fails.
double probe_ns(const ContentionProbe* probe) {
    // NaN stands for an unknown contention, so a comparison without a probe takes the same path as
    // one with it.
    if (probe == nullptr) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::optional<ContentionProbeFigures> figures = probe->run();
    return figures ? figures->ns_per_load : std::numeric_limits<double>::quiet_NaN();
}

// Why a run that took too long was ended: "ended after 300 s: a run may take at most that
// (--run-timeout)".
std::string timed_out_reason(std::chrono::seconds limit) {
    return "ended after " + std::to_string(limit.count()) +
           " s: a run may take at most that (--run-timeout)";
}

// Makes one pass in a child process and sorts its ending. The checks go from the outside in: did
// it start, did it end in time, did it exit well, is its output whole, can it be read, is it the
// run asked for. `figures` is set only after the last check, so a caller may take its presence as
// success; every earlier return leaves a reason instead.
RunOutcome run_one(const Contender& c, const RunSettings& settings, const ComparedWorkload& w,
                   Pass pass) {
    // The CPU is not part of the process setup below; it only serves to check afterwards where the
    // worker says it ran.
    std::optional<int> cpu = settings.cpu;
    std::optional<std::string> preload = library_path(c);
    ProcessSetup setup;
    setup.argv = worker_arguments(worker_contender_name(c), w, pass);
    // The worker's argv[0]; the image that is run comes from `executable`, not from this name.
    setup.argv.insert(setup.argv.begin(), PROGRAM_NAME);
    setup.executable = "/proc/self/exe";
    // A copy, so that the LD_PRELOAD added below belongs to this run alone and the next contender
    // starts from the settings' own list.
    setup.environment = settings.environment;
    if (preload) {
        setup.environment->push_back("LD_PRELOAD=" + *preload);
    }
    setup.errors = ProcessSetup::Errors::CAPTURE;
    // Its figures are one line, and its standard error a few; a worker that writes more is
    // stopped rather than held in memory whole.
    setup.max_output_bytes = WORKER_OUTPUT_LIMIT;
    setup.timeout = settings.run_timeout;
    ProcessResult result = process_run(setup);
    RunOutcome outcome;
    if (result.start_error != 0) {
        // This process has no room for another child (descriptors, processes, memory), or
        // its own image cannot be run: every later run would fail the same way.
        outcome.reason = "cannot start a worker: " + std::string(std::strerror(result.start_error));
        outcome.recurs = true;
        return outcome;
    }
    // Without `recurs`, so a run that is too slow costs only itself and the later ones are still
    // made.
    if (result.timed_out) {
        outcome.reason = timed_out_reason(settings.run_timeout);
        return outcome;
    }
    if (!result.succeeded()) {
        // The worker's words end up in progress lines and in the recorded reason, so they go
        // through printable_text first.
        std::string word = printable_text(worker_failure_message(result.output));
        // Only a normal exit with WORKER_OUT_OF_MEMORY makes the run void; a signal or another
        // status is a failure. WIFEXITED has to come first, because WEXITSTATUS means something
        // only for a process that exited.
        outcome.void_run = result.start_error == 0 && !result.timed_out &&
                           WIFEXITED(result.status) &&
                           WEXITSTATUS(result.status) == WORKER_OUT_OF_MEMORY;
        outcome.reason = outcome.void_run ? "its heap ran out of memory before it had figures"
                                          : process_describe(result);
        if (!word.empty()) {
            outcome.reason += " (" + word + ")";
        }
        return outcome;
    }
    // A worker writes its figures as one line, the last thing it does: a heap that ended the
    // process (exit(0) from inside malloc) leaves none, or part of one.
    if (result.output.empty() || result.output.back() != '\n') {
        // Empty output and a line cut short are told apart: text without its closing newline means
        // the process ended while writing.
        outcome.reason = result.output.empty()
                             ? "it ended with exit status 0 before writing its figures"
                             : "it ended with exit status 0 partway through writing its figures";
        return outcome;
    }
    Result<WorkerFigures> figures = worker_figures_from_json(result.output);
    if (!figures) {
        outcome.reason = "its figures cannot be read: " + printable_text(figures.message());
        return outcome;
    }
    // figures_check compares contender, workload, malloc's file and CPU but not the pass, so the
    // pass is compared here.
    if (figures->pass != pass) {
        outcome.reason = std::string("it ran the ") + pass_name(figures->pass) + " pass instead";
        return outcome;
    }
    if (Result<void> checked = figures_check(*figures, c, w, preload, cpu); !checked) {
        outcome.reason = printable_text(checked.message());
        return outcome;
    }
    outcome.figures = std::move(*figures);
    return outcome;
}

}  // namespace

// Checks in order and reports the first difference only. `preload` and `cpu` are each checked only
// when given, so a contender without a library is held to its name and workload, and to the CPU if
// there is one.
Result<void> figures_check(const WorkerFigures& figures, const Contender& c,
                           const ComparedWorkload& w, const std::optional<std::string>& preload,
                           std::optional<int> cpu) {
    if (figures.contender != c.name) {
        return fail("it measured '" + figures.contender + "' instead");
    }
    if (figures.workload != w) {
        return fail("it measured another workload: " + workload_text(figures.workload));
    }
    // With an error_code, equivalent returns false instead of throwing when a path cannot be
    // looked up. An empty or vanished malloc_from is therefore refused like a wrong one.
    std::error_code unknown;
    if (preload && !std::filesystem::equivalent(figures.malloc_from, *preload, unknown)) {
        return fail(std::string(c.name) + " was preloaded, but malloc came from " +
                    (figures.malloc_from.empty() ? "an unknown file" : figures.malloc_from));
    }
    if (cpu && figures.cpu != *cpu) {
        return fail("it ran on CPU " + std::to_string(figures.cpu) + ", not on CPU " +
                    std::to_string(*cpu));
    }
    return {};
}

// The returned function keeps a reference to `settings`, not a copy: the settings must outlive it.
RunWorker worker_process(const RunSettings& settings) {
    return [&settings](const Contender& c, const ComparedWorkload& w, Pass pass) {
        return run_one(c, settings, w, pass);
    };
}

namespace {

// "about 12 s left", "about 3 min left", "about 1 h 5 min left"; empty for none.
std::string left_text(double left) {
    if (left <= 0) {
        return "";
    }
    // Rounded up, so a remainder such as 0.2 s reads as 1 s and not as 0. 59.5 s becomes 60 and
    // goes on to the minutes.
    auto seconds = static_cast<long>(std::ceil(left));
    if (seconds < 60) {
        return "about " + std::to_string(seconds) + " s left";
    }
    // Rounds to the nearest minute: 89 s gives 119 / 60 = 1, 90 s gives 120 / 60 = 2. Hours are
    // chosen from the rounded minutes, so 3570 s is 60 min and reads "1 h 0 min".
    long minutes = (seconds + 30) / 60;
    if (minutes < 60) {
        return "about " + std::to_string(minutes) + " min left";
    }
    return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
           " min left";
}

// A steady clock, so that setting the system's time does not disturb the durations. Its zero is
// arbitrary: only differences between two readings mean something.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string time_left_text(const Progress& p) {
    // Later points are counted at this point's budget. With a budget of 100 s, 40 s elapsed and
    // two points to come, it is 60 + 200 = 260 s, "at most about 4 min left". Without a budget
    // there is no upper bound to state, so the text is empty.
    if (p.until_sure) {
        double later = p.budget_s * (p.points - p.point - 1);
        std::string left = left_text(p.budget_s - p.elapsed_here_s + later);
        return p.budget_s > 0 && !left.empty() ? "at most " + left : "";
    }
    // Also keeps the division below from dividing by zero.
    if (p.done_here <= 0) {
        return "";
    }
    double per_run = p.seconds_here / p.done_here;
    double left = per_run * (p.runs_per_point - p.done_here);
    // Later points grow as the last whole point grew over the one before, if it did (at most
    // MAX_GROWTH times a point), starting from the last whole point, or this one's pace.
    constexpr double MAX_GROWTH = 4;
    size_t whole = p.point_seconds.size();
    // Needs two whole points, the older one above zero as it is the divisor; otherwise later
    // points are taken not to grow.
    double growth =
        whole >= 2 && p.point_seconds[whole - 2] > 0
            ? std::clamp(p.point_seconds[whole - 1] / p.point_seconds[whole - 2], 1.0, MAX_GROWTH)
            : 1.0;
    // This is the estimate for the point being run, not for the next one; the loop grows it before
    // each addition. After points of 30 and 60 s growth is 2 and this is 120, so the points to
    // come add 240, then 480.
    double later = whole >= 1 ? p.point_seconds.back() * growth : per_run * p.runs_per_point;
    for (int point = p.point + 1; point < p.points; ++point) {
        later *= growth;
        left += later;
    }
    return left_text(left);
}

// Updates `progress` in place but does not clear its counts: the caller resets seconds_here and
// done_here between points. An early return, on an interruption or a recurring failure, leaves out
// the total seconds and the stop reason, which are set only after the loop.
Comparison run_repetitions(const RunSettings& settings, const ComparedWorkload& w,
                           Progress& progress, const RunWorker& worker, const Messages& messages) {
    int repetitions = settings.repetitions;
    const std::vector<const Contender*>& contenders = settings.contenders;
    const std::function<double()> now = settings.clock ? settings.clock : steady_seconds;
    const bool until_sure = settings.until_sure.enabled;
    Comparison comparison;
    // Repeated until sure, the count is not known before the runs end.
    comparison.planned = until_sure ? 0 : repetitions * static_cast<int>(contenders.size());
    // The last argument counts the points still to run, this one included.
    RepetitionPlan plan(contenders, repetitions, settings.until_sure, progress.budget_s,
                        progress.points - progress.point);
    std::string point = progress.label.empty() ? "" : "[" + progress.label + "] ";
    // Warm-up figures are dropped, and an ordinary failure here is only said, not recorded. One
    // that would recur is recorded under repetition 0 and ends everything.
    if (settings.warm_up) {
        for (const Contender* c : contenders) {
            char started[64];
            std::snprintf(started, sizeof started, "[warm-up] %-9s", c->name);
            messages.progress(point + started);
            RunOutcome outcome = worker(*c, w, Pass::TIMING);
            // Asked before the outcome is looked at, so that a run cut off by the interruption is
            // not reported as the contender's own failure.
            if (process_interruption() != 0) {
                messages.progress(" interrupted\n");
                comparison.interrupted = true;
                return comparison;
            }
            messages.progress(std::string(outcome.figures ? " done" : " failed: ") +
                              (outcome.figures ? "" : outcome.reason) + "\n");
            if (outcome.recurs) {
                comparison.failures.push_back({0, c->name, outcome.reason, false, Pass::TIMING});
                comparison.stopped = outcome.reason;
                return comparison;
            }
        }
    }
    // A probe before each timing run, which is also the one after the timing run before it.
    double probe = probe_ns(settings.probe);
    // Taken after the warm-up, which therefore counts neither in the point's seconds nor in the
    // elapsed time given to the plan.
    const double point_start = now();
    const ComparedWorkload latency_w = latency_workload(w);  // its sample of the rounds
    // Has no bound of its own: it ends when plan.go_on says so, or by a return from inside.
    for (int rep = 1;; ++rep) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            // Shifts the order by one each repetition: with three contenders, repetition 1 runs 0,
            // 1, 2, repetition 2 runs 1, 2, 0 and repetition 3 runs 2, 0, 1.
            size_t index = (k + static_cast<size_t>(rep) - 1) % contenders.size();
            if (!plan.runs(index)) {
                continue;  // its ratios are sure
            }
            const Contender& c = *contenders[index];
            char started[64];
            if (until_sure) {
                std::snprintf(started, sizeof started, "[%d] %-9s", rep, c.name);
            } else {
                std::snprintf(started, sizeof started, "[%d/%d] %-9s", rep, repetitions, c.name);
            }
            messages.progress(point + started);
            double start = now();
            // The timing pass, then the others, each in a process of its own, in the first
            // repetitions; memory has only the first.
            std::vector<Pass> passes = {Pass::TIMING};
            if (c.kind != HeapKind::MEMORY && plan.with_passes(rep)) {
                passes.insert(passes.end(), settings.passes.begin(), settings.passes.end());
            }
            // The line's start is already out while the passes run; what became of them collects
            // here and ends that same line.
            std::string said;
            for (Pass pass : passes) {
                double pass_start = now();
                // The latency pass gets its shortened workload, and it is this one that the
                // worker's figures must then match.
                RunOutcome outcome = worker(c, pass == Pass::LATENCY ? latency_w : w, pass);
                // Returns before `finished` grows, so this run is not counted as finished, though
                // figures of its earlier passes stay in `runs`.
                if (process_interruption() != 0) {
                    messages.progress(said + " interrupted\n");
                    comparison.interrupted = true;
                    return comparison;
                }
                // Read before the next probe, so the probe's own time is not charged to the run.
                // The plan is told this time for failed timing runs too.
                double seconds = now() - pass_start;
                if (pass == Pass::TIMING) {
                    plan.timed(index, seconds);
                }
                // Kept before the probe is replaced. If the probe gives 80, then 95 after the
                // timing pass, the timing run is stored with 80 and 95, its paging run with 95
                // twice, and the next contender's timing run starts from 95.
                double before = probe;
                if (pass == Pass::TIMING) {
                    probe = probe_ns(settings.probe);
                }
                std::string name = pass == Pass::TIMING ? "" : std::string(pass_name(pass)) + " ";
                if (outcome.recurs) {
                    messages.progress(said + " " + outcome.reason + "\n");
                    comparison.failures.push_back({rep, c.name, outcome.reason, false, pass});
                    comparison.stopped = outcome.reason;
                    return comparison;
                }
                std::optional<WorkerFigures>& figures = outcome.figures;
                if (!figures) {
                    said += (said.empty() ? " " : ", ") + name +
                            (outcome.void_run ? "void: " : "failed: ") + outcome.reason;
                    comparison.failures.push_back(
                        {rep, c.name, outcome.reason, outcome.void_run, pass});
                    // Goes on to the contender's next pass: a failed timing pass does not cancel
                    // the others.
                    continue;
                }
                char seconds_text[32];
                std::snprintf(seconds_text, sizeof seconds_text, "%.1f s", seconds);
                std::string void_why;
                // Keeps the first reason found among the tests. The figures are stored all the
                // same; the reason here only marks the progress line.
                for (const TestFigures& t : figures->tests) {
                    void_why = void_why.empty() ? void_reason(t) : void_why;
                }
                said += (said.empty() ? " " : ", ") + name + seconds_text +
                        (void_why.empty() ? "" : " (void: " + void_why + ")");
                comparison.runs.push_back(
                    {rep, *figures, before, pass == Pass::TIMING ? probe : before});
            }
            // Once per contender and repetition, whatever its passes gave, which makes this count
            // comparable with `planned`.
            comparison.finished.push_back(c.name);
            // Covers all the passes and the probe between them. These three must be up to date
            // before time_left_text reads them.
            progress.seconds_here += now() - start;
            ++progress.done_here;
            progress.elapsed_here_s = now() - point_start;
            std::string left = time_left_text(progress);
            messages.progress(said + (left.empty() ? "" : ", " + left) + "\n");
        }
        // Set only when every contender has had its turn, so a repetition broken off by a return
        // is not counted.
        comparison.repetitions_made = rep;
        std::string notice;
        // The plan decides on what has been gathered so far, failures included, and may leave a
        // notice, which is said even when the runs stop here.
        bool more = plan.go_on(rep, comparison, workload_tests(w), now() - point_start, notice);
        if (!notice.empty()) {
            messages.say(point + notice);
        }
        if (!more) {
            break;
        }
    }
    comparison.seconds = now() - point_start;
    comparison.stop_reason = plan.stop_reason();
    if (until_sure) {
        char took[64];
        std::snprintf(took, sizeof took, "the runs stopped after %d repetitions (%.0f s): ",
                      comparison.repetitions_made, comparison.seconds);
        messages.say(point + took + comparison.stop_reason);
    }
    return comparison;
}

std::string finished_text(const Comparison& comparison,
                          const std::vector<const Contender*>& contenders) {
    // The total counts every finished run, while the brackets name only the contenders passed in,
    // so the two need not add up. A contender with no finished run is left out.
    std::string text = std::to_string(comparison.finished.size()) +
                       (comparison.planned > 0 ? " of " + std::to_string(comparison.planned) : "") +
                       " runs finished";
    std::string each;
    for (const Contender* c : contenders) {
        auto n = std::count(comparison.finished.begin(), comparison.finished.end(), c->name);
        if (n > 0) {
            each += (each.empty() ? "" : ", ") + std::string(c->name) + " " + std::to_string(n);
        }
    }
    return each.empty() ? text : text + " (" + each + ")";
}

// `needs` is read at the same index as `workloads`, so it must have an entry for each of them.
Result<std::vector<PointResult>> run_comparison(const std::vector<ComparedWorkload>& workloads,
                                                const std::vector<WorkloadNeeds>& needs,
                                                const RunSettings& settings,
                                                const WorkloadField* sweep_field,
                                                const RunWorker& worker, const Messages& messages) {
    const std::vector<const Contender*>& contenders = settings.contenders;
    std::vector<PointResult> points;
    Progress progress;
    progress.points = static_cast<int>(workloads.size());
    progress.runs_per_point = static_cast<int>(contenders.size()) * settings.repetitions;
    progress.until_sure = settings.until_sure.enabled;
    double spent_s = 0;  // by the points before
    for (size_t i = 0; i < workloads.size(); ++i) {
        // Each point's share of what the time limit leaves.
        double limit = settings.until_sure.time_limit_s;
        // Time that one point leaves unused goes to the later ones: of 300 s for three points the
        // first gets 100, and if it takes 40, the second gets 260 / 2 = 130.
        progress.budget_s =
            progress.until_sure && limit > 0
                ? std::max(0.0, limit - spent_s) / static_cast<double>(workloads.size() - i)
                : 0;
        const ComparedWorkload& w = workloads[i];
        std::string label = sweep_field != nullptr ? point_label(*sweep_field, w.generated) : "";
        progress.point = static_cast<int>(i);
        progress.label = sweep_field != nullptr ? label + " " + std::to_string(i + 1) + "/" +
                                                      std::to_string(workloads.size())
                                                : "";
        Comparison comparison = run_repetitions(settings, w, progress, worker, messages);
        // The program's own state is asked as well, because a signal can arrive after
        // run_repetitions last looked.
        if (comparison.interrupted || process_interruption() != 0) {
            // Built before `comparison` is moved away below. sigabbrev_np gives the name without
            // its prefix, such as INT, hence the "SIG" in front.
            std::string said = std::string("interrupted by SIG") +
                               sigabbrev_np(process_interruption()) + ": " +
                               finished_text(comparison, contenders) +
                               (sweep_field != nullptr ? " at " + label : "") + "; no file written";
            // A command's runs are long: those that finished are kept, for their table.
            if (w.command && !comparison.runs.empty()) {
                // May still be false when the signal came after the last run, so it is set here
                // for whoever reads the point.
                comparison.interrupted = true;
                messages.say(said + "; the finished runs' table is on standard output");
                PointResult kept;
                kept.workload = w;
                kept.needs = needs[i];
                kept.comparison = std::move(comparison);
                kept.rule = settings.until_sure.rule;
                points.push_back(std::move(kept));
                // Leaves the loop instead of returning, so the kept runs are still judged and
                // summed up below.
                break;
            }
            return fail(said, EXIT_ERROR);
        }
        // Both are worked out before `comparison` is moved into the result. Earlier points count
        // too: a sweep that has figures from its first point is kept even if this one has none.
        bool stopped = !comparison.stopped.empty();
        bool none_yet = comparison.runs.empty() &&
                        std::all_of(points.begin(), points.end(),
                                    [](const PointResult& p) { return p.comparison.runs.empty(); });
        if (stopped && none_yet) {
            return fail(comparison.stopped + ": nothing could be measured", EXIT_ERROR);
        }
        spent_s += comparison.seconds;
        PointResult result;
        result.workload = w;
        result.needs = needs[i];
        result.comparison = std::move(comparison);
        result.rule = settings.until_sure.rule;
        points.push_back(std::move(result));
        if (stopped) {
            messages.say(points.back().comparison.stopped +
                         ": the runs stopped; what was measured is kept");
            break;
        }
        // Only whole points get here, as a stopped one has left the loop; time_left_text relies on
        // that for its growth. The sum must be saved before it is reset.
        progress.point_seconds.push_back(progress.seconds_here);
        progress.seconds_here = 0;
        progress.done_here = 0;
    }
    // Each run's contention against the quietest probe of the whole comparison, and then what
    // the runs of each point sum up to.
    std::vector<CompareRun*> runs;
    // The pointers lead into the points' own vectors, so nothing may be added to `points` or to
    // their runs until they have been used.
    for (PointResult& p : points) {
        for (CompareRun& run : p.comparison.runs) {
            runs.push_back(&run);
        }
    }
    // One call over the runs of all points, because the quietest probe may belong to a different
    // point than the run judged by it.
    judge_contention(runs);
    for (PointResult& p : points) {
        summarise_point(p, contenders);
    }
    return points;
}
