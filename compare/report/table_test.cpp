#include "compare/report/table.h"

#include <gtest/gtest.h>

#include "compare/results/figures_testing.h"

namespace {

// "6.00x": a ratio as the statistics table prints it.
std::string format_ratio(double r) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", r);
    return text;
}

// Each row checked whole: a column swapped (the ratios to the pool and to memory among them),
// a figure from the wrong test or a fill not in percent changes it.
TEST(Table, EveryColumnOfTheHandMadeFigures) {
    std::vector<Summary> s = summarise(hand_made_runs(), {}, hand_made_contenders());
    std::string expected =
        "workload: 1024 slots, sizes 0 to 65534 bytes, 400000 operations per phase, 7 rounds, "
        "seed 0\n"
        "test     contender cold ns/op (min-max)       steady ns/op (min-max)        cold   "
        "steady     cold   steady   peak RSS     drawn  fill  runs\n"
        "                   round 1                    rounds 2-7                   /pool    "
        "/pool  /memory  /memory        MiB       MiB\n"
        "malloc   pool          25.0 (20.0-30.0)           12.0 (10.0-14.0)         1.00x    "
        "1.00x    3.12x    2.40x        3.0     249.1   75%  3\n"
        "malloc   memory         8.0 (7.0-9.0)              5.0 (4.0-6.0)           0.32x    "
        "0.42x    1.00x    1.00x        7.0        --   76%  3\n"
        "malloc   libc         125.0 (100.0-150.0)         72.0 (60.0-84.0)         5.00x    "
        "6.00x   15.62x   14.40x        5.0        --   95%  3\n"
        "malloc   floor          3.0 (2.5-3.5)              2.5 (2.4-2.6)           0.12x    "
        "0.21x    0.38x    0.50x        1.0        --    --  3\n"
        "realloc  pool          44.0 (40.0-48.0)           20.0 (16.0-24.0)         1.00x    "
        "1.00x    4.00x    2.78x       11.0     833.0   36%  3\n"
        "realloc  memory        11.0 (10.0-12.0)            7.2 (6.4-8.0)           0.25x    "
        "0.36x    1.00x    1.00x       14.0        --   37%  3\n"
        "realloc  libc         990.0 (880.0-1100.0)      1300.0 (1200.0-1400.0)    22.50x   "
        "65.00x   90.00x  180.56x       21.0        --   98%  3\n"
        "realloc  floor          4.4 (4.0-4.8)              2.2 (2.0-3.0)           0.10x    "
        "0.11x    0.40x    0.31x        1.0        --    --  3\n"
        "peak RSS: of the timing pass, whose blocks are never written (the paging pass's are)\n"
        "jemalloc: not installed (Debian package libjemalloc2)\n";
    EXPECT_EQ(
        format_table(REPORT_WORKLOAD, s, {"jemalloc: not installed (Debian package libjemalloc2)"}),
        expected);

    // The heading names the workload the figures come from, and its steady rounds.
    Workload w = {256, 4094, 1000, 9, 3};
    std::string other = format_table(w, {}, {});
    EXPECT_TRUE(
        other.starts_with("workload: 256 slots, sizes 0 to 4094 bytes, 1000 operations "
                          "per phase, 3 rounds, seed 9\n"))
        << other;
    EXPECT_NE(other.find("  rounds 2-3  "), std::string::npos) << other;
}

// Void figures and ratios to them carry a '*' that a line explains; the runs column says
// what was left out and what failed.
TEST(Table, VoidFiguresAndFailedRunsAreMarked) {
    std::vector<CompareRun> runs = hand_made_runs();
    runs[2].figures.tests[MALLOC].refusals = 4;  // libc, repetition 1
    for (CompareRun& run : runs) {
        if (run.figures.contender == "pool") {
            run.figures.tests[REALLOC].refusals = 1;  // every pool run of the realloc test
        }
    }
    std::vector<Summary> s =
        summarise(runs, {{4, "floor", "killed by signal 9 (Killed)"}}, hand_made_contenders());
    std::string table = format_table(REPORT_WORKLOAD, s, {});
    auto row = [&](const std::string& start) {
        size_t at = table.find(start);
        return at == std::string::npos ? "" : table.substr(at, table.find('\n', at) - at);
    };
    EXPECT_EQ(row("malloc   libc"),
              "malloc   libc         137.5 (125.0-150.0)         78.0 (72.0-84.0)         5.50x    "
              "6.50x   17.19x   15.60x       17.5        --   97%  2, 1 void left out");
    EXPECT_TRUE(row("malloc   floor").ends_with("    --  3, 1 failed")) << row("malloc   floor");
    EXPECT_EQ(row("realloc  pool"),
              "realloc  pool          44.0 (40.0-48.0)           20.0 (16.0-24.0)         1.00x*   "
              "1.00x*   4.00x*   2.78x*      11.0     833.0   36%  3 void*");
    EXPECT_NE(row("realloc  libc").find(" 22.50x*  65.00x*  90.00x  180.56x  "), std::string::npos)
        << "libc's ratios to memory are valid: " << row("realloc  libc");
    EXPECT_NE(row("malloc   pool").find("  1.00x    1.00x  "), std::string::npos)
        << "the malloc test's pool is valid";
    EXPECT_NE(table.find("\n* void: measured while the heap refused requests"), std::string::npos)
        << table;
    EXPECT_EQ(
        format_table(REPORT_WORKLOAD, summarise(hand_made_runs(), {}, hand_made_contenders()), {})
            .find("* void"),
        std::string::npos);
}

