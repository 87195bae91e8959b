// The real program: its outputs, its options, and what no path or full disk can do to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bench/workload_reference.h"
#include "compare/model/need.h"
#include "compare/program_testing.h"
#include "compare/report/chart.h"
#include "compare/report/headline_table.h"
#include "compare/report/table.h"
#include "compare/results/document.h"
#include "compare/system/cpu.h"
#include "compare/until_sure.h"

namespace {

namespace fs = std::filesystem;

// The pool's fresh bytes in a sweep point's realloc test, from the JSON's summary.
uint64_t drawn_of(const nlohmann::json& doc, size_t point) {
    for (const nlohmann::json& s : doc["points"][point]["summary"]) {
        if (s["test"] == "realloc" && s["contender"] == "pool") {
            return s["drawn_bytes"];
        }
    }
    return 0;
}

const std::string PNG_MAGIC = "\x89PNG\r\n\x1a\n";

// One repetition of the contenders that need no preload (the sanitizer builds cannot take
// one), in a directory of its own with the default output names and --no-chart, every
// worker on the CPU chosen at the start.
TEST(CompareProgram, TableAndJsonFromTheReportsWorkload) {
    TempDir dir;
    ProcessResult run =
        run_compare({"--repetitions", "1", "--contenders", "pool,memory,libc,floor", "--no-chart"},
                    dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << process_describe(run) << "\n" << run.errors;
    EXPECT_EQ(dir.entries(), std::set<std::string>{"zalo-compare.json"})
        << "--no-chart draws nothing, and nothing is left beside the JSON";
    EXPECT_NE(run.errors.find("figures written to zalo-compare.json"), std::string::npos);
    EXPECT_EQ(run.errors.find("chart"), std::string::npos) << run.errors;

    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("zalo-compare.json")));
    EXPECT_EQ(doc["settings"]["iterations"], ITERATIONS);
    EXPECT_EQ(doc["settings"]["repetitions"], 1);
    EXPECT_FALSE(doc["machine"]["cpu"].get<std::string>().empty());
    std::string flags = doc["machine"]["flags"];
    for (const char* flag : {"-Wall", "-Wconversion", "-std=c++20"}) {
        EXPECT_NE(flags.find(flag), std::string::npos) << flag << " in " << flags;
    }
    EXPECT_EQ(doc["contenders"][1]["kind"], "memory");
    EXPECT_EQ(doc["contenders"][2]["kind"], "C library");
    EXPECT_TRUE(doc["failures"].empty());
    const nlohmann::json& cpu = doc["settings"]["cpu"];
    ASSERT_TRUE(cpu.is_number_integer()) << doc["settings"];
    EXPECT_EQ(doc["settings"]["cpu_placement"], "least busy at the start");
    EXPECT_NE(run.errors.find("workers run on CPU " + std::to_string(cpu.get<int>()) +
                              ", the least busy of " +
                              doc["settings"]["cpus_allowed"].get<std::string>() + " at the start"),
              std::string::npos)
        << run.errors;

