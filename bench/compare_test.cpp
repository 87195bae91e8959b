/*
 * Checks the comparison at two levels. The arithmetic, the quoting and the contender lookup are
 * called directly with small inputs whose answers can be worked out by hand. The program itself is
 * run as a child process and judged by its exit status, its output and the JSON file it leaves.
 * Those runs use one repetition and no chart, so they need no gnuplot, and their files carry the
 * process id in their names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bench/compare.h"
#include "testing/process_testing.h"

namespace {

const std::string PROGRAM = ZALO_COMPARE;

TEST(Spread, MedianMinAndMax) {
    // An even count averages the two middle values: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. In the
    // last case 100 moves the maximum but not the median.
    const struct {
        std::vector<double> values;
        double median, min, max;
    } cases[] = {
        {{5}, 5, 5, 5},
        {{3, 1, 2}, 2, 1, 3},
        {{4, 1, 3, 2}, 2.5, 1, 4},
        {{7, 7, 100, 7, 1}, 7, 1, 100},
    };
    for (const auto& c : cases) {
        Spread s = spread_of(c.values);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.max, c.max);
    }
}

// Builds a worker's result with both tests alike: the first round gets one time and the later
// rounds the other, so cold and steady costs can be set separately.
WorkerFigures figures(const char* name, uint64_t first_round_ns, uint64_t later_rounds_ns) {
    WorkerFigures w{name, "", {}, {}};
    for (TestFigures* t : {&w.malloc_test, &w.realloc_test}) {
        t->round_ns.fill(later_rounds_ns);
        t->round_ns[0] = first_round_ns;
        t->fill.fill(0.5);
        t->peak_rss_kb = 2048;
    }
    return w;
}

TEST(Summarise, PerOperationCostsAndRatiosToThePool) {
    // 400,000 operations a round: 4 ms is 10 ns an operation.
    std::vector<CompareRun> runs = {
        {1, figures("pool", 8'000'000, 4'000'000)},  {1, figures("libc", 40'000'000, 20'000'000)},
        {2, figures("pool", 12'000'000, 4'000'000)}, {2, figures("libc", 40'000'000, 40'000'000)},
        {3, figures("pool", 10'000'000, 8'000'000)}, {3, figures("libc", 40'000'000, 30'000'000)},
    };
    std::vector<Summary> s = summarise(runs, {"pool", "libc"});
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].test, "malloc");
    EXPECT_EQ(s[0].contender, "pool");
    // The pool's cold costs are 20, 30 and 25 ns in run order, so the median is 25.
    EXPECT_DOUBLE_EQ(s[0].cold.median, 25);
    EXPECT_DOUBLE_EQ(s[0].cold.min, 20);
    EXPECT_DOUBLE_EQ(s[0].cold.max, 30);
    EXPECT_DOUBLE_EQ(s[0].steady.median, 10);
    EXPECT_DOUBLE_EQ(s[0].steady.max, 20);
    // libc's steady costs are 50, 100 and 75 ns; the median 75 over the pool's 10 gives 7.5. Its
    // cold cost of 100 over the pool's 25 gives 4.
    EXPECT_DOUBLE_EQ(s[1].steady.median, 75);
    EXPECT_DOUBLE_EQ(s[1].steady_ratio, 7.5);
    EXPECT_DOUBLE_EQ(s[1].cold_ratio, 4);
    EXPECT_DOUBLE_EQ(s[0].steady_ratio, 1);
    EXPECT_EQ(s[2].test, "realloc");
    EXPECT_EQ(s[1].peak_rss_kb, 2048u);
    EXPECT_DOUBLE_EQ(s[1].fill, 0.5);
}

TEST(Chart, OutputPathCannotBecomeACommand) {
    EXPECT_EQ(gnuplot_quoted("plain.png"), "'plain.png'");
    EXPECT_EQ(gnuplot_quoted("it's\"; system('rm -rf x') #.png"),
              "'it''s\"; system(''rm -rf x'') #.png'");
    std::string script = chart_script("/tmp/d.dat", "a'b.svg", {"pool", "libc"});
    EXPECT_NE(script.find("set terminal svg"), std::string::npos);
    EXPECT_NE(script.find("set output 'a''b.svg'\n"), std::string::npos);
    // libc is index 1, so its columns start at 2 + 3 * 1 = 5.
    EXPECT_NE(script.find("using 5:6:7 title 'libc'"), std::string::npos);
}

// The real program, with tiny settings: one repetition of the contenders that need no
// preload (the sanitizer builds cannot take one).
TEST(CompareProgram, SmokeRunWritesTableAndJson) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("compare-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string json_path = dir / "figures.json";
    ProgramRun run = run_program({PROGRAM, "--repetitions", "1", "--contenders", "pool,libc,floor",
                                  "--json", json_path, "--no-chart"});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    // The spaces come from the table's padding: the test name fills 8 columns and one more space
    // follows.
    for (const char* row : {"malloc   pool", "malloc   libc", "malloc   floor", "realloc  pool",
                            "realloc  libc", "realloc  floor"}) {
        EXPECT_NE(run.output.find(row), std::string::npos) << row << "\n" << run.output;
    }
    nlohmann::json figures = nlohmann::json::parse(std::ifstream(json_path));
    EXPECT_EQ(figures["settings"]["iterations"], 400000);
    EXPECT_FALSE(figures["machine"]["cpu"].get<std::string>().empty());
    ASSERT_EQ(figures["runs"].size(), 3u);
    for (const auto& r : figures["runs"]) {
        // The worker seeds its generator with a fixed value, so these counts are exact and a
        // change to the draws or their order shows up here.
        if (r["contender"] == "pool") {
            // The pool sees exactly the report's workload: the same fresh memory.
            EXPECT_EQ(r["malloc"]["drawn_bytes"], 261'250'880u);
            EXPECT_EQ(r["realloc"]["drawn_bytes"], 873'439'040u);
        }
        for (const char* test : {"malloc", "realloc"}) {
            for (const auto& ns : r[test]["round_ns"]) {
                // elapsed_ns gives 0 when the counter reports no frequency, which this would
                // catch.
                EXPECT_GT(ns.get<uint64_t>(), 0u);
            }
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(Contenders, PathsOfInstalledLibrariesOnly) {
    // An empty path covers both a contender that needs no library and one whose file is not found;
    // main tells the two apart by the library field.
    EXPECT_FALSE(library_path(*find_contender("pool")));
    EXPECT_FALSE(library_path(*find_contender("libc")));
    EXPECT_FALSE(library_path(Contender{"nothing", "libzalo-no-such-allocator.so.1", "none"}));
    EXPECT_EQ(find_contender("dlmalloc"), nullptr);
}

#ifdef COMPARE_CAN_PRELOAD
// The preload must really swap the heap: the run fails if malloc came from elsewhere.
TEST(CompareProgram, PreloadedAllocatorServesTheCLibraryPhases) {
    const Contender& jemalloc = *find_contender("jemalloc");
    if (!library_path(jemalloc)) {
        GTEST_SKIP() << "jemalloc is not installed (tools/setup compare)";
    }
    std::string json_path =
        std::filesystem::temp_directory_path() / ("compare-preload-" + std::to_string(getpid()));
    ProgramRun run = run_program(
        {PROGRAM, "-r", "1", "-c", "jemalloc", "--json", json_path, "--no-chart"}, {}, true);
    ASSERT_TRUE(WIFEXITED(run.status));
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    nlohmann::json figures = nlohmann::json::parse(std::ifstream(json_path));
    // The directory differs between architectures, so just the end of the path is compared.
    EXPECT_TRUE(figures["runs"][0]["malloc_from"].get<std::string>().ends_with("libjemalloc.so.2"));
    EXPECT_NE(figures["contenders"][0]["version"], "unknown");
    std::filesystem::remove(json_path);
}
#endif

TEST(CompareProgram, BadOptionsAreRefused) {
    // In order: below the range, not a number, one bad name in a list, an unknown option, and a
    // missing value. parse_options refuses them all before any worker starts.
    const std::vector<std::string> bad[] = {
        {"--repetitions", "0"},
        {"--repetitions", "five"},
        {"--contenders", "pool,dlmalloc"},
        {"--frobnicate"},
        {"--json"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> command = {PROGRAM};
        command.insert(command.end(), args.begin(), args.end());
        ProgramRun run = run_program(command, {}, true);
        ASSERT_TRUE(WIFEXITED(run.status));
        // Status 2 is the one usage_error gives, while a failed run would give 1.
        EXPECT_EQ(WEXITSTATUS(run.status), 2) << args[0];
        EXPECT_NE(run.output.find("zalo_compare: "), std::string::npos) << run.output;
    }
    ProgramRun help = run_program({PROGRAM, "--help"});
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    EXPECT_TRUE(help.output.starts_with("usage: zalo_compare"));
}

}  // namespace
