// The reader over traces made by hand: bad ones refused with the offset of the fault (by the
// reader, and by the real `zalo_trace show` with exit status 2), cut ones read up to their
// last whole block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "trace/replay.h"
#include "trace/trace_testing.h"

namespace {

// Fields go in by position: sequence, result, size, old block, kind, flags. A malloc has no old
// block, so the fourth is 0; its result is the address that a later free must name.
TraceRecord malloc_record(uint64_t sequence, uint64_t size, uint64_t result) {
    return {sequence, result, size, 0, TRACE_MALLOC, 0};
}

// A free hands nothing out, so its result and size are 0 and the block it releases goes in the
// fourth field. That is why it encodes to 16 bytes where a malloc takes 24.
TraceRecord free_record(uint64_t sequence, uint64_t block) {
    return {sequence, 0, 0, block, TRACE_FREE, 0};
}

// Two threads' blocks and the END block. Offsets: the header is 73 bytes (a 9-byte command
// line), block 0 starts at 73 and holds two mallocs of 24 bytes (72 bytes in all), block 1 at
// 145 two frees of 16 (56), END at 201.
std::string valid_trace() {
    // The sequence numbers interleave across the threads: 0 and 2 are thread 0's mallocs, 1 and 3
    // thread 1's frees. Each block rises on its own, yet only a merge of both gives the order 0,
    // 1, 2, 3.
    HandTrace t;
    t.block(0, {malloc_record(0, 10, 0x1000), malloc_record(2, 20, 0x2000)});
    t.block(1, {free_record(1, 0x1000), free_record(3, 0x2000)});
    t.end();
    return t.bytes;
}

// Worked out from the layout: the header is 60 fixed bytes, 9 of command line and 4 of checksum,
// so 73. A block is 16 bytes of header, 8 that name the thread, then its records: 73 + 24 + 2 x 24
// = 145, and 145 + 24 + 2 x 16 = 201. Any change to valid_trace() moves these and the offsets in
// the expected messages.
constexpr size_t BLOCK0 = 73, BLOCK1 = 145, END_BLOCK = 201;

// Overwrites four bytes in place and leaves every checksum as it was. A caller either expects a
// refusal that comes before the checksum is looked at, or makes the checksum again afterwards.
void put32(std::string& bytes, size_t at, uint32_t value) {
    trace_put_u32(reinterpret_cast<unsigned char*>(bytes.data()) + at, value);
}

// Rewrites the checksum of the block at `at` after a change to it, so that the change is
// what the reader meets.
void reseal(std::string& bytes, size_t at) {
    auto* block = reinterpret_cast<unsigned char*>(bytes.data()) + at;
    // The length is taken from the block itself, so this works only after changes that leave the
    // payload length true. A block given an impossible length must not be passed here, as the sum
    // would run past the string.
    uint32_t payload = trace_get_u32(block + 4);
    // The sum covers the first 12 header bytes (type, payload length, count) and then the payload
    // from byte 16. Bytes 12 to 15 are skipped because they hold the sum itself.
    uint32_t crc = trace_checksum(trace_checksum(0, block, 12), block + 16, payload);
    trace_put_u32(block + 12, crc);
}

// Closes `t` with an END block whose totals are the caller's, not counted from the blocks, so that
// a case can make them disagree. The block gets a right checksum from the writer, which leaves the
// totals as the only thing to refuse.
std::string with_end(HandTrace& t, uint64_t records, uint64_t blocks, uint32_t threads,
                     uint32_t ending = TRACE_ENDED_EXIT, uint64_t cut_offset = 0) {
    TraceEnd e{};
    e.records = records;
    e.record_blocks = blocks;
    e.threads = threads;
    e.ending = ending;
    e.cut_offset = cut_offset;
    t.writer.end(e);
    return t.bytes;
}

// The valid trace with its header's u32 at `at` set to `value`, the checksum made again.
std::string with_header_word(size_t at, uint32_t value) {
    std::string b = valid_trace();
    put32(b, at, value);
    // The header's length is read back from its word at 12 to know how much to sum, so `at` must
    // not be 12: a false length there would sum the wrong bytes.
    trace_finish_header(reinterpret_cast<unsigned char*>(b.data()),
                        trace_get_u32(reinterpret_cast<const unsigned char*>(b.data()) + 12));
    return b;
}

// One block of one thread's records, as given, and the END block.
std::string one_block(const std::vector<TraceRecord>& records) {
    // The first record lies at 73 + 24 = 97 and, after a malloc of 24 bytes, the second at 121.
    // The cases built on this name those offsets.
    HandTrace t;
    t.block(0, records);
    return t.end().bytes;
}

// A command line of `bytes` bytes: arguments of 99 bytes and their NULs, the last one cut.
std::string long_command(size_t bytes) {
    std::string command;
    // Whole arguments of 100 bytes are added until the length is reached or passed, then the
    // excess is cut. For 65536 bytes that is 656 arguments, 65600 bytes, cut back by 64.
    while (command.size() < bytes) {
        command += std::string(99, 'a') + '\0';
    }
    command.resize(bytes);
    // The cut can fall inside an argument, and a command line ends with a NUL, so the last byte is
    // overwritten: at 65536 bytes the last argument keeps 35 letters and its NUL. `bytes` must be
    // at least 1, since an empty string has no last byte.
    command.back() = '\0';
    return command;
}

// A trace of the current version (numbers per address slot, blocks with times) of one
// thread's block at `first_ns` to `last_ns`: the header is 65 bytes (a 1-byte command line),
// the block's prefix at 81, its records at 105.
std::string current(const std::vector<TraceRecord>& records, uint64_t first_ns = 10,
                    uint64_t last_ns = 20) {
    // In this version a record's first field is the call's number on its block's address slot, and
    // 0 goes with a call that has no block. It is not a number that rises through the whole trace,
    // so the cases built on this test other rules than those on one_block().
    HandTrace t("p", [](TraceHeaderFields& h) { h.version = TRACE_VERSION; });
    t.block(0, records, false, first_ns, last_ns);
    return t.end().bytes;
}

// A damaged trace and the refusal it must get. The bytes come from a function, so each trace is
// built when a test runs its case and not while the program starts.
struct BadCase {
    const char* name;
    std::function<std::string()> bytes;
    // Only this much of the message is compared, so a case may stop before wording that comes from
    // elsewhere, such as the reason zstd gives.
    const char* message;  // the whole start of the reader's message: "offset N: ..."
};

// Each trace has one fault that the reader must name first, which also pins the order of its
// checks. Cases that leave a stale checksum show that the check in question comes before the
// checksum. The numbers in the messages are written out, so raising a limit or TRACE_VERSION means
// changing them here.
const BadCase BAD_CASES[] = {
    {"empty file", [] { return std::string(); }, "offset 0: the header is cut"},
    {"wrong magic",
     [] {
         std::string b = valid_trace();
         b[3] = 'X';
         return b;
     },
     "offset 0: not a trace: wrong magic"},
    {"a later version",
     [] {
         std::string b = valid_trace();
         // The checksum is left stale: the version must be refused before it is tested, or this
         // would be reported as a checksum failure at offset 69.
         put32(b, 8, TRACE_VERSION + 1);
         return b;
     },
     "offset 8: version 4 is not one this reader knows (1 to 3)"},
    {"version 0", [] { return with_header_word(8, 0); },
     "offset 8: version 0 is not one this reader knows (1 to 3)"},
    {"header cut in its fixed part", [] { return valid_trace().substr(0, 40); },
     "offset 40: the header is cut: 40 of its 60 fixed bytes"},
    {"header cut in its command line", [] { return valid_trace().substr(0, 70); },
     "offset 70: the header is cut: 70 of its 73 bytes"},
    {"header checksum",
     [] {
         std::string b = valid_trace();
         // Byte 62 is the third of the command line, which starts at 60, so no field check can
         // notice the change. The offset reported is that of the stored checksum, 60 + 9 = 69.
         b[62] ^= 1;
         return b;
     },
     "offset 69: the header's checksum fails"},
    {"a command line one byte past the cap",
     [] {
         // One byte over the limit, with a header that is otherwise well made.
         // HeadersAtTheirLimits reads a command line of exactly 65536 bytes, so the two together
         // fix the boundary.
         HandTrace t(long_command(TRACE_MAX_COMMAND_BYTES + 1));
         return t.end().bytes;
     },
     "offset 48: command line of 65537 bytes, more than the 65536 a header may hold"},
    {"a pointer width of neither 4 nor 8", [] { return with_header_word(16, 16); },
     "offset 16: pointer width of 16 bytes"},
    {"an unknown origin", [] { return with_header_word(28, TRACE_ORIGIN_COUNT); },
     "offset 28: unknown origin 3"},
    {"the first reserved header word set alone", [] { return with_header_word(52, 1); },
     "offset 52: reserved header bytes are not zero"},
    {"the second reserved header word set alone", [] { return with_header_word(56, 1); },
     "offset 52: reserved header bytes are not zero"},
    {"impossible command length",
     [] {
         std::string b = valid_trace();
         // The length is refused against the cap before it is used to find the checksum or to size
         // anything. The offset is that of the length field, 48.
         put32(b, 48, 1u << 30);
         return b;
     },
     "offset 48: command line of 1073741824 bytes"},
    {"header length that does not fit",
     [] {
         std::string b = valid_trace();
         // The header's length has to agree with its command line: 60 + 9 + 4 = 73, not 999.
         put32(b, 12, 999);
         return b;
     },
     "offset 12: header length 999 does not fit"},
    {"block checksum",
     [] {
         std::string b = valid_trace();
         // Byte 113 is inside the first record (97 to 120), but the refusal names the start of the
         // block, since a checksum cannot tell which byte is wrong.
         b[BLOCK0 + 40] ^= 1;
         return b;
     },
     "offset 73: block 0: checksum fails"},
    {"unknown block type",
     [] {
         std::string b = valid_trace();
         // No reseal() here: the type is judged before the checksum, because the limits on payload
         // and count depend on it.
         put32(b, BLOCK1, 9);
         return b;
     },
     "offset 145: block 1: unknown block type 9"},
    {"impossible payload length",
     [] {
         std::string b = valid_trace();
         // The refusal names the length field, at 73 + 4 = 77. Were the length believed, the block
         // would just look cut by the end of the file and the trace would be accepted as a cut
         // one.
         put32(b, BLOCK0 + 4, 0x7FFFFFFF);
         return b;
     },
     "offset 77: block 0: payload of 2147483647 bytes, more than"},
    {"impossible record count",
     [] {
         std::string b = valid_trace();
         put32(b, BLOCK0 + 8, 1000000000);
         return b;
     },
     "offset 81: block 0: 1000000000 records, not 1 to 65536"},
    {"record count that the payload does not hold",
     [] {
         std::string b = valid_trace();
         // The count is under the checksum, so it has to be made again for the reader to get as
         // far as the records. Two are decoded, at 97 and 121, and the third is missed at 97 + 2 x
         // 24 = 145, where the payload ends.
         put32(b, BLOCK0 + 8, 3);
         reseal(b, BLOCK0);
         return b;
     },
     "offset 145: block 0: record 2: the records end before their count, 3"},
    {"payload longer than its records",
     [] {
         std::string b = valid_trace();
         // The opposite of the case before: one record is decoded, ending at 121, and the 24 bytes
         // of the second are left over. A payload must be used up exactly.
         put32(b, BLOCK0 + 8, 1);
         reseal(b, BLOCK0);
         return b;
     },
     "offset 121: block 0: 24 bytes after its 1 records"},
    {"a payload too short for its thread",
     [] {
         HandTrace t;
         // A records payload starts with 8 bytes that name the thread, so 3 bytes cannot hold even
         // that. The offset is the length field's, 73 + 4.
         t.writer.block(TRACE_BLOCK_RECORDS, 1, "abc");
         return t.bytes;
     },
     "offset 77: block 0: a payload of 3 bytes cannot name its thread"},
    {"unknown record kind",
     [] {
         HandTrace t;
         t.block(0, {{0, 0, 1, 0, 15, 0}});
         return t.end().bytes;
     },
     "offset 97: block 0: record 0: unknown kind 15"},
    {"a record of the kind one past the last",
     [] {
         // TRACE_KIND_END is 11, the first value that is no kind, so this holds the upper bound
         // exactly where the case with 15 would pass a bound set a little too high.
         return one_block({{0, 0, 1, 0, TRACE_KIND_END, 0}});
     },
     "offset 97: block 0: record 0: unknown kind 11 or flags 0"},
    {"a record with an unknown flag",
     [] {
         // The kind is a good one and only the flag is unknown. Both are judged in one check, so
         // the message names the two together.
         return one_block({{0, 0x10, 1, 0, TRACE_MALLOC, 2}});
     },
     "offset 97: block 0: record 0: unknown kind 1 or flags 2"},
    {"records of a block out of order",
     [] {
         return one_block({malloc_record(5, 1, 0x10), malloc_record(3, 1, 0x20)});
     },
     "offset 121: block 0: record 1: sequence number 3 after 5: a block's records rise"},
    {"a sequence number twice in one block",
     [] {
         // Equal numbers are refused as well as falling ones: the rise within a block is strict.
         return one_block({malloc_record(4, 1, 0x10), free_record(4, 0x10)});
     },
     "offset 121: block 0: record 1: sequence number 4 after 4: a block's records rise"},
    {"thread index beyond any trace",
     [] {
         HandTrace t;
         // The largest index allowed is one less than this. The offset is that of the thread
         // index, the first field after the 16-byte block header: 73 + 16 = 89.
         t.block(TRACE_MAX_THREADS, {malloc_record(0, 1, 0x10)});
         return t.bytes;
     },
     "offset 89: block 0: thread index 1048576 beyond"},
    {"compressed records that do not expand to their count",
     [] {
         HandTrace t;
         // The 8 NUL bytes name thread 0 and stand uncompressed before the zstd data, so the fault
         // is reported at 73 + 16 + 8 = 97, where that data starts.
         t.writer.block(TRACE_BLOCK_ZSTD, 5, std::string(8, '\0') + "not a zstd frame");
         return t.bytes;
     },
     "offset 97: block 0: compressed records do not expand: "},
    {"END counting more records than the blocks hold",
     [] {
         HandTrace t;
         t.block(0, {malloc_record(0, 1, 0x10)});
         // One block of one malloc takes 16 + 8 + 24 = 48 bytes, so END starts at 121 and its
         // payload at 137. The cases that give END false totals all report that payload offset.
         return with_end(t, 2, 1, 1);
     },
     "offset 137: block 1: the END block says 2 records, the blocks hold 1"},
    {"END counting other blocks",
     [] {
         HandTrace t;
         t.block(0, {malloc_record(0, 1, 0x10)});
         return with_end(t, 1, 3, 1);
     },
     "offset 137: block 1: the END block says 3 record blocks"},
    {"END counting fewer threads than the blocks use",
     [] {
         HandTrace t;
         // The thread count is one past the largest index, not the number of threads seen: a lone
         // block of thread 2 makes it 3.
         t.block(2, {malloc_record(0, 1, 0x10)});
         return with_end(t, 1, 1, 1);
     },
     "offset 137: block 1: the END block says 1 threads, the blocks use 3"},
    {"END with an unknown ending",
     [] {
         HandTrace t;
         t.block(0, {malloc_record(0, 1, 0x10)});
         return with_end(t, 1, 1, 1, TRACE_ENDED_COUNT);
     },
     "offset 137: block 1: the END block unknown ending 5"},
    {"a cut END without the offset where the recording stopped",
     [] {
         HandTrace t;
         t.block(0, {malloc_record(0, 1, 0x10)});
         // An END that says the recording was cut must also say where, and 0 is taken as no offset
         // at all.
         return with_end(t, 1, 1, 1, TRACE_ENDED_CUT, 0);
     },
     "offset 137: block 1: the END block a cut trace without the offset where it stopped"},
    {"bytes after the END block", [] { return valid_trace() + "x"; },
     "offset 289: bytes after the END block"},
    {"END with CPU times and no wall time",
     [] {
         HandTrace t;
         t.block(0, {malloc_record(0, 1, 0x10)});
         TraceEnd e{};
         e.records = e.record_blocks = e.threads = 1;
         e.ending = TRACE_ENDED_EXIT;
         // The times are wall, user, system. A wall time of 0 stands for none measured, so a CPU
         // time beside it contradicts itself; all three at 0 would be accepted.
         e.times = {0, 5, 0};
         t.writer.end(e);
         return t.bytes;
     },
     "offset 137: block 1: the END block has CPU times without a wall time"},
    {"an END block of version 1's length in a version 2 trace",
     [] {
         HandTrace t;
         // The length of an END block goes by the header's version: 48 bytes in version 1, and 72
         // from version 2 on, where three 8-byte times are added.
         t.writer.block(TRACE_BLOCK_END, 0, std::string(trace_end_bytes(1), '\0'));
         return t.bytes;
     },
     "offset 77: block 0: an END block holds 72 bytes and no records"},
    {"an EXEC block too short for its times",
     [] {
         HandTrace t;
         // From version 2 the path comes after 24 bytes of times, so these 7 bytes, a good payload
         // in version 1, are too few.
         t.writer.block(TRACE_BLOCK_EXEC, 0, "/bin/sh");
         return t.bytes;
     },
     "offset 77: block 0: an EXEC block of 7 bytes cannot hold its times"},
    {"EXEC with CPU times and no wall time",
     [] {
         HandTrace t;
         t.writer.exec("/bin/sh", 0, {0, 0, 9});
         return t.bytes;
     },
     "offset 89: block 0: the EXEC block has CPU times without a wall time"},
    {"an EXEC path one byte past the cap",
     [] {
         HandTrace t;
         // The cap is 24 bytes of times and a path of 4096, 4120 together. The payload is refused
         // for its length alone, so its filling does not matter.
         t.writer.block(TRACE_BLOCK_EXEC, 0,
                        std::string(TRACE_TIMES_BYTES + TRACE_MAX_PATH_BYTES + 1, 'p'));
         return t.bytes;
     },
     "offset 77: block 0: payload of 4121 bytes, more than the 4120 its type allows"},
    {"a block's first time after its last",
     [] {
         // The record itself is sound, so only the times can be refused. The first time is at 65 +
         // 16 + 8 = 89.
         return current({{1, 0x10, 1, 0, TRACE_MALLOC, 0}}, 500, 400);
     },
     "offset 89: block 0: its first record's time 500 is after its last's 400"},
    {"a block handed out without its order number",
     [] {
         // A call that handed out a block must have a number of at least 1, since the preparation
         // puts calls on the same address slot in order by it.
         return current({{0, 0x10, 1, 0, TRACE_MALLOC, 0}});
     },
     "offset 105: block 0: record 0: a block without its order number"},
    {"an order number without a block",
     [] {
         return current({{5, 0, 1, 0, TRACE_MALLOC, 0}});
     },
     "offset 105: block 0: record 0: an order number without a block"},
    {"a free's order number without its block",
     [] {
         return current({{5, 0, 0, 0, TRACE_FREE, 0}});
     },
     "offset 105: block 0: record 0: an order number without a block"},
    {"a realloc of a block without the old block's number",
     [] {
         // A realloc touches two blocks and so needs two numbers: the first field for the new
         // block and the seventh for the old one, here left at 0.
         return current({{1, 0x20, 8, 0x10, TRACE_REALLOC, 0, 0}});
     },
     "offset 105: block 0: record 0: an old block without its order number"},
    {"a realloc(NULL) with an old block's number",
     [] {
         return current({{1, 0x20, 8, 0, TRACE_REALLOC, 0, 4}});
     },
     "offset 105: block 0: record 0: an old block's order number without an old block"},
    {"calls that cannot be ordered",
     [] {
         // The thread made the malloc first, but the numbers put the free first on the same slot.
         // The two orders contradict each other, so no replay order exists. Each record is sound
         // by itself, so the refusal comes from the preparation, and it names the block's offset,
         // 65.
         return current({{2, 0x10, 1, 0, TRACE_MALLOC, 0}, {1, 0, 0, 0x10, TRACE_FREE, 0}});
     },
     "offset 65: record 1 of thread 0 (free) cannot be ordered: it is call 1 on its block's "
     "order slot 1, which has come to call 2 already"},
    {"a sequence number twice",
     [] {
         HandTrace t;
         // Each block rises on its own, so reading alone finds nothing; the clash shows when the
         // threads are merged. The second block starts at 73 + 48 = 121, and the message names
         // both places.
         t.block(0, {malloc_record(0, 1, 0x10)});
         t.block(1, {malloc_record(0, 2, 0x20)});
         return t.end().bytes;
     },
     "offset 121: sequence number 0 is recorded twice (also in the block at offset 73)"},
};

TEST(Reader, BadTracesAreRefusedWithTheOffset) {
    for (const BadCase& c : BAD_CASES) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes();
        PreparedTrace prepared;
        std::string error;
        // The preparation is used instead of trace_read_bytes() because it reads the trace and
        // then orders the calls, so it reaches the faults of both steps.
        EXPECT_FALSE(trace_prepare_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size(), prepared, error));
        EXPECT_EQ(error.substr(0, std::string(c.message).size()), c.message) << error;
        EXPECT_TRUE(prepared.calls.empty());
    }
}

