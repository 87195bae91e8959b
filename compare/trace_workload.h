// A trace as a comparison's workload, prepared in the parent: checked by the trace reader
// before anything is measured, and what it holds and asks of the heaps worked out.
#pragma once

#include <optional>
#include <string>

#include "compare/compared_workload.h"
#include "compare/need.h"

// The workload of `rounds` replays of the trace at `path`, with the facts of its preparation
// (calls, size, threads, whether it was cut, the command line), and in `needs` what its runs
// ask of the heaps: the bytes the pool draws (replaying its rules over the calls) and the
// live bytes at the trace's peak. Nothing, with `error` saying why (naming the file and the
// offset where the reader refuses it), when it cannot be read or prepared.
std::optional<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                               WorkloadNeeds& needs, std::string& error);
