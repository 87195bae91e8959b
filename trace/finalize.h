// From the recorder's file to the trace that is kept: the recording library writes each
// process's blocks as they come, uncompressed, and leaves the END block out when the process
// is killed or replaced by exec. Once the run is over, each such file is read through the
// reader and written again: the same header and records, each block compressed with zstd
// where that makes it smaller, and always an END block.
#pragma once

#include <cstdint>
#include <string>

#include "trace/format.h"

// What was written.
struct FinalizedTrace {
    TraceHeaderFields header{};
    std::string command;  // arguments separated by NUL
    uint64_t records = 0;
    uint32_t ending = 0;  // TraceEnding of the END block written
    bool cut = false;     // ending is TRACE_ENDED_CUT
    uint64_t cut_offset = 0;
    std::string exec_path;  // for TRACE_ENDED_EXEC
    uint64_t missed_calls = 0;
    uint32_t lost = 0;  // TraceLoss
    uint64_t raw_bytes = 0;
    uint64_t bytes = 0;  // written
};

// Finishes one recorder's file: a part at a time while its process still runs (advance),
// the rest once it has ended (finish), so that most of the work is done before the command
// ends. Writes to `out_fd`, which stays the caller's.
class TraceFinisher {
  public:
    TraceFinisher(std::string raw, int out_fd, bool compress);
    ~TraceFinisher();
    TraceFinisher(const TraceFinisher&) = delete;
    TraceFinisher& operator=(const TraceFinisher&) = delete;

    // Copies the whole blocks that the file holds now, beyond those already copied, up to
    // some `most_bytes` of the file (a block is copied whole or left for the next call; at
    // least the longest block is copied, so each call gets on). False
    // with `error` when the file is refused or a write fails; then nothing more is done.
    bool advance(std::string& error, uint64_t most_bytes = UINT64_MAX);
    // The bytes of the file copied so far: where the next advance starts.
    uint64_t copied_bytes() const;

    // The process has ended: copies the rest and writes the END block, which is the
    // recorder's own; for a file that stops short (after its last whole block, or inside a
    // block), TRACE_ENDED_CUT with the offset; for an image that ended by exec,
    // TRACE_ENDED_EXEC.
    bool finish(FinalizedTrace& info, std::string& error);

  private:
    struct State;
    State* state_;
};

// The whole of it at once: reads the recorder's file `raw` and writes the kept trace.
bool trace_finalize(const std::string& raw, int out_fd, bool compress, FinalizedTrace& info,
                    std::string& error);
