// Reading a trace file (trace/format.h, docs/trace-format.md): the header, then every block
// in file order, each length, count and checksum checked before any byte it covers is used.
// A refusal names the offset of the fault; nothing is ever sized from an unchecked count.
// The file is mapped, not read into the heap, and zstd blocks are decompressed into mapped
// space, so reading leaves the heap as it was (messages aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trace/format.h"

struct TraceSummary;

// What the reader hands out, block by block, in file order.
class TraceVisitor {
  public:
    virtual ~TraceVisitor() = default;
    // The header has been checked: summary.header and summary.command are set. Returning
    // false stops the reading, which then fails with `error`.
    virtual bool header(const TraceSummary& /*summary*/, std::string& /*error*/) { return true; }
    // One thread's block: `count` records, decoded, and the same as they are encoded
    // (`encoded_bytes` at `encoded`, expanded if the block was compressed), both valid during
    // the call. `offset` is the block's. Returning false stops the reading, which then fails
    // with `error`.
    virtual bool records(uint32_t thread, uint32_t tid, const TraceRecord* records, uint32_t count,
                         const unsigned char* encoded, size_t encoded_bytes, uint64_t offset,
                         std::string& error) = 0;
    // The process called exec with `path`.
    virtual void exec(const std::string& /*path*/, uint64_t /*offset*/) {}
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

// Reads `size` bytes at `data` as a trace. True when it is a trace (complete or cut); false
// with `error` ("offset N: what is wrong") when it is refused.
bool trace_read_bytes(const unsigned char* data, size_t size, TraceVisitor& visitor,
                      TraceSummary& summary, std::string& error);

// Reads on from offset `from` of a file that has grown since a read stopped there, cut (at
// summary.cut_offset), with `summary` as that read left it; the header is checked again but
// not handed out again. From 0, as trace_read_bytes. For a file still being written.
bool trace_read_more(const unsigned char* data, size_t size, uint64_t from, TraceVisitor& visitor,
                     TraceSummary& summary, std::string& error);

// Reads the file at `path`; `error` then starts with the path.
bool trace_read_file(const std::string& path, TraceVisitor& visitor, TraceSummary& summary,
                     std::string& error);

// The command line for people: the arguments separated by spaces.
std::string trace_command_text(const std::string& command);
