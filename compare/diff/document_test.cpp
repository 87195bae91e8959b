// The reading of a comparison document: the figures of the runs its summary used, from a real
// document, and every refusal with the field it names.
#include "compare/diff/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "compare/diff/diff_testing.h"
#include "compare/model/exit_status.h"
#include "compare/stats/statistics.h"

namespace {

// Looks in the first point only. The pointer leads into `d`, so it is valid only while that
// document lives; null means no such row.
const DiffRow* find_row(const DiffDocument& d, const std::string& test, const std::string& who) {
    for (const DiffRow& r : d.points.at(0).rows) {
        if (r.test == test && r.contender == who) {
            return &r;
        }
    }
    return nullptr;
}

// Goes through text on purpose: a count set from an int is stored as signed in memory, but comes
// back from the parser as unsigned, which is what the reader demands.
Result<DiffDocument> read(const nlohmann::json& doc) {
    return read_comparison_document(doc.dump());
}

// Each row's figures are those of the runs the document's own summary used: their medians
// are the summary's, to the last bit the program printed.
TEST(DiffDocument, TheRealDocumentGivesTheSummarysFigures) {
    nlohmann::json doc = small_document();
    Result<DiffDocument> d = read(doc);
    ASSERT_TRUE(d) << d.message();
    ASSERT_EQ(d->points.size(), 1u);
    EXPECT_EQ(d->format_version, COMPARISON_FORMAT_VERSION);
    EXPECT_EQ(d->sweep_parameter, "");
    ASSERT_EQ(d->contenders.size(), 3u);
    EXPECT_EQ(d->contenders[1].name, "libc");
    EXPECT_EQ(d->contenders[1].kind, "C library");
    // The reader goes from its rows to the summary, so it would not miss a summary row that has no
    // DiffRow. This count does.
    ASSERT_EQ(d->points[0].rows.size(), doc["summary"].size());
    for (const nlohmann::json& s : doc["summary"]) {
        const DiffRow* row = find_row(*d, s["test"], s["contender"]);
        ASSERT_NE(row, nullptr) << s["contender"];
        EXPECT_EQ(row->runs, s["runs"].get<int>());
        // Besides checking the invariant of DiffRow, the sizes are asserted before the medians are
        // dereferenced.
        ASSERT_EQ(row->steady_ns.size(), static_cast<size_t>(row->runs));
        ASSERT_EQ(row->cold_ns.size(), static_cast<size_t>(row->runs));
        // EXPECT_DOUBLE_EQ allows a difference of four units in the last place, so the runs must
        // be the same but the arithmetic may round differently.
        EXPECT_DOUBLE_EQ(*statistics_median(row->steady_ns),
                         s["steady_ns_per_op"]["median"].get<double>());
        EXPECT_DOUBLE_EQ(*statistics_median(row->cold_ns),
                         s["cold_ns_per_op"]["median"].get<double>());
        EXPECT_FALSE(row->void_figures);
    }
}

// A run taken while the machine was busy is left out where every contender has a quiet one
// left, as the summary leaves it out.
TEST(DiffDocument, ABusyRunIsLeftOutAsTheSummaryLeavesItOut) {
    nlohmann::json doc = small_document();
    nlohmann::json* busy = nullptr;
    for (nlohmann::json& run : doc["runs"]) {
        if (run["contender"] == "pool" && busy == nullptr) {
            run["contention"] = "high";
            // Marks only the first pool run. The pointer stays valid because no run is added to or
            // removed from the list afterwards.
            busy = &run;
        }
    }
    ASSERT_NE(busy, nullptr);
    int pool_runs = runs_of(doc, "pool");
    // The summary has to follow the edit, or the reader would refuse the document: with seven pool
    // runs, one of them busy, the rows must say 6.
    for (nlohmann::json& s : doc["summary"]) {
        if (s["contender"] == "pool") {
            s["runs"] = pool_runs - 1;
        }
    }
    Result<DiffDocument> d = read(doc);
    ASSERT_TRUE(d) << d.message();
    const DiffRow* row = find_row(*d, "malloc", "pool");
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->runs, pool_runs - 1);
    const nlohmann::json& ns = (*busy)["malloc"]["round_ns"];
    // The first round is the cold one, and the document was made with 100000 iterations, so a
    // round of 5000000 ns would count as 50 ns. That the busy run's value is absent shows which
    // run was dropped, not just that one was.
    double cold = ns[0].get<double>() / 100000;
    EXPECT_EQ(std::count(row->cold_ns.begin(), row->cold_ns.end(), cold), 0);
}

