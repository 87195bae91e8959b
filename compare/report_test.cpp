/*
 * Checks the text that reports are made of: the table for standard output, and the gnuplot data
 * and scripts of the comparison and sweep charts. The tests take hand-made runs, alter some of
 * them to be void or leave them out, pass them through summarise() and compare the resulting text
 * with literals; gnuplot is not started. A change in how summarise() takes medians or judges a run
 * void therefore shows up here too. Spacing, rounding and column order are part of what is
 * expected, so a new layout in the report needs new strings here.
 */
#include "compare/report.h"

#include <gtest/gtest.h>

#include "compare/figures_testing.h"

namespace {

// Each row checked whole: a column swapped (the ratios to the pool and to memory among them),
// a figure from the wrong test or a fill not in percent changes it.
TEST(Table, EveryColumnOfTheHandMadeFigures) {
    std::vector<Summary> s = summarise(hand_made_runs(), {}, hand_made_contenders());
    // The ratios follow from the medians in the same test: libc's cold 125.0 over the pool's 25.0
    // is 5.00x, and over memory's 8.0 it is 15.625, printed as 15.62x. The pool and memory rows
    // therefore show 1.00x against themselves.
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
        "jemalloc: not installed (Debian package libjemalloc2)\n";
    EXPECT_EQ(
        format_table(REPORT_WORKLOAD, s, {"jemalloc: not installed (Debian package libjemalloc2)"}),
        expected);

    // The heading names the workload the figures come from, and its steady rounds.
    Workload w = {256, 4094, 1000, 9, 3};
    // With no summaries and no notes the heading still has to be complete. The initialiser gives
    // the seed, 9, before the rounds, 3, while the heading prints them the other way round.
    std::string other = format_table(w, {}, {});
    EXPECT_TRUE(
        other.starts_with("workload: 256 slots, sizes 0 to 4094 bytes, 1000 operations "
                          "per phase, 3 rounds, seed 9\n"))
        << other;
    // Round 1 is the cold one, so 3 rounds leave 2-3 as the steady ones.
    EXPECT_NE(other.find("  rounds 2-3  "), std::string::npos) << other;
}

// Void figures and ratios to them carry a '*' that a line explains; the runs column says
// what was left out and what failed.
TEST(Table, VoidFiguresAndFailedRunsAreMarked) {
    std::vector<CompareRun> runs = hand_made_runs();
    // Refused requests make a run void for that test alone: libc's figures for realloc stay valid.
    runs[2].figures.tests[MALLOC].refusals = 4;  // libc, repetition 1
    for (CompareRun& run : runs) {
        if (run.figures.contender == "pool") {
            run.figures.tests[REALLOC].refusals = 1;  // every pool run of the realloc test
        }
    }
    std::vector<Summary> s =
        summarise(runs, {{4, "floor", "killed by signal 9 (Killed)"}}, hand_made_contenders());
    std::string table = format_table(REPORT_WORKLOAD, s, {});
    // Cuts one row out of the table, from its first words up to the newline. A missing row gives
    // an empty string, so the expectation fails with a readable message instead of substr()
    // throwing.
    auto row = [&](const std::string& start) {
        size_t at = table.find(start);
        return at == std::string::npos ? "" : table.substr(at, table.find('\n', at) - at);
    };
    // Without the void run, cold medians of 125 and 150 remain, and their middle is 137.5: 5.50x
    // the pool's 25.0 and 17.19x memory's 8.0. No '*' appears, because what is shown comes from
    // valid runs.
    EXPECT_EQ(row("malloc   libc"),
              "malloc   libc         137.5 (125.0-150.0)         78.0 (72.0-84.0)         5.50x    "
              "6.50x   17.19x   15.60x       17.5        --   97%  2, 1 void left out");
    EXPECT_TRUE(row("malloc   floor").ends_with("    --  3, 1 failed")) << row("malloc   floor");
    // With no valid run to fall back on, the void figures are shown after all and marked. The pool
    // is the base of its own ratio, and its ratios to memory have a void numerator, so all four
    // carry the mark.
    EXPECT_EQ(row("realloc  pool"),
              "realloc  pool          44.0 (40.0-48.0)           20.0 (16.0-24.0)         1.00x*   "
              "1.00x*   4.00x*   2.78x*      11.0     833.0   36%  3 void*");
    // The mark follows the figures that go into a ratio: 990 over the pool's void 44 is 22.50x*,
    // while 990 over memory's valid 11 is a plain 90.00x.
    EXPECT_NE(row("realloc  libc").find(" 22.50x*  65.00x*  90.00x  180.56x  "), std::string::npos)
        << "libc's ratios to memory are valid: " << row("realloc  libc");
    EXPECT_NE(row("malloc   pool").find("  1.00x    1.00x  "), std::string::npos)
        << "the malloc test's pool is valid";
    EXPECT_NE(table.find("\n* void: measured while the heap refused requests"), std::string::npos)
        << table;
    // The explaining line depends on there being something void, so a table of valid runs must not
    // have it.
    EXPECT_EQ(
        format_table(REPORT_WORKLOAD, summarise(hand_made_runs(), {}, hand_made_contenders()), {})
            .find("* void"),
        std::string::npos);
}

// A contender whose runs all failed keeps its row: the medians, and the ratios that would divide
// by them, become "--", and the last column still counts the failure.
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

// Each row holds a label and then three columns per contender, with the cold row of a test before
// its steady row. The position alone tells gnuplot whose figures they are.
TEST(Chart, DataInTheOrderOfTheContendersWithMedianMinAndMax) {
    std::vector<Summary> s = summarise(hand_made_runs(), {}, hand_made_contenders());
    EXPECT_EQ(chart_data(s, hand_made_contenders()),
              "\"malloc cold\" 25.000 20.000 30.000 8.000 7.000 9.000 125.000 100.000 150.000 "
              "3.000 2.500 3.500\n"
              "\"malloc steady\" 12.000 10.000 14.000 5.000 4.000 6.000 72.000 60.000 84.000 "
              "2.500 2.400 2.600\n"
              "\"realloc cold\" 44.000 40.000 48.000 11.000 10.000 12.000 990.000 880.000 "
              "1100.000 4.400 4.000 4.800\n"
              "\"realloc steady\" 20.000 16.000 24.000 7.200 6.400 8.000 1300.000 1200.000 "
              "1400.000 2.200 2.000 3.000\n");
    // The column order comes from the list passed here, not from the order in which the summaries
    // were made: floor now fills the first three columns. Memory and libc are not in the list, so
    // their summaries are skipped.
    std::vector<const Contender*> reordered = {find_contender("floor"), find_contender("pool")};
    EXPECT_TRUE(chart_data(s, reordered)
                    .starts_with("\"malloc cold\" 3.000 2.500 3.500 25.000 20.000 30.000\n\"malloc "
                                 "steady\" 2.500 "));
}

TEST(Chart, VoidFiguresAndMissingRunsDrawNoBar) {
    std::vector<CompareRun> runs = hand_made_runs();
    for (CompareRun& run : runs) {
        if (run.figures.contender == "pool") {
            // A total of drawn bytes that differs from the workload's makes a run void, just as
            // refusals do. The pool's malloc figures are untouched, so it keeps its bars there.
            run.figures.tests[REALLOC].drawn_bytes = 1;  // not what the workload draws
        }
    }
    std::vector<const Contender*> contenders = hand_made_contenders();
    contenders.push_back(find_contender("mimalloc"));  // no runs at all
    std::string data = chart_data(summarise(runs, {}, contenders), contenders);
    // The label gives the reason for a gap, "no runs" or "void". The doubled backslash leaves a
    // literal \n in the data, which gnuplot turns into a line break inside the quoted label.
    EXPECT_NE(data.find("\"malloc cold\\n(mimalloc no runs)\" 25.000 20.000 30.000 8.000 7.000 "
                        "9.000 125.000 100.000 150.000 3.000 2.500 3.500 NaN NaN NaN\n"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find("\"realloc steady\\n(pool void, mimalloc no runs)\" NaN NaN NaN 7.200 "
                        "6.400 8.000 1300.000 "),
              std::string::npos)
        << data;
    // mimalloc has no bar anywhere, and gnuplot would refuse to plot its columns: it is left
    // out of the plot, and the next contender's columns keep their place.
    std::vector<Summary> s = summarise(runs, {}, contenders);
    std::string script = chart_script(ChartFormat::PNG, s, contenders);
    // Column 1 is the label, so the contender at index i starts at column 2 + 3i: floor, at index
    // 3, has 11 to 13. Mimalloc would have had 14 to 16.
    EXPECT_TRUE(script.ends_with("$costs using 11:12:13 title 'floor'\n")) << script;
    // The closing quote in the pattern matters: it matches a plot title, whereas the bare name
    // does occur in the script, in the row labels.
    EXPECT_EQ(script.find("mimalloc'"), std::string::npos) << script;
    // One valid test is enough: the pool is void for realloc here, yet the summaries as a whole
    // still have something to draw.
    EXPECT_TRUE(has_valid_figures(s));
    EXPECT_FALSE(has_valid_figures(s, find_contender("mimalloc")));
    EXPECT_FALSE(has_valid_figures(summarise({}, {}, contenders)));
}

TEST(Chart, ScriptNamesNoFileAndPlotsEveryContender) {
    std::vector<const Contender*> contenders = hand_made_contenders();
    std::vector<Summary> s = summarise(hand_made_runs(), {}, contenders);
    std::string png = chart_script(ChartFormat::PNG, s, contenders);
    std::string svg = chart_script(ChartFormat::SVG, s, contenders);
    EXPECT_TRUE(png.starts_with("set terminal pngcairo "));
    EXPECT_TRUE(svg.starts_with("set terminal svg "));
    for (const std::string& script : {png, svg}) {
        EXPECT_EQ(script.find("set output"), std::string::npos)
            << "the chart goes to standard output";
        // The data sits in the script as a named block ended by EOD, exactly as chart_data()
        // returns it, including its last newline.
        EXPECT_NE(script.find("$costs << EOD\n" + chart_data(s, contenders) + "EOD\n"),
                  std::string::npos);
        EXPECT_TRUE(
            script.ends_with("plot $costs using 2:3:4:xtic(1) title 'pool', $costs using "
                             "5:6:7 title 'memory', $costs using 8:9:10 title 'libc', $costs "
                             "using 11:12:13 title 'floor'\n"))
            << script;
    }
}

// Only what follows the last dot of the file name counts, so a directory called "dir.svg" does not
// decide and "c.png.txt" is refused. The dot itself is required, which rules out "png", and ".svg"
// alone is enough.
TEST(Chart, FormatFromTheExtensionInAnyCase) {
    const struct {
        const char* path;
        std::optional<ChartFormat> format;
    } cases[] = {
        {"c.png", ChartFormat::PNG}, {"dir.svg/c.PNG", ChartFormat::PNG},
        {"c.Svg", ChartFormat::SVG}, {".svg", ChartFormat::SVG},
        {"c.gif", std::nullopt},     {"c.png.txt", std::nullopt},
        {"png", std::nullopt},       {"c.spng", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chart_format_of(c.path), c.format) << c.path;
    }
}

// A sweep's data: a block per test and contender, a line per point with the steady spread
// and the peak RSS; a point without valid figures is NaN, so that its line leaves it out.
TEST(SweepChart, ABlockPerTestAndContenderALinePerPoint) {
    std::vector<const Contender*> contenders = {find_contender("pool"), find_contender("libc")};
    std::vector<CompareRun> runs = hand_made_runs();
    std::vector<CompareRun> void_libc = runs;
    for (CompareRun& run : void_libc) {
        // Voids libc in the malloc test alone, so at the second point $t0c1 must turn to NaN while
        // $t1c1, its realloc block, keeps its figures.
        run.figures.tests[MALLOC].refusals = run.figures.contender == "libc" ? 1 : 0;
    }
    // The three points cover the three cases: all valid, one contender void in one test, and no
    // runs at all.
    std::vector<SweepPoint> points = {{64, summarise(runs, {}, contenders)},
                                      {256, summarise(void_libc, {}, contenders)},
                                      {1024, summarise({}, {}, contenders)}};
    std::string data = sweep_chart_data(points, contenders);
    // In a block's name, t is the index of the test and c that of the contender: $t0c1 is malloc
    // for libc. A point without figures keeps its line and its value.
    EXPECT_TRUE(
        data.starts_with("$t0c0 << EOD\n64 12.000 10.000 14.000 3.0\n"
                         "256 12.000 10.000 14.000 3.0\n1024 NaN NaN NaN NaN\nEOD\n"
                         "$t0c1 << EOD\n64 72.000 60.000 84.000 5.0\n"
                         "256 NaN NaN NaN NaN\n1024 NaN NaN NaN NaN\nEOD\n"
                         "$t1c0 << EOD\n64 20.000 16.000 24.000 11.0\n"))
        << data;
    EXPECT_TRUE(
        data.ends_with("$t1c1 << EOD\n64 1300.000 1200.000 1400.000 21.0\n"
                       "256 1300.000 1200.000 1400.000 21.0\n1024 NaN NaN NaN NaN\nEOD\n"))
        << data;

    std::string script = sweep_chart_script(ChartFormat::PNG, "slots", points, contenders);
    EXPECT_TRUE(script.starts_with("set terminal pngcairo "));
    EXPECT_EQ(script.find("set output"), std::string::npos) << "the chart goes to standard output";
    EXPECT_NE(script.find(data), std::string::npos);
    // Two tests, each with a panel for cost and one for peak RSS, make the 2 by 2 grid.
    EXPECT_NE(script.find("set multiplot layout 2,2 "), std::string::npos);
    // Columns 3 and 4 are the minimum and maximum, the edges of the band; column 5, used below, is
    // the peak RSS.
    EXPECT_NE(script.find("$t1c1 using 1:3:4 with filledcurves"), std::string::npos)
        << "the costs' bands";
    EXPECT_NE(script.find("$t1c1 using 1:5 with linespoints lc 2 pt 7 title 'libc'\n"),
              std::string::npos)
        << "the last panel: the realloc test's peak RSS";
    EXPECT_TRUE(script.ends_with("unset multiplot\n"));
    EXPECT_NE(script.find("set logscale x 2\n"), std::string::npos);
    EXPECT_EQ(script.find("no valid figures"), std::string::npos);

    // A largest size of 0 is drawn on a linear axis; a panel without a valid figure, here
    // the realloc test's, is said so and given axes of its own.
    for (SweepPoint& p : points) {
        // Turns the values 64, 256 and 1024 into 0, 192 and 960. A logarithmic axis has no place
        // for 0.
        p.value -= 64;
        p.summaries = summarise(runs, {}, contenders);
        for (Summary& summary : p.summaries) {
            // Marks the realloc summaries void at every point, so that panel has nothing left to
            // draw. Building a std::string makes this a comparison of text, even where the test's
            // name is a plain char pointer.
            summary.void_figures = summary.void_figures || summary.test == std::string("realloc");
        }
    }
    script = sweep_chart_script(ChartFormat::SVG, "max-size", points, contenders);
    EXPECT_EQ(script.find("set logscale x"), std::string::npos) << script;
    // The fixed ranges spare gnuplot from finding a scale in data that is all NaN. The x range
    // still comes from the sweep: 0 lies inside it, and 1920 is twice the largest value, 960.
    EXPECT_NE(script.find("set title 'realloc test'\nset label 1 'no valid figures' at graph "
                          "0.5,0.5 center\nplot [-1:1920][1:10] $t1c0 "),
              std::string::npos)
        << script;
    EXPECT_EQ(script.find("set title 'malloc test'\nset label"), std::string::npos);
}

}  // namespace
