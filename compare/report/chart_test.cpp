#include "compare/report/chart.h"

#include <gtest/gtest.h>

#include <set>

#include "compare/results/figures_testing.h"

namespace {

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
    std::vector<const Contender*> reordered = {find_contender("floor"), find_contender("pool")};
    EXPECT_TRUE(chart_data(s, reordered)
                    .starts_with("\"malloc cold\" 3.000 2.500 3.500 25.000 20.000 30.000\n\"malloc "
                                 "steady\" 2.500 "));
    // A trace's one test is the chart's one group, and no group of the generated workload's
    // is drawn empty beside it (gnuplot refuses a histogram without a valid point).
    std::vector<Summary> trace;
    for (Summary& one : s) {
        if (std::string_view(one.test) == "malloc") {
            one.test = "trace";
            trace.push_back(one);
        }
    }
    EXPECT_EQ(chart_data(trace, reordered),
              "\"trace cold\" 3.000 2.500 3.500 25.000 20.000 30.000\n"
              "\"trace steady\" 2.500 2.400 2.600 12.000 10.000 14.000\n");
    // A bar under a nanosecond lowers the axis to the power of ten below it, or it is not drawn.
    EXPECT_NE(chart_script(ChartFormat::PNG, trace, reordered).find("set yrange [1:*]\n"),
              std::string::npos);
    trace.back().steady.min = 0.07;
    EXPECT_NE(chart_script(ChartFormat::PNG, trace, reordered).find("set yrange [0.01:*]\n"),
              std::string::npos);
}

TEST(Chart, VoidFiguresAndMissingRunsDrawNoBar) {
    std::vector<CompareRun> runs = hand_made_runs();
    for (CompareRun& run : runs) {
        if (run.figures.contender == "pool") {
            run.figures.tests[REALLOC].drawn_bytes = 1;  // not what the workload draws
        }
    }
    std::vector<const Contender*> contenders = hand_made_contenders();
    contenders.push_back(find_contender("mimalloc"));  // no runs at all
    std::string data = chart_data(summarise(runs, {}, contenders), contenders);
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
    EXPECT_TRUE(script.ends_with("$costs using 11:12:13 lc 4 title 'floor'\n")) << script;
    EXPECT_EQ(script.find("mimalloc'"), std::string::npos) << script;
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
        EXPECT_NE(script.find("$costs << EOD\n" + chart_data(s, contenders) + "EOD\n"),
                  std::string::npos);
        EXPECT_TRUE(
            script.ends_with("plot $costs using 2:3:4:xtic(1) lc 1 title 'pool', $costs using "
                             "5:6:7 lc 2 title 'memory', $costs using 8:9:10 lc 3 title 'libc', "
                             "$costs using 11:12:13 lc 4 title 'floor'\n"))
            << script;
    }
}

// The colours of a chart's line types, in their order.
std::vector<std::string> line_colours(const std::string& script) {
    std::vector<std::string> colours;
    for (size_t at = script.find("set linetype "); at != std::string::npos;
         at = script.find("set linetype ", at + 1)) {
        size_t rgb = script.find("rgb '", at);
        if (rgb != std::string::npos && rgb < script.find('\n', at)) {
            colours.push_back(script.substr(rgb + 5, 7));
        }
    }
    return colours;
}

// A colour for each contender of the table and each heap added, none of them twice (gnuplot's
// own eight would give the ninth the first's), and a contender's colour is its own in every
// chart, whichever others run beside it.
TEST(Chart, EveryContenderHasAColourOfItsOwnInEveryChart) {
    std::vector<const Contender*> all;
    for (const Contender& c : CONTENDERS) {
        all.push_back(&c);
    }
    Result<const Contender*> added = add_preloaded_contender("mine", "/proc/self/exe");
    ASSERT_TRUE(added) << added.message();
    const Contender* mine = *added;
    all.push_back(mine);
    std::string script = chart_script(ChartFormat::PNG, {}, all);
    std::vector<std::string> colours = line_colours(script);
    ASSERT_EQ(colours.size(), all.size()) << script;
    EXPECT_EQ(std::set<std::string>(colours.begin(), colours.end()).size(), colours.size())
        << script;
    EXPECT_NE(script.find("set linetype cycle " + std::to_string(all.size()) + "\n"),
              std::string::npos);

    // The floor first, then jemalloc and the heap added: each in its colour of the full list.
    std::vector<const Contender*> some = {find_contender("floor"), find_contender("jemalloc"),
                                          mine};
    EXPECT_EQ(
        line_colours(chart_script(ChartFormat::PNG, {}, some)),
        (std::vector<std::string>{colours[std::size(CONTENDERS) - 1], colours[3], colours.back()}));
    EXPECT_EQ(line_colours(sweep_chart_script(ChartFormat::SVG, "slots", {}, some)),
              line_colours(chart_script(ChartFormat::PNG, {}, some)))
        << "the sweep's chart too";
}

