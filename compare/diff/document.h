// A comparison's JSON document as `zalo_compare --diff` reads it: for each point (the one
// workload, or each value of a sweep), each test and each contender, the steady and cold
// figures of the runs that the document's summary rests on.
//
//   file text ──read_comparison_document──▶ DiffDocument
//     machine, settings, contenders         kept as written, to tell two documents apart
//     runs, failures of each point ───────▶ DiffPoint: its workload and one DiffRow per
//                                           test and contender, the runs chosen by the
//                                           summaries' own rule (summarise)
//
// Invariants: a row's steady_ns and cold_ns hold one value per run used, from the same runs
// in the same order, so runs == steady_ns.size() == cold_ns.size(); runs is 0 for a
// contender none of whose runs completed; void_figures holds when the values come from void
// runs (then none were valid). Each row's runs and void flag equal those of the document's
// own summary row: a document whose summary says otherwise is refused.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "compare/model/compared_workload.h"
#include "compare/results/document.h"
#include "sys/result.h"

// One contender's figures on one test of one point.
struct DiffRow {
    std::string test;               // "malloc", "realloc" or "trace"
    std::string contender;          // as the document names it: outside text
    int runs = 0;                   // runs the figures come from
    int void_runs = 0;              // runs that were void, with or without figures
    int failed_runs = 0;            // runs that failed
    bool void_figures = false;      // every completed run was void: the values are theirs
    bool busy_figures = false;      // every run used was taken on a contended machine
    std::vector<double> steady_ns;  // each run's ns per operation over rounds 2 on
    std::vector<double> cold_ns;    // and over round 1, the same runs in the same order
};

// One workload's rows, by test in the workload's order, then in the contenders' order.
struct DiffPoint {
    ComparedWorkload workload;
    std::vector<DiffRow> rows;
};

// A contender as the document's "contenders" describes it.
struct DiffContender {
    std::string name;
    std::string kind;     // "pool", "memory", "C library", "floor"
    std::string version;  // the package's version, or "this build"
    std::string library;  // the file preloaded, or ""
};

struct DiffDocument {
    // The document's own "format_version"; one without it is of version 1, which is as old
    // as the reader. This reader knows COMPARISON_FORMAT_VERSION's layout.
    int format_version = COMPARISON_FORMAT_VERSION;
    nlohmann::json machine;       // as written: an object
    nlohmann::json settings;      // as written: an object
    std::string sweep_parameter;  // the swept parameter, or "" without a sweep
    std::vector<DiffContender> contenders;
    std::vector<DiffPoint> points;  // one without a sweep
};

// The document in `text`, or a failure (status EXIT_DIFF_NOT_COMPARED) saying what is wrong,
// naming the field:
// not JSON (with the byte where the text stops being JSON: a truncated file ends early), not
// a comparison (no "machine", "settings", "contenders" and runs), a field missing, of the
// wrong type or out of range ("runs[3] (pool, repetition 2): \"round_ns\" does not hold 7
// rounds"), a run of a contender the document does not describe, or a summary row that the
// runs do not give. A document of another "format_version" is read as this version when it
// can be; when it cannot, the message names the field and both versions. The passes other
// than timing are skipped unread, so a document's size costs reading time, not memory.
Result<DiffDocument> read_comparison_document(std::string_view text);

// The same from a file; a failure also when it cannot be opened or read, or is a directory or
// a device.
Result<DiffDocument> read_comparison_file(const std::string& path);
