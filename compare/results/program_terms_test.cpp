#include "compare/results/program_terms.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A trace of a million calls, recorded in `wall_ns` (none: unknown).
ComparedWorkload trace_of(std::optional<uint64_t> wall_ns) {
    TraceSource t{"/t/a.trace", 7, 1000000, 4096, 1, 1, false, false, "prog", std::nullopt};
    if (wall_ns) {
        t.recorded = RecordedTimes{*wall_ns, *wall_ns / 2, *wall_ns / 8};
    }
    return ComparedWorkload(REPORT_WORKLOAD, t);
}

// A row of `name` whose cold round costs `cold` ns a call and whose steady rounds cost a
// third of that, so that a figure taken from the wrong round is seen.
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

const ProgramRow* row_of(const ProgramTerms& p, const char* name) {
    for (const ProgramRow& r : p.rows) {
        if (std::strcmp(r.contender->name, name) == 0) {
            return &r;
        }
    }
    return nullptr;
}

const char* best_of(const ProgramTerms& p) {
    return p.best ? p.rows[*p.best].contender->name : "";
}

// libc's calls take 100 ms of a 400 ms run: jemalloc's 40 ms save 60 of them (15% of the
// run), scudo's 150 cost 50 more; the floor is no heap a program could run on.
TEST(ProgramTerms, ColdCallsTimesAgainstTheRecordedRun) {
    std::vector<Summary> s = {row("pool", 70), row("libc", 100), row("jemalloc", 40),
                              row("scudo", 150), row("floor", 5)};
    ProgramTerms p = program_terms(trace_of(400'000'000), s);
    EXPECT_EQ(p.calls, 1000000u);
    ASSERT_TRUE(p.heap_share);
    EXPECT_DOUBLE_EQ(*p.heap_share, 0.25);
    EXPECT_EQ(row_of(p, "floor"), nullptr);
    const struct {
        const char* contender;
        double calls_ms, vs_libc_ms, share;
    } expected[] = {
        {"pool", 70, -30, -0.075},
        {"libc", 100, 0, 0},
        {"jemalloc", 40, -60, -0.15},
        {"scudo", 150, 50, 0.125},
    };
    ASSERT_EQ(p.rows.size(), std::size(expected));
    for (const auto& e : expected) {
        const ProgramRow* r = row_of(p, e.contender);
        ASSERT_NE(r, nullptr) << e.contender;
        EXPECT_NEAR(r->calls_ms, e.calls_ms, 1e-9) << e.contender;
        ASSERT_TRUE(r->vs_libc_ms && r->share_of_run) << e.contender;
        EXPECT_NEAR(*r->vs_libc_ms, e.vs_libc_ms, 1e-9) << e.contender;
        EXPECT_NEAR(*r->share_of_run, e.share, 1e-12) << e.contender;
    }
    EXPECT_STREQ(best_of(p), "jemalloc");
}

// What cannot be known stays unknown: the run's time without its times (a trace of version 1,
// or one cut short) or with a wall time of 0; every difference without valid libc figures;
// a void row's difference; the best heap when none saves anything.
TEST(ProgramTerms, WhatIsNotKnownIsNotGiven) {
    const struct {
        const char* what;
        std::optional<uint64_t> wall_ns;
        std::vector<Summary> rows;
        bool heap_share, jemalloc_difference, jemalloc_share;
        const char* best;
    } cases[] = {
        {"no recorded times",
         std::nullopt,
         {row("libc", 100), row("jemalloc", 40)},
         false,
         true,
         false,
         "jemalloc"},
        {"a wall time of 0",
         0,
         {row("libc", 100), row("jemalloc", 40)},
         false,
         true,
         false,
         "jemalloc"},
        {"libc void",
         400'000'000,
         {row("libc", 100, true), row("jemalloc", 40)},
         false,
         false,
         false,
         ""},
        {"no libc", 400'000'000, {row("pool", 50), row("jemalloc", 40)}, false, false, false, ""},
        {"jemalloc void",
         400'000'000,
         {row("libc", 100), row("jemalloc", 40, true)},
         true,
         false,
         false,
         ""},
        {"none faster",
         400'000'000,
         {row("libc", 100), row("jemalloc", 140)},
         true,
         true,
         true,
         ""},
    };
    for (const auto& c : cases) {
        ProgramTerms p = program_terms(trace_of(c.wall_ns), c.rows);
        const ProgramRow* jemalloc = row_of(p, "jemalloc");
        ASSERT_NE(jemalloc, nullptr) << c.what;
        EXPECT_EQ(p.heap_share.has_value(), c.heap_share) << c.what;
        EXPECT_EQ(jemalloc->vs_libc_ms.has_value(), c.jemalloc_difference) << c.what;
        EXPECT_EQ(jemalloc->share_of_run.has_value(), c.jemalloc_share) << c.what;
        EXPECT_STREQ(best_of(p), c.best) << c.what;
        nlohmann::json j = to_json(p);
        EXPECT_EQ(j["heap_calls_share_of_run"].is_null(), !c.heap_share) << c.what;
    }
}

}  // namespace