// The memory chart gives the calls in a unit that suits the run, so that its ticks are whole
// or plain decimals (1.5, not a rounded "2M"); each contender keeps its place's colour where
// one before it has no samples.
TEST(Chart, MemoryOverTimeInMillionsOfCallsEachContenderInItsColour) {
    std::vector<const Contender*> contenders = hand_made_contenders();  // pool, memory, libc, floor
    PointResult point;
    for (const char* test : {"malloc", "realloc"}) {
        for (size_t k : {size_t{0}, size_t{2}}) {
            PagingSummary m;
            m.test = test;
            m.contender = contenders[k];
            m.samples = {{500000, 1 << 20, 1 << 19, 1 << 19}, {1500000, 3 << 20, 1 << 20, 1 << 20}};
            point.paging.push_back(m);
        }
    }
    std::string script = paging_chart_script(ChartFormat::SVG, point, contenders);
    EXPECT_NE(script.find("set xlabel 'heap operations (millions)'\n"), std::string::npos)
        << script;
    EXPECT_NE(script.find("set format x '%g'\n"), std::string::npos);
    EXPECT_NE(script.find("$m1c0 << EOD\n500000 1.000 0.500\n1500000 3.000 1.000\nEOD\n"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("$m1c2 using ($1/1e+06):2 with lines lw 2 lc 3 title 'libc', $m1c2 "
                          "using ($1/1e+06):3 with lines dt 2 lc 3 notitle"),
              std::string::npos)
        << script;
    for (PagingSummary& m : point.paging) {
        for (MemorySample& s : m.samples) {
            s.calls /= 1000;
        }
    }
    script = paging_chart_script(ChartFormat::SVG, point, contenders);
    EXPECT_NE(script.find("set xlabel 'heap operations (thousands)'\n"), std::string::npos);
    EXPECT_NE(script.find("$m0c0 using ($1/1000):2"), std::string::npos) << script;
}

// The latency chart of the figures worked out by hand (results/figures_testing.h): a panel for
// each of the test's two kinds with the most calls (malloc's 4 and free's 3, not realloc's 1),
// each contender's line the percentiles of its merged histogram on an axis of nines (x =
// -log10(1 - p/100)); a void summary draws no line.
TEST(Chart, LatencyPercentilesOfTheTwoBusiestKindsWorkedOutByHand) {
    std::vector<const Contender*> contenders = hand_made_contenders();  // pool, memory, libc, floor
    PointResult point;
    point.latency = summarise_latency(hand_latency_runs(), contenders, {"malloc", "realloc"});
    std::string script = latency_chart_script(ChartFormat::SVG, point, contenders);
    EXPECT_NE(script.find("set multiplot layout 1,2 "), std::string::npos) << script;
    EXPECT_NE(script.find("set title 'malloc test: malloc'\n"), std::string::npos);
    EXPECT_NE(script.find("set title 'malloc test: free'\n"), std::string::npos);
    EXPECT_EQ(script.find("realloc'"), std::string::npos) << "the third kind has no panel";
    auto block = [&](const std::string& name) {
        size_t start = script.find(name + " << EOD\n");
        size_t end = script.find("EOD\n", start + name.size() + 8);
        return start == std::string::npos ? std::string("missing")
                                          : script.substr(start, end - start);
    };
    std::string malloc_pool = block("$l0c0");
    for (const char* point_line :
         {"0.00000 20.000\n", "0.30103 40.000\n", "1.00000 80.000\n", "4.30103 80.000\n"}) {
        EXPECT_NE(malloc_pool.find(point_line), std::string::npos) << point_line << malloc_pool;
    }
    std::string free_pool = block("$l1c0");
    for (const char* point_line :
         {"0.00000 10.000\n", "0.30103 1202.000\n", "1.00000 120000.000\n"}) {
        EXPECT_NE(free_pool.find(point_line), std::string::npos) << point_line << free_pool;
    }
    EXPECT_EQ(script.find("title 'libc'"), std::string::npos) << "libc's figures are void: no line";
    EXPECT_NE(script.find("$l0c0 using 1:2 with linespoints pt 7 ps 0.5 lc 1 title 'pool'"),
              std::string::npos);
    point.latency.clear();
    EXPECT_EQ(latency_chart_script(ChartFormat::SVG, point, contenders), "")
        << "no chart without a latency pass";
}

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
        run.figures.tests[MALLOC].refusals = run.figures.contender == "libc" ? 1 : 0;
    }
    std::vector<SweepPoint> points = {{64, summarise(runs, {}, contenders)},
                                      {256, summarise(void_libc, {}, contenders)},
                                      {1024, summarise({}, {}, contenders)}};
    std::string data = sweep_chart_data(points, contenders);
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
    EXPECT_NE(script.find("set multiplot layout 2,2 "), std::string::npos);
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
        p.value -= 64;
        p.summaries = summarise(runs, {}, contenders);
        for (Summary& summary : p.summaries) {
            summary.void_figures = summary.void_figures || summary.test == std::string("realloc");
        }
    }
    script = sweep_chart_script(ChartFormat::SVG, "max-size", points, contenders);
    EXPECT_EQ(script.find("set logscale x"), std::string::npos) << script;
    EXPECT_NE(script.find("set title 'realloc test'\nset label 1 'no valid figures' at graph "
                          "0.5,0.5 center\nplot [-1:1920][1:10] $t1c0 "),
              std::string::npos)
        << script;
    EXPECT_EQ(script.find("set title 'malloc test'\nset label"), std::string::npos);
}

}  // namespace