TEST(Reader, ShowRefusesBadTracesWithStatusTwo) {
    TraceTempDir dir;
    for (const BadCase& c : BAD_CASES) {
        SCOPED_TRACE(c.name);
        std::string path = dir.at("bad");
        put_file(path, c.bytes());
        ProcessResult run = run_zalo_trace({"show", path});
        ASSERT_EQ(run.start_error, 0);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << process_describe(run);
        // The program puts its name and the path before the same message that the library gives,
        // so one table serves both tests.
        std::string start = "zalo_trace: " + path + ": " + c.message;
        EXPECT_EQ(run.errors.substr(0, start.size()), start);
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << "one line";
        // Nothing may be printed from the blocks before the fault: a refused trace gives its one
        // line of error and no partial listing.
        EXPECT_EQ(run.output, "");
    }
}

struct CutCase {
    const char* name;
    size_t keep;          // bytes of the valid trace kept
    uint64_t records;     // read from the whole blocks
    uint64_t cut_offset;  // where the whole blocks stop
    uint64_t cut_block;
};

// A cut trace is accepted, and what lies after the last whole block is dropped. At BLOCK1 + 30 the
// header of block 1 is whole but only 14 of its 40 payload bytes are there, so just the 2 records
// of block 0 count and the cut is at 145. Cutting 5 bytes into the block gives the same answer.
const CutCase CUT_CASES[] = {
    {"no END block", END_BLOCK, 4, END_BLOCK, 2},
    {"cut inside END", END_BLOCK + 20, 4, END_BLOCK, 2},
    {"cut inside a block's payload", BLOCK1 + 30, 2, BLOCK1, 1},
    {"cut inside a block's header", BLOCK1 + 5, 2, BLOCK1, 1},
    {"header alone", BLOCK0, 0, BLOCK0, 0},
};

