#include "compare/repetitions.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compare/model/exit_status.h"

namespace {

// The time left: the rest of this point at its pace, and each later point grown by the
// factor from the last point to this one.
TEST(Progress, TimeLeftFromThisPointsPaceAndTheGrowthBetweenPoints) {
    Progress p;
    p.runs_per_point = 4;
    EXPECT_EQ(time_left_text(p), "") << "nothing to go by before a run has ended";
    p.done_here = 1;
    p.seconds_here = 10;
    EXPECT_EQ(time_left_text(p), "about 30 s left");
    p.done_here = 4;
    p.seconds_here = 40;
    EXPECT_EQ(time_left_text(p), "") << "the last run";

    // Point 3 of 5, half done at 10 s a run: 20 s more. The last whole point took 60 s, twice
    // the one before, so the two after this one 240 s and 480 s.
    p.points = 5;
    p.point = 2;
    p.point_seconds = {30, 60};
    p.done_here = 2;
    p.seconds_here = 20;
    EXPECT_EQ(time_left_text(p), "about 12 min left");  // 20 + 240 + 480 s
    p.point_seconds = {6000, 60};  // points that shrink: no shrinking, no growth
    EXPECT_EQ(time_left_text(p), "about 2 min left");       // 20 + 60 + 60 s
    p.point_seconds = {1, 100};                             // at most four times a point
    EXPECT_EQ(time_left_text(p), "about 2 h 14 min left");  // 20 + 1600 + 6400 s
    p.point_seconds = {};  // the first point: the others as this one
    p.point = 0;
    p.points = 3;
    EXPECT_EQ(time_left_text(p), "about 2 min left");  // 20 + 40 + 40 s
}

// The time left in whole seconds below a minute, from a minute on in minutes (rounded), from
// an hour on in hours and minutes.
TEST(Progress, TheTimeLeftIsSaidInItsUnit) {
    const struct {
        double seconds_left;
        const char* text;
    } cases[] = {
        {0.2, "about 1 s left"},     {59, "about 59 s left"},        {59.5, "about 1 min left"},
        {60, "about 1 min left"},    {89, "about 1 min left"},       {90, "about 2 min left"},
        {3569, "about 59 min left"}, {3570, "about 1 h 0 min left"}, {7320, "about 2 h 2 min left"},
    };
    for (const auto& c : cases) {
        Progress p;
        p.runs_per_point = 2;
        p.done_here = 1;
        p.seconds_here = c.seconds_left;  // one run done, one as long to come
        EXPECT_EQ(time_left_text(p), c.text) << c.seconds_left;
    }
}

// A worker's figures of a trace stand for the run only when it read the very trace the
// parent read: any field of what it found that differs refuses them, naming what it measured.
TEST(FiguresCheck, FiguresOfAnotherTraceAreRefused) {
    TraceSource read{"/t/a.trace",          3, 1000, 65536, 2, 2, false, true, "prog arg",
                     RecordedTimes{9, 5, 3}};
    ComparedWorkload asked(REPORT_WORKLOAD, read);
    const Contender& floor = *find_contender("floor");
    WorkerFigures f;
    f.contender = "floor";
    f.workload = asked;
    EXPECT_TRUE(figures_check(f, floor, asked, std::nullopt, std::nullopt));
    const std::vector<std::function<void(TraceSource&)>> changes = {
        [](TraceSource& t) { t.path = "/t/b.trace"; },
        [](TraceSource& t) { t.rounds = 4; },
        [](TraceSource& t) { t.calls = 999; },
        [](TraceSource& t) { t.file_bytes = 65535; },
        [](TraceSource& t) { t.threads = 1; },
        [](TraceSource& t) { t.threads_at_once = 1; },
        [](TraceSource& t) { t.cut = true; },
        [](TraceSource& t) { t.on_threads = false; },
        [](TraceSource& t) { t.command = "prog other"; },
        [](TraceSource& t) { t.recorded->wall_ns = 8; },
        [](TraceSource& t) { t.recorded.reset(); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        WorkerFigures other = f;
        changes[i](*other.workload.trace);
        Result<void> checked = figures_check(other, floor, asked, std::nullopt, std::nullopt);
        ASSERT_FALSE(checked) << i;
        EXPECT_TRUE(checked.message().starts_with("it measured another workload: ")) << i;
    }
    WorkerFigures generated = f;
    generated.workload.trace.reset();
    EXPECT_FALSE(figures_check(generated, floor, asked, std::nullopt, std::nullopt))
        << "the generated workload for a trace";
}

// ---- The runs with a worker that starts no process. ----

// A million operations a round, so that a round of 10 ns an operation is 10 ms long and one that
// lost nine tenths of it lost far more than a clock's step.
const Workload SMALL = {64, 256, 1'000'000, 1, 3};

// What the fake worker does for one run: figures (`ns_per_op` each round, void when the heap
// refused requests, busy when the rounds lost most of their time), or no figures.
struct Scripted {
    double ns_per_op = 10;
    uint64_t refusals = 0;
    bool lost_time = false;
    bool stopped = false;  // its last round stopped and continued (Ctrl+Z, fg)
    bool failed = false;   // no figures: `reason`, void when `void_run`
    std::string reason;
    bool void_run = false;
    bool recurs = false;
};

Scripted figures_of(double ns_per_op, uint64_t refusals = 0, bool lost_time = false) {
    Scripted s;
    s.ns_per_op = ns_per_op;
    s.refusals = refusals;
    s.lost_time = lost_time;
    return s;
}

Scripted failing(std::string reason, bool void_run = false, bool recurs = false) {
    Scripted s;
    s.failed = true;
    s.reason = std::move(reason);
    s.void_run = void_run;
    s.recurs = recurs;
    return s;
}

// A worker that starts nothing: it keeps each run asked of it, in order, as "name pass", and
// hands back what its script says for that run (by "name pass repetition"; figures of 10 ns an
// operation by default).
class FakeWorker {
  public:
    std::map<std::string, Scripted> script;
    std::vector<std::string> asked;

    // The runs made so far forgotten: the next run of each is its repetition 1 again.
    void start_over() {
        made_.clear();
        asked.clear();
    }

    RunWorker worker() {
        return [this](const Contender& c, const ComparedWorkload& w, Pass pass) {
            std::string run = std::string(c.name) + " " + pass_name(pass);
            int repetition = ++made_[run];
            asked.push_back(run);
            auto found = script.find(run + " " + std::to_string(repetition));
            return outcome(c, w, pass, found != script.end() ? found->second : Scripted{});
        };
    }

  private:
    static RunOutcome outcome(const Contender& c, const ComparedWorkload& w, Pass pass,
                              const Scripted& s) {
        RunOutcome o;
        if (s.failed) {
            o.reason = s.reason;
            o.void_run = s.void_run;
            o.recurs = s.recurs;
            return o;
        }
        WorkerFigures f;
        f.contender = c.name;
        f.pass = pass;
        f.workload = w;
        for (size_t t = 0; t < workload_tests(w).size(); ++t) {
            TestFigures& test = f.tests.emplace_back();
            test.refusals = s.refusals;
            test.calls = uint64_t{w.generated.rounds} * w.generated.iterations;
            switch (pass) {
                case Pass::TIMING:
                    for (uint32_t r = 0; r < w.generated.rounds; ++r) {
                        auto ns = static_cast<uint64_t>(s.ns_per_op * w.generated.iterations);
                        test.round_ns.push_back(ns);
                        test.round_cpu_ns.push_back(s.lost_time ? static_cast<int64_t>(ns / 10)
                                                                : static_cast<int64_t>(ns));
                        test.round_stopped.push_back(s.stopped && r + 1 == w.generated.rounds);
                        test.fill.push_back(0.5);
                    }
                    break;
                case Pass::PAGING:
                    test.paging = PagingFigures{{{1000, 8192, 100, 128}}, 8192, 100, 4096};
                    break;
                case Pass::LATENCY:
                    test.latency = LatencyFigures{"monotonic", 1, 0, {}};
                    histogram_record(test.latency->kinds.emplace_back().ticks, 5);
                    test.latency->kinds.back().kind = "malloc";
                    break;
            }
        }
        o.figures = std::move(f);
        return o;
    }

    std::map<std::string, int> made_;
};

// The progress lines as they were said.
struct Said {
    std::string text;
    Messages messages{[this](std::string_view t) { text += t; }};
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            found.push_back(line);
        }
        return found;
    }
};

