// Reading a trace file (trace/format.h, docs/trace-format.md): the header, then every block
// in file order, each length, count and checksum checked before any byte it covers is used,
// and the records of a block in strictly rising sequence order. A refusal names the offset of
// the fault; nothing is ever sized from an unchecked count. The file is read through a window
// in mapped memory and zstd blocks are decompressed into mapped space, so reading leaves the
// heap as it was (messages aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/mapped.h"
#include "trace/format.h"

struct TraceSummary;

// What the reader hands out, block by block, in file order.
class TraceVisitor {
  public:
    virtual ~TraceVisitor() = default;
    // The header has been checked: summary.header and summary.command are set. Returning
    // false stops the reading, which then fails with `error`.
    virtual bool header(const TraceSummary& /*summary*/, std::string& /*error*/) { return true; }
    // One thread's block, its thread and times in `block` (no times before version 3):
    // `count` records, decoded, and the same as they are encoded (`encoded_bytes` at
    // `encoded`, expanded if the block was compressed), both valid during the call. `offset`
    // is the block's. Returning false stops the reading, which then fails with `error`.
    virtual bool records(const TraceBlockPrefix& block, const TraceRecord* records, uint32_t count,
                         const unsigned char* encoded, size_t encoded_bytes, uint64_t offset,
                         std::string& error) = 0;
    // The process called exec with `path`, its image having run for `times` (all 0 in a
    // version 1 trace).
    virtual void exec(const std::string& /*path*/, const TraceTimes& /*times*/,
                      uint64_t /*offset*/) {}
};

// What a read found, besides the records.
struct TraceSummary {
    TraceHeaderFields header{};
    std::string command;  // the command line, its arguments separated by NUL
    uint64_t file_bytes = 0;
    uint64_t blocks = 0;         // whole blocks read, of every type
    uint64_t record_blocks = 0;  // RECORDS and ZSTD blocks
    uint64_t records = 0;
    uint32_t threads = 0;     // one past the largest thread index seen
    bool compressed = false;  // some block was zstd
    uint64_t exec_blocks = 0;
    std::string exec_path;        // of the last EXEC block
    TraceTimes exec_times{};      // of the last EXEC block: the image's times up to it
    bool ends_with_exec = false;  // the last block is an EXEC block and no END follows
    bool has_end = false;
    TraceEnd end{};
    // Cut: the recording stopped before its end. Either the file stops after `cut_block`
    // whole blocks, at `cut_offset` (inside a block or before any END), or an END block
    // says so (TRACE_ENDED_CUT, with the offset where the recorded file stopped).
    bool cut = false;
    uint64_t cut_offset = 0;
    uint64_t cut_block = 0;
};

// The bytes a trace is read from: bytes in memory, or a file read a part at a time (pread),
// so that a file cut short while it is read gives a refusal naming the offset, never a signal.
class TraceBytes {
  public:
    virtual ~TraceBytes() = default;
    // The length the bytes had when they were opened: reading stops there.
    uint64_t size() const { return size_; }
    // `length` bytes at `offset` (offset + length <= size()), valid until the next call. Null,
    // with `error` ("offset N: ..."), when they cannot all be read.
    virtual const unsigned char* fetch(uint64_t offset, size_t length, std::string& error) = 0;

  protected:
    uint64_t size_ = 0;
};

class TraceMemoryBytes : public TraceBytes {
  public:
    TraceMemoryBytes(const unsigned char* data, size_t size) : data_(data) { size_ = size; }
    const unsigned char* fetch(uint64_t offset, size_t /*length*/,
                               std::string& /*error*/) override {
        return data_ + offset;
    }

  private:
    const unsigned char* data_;
};

// A file, read through a window of a few MiB in mapped memory (never the heap).
class TraceFileBytes : public TraceBytes {
  public:
    TraceFileBytes() = default;
    ~TraceFileBytes() override;
    TraceFileBytes(const TraceFileBytes&) = delete;
    TraceFileBytes& operator=(const TraceFileBytes&) = delete;

    // Opens `path` and takes its length now. False, with `error` starting with the path, when
    // it cannot be opened or is no regular file (a named pipe is refused at once, unopened by
    // any writer).
    bool open(const std::string& path, std::string& error);
    // Reading stops at `size` bytes, if the file held more when it was opened.
    void stop_at(uint64_t size) { size_ = size < size_ ? size : size_; }
    const unsigned char* fetch(uint64_t offset, size_t length, std::string& error) override;

  private:
    int fd_ = -1;
    MappedArray<unsigned char> window_;
    uint64_t window_offset_ = 0;
    size_t window_bytes_ = 0;
};

// Reads `bytes` as a trace, front to back. True when it is a trace (complete or cut); false
// with `error` ("offset N: what is wrong") when it is refused.
bool trace_read(TraceBytes& bytes, TraceVisitor& visitor, TraceSummary& summary,
                std::string& error);

// Reads on from offset `from` of a file that has grown since a read stopped there, cut (at
// summary.cut_offset), with `summary` as that read left it; the header is checked again but
// not handed out again. From 0, as trace_read. For a file still being written.
bool trace_read_more(TraceBytes& bytes, uint64_t from, TraceVisitor& visitor, TraceSummary& summary,
                     std::string& error);

// trace_read over `size` bytes at `data`.
bool trace_read_bytes(const unsigned char* data, size_t size, TraceVisitor& visitor,
                      TraceSummary& summary, std::string& error);

// trace_read over the file at `path`; `error` then starts with the path.
bool trace_read_file(const std::string& path, TraceVisitor& visitor, TraceSummary& summary,
                     std::string& error);

// A zstd decompression context in mapped memory, made at its first use.
class TraceDecompressor {
  public:
    // Expands the zstd frames of `length` bytes at `data` into `into` (at most `most` bytes):
    // the bytes it holds then, or -1 with `error`.
    int64_t expand(const unsigned char* data, size_t length, unsigned char* into, size_t most,
                   std::string& error);

  private:
    MappedArray<unsigned char> workspace_;
    void* context_ = nullptr;  // ZSTD_DCtx in workspace_
};

// Reads again the records block at `offset` of a trace of `version`, which a read of the same bytes
// accepted with `count` records: its encoded records (expanded if compressed) are copied to `into`,
// which has room for `count` x TRACE_RECORD_BYTES, and `encoded_bytes` says how many there are.
// False with `error` ("offset N: ...") when the block is no longer as it was (the file
// changed) or cannot be read.
bool trace_reread_block(TraceBytes& bytes, uint32_t version, uint64_t offset, uint32_t count,
                        TraceDecompressor& decompressor, unsigned char* into, size_t& encoded_bytes,
                        std::string& error);

// The recorded image's times: its END block's, or, for an image whose trace ends with its
// EXEC block (no END), that block's. None for a trace cut short, or one of version 1.
std::optional<TraceTimes> trace_times(const TraceSummary& summary);

// The command line for people: the arguments separated by spaces (an empty argument shows as
// nothing between two spaces, or after the last one).
std::string trace_command_text(const std::string& command);
