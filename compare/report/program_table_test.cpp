#include "compare/report/program_table.h"

#include <gtest/gtest.h>

namespace {

ComparedWorkload trace_of(std::optional<uint64_t> wall_ns, bool cut = false) {
    TraceSource t{"/t/a.trace", 7, 1000000, 4096, 1, 1, cut, false, "prog", std::nullopt};
    if (wall_ns) {
        t.recorded = RecordedTimes{*wall_ns, 300'000'000, 20'000'000};
    }
    return ComparedWorkload(REPORT_WORKLOAD, t);
}

// A row whose cold round costs `cold` ns a call, its steady rounds a third of that.
Summary row(const char* name, double cold, bool void_figures = false) {
    Summary s;
    s.test = TRACE_TEST;
    s.contender = find_contender(name);
    s.runs = 3;
    s.void_figures = void_figures;
    s.cold = {cold, cold * 0.9, cold * 1.5};
    s.steady = {cold / 3, cold / 4, cold / 2};
    return s;
}

// Each heap's row has its cells in their columns: the calls' time, its share of the run, the
// difference to libc and its share (libc's own difference shown as none).
TEST(ProgramTable, RowsInTheirColumns) {
    ComparedWorkload w = trace_of(400'000'000);
    Table t =
        program_table(w, program_terms(w, {row("pool", 70), row("libc", 100), row("jemalloc", 4),
                                           row("floor", 5), row("scudo", 150, true)}));
    EXPECT_EQ(t.heading,
              "in the program: the trace's 1000000 calls made once, cold, against the recorded "
              "run (400 ms wall, 300 ms user and 20.0 ms system CPU time)");
    const std::vector<std::vector<std::string>> expected = {
        {"pool", "70.0", "18%", "-30.0", "-7.5%"},
        {"libc", "100", "25%", "--", "--"},
        {"jemalloc", "4.00", "1.0%", "-96.0", "-24%"},
        {"scudo", "150*", "38%*", "--", "--"},
    };
    EXPECT_EQ(t.rows, expected);
    ASSERT_EQ(t.explanations.size(), 5u) << "with the void mark's line";
    EXPECT_EQ(t.explanations[0],
              "heap calls: 25% of the run under libc; jemalloc would save about 24% of it "
              "(96.0 ms)");
}

// What the line under the table says when the run's time, libc's figures or a saving are
// missing, and the heading when the run's time is unknown.
TEST(ProgramTable, VerdictAndHeadingWithWhatIsKnown) {
    const struct {
        const char* what;
        ComparedWorkload w;
        std::vector<Summary> rows;
        const char* verdict;
        const char* heading_end;
    } cases[] = {
        {"a small share",
         trace_of(4'000'000'000),
         {row("libc", 100), row("mimalloc", 90)},
         "heap calls: 2.5% of the run under libc; mimalloc would save about 0.2% of it (10.0 ms)",
         "(4000 ms wall, 300 ms user and 20.0 ms system CPU time)"},
        {"version 1",
         trace_of(std::nullopt),
         {row("libc", 100), row("mimalloc", 90)},
         "heap calls: their share of the run is unknown; mimalloc would save about 10.0 ms",
         "(its time unknown: the trace holds no times of its process (recorded before traces kept "
         "them))"},
        {"cut short",
         trace_of(std::nullopt, true),
         {row("libc", 100), row("mimalloc", 90)},
         "heap calls: their share of the run is unknown; mimalloc would save about 10.0 ms",
         "(its time unknown: the recording was cut short)"},
        {"none faster",
         trace_of(400'000'000),
         {row("libc", 100), row("scudo", 190)},
         "heap calls: 25% of the run under libc; no heap here would save time on them",
         "(400 ms wall, 300 ms user and 20.0 ms system CPU time)"},
        {"libc void",
         trace_of(400'000'000),
         {row("libc", 100, true), row("mimalloc", 90)},
         "heap calls: no valid figures of libc, the heap the program ran on, to set the others "
         "against",
         "(400 ms wall, 300 ms user and 20.0 ms system CPU time)"},
    };
    for (const auto& c : cases) {
        Table t = program_table(c.w, program_terms(c.w, c.rows));
        ASSERT_FALSE(t.explanations.empty()) << c.what;
        EXPECT_EQ(t.explanations[0], c.verdict) << c.what;
        EXPECT_TRUE(t.heading.ends_with(c.heading_end)) << c.what << ": " << t.heading;
    }
}

}  // namespace
