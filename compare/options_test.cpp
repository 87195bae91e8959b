/*
 * Checks how command-line arguments become options, or a refusal that says what is wrong. Each
 * test hands parse_options a list of arguments and a fixed set of usable CPUs, then looks at the
 * outcome, the filled options or the text. Mostly this is done over a table of cases, where a row
 * holds the arguments and what must come of them. Some accepted options are followed further, into
 * comparison_points, until_sure_of and settings_json, so those are held to the same rows. A heap
 * named with --preload stays known to find_contender after the parse that brought it in, so that
 * lookup is state which outlives a single parse.
 */
#include "compare/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bench/workload.h"

namespace {

using Outcome = ParsedOptions::Outcome;

// The gap between 3 and 8 matters to the cases: the range 3-8 has to fail on 4, and messages have
// to show the set as 0-3,8.
const std::vector<int> CPUS = {0, 1, 2, 3, 8};  // the CPUs the process may use

// Joins the names in list order, with a comma before each but the first, so one string comparison
// checks both which contenders were chosen and their order. An empty list gives an empty string.
std::string names(const std::vector<const Contender*>& list) {
    std::string text;
    for (const Contender* c : list) {
        // The separator is made a std::string first because it and the name are both C strings,
        // and adding two pointers does not compile.
        text += std::string(text.empty() ? "" : ",") + c->name;
    }
    return text;
}

// "[-r][3]": the arguments as a test's message shows them.
std::string bracketed(const std::vector<std::string>& args) {
    // The brackets keep an empty argument and stray spaces visible: {"-r", ""} shows as [-r][] and
    // {"-r", " 3"} as [-r][ 3].
    std::string text;
    for (const std::string& a : args) {
        text += "[" + a + "]";
    }
    return text;
}

// The expected defaults are spelled out here as values, not taken from the constants in options.h,
// so a change to DEFAULT_REPETITIONS or DEFAULT_JSON fails this test until it is changed too. The
// table after them takes the options in their short, long and --name=value forms.
TEST(Options, DefaultsAndEveryOption) {
    ParsedOptions p = parse_options({}, CPUS);
    // The test stops here when the parse fails, since the options mean nothing then; the parser's
    // own message is shown as the reason.
    ASSERT_EQ(p.outcome, Outcome::RUN) << p.text;
    EXPECT_EQ(p.options.repetitions, 5);
    // This is the default set in its default order, so a contender added, dropped or moved there
    // has to be changed here as well.
    EXPECT_EQ(names(p.options.contenders),
              "pool,memory,libc,jemalloc,tcmalloc,mimalloc,tcmalloc-full,scudo,tbbmalloc,floor");
    EXPECT_EQ(p.options.json_path, "zalo-compare.json");
    EXPECT_EQ(p.options.chart_path, "zalo-compare.png");
    EXPECT_EQ(p.options.placement, CpuPlacement::LEAST_BUSY);
    EXPECT_EQ(p.options.workload, REPORT_WORKLOAD);
    EXPECT_FALSE(p.options.sweep);
    // Without a sweep the comparison has exactly one point, the workload itself.
    EXPECT_EQ(comparison_points(p.options), std::vector<ComparedWorkload>{REPORT_WORKLOAD});

    // A null contenders or json means that the row does not check that option, while repetitions
    // and the chart are checked in every row, so rows without -r expect 5. The chart's format
    // follows the path's ending in either case, and the path itself stays as typed: c.SVG gives
    // SVG and is still c.SVG.
    const struct {
        std::vector<std::string> args;
        int repetitions;
        const char* contenders;
        const char* json;
        std::optional<std::string> chart;
        ChartFormat format;
    } cases[] = {
        {{"-r", "3"}, 3, nullptr, nullptr, DEFAULT_CHART, ChartFormat::PNG},
        {{"--repetitions=1000"}, 1000, nullptr, nullptr, DEFAULT_CHART, ChartFormat::PNG},
        {{"-r", "007"}, 7, nullptr, nullptr, DEFAULT_CHART, ChartFormat::PNG},
        {{"-c", "floor,pool"}, 5, "floor,pool", nullptr, DEFAULT_CHART, ChartFormat::PNG},
        {{"--contenders", "libc"}, 5, "libc", nullptr, DEFAULT_CHART, ChartFormat::PNG},
        {{"-j", "out/f.json", "-o", "c.SVG"}, 5, nullptr, "out/f.json", "c.SVG", ChartFormat::SVG},
        {{"--chart", "x.Png"}, 5, nullptr, nullptr, "x.Png", ChartFormat::PNG},
        {{"--chart", "x.svg"}, 5, nullptr, nullptr, "x.svg", ChartFormat::SVG},
        {{"--no-chart"}, 5, nullptr, nullptr, std::nullopt, ChartFormat::PNG},
        {{"--json", "-c"}, 5, nullptr, "-c", DEFAULT_CHART, ChartFormat::PNG},  // a value, as
                                                                                // getopt
    };
    for (const auto& c : cases) {
        ParsedOptions q = parse_options(c.args, CPUS);
        // Rows such as --no-chart have a single argument, so the second is read only when there is
        // one.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ASSERT_EQ(q.outcome, Outcome::RUN) << q.text;
        EXPECT_EQ(q.options.repetitions, c.repetitions);
        if (c.contenders != nullptr) {
            EXPECT_EQ(names(q.options.contenders), c.contenders);
        }
        if (c.json != nullptr) {
            EXPECT_EQ(q.options.json_path, c.json);
        }
        EXPECT_EQ(q.options.chart_path, c.chart);
        // With --no-chart there is no file for a format to apply to, so the format is left
        // unchecked.
        if (c.chart) {
            EXPECT_EQ(q.options.chart_format, c.format);
        }
    }
}

// The workload's parameters, each on its own or as the swept one; the points of a sweep are
// the workload with the swept parameter at each value.
TEST(Options, WorkloadAndSweep) {
    // A Workload's values stand in the order slots, largest size, iterations, seed, rounds, as the
    // first row shows: 64, 256, 1000, UINT32_MAX, 2. What a row does not give keeps the report's
    // value. A sweep leaves the base workload alone: with slots=64,1024,32768 the workload still
    // has 1024 slots, and only the points carry 64, 1024 and 32768. The row of 100000000
    // iterations and 10 rounds sits exactly on the limit of 1000000000 operations.
    const struct {
        std::vector<std::string> args;
        Workload workload;
        std::vector<Workload> points;
    } cases[] = {
        {{"--slots", "64", "--max-size", "256", "--iterations", "1000", "--seed", "4294967295",
          "--rounds", "2"},
         {64, 256, 1000, UINT32_MAX, 2},
         {{64, 256, 1000, UINT32_MAX, 2}}},
        {{"--slots=1", "--max-size=0"}, {1, 0, ITERATIONS, 0, ROUNDS}, {{1, 0, ITERATIONS, 0, 7}}},
        {{"--slots", "32768", "--max-size", "65534", "--iterations", "100000000", "--rounds", "10"},
         {32768, 65534, 100'000'000, 0, 10},
         {{32768, 65534, 100'000'000, 0, 10}}},
        {{"--rounds", "1000", "--seed", "000000000000042"},
         {1024, 65534, ITERATIONS, 42, 1000},
         {{1024, 65534, ITERATIONS, 42, 1000}}},
        {{"--sweep", "slots=64,1024,32768", "--max-size", "100"},
         {1024, 100, ITERATIONS, 0, 7},
         {{64, 100, ITERATIONS, 0, 7},
          {1024, 100, ITERATIONS, 0, 7},
          {32768, 100, ITERATIONS, 0, 7}}},
        {{"--seed", "3", "--sweep=max-size=0,16,65534"},
         {1024, 65534, ITERATIONS, 3, 7},
         {{1024, 0, ITERATIONS, 3, 7},
          {1024, 16, ITERATIONS, 3, 7},
          {1024, 65534, ITERATIONS, 3, 7}}},
        {{"--sweep", "slots=8"}, REPORT_WORKLOAD, {{8, 65534, ITERATIONS, 0, 7}}},
    };
    // As many values as a sweep may have: 32, the largest size from 0 to 62.
    std::string values;
    // Each value is twice its index because the largest size must be even, and a sweep's values
    // must ascend: the text becomes 0,2,4 and so on up to 62.
    for (uint32_t v = 0; v < MAX_SWEEP_POINTS; ++v) {
        values += (v == 0 ? "" : ",") + std::to_string(2 * v);
    }
    ParsedOptions most = parse_options({"--sweep", "max-size=" + values}, CPUS);
    ASSERT_EQ(most.outcome, Outcome::RUN) << most.text;
    // The size is asserted before back() is called, as back() on an empty vector is undefined.
    ASSERT_EQ(comparison_points(most.options).size(), MAX_SWEEP_POINTS);
    EXPECT_EQ(comparison_points(most.options).back().generated.max_size, 62u);
    for (const auto& c : cases) {
        std::string shown = bracketed(c.args);
        ParsedOptions p = parse_options(c.args, CPUS);
        ASSERT_EQ(p.outcome, Outcome::RUN) << shown << ": " << p.text;
        // This compares the base workload, which holds the report's value for a swept parameter;
        // the swept values show up only in the points below.
        EXPECT_EQ(p.options.workload, c.workload) << shown;
        EXPECT_EQ(comparison_points(p.options),
                  std::vector<ComparedWorkload>(c.points.begin(), c.points.end()))
            << shown;
    }
}

// A CPU that the process may use, CPU 0 included when asked for; or none.
TEST(Options, CpuGivenOrLeftToTheSystem) {
    // Lists and ranges come out as single CPUs in ascending order, each kept once: 8,1-3,2 expands
    // to 8, 1, 2, 3, 2 and ends as 1, 2, 3, 8. Leading zeros do not make a number octal, as 008 is
    // CPU 8. The cpus are filled only for GIVEN; with none, or without --cpu, the list stays
    // empty.
    const struct {
        std::vector<std::string> args;
        CpuPlacement placement;
        std::vector<int> cpus;
    } cases[] = {
        {{"--cpu", "3"}, CpuPlacement::GIVEN, {3}},
        {{"--cpu", "0"}, CpuPlacement::GIVEN, {0}},
        {{"--cpu=8"}, CpuPlacement::GIVEN, {8}},
        {{"--cpu", "008"}, CpuPlacement::GIVEN, {8}},
        {{"--cpu", "3,8"}, CpuPlacement::GIVEN, {3, 8}},
        {{"--cpu", "8,1-3,2"}, CpuPlacement::GIVEN, {1, 2, 3, 8}},
        {{"--cpu", "0-3"}, CpuPlacement::GIVEN, {0, 1, 2, 3}},
        {{"--cpu", "none"}, CpuPlacement::SYSTEM, {}},
        {{"-r", "2"}, CpuPlacement::LEAST_BUSY, {}},
    };
    for (const auto& c : cases) {
        ParsedOptions p = parse_options(c.args, CPUS);
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ASSERT_EQ(p.outcome, Outcome::RUN) << p.text;
        EXPECT_EQ(p.options.placement, c.placement);
        EXPECT_EQ(p.options.cpus, c.cpus);
    }
    // With an empty set of usable CPUs even CPU 0 is refused, and the message says "unknown" where
    // it would otherwise list the set.
    ParsedOptions unknown = parse_options({"--cpu", "0"}, {});
    EXPECT_EQ(unknown.outcome, Outcome::USAGE_ERROR);
    EXPECT_EQ(unknown.text, "--cpu: 0 is not one of the CPUs this process may use (unknown)");
}

// A row's message is a fragment that may stand anywhere in the text, so it pins only the words it
// holds. Rows that give just an option's name ask no more than that the refusal mentions that
// option.
TEST(Options, UsageErrorsSayWhatIsWrong) {
    // Several rows sit one step past a limit: 1001 repetitions, 33 sweep values (0 to 64 in steps
    // of 2), and 100000000 iterations times 11 rounds, which is 1100000000 operations although
    // each number alone is in range. Others are too big for the type they end in: 4294967296 is 2
    // to the 32nd, which would become 0 if cut to 32 bits, and the message must show it as typed.
    // A CPU range is reported by its first unusable CPU, so 3-8 passes 3 and names 4.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-r", "0"}, "not from 1 to 1000"},
        {{"-r", "1001"}, "not from 1 to 1000"},
        {{"-r", "99999999999999999999"}, "not from 1 to 1000"},
        {{"-r", "+3"}, "not a whole number in decimal digits"},
        {{"-r", " 3"}, "not a whole number in decimal digits"},
        {{"-r", "3 "}, "not a whole number in decimal digits"},
        {{"-r", "3x"}, "not a whole number in decimal digits"},
        {{"-r", "0x10"}, "not a whole number in decimal digits"},
        {{"-r", "-3"}, "not a whole number in decimal digits"},
        {{"-r", "1e3"}, "not a whole number in decimal digits"},
        {{"-r", ""}, "not a whole number in decimal digits"},
        {{"-r", "five"}, "not a whole number in decimal digits"},
        {{"-r", "3", "-r", "4"}, "--repetitions"},
        {{"-c", "pool,"}, "an empty contender"},
        {{"-c", ",pool"}, "an empty contender"},
        {{"-c", "pool,,libc"}, "an empty contender"},
        {{"-c", ""}, "an empty contender"},
        {{"-c", "pool,dlmalloc"}, "unknown contender 'dlmalloc'"},
        {{"-c", "Pool"}, "unknown contender 'Pool'"},
        {{"-c", "pool,libc,pool"}, "contender 'pool' named twice"},
        {{"-c", "pool", "-c", "libc"}, "--contenders"},
        {{"-o", "chart.gif"}, "does not end in .png or .svg"},
        {{"-o", "chart"}, "does not end in .png or .svg"},
        {{"-o", "png"}, "does not end in .png or .svg"},
        {{"-o", "a.png", "--no-chart"}, "exclude each other"},
        {{"--no-chart", "--chart", "a.png"}, "exclude each other"},
        {{"--no-chart", "--no-chart"}, "--no-chart"},
        {{"-j", ""}, "the path is empty"},
        {{"-j", "a", "-j", "b"}, "--json"},
        {{"--json"}, "--json"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"extra"}, "extra"},
        {{"--worker", "pool"}, "--worker"},  // only as the program's sole arguments
        {{"--cpu", "4"}, "--cpu: 4 is not one of the CPUs this process may use (0-3,8)"},
        {{"--cpu", "15"}, "--cpu: 15 is not one of the CPUs"},
        {{"--cpu", "99999999999"}, "--cpu: 99999999999 is not one of the CPUs"},
        {{"--cpu", "-1"}, "--cpu: '-1' is neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", ""}, "--cpu: '' is neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", "3,"}, "neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", "3,,8"}, "neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", "3-1"}, "neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", "2-"}, "neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", "3-8"}, "--cpu: 4 is not one of the CPUs this process may use (0-3,8)"},
        {{"--cpu", "3,9"}, "--cpu: 9 is not one of the CPUs this process may use (0-3,8)"},
        {{"--cpu", " 3"}, "neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", "0x3"}, "neither a CPU number, a list of them, nor 'none'"},
        {{"--cpu", "None"}, "neither a CPU number, a list of them, nor 'none'"},
        {{"--replay-threads", "recorded"}, "--replay-threads goes with --trace"},
        {{"--trace", "t", "--replay-threads", "all"},
         "--replay-threads: 'all' is neither recorded nor one"},
        {{"--cpu", "3", "--cpu", "8"}, "--cpu"},
        {{"--cpu"}, "--cpu"},
        {{"--slots", "1000"}, "--slots: the slots must be a power of two from 1 to 32768"},
        {{"--slots", "0"}, "--slots: the slots must be a power of two"},
        {{"--slots", "65536"}, "--slots: the slots must be a power of two"},
        {{"--slots", "4294967296"},
         "--slots: the slots must be a power of two from 1 to 32768, not 4294967296"},
        {{"--slots", "0x40"}, "not a whole number in decimal digits"},
        {{"--slots", "-64"}, "not a whole number in decimal digits"},
        {{"--max-size", "65535"}, "--max-size: the largest size must be even, from 0 to 65534"},
        {{"--max-size", "65536"}, "--max-size: the largest size must be even"},
        {{"--max-size", "99999999999"},
         "--max-size: the largest size must be even, from 0 to 65534, not 99999999999"},
        {{"--iterations", "0"}, "--iterations: the iterations must be from 1 to 100000000"},
        {{"--iterations", "100000001"}, "--iterations: the iterations must be from 1"},
        {{"--rounds", "1"}, "--rounds: the rounds must be from 2 to 1000"},
        {{"--rounds", "1001"}, "--rounds: the rounds must be from 2 to 1000"},
        {{"--seed", "4294967296"}, "--seed: the seed must be from 0 to 4294967295, not 4294967296"},
        {{"--iterations", "100000000", "--rounds", "11"},
         "--rounds: the iterations times the rounds must be at most 1000000000 operations"},
        {{"--sweep", "slots=64,99999999999"},
         "--sweep: the slots must be a power of two from 1 to 32768, not 99999999999"},
        {{"--seed", "1", "--seed", "2"}, "--seed"},
        {{"--sweep", "slots"}, "--sweep: 'slots' gives no values"},
        {{"--sweep", "slots="}, "--sweep: '' is not a whole number"},
        {{"--sweep", "slots=64,"}, "--sweep: '' is not a whole number"},
        {{"--sweep", "slots=,64"}, "--sweep: '' is not a whole number"},
        {{"--sweep", "slots=64, 128"}, "--sweep: ' 128' is not a whole number"},
        {{"--sweep", "slots=64,100"}, "--sweep: the slots must be a power of two"},
        {{"--sweep", "slots=256,64"},
         "--sweep: the values must ascend, each given once: 64 after 256"},
        {{"--sweep", "slots=64,64"}, "the values must ascend, each given once: 64 after 64"},
        {{"--sweep", "max-size=3"}, "--sweep: the largest size must be even"},
        {{"--sweep", "iterations=5,6"},
         "--sweep: 'iterations=5,6' does not start with slots= or max-size="},
        {{"--sweep", "Slots=64"}, "does not start with slots= or max-size="},
        {{"--sweep", "slots=1,2,4,8,16,32,64,128,256,512,1024,2048,4096,8192,16384,32768",
          "--sweep", "max-size=2"},
         "--sweep"},
        {{"--sweep",
          "max-size=0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30,32,34,36,38,40,42,44,"
          "46,48,50,52,54,56,58,60,62,64"},
         "--sweep: at most 32 values"},
        {{"--sweep", "slots=64,128", "--slots", "64"},
         "--sweep slots and --slots exclude each other"},
        {{"--max-size", "64", "--sweep", "max-size=16"},
         "--sweep max-size and --max-size exclude each other"},
        {{"--run"}, "--run: give the command after --"},
        {{"--", "perl"}, "a command after -- needs --run before it"},
        {{"--run", "--"}, "--run: no command after --"},
        {{"--run", "--", ""}, "--run: no command after --"},
        {{"--run", "--run", "--", "true"}, "--run"},
        {{"--stdin", "in.txt"}, "--stdin is for the command of --run"},
        {{"--same-output"}, "--same-output is for the command of --run"},
        {{"--run", "--stdin", "", "--", "true"}, "--stdin: the path is empty"},
        {{"--run", "--trace", "t", "--", "true"}, "--run and --trace exclude each other"},
        {{"--run", "--sweep", "slots=64", "--", "true"}, "--run and --sweep exclude each other"},
        {{"--run", "--passes", "none", "--", "true"}, "--run and --passes exclude each other"},
        {{"--run", "--rounds", "3", "--", "true"}, "--run and --rounds exclude each other"},
        {{"--run", "--slots", "64", "--", "true"}, "--run and --slots exclude each other"},
        {{"--touch-blocks"}, "--touch-blocks and --no-touch-blocks are for --trace"},
        {{"--no-touch-blocks", "--run", "--", "true"},
         "--touch-blocks and --no-touch-blocks are for --trace"},
    };
    // The checks in this loop are EXPECTs, so a row that fails is reported with its arguments and
    // the remaining rows still run.
    for (const auto& c : cases) {
        ParsedOptions p = parse_options(c.args, CPUS);
        std::string shown = bracketed(c.args);
        EXPECT_EQ(p.outcome, Outcome::USAGE_ERROR) << shown;
        EXPECT_NE(p.text.find(c.message), std::string::npos) << shown << ": " << p.text;
    }
}

