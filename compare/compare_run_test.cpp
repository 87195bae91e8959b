// The real zalo_compare --run over real programs: the table, the JSON and the pool's heap
// counts; a heap under which the command crashes, exits otherwise or writes other output;
// commands that cannot run; processes the command leaves running; an interruption that ends
// the command; and one program through both modes, run whole and recorded then replayed.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "compare/program_testing.h"

namespace {

// A command of real programs: four process images, each making some heap calls.
const std::vector<std::string> SORTING = {"sh", "-c", "seq 1 20000 | sort -r | tail -1"};

std::vector<std::string> with_command(std::vector<std::string> args,
                                      const std::vector<std::string>& command) {
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// The number a table cell holds under `title` of `header`: a right-aligned cell ends where
// its title ends, a left-aligned one starts where its title starts; NaN when no cell is
// there ("--" included).
double cell_under(const std::string& header, const std::string& row, const std::string& title,
                  bool right) {
    size_t at = header.find(title);
    if (at == std::string::npos) {
        return std::nan("");
    }
    size_t start = at;
    if (right) {
        size_t end = at + title.size();
        if (end > row.size() || (end < row.size() && row[end] != ' ')) {
            return std::nan("");
        }
        start = row.rfind(' ', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
    } else if (start >= row.size() || row[start] == ' ' || row[start - 1] != ' ') {
        return std::nan("");
    }
    const char* text = row.c_str() + start;
    char* after = nullptr;
    double value = std::strtod(text, &after);
    return after == text ? std::nan("") : value;
}

// Each row of the table has every cell in its column: the values under the titles are the
// summary's in the JSON, as printed.
void expect_rows_as_summaries(const std::string& output, const nlohmann::json& doc) {
    std::istringstream lines(output);
    std::string header;
    while (std::getline(lines, header) && !header.starts_with("test ")) {
    }
    ASSERT_TRUE(header.starts_with("test ")) << output;
    std::vector<std::string> rows;  // those of the tests, after the titles
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        if (line.starts_with("run ") || line.starts_with("start-up ")) {
            rows.push_back(line);
        }
    }
    ASSERT_EQ(rows.size(), doc["summary"].size()) << output;
    for (const nlohmann::json& s : doc["summary"]) {
        std::string test = s["test"], contender = s["contender"];
        auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
            std::istringstream cells(r);
            std::string t, c;
            cells >> t >> c;
            return t == test && c == contender;
        });
        ASSERT_NE(row, rows.end()) << test << " " << contender << "\n" << output;
        double libc_wall = 0;
        for (const nlohmann::json& other : doc["summary"]) {
            if (other["test"] == test && other["contender"] == "libc") {
                libc_wall = other["wall_ms"]["median"];
            }
        }
        double wall = s["wall_ms"]["median"];
        // Each cell within the rounding of its printing: to 3 significant digits (ms) or by
        // `step` (a ratio's hundredths, a tenth of a MiB, whole counts).
        const struct {
            const char* title;
            bool right;
            double expected;  // NaN: the cell is "--"
            double step;
        } cells[] = {
            {"wall ms (min-max)", false, wall, 0},
            {"/libc (interval)", false, s["ratio_to_libc"], 0.01},
            {"vs libc", true, contender == "libc" ? std::nan("") : wall - libc_wall, 0},
            {"user", true, s["user_ms"], 0},
            {"system", true, s["system_ms"], 0},
            {"peak RSS", true, s["peak_rss_kb"].get<double>() / 1024, 0.1},
            {"minor", true, s["minor_faults"], 1},
            {"major", true, s["major_faults"], 1},
            {"switches", true, s["switches"], 1},
            {"runs", false, s["runs"], 1},
        };
        for (const auto& c : cells) {
            double shown = cell_under(header, *row, c.title, c.right);
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(shown)) << c.title << "\n" << header << "\n" << *row;
            } else {
                double within = std::max({c.step / 2, std::fabs(c.expected) * 0.006, 0.0006});
                EXPECT_NEAR(shown, c.expected, within * 1.0001) << c.title << "\n"
                                                                << header << "\n"
                                                                << *row;
            }
        }
    }
}

