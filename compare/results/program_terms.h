// A trace's replay said in the program's terms: what the recorded program's heap calls would
// cost it under each heap, set against the recorded run's own time. The figures come from the
// cold round, the trace's calls made once on a fresh heap as the program made them; the steady
// rounds replay the same calls again on a heap already primed by them, which a program that
// runs once never sees.
//
//   calls_ms     = cold ns per call x calls / 10^6           (per heap)
//   vs_libc_ms   = calls_ms - libc's calls_ms                (negative: time saved)
//   share_of_run = vs_libc_ms / the recorded image's wall ms
//   heap_share   = libc's calls_ms / the recorded image's wall ms
//
// A trace is one process image: a command of several processes has a trace per image, whose
// calls' times add up, while the images' wall times overlap.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/results/timing_summary.h"

// One heap's row: the pool's and the C library heaps' (the floor and memory are no heap a
// program could run on).
struct ProgramRow {
    const Contender* contender = nullptr;
    bool has = false;           // runs with figures
    bool void_figures = false;  // from void runs: no valid measurement
    double calls_ms = 0;
    std::optional<double> vs_libc_ms;    // none without libc's figures, or with void ones
    std::optional<double> share_of_run;  // none as well when the run's time is unknown
};

struct ProgramTerms {
    uint64_t calls = 0;                     // a round's calls
    std::optional<RecordedTimes> recorded;  // the recorded image's times, if the trace has them
    std::optional<double> heap_share;       // libc's calls over the run's wall time
    std::vector<ProgramRow> rows;           // in the summaries' order
    // The row of the heap that would save the most against libc, if one would save any.
    std::optional<size_t> best;
};

// The program's terms of the trace test's summaries of `w`, a trace.
ProgramTerms program_terms(const ComparedWorkload& w, const std::vector<Summary>& summaries);

// {"heap_calls_share_of_run", "heaps": [{"contender", "calls_ms", "vs_libc_ms", "share_of_run",
// "void"}]}, null where unknown (the calls and the recorded times are the workload's).
nlohmann::json to_json(const ProgramTerms& p);
