// Two comparison documents set against each other: for each point, test and contender in
// both, the change of the steady and the cold figure (NEW's median over OLD's, ns per
// operation) with its bootstrap interval and a verdict; the geometric mean of the changes;
// what was not compared and why; and how the two documents differ where that matters.
//
// A change is decided by its interval, which is then checked against the noise threshold t
// (the band from 1 - t to 1 + t), for a ratio whose interval runs from low to high:
//   slower     low > 1 + t            the whole interval beyond the noise: a sure slowdown
//   faster     high < 1 - t
//   unchanged  1 - t <= low, high <= 1 + t: whatever the change, it is within the noise
//   undecided  the interval reaches over an edge of the band: too wide to decide (more
//              repetitions narrow it); also whenever a side rests on one run, which has no
//              interval but the point itself
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compare/diff/document.h"
#include "compare/stats/statistics.h"

// The noise threshold that --diff takes unless told otherwise, in percent: above the 4.2% by
// which two runs of one build moved the pool's medians on a busy shared machine, and well
// below the 10% slowdown it must find (docs/diff.md has the measurement).
inline constexpr double DEFAULT_NOISE_PERCENT = 5;

enum class Verdict { FASTER, SLOWER, UNCHANGED, UNDECIDED };

// "faster", "slower", "unchanged", "undecided".
const char* verdict_name(Verdict v);

// The verdict on a change with its interval, for a noise threshold `noise` (a fraction: 0.05).
Verdict verdict_of(const RatioInterval& change, double noise);

// The parts of two documents that must agree for their figures to be compared.
enum class Agreement {
    MACHINE,   // the processor, its count, the kernel, the C library
    WORKLOAD,  // the generated workload's parameters or the trace, a sweep's points
};

struct DiffOptions {
    double noise = DEFAULT_NOISE_PERCENT / 100;  // a fraction, 0 <= noise < 1
    std::vector<Agreement> allowed;              // differences accepted: compared all the same
    BootstrapOptions bootstrap;                  // unpaired: the two files' runs are apart
};

// One figure of one contender on one test, in both documents.
struct FigureChange {
    size_t point = 0;         // index of the point pair
    std::string test;         // "malloc", "realloc", "trace"
    std::string contender;    // outside text
    const char* figure = "";  // "steady" or "cold"
    double old_ns = 0;        // medians, ns per operation
    double new_ns = 0;
    RatioInterval change;  // new over old
    Verdict verdict = Verdict::UNCHANGED;
    int old_runs = 0, new_runs = 0;
    bool busy = false;  // the runs of either side were all taken on a busy machine
};

// A test and contender of either document whose figures were not compared, and why.
struct NotCompared {
    size_t point = 0;
    std::string test;
    std::string contender;
    std::string reason;  // "in OLD only", "void in NEW: its heap refused requests in every run"
};

// A field whose value differs between the documents: "machine.kernel", and both values as
// JSON text ("\"Linux 6.1\""), or "(none)" where one document lacks it.
struct Difference {
    std::string field;
    std::string old_value;
    std::string new_value;
};

struct DiffResult {
    // Differences that keep the figures apart, unless DiffOptions::allowed accepts their
    // Agreement: then they are only said. refused holds when any is not accepted; nothing
    // is compared then.
    std::vector<std::pair<Agreement, Difference>> disagreements;
    bool refused = false;
    // Differences that do not keep the figures apart but tell what changed: the build (its
    // compiler, type and flags), a contender's version or library, a trace's path.
    std::vector<Difference> noted;
    std::vector<std::string> point_labels;  // each point pair's workload, as text
    std::vector<FigureChange> changes;      // by point, test, contender (OLD's order), figure
    std::vector<NotCompared> not_compared;
    double geometric_mean = 0;  // of the changes' ratios; 0 without changes
};

// Sets `now` against `before` (OLD and NEW).
DiffResult diff_documents(const DiffDocument& before, const DiffDocument& now,
                          const DiffOptions& options = {});

// Whether any change says "slower".
bool any_slower(const DiffResult& result);
