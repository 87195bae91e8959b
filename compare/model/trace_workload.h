// A trace as a comparison's workload, prepared in the parent: checked by the trace reader
// before anything is measured, and what it holds and asks of the heaps worked out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/model/need.h"
#include "trace/replay.h"

// A trace's command line, its arguments joined by spaces, outside bytes escaped as
// printable_text does (invalid UTF-8 and control characters as \xNN).
std::string trace_command_text(const PreparedTrace& prepared);

// Why a trace cannot be the workload: what is wrong, and the exit status to end with.
struct TraceRefusal {
    int status;  // EXIT_USAGE for a trace the reader refuses, EXIT_ERROR for want of memory
    std::string message;
};

// The workload of `rounds` replays of the trace at `path`, with the facts of its preparation
// (calls, size, threads, whether it was cut, the command line), and in `needs` what its runs
// ask of the heaps: the bytes the pool draws by the last round (replaying its rules over the
// calls, trace_needs) and the live bytes at the trace's peak. Refused, naming the file and the
// offset where the reader refuses it, when it cannot be read or prepared; and when one run of
// `contenders` would need more memory than this machine has available.
std::optional<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                               const std::vector<const Contender*>& contenders,
                                               WorkloadNeeds& needs,
                                               std::optional<TraceRefusal>& refusal);
