// The recording library under programs that are hard on it (trace/hard_program.cpp), each
// run through the real `zalo_trace record`: each program ends as it would alone, and its
// trace is read whole and holds what it did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "trace/hard_program.h"
#include "trace/replay.h"
#include "trace/trace_testing.h"

namespace {

struct Recorded {
    ProcessResult run;
    std::string out;  // the first trace's path
};

// `hard_program ARGS` recorded into `dir`/t.
Recorded record(const TraceTempDir& dir, const std::vector<std::string>& args) {
    Recorded r;
    r.out = dir.at("t");
    std::vector<std::string> command = {"record", "-o", r.out, "--", HARD_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    r.run = run_zalo_trace(command, dir.path.string());
    return r;
}

int exit_code(const ProcessResult& run) {
    return run.start_error == 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

PreparedTrace prepared(const std::string& path) {
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(trace_prepare(path, trace, error)) << error;
    return trace;
}

// The calls of `trace` that asked for `size` bytes.
size_t calls_of_size(const PreparedTrace& trace, uint64_t size) {
    size_t n = 0;
    for (const ReplayCall& c : trace.calls) {
        n += replay_kind(c) != TRACE_FREE && c.size == size;
    }
    return n;
}

// A marker's malloc and its free, in this order.
bool has_marker(const PreparedTrace& trace) {
    for (size_t i = 0; i + 1 < trace.calls.size(); ++i) {
        if (replay_kind(trace.calls[i]) == TRACE_MALLOC && trace.calls[i].size == HARD_MARK) {
            for (size_t j = i + 1; j < trace.calls.size(); ++j) {
                if (trace.calls[j].old_block == trace.calls[i].block) {
                    return replay_kind(trace.calls[j]) == TRACE_FREE;
                }
            }
        }
    }
    return false;
}

// Eight threads allocate while the main thread execs: the image's trace is whole, each call
// once, and ends with the exec.
TEST(Recorder, ExecWhileThreadsAllocate) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TraceTempDir dir;
        Recorded r = record(dir, {"exec-while-threads"});
        ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
        EXPECT_NE(r.run.errors.find("2 traces written"), std::string::npos) << r.run.errors;
        PreparedTrace before = prepared(r.out);
        EXPECT_EQ(before.ending, TRACE_ENDED_EXEC) << "no block after its EXEC block";
        EXPECT_EQ(before.exec_path, HARD_PROGRAM);
        EXPECT_GE(before.calls.size(), 40000u);
        EXPECT_TRUE(has_marker(prepared(r.out + ".1")));
    }
}

// A signal handler that ends the program when the signal lands in the recorder (its code, or
// a write it makes): the program ends as the handler says, and its trace is whole.
TEST(Recorder, AHandlerEndsTheProgramInsideTheRecorder) {
    const struct {
        const char* action;
        int status;
        uint32_t ending;
        int32_t exit_code;
    } cases[] = {
        {"_exit", HANDLER_EXIT_CODE, TRACE_ENDED_IMMEDIATE, HANDLER_EXIT_CODE},
        {"exit", HANDLER_EXIT_STATUS, TRACE_ENDED_EXIT, -1},
    };
    for (const auto& c : cases) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(c.action) + ", run " + std::to_string(run));
            TraceTempDir dir;
            Recorded r = record(dir, {"handler", c.action});
            ASSERT_EQ(exit_code(r.run), c.status) << process_describe(r.run) << r.run.errors;
            PreparedTrace trace = prepared(r.out);
            EXPECT_EQ(trace.ending, c.ending);
            EXPECT_EQ(trace.exit_code, c.exit_code);
            EXPECT_FALSE(trace.cut);
        }
    }
}