// Round times edited by hand to the largest a document may hold are read as that large: their
// sum over the steady rounds passes 2^64 ns, and must not wrap to a small figure.
TEST(DiffDocument, HugeRoundTimesDoNotWrap) {
    nlohmann::json doc = small_document();
    for (nlohmann::json& run : doc["runs"]) {
        if (run["contender"] == "pool") {
            // Starts at 1 to leave the cold round alone. Seven rounds leave six steady ones, whose
            // sum is nearly 6 * 2^64 and does not fit 64 bits.
            for (size_t r = 1; r < run["malloc"]["round_ns"].size(); ++r) {
                run["malloc"]["round_ns"][r] = UINT64_MAX;
            }
        }
    }
    Result<DiffDocument> d = read(doc);
    ASSERT_TRUE(d) << d.message();
    const DiffRow* pool = find_row(*d, "malloc", "pool");
    ASSERT_NE(pool, nullptr);
    double operations = doc["workload"]["iterations"].get<double>();
    for (double ns : pool->steady_ns) {
        // Equal rounds have that same value as their mean, so the figure is one round's time over
        // the iterations: about 1.8e19 / 100000, or 1.8e14 ns.
        EXPECT_DOUBLE_EQ(ns, static_cast<double>(UINT64_MAX) / operations);
    }
}

// Void runs, and a contender without runs, are read with what they are.
TEST(DiffDocument, VoidAndMissingRunsAreSaid) {
    nlohmann::json doc = voided(small_document(), "libc");
    nlohmann::json failed = nlohmann::json::array();
    // Two failures stand in for the runs of floor, which are taken out below, so that the
    // contender is left with failures and no figures.
    for (int repetition = 1; repetition <= 2; ++repetition) {
        failed.push_back({{"repetition", repetition},
                          {"contender", "floor"},
                          {"pass", "timing"},
                          {"reason", "killed by signal 9 (Killed)"},
                          {"void", false}});
    }
    nlohmann::json runs = nlohmann::json::array();
    for (const nlohmann::json& r : doc["runs"]) {
        if (r["contender"] != "floor") {
            runs.push_back(r);
        }
    }
    doc["runs"] = runs;
    doc["failures"] = failed;
    // Only the count is changed. The "void" of these rows stays false, so the document is accepted
    // only if a contender without runs is not taken for a void one.
    for (nlohmann::json& s : doc["summary"]) {
        if (s["contender"] == "floor") {
            s["runs"] = 0;
        }
    }
    Result<DiffDocument> d = read(doc);
    ASSERT_TRUE(d) << d.message();
    const DiffRow* libc = find_row(*d, "realloc", "libc");
    const DiffRow* floor = find_row(*d, "realloc", "floor");
    ASSERT_TRUE(libc && floor);
    EXPECT_TRUE(libc->void_figures);
    // The count comes from an unedited copy: voiding marks the runs but removes none, so every
    // libc run must be counted as void.
    EXPECT_EQ(libc->void_runs, runs_of(small_document(), "libc"));
    EXPECT_EQ(floor->runs, 0);
    EXPECT_EQ(floor->failed_runs, 2);
    EXPECT_TRUE(floor->steady_ns.empty());
}

// A sweep's points are read in order, each with its own runs.
TEST(DiffDocument, ASweepsPointsAreReadInOrder) {
    nlohmann::json point = small_document();
    // The second point's summary still holds the medians from before the scaling. It is accepted
    // because the reader compares run counts and void flags, not times.
    nlohmann::json doc = swept(point, {point, scaled(point, "pool", 2)});
    Result<DiffDocument> d = read(doc);
    ASSERT_TRUE(d) << d.message();
    EXPECT_EQ(d->sweep_parameter, "slots");
    ASSERT_EQ(d->points.size(), 2u);
    // The first row is malloc of pool, the contender that was scaled, so its ratio between the
    // points shows that each point kept its own runs, in order.
    double first = *statistics_median(d->points[0].rows[0].steady_ns);
    double second = *statistics_median(d->points[1].rows[0].steady_ns);
    // Doubling whole nanoseconds is exact, so the tolerance only has to cover the rounding of the
    // divisions.
    EXPECT_NEAR(second / first, 2, 1e-6);
}