// A heap of the user's own: a name of its own and a library that can be read, whose path
// LD_PRELOAD can carry; it runs where --contenders puts it, or after the rest.
// --run takes everything after the first "--" as the command, whatever it looks like, and the
// comparison's options only before it; the command runs with no passes.
TEST(Options, ACommandRunWhole) {
    // The second row shows where the split falls: the -r 3 before --run sets the repetitions to 3,
    // while the command keeps its own -r 7 and even the second "--". In the last row --help is the
    // command to run and does not ask for the help. An empty stdin_path stands for no --stdin.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> command;
        const char* stdin_path;
        bool same_output;
        int repetitions;
    } cases[] = {
        {{"--run", "--", "perl", "-e", "1"}, {"perl", "-e", "1"}, "", false, 5},
        {{"-r", "3", "--run", "--", "sh", "-r", "7", "--", "x"},
         {"sh", "-r", "7", "--", "x"},
         "",
         false,
         3},
        {{"--run", "--stdin", "in.sql", "--same-output", "--", "sqlite3"},
         {"sqlite3"},
         "in.sql",
         true,
         5},
        {{"--run", "--", "--help"}, {"--help"}, "", false, 5},
    };
    for (const auto& c : cases) {
        ParsedOptions p = parse_options(c.args, CPUS);
        ASSERT_EQ(p.outcome, Outcome::RUN) << bracketed(c.args) << ": " << p.text;
        // This has to be an ASSERT, as the next line dereferences the optional and an empty one
        // must not be read.
        ASSERT_TRUE(p.options.run_command) << bracketed(c.args);
        EXPECT_EQ(*p.options.run_command, c.command) << bracketed(c.args);
        EXPECT_EQ(p.options.stdin_path, c.stdin_path) << bracketed(c.args);
        EXPECT_EQ(p.options.same_output, c.same_output) << bracketed(c.args);
        EXPECT_EQ(p.options.repetitions, c.repetitions) << bracketed(c.args);
        // The default is two passes, so the parser has to clear them for --run rather than leave
        // the field as it was.
        EXPECT_TRUE(p.options.passes.empty()) << bracketed(c.args);
    }
    // Without --run the optional stays unset, which is different from holding an empty command.
    EXPECT_FALSE(parse_options({"-r", "2"}, CPUS).options.run_command);
}