TEST(Reader, CutTracesGiveTheirWholeBlocks) {
    std::string whole = valid_trace();
    for (const CutCase& c : CUT_CASES) {
        SCOPED_TRACE(c.name);
        std::string bytes = whole.substr(0, c.keep);
        RecordList list;
        TraceSummary summary;
        std::string error;
        ASSERT_TRUE(trace_read_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), list, summary, error))
            << error;
        EXPECT_TRUE(summary.cut);
        EXPECT_FALSE(summary.has_end);
        EXPECT_EQ(summary.records, c.records);
        EXPECT_EQ(list.all.size(), c.records);
        EXPECT_EQ(summary.cut_offset, c.cut_offset);
        EXPECT_EQ(summary.cut_block, c.cut_block);
    }
}

// How a trace without its own END ends, read as the recorder's file is: an image replaced by
// exec ends with its EXEC block, any later record block (the exec failed) makes it cut.
TEST(Reader, EndingsAndCuts) {
    // The same bytes go through the reader and the preparation, which must agree on the cut. An
    // `ending` of 0 means no ending is known.
    const struct {
        const char* name;
        std::function<std::string()> bytes;
        bool cut;
        bool ends_with_exec;
        uint64_t cut_block;  // whole blocks before the cut
        int64_t cut_offset;  // -1: the file's end
        uint32_t ending;     // as the replay preparation says it
    } cases[] = {
        {"EXEC last, no END",
         [] {
             HandTrace t;
             t.block(0, {malloc_record(0, 1, 0x10)});
             t.writer.exec("/bin/next", 1);
             return t.bytes;
         },
         false, true, 0, 0, TRACE_ENDED_EXEC},
        {"records after EXEC, no END (the exec failed, then the process was killed)",
         [] {
             HandTrace t;
             t.block(0, {malloc_record(0, 1, 0x10)});
             t.writer.exec("/bin/next", 1);
             t.block(0, {free_record(1, 0x10)});
             return t.bytes;
         },
         true, false, 3, -1, 0},
        {"a cut END: the whole blocks are those before it",
         [] {
             HandTrace t;
             t.block(0, {malloc_record(0, 1, 0x10)});
             t.block(1, {malloc_record(1, 1, 0x20)});
             // This file is 257 bytes long, so a cut offset of 5000 can only have come from the
             // END block and not from the length of the file.
             return with_end(t, 2, 2, 2, TRACE_ENDED_CUT, 5000);
         },
         true, false, 2, 5000, TRACE_ENDED_CUT},
        {"EXEC, records, then END (the exec failed, the process went on)",
         [] {
             HandTrace t;
             t.block(0, {malloc_record(0, 1, 0x10)});
             t.writer.exec("/bin/next", 1);
             t.block(0, {free_record(1, 0x10)});
             return with_end(t, 2, 2, 1);
         },
         false, false, 0, 0, TRACE_ENDED_EXIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes();
        RecordList list;
        TraceSummary summary;
        std::string error;
        ASSERT_TRUE(trace_read_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), list, summary, error))
            << error;
        EXPECT_EQ(summary.cut, c.cut);
        EXPECT_EQ(summary.ends_with_exec, c.ends_with_exec);
        EXPECT_EQ(summary.cut_block, c.cut_block);
        // A negative value stands for the file's length, which each case knows only once its bytes
        // are built. It must be tested before the cast, which would turn -1 into a huge offset.
        EXPECT_EQ(summary.cut_offset, c.cut_offset < 0 ? bytes.size() : uint64_t(c.cut_offset));
        PreparedTrace prepared;
        ASSERT_TRUE(trace_prepare_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size(), prepared, error))
            << error;
        EXPECT_EQ(prepared.ending, c.ending);
        EXPECT_EQ(prepared.cut, c.cut);
    }
}