TEST(CompareRun, TheCommandUnderEachHeapWithItsFiguresAndThePoolsCounts) {
    TempDir dir;
    ProcessResult r = run_compare(
        with_command({"--run", "-r", "2", "-c", "pool", "--no-chart", "-j", "f.json"}, SORTING),
        dir.path.string());
    ASSERT_EQ(exit_status(r), 0) << r.errors;
    for (const char* row : {"run      libc", "run      pool", "start-up libc", "start-up pool"}) {
        EXPECT_NE(r.output.find(row), std::string::npos) << row << "\n" << r.output;
    }
    EXPECT_NE(r.errors.find("libc: added"), std::string::npos) << r.errors;
    EXPECT_NE(r.output.find("pool's heap, over the "), std::string::npos) << r.output;
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    EXPECT_EQ(doc["workload"]["command"]["argv"], SORTING);
    ASSERT_EQ(doc["runs"].size(), 4u) << "two repetitions of two contenders, no warm-up";
    std::map<std::string, int> runs;
    for (const nlohmann::json& run : doc["runs"]) {
        runs[run["contender"].get<std::string>()] += 1;
        const nlohmann::json& command = run["run"]["command"];
        EXPECT_EQ(command["status"], 0);
        EXPECT_GT(command["wall_ns"].get<uint64_t>(), 0u);
        EXPECT_GE(command["reaped"].get<uint64_t>(), 1u);
        bool pool = run["contender"] == "pool";
        // The sh, seq, sort and tail images each loaded the pool's heap and counted.
        EXPECT_EQ(command["heap_images"].get<uint64_t>() >= 4, pool) << command;
        EXPECT_EQ(command["heap_counts"].contains("served") &&
                      command["heap_counts"]["served"].get<uint64_t>() > 100,
                  pool)
            << command;
    }
    EXPECT_EQ(runs, (std::map<std::string, int>{{"libc", 2}, {"pool", 2}}));
    ASSERT_EQ(doc["summary"].size(), 4u);
    expect_rows_as_summaries(r.output, doc);
    for (const nlohmann::json& s : doc["summary"]) {
        // Runs taken while the machine was busy may be set aside, on a loaded machine.
        EXPECT_EQ(s["runs"].get<int>() + (s["busy_set_aside"] ? s["busy_runs"].get<int>() : 0), 2)
            << s;
        EXPECT_GT(s["ratio_to_libc"].get<double>(), 0) << s;
        if (s["contender"] == "libc") {
            EXPECT_EQ(s["ratio_to_libc"], 1.0);
        }
    }
}

// The command itself says which heap it has (LD_PRELOAD is set in its environment for every
// heap but libc): it crashes, exits otherwise or writes otherwise under the pool alone. Those
// runs fail, named, the others are measured, and the comparison ends with status 3.
TEST(CompareRun, ARunThatDiffersFromLibcsFailsNamedAndTheOthersGoOn) {
    const struct {
        std::vector<std::string> options;
        const char* script;
        const char* reason;
    } cases[] = {
        {{},
         "if [ -n \"$LD_PRELOAD\" ]; then kill -SEGV $$; fi",
         "killed by signal 11 (Segmentation fault), where under libc it was exit status 0"},
        {{},
         "if [ -n \"$LD_PRELOAD\" ]; then echo giving up >&2; exit 4; fi; exit 1",
         "exit status 4, where under libc it was exit status 1: giving up"},
        {{"--same-output"}, "echo \"$LD_PRELOAD\"", "its output differs from libc's first run's"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"--run", "-r", "2", "-c", "libc,pool", "--no-chart"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r =
            run_compare(with_command(args, {"sh", "-c", c.script}), dir.path.string());
        EXPECT_EQ(exit_status(r), 3) << c.script << "\n" << r.errors;
        EXPECT_NE(r.output.find("pool, repetition 2: failed, " + std::string(c.reason)),
                  std::string::npos)
            << c.script << "\n"
            << r.output;
        nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("zalo-compare.json")));
        ASSERT_EQ(doc["runs"].size(), 2u) << c.script;
        for (const nlohmann::json& run : doc["runs"]) {
            EXPECT_EQ(run["contender"], "libc");
        }
        EXPECT_EQ(doc["failures"].size(), 2u) << c.script;
    }
}

