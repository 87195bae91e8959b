// What the repetitions made of the headline ratios: for each point, why its runs stopped, and
// each heap's cold and steady ratio to the pool with its interval, the precision reached and
// its verdict.
#pragma once

#include <string>
#include <vector>

#include "compare/results/document.h"

// "the runs stopped after 5 repetitions (62 s): every headline ratio is within ±2% or
// settled", then a row per ratio; `passes_rule` (which runs made the passes) under it, unless
// empty (no pass ran). Empty when no point has a headline ratio.
std::string headline_table(const std::vector<PointResult>& points, const std::string& passes_rule);
