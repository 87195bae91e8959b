// The real program on a trace (--trace): a hand-made trace whose calls and whose pool draws
// are known, a trace the reader refuses, and a real program's trace recorded with zalo_trace
// and replayed against the heaps.
#include <gtest/gtest.h>

#include <regex>

#include "compare/model/trace_replay_testing.h"
#include "compare/program_testing.h"

namespace {

namespace fs = std::filesystem;

// The hand trace (trace_replay_testing.h) as a file of `dir`.
std::string write_hand_trace(const TempDir& dir, const std::string& name) {
    HandTrace hand(std::string("hand\0trace\0", 11));
    hand.block(0, hand_trace_records());
    hand.end();
    std::ofstream(dir.at(name), std::ios::binary) << hand.bytes;
    return dir.at(name);
}

nlohmann::json row_of(const nlohmann::json& doc, const char* contender) {
    for (const nlohmann::json& s : doc["summary"]) {
        if (s["contender"] == contender) {
            return s;
        }
    }
    return nullptr;
}

// Every contender replays the hand trace's calls; the pool draws what was worked out by hand,
// its request that no class holds makes its figures void and is said, the C library serves
// them all; the JSON names the trace and holds the replay's counts.
TEST(CompareTrace, AHandMadeTraceAgainstEachKindOfHeap) {
    TempDir dir;
    std::string trace = write_hand_trace(dir, "hand.trace");
    ProcessResult run = run_compare({"--trace", "hand.trace", "--rounds", "3", "-r", "2", "-c",
                                     "pool,memory,libc,floor", "-j", "f.json", "--no-chart"},
                                    dir.path.string());
    EXPECT_EQ(exit_status(run), 3) << "the pool's figures are void: " << run.errors;
    EXPECT_NE(run.errors.find("memory: not for traces, left out"), std::string::npos) << run.errors;
    EXPECT_NE(run.output.find("workload: trace of 'hand trace' (" + fs::canonical(trace).string() +
                              ", 15 calls), 3 rounds"),
              std::string::npos)
        << run.output;
    // Three rounds of the hand trace's one calloc, one aligned request, one realloc to 0 that
    // freed, two requests no class holds, and a call that failed in the trace.
    EXPECT_NE(run.output.find("pool, in a run's rounds: 3 callocs zeroed, 3 alignments above 16 "
                              "served inside larger blocks, 3 reallocs to 0 made frees, 6 "
                              "requests no class holds"),
              std::string::npos)
        << run.output;
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    EXPECT_EQ(doc["workload"]["trace"]["calls"], HAND_CALLS);
    EXPECT_EQ(doc["workload"]["trace"]["threads"], 1);
    EXPECT_EQ(doc["workload"]["trace"]["rounds"], 3);
    EXPECT_EQ(doc["runs"].size(), 6u);
    for (const nlohmann::json& r : doc["runs"]) {
        const nlohmann::json& t = r["trace"];
        ASSERT_TRUE(t.is_object()) << r;
        EXPECT_EQ(t["round_ns"].size(), 3u);
        if (r["contender"] == "pool") {
            EXPECT_EQ(t["drawn_bytes"], HAND_TRACE_POOL_DRAWN) << "the hand's sum";
            EXPECT_EQ(t["expected_drawn_bytes"], HAND_TRACE_POOL_DRAWN);
            EXPECT_GT(t["replay_counts"]["no_class"], 0u);
            EXPECT_EQ(t["void"], true);
        } else {
            EXPECT_EQ(t["void"], false) << r["contender"];
        }
    }
    EXPECT_EQ(row_of(doc, "pool")["void"], true);
    EXPECT_EQ(row_of(doc, "libc")["void"], false);
    EXPECT_EQ(row_of(doc, "libc")["test"], "trace");
    // The other passes, in each contender's first repetition only, make the same refused
    // requests: void there too, and marked so.
    for (const char* pass : {"paging_runs", "latency_runs"}) {
        ASSERT_EQ(doc[pass].size(), 3u) << pass;
        for (const nlohmann::json& r : doc[pass]) {
            EXPECT_EQ(r["trace"]["void"], r["contender"] == "pool") << pass << " " << r;
        }
    }
    for (const char* summary : {"memory_summary", "latency_summary"}) {
        for (const nlohmann::json& s : doc[summary]) {
            EXPECT_EQ(s["void"], s["contender"] == "pool") << summary << " " << s;
        }
    }
    EXPECT_NE(run.output.find("trace    pool*  "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("*: void, every run of the pass"), std::string::npos);
}

// A trace of two threads, each block handed out on one and freed on the other: replayed on
// threads by libc and the floor, every free after its hand-out (none skipped), and on one
// thread by the pool, each said under the table and named in the JSON; with
// --replay-threads one, on one thread by all.
TEST(CompareTrace, ATraceOfTwoThreadsIsReplayedOnThreadsWhereTheHeapAllows) {
    TempDir dir;
    std::vector<TraceRecord> of_thread[2];
    constexpr uint64_t BLOCKS = 400;
    for (uint64_t k = 0; k < BLOCKS; ++k) {
        const uint64_t address = 0x100000 + 64 * k;
        of_thread[k % 2].push_back({2 * k, address, 32, 0, TRACE_MALLOC, 0});
        of_thread[(k + 1) % 2].push_back({2 * k + 1, 0, 0, address, TRACE_FREE, 0});
    }
    HandTrace hand(std::string("two\0threads\0", 12));
    hand.block(0, of_thread[0]).block(1, of_thread[1]).end();
    std::ofstream(dir.at("two.trace"), std::ios::binary) << hand.bytes;
    for (bool on_threads : {true, false}) {
        SCOPED_TRACE(on_threads ? "recorded" : "one");
        std::vector<std::string> args = {
            "--trace",         "two.trace", "--rounds", "2",          "-r",       "1",   "-c",
            "pool,libc,floor", "-j",        "f.json",   "--no-chart", "--passes", "none"};
        if (!on_threads) {
            args.insert(args.end(), {"--replay-threads", "one"});
        }
        ProcessResult run = run_compare(args, dir.path.string());
        ASSERT_EQ(exit_status(run), 0) << run.errors;
        EXPECT_NE(run.output.find(on_threads ? "2 threads replayed on threads"
                                             : "2 threads replayed on one in their order"),
                  std::string::npos)
            << run.output;
        bool pool_said = run.output.find(
                             "pool, in a run's rounds: 2 recorded threads replayed "
                             "on one (it is not thread-safe)") != std::string::npos;
        EXPECT_EQ(pool_said, on_threads) << run.output;
        nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
        EXPECT_EQ(doc["workload"]["trace"]["replay_threads"], on_threads ? "recorded" : "one");
        EXPECT_EQ(doc["workload"]["trace"]["threads_at_once"], 2);
        ASSERT_EQ(doc["runs"].size(), 3u);
        for (const nlohmann::json& r : doc["runs"]) {
            const nlohmann::json& counts = r["trace"]["replay_counts"];
            bool threaded = on_threads && r["contender"] != "pool";
            EXPECT_EQ(counts.value("replay_threads", 0), threaded ? 2 : 0) << r["contender"];
            EXPECT_EQ(counts.value("free_calls", 0), 2 * BLOCKS) << r["contender"];
            EXPECT_FALSE(counts.contains("free_skipped")) << r["contender"];
        }
    }
}

// A trace recorded before traces kept their process's times still replays, and says the heap
// calls' share of the run is unknown while it still gives the time each heap would save.
TEST(CompareTrace, ATraceWithoutTimesSaysTheShareIsUnknown) {
    TempDir dir;
    HandTrace old(std::string("old\0trace\0", 10), [](TraceHeaderFields& h) { h.version = 1; });
    old.block(0, hand_trace_records());
    old.end();
    std::ofstream(dir.at("old.trace"), std::ios::binary) << old.bytes;
    // Its blocks written as handed out: the workers take that from the parent, and say it.
    ProcessResult run = run_compare({"--trace", "old.trace", "--rounds", "2", "-r", "1", "-c",
                                     "libc,floor", "-j", "f.json", "--no-chart", "--touch-blocks"},
                                    dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << run.errors;
    EXPECT_NE(run.output.find("against the recorded run (its time unknown: the trace holds no "
                              "times of its process"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\nheap calls: their share of the run is unknown"), std::string::npos)
        << run.output;
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    EXPECT_TRUE(doc["workload"]["trace"]["recorded"].is_null());
    EXPECT_EQ(doc["workload"]["trace"]["touch_blocks"], true);
    EXPECT_NE(run.output.find(", each block written as it is handed out"), std::string::npos);
    EXPECT_TRUE(doc["program"]["heap_calls_share_of_run"].is_null());
    EXPECT_TRUE(doc["program"]["heaps"][0]["calls_ms"].is_number()) << doc["program"];
}

// A recorded command line is outside text: its invalid UTF-8 and control bytes reach neither
// the workers' figures (whose JSON they broke) nor the terminal nor the JSON unescaped.
TEST(CompareTrace, AnOddCommandLineIsReplayedAndShownEscaped) {
    TempDir dir;
    HandTrace hand(std::string("sort\0caf\xe9.txt\0\x1b]0;T\a\0", 21));
    hand.block(0, hand_trace_records());
    hand.end();
    std::ofstream(dir.at("odd.trace"), std::ios::binary) << hand.bytes;
    ProcessResult run = run_compare({"--trace", "odd.trace", "--rounds", "2", "-r", "1", "-c",
                                     "libc,floor", "-j", "f.json", "--no-chart"},
                                    dir.path.string());
    EXPECT_EQ(exit_status(run), 0) << run.errors;
    EXPECT_NE(run.output.find("trace of 'sort caf\\xe9.txt \\x1b]0;T\\x07'"), std::string::npos)
        << run.output;
    for (const std::string& text : {run.output, run.errors}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\xe9'), std::string::npos);
    }
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    EXPECT_EQ(doc["workload"]["trace"]["command"], "sort caf\\xe9.txt \\x1b]0;T\\x07");
    EXPECT_EQ(doc["runs"].size(), 2u);
}

// A trace the reader refuses stops the program before anything is measured, with the offset.
TEST(CompareTrace, ABrokenTraceIsRefusedWithItsOffset) {
    TempDir dir;
    std::string trace = write_hand_trace(dir, "hand.trace");
    std::string bytes = file_contents(trace);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    std::ofstream(dir.at("broken.trace"), std::ios::binary) << bytes;
    HandTrace empty(std::string("true\0", 5));  // a program that made no heap call
    empty.end();
    std::ofstream(dir.at("empty.trace"), std::ios::binary) << empty.bytes;
    for (const char* name : {"broken.trace", "missing.trace", "empty.trace"}) {
        SCOPED_TRACE(name);
        ProcessResult run = run_compare({"--trace", name, "-r", "1", "-j", "f.json", "--no-chart"},
                                        dir.path.string());
        EXPECT_EQ(exit_status(run), 2) << run.errors;
        EXPECT_TRUE(run.errors.starts_with("zalo_compare: --trace: ")) << run.errors;
        EXPECT_EQ(run.errors.find("[1/1]"), std::string::npos) << "nothing is measured";
        EXPECT_FALSE(fs::exists(dir.path / "f.json"));
    }
    ProcessResult broken =
        run_compare({"--trace", "broken.trace", "-r", "1", "--no-chart"}, dir.path.string());
    EXPECT_NE(broken.errors.find("offset"), std::string::npos) << broken.errors;
    ProcessResult none =
        run_compare({"--trace", "empty.trace", "-r", "1", "--no-chart"}, dir.path.string());
    EXPECT_NE(none.errors.find("empty.trace holds no heap call to replay"), std::string::npos)
        << none.errors;
    const std::vector<std::string> exclusive[] = {
        {"--trace", "hand.trace", "--slots", "64"},
        {"--trace", "hand.trace", "--sweep", "slots=64,128"},
        {"--trace", ""},
    };
    for (const auto& args : exclusive) {
        ProcessResult run = run_compare(args, dir.path.string());
        EXPECT_EQ(exit_status(run), 2) << testing::PrintToString(args) << ": " << run.errors;
    }
    // No output may replace the trace being replayed, under its name or another's.
    std::string kept = file_contents(trace);
    fs::create_symlink("hand.trace", dir.path / "link.trace");
    fs::copy_file(trace, dir.path / "hand.svg");
    const std::vector<std::string> over_the_trace[] = {
        {"--trace", "hand.trace", "-j", "hand.trace", "--no-chart"},
        {"--trace", "hand.trace", "--no-chart", "--html", "hand.trace"},
        {"--trace", "hand.trace", "-j", "link.trace", "--no-chart"},
        {"--trace", "hand.svg", "-o", "hand.svg"},
    };
    for (const auto& args : over_the_trace) {
        ProcessResult run = run_compare(args, dir.path.string());
        EXPECT_EQ(exit_status(run), 2) << testing::PrintToString(args) << ": " << run.errors;
        EXPECT_NE(run.errors.find("is the trace to replay: it would be lost"), std::string::npos)
            << run.errors;
        EXPECT_EQ(file_contents(dir.at(args[1])), kept);
    }
}

// A real program's heap calls, recorded with zalo_trace and replayed through the program: the
// calls it made, the pool drawing what its rules predict, every heap's figures valid.
TEST(CompareTrace, ARealProgramRecordedAndReplayed) {
    if (!fs::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "no /usr/bin/python3 to record";
    }
    TempDir dir;
    ProcessSetup record;
    record.argv = {
        ZALO_TRACE, "record",           "-o", "py.trace",
        "--",       "/usr/bin/python3", "-c", "d = {str(i): [i, str(i)] for i in range(20000)}"};
    record.executable = ZALO_TRACE;
    record.environment = environment_with({"PYTHONMALLOC=malloc"});
    record.errors = ProcessSetup::Errors::CAPTURE;
    record.directory = dir.path.string();
    record.timeout = std::chrono::minutes(2);
    ProcessResult recorded = process_run(record);
    ASSERT_EQ(exit_status(recorded), 0) << recorded.errors;
    // With gnuplot, the charts too: a trace's one group of bars, its memory and its latency.
    bool charts = gnuplot_installed();
    std::vector<std::string> args = {"--trace", "py.trace", "--rounds",        "2",  "-r",
                                     "1",       "-c",       "pool,libc,floor", "-j", "f.json"};
    if (charts) {
        args.insert(args.end(), {"-o", "c.png"});
    } else {
        args.push_back("--no-chart");
    }
    ProcessResult run = run_compare(args, dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << run.errors;
    for (const char* chart : {"c.png", "c-memory.png", "c-latency.png"}) {
        if (charts) {
            EXPECT_TRUE(file_contents(dir.at(chart)).starts_with("\x89PNG\r\n\x1a\n")) << chart;
        }
    }
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    EXPECT_GT(doc["workload"]["trace"]["calls"], 20000u) << "a dict of 20000 entries";
    // The replay in the program's terms: the recorded run's time, the heap calls' share of it
    // (above 1 where the replay runs slower than the program did, as under a sanitizer), and
    // the first table says so.
    const nlohmann::json& times = doc["workload"]["trace"]["recorded"];
    ASSERT_TRUE(times.is_object()) << doc["workload"];
    EXPECT_GT(times["wall_ns"], 0u);
    EXPECT_GT(times["user_ns"].get<uint64_t>() + times["system_ns"].get<uint64_t>(), 0u);
    const nlohmann::json& share = doc["program"]["heap_calls_share_of_run"];
    ASSERT_TRUE(share.is_number()) << doc["program"];
    EXPECT_GT(share.get<double>(), 0);
    EXPECT_TRUE(
        run.output.starts_with("in the program: the trace's " +
                               std::to_string(doc["workload"]["trace"]["calls"].get<uint64_t>()) +
                               " calls made once, cold"))
        << run.output;
    EXPECT_TRUE(
        std::regex_search(run.output, std::regex("\nheap calls: [0-9.]+% of the run under libc; ")))
        << run.output;
    EXPECT_NE(doc["workload"]["trace"]["command"].get<std::string>().find("python3 -c"),
              std::string::npos);
    for (const nlohmann::json& r : doc["runs"]) {
        const nlohmann::json& t = r["trace"];
        EXPECT_EQ(t["void"], false) << r["contender"];
        EXPECT_EQ(t["drawn_bytes"], t["expected_drawn_bytes"]) << r["contender"];
        if (r["contender"] == "libc") {
            EXPECT_GT(t["replay_counts"]["malloc_calls"], 20000u);
        }
    }
}

}  // namespace