// A document of another format version is read when its fields are there, and refused with
// the field and both versions when they are not.
TEST(DiffDocument, AnotherFormatVersionIsReadWhenItCanBe) {
    nlohmann::json doc = small_document();
    doc["format_version"] = 2;
    // A field the reader does not know must not stop it from reading the rest.
    doc["a_field_of_version_2"] = {1, 2, 3};
    Result<DiffDocument> d = read(doc);
    ASSERT_TRUE(d) << d.message();
    EXPECT_EQ(d->format_version, 2);
    // "failures" is required even when it is an empty list, so removing it makes the document
    // unreadable under either version.
    doc.erase("failures");
    Result<DiffDocument> refused = read(doc);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "no \"failures\" (a document of format_version 2; this program reads version 1)");
}

using Edit = std::function<void(nlohmann::json&)>;

// One document that must be refused, given either as a change to the real one or as raw text, for
// input that is no valid JSON or no such document.
struct Refusal {
    const char* what;
    Edit edit;             // on the real document, or
    std::string text;      // a text of its own when edit is null
    const char* expected;  // the start of the message, or all of it when it ends the message
};

TEST(DiffDocument, RefusalsNameTheField) {
    std::string whole = small_document().dump(1);
    const Refusal cases[] = {
        {"an empty file", nullptr, "", "not JSON: parse error at line 1, column 1"},
        {"a truncated file", nullptr, whole.substr(0, whole.size() / 2), "not JSON: parse error"},
        {"bytes that are not text", nullptr, std::string("\x89PNG\r\n\x1a\n\0\0", 10),
         "not JSON: parse error at line 1, column 1"},
        {"a list", nullptr, "[1, 2]",
         "not a comparison written by zalo_compare: the document is not a JSON object"},
        {"a list nested a hundred thousand deep", nullptr, std::string(100000, '['),
         "not JSON: parse error"},
        {"a worker's figures", nullptr, R"({"contender": "pool", "pass": "timing"})",
         "not a comparison written by zalo_compare: no \"machine\""},
        {"no runs", [](nlohmann::json& d) { d.erase("runs"); }, "",
         "not a comparison written by zalo_compare: no \"runs\" and no \"points\""},
        {"a round's time as text",
         [](nlohmann::json& d) { d["runs"][2]["malloc"]["round_ns"][3] = "9"; }, "",
         "runs[2]: a round's nanoseconds are not a whole number"},
        {"a round left out",
         [](nlohmann::json& d) { d["runs"][0]["realloc"]["round_ns"].erase(6); }, "",
         "runs[0]: \"round_ns\" does not hold 7 rounds"},
        {"a negative round", [](nlohmann::json& d) { d["runs"][1]["malloc"]["round_ns"][0] = -5; },
         "", "runs[1]: a round's nanoseconds are not a whole number"},
        {"a contender the document does not describe",
         [](nlohmann::json& d) { d["runs"][4]["contender"] = "nobody"; }, "",
         "runs[4] (nobody, repetition "},
        {"a run given twice", [](nlohmann::json& d) { d["runs"].push_back(d["runs"][0]); }, "",
         "runs[21] ("},
        {"a run of another workload",
         [](nlohmann::json& d) { d["runs"][3]["workload"]["iterations"] = 1000; }, "",
         "runs[3] (libc, repetition 2): its \"workload\" is not the one its point names"},
        {"a timing run of a paging pass",
         [](nlohmann::json& d) { d["runs"][0]["pass"] = "paging"; }, "",
         "runs[0]: a paging pass without its memory figures"},
        {"a contender of no kind", [](nlohmann::json& d) { d["contenders"][2]["kind"] = "heap"; },
         "", "contenders[2]: \"kind\" is not pool, memory, C library or floor"},
        {"a contender named twice",
         [](nlohmann::json& d) { d["contenders"].push_back(d["contenders"][0]); }, "",
         "contenders[3]: \"pool\" is named twice"},
        {"a summary that the runs do not give",
         [](nlohmann::json& d) { d["summary"][4]["runs"] = 6; }, "",
         "summary[4] (realloc, libc): \"runs\" 6 and \"void\" false, but its runs give 7 and "
         "false: the runs or the summary were changed after they were written"},
        {"a summary row missing", [](nlohmann::json& d) { d["summary"].erase(0); }, "",
         "\"summary\" has no row of malloc and pool, which its runs give"},
        {"a workload without its slots", [](nlohmann::json& d) { d["workload"].erase("slots"); },
         "", "\"workload\" has no \"slots\""},
        {"a failure without its reason",
         [](nlohmann::json& d) {
             // failures_of reads the contender and then the reason before the other fields, so the
             // reason is the first one found missing. The index is 0 because the real document
             // lists no failures.
             d["failures"].push_back(
                 {{"repetition", 1}, {"contender", "pool"}, {"pass", "timing"}, {"void", false}});
         },
         "", "failures[0]: no \"reason\""},
        {"a format version as text", [](nlohmann::json& d) { d["format_version"] = "2"; }, "",
         "\"format_version\" is not a whole number from 1"},
        {"a sweep without its parameter",
         [](nlohmann::json& d) {
             // The document becomes the only point of itself. The list is therefore not empty, and
             // the reader gets as far as asking the settings for a sweep, before it reads the
             // point.
             d["points"] = {d};
             d.erase("runs");
         },
         "", "settings: no \"sweep\""},
    };
    for (const Refusal& c : cases) {
        std::string text = c.text;
        // An empty std::function tests false, which selects the raw text. Otherwise the edit gets
        // a fresh copy of the document, so no case sees the changes of another.
        if (c.edit) {
            nlohmann::json doc = small_document();
            c.edit(doc);
            text = doc.dump();
        }
        Result<DiffDocument> d = read_comparison_document(text);
        EXPECT_FALSE(d) << c.what;
        EXPECT_EQ(d.status(), EXIT_DIFF_NOT_COMPARED) << c.what;
        // Only the start is compared, because the JSON library words the rest of a syntax error
        // itself. The expectations here do not stop the loop, so one failing case does not hide
        // the next.
        EXPECT_TRUE(d.message().starts_with(c.expected)) << c.what << ": " << d.message();
    }
}

