// The real zalo_compare with --diff: its report, its exit statuses and its refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "compare/diff/diff_main.h"
#include "compare/diff/diff_testing.h"
#include "compare/model/exit_status.h"
#include "compare/results/document.h"
#include "testing/program_setup.h"
#include "testing/temp_dir.h"

namespace {

// The real program with `args`, in a session of its own, its report and its messages apart.
ProcessResult run_compare(const std::vector<std::string>& args) {
    return process_run(program_setup(ZALO_COMPARE, args, "", {}, std::chrono::minutes(2)));
}

// A program that did not start or was killed by a signal gives -1, which no real exit status can
// equal, since WEXITSTATUS yields 0 to 255. A crash therefore cannot match an expected status.
int exit_status(const ProcessResult& r) {
    return r.start_error == 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// The report's rows of figures: "test contender figure ... verdict runs".
std::vector<std::vector<std::string>> figure_rows(const std::string& output) {
    // Cuts every line at white space and keeps those shaped like a row of figures; the headings
    // and the closing lines of the report fall out.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        // The size is tested first, so that w[0] and w[2] exist when they are read, also for empty
        // lines.
        if (w.size() >= 9 && (w[0] == "malloc" || w[0] == "realloc") &&
            (w[2] == "steady" || w[2] == "cold")) {
            rows.push_back(w);
        }
    }
    return rows;
}

// A document and a copy of it in which the pool is 10% slower. dir has to stay the first member:
// members are initialised in the order they are declared, and both paths are made from it.
struct DiffFiles {
    TempDir dir;
    std::string same = dir.at("same.json");
    std::string slower = dir.at("slower.json");
    DiffFiles() {
        write_text(same, read_text(SMALL_DOCUMENT));
        write_text(slower, scaled(small_document(), "pool", 1.10).dump(2));
    }
};

// Both cases have the same OLD; the first sets it against the file it was copied from, the second
// against the copy with the slower pool.
TEST(DiffProgram, TheSameFileIsUnchangedAndASlowerPoolFailsTheCheck) {
    DiffFiles f;
    const struct {
        std::string new_path;
        int status;
        const char* pool_verdict;
    } cases[] = {
        {SMALL_DOCUMENT, EXIT_ALL_DONE, "unchanged"},
        {f.slower, EXIT_DIFF_SLOWER, "slower"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_compare({"--diff", f.same, c.new_path});
        EXPECT_EQ(exit_status(r), c.status) << r.errors;
        std::vector<std::vector<std::string>> rows = figure_rows(r.output);
        // Two tests, three contenders (pool, libc, floor) and two figures make 12 rows. ASSERT
        // ends the test here, because with no rows at all the loop below would check nothing and
        // pass.
        ASSERT_EQ(rows.size(), 12u) << r.output;
        for (const std::vector<std::string>& row : rows) {
            // The verdict is the last word but one, counted from the end so that the number of
            // words before it does not matter. Rows of the other contenders must stay unchanged in
            // both cases: scaling the pool may not touch them.
            EXPECT_EQ(row[row.size() - 2], row[1] == "pool" ? c.pool_verdict : "unchanged")
                << r.output;
            // Seven runs on either side went into the figures.
            EXPECT_EQ(row.back(), "7/7");
        }
        EXPECT_NE(r.output.find("geometric mean of the 12 changes: "), std::string::npos);
    }
}

// Each case gives a status and a piece of the message. Where a piece is just an option's name, as
// for "-1" and "-r", the rest of the wording is free to change.
TEST(DiffProgram, WrongCommandLinesAndRefusedFiles) {
    DiffFiles f;
    std::string truncated = f.dir.at("truncated.json");
    std::string whole = read_text(SMALL_DOCUMENT);
    // A JSON object closes at its last brace, so a third of the text cannot parse, however the
    // document is laid out.
    write_text(truncated, whole.substr(0, whole.size() / 3));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;  // on standard error
    } cases[] = {
        {{"--diff", f.same}, EXIT_USAGE, "zalo_compare: NEW is required"},
        {{"--diff", f.same, f.same, "--noise-threshold", "100"},
         EXIT_USAGE,
         "--noise-threshold: '100' is not from 0 to below 100"},
        {{"--diff", f.same, f.same, "--noise-threshold", "-1"}, EXIT_USAGE, "--noise-threshold"},
        {{"--diff", f.same, f.same, "--allow-different", "cpu"},
         EXIT_USAGE,
         "--allow-different: 'cpu' is not machine or workload"},
        {{"--diff", f.same, f.same, "-r", "5"}, EXIT_USAGE, "-r"},
        {{"--diff", f.same, truncated},
         EXIT_DIFF_NOT_COMPARED,
         "zalo_compare: --diff: NEW " + truncated + ": not JSON: "},
        {{"--diff", f.dir.at("missing.json"), f.same},
         EXIT_DIFF_NOT_COMPARED,
         "zalo_compare: --diff: OLD " + f.dir.at("missing.json") +
             ": cannot open it: No such file or directory"},
    };
    // The last argument labels a failed check, which tells most cases of the table apart.
    for (const auto& c : cases) {
        ProcessResult r = run_compare(c.args);
        EXPECT_EQ(exit_status(r), c.status) << c.args.back() << ": " << r.errors;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        // A wrong command line and a refused file both leave standard output empty, so a reader of
        // the report gets nothing at all and not a part of one.
        EXPECT_EQ(r.output, "") << c.args.back();
    }
}

// The same pair of files is run twice, and the option is the one thing that differs; the figures
// are equal, so the second run must end as a full success.
TEST(DiffProgram, DocumentsOfAnotherMachineAreRefusedUnlessAllowed) {
    DiffFiles f;
    nlohmann::json other = small_document();
    // One field is enough for a refusal. The test relies on the small document having a count
    // other than 2, or the two files would agree.
    other["machine"]["cpus_online"] = 2;
    std::string path = f.dir.at("other.json");
    write_text(path, other.dump());
    ProcessResult refused = run_compare({"--diff", f.same, path});
    EXPECT_EQ(exit_status(refused), EXIT_DIFF_NOT_COMPARED);
    // OLD's count is taken from the document itself, so the expected text follows when that
    // document is replaced.
    EXPECT_NE(refused.errors.find(
                  "machine.cpus_online: " + small_document()["machine"]["cpus_online"].dump() +
                  " in OLD, 2 in NEW"),
              std::string::npos)
        << refused.errors;
    // The refusal has to name the option that lifts it.
    EXPECT_NE(refused.errors.find("--allow-different machine compares them all the same"),
              std::string::npos);
    ProcessResult allowed = run_compare({"--diff", f.same, path, "--allow-different", "machine"});
    EXPECT_EQ(exit_status(allowed), EXIT_ALL_DONE) << allowed.errors;
    // An accepted difference is still stated in the report, so that its reader knows the machines
    // were not alike.
    EXPECT_NE(allowed.output.find("accepted (--allow-different machine): machine.cpus_online"),
              std::string::npos)
        << allowed.output;
    EXPECT_EQ(figure_rows(allowed.output).size(), 12u);
}

// Files whose every figure is void compare nothing: a CI must not take that for a pass.
TEST(DiffProgram, NothingComparedIsNotAPass) {
    DiffFiles f;
    std::string path = f.dir.at("void.json");
    // All three contenders are voided, and in NEW alone: OLD still has valid figures, yet none has
    // a partner to be compared with.
    write_text(path, voided(voided(voided(small_document(), "pool"), "libc"), "floor").dump());
    ProcessResult r = run_compare({"--diff", f.same, path});
    EXPECT_EQ(exit_status(r), EXIT_DIFF_NOT_COMPARED);
    // The report is written before diff_main decides on the status, so the reasons are on standard
    // output while the message about the outcome is on standard error.
    EXPECT_NE(r.output.find("no figure was compared"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("malloc pool: void in NEW"), std::string::npos) << r.output;
    EXPECT_NE(r.errors.find("nothing was compared"), std::string::npos) << r.errors;
}

// A contender's name from the file reaches the terminal escaped.
TEST(DiffProgram, OutsideTextIsEscaped) {
    DiffFiles f;
    std::string path = f.dir.at("named.json");
    // The name has the terminal sequence that clears the screen inside "floor". dump() writes the
    // escape byte as a JSON escape and parsing restores it, so what is tested is the escaping done
    // by the report.
    write_text(path, renamed(small_document(), "floor", "fl\x1b[2Joor").dump());
    ProcessResult r = run_compare({"--diff", path, path});
    EXPECT_EQ(exit_status(r), EXIT_ALL_DONE) << r.errors;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
    // The doubled backslash stands for one: the output must hold the four characters \x1b in place
    // of the single byte.
    EXPECT_NE(r.output.find("fl\\x1b[2Joor"), std::string::npos) << r.output;
}

// What the comparison writes today is what --diff reads: a small real run, its document
// marked with its format's version, set against itself and against a copy whose pool is 10%
// slower.
TEST(DiffProgram, TheComparisonsOwnDocumentIsRead) {
    TempDir dir;
    std::string written = dir.at("written.json");
    // Two contenders, two repetitions and few iterations keep the run small; the test is about the
    // document's form, not about the speeds in it.
    ProcessResult run = run_compare({"-c", "pool,floor", "-r", "2", "--iterations", "1000",
                                     "--passes", "none", "--no-chart", "-j", written});
    // Without a successful run there may be no document to parse, so the test stops here.
    ASSERT_EQ(exit_status(run), EXIT_ALL_DONE) << run.errors;
    nlohmann::json doc = nlohmann::json::parse(read_text(written));
    EXPECT_EQ(doc["format_version"], COMPARISON_FORMAT_VERSION);
    // Scaled from the document just written and not measured again, so the pool's change is 1.100x
    // however noisy the machine is.
    std::string slower = dir.write("slower.json", scaled(doc, "pool", 1.10).dump());
    const struct {
        std::string new_path;
        const char* pool_change;  // the start of the pool's change text
    } cases[] = {{written, "1.000x"}, {slower, "1.100x"}};
    for (const auto& c : cases) {
        ProcessResult r = run_compare({"--diff", written, c.new_path});
        std::vector<std::vector<std::string>> rows = figure_rows(r.output);
        ASSERT_EQ(rows.size(), 8u) << r.output << r.errors;  // 2 tests, 2 contenders, 2 figures
        for (const std::vector<std::string>& row : rows) {
            // The sixth word of a row is the change, NEW over OLD.
            EXPECT_EQ(row[5], row[1] == "pool" ? c.pool_change : "1.000x") << r.output;
            // Both sides are the one run's figures: the same runs each (2, or 1 where a loaded
            // machine made the other busy and it was set aside).
            EXPECT_TRUE(std::find(row.begin(), row.end(), "2/2") != row.end() ||
                        std::find(row.begin(), row.end(), "1/1") != row.end())
                << r.output;
        }
        // With one or two runs a side the verdicts are not what is tested, so success and slower
        // are both accepted; the files just have to be compared.
        EXPECT_NE(exit_status(r), EXIT_DIFF_NOT_COMPARED) << r.errors;
    }
}

// The statuses 4 and 5 are spelled out as digits, so a changed constant fails here and does not
// slip into the help unseen. The line breaks around them pin whole lines.
TEST(DiffProgram, TheHelpListsIt) {
    ProcessResult help = run_compare({"--help"});
    EXPECT_EQ(exit_status(help), 0);
    for (const char* line :
         {"zalo_compare --diff OLD.json NEW.json [--noise-threshold PERCENT]",
          "\n  4  --diff: some figure got slower beyond the noise threshold\n",
          "\n  5  --diff: not compared (a file refused, other machines or workloads, nothing in "
          "both)\n"}) {
        EXPECT_NE(help.output.find(line), std::string::npos) << line << "\n" << help.output;
    }
    // --diff without its two paths would be a usage error; together with --help it must print the
    // help and end with 0.
    ProcessResult own = run_compare({"--diff", "--help"});
    EXPECT_EQ(exit_status(own), 0);
    for (const char* option : {"--noise-threshold PERCENT", "--allow-different LIST",
                               "4  some figure got slower beyond the noise threshold"}) {
        EXPECT_NE(own.output.find(option), std::string::npos) << option << "\n" << own.output;
    }
}

}  // namespace
