// The reader over traces made by hand: bad ones refused with the offset of the fault (by the
// reader, and by the real `zalo_trace show` with exit status 2), cut ones read up to their
// last whole block.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "trace/replay.h"
#include "trace/trace_testing.h"

namespace {

TraceRecord malloc_record(uint64_t sequence, uint64_t size, uint64_t result) {
    return {sequence, result, size, 0, TRACE_MALLOC, 0};
}

TraceRecord free_record(uint64_t sequence, uint64_t block) {
    return {sequence, 0, 0, block, TRACE_FREE, 0};
}

// Two threads' blocks and the END block. Offsets: the header is 73 bytes (a 9-byte command
// line), block 0 starts at 73 and holds two mallocs of 24 bytes (72 bytes in all), block 1 at
// 145 two frees of 16 (56), END at 201.
std::string valid_trace() {
    HandTrace t;
    t.block(0, {malloc_record(0, 10, 0x1000), malloc_record(2, 20, 0x2000)});
    t.block(1, {free_record(1, 0x1000), free_record(3, 0x2000)});
    t.end();
    return t.bytes;
}

constexpr size_t BLOCK0 = 73, BLOCK1 = 145, END_BLOCK = 201;

void put32(std::string& bytes, size_t at, uint32_t value) {
    trace_put_u32(reinterpret_cast<unsigned char*>(bytes.data()) + at, value);
}

// Rewrites the checksum of the block at `at` after a change to it, so that the change is
// what the reader meets.
void reseal(std::string& bytes, size_t at) {
    auto* block = reinterpret_cast<unsigned char*>(bytes.data()) + at;
    uint32_t payload = trace_get_u32(block + 4);
    uint32_t crc = trace_checksum(trace_checksum(0, block, 12), block + 16, payload);
    trace_put_u32(block + 12, crc);
}

std::string with_end(HandTrace& t, uint64_t records, uint64_t blocks, uint32_t threads) {
    TraceEnd e{};
    e.records = records;
    e.record_blocks = blocks;
    e.threads = threads;
    e.ending = TRACE_ENDED_EXIT;
    t.writer.end(e);
    return t.bytes;
}

struct BadCase {
    const char* name;
    std::function<std::string()> bytes;
    const char* message;  // the whole start of the reader's message: "offset N: ..."
};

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
         put32(b, 8, TRACE_VERSION + 1);
         return b;
     },
     "offset 8: version 2 is not one this reader knows"},
    {"header cut in its fixed part", [] { return valid_trace().substr(0, 40); },
     "offset 40: the header is cut: 40 of its 60 fixed bytes"},
    {"header cut in its command line", [] { return valid_trace().substr(0, 70); },
     "offset 70: the header is cut: 70 of its 73 bytes"},
    {"header checksum",
     [] {
         std::string b = valid_trace();
         b[62] ^= 1;
         return b;
     },
     "offset 69: the header's checksum fails"},
    {"impossible command length",
     [] {
         std::string b = valid_trace();
         put32(b, 48, 1u << 30);
         return b;
     },
     "offset 48: command line of 1073741824 bytes"},
    {"header length that does not fit",
     [] {
         std::string b = valid_trace();
         put32(b, 12, 999);
         return b;
     },
     "offset 12: header length 999 does not fit"},
    {"block checksum",
     [] {
         std::string b = valid_trace();
         b[BLOCK0 + 40] ^= 1;
         return b;
     },
     "offset 73: block 0: checksum fails"},
    {"unknown block type",
     [] {
         std::string b = valid_trace();
         put32(b, BLOCK1, 9);
         return b;
     },
     "offset 145: block 1: unknown block type 9"},
    {"impossible payload length",
     [] {
         std::string b = valid_trace();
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
         put32(b, BLOCK0 + 8, 3);
         reseal(b, BLOCK0);
         return b;
     },
     "offset 145: block 0: record 2: the records end before their count, 3"},
    {"payload longer than its records",
     [] {
         std::string b = valid_trace();
         put32(b, BLOCK0 + 8, 1);
         reseal(b, BLOCK0);
         return b;
     },
     "offset 121: block 0: 24 bytes after its 1 records"},
    {"a payload too short for its thread",
     [] {
         HandTrace t;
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
    {"thread index beyond any trace",
     [] {
         HandTrace t;
         t.block(TRACE_MAX_THREADS, {malloc_record(0, 1, 0x10)});
         return t.bytes;
     },
     "offset 89: block 0: thread index 1048576 beyond"},
    {"compressed records that do not expand to their count",
     [] {
         HandTrace t;
         t.writer.block(TRACE_BLOCK_ZSTD, 5, std::string(8, '\0') + "not a zstd frame");
         return t.bytes;
     },
     "offset 97: block 0: compressed records do not expand: "},
    {"END counting more records than the blocks hold",
     [] {
         HandTrace t;
         t.block(0, {malloc_record(0, 1, 0x10)});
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
         t.block(2, {malloc_record(0, 1, 0x10)});
         return with_end(t, 1, 1, 1);
     },
     "offset 137: block 1: the END block says 1 threads, the blocks use 3"},
    {"bytes after the END block", [] { return valid_trace() + "x"; },
     "offset 265: bytes after the END block"},
    {"a sequence number twice",
     [] {
         HandTrace t;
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
        std::string start = "zalo_trace: " + path + ": " + c.message;
        EXPECT_EQ(run.errors.substr(0, start.size()), start);
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << "one line";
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
    for (uint64_t i = 0; i < 3000; ++i) {
        rs.push_back(malloc_record(i, i % 700, 0x100000 + 32 * i));
    }
    HandTrace plain, packed;
    plain.block(0, rs, false).end();
    packed.block(0, rs, true).end();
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
