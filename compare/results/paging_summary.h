// The paging pass summed up: for each test and contender, the resident memory against what
// the live blocks asked for, what is held once everything is freed, and the samples over time.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "compare/results/spread.h"

// One contender's paging pass on one test, over its runs.
struct PagingSummary {
    const char* test = nullptr;
    const Contender* contender = nullptr;
    int runs = 0;
    // Every run of the pass had its heap refuse requests: the figures are theirs, not valid.
    bool void_figures = false;
    double peak_rss_bytes = 0;        // medians
    double peak_requested_bytes = 0;  // the ideal: what the live blocks asked for at most
    double rss_over_requested = 0;    // peak resident memory over that
    double rss_after_free_bytes = 0;  // what the heap still holds once everything is freed
    ResourceRates rates;
    std::vector<MemorySample> samples;  // of the run whose peak resident memory is the median
};

// The paging pass's summaries of runs of one workload, by test then contender, the contenders
// without runs of that pass left out. As in the timing pass, void runs (whose heap refused
// requests) are left out while valid ones remain; with none valid, the summary is of the void
// ones and says so.
std::vector<PagingSummary> summarise_paging(const std::vector<CompareRun>& runs,
                                            const std::vector<const Contender*>& contenders,
                                            const std::vector<const char*>& tests);

nlohmann::json to_json(const PagingSummary& s);
