// One workload's comparison with what its runs sum up to, and the JSON document of a whole
// comparison.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/model/need.h"
#include "compare/model/workload_fields.h"
#include "compare/results/command_summary.h"
#include "compare/results/figures.h"
#include "compare/results/headline.h"
#include "compare/results/latency_summary.h"
#include "compare/results/paging_summary.h"
#include "compare/results/program_terms.h"
#include "compare/results/timing_summary.h"

// The version of the document's layout, its top-level "format_version". A new version comes
// with a change that an older reader would misread; fields only added keep it. Documents
// written before the field was are of version 1.
inline constexpr int COMPARISON_FORMAT_VERSION = 1;

struct PointResult {
    ComparedWorkload workload;
    WorkloadNeeds needs;  // what the pool draws on it, and the memory its runs take
    Comparison comparison;
    std::vector<Summary> summaries;        // the timing pass
    std::vector<PagingSummary> paging;     // the paging pass, if it ran
    std::vector<LatencySummary> latency;   // the latency pass, if it ran
    std::vector<CommandSummary> commands;  // a command's runs, in place of the timing summaries
    // The headline ratios of the timing pass (headline.h), judged by `rule`, the one the
    // repetitions stopped by.
    StopRule rule;
    std::vector<HeadlineRatio> headline;
};

// Sums up the point's runs, every pass's, in the order of `contenders`.
void summarise_point(PointResult& point, const std::vector<const Contender*>& contenders);

// The JSON document of a whole comparison: `machine`, `settings` and `contenders` as given,
// then the runs, failures and summary of the one workload, or of each point of a sweep under
// "points" (`sweep_field` names the swept parameter; null without a sweep). Each pass's runs
// and summaries are under its row's keys (PASSES). Text that came from outside (a worker's
// words, a path) is kept as it is: the document is dumped with invalid UTF-8 replaced
// (json_text). It says its layout's version in "format_version".
nlohmann::json comparison_json(nlohmann::json machine, nlohmann::json settings,
                               nlohmann::json contenders, const std::vector<PointResult>& points,
                               const WorkloadField* sweep_field);

// The document as text, indented, with any invalid UTF-8 replaced by U+FFFD, so that bytes
// from outside can never make the dump fail.
std::string json_text(const nlohmann::json& document);