TEST(CompareRun, ACommandThatCannotRunIsRefusedBeforeAnythingRuns) {
    TempDir dir;
    std::string plain = dir.write("plain", "no program\n");
    const struct {
        std::vector<std::string> command;
        int status;
        const char* message;
    } cases[] = {
        {{"zalo-no-such-command"}, 127, "zalo-no-such-command: command not found"},
        {{plain}, 126, "cannot execute: Permission denied"},
        {{"/"}, 126, "cannot execute: Is a directory"},
        {{STATIC_PROGRAM}, 2, "it is statically linked"},
    };
    for (const auto& c : cases) {
        ProcessResult r =
            run_compare(with_command({"--run", "--no-chart"}, c.command), dir.path.string());
        EXPECT_EQ(exit_status(r), c.status) << r.errors;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        EXPECT_EQ(r.errors.find("[1/"), std::string::npos) << "nothing ran: " << r.errors;
        EXPECT_FALSE(std::filesystem::exists(dir.at("zalo-compare.json")));
    }
}

TEST(CompareRun, ProcessesTheCommandLeavesRunningAreWaitedForAndSaid) {
    TempDir dir;
    ProcessResult r = run_compare(
        {"--run", "-r", "1", "-c", "libc", "--no-chart", "--", "sh", "-c", "sleep 0.2 & exit 0"},
        dir.path.string());
    ASSERT_EQ(exit_status(r), 0) << r.errors;
    EXPECT_NE(r.output.find("libc: the command left 1 process running at its end, waited for"),
              std::string::npos)
        << r.output;
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("zalo-compare.json")));
    const nlohmann::json& command = doc["runs"][0]["run"]["command"];
    EXPECT_GE(command["all_ended_ns"].get<uint64_t>(), 200000000u) << command;
    EXPECT_EQ(command["reaped"], 2);
}

// Interrupted while the command runs, the comparison ends it and what it left, writes no file
// and ends by the signal. Runs that finished before are kept: their table goes to standard
// output, its first line saying it was interrupted.
TEST(CompareRun, AnInterruptionEndsTheCommandAndWhatItLeft) {
    const struct {
        const char* what;
        const char* contenders;
        const char* script;  // $0: the file to add the pids of the processes to end to
        bool table;
    } cases[] = {
        {"in the first run", "libc", "sleep 300 & echo $! >> \"$0\"; echo $$ >> \"$0\"; wait",
         false},
        // libc's runs end at once, the pool's warm-up too; the pool's first run hangs.
        {"after some runs", "libc,pool",
         "[ -z \"$LD_PRELOAD\" ] && exit 0; [ -e \"$0.warm\" ] || { : > \"$0.warm\"; exit 0; }; "
         "sleep 300 & echo $! >> \"$0\"; echo $$ >> \"$0\"; wait",
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string pids = dir.at("pids");
        Process compare(compare_setup({"--run", "-r", "2", "-c", c.contenders, "--no-chart", "--",
                                       "sh", "-c", c.script, pids},
                                      dir.path.string()));
        ASSERT_GT(compare.pid(), 0);
        std::vector<pid_t> started;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
             started.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            started.clear();
            std::ifstream in(pids);
            for (pid_t pid = 0; in >> pid;) {
                started.push_back(pid);
            }
        }
        ASSERT_EQ(started.size(), 2u) << c.what;
        kill(compare.pid(), SIGINT);
        ProcessResult r = compare.finish();
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << c.what << r.errors;
        for (pid_t pid : started) {
            bool gone = false;
            for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                 !gone && std::chrono::steady_clock::now() < deadline;) {
                std::string stat = file_contents("/proc/" + std::to_string(pid) + "/stat");
                size_t end = stat.rfind(')');
                gone = end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0;
                if (!gone) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            EXPECT_TRUE(gone) << c.what << ": pid " << pid << " still runs";
            if (!gone) {
                kill(pid, SIGKILL);
            }
        }
        EXPECT_FALSE(std::filesystem::exists(dir.at("zalo-compare.json"))) << c.what;
        EXPECT_NE(r.errors.find("interrupted by SIGINT: "), std::string::npos) << r.errors;
        if (!c.table) {
            EXPECT_EQ(r.output, "") << c.what;
            continue;
        }
        EXPECT_TRUE(
            r.output.starts_with("interrupted: the table of the runs that finished "
                                 "before it\n"))
            << r.output;
        // libc's one finished run is its row's (busy, maybe, on a loaded machine); the pool has
        // none.
        EXPECT_TRUE(
            std::regex_search(r.output, std::regex("\nrun +libc +[0-9.]+ .* 1(, [a-z0-9 ]+)?\n")))
            << r.output;
        EXPECT_TRUE(std::regex_search(r.output, std::regex("\nrun +pool +-- .* 0[^\n]*\n")))
            << r.output;
        EXPECT_NE(r.errors.find("the finished runs' table is on standard output"),
                  std::string::npos)
            << r.errors;
    }
}