// The image's times, by how its recording ended and by version: a version 1 trace (END of 48
// bytes, EXEC of its path alone) is read as it always was, without times.
TEST(Reader, TimesByEndingAndVersion) {
    // The two sets differ in all three fields, so times taken from the wrong block show up.
    const TraceTimes RUN = {2500000000, 1800000000, 300000000};
    const TraceTimes TO_EXEC = {700000000, 400000000, 20000000};
    auto with_version = [](uint32_t version) {
        // The length is given because the command line must keep its closing NUL; built from the
        // literal alone, the string would stop before it.
        return HandTrace(std::string("prog\0", 5),
                         [=](TraceHeaderFields& h) { h.version = version; });
    };
    const struct {
        const char* name;
        std::function<std::string()> bytes;
        std::optional<TraceTimes> times;
        const char* exec_path;
    } cases[] = {
        {"version 2, END's times",
         [&] {
             HandTrace t = with_version(2);
             t.block(0, {malloc_record(0, 1, 0x10)});
             TraceEnd e{1, 1, 0, 0, 1, TRACE_ENDED_EXIT, -1, 0, RUN};
             t.writer.end(e);
             return t.bytes;
         },
         RUN, ""},
        {"version 2, an exec and no END: the EXEC block's times",
         [&] {
             HandTrace t = with_version(2);
             t.block(0, {malloc_record(0, 1, 0x10)});
             t.writer.exec("/bin/next", 1, TO_EXEC);
             return t.bytes;
         },
         TO_EXEC, "/bin/next"},
        {"version 2, a failed exec, then END: END's times",
         [&] {
             HandTrace t = with_version(2);
             t.writer.exec("/missing", 0, TO_EXEC);
             // The totals are 0 although a block comes before: an EXEC block holds no records and
             // does not count as a record block.
             TraceEnd e{0, 0, 0, 0, 0, TRACE_ENDED_EXIT, -1, 0, RUN};
             t.writer.end(e);
             return t.bytes;
         },
         RUN, "/missing"},
        {"version 2, cut: none",
         [&] {
             HandTrace t = with_version(2);
             t.writer.exec("/missing", 0, TO_EXEC);
             // Records after the EXEC block show that the image went on, so its times up to the
             // exec are no longer its whole run. With no END to say more, there are none to give.
             t.block(0, {malloc_record(0, 1, 0x10)});
             return t.bytes;
         },
         std::nullopt, "/missing"},
        {"version 1, END: none",
         [&] {
             HandTrace t = with_version(1);
             t.block(0, {malloc_record(0, 1, 0x10)});
             TraceEnd e{1, 1, 0, 0, 1, TRACE_ENDED_EXIT, -1, 0, RUN};
             t.writer.end(e);  // RUN is not written: version 1 has no room for it
             return t.bytes;
         },
         std::nullopt, ""},
        {"version 1, an exec and no END: the path, no times",
         [&] {
             HandTrace t = with_version(1);
             t.writer.exec("/bin/next", 0, TO_EXEC);
             return t.bytes;
         },
         std::nullopt, "/bin/next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes();
        PreparedTrace prepared;
        std::string error;
        ASSERT_TRUE(trace_prepare_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size(), prepared, error))
            << error;
        EXPECT_EQ(prepared.exec_path, c.exec_path);
        // Stops the test when only one side has times, since the lines below read through both.
        ASSERT_EQ(prepared.times.has_value(), c.times.has_value());
        if (c.times) {
            EXPECT_EQ(prepared.times->wall_ns, c.times->wall_ns);
            EXPECT_EQ(prepared.times->user_ns, c.times->user_ns);
            EXPECT_EQ(prepared.times->system_ns, c.times->system_ns);
        }
    }
}