// A truncated file is said to end early.
TEST(DiffDocument, ATruncatedFileIsSaidToEndEarly) {
    std::string whole = small_document().dump(2);
    // Three characters off the end take the closing brace with them, so the parser runs out of
    // text inside the object and reports a position past the last byte, which brings the hint.
    Result<DiffDocument> d = read_comparison_document(whole.substr(0, whole.size() - 3));
    EXPECT_FALSE(d);
    EXPECT_NE(d.message().find("the text ends before the document does"), std::string::npos)
        << d.message();
}

// Goes through real paths, since these refusals come from opening and checking the file, before
// any JSON is parsed.
TEST(DiffDocument, FilesThatCannotBeReadAreSaid) {
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {"/nonexistent/zalo.json", "cannot open it: No such file or directory"},
        {DIFF_TESTDATA, "it is a directory"},
        {"/dev/zero", "it is a device, not a file"},
    };
    // The messages are compared whole, including the system's own wording for a missing file. If
    // devices were not refused, the case of /dev/zero would not fail but read without end.
    for (const auto& c : cases) {
        Result<DiffDocument> d = read_comparison_file(c.path);
        EXPECT_FALSE(d) << c.path;
        EXPECT_EQ(d.message(), c.message);
        EXPECT_EQ(d.status(), EXIT_DIFF_NOT_COMPARED) << c.path;
    }
    // A good file through the same function shows that the checks above do not turn away an
    // ordinary one.
    Result<DiffDocument> real = read_comparison_file(SMALL_DOCUMENT);
    EXPECT_TRUE(real) << real.message();
}

}  // namespace
