#include "compare/model/trace_workload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "compare/model/exit_status.h"
#include "compare/model/trace_replay_testing.h"

namespace {

// `records` as a trace file of `dir`, one thread's calls in blocks.
std::string write_trace(const TempDir& dir, const std::vector<TraceRecord>& records) {
    HandTrace hand;
    for (size_t at = 0; at < records.size(); at += TRACE_MAX_BLOCK_RECORDS) {
        size_t end = std::min(records.size(), at + TRACE_MAX_BLOCK_RECORDS);
        hand.block(0,
                   std::vector<TraceRecord>(records.begin() + static_cast<ptrdiff_t>(at),
                                            records.begin() + static_cast<ptrdiff_t>(end)),
                   true);
    }
    hand.end();
    std::ofstream(dir.at("t.trace"), std::ios::binary) << hand.bytes;
    return dir.at("t.trace");
}

const std::vector<const Contender*> POOL = {find_contender("pool")};

// A trace that this machine has not the memory to prepare is no fault of the command line:
// nothing can be measured (status 1), where a trace the reader refuses is a usage error.
TEST(TraceWorkload, ATraceTooLargeForTheMemoryLeftIsAnErrorNotAUsageError) {
    TempDir dir;
    std::string path = write_trace(dir, hand_trace_records());
    std::string resolved = std::filesystem::canonical(path).string();
    WorkloadNeeds needs;
    Result<ComparedWorkload> small = trace_workload(path, 2, POOL, needs, 1024);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.status(), EXIT_ERROR) << small.message();
    EXPECT_TRUE(small.message().starts_with(resolved + ": " + TRACE_NO_MEMORY)) << small.message();
    EXPECT_TRUE(trace_workload(path, 2, POOL, needs, uint64_t{1} << 30)) << "it fits in 1 GiB";

    std::ofstream(dir.at("not.trace")) << "not a trace\n";
    Result<ComparedWorkload> refused = trace_workload(dir.at("not.trace"), 2, POOL, needs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.status(), EXIT_USAGE) << refused.message();
}

// The trace's path goes into every figure and the JSON as text: one with a control byte or
// bytes that are not UTF-8 is refused, named escaped; any other character is kept.
TEST(TraceWorkload, APathThatIsNotPrintableTextIsRefused) {
    TempDir dir;
    std::string path = write_trace(dir, hand_trace_records());
    WorkloadNeeds needs;
    for (const char* name : {"a\x01b.trace", "a\nb.trace", "a\x7f.trace", "\xff.trace"}) {
        std::filesystem::copy_file(path, dir.at(name));
        Result<ComparedWorkload> refused = trace_workload(dir.at(name), 2, POOL, needs);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.status(), EXIT_USAGE);
        EXPECT_NE(refused.message().find("holds bytes that are not printable text"),
                  std::string::npos)
            << refused.message();
        EXPECT_EQ(refused.message().find(name), std::string::npos) << "shown escaped";
    }
    std::filesystem::copy_file(path, dir.at("a b 'é\".trace"));
    EXPECT_TRUE(trace_workload(dir.at("a b 'é\".trace"), 2, POOL, needs));
}

TEST(TraceWorkload, AnOutOfMemoryRefusalIsToldByItsStartAfterThePath) {
    const struct {
        std::string message;
        std::string path;
        bool no_memory;
    } cases[] = {
        {"/t: not enough memory to prepare the trace: ...", "/t", true},
        {"not enough memory to work out the trace's needs: Cannot allocate memory", "", true},
        {"/t: offset 24: not enough memory", "/t", false},
        {"/u: not enough memory for the calls", "/t", false},
        {"/t: not a trace", "/t", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trace_no_memory(c.message, c.path), c.no_memory) << c.message;
    }
}

// A replay may make as many calls a run as a generated test may make operations: more is
// refused up front, with the time it would take even on a fast heap and the rounds that fit.
TEST(TraceWorkload, AReplayLongerThanATestMayBeIsRefusedWithItsCost) {
    TempDir dir;
    const size_t calls = 1'000'002;  // the 1000 rounds the rounds allow make one too many
    std::vector<TraceRecord> records;
    records.reserve(calls);
    for (uint64_t seq = 0; seq < calls; ++seq) {
        records.push_back(seq % 2 == 0 ? replay_record(seq, TRACE_MALLOC, 64, 0, 0x10000)
                                       : replay_record(seq, TRACE_FREE, 0, 0x10000, 0));
    }
    std::string path = write_trace(dir, records);
    WorkloadNeeds needs;
    Result<ComparedWorkload> refused = trace_workload(path, 1000, POOL, needs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.status(), EXIT_USAGE);
    EXPECT_EQ(refused.message(),
              "1000002 calls times 1000 rounds is 1000002000 calls a run, more than the "
              "1000000000 a test may make: even at 20 ns a call, a fast heap's, each run would "
              "take 20 s; give --rounds 999 or fewer");
    Result<ComparedWorkload> fits = trace_workload(path, 999, POOL, needs);
    ASSERT_TRUE(fits) << fits.message();
    EXPECT_EQ(fits->trace->calls, calls);
}

}  // namespace