// The header's limits, reached: each is read, not refused.
TEST(Reader, HeadersAtTheirLimits) {
    const struct {
        const char* name;
        std::string command;
        uint32_t pointer_bytes;
        uint32_t origin;
    } cases[] = {
        {"a command line of the recorder's whole cap", long_command(TRACE_MAX_COMMAND_BYTES), 8,
         TRACE_ORIGIN_EXEC},
        {"a 32-bit process", std::string("p\0", 2), 4, TRACE_ORIGIN_FORK},
        {"the last origin", std::string("p\0", 2), 8, TRACE_ORIGIN_CLONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandTrace t(c.command, [&](TraceHeaderFields& h) {
            h.pointer_bytes = c.pointer_bytes;
            h.origin = c.origin;
        });
        t.block(0, {malloc_record(0, 1, 0x10)}).end();
        RecordList list;
        TraceSummary summary;
        std::string error;
        ASSERT_TRUE(trace_read_bytes(reinterpret_cast<const unsigned char*>(t.bytes.data()),
                                     t.bytes.size(), list, summary, error))
            << error;
        EXPECT_EQ(summary.command, c.command);
        EXPECT_EQ(summary.header.pointer_bytes, c.pointer_bytes);
        EXPECT_EQ(summary.header.origin, c.origin);
        EXPECT_EQ(list.all.size(), 1u);
    }
}

// Arguments are joined by one space each, an empty one included.
TEST(Reader, CommandText) {
    // Each NUL but the last becomes a space, as the last only closes the final argument. So "a",
    // NUL, NUL is an argument and an empty one, shown as "a" and a space, while a lone NUL is one
    // empty argument and shows as nothing.
    const struct {
        std::string command;
        std::string text;
    } cases[] = {
        {std::string("a\0b\0", 4), "a b"},
        {std::string("a\0\0", 3), "a "},
        {std::string("a\0\0b\0", 5), "a  b"},
        {std::string("\0", 1), ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trace_command_text(c.command), c.text) << c.text;
    }
}

TEST(Reader, CompleteTraceAndItsHeader) {
    std::string bytes = valid_trace();
    RecordList list;
    TraceSummary summary;
    std::string error;
    ASSERT_TRUE(trace_read_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                 list, summary, error))
        << error;
    EXPECT_FALSE(summary.cut);
    EXPECT_TRUE(summary.has_end);
    EXPECT_EQ(summary.header.pid, 4242u);
    EXPECT_EQ(trace_command_text(summary.command), "prog arg");
    EXPECT_EQ(summary.threads, 2u);
    // Records arrive block by block, here as 0, 2, 1, 3. Sorting by sequence number gives the
    // order of the calls, in which the two threads take turns.
    list.sort();
    ASSERT_EQ(list.all.size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list.all[i].record.sequence, i);
        EXPECT_EQ(list.all[i].thread, i % 2);
    }
}

