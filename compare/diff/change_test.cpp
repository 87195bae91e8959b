// Two documents set against each other: the verdict rule at its edges, and the verdicts on a
// real document, on a copy whose pool is 10% slower, and on copies that cannot be compared
// whole.
#include "compare/diff/change.h"

#include <gtest/gtest.h>

#include "compare/diff/diff_testing.h"

namespace {

DiffDocument document(const nlohmann::json& doc) {
    Result<DiffDocument> d = read_comparison_document(doc.dump());
    EXPECT_TRUE(d) << d.message();
    return d.as_optional().value_or(DiffDocument{});
}

TEST(DiffVerdict, TheIntervalDecidesThenTheThreshold) {
    const struct {
        double ratio, low, high, noise;
        Verdict verdict;
    } cases[] = {
        {1.00, 0.99, 1.01, 0.05, Verdict::UNCHANGED},  // within the band
        {1.00, 0.95, 1.05, 0.05, Verdict::UNCHANGED},  // the band's edges count as in it
        {1.04, 1.03, 1.05, 0.05, Verdict::UNCHANGED},  // a real change, but within the noise
        {1.10, 1.08, 1.12, 0.05, Verdict::SLOWER},     // wholly beyond the band
        {0.90, 0.88, 0.92, 0.05, Verdict::FASTER},
        {1.06, 1.051, 1.07, 0.05, Verdict::SLOWER},  // just beyond its edge
        {0.94, 0.93, 0.949, 0.05, Verdict::FASTER},
        {1.06, 1.01, 1.11, 0.05, Verdict::UNDECIDED},  // real, but reaching into the band
        {0.94, 0.89, 0.99, 0.05, Verdict::UNDECIDED},
        {1.06, 1.05, 1.08, 0.05, Verdict::UNDECIDED},  // on the edge: not beyond it
        {1.06, 0.99, 1.12, 0.05, Verdict::UNDECIDED},  // holds 1 and passes the band
        {1.00, 0.90, 1.02, 0.05, Verdict::UNDECIDED},
        {1.00, 1.00, 1.00, 0.00, Verdict::UNCHANGED},  // no noise allowed, no change
        {1.01, 1.005, 1.02, 0.00, Verdict::SLOWER},    // no noise allowed: any sure change
    };
    for (const auto& c : cases) {
        RatioInterval change{c.ratio, c.low, c.high, 0.95, 2000};
        EXPECT_EQ(verdict_of(change, c.noise), c.verdict)
            << c.ratio << " (" << c.low << "-" << c.high << ") at " << c.noise;
    }
}

TEST(DiffDocuments, TheSameDocumentIsUnchangedEverywhere) {
    DiffDocument d = document(small_document());
    DiffResult r = diff_documents(d, d);
    EXPECT_FALSE(r.refused);
    ASSERT_EQ(r.changes.size(), 12u);  // 2 tests, 3 contenders, 2 figures
    for (const FigureChange& c : r.changes) {
        EXPECT_EQ(c.verdict, Verdict::UNCHANGED) << c.test << " " << c.contender << " " << c.figure;
        EXPECT_DOUBLE_EQ(c.change.ratio, 1);
    }
    EXPECT_DOUBLE_EQ(r.geometric_mean, 1);
    EXPECT_TRUE(r.not_compared.empty());
    EXPECT_TRUE(r.noted.empty());
    EXPECT_FALSE(any_slower(r));
}

// A pool whose every round takes 10% longer is slower in each of its figures, and the other
// contenders are unchanged; the other way round it is faster.
TEST(DiffDocuments, APoolTenPercentSlowerIsSlower) {
    DiffDocument old_doc = document(small_document());
    DiffDocument slow = document(scaled(small_document(), "pool", 1.10));
    for (auto [before, now, expected] : {std::tuple{&old_doc, &slow, Verdict::SLOWER},
                                         std::tuple{&slow, &old_doc, Verdict::FASTER}}) {
        DiffResult r = diff_documents(*before, *now);
        ASSERT_EQ(r.changes.size(), 12u);
        int pool_figures = 0;
        for (const FigureChange& c : r.changes) {
            bool pool = c.contender == "pool";
            pool_figures += pool ? 1 : 0;
            EXPECT_EQ(c.verdict, pool ? expected : Verdict::UNCHANGED)
                << c.test << " " << c.contender << " " << c.figure;
            EXPECT_NEAR(c.change.ratio, pool ? (expected == Verdict::SLOWER ? 1.10 : 1 / 1.10) : 1,
                        1e-6);
        }
        EXPECT_EQ(pool_figures, 4);
        EXPECT_EQ(any_slower(r), expected == Verdict::SLOWER);
        // Four changes of 1.10 among twelve: 1.10^(4/12).
        double mean =
            expected == Verdict::SLOWER ? std::pow(1.10, 4.0 / 12) : std::pow(1.10, -4.0 / 12);
        EXPECT_NEAR(r.geometric_mean, mean, 1e-6);
    }
}

// A side of one run has no spread to judge a change by: however large, it is undecided.
TEST(DiffDocuments, OneRunDecidesNothing) {
    nlohmann::json one = small_document();
    nlohmann::json runs = nlohmann::json::array();
    for (const nlohmann::json& r : one["runs"]) {
        if (r["repetition"] == 1) {
            runs.push_back(r);
        }
    }
    one["runs"] = runs;
    for (nlohmann::json& s : one["summary"]) {
        s["runs"] = 1;
    }
    DiffResult r = diff_documents(document(small_document()), document(scaled(one, "pool", 1.5)));
    ASSERT_EQ(r.changes.size(), 12u);
    for (const FigureChange& c : r.changes) {
        EXPECT_EQ(c.verdict, Verdict::UNDECIDED) << c.contender << " " << c.figure;
    }
    EXPECT_FALSE(any_slower(r));
}

// A noise threshold wider than the change takes the slowdown in.
TEST(DiffDocuments, AWiderThresholdTakesTheChangeIn) {
    DiffDocument old_doc = document(small_document());
    DiffDocument slow = document(scaled(small_document(), "pool", 1.10));
    DiffOptions options;
    options.noise = 0.15;
    DiffResult r = diff_documents(old_doc, slow, options);
    EXPECT_FALSE(any_slower(r));
    for (const FigureChange& c : r.changes) {
        EXPECT_EQ(c.verdict, Verdict::UNCHANGED) << c.contender << " " << c.figure;
    }
}

TEST(DiffDocuments, WhatIsNotComparedIsSaidWithWhy) {
    nlohmann::json base = small_document();
    const struct {
        const char* what;
        nlohmann::json old_doc, new_doc;
        std::vector<std::string> reasons;  // "test contender: reason", in order
    } cases[] = {
        {"a contender in OLD only",
         base,
         without(base, "floor"),
         {"malloc floor: in OLD only", "realloc floor: in OLD only"}},
        {"a contender in NEW only",
         without(base, "libc"),
         base,
         {"malloc libc: in NEW only", "realloc libc: in NEW only"}},
        {"void runs",
         base,
         voided(base, "libc"),
         {"malloc libc: void in NEW: every run's figures are void (its heap refused requests, or "
          "a run was stopped)",
          "realloc libc: void in NEW: every run's figures are void (its heap refused requests, "
          "or a run was stopped)"}},
    };
    for (const auto& c : cases) {
        DiffResult r = diff_documents(document(c.old_doc), document(c.new_doc));
        std::vector<std::string> reasons;
        for (const NotCompared& n : r.not_compared) {
            reasons.push_back(n.test + " " + n.contender + ": " + n.reason);
        }
        EXPECT_EQ(reasons, c.reasons) << c.what;
        EXPECT_EQ(r.changes.size(), 8u) << c.what;  // the other two contenders' figures
        for (const FigureChange& f : r.changes) {
            EXPECT_EQ(f.verdict, Verdict::UNCHANGED) << c.what;
        }
    }
}

// Runs that failed leave nothing to compare, and say how many failed.
TEST(DiffDocuments, FailedRunsAreSaid) {
    nlohmann::json failed = small_document();
    nlohmann::json runs = nlohmann::json::array();
    for (const nlohmann::json& r : failed["runs"]) {
        if (r["contender"] != "pool") {
            runs.push_back(r);
        }
    }
    failed["runs"] = runs;
    failed["failures"] = {{{"repetition", 1},
                           {"contender", "pool"},
                           {"pass", "timing"},
                           {"reason", "killed by signal 11 (Segmentation fault)"},
                           {"void", false}}};
    for (nlohmann::json& s : failed["summary"]) {
        if (s["contender"] == "pool") {
            s["runs"] = 0;
        }
    }
    DiffResult r = diff_documents(document(small_document()), document(failed));
    ASSERT_EQ(r.not_compared.size(), 2u);
    EXPECT_EQ(r.not_compared[0].reason, "no runs in NEW (1 failed)");
}

std::vector<std::string> fields(const DiffResult& r) {
    std::vector<std::string> names;
    for (const auto& [agreement, d] : r.disagreements) {
        names.push_back(d.field + " " + d.old_value + " " + d.new_value);
    }
    return names;
}

// Documents of other machines or workloads are refused, with the fields that differ, unless
// that difference is allowed; a build's difference is only noted.
TEST(DiffDocuments, OtherMachinesAndWorkloadsAreRefusedUnlessAllowed) {
    nlohmann::json base = small_document();
    nlohmann::json other_kernel = base;
    other_kernel["machine"]["kernel"] = "Linux 6.1.0 x86_64";
    other_kernel["machine"]["flags"] = "-O2";
    nlohmann::json other_workload = base;
    other_workload["workload"]["seed"] = 7;
    for (nlohmann::json& run : other_workload["runs"]) {
        run["workload"]["seed"] = 7;
    }
    const struct {
        const char* what;
        nlohmann::json new_doc;
        Agreement agreement;
        std::string field;
    } cases[] = {
        {"another kernel", other_kernel, Agreement::MACHINE,
         "machine.kernel \"" + base["machine"]["kernel"].get<std::string>() +
             "\" \"Linux 6.1.0 x86_64\""},
        {"another seed", other_workload, Agreement::WORKLOAD, "workload.seed 0 7"},
    };
    for (const auto& c : cases) {
        DiffResult refused = diff_documents(document(base), document(c.new_doc));
        EXPECT_TRUE(refused.refused) << c.what;
        EXPECT_EQ(fields(refused), std::vector<std::string>{c.field}) << c.what;
        EXPECT_TRUE(refused.changes.empty()) << c.what;
        DiffOptions options;
        options.allowed = {c.agreement == Agreement::MACHINE ? Agreement::WORKLOAD
                                                             : Agreement::MACHINE};
        EXPECT_TRUE(diff_documents(document(base), document(c.new_doc), options).refused)
            << c.what << ": the other difference allowed";
        options.allowed = {c.agreement};
        DiffResult allowed = diff_documents(document(base), document(c.new_doc), options);
        EXPECT_FALSE(allowed.refused) << c.what;
        EXPECT_EQ(fields(allowed), std::vector<std::string>{c.field}) << c.what;
        EXPECT_EQ(allowed.changes.size(), 12u) << c.what;
    }
    DiffResult build = diff_documents(document(base), document(other_kernel),
                                      DiffOptions{0.05, {Agreement::MACHINE}, {}});
    ASSERT_EQ(build.noted.size(), 1u);
    EXPECT_EQ(build.noted[0].field, "machine.flags");
}

// Traces are the same workload when their calls, size, command and rounds are: a copy of the
// file elsewhere is only noted.
TEST(DiffDocuments, TracesAreComparedByWhatTheyHold) {
    nlohmann::json base = small_document();
    DiffDocument trace = document(as_trace(base, 100000, "/tmp/python.trace"));
    ASSERT_EQ(trace.points[0].rows.size(), 3u);
    DiffResult moved = diff_documents(trace, document(as_trace(base, 100000, "/home/t.trace")));
    EXPECT_FALSE(moved.refused);
    EXPECT_EQ(moved.changes.size(), 6u);
    ASSERT_EQ(moved.noted.size(), 1u);
    EXPECT_EQ(moved.noted[0].field, "workload.trace.path");
    DiffResult other = diff_documents(trace, document(as_trace(base, 90000, "/tmp/python.trace")));
    EXPECT_TRUE(other.refused);
    EXPECT_EQ(fields(other),
              (std::vector<std::string>{"workload.trace.calls 100000 90000",
                                        "workload.trace.file_bytes 1600000 1440000"}));
    DiffResult generated = diff_documents(document(base), trace);
    EXPECT_TRUE(generated.refused);
}

// Sweeps are compared point by point; a sweep of other points is another workload.
TEST(DiffDocuments, SweepsAreComparedPointByPoint) {
    nlohmann::json base = small_document();
    nlohmann::json slow = scaled(base, "pool", 1.10);
    DiffResult r =
        diff_documents(document(swept(base, {base, base})), document(swept(base, {base, slow})));
    EXPECT_FALSE(r.refused);
    ASSERT_EQ(r.changes.size(), 24u);
    for (const FigureChange& c : r.changes) {
        bool slower = c.point == 1 && c.contender == "pool";
        EXPECT_EQ(c.verdict, slower ? Verdict::SLOWER : Verdict::UNCHANGED)
            << c.point << " " << c.contender << " " << c.figure;
    }
    DiffDocument two = document(swept(base, {base, base}));
    DiffDocument one = document(swept(base, {base}));
    DiffResult refused = diff_documents(two, one);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(fields(refused), std::vector<std::string>{"points 2 1"});
    DiffResult allowed = diff_documents(two, one, DiffOptions{0.05, {Agreement::WORKLOAD}, {}});
    EXPECT_EQ(allowed.changes.size(), 12u);
    ASSERT_EQ(allowed.not_compared.size(), 1u);
    EXPECT_EQ(allowed.not_compared[0].reason,
              "the point " + workload_text(two.points[1].workload) + " is in OLD only");
    EXPECT_TRUE(diff_documents(document(swept(base, {base})), document(base)).refused)
        << "a sweep against a single workload";
}

}  // namespace
