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
    uint64_t raw_bytes = 0;
    uint64_t bytes = 0;  // written
};

// Reads the recorder's file `raw` and writes the kept trace to `out_fd`. The END block is
// the recorder's own; for a file that stops short (after its last whole block, or inside a
// block), TRACE_ENDED_CUT with the offset; for an image that ended by exec, TRACE_ENDED_EXEC.
// False with `error` when `raw` is refused or a write fails.
bool trace_finalize(const std::string& raw, int out_fd, bool compress, FinalizedTrace& info,
                    std::string& error);