// A handler that allocates while the recorder is busy on its thread: those calls are passed
// on and counted as missed, the others recorded; together they are every call it made.
TEST(Recorder, AHandlerThatAllocatesInsideTheRecorderIsCountedAsMissed) {
    TraceTempDir dir;
    Recorded r = record(dir, {"handler", "allocate"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    EXPECT_EQ(r.run.output, "landed 100\n");
    PreparedTrace trace = prepared(r.out);
    size_t handler_calls = 0;
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        const ReplayCall& c = trace.calls[i];
        if (replay_kind(c) == TRACE_MALLOC && c.size == HANDLER_SIZE) {
            handler_calls += 2;  // and its free, which follows at once
        }
    }
    EXPECT_GT(trace.missed_calls, 0u);
    EXPECT_EQ(trace.lost, TRACE_LOST_NONE);
    EXPECT_EQ(handler_calls + trace.missed_calls, 200u);
}

// A program that limits its own files' size is not killed by the recorder's writes: the
// recording stops short of the limit, says so, and the run fails.
TEST(Recorder, AFileSizeLimitOfTheProgramsOwn) {
    TraceTempDir dir;
    Recorded r = record(dir, {"file-size", "200000"});
    EXPECT_EQ(exit_code(r.run), 125) << process_describe(r.run) << r.run.errors;
    EXPECT_NE(r.run.errors.find(std::string("calls not recorded: ") +
                                TRACE_LOST_TEXTS[TRACE_LOST_FILE_SIZE]),
              std::string::npos)
        << r.run.errors;
    PreparedTrace trace = prepared(r.out);
    EXPECT_EQ(trace.ending, TRACE_ENDED_EXIT) << "its END block fitted";
    EXPECT_EQ(trace.lost, TRACE_LOST_FILE_SIZE);
    EXPECT_GT(trace.calls.size(), 10000u);
    EXPECT_GE(trace.calls.size() + trace.missed_calls, 400000u);
}

// Threads started and joined one after another: each one's buffer is given back for the next
// (no memory kept per thread), and each one's calls are recorded, those the C library makes
// as the thread ends included.
TEST(Recorder, ThreadsOneAfterAnother) {
    TraceTempDir dir;
    Recorded r = record(dir, {"threads", "3000"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    long before = 0, after = 0;
    ASSERT_EQ(std::sscanf(r.run.output.c_str(), "resident %ld %ld", &before, &after), 2)
        << r.run.output;
    EXPECT_LT(after - before, 3000 * 4 / 4) << "KiB kept: less than a page for four threads";
    PreparedTrace trace = prepared(r.out);
    EXPECT_EQ(calls_of_size(trace, HARD_MARK), 3020u);
    EXPECT_EQ(trace.threads.size(), 3021u);
    EXPECT_EQ(trace.missed_calls, 0u);
}

// Children by vfork that allocate before they exec: they run on the parent's memory and heap,
// so their calls are the parent's, in the parent's trace; each exec'd image has its own.
TEST(Recorder, VforkChildrenThatAllocate) {
    TraceTempDir dir;
    Recorded r = record(dir, {"vfork", "20"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    EXPECT_NE(r.run.errors.find("21 traces written"), std::string::npos) << r.run.errors;
    PreparedTrace parent = prepared(r.out);
    EXPECT_EQ(parent.ending, TRACE_ENDED_EXIT);
    EXPECT_EQ(calls_of_size(parent, VFORK_CHILD_SIZE), 20u * VFORK_CHILD_CALLS);
    EXPECT_TRUE(has_marker(parent));
    for (int i = 1; i <= 20; ++i) {
        PreparedTrace child = prepared(r.out + "." + std::to_string(i));
        EXPECT_TRUE(has_marker(child)) << i;
        EXPECT_EQ(calls_of_size(child, VFORK_CHILD_SIZE), 0u) << i;
    }
}

// A program that closes its descriptors and then takes every one it may have: its recording
// goes on, whole.
TEST(Recorder, NoDescriptorLeft) {
    TraceTempDir dir;
    Recorded r = record(dir, {"descriptors", "100000"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    PreparedTrace trace = prepared(r.out);
    EXPECT_EQ(trace.ending, TRACE_ENDED_EXIT);
    EXPECT_EQ(trace.missed_calls, 0u);
    EXPECT_GE(trace.calls.size(), 200000u);
    EXPECT_TRUE(has_marker(trace));
}

// daemon(3): the parent ends inside the C library, by its own _exit; its trace is whole and
// ends as _exit(0) would; the daemon's is its own.
TEST(Recorder, Daemon) {
    TraceTempDir dir;
    Recorded r = record(dir, {"daemon", "3000", dir.at("pid")});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    PreparedTrace parent = prepared(r.out);
    EXPECT_EQ(parent.ending, TRACE_ENDED_IMMEDIATE);
    EXPECT_EQ(parent.exit_code, 0);
    EXPECT_GE(parent.calls.size(), 6000u);
    EXPECT_FALSE(has_marker(parent));
    PreparedTrace child = prepared(r.out + ".1");
    EXPECT_EQ(child.header.origin, TRACE_ORIGIN_FORK);
    EXPECT_EQ(std::to_string(child.header.pid) + "\n", file_bytes(dir.at("pid")));
    EXPECT_GE(child.calls.size(), 6000u);
    EXPECT_TRUE(has_marker(child));
}

// A library's destructor frees at exit what it allocated at start: the free is recorded,
// after this library's own end.
TEST(Recorder, FreesAtExitAreRecorded) {
    TraceTempDir dir;
    Recorded r = record(dir, {"at-exit"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    PreparedTrace trace = prepared(r.out);
    uint32_t block = NO_BLOCK;
    bool freed = false;
    for (const ReplayCall& c : trace.calls) {
        if (replay_kind(c) == TRACE_MALLOC && c.size == AT_EXIT_SIZE) {
            block = c.block;
        }
        freed |= block != NO_BLOCK && c.old_block == block && replay_kind(c) == TRACE_FREE;
    }
    EXPECT_NE(block, NO_BLOCK);
    EXPECT_TRUE(freed);
    EXPECT_EQ(trace.ending, TRACE_ENDED_EXIT);
}

// errno after each call is what the C library left, recorded or not.
TEST(Recorder, ErrnoIsTheHeapsAlone) {
    ProcessSetup alone;
    alone.argv = {HARD_PROGRAM, "errno"};
    ProcessResult by_itself = process_run(alone);
    ASSERT_TRUE(by_itself.succeeded()) << process_describe(by_itself);
    TraceTempDir dir;
    Recorded r = record(dir, {"errno"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    EXPECT_EQ(r.run.output, by_itself.output);
    std::istringstream lines(r.run.output);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        int got = 0, expected = 0;
        std::string rest = line.substr(line.find(": ") + 2);
        ASSERT_EQ(std::sscanf(rest.c_str(), "%d (%d)", &got, &expected), 2) << line;
        EXPECT_EQ(got, expected) << line;
        ++checked;
    }
    EXPECT_EQ(checked, 5);
    // The result recorded for the posix_memalign that failed is no block.
    PreparedTrace trace = prepared(r.out);
    size_t refused = 0;
    for (const ReplayCall& c : trace.calls) {
        refused += replay_kind(c) == TRACE_POSIX_MEMALIGN && c.block == NO_BLOCK;
    }
    EXPECT_EQ(refused, 1u);
}

// The program puts a file of its own on every descriptor the recorder might hold: that file
// gets none of the trace's bytes, and the trace is whole.
TEST(Recorder, DescriptorsReusedByTheProgram) {
    TraceTempDir dir;
    Recorded r = record(dir, {"reuse-descriptors", "100000", dir.at("mine")});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    EXPECT_EQ(r.run.output, "size 5\n");
    EXPECT_EQ(file_bytes(dir.at("mine")), "mine\n");
    PreparedTrace trace = prepared(r.out);
    EXPECT_GE(trace.calls.size(), 200000u);
    EXPECT_TRUE(has_marker(trace));
}

// An exec that fails: the image goes on, its later calls follow the EXEC block in the same
// trace, which ends as the process does.
TEST(Recorder, CallsAfterAFailedExec) {
    TraceTempDir dir;
    Recorded r = record(dir, {"failed-exec"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    EXPECT_NE(r.run.errors.find("1 trace written"), std::string::npos) << r.run.errors;
    RecordList list;
    TraceSummary summary;
    std::string error;
    ASSERT_TRUE(trace_read_file(r.out, list, summary, error)) << error;
    EXPECT_EQ(summary.exec_blocks, 1u);
    EXPECT_EQ(summary.end.ending, TRACE_ENDED_EXIT);
    EXPECT_FALSE(summary.cut);
    EXPECT_TRUE(has_marker(prepared(r.out)));
}

// A child forked after the program changed its user can no longer reach the directory
// by its path; it writes its trace all the same.
TEST(Recorder, AChildForkedAfterSetuid) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the user needs root";
    }
    TraceTempDir dir;
    Recorded r = record(dir, {"setuid", "1000"});
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    EXPECT_NE(r.run.errors.find("2 traces written"), std::string::npos) << r.run.errors;
    PreparedTrace child = prepared(r.out + ".1");
    EXPECT_EQ(child.header.origin, TRACE_ORIGIN_FORK);
    EXPECT_TRUE(has_marker(child));
}

// A command line past the recorder's cap: whole arguments up to it, the last one cut and
// ended.
TEST(Recorder, ACommandLinePastTheCap) {
    TraceTempDir dir;
    std::vector<std::string> args = {"exit", "0"};
    for (int i = 0; i < 700; ++i) {
        args.push_back(std::string(99, static_cast<char>('a' + i % 26)));
    }
    Recorded r = record(dir, args);
    ASSERT_EQ(exit_code(r.run), 0) << process_describe(r.run) << r.run.errors;
    std::string expected = std::string(HARD_PROGRAM) + '\0' + "exit" + '\0' + "0" + '\0';
    for (size_t i = 2; i < args.size(); ++i) {
        expected += args[i] + '\0';
    }
    expected.resize(TRACE_MAX_COMMAND_BYTES);
    expected.back() = '\0';
    EXPECT_EQ(prepared(r.out).command, expected);
}

}  // namespace

namespace {

// The program's own times (threads_program's line): user, system and wall, in ns.
struct OwnTimes {
    uint64_t user_ns = 0, system_ns = 0, wall_ns = 0;
};

OwnTimes own_times(const std::string& line) {
    OwnTimes t;
    unsigned long long user = 0, system = 0, wall = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%llu %llu %llu", &user, &system, &wall), 3) << line;
    t.user_ns = user;
    t.system_ns = system;
    t.wall_ns = wall;
    return t;
}

}  // namespace

// Each trace keeps its image's times: at least what the program itself measured from its
// main's start (less the little CPU time spent before the recording began), at most the
// recorder's whole run; an image started by exec counts from its own start.
TEST(Recorder, EachTraceKeepsItsImagesTimes) {
    constexpr uint64_t BEFORE_RECORDING_NS = 20'000'000;  // the loader's CPU time, generously
    TraceTempDir dir;
    std::string out = dir.at("t");
    auto start = std::chrono::steady_clock::now();
    ProcessResult run = run_zalo_trace(
        {"record", "-o", out, "--", THREADS_PROGRAM, "2", "400000", HARD_PROGRAM, "exit", "0"},
        dir.path.string());
    auto outer_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    ASSERT_EQ(exit_code(run), 0) << process_describe(run) << run.errors;
    OwnTimes own = own_times(run.output);
    PreparedTrace first = prepared(out);
    ASSERT_TRUE(first.times) << "an image that ended by exec has its EXEC block's times";
    EXPECT_EQ(first.ending, TRACE_ENDED_EXEC);
    EXPECT_GE(first.times->wall_ns, own.wall_ns);
    EXPECT_LE(first.times->wall_ns, outer_ns);
    EXPECT_GE(first.times->user_ns + BEFORE_RECORDING_NS, own.user_ns);
    EXPECT_GE(first.times->system_ns + BEFORE_RECORDING_NS, own.system_ns);
    EXPECT_GE(first.times->user_ns + first.times->system_ns, 20'000'000u) << "two busy threads";
    PreparedTrace second = prepared(out + ".1");
    ASSERT_TRUE(second.times);
    EXPECT_EQ(second.ending, TRACE_ENDED_EXIT);
    EXPECT_GT(second.times->wall_ns, 0u);
    EXPECT_LT(second.times->wall_ns, outer_ns - first.times->wall_ns);
    EXPECT_LT((second.times->user_ns + second.times->system_ns) * 2,
              first.times->user_ns + first.times->system_ns)
        << "the CPU time of the image before the exec is not the second image's";
}