RunSettings settings_of(const std::vector<const char*>& names, int repetitions,
                        std::vector<Pass> passes) {
    RunSettings settings;
    settings.repetitions = repetitions;
    for (const char* name : names) {
        settings.contenders.push_back(find_contender(name));
    }
    settings.passes = std::move(passes);
    return settings;
}

// Each repetition starts one contender later, so that none always runs first; each contender's
// timing pass comes first, then the other passes, and memory makes only the first. Every run
// has a progress line that names its repetition and contender, with the time the comparison
// has left, but for the last.
TEST(Repetitions, ContendersTakeTurnsEachWithItsPassesInOrder) {
    RunSettings settings =
        settings_of({"pool", "memory", "libc"}, 3, {Pass::PAGING, Pass::LATENCY});
    FakeWorker fake;
    Said said;
    Progress progress;
    progress.runs_per_point = 9;
    Comparison c = run_repetitions(settings, SMALL, progress, fake.worker(), said.messages);
    const std::vector<std::string> full = {"timing", "paging", "latency"};
    std::vector<std::string> expected;
    for (const char* first : {"pool", "memory", "libc"}) {  // each repetition's order
        std::vector<std::string> order = {"pool", "memory", "libc"};
        std::rotate(order.begin(), std::find(order.begin(), order.end(), first), order.end());
        for (const std::string& name : order) {
            for (const std::string& pass : full) {
                if (name != "memory" || pass == "timing") {
                    expected.push_back(name + " " + pass);
                }
            }
        }
    }
    EXPECT_EQ(fake.asked, expected);
    EXPECT_EQ(c.planned, 9);
    EXPECT_TRUE(c.failures.empty());
    EXPECT_TRUE(c.stopped.empty());
    ASSERT_EQ(c.runs.size(), expected.size());
    for (size_t i = 0; i < c.runs.size(); ++i) {
        EXPECT_EQ(c.runs[i].figures.contender + " " + pass_name(c.runs[i].figures.pass),
                  expected[i]);
        EXPECT_EQ(c.runs[i].repetition, static_cast<int>(i < 7 ? 1 : i < 14 ? 2 : 3)) << i;
    }

    std::vector<std::string> lines = said.lines();
    ASSERT_EQ(lines.size(), 9u) << said.text;
    const char* starts[] = {"[1/3] pool ",   "[1/3] memory ", "[1/3] libc ",
                            "[2/3] memory ", "[2/3] libc ",   "[2/3] pool ",
                            "[3/3] libc ",   "[3/3] pool ",   "[3/3] memory "};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(lines[i].starts_with(starts[i]));
        bool memory = lines[i].find("memory") != std::string::npos;
        EXPECT_EQ(lines[i].find(", paging ") != std::string::npos, !memory);
        EXPECT_EQ(lines[i].find(", latency ") != std::string::npos, !memory);
        EXPECT_EQ(lines[i].ends_with(" left"), i + 1 < lines.size())
            << "the time left after each run but the last";
    }
    EXPECT_EQ(progress.done_here, 9);
}