// The statistics: each row's median and quiet figure, its ratios with their intervals as the
// summary holds them, the contenders it cannot be told from, and its contention.
TEST(Table, StatisticsRowsFromTheSummaries) {
    std::vector<CompareRun> runs = hand_made_runs();
    for (CompareRun& r : runs) {
        r.contention = r.repetition == 3 && r.figures.contender == "memory"
                           ? ContentionLevel::HIGH
                           : ContentionLevel::QUIET;
    }
    std::vector<Summary> s = summarise(runs, {}, hand_made_contenders());
    std::string table = format_statistics(s);
    const Summary& libc = s[2];
    char pool_interval[64], memory_interval[64];
    std::snprintf(pool_interval, sizeof pool_interval, "%.2fx (%.2f-%.2f)", libc.to_pool.steady,
                  libc.to_pool.steady_interval->low, libc.to_pool.steady_interval->high);
    std::snprintf(memory_interval, sizeof memory_interval, "%.2fx (%.2f-%.2f)",
                  libc.to_memory.steady, libc.to_memory.steady_interval->low,
                  libc.to_memory.steady_interval->high);
    char row[256];
    std::snprintf(row, sizeof row,
                  "\nmalloc   libc           72.0      60.0  %-24s %-24s %-22s %s\n", pool_interval,
                  memory_interval, "", "3 quiet or unknown");
    EXPECT_NE(table.find(row), std::string::npos) << row << "\nin\n" << table;
    EXPECT_NE(table.find("\nmalloc   pool           12.0      10.0  1.00x "), std::string::npos)
        << table;
    EXPECT_NE(table.find("\nmalloc   memory          5.5       5.0 "), std::string::npos)
        << "memory from repetitions 1 and 2: 5 and 6\n"
        << table;
    EXPECT_NE(table.find("2 quiet, 1 busy set aside\n"), std::string::npos) << table;
}

// Explanations wrap at 88 columns, at blanks: a line of exactly 88 stays whole, one more
// breaks before its last word, and a "* " note's later lines hang under its text.
TEST(Table, ExplanationsWrapAtTheWidth) {
    std::string eighty_eight = std::string(80, 'a') + " bbbbbbb";  // 88 columns
    ASSERT_EQ(eighty_eight.size(), 88u);
    Table t;
    t.columns = {{"x", "", 1, false, 0}};
    t.explanations = {eighty_eight, eighty_eight + " c", "* " + eighty_eight};
    EXPECT_EQ(table_text(t), "x\n" + eighty_eight + "\n" + eighty_eight + "\nc\n" + "* " +
                                 std::string(80, 'a') + "\n  bbbbbbb\n");
}

// With one run each, a ratio has no interval to draw: it says so rather than showing the
// ratio as its own interval.
TEST(Table, ARatioOfOneRunSaysItHasOneValue) {
    std::vector<CompareRun> runs;
    for (const CompareRun& r : hand_made_runs()) {
        if (r.repetition == 1) {
            runs.push_back(r);
        }
    }
    std::vector<Summary> s = summarise(runs, {}, hand_made_contenders());
    Table t = statistics_table(s);
    ASSERT_EQ(t.rows.size(), 8u);
    EXPECT_EQ(t.rows[0][4], "1.00x") << "the pool's own";
    EXPECT_EQ(t.rows[2][4], format_ratio(s[2].to_pool.steady) + " (one value)");
    EXPECT_EQ(t.rows[2][5], format_ratio(s[2].to_memory.steady) + " (one value)");
}

TEST(Table, ContenderWithoutRuns) {
    std::vector<Summary> s =
        summarise({}, {{1, "pool", "exit status 1"}}, {find_contender("pool")});
    std::string table = format_table(REPORT_WORKLOAD, s, {});
    EXPECT_NE(table.find("\nmalloc   pool            --                         --      "
                         "                  --       --       --       --         --        --    "
                         "--  0, 1 failed\n"),
              std::string::npos)
        << table;
}