// Compressed and plain blocks read the same records.
TEST(Reader, CompressedBlocksReadAsPlainOnes) {
    std::vector<TraceRecord> rs;
    // All 3000 records go into one block, below the limit of 65536. Sizes that repeat every 700
    // records and evenly spaced addresses compress well, which the size check below relies on.
    for (uint64_t i = 0; i < 3000; ++i) {
        rs.push_back(malloc_record(i, i % 700, 0x100000 + 32 * i));
    }
    HandTrace plain, packed;
    plain.block(0, rs, false).end();
    packed.block(0, rs, true).end();
    // Shows that the second trace really was compressed, at less than a quarter of the plain size.
    // Otherwise the comparison could pass on two plain traces.
    EXPECT_LT(packed.bytes.size() * 4, plain.bytes.size());
    for (const std::string* bytes : {&plain.bytes, &packed.bytes}) {
        RecordList list;
        TraceSummary summary;
        std::string error;
        ASSERT_TRUE(trace_read_bytes(reinterpret_cast<const unsigned char*>(bytes->data()),
                                     bytes->size(), list, summary, error))
            << error;
        EXPECT_EQ(summary.compressed, bytes == &packed.bytes);
        ASSERT_EQ(list.all.size(), rs.size());
        for (size_t i = 0; i < rs.size(); ++i) {
            EXPECT_EQ(list.all[i].record.size, rs[i].size);
            EXPECT_EQ(list.all[i].record.result, rs[i].result);
        }
    }
}

}  // namespace

