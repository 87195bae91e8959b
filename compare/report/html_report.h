// The comparison as one self-contained HTML page (compare/report/html.h): the machine and the
// settings, then for each point of the comparison its tables, and every chart inline as SVG.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "compare/results/document.h"
#include "sys/result.h"

// A chart for the page: its heading and an SVG document (gnuplot's svg terminal).
struct PageChart {
    std::string heading;
    std::string svg;
    std::string caption;
};

// The page: a title naming the comparison, the tables of each point (point_tables, `notes`
// under the first) with the first of `charts` (the costs) after the first table and the rest
// after the last, then `machine` and `settings` (the JSON document's objects, each value shown
// as text, nested ones as their JSON). A failure saying why when a chart cannot be inlined
// (html_render).
Result<std::string> comparison_page(const nlohmann::json& machine, const nlohmann::json& settings,
                                    const std::vector<PointResult>& points,
                                    const std::vector<std::string>& notes,
                                    const std::vector<PageChart>& charts);
