// A worker's run of a trace: the trace read and prepared again in the worker, then replayed
// round by round against the contender's heap (worker/trace_replay.h) in one of the passes.
#pragma once

#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "sys/result.h"

// The trace's one test in `pass` for `c`, and in `read` what this worker found in the file
// (its calls, size, threads, whether it was cut, its command line), for the parent to check
// against what it read. A failure, with the worker's status, when `c` is memory, the trace
// cannot be read or prepared, or the replay or its pass's tables cannot be had
// (WORKER_OUT_OF_MEMORY for the replay's table).
Result<TestFigures> run_trace_worker(const Contender& c, const TraceSource& trace, Pass pass,
                                     TraceSource& read);