namespace {

// Some 5.8 MB of blocks from three threads, so that a file's read crosses its 4 MiB window
// inside a block.
std::string large_trace() {
    HandTrace t;
    uint64_t sequence = 0;
    for (uint32_t b = 0; b < 80; ++b) {
        std::vector<TraceRecord> rs;
        // The sequence number runs on across the blocks and is also the size of each malloc, so a
        // record that is lost, repeated or out of place shows in its size alone. 80 blocks of 3000
        // records make 240000, at 24 bytes each.
        for (uint32_t i = 0; i < 3000; ++i, ++sequence) {
            rs.push_back(malloc_record(sequence, sequence, 0x100000 + 16 * sequence));
        }
        t.block(b % 3, rs);
    }
    return t.end().bytes;
}

// A trace's bytes served from memory, changed by `change` once the second read begins (a
// fetch before the last one's offset: the preparation reads the blocks again).
class ChangingBytes : public TraceBytes {
  public:
    ChangingBytes(std::string bytes, std::function<void(std::string&)> change)
        : bytes_(std::move(bytes)), change_(std::move(change)) {
        // Taken from the member, as the parameter has been moved from. The size is set once, so
        // `change` must keep the length of the bytes.
        size_ = bytes_.size();
    }
    const unsigned char* fetch(uint64_t offset, size_t, std::string&) override {
        // Fetches at the same or a rising offset count as the first read; the first step back is
        // the start of the second. The change is made before the pointer is worked out, so that
        // very fetch already sees the new bytes.
        if (offset < last_ && change_) {
            change_(bytes_);
            // Disarms the change, which could otherwise be undone: flipping a bit twice restores
            // it.
            change_ = nullptr;
        }
        last_ = offset;
        return reinterpret_cast<const unsigned char*>(bytes_.data()) + offset;
    }

