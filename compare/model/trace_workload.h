// A trace as a comparison's workload, prepared in the parent: checked by the trace reader
// before anything is measured, and what it holds and asks of the heaps worked out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/model/need.h"
#include "sys/result.h"
#include "trace/replay.h"

// A trace's command line, its arguments joined by spaces, outside bytes escaped as
// printable_text does (invalid UTF-8 and control characters as \xNN).
std::string trace_command_text(const PreparedTrace& prepared);

// The workload of `rounds` replays of the trace at `path`, with the facts of its preparation
// (calls, size, threads, whether it was cut, the command line), and in `needs` what its runs
// ask of the heaps: the bytes the pool draws by the last round (replaying its rules over the
// calls, trace_needs) and the live bytes at the trace's peak. Refused, naming the file and the
// offset where the reader refuses it, when it cannot be read or prepared (EXIT_USAGE); and when
// one run of `contenders` would need more memory than this machine has available, or the
// working out was interrupted (EXIT_ERROR). A failure's message may hold the trace's outside
// bytes as they are: printable_text them before showing it.
Result<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                        const std::vector<const Contender*>& contenders,
                                        WorkloadNeeds& needs);