// A trace's timing pass writes its blocks or not as asked, the last word winning.
TEST(Options, TouchingATracesBlocks) {
    // Unlike --chart with --no-chart, which are refused together, these two may both be given, and
    // the later one counts: --no-touch-blocks followed by --touch-blocks gives true. That row also
    // puts --trace after the first of them, so whether a trace was given cannot be decided until
    // all the arguments are read. Every row names a trace because without one these options are
    // refused.
    const struct {
        std::vector<std::string> args;
        bool touch;
    } cases[] = {
        {{"--trace", "t"}, TOUCH_BLOCKS_DEFAULT},
        {{"--trace", "t", "--touch-blocks"}, true},
        {{"--trace", "t", "--no-touch-blocks"}, false},
        {{"--no-touch-blocks", "--trace", "t", "--touch-blocks"}, true},
    };
    for (const auto& c : cases) {
        ParsedOptions p = parse_options(c.args, CPUS);
        ASSERT_EQ(p.outcome, Outcome::RUN) << bracketed(c.args) << ": " << p.text;
        EXPECT_EQ(p.options.touch_blocks, c.touch) << bracketed(c.args);
    }
}

// The heap named in -c takes its place there, between pool and floor, and two_2, which -c leaves
// out, goes after the rest. It makes no difference that one --preload stands before -c and the
// other after it.
TEST(Options, HeapsOfYourOwn) {
    ParsedOptions p = parse_options(
        {"--preload", "one=/bin/sh", "-c", "pool,one,floor", "--preload", "two_2=/bin/true"}, CPUS);
    ASSERT_EQ(p.outcome, Outcome::RUN) << p.text;
    EXPECT_EQ(names(p.options.contenders), "pool,one,floor,two_2");
    // The lookup takes no options, so it finds the heap only because the parse above recorded it.
    const Contender* one = find_contender("one");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->kind, HeapKind::C_LIBRARY);
    // The path kept is the canonical one, absolute and with links resolved, so where /bin/sh is a
    // link the expected path is that of its target.
    EXPECT_EQ(library_path(*one), std::filesystem::canonical("/bin/sh").string());
    // A heap of the user's own is named to a worker with the prefix "preload:", while a built-in
    // contender keeps its plain name, as the next line shows.
    EXPECT_EQ(worker_contender_name(*one), "preload:one");
    EXPECT_EQ(worker_contender_name(*find_contender("jemalloc")), "jemalloc");
    // Going from the contender to its worker name and back must end at the same object, so
    // pointers are compared and not names.
    EXPECT_EQ(worker_contender("preload:one"), one);
    // No --preload here ever named "other", yet the prefixed name still yields a contender, called
    // by what follows the prefix. The ASSERT guards the dereference below it.
    ASSERT_NE(worker_contender("preload:other"), nullptr);
    EXPECT_STREQ(worker_contender("preload:other")->name, "other");
    EXPECT_EQ(worker_contender("other"), nullptr) << "a worker's own name needs the prefix";

    // The rows follow the argument from left to right: no "=" at all, an empty or ill-formed name,
    // a name already taken, then a path that cannot be read or is not a file. The last row takes
    // the name twice in one command line, so the second --preload is refused because of the first.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--preload", "three"}, "--preload: 'three' is not NAME=PATH"},
        {{"--preload", "=/bin/sh"}, "'' is not a name of lower-case letters"},
        {{"--preload", "Big=/bin/sh"}, "'Big' is not a name"},
        {{"--preload", "a b=/bin/sh"}, "'a b' is not a name"},
        {{"--preload", "jemalloc=/bin/sh"}, "'jemalloc' is a contender already"},
        {{"--preload", "four=/nonexistent.so"}, "cannot read /nonexistent.so: No such file"},
        {{"--preload", "five=/tmp"}, "/tmp is not a file"},
        {{"--preload", "six=/bin/sh", "--preload", "six=/bin/true"}, "'six' is a contender"},
    };
    for (const auto& c : cases) {
        ParsedOptions q = parse_options(c.args, CPUS);
        EXPECT_EQ(q.outcome, Outcome::USAGE_ERROR) << bracketed(c.args);
        EXPECT_NE(q.text.find(c.message), std::string::npos) << bracketed(c.args) << ": " << q.text;
    }
    // A path that LD_PRELOAD would split.
    std::string odd = (std::filesystem::temp_directory_path() / "zalo heap:x.so").string();
    // The file has to exist, or the path could be refused as unreadable before its characters
    // matter. The temporary stream closes at the end of this statement, so the file is complete
    // when the options are parsed.
    std::ofstream(odd) << "x";
    ParsedOptions split = parse_options({"--preload", "seven=" + odd}, CPUS);
    // Removed before the check, so the file is gone whatever the check finds.
    std::filesystem::remove(odd);
    EXPECT_NE(split.text.find("holds a space or a colon"), std::string::npos) << split.text;
}