  private:
    std::string bytes_;
    std::function<void(std::string&)> change_;
    uint64_t last_ = 0;
};

}  // namespace

TEST(ReaderFile, ReadsAsTheBytesDo) {
    TraceTempDir dir;
    std::string bytes = large_trace();
    // Makes sure that the trace is larger than the 4 MiB window. If it ever shrank, the test would
    // still pass without moving the window.
    ASSERT_GT(bytes.size(), size_t{5} << 20);
    put_file(dir.at("t"), bytes);
    RecordList from_file, from_memory;
    TraceSummary file_summary, memory_summary;
    std::string error;
    ASSERT_TRUE(trace_read_file(dir.at("t"), from_file, file_summary, error)) << error;
    ASSERT_TRUE(trace_read_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                 from_memory, memory_summary, error))
        << error;
    ASSERT_EQ(from_file.all.size(), 240000u);
    ASSERT_EQ(from_file.all.size(), from_memory.all.size());
    for (size_t i = 0; i < from_file.all.size(); ++i) {
        ASSERT_EQ(from_file.all[i].record.size, from_memory.all[i].record.size) << i;
        ASSERT_EQ(from_file.all[i].record.sequence, from_memory.all[i].record.sequence) << i;
    }
    // The 80 record blocks and the END block.
    EXPECT_EQ(file_summary.blocks, 81u);
    PreparedTrace prepared;
    ASSERT_TRUE(trace_prepare(dir.at("t"), prepared, error)) << error;
    ASSERT_EQ(prepared.calls.size(), 240000u);
    for (size_t i = 0; i < prepared.calls.size(); ++i) {
        // Size equals sequence number in this trace, so comparing the size with the index checks
        // the merged order.
        ASSERT_EQ(prepared.calls[i].size, i) << "in sequence order across the threads' blocks";
    }
}

// A file that shrinks while it is read (another program cut it) is refused where it now ends.
TEST(ReaderFile, AFileCutShortWhileItIsReadIsRefused) {
    TraceTempDir dir;
    std::string bytes = large_trace();
    put_file(dir.at("t"), bytes);
    TraceFileBytes file;
    std::string error;
    ASSERT_TRUE(file.open(dir.at("t"), error)) << error;
    // Cut after open() has taken the length. A file already this short when opened would be read
    // as a cut trace and accepted; one that loses bytes it had is refused, at 2 x 1048576 =
    // 2097152.
    ASSERT_EQ(truncate(dir.at("t").c_str(), 2 << 20), 0);
    RecordList list;
    TraceSummary summary;
    EXPECT_FALSE(trace_read(file, list, summary, error));
    EXPECT_EQ(error,
              "offset 2097152: the file ends here: it was cut short while it was read (it "
              "held " +
                  std::to_string(bytes.size()) + " bytes when it was opened)");
}

// The preparation reads the blocks twice: one changed in between is refused, not merged.
TEST(ReaderFile, ABlockChangedBetweenTheTwoReadsIsRefused) {
    const struct {
        const char* name;
        std::function<void(std::string&)> change;
    } cases[] = {
        {"a byte of a record", [](std::string& b) { b[BLOCK1 + 30] ^= 1; }},
        {"a record's sequence number, the checksum made again",
         [](std::string& b) {
             put32(b, BLOCK1 + 24, 7);  // the second free's, in block 1
             // With the checksum made again the block looks whole by that measure, so the refusal
             // has to come from what its records now hold.
             reseal(b, BLOCK1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangingBytes bytes(valid_trace(), c.change);
        PreparedTrace prepared;
        std::string error;
        EXPECT_FALSE(trace_prepare_read(bytes, prepared, error, UINT64_MAX));
        EXPECT_EQ(error,
                  "offset 145: the block read here before is no longer the same: the file "
                  "changed while it was read");
        EXPECT_TRUE(prepared.calls.empty());
    }
}

// Files that are no trace file are refused at once: a named pipe is not opened (which would
// wait for a writer), nor is a device.
TEST(ReaderFile, OtherFilesAreRefusedAtOnce) {
    TraceTempDir dir;
    // Nobody writes to this pipe, so an ordinary open for reading would wait for ever and the test
    // would hang instead of failing.
    ASSERT_EQ(mkfifo(dir.at("pipe").c_str(), 0600), 0);
    for (const std::string& path : {dir.at("pipe"), std::string("/dev/null"), dir.path.string()}) {
        SCOPED_TRACE(path);
        ProcessResult run = run_zalo_trace({"show", path});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << process_describe(run);
        EXPECT_EQ(run.errors, "zalo_trace: " + path + ": not a regular file\n");
    }
}