// One real program through both modes: run whole under libc and the pool, and recorded, then
// its trace replayed against the same two. The modes must agree on what the program asked of
// its heap: every block the pool's heap handed out in the run is a call of the trace that
// hands one out, once a round, and the recorded run's time is known to set the calls against.
TEST(CompareRun, OneProgramRunWholeAndReplayed) {
    TempDir dir;
    dir.write("input", [] {
        std::string lines;
        for (int i = 1; i <= 20000; ++i) {
            lines += std::to_string(i) + "\n";
        }
        return lines;
    }());
    const std::vector<std::string> sorting = {"sort", "-r", "input"};
    ProcessResult whole = run_compare(
        with_command({"--run", "-r", "1", "-c", "pool", "--no-chart", "-j", "run.json"}, sorting),
        dir.path.string());
    ASSERT_EQ(exit_status(whole), 0) << whole.errors;
    ProcessSetup record;
    record.argv = {ZALO_TRACE, "record", "-o", "sort.trace", "--"};
    record.argv.insert(record.argv.end(), sorting.begin(), sorting.end());
    record.executable = ZALO_TRACE;
    record.errors = ProcessSetup::Errors::CAPTURE;
    record.directory = dir.path.string();
    record.timeout = std::chrono::minutes(2);
    ProcessResult recorded = process_run(record);
    ASSERT_EQ(exit_status(recorded), 0) << recorded.errors;
    ProcessResult replayed =
        run_compare({"--trace", "sort.trace", "--rounds", "2", "-r", "1", "--passes", "none", "-c",
                     "pool,libc", "--no-chart", "-j", "trace.json"},
                    dir.path.string());
    ASSERT_EQ(exit_status(replayed), 0) << replayed.errors;
    nlohmann::json run = nlohmann::json::parse(file_contents(dir.at("run.json")));
    nlohmann::json trace = nlohmann::json::parse(file_contents(dir.at("trace.json")));
    for (const nlohmann::json* doc : {&run, &trace}) {
        std::set<std::string> contenders;
        for (const nlohmann::json& s : (*doc)["summary"]) {
            EXPECT_GT(s["runs"].get<int>(), 0) << s;
            EXPECT_EQ(s["void"], false) << s;
            contenders.insert(s["contender"].get<std::string>());
        }
        EXPECT_EQ(contenders, (std::set<std::string>{"pool", "libc"}));
    }
    uint64_t served = 0;
    for (const nlohmann::json& r : run["runs"]) {
        if (r["contender"] == "pool") {
            EXPECT_EQ(r["run"]["command"]["heap_images"], 1) << r;
            served = r["run"]["command"]["heap_counts"]["served"];
        }
    }
    uint64_t handing_out = 0;  // over both rounds
    for (const nlohmann::json& r : trace["runs"]) {
        if (r["contender"] == "pool") {
            for (const auto& [name, n] : r["trace"]["replay_counts"].items()) {
                if (name.ends_with("_calls") && name != "free_calls") {
                    handing_out += n.get<uint64_t>();
                }
            }
        }
    }
    EXPECT_GT(served, 100u) << "sort's own blocks";
    EXPECT_EQ(served * 2, handing_out) << "the same calls in both modes";
    EXPECT_TRUE(trace["workload"]["trace"]["recorded"].is_object()) << trace["workload"];
    EXPECT_TRUE(trace["program"]["heap_calls_share_of_run"].is_number()) << trace["program"];
}

}  // namespace