// The passes after the timing pass: both by default, those named, or none.
TEST(Options, PassesAfterTheTimingPass) {
    // The passes keep the order in which they are named: latency,paging stays that way round,
    // though the default is paging first. The word none gives an empty list, while leaving the
    // option out gives both.
    const struct {
        std::vector<std::string> args;
        std::vector<Pass> passes;
    } cases[] = {
        {{}, {Pass::PAGING, Pass::LATENCY}},
        {{"--passes", "none"}, {}},
        {{"--passes", "latency"}, {Pass::LATENCY}},
        {{"--passes", "latency,paging"}, {Pass::LATENCY, Pass::PAGING}},
    };
    for (const auto& c : cases) {
        ParsedOptions p = parse_options(c.args, CPUS);
        ASSERT_EQ(p.outcome, Outcome::RUN) << bracketed(c.args) << p.text;
        EXPECT_EQ(p.options.passes, c.passes) << bracketed(c.args);
    }
    // The timing pass is not one that can be named here, none must stand alone, and names are
    // matched with their case. The trailing comma in "paging," counts as an empty item and is
    // refused like the empty text.
    for (const char* bad : {"timing", "paging,paging", "none,paging", "", "Paging", "paging,"}) {
        ParsedOptions p = parse_options({"--passes", bad}, CPUS);
        EXPECT_EQ(p.outcome, Outcome::USAGE_ERROR) << bad;
        EXPECT_TRUE(p.text.starts_with("--passes: ")) << p.text;
    }
}

