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

// Whether a refusal of the trace at `path` by the trace reader or the working out of its needs
// is for want of memory (its message, after the path, starts with TRACE_NO_MEMORY).
bool trace_no_memory(const std::string& message, const std::string& path);

// A trace's command line, its arguments joined by spaces, outside bytes escaped as
// printable_text does (invalid UTF-8 and control characters as \xNN).
std::string trace_command_text(const PreparedTrace& prepared);

// The recorded image's times that `prepared` holds (trace_times): none for a trace cut short,
// one of version 1, or one whose wall time is 0.
std::optional<RecordedTimes> recorded_times(const PreparedTrace& prepared);

// The workload of `rounds` replays of the trace at `path`, with the facts of its preparation
// (calls, size, threads, whether it was cut, the command line), and in `needs` what its runs
// ask of the heaps: the bytes the pool draws by the last round (replaying its rules over the
// calls, trace_needs) and the live bytes at the trace's peak. Refused, naming the file and the
// offset where the reader refuses it, when it cannot be read or prepared (EXIT_USAGE); and when
// its preparation or one run of `contenders` would need more memory than this machine has
// available, or the working out was interrupted (EXIT_ERROR: nothing could be measured).
// Refused too (EXIT_USAGE), with the time it would take said, when its calls times `rounds`
// pass MAX_TEST_OPERATIONS, the bound of the generated workload's tests. A failure's message may
// hold the trace's outside bytes as they are: printable_text them before showing it.
Result<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                        const std::vector<const Contender*>& contenders,
                                        WorkloadNeeds& needs);
// The same with `prepare_budget` bytes for the trace's preparation, whatever this process may
// take (the form above gives it what trace_memory_available says).
Result<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                        const std::vector<const Contender*>& contenders,
                                        WorkloadNeeds& needs, uint64_t prepare_budget);

// The cost of a heap call that the refusal of a too long replay estimates its runs with: a
// fast heap's, the pool's and tcmalloc's in a replay here; a slow heap's calls cost far more.
inline constexpr double FAST_CALL_NS = 20;