    // The pool's runs see exactly the report's workload: the same fresh memory. Memory's replay
    // the pool's: the same blocks in the same slots, so the same fill.
    std::vector<CompareRun> runs;
    std::map<std::string, WorkerFigures> by_name;
    for (const nlohmann::json& r : doc["runs"]) {
        Result<WorkerFigures> w = worker_figures_from_json(r.dump());
        ASSERT_TRUE(w) << w.message();
        for (size_t t = 0; t < TEST_COUNT; ++t) {
            SCOPED_TRACE(w->contender + " " + WORKLOAD_TESTS[t].name);
            EXPECT_FALSE(figures_void(w->tests[t]));
            EXPECT_EQ(w->tests[t].refusals, 0u);
            for (uint64_t ns : w->tests[t].round_ns) {
                EXPECT_GT(ns, 0u);
            }
            if (w->contender == "pool" || w->contender == "memory") {
                EXPECT_EQ(w->tests[t].drawn_bytes, WORKLOAD_TEST_REFERENCES[t].pool_drawn_bytes);
            }
            if (w->contender != "floor") {
                EXPECT_GT(w->tests[t].fill[ROUNDS - 1], 0.3);
            }
        }
        EXPECT_EQ(w->cpu, cpu) << w->contender << " ran on the chosen CPU";
        by_name[w->contender] = *w;
        Result<CompareRun> run_back = compare_run_from_json(r);
        ASSERT_TRUE(run_back) << run_back.message();
        runs.push_back(*run_back);
    }
    ASSERT_EQ(runs.size(), 4u);
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        EXPECT_EQ(by_name["memory"].tests[t].fill, by_name["pool"].tests[t].fill);
    }

    // The table and the summary are those of the figures in the JSON.
    std::vector<const Contender*> contenders = {find_contender("pool"), find_contender("memory"),
                                                find_contender("libc"), find_contender("floor")};
    std::vector<Summary> summaries = summarise(runs, {}, contenders);
    PointResult point;
    std::string error;
    ASSERT_TRUE(point_from_json(doc, contenders, point, error)) << error;
    EXPECT_EQ(run.output, comparison_table({point}, {}, nullptr) +
                              headline_table({point}, pass_sampling_rule(1)));
    ASSERT_EQ(doc["summary"].size(), summaries.size());
    for (size_t i = 0; i < summaries.size(); ++i) {
        EXPECT_EQ(doc["summary"][i], to_json(summaries[i])) << i;
    }
    // The other passes' summaries: worked out again from their runs in the JSON, the same.
    ASSERT_EQ(doc["memory_summary"].size(), point.paging.size());
    for (size_t i = 0; i < point.paging.size(); ++i) {
        EXPECT_EQ(doc["memory_summary"][i], to_json(point.paging[i])) << i;
    }
    ASSERT_EQ(doc["latency_summary"].size(), point.latency.size());
    for (size_t i = 0; i < point.latency.size(); ++i) {
        EXPECT_EQ(doc["latency_summary"][i], to_json(point.latency[i])) << i;
    }
    EXPECT_EQ(point.paging.size(), 6u) << "three contenders (not memory), two tests";
    EXPECT_EQ(doc["paging_runs"].size(), 3u);
    EXPECT_EQ(doc["latency_runs"].size(), 3u);
    EXPECT_NE(run.output.find("malloc   pool "), std::string::npos);
    EXPECT_NE(run.output.find("  1.00x    1.00x "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\nmalloc   memory "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("/memory  /memory"), std::string::npos) << run.output;
    // The report's workload is the default, so the pool's figures are the report's: the
    // bytes it draws, and its tables' fill after the last round.
    EXPECT_NE(run.output.find("     249.1   75%  1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("     833.0   36%  1\n"), std::string::npos) << run.output;
}

// Each repetition starts one contender later, so that none always runs first or last: the
// progress lines and the JSON's runs follow that order.
TEST(CompareProgram, ContendersTakeTurnsAcrossRepetitions) {
    TempDir dir;
    ProcessResult run = run_compare(
        {"-r", "4", "-c", "floor,pool,libc", "--iterations", "1000", "-j", "f.json", "--no-chart"},
        dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << run.errors;
    const char* order[] = {"floor", "pool",  "libc", "pool",  "libc", "floor",
                           "libc",  "floor", "pool", "floor", "pool", "libc"};
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    ASSERT_EQ(doc["runs"].size(), std::size(order));
    size_t at = 0;
    for (size_t i = 0; i < std::size(order); ++i) {
        EXPECT_EQ(doc["runs"][i]["contender"], order[i]) << i;
        EXPECT_EQ(doc["runs"][i]["repetition"], i / 3 + 1) << i;
        std::string line = "[" + std::to_string(i / 3 + 1) + "/4] " + order[i];
        at = run.errors.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in order\n" << run.errors;
    }
}

// Two points of a sweep, one repetition each: a table per point, the JSON holding every run
// under its point, and the chart drawn from the same summaries.
TEST(CompareProgram, TinySweepGivesATableJsonAndChartPerPoint) {
    TempDir dir;
    bool chart = gnuplot_installed();
    std::vector<std::string> args = {"--sweep",    "slots=64,256", "--iterations", "20000",
                                     "--max-size", "4096",         "-r",           "1",
                                     "-c",         "pool,floor",   "-j",           "f.json"};
    args.push_back(chart ? "-o" : "--no-chart");
    if (chart) {
        args.push_back("c.svg");
    }
    ProcessResult run = run_compare(args, dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << process_describe(run) << "\n" << run.errors;
    for (const char* progress : {"[slots=64 1/2] [1/1] pool ", "[slots=256 2/2] [1/1] floor "}) {
        EXPECT_NE(run.errors.find(progress), std::string::npos) << run.errors;
    }
    EXPECT_NE(run.errors.find(" s left\n"), std::string::npos) << run.errors;

    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    EXPECT_EQ(doc["settings"]["sweep"]["parameter"], "slots");
    EXPECT_EQ(doc["settings"]["sweep"]["values"], (std::vector<int>{64, 256}));
    ASSERT_EQ(doc["points"].size(), 2u);
    std::vector<const Contender*> contenders = {find_contender("pool"), find_contender("floor")};
    std::string table;
    std::vector<SweepPoint> points;
    for (size_t i = 0; i < 2; ++i) {
        const nlohmann::json& point = doc["points"][i];
        Workload w = {i == 0 ? 64u : 256u, 4096, 20000, 0, ROUNDS};
        EXPECT_EQ(point["workload"], to_json(w));
        std::vector<uint64_t> drawn = pool_drawn_bytes(w);
        EXPECT_EQ(point["expected_drawn_bytes"], drawn);
        std::vector<CompareRun> runs;
        for (const nlohmann::json& r : point["runs"]) {
            Result<WorkerFigures> f = worker_figures_from_json(r.dump());
            ASSERT_TRUE(f) << f.message();
            EXPECT_EQ(f->workload, w);
            if (f->contender == "pool") {
                for (size_t t = 0; t < TEST_COUNT; ++t) {
                    EXPECT_EQ(f->tests[t].drawn_bytes, drawn[t])
                        << "the run drew what was predicted";
                }
            }
            Result<CompareRun> run_back = compare_run_from_json(r);
            ASSERT_TRUE(run_back) << run_back.message();
            runs.push_back(*run_back);
        }
        ASSERT_EQ(runs.size(), 2u);
        std::vector<Summary> summaries = summarise(runs, {}, contenders);
        ASSERT_EQ(point["summary"].size(), summaries.size());
        for (size_t k = 0; k < summaries.size(); ++k) {
            EXPECT_EQ(point["summary"][k], to_json(summaries[k]));
        }
        PointResult whole;
        std::string error;
        ASSERT_TRUE(point_from_json(point, contenders, whole, error)) << error;
        table += (i == 0 ? "" : "\n") + comparison_table({whole}, {}, nullptr);
        points.push_back({w.slots, summaries});
    }
    EXPECT_EQ(run.output, table);
    EXPECT_GT(drawn_of(doc, 1), drawn_of(doc, 0)) << "more slots hold more blocks";

    // The chart's data are the summaries': a line per point, the pool's steady cost first.
    std::string data = sweep_chart_data(points, contenders);
    const Summary& pool_malloc_64 = points[0].summaries[0];
    char line[128];
    std::snprintf(line, sizeof line, "$t0c0 << EOD\n64 %.3f ", pool_malloc_64.steady.median);
    EXPECT_TRUE(data.starts_with(line)) << data;
    if (chart) {
        std::string svg = file_contents(dir.at("c.svg"));
        for (const char* text : {"<svg", "slots", "malloc test", "realloc test", "pool", "floor"}) {
            EXPECT_NE(svg.find(text), std::string::npos) << text;
        }
    }
}

// --cpu N runs every worker on N, --cpu none wherever the system places them; the JSON says
// which.
TEST(CompareProgram, WorkersOnTheGivenCpuOrLeftToTheSystem) {
    std::vector<int> allowed = cpus_allowed();
    ASSERT_FALSE(allowed.empty());
    std::string given = std::to_string(allowed.front());
    const struct {
        std::string cpu;
        nlohmann::json settings_cpu;
        const char* placement;
        std::string said;
    } cases[] = {
        {given, allowed.front(), "given", "workers run on CPU " + given + "\n"},
        {"none", nullptr, "system", "workers run wherever the system places them\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpu);
        TempDir dir;
        ProcessResult run =
            run_compare({"-r", "2", "-c", "floor", "--cpu", c.cpu, "-j", "f.json", "--no-chart"},
                        dir.path.string());
        ASSERT_EQ(exit_status(run), 0) << run.errors;
        EXPECT_TRUE(run.errors.starts_with(c.said)) << run.errors;
        nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
        EXPECT_EQ(doc["settings"]["cpu"], c.settings_cpu);
        EXPECT_EQ(doc["settings"]["cpu_placement"], c.placement);
        EXPECT_EQ(doc["settings"]["cpus_allowed"], cpu_list_text(allowed));
        ASSERT_EQ(doc["runs"].size(), 2u);
        for (const nlohmann::json& r : doc["runs"]) {
            if (c.cpu != "none") {
                EXPECT_EQ(r["cpu"], allowed.front());
            } else {
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), r["cpu"].get<int>()),
                          allowed.end());
            }
        }
    }
}

// Whatever a path holds, it is a file name and nothing else: gnuplot never sees it.
TEST(CompareProgram, HostilePathNamesAreOnlyNames) {
    if (!gnuplot_installed()) {
        GTEST_SKIP() << "gnuplot is not installed (tools/setup compare)";
    }
    const std::string names[] = {
        "x\n!touch PWNED\n",
        "carriage\rreturn\r!touch PWNED",
        "it's'; system('touch PWNED'); '",
        "double\"; system(\"touch PWNED\"); \"",
        "back\\slash\\",
        "back`touch PWNED`tick",
        "$(touch PWNED)",
        "semi;touch PWNED;",
        "@macro",
        "-dash",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        ProcessResult run =
            run_compare({"-r", "1", "-c", "floor", "-j", name + ".json", "-o", name + ".png"},
                        dir.path.string());
        EXPECT_EQ(exit_status(run), 0) << run.errors;
        // The floor has no memory samples: no memory chart; the latency chart beside the other.
        EXPECT_EQ(dir.entries(),
                  (std::set<std::string>{name + ".json", name + ".png", name + "-latency.png"}));
        EXPECT_TRUE(file_contents(dir.at(name + ".png")).starts_with(PNG_MAGIC));
        EXPECT_NO_THROW(nlohmann::json::parse(file_contents(dir.at(name + ".json"))));
    }
}

TEST(CompareProgram, ChartFormatFollowsTheExtensionInAnyCase) {
    if (!gnuplot_installed()) {
        GTEST_SKIP() << "gnuplot is not installed (tools/setup compare)";
    }
    TempDir dir;
    ProcessResult svg = run_compare({"-r", "1", "-c", "pool,floor", "-j", "f.json", "-o", "c.SVG"},
                                    dir.path.string());
    ASSERT_EQ(exit_status(svg), 0) << svg.errors;
    std::string chart = file_contents(dir.at("c.SVG"));
    EXPECT_NE(chart.find("<svg"), std::string::npos) << chart.substr(0, 200);
    EXPECT_NE(chart.find("realloc steady"), std::string::npos);
    ProcessResult png =
        run_compare({"-r", "1", "-c", "floor", "-j", "f.json", "-o", "c.Png"}, dir.path.string());
    ASSERT_EQ(exit_status(png), 0) << png.errors;
    EXPECT_TRUE(file_contents(dir.at("c.Png")).starts_with(PNG_MAGIC));
}

// The program needs no temporary directory: a missing one, or a trap planted in it under a
// name that the program could pick, changes nothing.
TEST(CompareProgram, TemporaryDirectoryIsNeverUsed) {
    if (!gnuplot_installed()) {
        GTEST_SKIP() << "gnuplot is not installed (tools/setup compare)";
    }
    TempDir dir;
    ProcessResult run = run_compare({"-r", "1", "-c", "floor", "-j", "f.json", "-o", "c.png"},
                                    dir.path.string(), {"TMPDIR=/nonexistent"});
    EXPECT_EQ(exit_status(run), 0) << run.errors;
    EXPECT_TRUE(file_contents(dir.at("c.png")).starts_with(PNG_MAGIC));

    fs::create_directory(dir.path / "tmp");
    fs::create_directory(dir.path / "victim");
    for (const char* file : {"costs.dat", "chart.gp", "c.png"}) {
        std::ofstream(dir.at("victim/") + file) << "precious\n";
    }
    Process program(compare_setup({"-r", "1", "-c", "floor", "-j", "f.json", "-o", "c.png"},
                                  dir.path.string(), {"TMPDIR=" + dir.at("tmp")}));
    fs::create_directory_symlink(
        dir.path / "victim", dir.path / "tmp" / ("zalo-compare-" + std::to_string(program.pid())));
    ProcessResult trapped = program.finish();
    EXPECT_EQ(exit_status(trapped), 0) << trapped.errors;
    for (const char* file : {"costs.dat", "chart.gp", "c.png"}) {
        EXPECT_EQ(file_contents(dir.at("victim/") + file), "precious\n") << file;
    }
}

// Outputs that cannot be written stop the program before its first run.
TEST(CompareProgram, OutputsAreCheckedBeforeAnythingIsMeasured) {
    TempDir dir;
    fs::create_directory(dir.path / "sub");
    std::ofstream(dir.at("old.png")) << "old\n";
    fs::create_symlink("old.png", dir.path / "link.png");
    fs::create_symlink("nowhere/f.json", dir.path / "dangling.json");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-j", "missing/f.json"}, 1, "cannot write missing/f.json: No such file or directory"},
        {{"-j", "sub"}, 1, "cannot write sub: Is a directory"},
        {{"-j", "dangling.json"}, 1, "a link to a file that does not exist"},
        {{"-o", "missing/c.png"}, 1, "cannot write missing/c.png: No such file or directory"},
        {{"-j", "x.png", "-o", "x.png"}, 2, "--json and --chart name the same file"},
        {{"-j", "sub/../x.png", "-o", "./x.png"}, 2, "--json and --chart name the same file"},
        {{"-j", "link.png", "-o", "old.png"}, 2, "--json and --chart name the same file"},
        // A name its directory cannot hold would only fail at the rename, after the run.
        {{"-j", std::string(300, 'n') + ".json"}, 1, ": File name too long"},
        {{"-o", "sub/" + std::string(256, 'n') + ".png"}, 1, ": File name too long"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-r", "1", "-c", "floor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult run = run_compare(args, dir.path.string());
        SCOPED_TRACE(c.message);
        EXPECT_EQ(exit_status(run), c.status) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("[1/1]"), std::string::npos) << "nothing is measured";
        EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(dir.entries(),
              (std::set<std::string>{"sub", "old.png", "link.png", "dangling.json"}));
    EXPECT_EQ(file_contents(dir.at("old.png")), "old\n");
}

// An output that is the program's own file, or the file behind one of its standard streams,
// is refused before anything is measured: a rename would replace it.
TEST(CompareProgram, OutputsThatAreTheProgramOrItsStreamsAreRefused) {
    TempDir dir;
    fs::copy_file(PROGRAM, dir.path / "zc");
    std::string program_bytes = file_contents(dir.at("zc"));
    std::ofstream(dir.at("in.txt")) << "input\n";
    const struct {
        std::string shell_prefix;
        std::vector<std::string> args;
        std::string message;
        std::string said_in;  // the file standard error goes to, or "" for the pipe
    } cases[] = {
        {"true", {"-j", "zc"}, "zc is this program's own file", ""},
        {"true", {"-j", "f.json", "-o", "./zc.png"}, "", ""},  // a name like it is fine
        {"exec 2>err.txt", {"-j", "/dev/stderr"}, "is where standard error goes", "err.txt"},
        {"exec 2>err.txt", {"-j", "err.txt"}, "is where standard error goes", "err.txt"},
        {"exec <in.txt", {"-j", "/dev/stdin"}, "is where standard input goes", ""},
        {"exec >out.txt", {"-j", "/dev/stdout"}, "is where standard output goes", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell_prefix + " " + c.args[1]);
        std::vector<std::string> args = {"-r", "1", "-c", "floor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.size() == 2) {
            args.emplace_back("--no-chart");
        }
        ProcessSetup setup = compare_setup(args, dir.path.string());
        setup.argv = {"sh", "-c", c.shell_prefix + "; exec \"$0\" \"$@\"", dir.at("zc")};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.executable = "/bin/sh";
        ProcessResult run = process_run(setup);
        std::string said = c.said_in.empty() ? run.errors : file_contents(dir.at(c.said_in));
        if (c.message.empty()) {
            EXPECT_NE(exit_status(run), 2) << said;
            continue;
        }
        EXPECT_EQ(exit_status(run), 2) << said;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_EQ(said.find("[1/1]"), std::string::npos) << "nothing is measured";
    }
    EXPECT_EQ(file_contents(dir.at("zc")), program_bytes) << "the program is left whole";
    EXPECT_EQ(file_contents(dir.at("in.txt")), "input\n");
}

// What gnuplot writes replaces a chart only when it is a whole chart of the asked format:
// nothing, something before the PNG's signature (a user's ~/.gnuplot printing), a PNG cut
// short or an SVG with more after it leave the existing chart as it was, and are named.
TEST(CompareProgram, ChartsThatAreNotWholeReplaceNothing) {
    const struct {
        const char* chart;
        std::string output;  // what the fake gnuplot writes, exiting 0
        const char* message;
    } cases[] = {
        {"c.png", "", "gnuplot wrote nothing"},
        {"c.png", "JUNK\\211PNG\\r\\n\\032\\nIHDR", "something other than a whole chart"},
        {"c.png", "\\211PNG\\r\\n\\032\\nIHDR half", "something other than a whole chart"},
        {"c.svg", "<svg></svg>trailing", "something other than a whole chart"},
        {"c.svg", "JUNK<svg></svg>", "something other than a whole chart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        fs::create_directory(dir.path / "bin");
        std::ofstream(dir.at("bin/gnuplot"))
            << "#!/bin/sh\n[ \"$2\" = --version ] && { echo gnuplot 5.4; exit 0; }\n"
               "cat >/dev/null; printf '"
            << c.output << "'; exit 0\n";
        fs::permissions(dir.path / "bin/gnuplot", fs::perms::owner_all);
        std::ofstream(dir.at(c.chart)) << "precious chart\n";
        ProcessResult run =
            run_compare({"-r", "1", "-c", "floor", "-j", "f.json", "-o", c.chart},
                        dir.path.string(), {"PATH=" + dir.at("bin") + ":" + getenv("PATH")});
        EXPECT_EQ(exit_status(run), 1) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_EQ(file_contents(dir.at(c.chart)), "precious chart\n");
        EXPECT_NO_THROW(nlohmann::json::parse(file_contents(dir.at("f.json"))));
    }
    if (!gnuplot_installed()) {
        GTEST_SKIP() << "gnuplot is not installed (tools/setup compare)";
    }
    // The real gnuplot reads no initialisation file of the user's.
    TempDir dir;
    std::ofstream(dir.at(".gnuplot")) << "set print \"-\"\nprint \"JUNK\"\n";
    std::ofstream(dir.at("gnuplotrc")) << "print \"JUNK\"\n";
    ProcessResult run =
        run_compare({"-r", "1", "-c", "floor", "-j", "f.json", "-o", "c.png"}, dir.path.string(),
                    {"HOME=" + dir.path.string(), "GNUPLOT_LIB=" + dir.path.string()});
    EXPECT_EQ(exit_status(run), 0) << run.errors;
    EXPECT_TRUE(file_contents(dir.at("c.png")).starts_with(PNG_MAGIC));
}

// A write that fails, here at the file size limit as on a full disk, leaves an existing file
// exactly as it was; the failure is named and the status says so. The limits: 1 KiB, which
// neither output fits, and 16 KiB, which the JSON fits and the chart does not.
TEST(CompareProgram, FailingWritesLeaveExistingFilesAsTheyWere) {
    bool chart = gnuplot_installed();
    const struct {
        const char* limit;
        bool json_fits;
    } cases[] = {{"ulimit -f 2", false}, {"ulimit -f 32", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        if (c.json_fits && !chart) {
            continue;
        }
        TempDir dir;
        std::ofstream(dir.at("f.json")) << "precious figures\n";
        std::ofstream(dir.at("c.png")) << "precious chart\n";
        // No other pass: the JSON of one floor run is then some 9 KiB, which 32 blocks hold.
        std::vector<std::string> args = {"-r", "1",      "-c",       "floor",
                                         "-j", "f.json", "--passes", "none"};
        if (chart) {
            args.insert(args.end(), {"-o", "c.png"});
        } else {
            args.push_back("--no-chart");
        }
        ProcessResult run = run_compare_after(c.limit, args, dir.path.string());
        EXPECT_EQ(exit_status(run), 1) << process_describe(run) << "\n" << run.errors;
        if (c.json_fits) {
            EXPECT_NO_THROW(nlohmann::json::parse(file_contents(dir.at("f.json"))));
        } else {
            EXPECT_NE(run.errors.find("cannot write f.json: File too large"), std::string::npos)
                << run.errors;
            EXPECT_EQ(file_contents(dir.at("f.json")), "precious figures\n");
        }
        if (chart) {
            EXPECT_NE(run.errors.find("cannot write c.png: File too large"), std::string::npos)
                << run.errors;
        }
        EXPECT_EQ(file_contents(dir.at("c.png")), "precious chart\n");
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"f.json", "c.png"}));
        EXPECT_NE(run.output.find("malloc   floor"), std::string::npos) << "the table still shows";
    }
}

// A chart that gnuplot fails to draw is named with gnuplot's own words; the JSON written
// before it stays whole, and an existing chart is left as it was.
TEST(CompareProgram, FailedChartLosesNothing) {
    TempDir dir;
    fs::create_directory(dir.path / "bin");
    std::ofstream(dir.at("bin/gnuplot"))
        << "#!/bin/sh\n[ \"$2\" = --version ] && { echo gnuplot 5.4; exit 0; }\n"
           "cat >/dev/null; printf 'PNG\\211 half a chart'; echo 'no font here' >&2; exit 1\n";
    fs::permissions(dir.path / "bin/gnuplot", fs::perms::owner_all);
    std::ofstream(dir.at("c.png")) << "precious chart\n";
    ProcessResult run =
        run_compare({"-r", "1", "-c", "floor", "-j", "f.json", "-o", "c.png"}, dir.path.string(),
                    {"PATH=" + dir.at("bin") + ":" + getenv("PATH")});
    EXPECT_EQ(exit_status(run), 1) << run.errors;
    EXPECT_NE(run.errors.find("gnuplot could not draw the chart (exit status 1): no font here"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(file_contents(dir.at("c.png")), "precious chart\n");
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    EXPECT_EQ(doc["runs"].size(), 1u);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"bin", "c.png", "f.json"}));
}

TEST(CompareProgram, EveryWriteIsCheckedStandardOutputIncluded) {
    TempDir dir;
    fs::create_symlink("/dev/full", dir.path / "full.png");
    const struct {
        std::string shell_prefix;
        std::vector<std::string> args;
        std::string message;
        bool needs_gnuplot;
    } cases[] = {
        {"exec >/dev/full",
         {"--no-chart", "-j", "/dev/null"},
         "cannot write standard output: No space left on device",
         false},
        {"exec >&-", {"--no-chart", "-j", "/dev/null"}, "standard output is closed", false},
        {"true",
         {"--no-chart", "-j", "/dev/full"},
         "cannot write /dev/full: No space left on device",
         false},
        {"true",
         {"-j", "/dev/null", "-o", "full.png", "--passes", "none"},  // a link to /dev/full
         "cannot write full.png: No space left on device",
         true},
        {"exec >/dev/full",
         {"--help"},
         "cannot write standard output: No space left on device",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.needs_gnuplot && !gnuplot_installed()) {
            continue;
        }
        std::vector<std::string> args = {"-r", "1", "-c", "floor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult run = run_compare_after(c.shell_prefix, args, dir.path.string());
        EXPECT_EQ(exit_status(run), 1) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    ProcessResult to_null =
        run_compare({"-r", "1", "-c", "floor", "-j", "/dev/null", "--no-chart"}, dir.path.string());
    EXPECT_EQ(exit_status(to_null), 0) << to_null.errors;
    EXPECT_TRUE(fs::is_character_file("/dev/null")) << "a device is written, never replaced";
    EXPECT_TRUE(fs::is_symlink(dir.path / "full.png"));
    EXPECT_EQ(dir.entries(), std::set<std::string>{"full.png"});
}

TEST(CompareProgram, OutputOverStandardOutputIsRefused) {
    TempDir dir;
    ProcessResult run =
        run_compare_after("exec >table.txt", {"-j", "table.txt", "--no-chart"}, dir.path.string());
    EXPECT_EQ(exit_status(run), 2) << run.errors;
    EXPECT_NE(run.errors.find("table.txt is where standard output goes"), std::string::npos)
        << run.errors;
}

TEST(CompareProgram, UsageErrorsAndHelp) {
    const std::vector<std::string> bad[] = {
        {"--repetitions", "0"}, {"-r", "+3"},         {"-r", " 3"},
        {"-r", "3x"},           {"-c", "pool,"},      {"-c", ",pool"},
        {"--frobnicate"},       {"-o", "chart.SVGZ"}, {"--json"},
        {"-r", "1", "-r", "2"}, {"--cpu", "99999"},   {"--cpu", "x"},
    };
    TempDir dir;
    for (const auto& args : bad) {
        std::vector<std::string> quick = {"-c", "floor", "--no-chart"};
        quick.insert(quick.begin(), args.begin(), args.end());
        if (args[0] == "-c" || args[0] == "-o") {
            quick = {"-r", "1", args[0], args[1]};  // a run, were the option accepted
        }
        ProcessResult run = run_compare(quick, dir.path.string());
        SCOPED_TRACE(args[0] + " [" + (args.size() > 1 ? args[1] : "") + "]");
        EXPECT_EQ(exit_status(run), 2);
        EXPECT_TRUE(run.errors.starts_with("zalo_compare: ")) << run.errors;
        EXPECT_NE(run.errors.find("Try 'zalo_compare --help'."), std::string::npos);
        EXPECT_EQ(run.output, "");
    }
    EXPECT_TRUE(dir.entries().empty()) << "nothing was measured, nothing written";
    ProcessResult help = run_compare({"--help"});
    EXPECT_EQ(exit_status(help), 0);
    EXPECT_NE(help.output.find("Usage: zalo_compare [OPTIONS]"), std::string::npos);
    EXPECT_NE(help.output.find("exit status:"), std::string::npos);
    EXPECT_EQ(help.errors, "");
}

// A wrong command line is said with its outside bytes escaped: an option's name or value
// never reaches the terminal as an escape sequence.
TEST(CompareProgram, UsageErrorsAreEscaped) {
    const std::vector<std::string> bad[] = {{"--fo\x1b[2Jo"}, {"-c", "po\x1b[2Jol"}};
    for (const auto& args : bad) {
        ProcessResult run = run_compare(args);
        EXPECT_EQ(exit_status(run), 2) << run.errors;
        EXPECT_EQ(run.errors.find('\x1b'), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("\\x1b[2J"), std::string::npos) << run.errors;
    }
}

}  // namespace