// The help is built from the program's constants and contender table, and documents the
// exit statuses.
TEST(Options, HelpFromTheConstantsAndTheContenderTable) {
    // The outcome is HELP and not RUN, and the help itself arrives in the same text field that
    // carries the message of a usage error.
    ParsedOptions p = parse_options({"--help"}, CPUS);
    ASSERT_EQ(p.outcome, Outcome::HELP);
    // The elements of a braced list in a range-for must all have one type, so the plain literals
    // are wrapped in std::string to match the joined ones. The numbers come from the constants, so
    // the test follows a changed constant and fails if the help still states the old number.
    for (const std::string& expected :
         {std::to_string(ITERATIONS) + " operations on " + std::to_string(SLOT_COUNT) + " slots",
          std::string("1 to ") + std::to_string(MAX_REPETITIONS) + ": that many",
          std::string("(with --run, default ") + std::to_string(DEFAULT_REPETITIONS) + ")",
          std::string("default ") + std::to_string(DEFAULT_TIME_LIMIT_SECONDS) + " s)",
          std::string("--no-chart"), std::string("--cpu N|LIST|none"),
          std::string("least busy of them at the start, not CPU 0: one, or"),
          std::string("exit status:"),
          std::string("  3  the outputs were written, but some runs failed or are void"),
          std::string("writes no further file\n  and ends by that signal")}) {
        EXPECT_NE(p.text.find(expected), std::string::npos) << expected << "\n" << p.text;
    }
    for (const Contender& c : CONTENDERS) {
        // The spaces on both sides make the match a whole name: "tcmalloc" is not found merely
        // because "tcmalloc-full" is in the help.
        EXPECT_NE(p.text.find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
        // The package is looked for only when the contender has a library, so it is not read for
        // the others.
        if (c.library != nullptr) {
            EXPECT_NE(p.text.find(c.package), std::string::npos) << c.package;
        }
    }
    // Asking for the help wins over options that would otherwise start a run.
    EXPECT_EQ(parse_options({"-r", "3", "-h"}, CPUS).outcome, Outcome::HELP);
}

// Each run's time limit: whole seconds in range, 300 by default, in the JSON's settings; any
// other text refused, saying why.
TEST(Options, TheRunTimeoutIsWholeSecondsInRange) {
    // Zero can mark a refused row because it is itself out of range. The upper limit, 604800, is 7
    // * 24 * 3600 seconds. A number too long for an integer is reported as out of range and not as
    // ill-formed, and a unit is refused here, although --time-limit takes one.
    const struct {
        std::vector<std::string> args;
        int seconds;          // 0: refused
        const char* message;  // in the refusal
    } cases[] = {
        {{}, 300, nullptr},
        {{"--run-timeout", "1"}, 1, nullptr},
        {{"--run-timeout=604800"}, 604800, nullptr},
        {{"--run-timeout", "0"}, 0, "--run-timeout: 0 is not from 1 to 604800"},
        {{"--run-timeout", "604801"}, 0, "not from 1 to 604800"},
        {{"--run-timeout", "99999999999999999999"}, 0, "not from 1 to 604800"},
        {{"--run-timeout", "1.5"}, 0, "not a whole number in decimal digits"},
        {{"--run-timeout", "10s"}, 0, "not a whole number in decimal digits"},
        {{"--run-timeout", "-5"}, 0, "not a whole number in decimal digits"},
        {{"--run-timeout", ""}, 0, "not a whole number in decimal digits"},
        {{"--run-timeout", "3", "--run-timeout", "4"}, 0, "--run-timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        ParsedOptions p = parse_options(c.args, CPUS);
        if (c.seconds == 0) {
            EXPECT_EQ(p.outcome, Outcome::USAGE_ERROR);
            EXPECT_NE(p.text.find(c.message), std::string::npos) << p.text;
            // A refused row has no settings to check, and an accepted one has a null message, so
            // the two kinds must not share the checks.
            continue;
        }
        ASSERT_EQ(p.outcome, Outcome::RUN) << p.text;
        EXPECT_EQ(p.options.run_timeout_seconds, c.seconds);
        // The placement is only there because settings_json needs one; the check reads nothing but
        // the timeout.
        Placement placement{0, {0}, "given", "0", "", ""};
        EXPECT_EQ(settings_json(p.options, placement, {})["run_timeout_seconds"], c.seconds);
    }
}

// How the repetitions stop: until sure by default, at ±2% within 90 s, the passes in the first
// repetition; -r (or --run) fixes the count, and excludes the options of the rule. The values
// in range are taken, the JSON's settings say them; any other text is refused, saying why.
TEST(Options, RepetitionsUntilSureOrFixed) {
    // Precision is given in percent and kept as a fraction, with or without the sign: 0.5 means
    // half a percent and becomes 0.005, and 2.5% becomes 0.025. Time limits are kept in seconds:
    // 5m is 300, 2h is 7200, and 168h is 604800, exactly a week, so 169h is refused. The zeros in
    // refused rows are fillers that are never compared.
    const struct {
        std::vector<std::string> args;
        bool refused;
        bool until_sure;
        double precision;
        int time_limit, pass_runs;
        const char* message;  // in the refusal
    } cases[] = {
        {{}, false, true, 0.02, 90, 1, nullptr},
        {{"--precision", "0.5"}, false, true, 0.005, 90, 1, nullptr},
        {{"--precision", "2.5%"}, false, true, 0.025, 90, 1, nullptr},
        {{"--precision=100"}, false, true, 1.0, 90, 1, nullptr},
        {{"--time-limit", "45"}, false, true, 0.02, 45, 1, nullptr},
        {{"--time-limit", "5m"}, false, true, 0.02, 300, 1, nullptr},
        {{"--time-limit", "2h", "--pass-runs", "3"}, false, true, 0.02, 7200, 3, nullptr},
        {{"--time-limit", "168h"}, false, true, 0.02, 604800, 1, nullptr},
        {{"-r", "3"}, false, false, 0.02, 90, 1, nullptr},
        {{"--run", "--", "true"}, false, false, 0.02, 90, 1, nullptr},
        {{"--precision", "0"}, true, false, 0, 0, 0, "above 0% and at most 100%, not 0"},
        {{"--precision", "0.0"}, true, false, 0, 0, 0, "above 0% and at most 100%"},
        {{"--precision", "100.5"}, true, false, 0, 0, 0, "at most 100%"},
        {{"--precision", "-1"}, true, false, 0, 0, 0, "not a percent in decimal digits"},
        {{"--precision", "1e1"}, true, false, 0, 0, 0, "not a percent in decimal digits"},
        {{"--precision", "2."}, true, false, 0, 0, 0, "not a percent in decimal digits"},
        {{"--precision", "nan"}, true, false, 0, 0, 0, "not a percent in decimal digits"},
        {{"--precision", ""}, true, false, 0, 0, 0, "--precision: "},
        {{"--time-limit", "0"}, true, false, 0, 0, 0, "not from 1 s to a week"},
        {{"--time-limit", "169h"}, true, false, 0, 0, 0, "not from 1 s to a week"},
        {{"--time-limit", "1.5m"}, true, false, 0, 0, 0, "not a duration"},
        {{"--time-limit", "90x"}, true, false, 0, 0, 0, "not a duration"},
        {{"--time-limit", "s"}, true, false, 0, 0, 0, "--time-limit: "},
        {{"--pass-runs", "0"}, true, false, 0, 0, 0, "--pass-runs: 0 is not from 1 to 1000"},
        {{"-r", "3", "--precision", "1"}, true, false, 0, 0, 0, "exclude each other"},
        {{"--time-limit", "60", "-r", "3"}, true, false, 0, 0, 0, "exclude each other"},
        {{"--precision", "1", "--run", "--", "true"}, true, false, 0, 0, 0, "does not apply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        ParsedOptions p = parse_options(c.args, CPUS);
        if (c.refused) {
            EXPECT_EQ(p.outcome, Outcome::USAGE_ERROR);
            EXPECT_NE(p.text.find(c.message), std::string::npos) << p.text;
            continue;
        }
        ASSERT_EQ(p.outcome, Outcome::RUN) << p.text;
        UntilSure until = until_sure_of(p.options);
        EXPECT_EQ(until.enabled, c.until_sure);
        // The precision is compared with a small tolerance, as turning a percent into a fraction
        // can round. It keeps its default of 0.02 even when -r or --run fixes the count.
        EXPECT_DOUBLE_EQ(until.rule.precision, c.precision);
        // With a fixed count the limit comes out as 0, although the options still hold 90.
        EXPECT_EQ(until.time_limit_s, c.until_sure ? c.time_limit : 0);
        EXPECT_EQ(until.pass_repetitions, c.pass_runs);
        Placement placement{std::nullopt, {}, "given", "0", "", ""};
        nlohmann::json settings = settings_json(p.options, placement, {});
        EXPECT_EQ(settings["pass_sampling"]["repetitions"], c.pass_runs);
        // Just one of the two settings has a value, and the other is null, which tells a reader of
        // the JSON how the repetitions were stopped.
        if (c.until_sure) {
            EXPECT_TRUE(settings["repetitions"].is_null());
            EXPECT_DOUBLE_EQ(settings["until_sure"]["precision"].get<double>(), c.precision);
            EXPECT_EQ(settings["until_sure"]["time_limit_seconds"], c.time_limit);
        } else {
            EXPECT_TRUE(settings["until_sure"].is_null());
            // Compared with the parsed options because the count differs between the rows that get
            // here: 3 with -r 3, and the default with --run.
            EXPECT_EQ(settings["repetitions"], p.options.repetitions);
        }
    }
}

}  // namespace
