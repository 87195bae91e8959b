// Finishing the recorder's files: the blocks kept in their order, an EXEC block's count, the
// END block each file is given, and a file read in parts as it grows.
#include "trace/finalize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "trace/trace_testing.h"

namespace {

TraceRecord malloc_record(uint64_t sequence, uint64_t size, uint64_t result) {
    return {sequence, result, size, 0, TRACE_MALLOC, 0};
}

// A finished trace's blocks, as (type, count) in file order.
std::vector<std::pair<uint32_t, uint32_t>> blocks_of(const std::string& bytes) {
    std::vector<std::pair<uint32_t, uint32_t>> found;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = trace_get_u32(data + 12);
    while (at + TRACE_BLOCK_HEADER_BYTES <= bytes.size()) {
        found.emplace_back(trace_get_u32(data + at), trace_get_u32(data + at + 8));
        at += TRACE_BLOCK_HEADER_BYTES + trace_get_u32(data + at + 4);
    }
    return found;
}

// Finishes `raw` (a file in `dir`) into `dir`/finished, compressed or not.
struct Finished {
    bool ok = false;
    FinalizedTrace info;
    std::string error;
    std::string bytes;
};
Finished finish(const TraceTempDir& dir, bool compress) {
    Finished f;
    int fd = open(dir.at("finished").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    f.ok = fd >= 0 && trace_finalize(dir.at("raw"), fd, compress, f.info, f.error);
    if (fd >= 0) {
        close(fd);
    }
    f.bytes = file_bytes(dir.at("finished"));
    return f;
}

// Records, an exec that failed, more records, another exec: the recorder's file of an image
// that called exec twice, the first time in vain.
TEST(Finalize, BlocksKeepTheirOrderAndExecItsCount) {
    HandTrace raw;
    std::vector<TraceRecord> many;
    for (uint64_t i = 0; i < 3000; ++i) {
        many.push_back(malloc_record(i, 16, 0x10000 + 16 * i));
    }
    raw.block(0, many);
    raw.block(1, {malloc_record(3000, 0x5bd1e995, 0x7f3a9c21d4e8)});
    raw.writer.exec("/missing", 3001, {1000, 10, 1});
    raw.block(0, {malloc_record(3001, 0x2f8b1c3d, 0x7f3a9c4e1f50)});
    raw.writer.exec("/bin/true", 3002, {5000, 30, 3});
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "as they were");
        TraceTempDir dir;
        put_file(dir.at("raw"), raw.bytes);
        Finished f = finish(dir, compress);
        ASSERT_TRUE(f.ok) << f.error;
        uint32_t records = compress ? TRACE_BLOCK_ZSTD : TRACE_BLOCK_RECORDS;
        const std::vector<std::pair<uint32_t, uint32_t>> expected = {
            {records, 3000},          {TRACE_BLOCK_RECORDS, 1},  // one record: smaller as it is
            {TRACE_BLOCK_EXEC, 3001}, {TRACE_BLOCK_RECORDS, 1},
            {TRACE_BLOCK_EXEC, 3002}, {TRACE_BLOCK_END, 0},
        };
        EXPECT_EQ(blocks_of(f.bytes), expected);
        EXPECT_EQ(f.info.ending, TRACE_ENDED_EXEC);
        EXPECT_EQ(f.info.exec_path, "/bin/true");
        EXPECT_EQ(f.info.records, 3002u);
        EXPECT_FALSE(f.info.cut);
        // The image's times are the last EXEC block's, kept in it and given to END.
        RecordList list;
        TraceSummary summary;
        std::string error;
        ASSERT_TRUE(trace_read_bytes(reinterpret_cast<const unsigned char*>(f.bytes.data()),
                                     f.bytes.size(), list, summary, error))
            << error;
        EXPECT_EQ(summary.exec_times.wall_ns, 5000u);
        EXPECT_EQ(summary.end.times.wall_ns, 5000u);
        EXPECT_EQ(summary.end.times.user_ns, 30u);
        EXPECT_EQ(summary.end.times.system_ns, 3u);
    }
}

// The file is finished a part at a time while it grows: a part that ends inside a block is
// read on from that block's start once the rest has come.
TEST(Finalize, AReadThatEndedInsideABlockGoesOnWhenTheFileGrows) {
    HandTrace raw;
    raw.block(0, {malloc_record(0, 1, 0x1000)});
    size_t first_end = raw.bytes.size();
    raw.block(1, {malloc_record(1, 2, 0x2000), malloc_record(2, 3, 0x3000)});
    size_t second_end = raw.bytes.size();
    raw.block(0, {malloc_record(3, 4, 0x4000)});
    TraceTempDir dir;
    int fd = open(dir.at("finished").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    TraceFinisher finisher(dir.at("raw"), fd, false);
    std::string error;
    // The header alone, then into the second block's payload, then up to the third's header.
    for (size_t upto : {size_t{30}, first_end + 20, second_end + 5, raw.bytes.size()}) {
        SCOPED_TRACE(upto);
        put_file(dir.at("raw"), raw.bytes.substr(0, upto));
        ASSERT_TRUE(finisher.advance(error)) << error;
    }
    FinalizedTrace info;
    ASSERT_TRUE(finisher.finish(info, error)) << error;
    close(fd);
    EXPECT_EQ(info.records, 4u);
    EXPECT_TRUE(info.cut) << "no END: the process was killed";
    EXPECT_EQ(info.cut_offset, raw.bytes.size());
    RecordList list;
    TraceSummary summary;
    ASSERT_TRUE(trace_read_file(dir.at("finished"), list, summary, error)) << error;
    EXPECT_FALSE(trace_times(summary)) << "a killed process's times are not known";
    list.sort();
    ASSERT_EQ(list.all.size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list.all[i].record.size, i + 1);
    }
}

// A file copied a step at a time: each step copies whole blocks, at least one of the longest
// a trace may hold, and the steps together copy it all.
TEST(Finalize, StepsCopyWholeBlocksAndGetOn) {
    HandTrace raw("p", [](TraceHeaderFields& h) { h.version = TRACE_VERSION; });
    std::vector<TraceRecord> longest;  // a block of the most records, each of the most bytes
    for (uint64_t i = 0; i < TRACE_MAX_BLOCK_RECORDS; ++i) {
        longest.push_back({i + 1, 0x20000 + 16 * i, 16, 0x10000 + 16 * i, TRACE_REALLOC, 0, 1});
    }
    std::vector<size_t> block_ends;
    for (uint32_t b = 0; b < 3; ++b) {
        raw.block(b, longest);
        for (TraceRecord& r : longest) {
            r.sequence += TRACE_MAX_BLOCK_RECORDS;
        }
        block_ends.push_back(raw.bytes.size());
    }
    ASSERT_EQ(block_ends[1] - block_ends[0], TRACE_BLOCK_HEADER_BYTES + TRACE_MAX_BLOCK_PAYLOAD);
    TraceTempDir dir;
    put_file(dir.at("raw"), raw.bytes);
    int fd = open(dir.at("finished").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    TraceFinisher finisher(dir.at("raw"), fd, false);
    std::string error;
    for (size_t step = 0; step < block_ends.size(); ++step) {
        ASSERT_TRUE(finisher.advance(error, 1)) << error;
        EXPECT_EQ(finisher.copied_bytes(), block_ends[step]) << step;
    }
    FinalizedTrace info;
    ASSERT_TRUE(finisher.finish(info, error)) << error;
    close(fd);
    EXPECT_EQ(info.records, 3u * TRACE_MAX_BLOCK_RECORDS);
}

}  // namespace