// The paging pass's table from the summaries worked out by hand (results/figures_testing.h):
// memory in MiB to a tenth, the ratio with its x, faults and switches per thousand operations;
// a row of void figures marked, and the mark explained.
TEST(Table, PagingRowsFromTheSummaries) {
    std::vector<PagingSummary> summaries =
        summarise_paging(hand_paging_runs(), hand_made_contenders(), {"malloc", "realloc"});
    Table t = paging_table(summaries);
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"malloc", "pool", "20.0", "8.0", "2.00x", "19.0",
                                                   "4.00", "0.00", "1.00", "3"}));
    EXPECT_EQ(t.rows[1], (std::vector<std::string>{"malloc", "libc", "14.0", "4.0", "3.50x", "2.0",
                                                   "1.00", "0.00", "1.00", "2"}));
    EXPECT_EQ(t.rows[2][4], "2.50x");
    EXPECT_EQ(t.rows[3][1], "libc*");
    ASSERT_EQ(t.explanations.size(), 2u);
    EXPECT_TRUE(
        t.explanations[1].starts_with("*: void, every run of the pass measured while "
                                      "the heap refused requests"))
        << t.explanations[1];
    EXPECT_EQ(paging_table({summaries[0]}).explanations.size(), 1u)
        << "no mark to explain without void figures";
}

// Where the paging pass ran, the timing table's memory column is that pass's peak, said so:
// the timing pass never writes its blocks. A contender without paging figures (memory makes no
// paging pass) shows none there, not its timing pass's; a void paging summary is marked.
TEST(Table, TheMemoryColumnIsThePagingPassesWhereItRan) {
    std::vector<CompareRun> runs = hand_paging_runs();
    std::vector<Summary> s = summarise(runs, {}, hand_made_contenders());
    std::vector<PagingSummary> paging =
        summarise_paging(runs, hand_made_contenders(), {"malloc", "realloc"});
    Table t = timing_table(REPORT_WORKLOAD, s, {}, paging);
    ASSERT_EQ(t.rows.size(), 8u);
    ASSERT_EQ(t.columns[8].title, "peak RSS");
    EXPECT_EQ(t.columns[8].subtitle, "paged MiB");
    const char* const expected[] = {"20.0", "--", "14.0", "--", "6.0", "--", "7.0*", "--"};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(t.rows[i][8], expected[i]) << t.rows[i][0] << " " << t.rows[i][1];
    }
    ASSERT_FALSE(t.explanations.empty());
    EXPECT_TRUE(t.explanations[0].starts_with("peak RSS, paged: of the paging pass"))
        << t.explanations[0];
    EXPECT_TRUE(t.explanations.back().starts_with("* void")) << "libc's realloc paging is void";

    // Without the pass, the timing pass's peak, said so.
    Table unpaged = timing_table(REPORT_WORKLOAD, s, {});
    EXPECT_EQ(unpaged.columns[8].subtitle, "MiB");
    EXPECT_EQ(unpaged.rows[0][8], "3.0");
    EXPECT_TRUE(unpaged.explanations[0].starts_with("peak RSS: of the timing pass"));
}

// The latency pass's table from the summaries worked out by hand: a row per kind of call, each
// statistic in nanoseconds to three figures, the calls above each threshold, the switches.
TEST(Table, LatencyRowsFromTheSummaries) {
    // Each percentile where it has 10 calls beyond it, and not below.
    const struct {
        double percent;
        uint64_t shown_from;
    } needs[] = {{50, 20}, {90, 100}, {99, 1000}, {99.9, 10000}, {99.99, 100000}};
    for (const auto& n : needs) {
        LatencyStatistic p{LatencyStatistic::Of::PERCENTILE, n.percent, "", 0, ""};
        EXPECT_TRUE(latency_statistic_shown(p, n.shown_from)) << n.percent;
        EXPECT_FALSE(latency_statistic_shown(p, n.shown_from - 1)) << n.percent;
    }
    EXPECT_TRUE(latency_statistic_shown(LATENCY_STATISTICS[0], 1)) << "the mean";
    Table t = latency_table(
        summarise_latency(hand_latency_runs(), hand_made_contenders(), {"malloc", "realloc"}));
    EXPECT_EQ(t.heading,
              "latency pass: each heap call timed on its own (tsc, its own cost taken off), ns, "
              "the runs together");
    std::vector<std::string> titles;
    for (const TableColumn& c : t.columns) {
        titles.push_back(c.title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"test", "contender", "call", "calls", "mean", "p50",
                                                "p90", "p99", "p99.9", "p99.99", "max", ">1 us",
                                                ">100 us", "switches/1000"}));
    ASSERT_EQ(t.rows.size(), 4u);
    // A handful of calls: the mean and the maximum, no percentile (10 calls must lie beyond).
    EXPECT_EQ(t.rows[0],
              (std::vector<std::string>{"malloc", "pool", "malloc", "4", "50.0", "--", "--", "--",
                                        "--", "--", "80.0", "0", "0", "4.00"}));
    EXPECT_EQ(t.rows[1],
              (std::vector<std::string>{"malloc", "pool", "free", "3", "40403", "--", "--", "--",
                                        "--", "--", "120000", "2", "1", "4.00"}));
    EXPECT_EQ(t.rows[2][2], "realloc");
    EXPECT_EQ(t.rows[2][4], "14.0");
    EXPECT_EQ(t.rows[3][1], "libc*");
    EXPECT_EQ(t.rows[3][4], "200");
    ASSERT_EQ(t.explanations.size(), 2u) << "the void mark explained";
}

}  // namespace
