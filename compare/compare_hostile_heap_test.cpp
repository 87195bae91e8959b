// The real program over heaps that break their contract (compare/hostile_heap.cpp): one that
// hangs, one that ends its process with status 0, one that hands out misaligned blocks. Each
// run of such a heap fails, named with what happened; the other contender's runs go on and
// are kept, and the status says that runs failed.
#include <gtest/gtest.h>

#include "compare/model/trace_replay_testing.h"
#include "compare/program_testing.h"

namespace {

#ifdef HOSTILE_HEAP

nlohmann::json json_at(const std::string& path) {
    return nlohmann::json::parse(file_contents(path));
}

TEST(HostileHeaps, EachRunOfABrokenHeapFailsNamedAndTheOthersGoOn) {
    const struct {
        const char* behaviour;  // HOSTILE_HEAP, or null for the misaligned heap
        std::vector<std::string> passes;
        size_t failures;     // its runs: both timing runs, and the passes of the first
        const char* reason;  // in each failure's reason
    } cases[] = {
        // Each of the two timing runs hangs and is ended at the limit.
        {"hang:5000",
         {"--passes", "none"},
         2,
         "ended after 3 s: a run may take at most that (--run-timeout)"},
        {"exit:5000", {}, 4, "it ended with exit status 0 before writing its figures"},
        {nullptr, {}, 4, "its heap handed out a block of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour != nullptr ? c.behaviour : "misaligned");
        TempDir dir;
        std::vector<std::string> args = {
            "-r",
            "2",
            "-c",
            "floor",
            "--preload",
            std::string("broken=") + (c.behaviour ? HOSTILE_HEAP : MISALIGNED_HEAP),
            "--iterations",
            "20000",
            "--run-timeout",
            "3",
            "-j",
            "f.json",
            "--no-chart"};
        args.insert(args.end(), c.passes.begin(), c.passes.end());
        std::vector<std::string> env;
        if (c.behaviour != nullptr) {
            env.push_back(std::string("HOSTILE_HEAP=") + c.behaviour);
        }
        ProcessResult run = run_compare(args, dir.path.string(), env);
        EXPECT_EQ(exit_status(run), 3) << process_describe(run) << "\n" << run.errors;
        EXPECT_NE(run.errors.find("broken    failed: "), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
        nlohmann::json doc = json_at(dir.at("f.json"));
        ASSERT_EQ(doc["failures"].size(), c.failures) << doc["failures"];
        for (const nlohmann::json& f : doc["failures"]) {
            EXPECT_EQ(f["contender"], "broken");
            EXPECT_EQ(f["void"], false) << "a heap that breaks its contract is no lack of memory";
            EXPECT_NE(f["reason"].get<std::string>().find(c.reason), std::string::npos) << f;
        }
        for (const nlohmann::json& s : doc["summary"]) {
            EXPECT_EQ(s["runs"], s["contender"] == "floor" ? 2 : 0) << s;
        }
    }
}

// A misaligned block of a trace's replay: found where the round ends, in every pass.
TEST(HostileHeaps, AMisalignedBlockOfATraceFailsItsRuns) {
    TempDir dir;
    HandTrace hand;
    hand.block(0, {replay_record(0, TRACE_MALLOC, 8, 0, 0x10010),
                   replay_record(1, TRACE_MALLOC, 24, 0, 0x10030),
                   replay_record(2, TRACE_MALLOC, 40, 0, 0x10050)});
    hand.end();
    std::ofstream(dir.at("t.trace"), std::ios::binary) << hand.bytes;
    ProcessResult run =
        run_compare({"--trace", "t.trace", "-r", "1", "-c", "floor", "--preload",
                     std::string("broken=") + MISALIGNED_HEAP, "-j", "f.json", "--no-chart"},
                    dir.path.string());
    EXPECT_EQ(exit_status(run), 3) << run.errors;
    nlohmann::json doc = json_at(dir.at("f.json"));
    ASSERT_EQ(doc["failures"].size(), 3u) << doc["failures"];
    for (const nlohmann::json& f : doc["failures"]) {
        // The 8-byte block owes 8 bytes and keeps them: the 24-byte one is the first named.
        EXPECT_NE(
            f["reason"].get<std::string>().find("its heap handed out a block of 24 bytes at "),
            std::string::npos)
            << f;
        EXPECT_NE(f["reason"].get<std::string>().find(
                      ", not aligned to 16 bytes as malloc owes it (and 1 more live"),
                  std::string::npos)
            << f;
    }
    EXPECT_EQ(doc["summary"][0]["runs"], 1) << "the floor's run is kept";
}

#else

TEST(HostileHeaps, NeedAHeapInFrontOfGlibcs) {
    GTEST_SKIP() << "a sanitizer's runtime or memcheck owns the heap's entry points here";
}

#endif

}  // namespace
