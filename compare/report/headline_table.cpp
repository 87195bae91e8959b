/*
 * Writes a plain text block for each point that has headline ratios: a line on why its runs
 * stopped, the column titles and a row per ratio. Points without ratios are skipped, and if none
 * has any the result is empty, without even the passes rule.
 */
#include "compare/report/headline_table.h"

#include <cmath>
#include <cstdio>

std::string headline_table(const std::vector<PointResult>& points, const std::string& passes_rule) {
    std::string text;
    for (const PointResult& p : points) {
        if (p.headline.empty()) {
            continue;
        }
        const Comparison& c = p.comparison;
        char line[256];
        std::snprintf(line, sizeof line,
                      "\nthe runs stopped after %d repetitions (%.0f s): ", c.repetitions_made,
                      c.seconds);
        // The reason is joined as a string, outside the fixed buffer, so its length does not
        // matter.
        text += line + c.stop_reason + "\n";
        text += "test     contender     figure  ratio to pool  95% interval   precision  verdict\n";
        for (const HeadlineRatio& h : p.headline) {
            double reached = precision_reached(h);
            char ratio[32] = "-";
            char interval[64] = "-";
            // A ratio of 0 means there is none, and the dash set above stays; the interval and the
            // precision keep theirs in the same way.
            if (h.ratio > 0) {
                std::snprintf(ratio, sizeof ratio, "%.3f", h.ratio);
            }
            char precision[32] = "-";
            if (h.interval) {
                std::snprintf(interval, sizeof interval, "%.3f-%.3f", h.interval->low,
                              h.interval->high);
            }
            if (std::isfinite(reached)) {
                std::snprintf(precision, sizeof precision, "%.1f%%", reached * 100);
            }
            // The precision as "±1.3%", its sign a character of two bytes.
            std::snprintf(line, sizeof line, "%-8s %-13s %-6s %14s  %-14s %s%-8s %s (%d runs)\n",
                          h.test, h.contender->name, h.cold ? "cold" : "steady", ratio, interval,
                          std::isfinite(reached) ? "±" : " ", precision,
                          ratio_verdict(h, p.rule).c_str(), h.repetitions);
            text += line;
        }
    }
    if (text.empty()) {
        return text;
    }
    return passes_rule.empty() ? text : text + passes_rule + ".\n";
}