// What finished is counted in runs, each a contender's passes of one repetition, as the total
// is: never in passes.
TEST(Repetitions, FinishedRunsAreCountedAsThePlannedOnesAre) {
    RunSettings settings =
        settings_of({"pool", "memory", "libc"}, 2, {Pass::PAGING, Pass::LATENCY});
    FakeWorker fake;
    fake.script["libc latency 2"] = failing("killed by signal 9 (Killed)");
    Said said;
    Progress progress;
    progress.runs_per_point = 6;
    Comparison c = run_repetitions(settings, SMALL, progress, fake.worker(), said.messages);
    EXPECT_EQ(c.runs.size(), 13u) << "the passes that gave figures";
    EXPECT_EQ(finished_text(c, settings.contenders),
              "6 of 6 runs finished (pool 2, memory 2, libc 2)");

    // Interrupted in the second repetition's first run, after its timing pass: that run is not
    // finished.
    c.finished.resize(3);
    c.runs.resize(8);
    EXPECT_EQ(finished_text(c, settings.contenders),
              "3 of 6 runs finished (pool 1, memory 1, libc 1)");
    c.finished.clear();
    EXPECT_EQ(finished_text(c, settings.contenders), "0 of 6 runs finished");
}

// A run without figures is a failure, or void when its heap ran out of memory; one whose heap
// refused requests keeps its figures, marked void. The other runs go on, and the progress
// line of each says what became of its passes.
TEST(Repetitions, FailedAndVoidRunsAreKeptApartAndTheOthersGoOn) {
    RunSettings settings = settings_of({"pool", "libc"}, 2, {Pass::PAGING});
    FakeWorker fake;
    fake.script["libc paging 1"] = failing("its heap ran out of memory", true);
    fake.script["pool timing 2"] = failing("killed by signal 9 (Killed)");
    fake.script["libc timing 2"] = figures_of(10, 3);
    fake.script["pool timing 1"].stopped = true;
    Said said;
    Progress progress;
    progress.runs_per_point = 4;
    Comparison c = run_repetitions(settings, SMALL, progress, fake.worker(), said.messages);
    EXPECT_EQ(fake.asked.size(), 8u) << "every pass of every run was made";
    ASSERT_EQ(c.failures.size(), 2u);
    EXPECT_EQ(c.failures[0].contender, "libc");
    EXPECT_EQ(c.failures[0].repetition, 1);
    EXPECT_EQ(c.failures[0].pass, Pass::PAGING);
    EXPECT_TRUE(c.failures[0].void_run);
    EXPECT_EQ(c.failures[0].reason, "its heap ran out of memory");
    EXPECT_EQ(c.failures[1].contender, "pool");
    EXPECT_EQ(c.failures[1].repetition, 2);
    EXPECT_EQ(c.failures[1].pass, Pass::TIMING);
    EXPECT_FALSE(c.failures[1].void_run);
    EXPECT_EQ(c.runs.size(), 6u);
    EXPECT_TRUE(c.stopped.empty());
    EXPECT_TRUE(any_failed_or_void(c));

    std::vector<std::string> lines = said.lines();
    ASSERT_EQ(lines.size(), 4u) << said.text;
    EXPECT_NE(lines[0].find(" (void: it was stopped during a round), paging "), std::string::npos)
        << "a stopped round is not a refusal: " << lines[0];
    EXPECT_NE(lines[1].find(", paging void: its heap ran out of memory"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(" (void: its heap refused requests), paging "), std::string::npos)
        << lines[2];
    EXPECT_TRUE(
        lines[3].starts_with("[2/2] pool      failed: killed by signal 9 (Killed), "
                             "paging "))
        << lines[3];
}

// A failure that every later run would meet (no worker can be started) stops the runs at once:
// with nothing measured the comparison fails saying why; with something measured, what was
// measured is kept and the stop is said.
TEST(Repetitions, AFailureThatWouldRecurStopsTheRuns) {
    const std::string why = "cannot start a worker: Too many open files";
    for (bool after_figures : {false, true}) {
        SCOPED_TRACE(after_figures ? "after figures" : "before any");
        RunSettings settings = settings_of({"pool", "floor"}, 3, {});
        FakeWorker fake;
        fake.script[after_figures ? "floor timing 1" : "pool timing 1"] = failing(why, false, true);
        Said said;
        Result<std::vector<PointResult>> points = run_comparison(
            {SMALL}, {WorkloadNeeds{}}, settings, nullptr, fake.worker(), said.messages);
        EXPECT_EQ(fake.asked.size(), after_figures ? 2u : 1u) << "no run after it";
        if (!after_figures) {
            ASSERT_FALSE(points);
            EXPECT_EQ(points.status(), EXIT_ERROR);
            EXPECT_EQ(points.message(), why + ": nothing could be measured");
            continue;
        }
        ASSERT_TRUE(points) << points.message();
        ASSERT_EQ(points->size(), 1u);
        const Comparison& c = points->front().comparison;
        EXPECT_EQ(c.stopped, why);
        EXPECT_EQ(c.runs.size(), 1u);
        ASSERT_EQ(c.failures.size(), 1u);
        EXPECT_EQ(c.failures[0].reason, why);
        EXPECT_NE(said.text.find("zalo_compare: " + why +
                                 ": the runs stopped; what was measured is kept\n"),
                  std::string::npos)
            << said.text;
    }
}

// A run whose rounds lost most of their wall time to other work is busy: set aside where every
// contender of the test has a quiet run left, kept (and counted) where one has none, so that
// no ratio sets a quiet figure against a busy one.
TEST(Repetitions, BusyRunsAreSetAsideOnlyWhereEveryContenderHasAQuietOne) {
    RunSettings settings = settings_of({"pool", "libc"}, 3, {});
    FakeWorker fake;
    fake.script["pool timing 2"] =
        figures_of(40, 0, true);  // busy, and slow: it would move the median
    for (int r = 1; r <= 3; ++r) {
        fake.script["libc timing " + std::to_string(r)] = figures_of(20.0 + r, 0, r == 1);
    }
    Said said;
    Result<std::vector<PointResult>> points =
        run_comparison({SMALL}, {WorkloadNeeds{}}, settings, nullptr, fake.worker(), said.messages);
    ASSERT_TRUE(points) << points.message();
    const std::vector<Summary>& summaries = points->front().summaries;
    ASSERT_EQ(summaries.size(), 4u);  // two tests, two contenders
    for (size_t t = 0; t < 2; ++t) {
        const Summary& pool = summaries[2 * t];
        const Summary& libc = summaries[2 * t + 1];
        EXPECT_EQ(pool.busy_runs, 1);
        EXPECT_TRUE(pool.busy_set_aside);
        EXPECT_EQ(pool.runs, 2);
        EXPECT_DOUBLE_EQ(pool.steady.median, 10) << "the busy run's 40 ns left out";
        EXPECT_EQ(libc.runs, 2);
        EXPECT_DOUBLE_EQ(libc.steady.median, 22.5) << "22 and 23, the busy 21 left out";
    }
    for (const CompareRun& run : points->front().comparison.runs) {
        bool busy = (run.figures.contender == "pool" && run.repetition == 2) ||
                    (run.figures.contender == "libc" && run.repetition == 1);
        EXPECT_EQ(run.contention, busy ? ContentionLevel::HIGH : ContentionLevel::UNKNOWN)
            << run.figures.contender << " " << run.repetition;
    }

    // Every run of libc busy: no contender's busy run is set aside, and libc's are counted.
    for (int r = 1; r <= 3; ++r) {
        fake.script["libc timing " + std::to_string(r)].lost_time = true;
    }
    fake.start_over();
    points =
        run_comparison({SMALL}, {WorkloadNeeds{}}, settings, nullptr, fake.worker(), said.messages);
    ASSERT_TRUE(points) << points.message();
    const Summary& pool = points->front().summaries[0];
    const Summary& libc = points->front().summaries[1];
    EXPECT_FALSE(pool.busy_set_aside);
    EXPECT_EQ(pool.runs, 3);
    EXPECT_DOUBLE_EQ(pool.steady.median, 10);
    EXPECT_EQ(libc.runs, 3);
    EXPECT_EQ(libc.busy_runs, 3);
    EXPECT_TRUE(libc.busy_figures);
}

// The points of a sweep are run one after the other, each line naming its point, and each
// point summed up on its own.
TEST(Repetitions, EachPointOfASweepIsRunAndNamed) {
    RunSettings settings = settings_of({"floor"}, 2, {});
    FakeWorker fake;
    Said said;
    Workload bigger = SMALL;
    bigger.slots = 256;
    const WorkloadField* slots = find_workload_field("slots");
    Result<std::vector<PointResult>> points =
        run_comparison({SMALL, bigger}, {WorkloadNeeds{}, WorkloadNeeds{}}, settings, slots,
                       fake.worker(), said.messages);
    ASSERT_TRUE(points) << points.message();
    ASSERT_EQ(points->size(), 2u);
    EXPECT_EQ((*points)[1].workload.generated.slots, 256u);
    EXPECT_EQ((*points)[1].summaries.front().runs, 2);
    std::vector<std::string> lines = said.lines();
    ASSERT_EQ(lines.size(), 4u) << said.text;
    EXPECT_TRUE(lines[0].starts_with("[slots=64 1/2] [1/2] floor")) << lines[0];
    EXPECT_TRUE(lines[3].starts_with("[slots=256 2/2] [2/2] floor")) << lines[3];
    EXPECT_TRUE(lines[1].ends_with(" left")) << "the second point is still to come: " << lines[1];
    EXPECT_FALSE(lines[3].ends_with(" left")) << lines[3];
}

// ---- Repetitions until sure, on a clock that each timing run moves on by 10 s. ----

struct UntilSureRun {
    FakeWorker fake;
    Said said;
    Progress progress;
    double now = 0;
    Comparison comparison;

    Comparison run(RunSettings settings, double budget_s) {
        settings.clock = [this] { return now; };
        progress.until_sure = settings.until_sure.enabled;
        progress.budget_s = budget_s;
        RunWorker inner = fake.worker();
        RunWorker ticking = [this, inner](const Contender& c, const ComparedWorkload& w,
                                          Pass pass) {
            now += pass == Pass::TIMING ? 10 : 0;
            return inner(c, w, pass);
        };
        comparison = run_repetitions(settings, SMALL, progress, ticking, said.messages);
        return comparison;
    }

    long made(const std::string& run) const {
        return std::count(fake.asked.begin(), fake.asked.end(), run);
    }
};

RunSettings until_sure_settings(const std::vector<const char*>& names) {
    RunSettings settings = settings_of(names, 1000, {Pass::PAGING});
    settings.until_sure.enabled = true;
    settings.until_sure.pass_repetitions = 1;
    return settings;
}

// A heap far from the pool is settled at the least repetitions and stops; one within 1 % of it
// needs five, and the pool runs as long as any heap does. The passes come in the first
// repetition only. With the count fixed, every contender makes exactly that many.
TEST(UntilSure, EachHeapStopsOnceItsRatiosAreSure) {
    UntilSureRun r;
    const double near[] = {10, 10.1, 9.9, 10.05, 9.95, 10, 10, 10};
    for (int rep = 1; rep <= 8; ++rep) {
        r.fake.script["libc timing " + std::to_string(rep)] = figures_of(30);
        r.fake.script["jemalloc timing " + std::to_string(rep)] = figures_of(near[rep - 1]);
    }
    Comparison c = r.run(until_sure_settings({"pool", "libc", "jemalloc"}), 1000);
    EXPECT_EQ(r.made("libc timing"), 2);
    EXPECT_EQ(r.made("jemalloc timing"), 5);
    EXPECT_EQ(r.made("pool timing"), 5);
    for (const char* paging : {"pool paging", "libc paging", "jemalloc paging"}) {
        EXPECT_EQ(r.made(paging), 1) << paging;
    }
    EXPECT_EQ(c.repetitions_made, 5);
    EXPECT_EQ(c.planned, 0) << "the count is not known before";
    EXPECT_EQ(c.stop_reason, "every headline ratio is within ±2% or settled");
    EXPECT_NE(r.said.text.find("the runs stopped after 5 repetitions (120 s): every headline"),
              std::string::npos)
        << r.said.text;
    EXPECT_NE(r.said.text.find("[3] pool "), std::string::npos) << "no planned count";
    EXPECT_EQ(finished_text(c, {find_contender("pool")}), "12 runs finished (pool 5)");

    UntilSureRun fixed;
    fixed.fake.script = r.fake.script;
    RunSettings settings = until_sure_settings({"pool", "libc", "jemalloc"});
    settings.until_sure.enabled = false;
    settings.repetitions = 3;
    c = fixed.run(settings, 0);
    for (const char* timing : {"pool timing", "libc timing", "jemalloc timing"}) {
        EXPECT_EQ(fixed.made(timing), 3) << timing;
    }
    EXPECT_EQ(c.stop_reason, "--repetitions 3 fixed the count");
    EXPECT_EQ(fixed.said.text.find("the runs stopped"), std::string::npos) << fixed.said.text;
}

// A heap whose runs swing 10 % either side of the pool's is never settled: the runs stop when
// another repetition would pass the time limit, within it, and say which ratios were open.
TEST(UntilSure, TheTimeLimitStopsTheRunsAndNamesTheRatiosLeftOpen) {
    UntilSureRun r;
    for (int rep = 1; rep <= 20; ++rep) {
        r.fake.script["libc timing " + std::to_string(rep)] = figures_of(rep % 2 ? 9 : 11);
    }
    Comparison c = r.run(until_sure_settings({"pool", "libc"}), 100);
    EXPECT_EQ(c.repetitions_made, 5) << "20 s a repetition: a sixth would end at 120 s";
    EXPECT_LE(r.now, 100);
    EXPECT_TRUE(
        c.stop_reason.starts_with("the time limit of 100 s would be passed by another "
                                  "repetition (about 20 s): 4 ratios not settled: "
                                  "malloc steady libc, malloc cold libc, "))
        << c.stop_reason;
    EXPECT_NE(r.said.text.find("one repetition took 20 s here"), std::string::npos)
        << "the estimate after the first: " << r.said.text;
}

// When the least repetitions cannot fit the budget, that is said after the first, with the
// --time-limit that would hold them (in a sweep, this point and the ones after it); they are
// made, and the runs stop there.
TEST(UntilSure, ALimitTooShortForTheLeastRepetitionsIsSaidAtOnce) {
    const struct {
        int points;
        const char* said;
    } cases[] = {
        {1,
         "zalo_compare: the least of 2 repetitions takes about 40 s here, past the time limit "
         "of 30 s: --time-limit 48 would hold it; the runs stop after them"},
        {3,
         "zalo_compare: the least of 2 repetitions takes about 40 s here, past this point's "
         "share of the time limit, 30 s: --time-limit 144 would hold it; the runs stop after "
         "them"},
    };
    for (const auto& c : cases) {
        UntilSureRun r;
        for (int rep = 1; rep <= 20; ++rep) {
            r.fake.script["libc timing " + std::to_string(rep)] = figures_of(rep % 2 ? 9 : 11);
        }
        r.progress.points = c.points;
        Comparison got = r.run(until_sure_settings({"pool", "libc"}), 30);
        std::vector<std::string> lines = r.said.lines();
        ASSERT_GE(lines.size(), 3u) << r.said.text;
        EXPECT_EQ(lines[2], c.said);
        EXPECT_EQ(got.repetitions_made, 2);
        EXPECT_TRUE(got.stop_reason.starts_with("the time limit of 30 s")) << got.stop_reason;
    }
}

// On a machine so busy that every run lost most of its time, no ratio is given a verdict: each
// is busy, the runs go on to the time limit, and the reason says the machine was too busy.
TEST(UntilSure, ABusyMachineSettlesNothing) {
    UntilSureRun r;
    for (int rep = 1; rep <= 20; ++rep) {
        r.fake.script["libc timing " + std::to_string(rep)] = figures_of(30, 0, true);
        r.fake.script["pool timing " + std::to_string(rep)] = figures_of(10, 0, true);
    }
    Comparison c = r.run(until_sure_settings({"pool", "libc"}), 100);
    EXPECT_EQ(c.repetitions_made, 5);
    EXPECT_NE(c.stop_reason.find("4 ratios not settled: malloc steady libc (the machine was too "
                                 "busy), "),
              std::string::npos)
        << c.stop_reason;
    PointResult p;
    p.workload = SMALL;
    p.comparison = c;
    std::vector<CompareRun*> runs;
    for (CompareRun& run : p.comparison.runs) {
        runs.push_back(&run);
    }
    judge_contention(runs);  // as the whole comparison does
    summarise_point(p, until_sure_settings({"pool", "libc"}).contenders);
    EXPECT_EQ(busy_ratios(p.headline), 4u);
}

// The latency pass runs the fewest rounds, at least two and at most the workload's, that give
// a test a million calls; the runs hand it that workload, and its other passes the whole one.
TEST(UntilSure, TheLatencyPassRunsTheRoundsItsPercentilesNeed) {
    Workload many_rounds = SMALL;
    many_rounds.iterations = 100;
    many_rounds.rounds = 1000;
    Workload few = SMALL;
    few.iterations = 300'000;
    few.rounds = 3;
    const struct {
        ComparedWorkload w;
        uint32_t rounds;
    } cases[] = {
        {REPORT_WORKLOAD, 3},  // 400,000 calls a round
        {SMALL, 2},            // a million a round: still a steady round after the cold one
        {many_rounds, 1000},   // 100,000 calls in all: every round
        {few, 3},
        {ComparedWorkload(REPORT_WORKLOAD, TraceSource{"/t", 5, 15, 100, 1, 1, false, false, "",
                                                       std::nullopt, false}),
         5},
        {ComparedWorkload(REPORT_WORKLOAD, TraceSource{"/t", 50, 100'000, 100, 1, 1, false, false,
                                                       "", std::nullopt, false}),
         10},
    };
    for (const auto& c : cases) {
        ComparedWorkload cut = latency_workload(c.w);
        EXPECT_EQ(workload_rounds(cut), c.rounds) << workload_text(c.w);
        EXPECT_EQ(workload_operations(cut), workload_operations(c.w));
    }
    UntilSureRun r;
    RunSettings settings = until_sure_settings({"pool", "libc"});
    settings.passes = {Pass::PAGING, Pass::LATENCY};
    settings.until_sure.enabled = false;
    settings.repetitions = 2;
    Comparison got = r.run(settings, 0);
    for (const CompareRun& run : got.runs) {
        EXPECT_EQ(workload_rounds(run.figures.workload),
                  run.figures.pass == Pass::LATENCY ? 2u : SMALL.rounds)
            << pass_name(run.figures.pass);
    }
}

}  // namespace
