/*
 * Turns the results of a comparison into an HtmlReport and hands it to html_render, whose failure
 * comes back unchanged. JSON objects become key/value blocks and each Table becomes an HtmlTable;
 * both are plain text here, since escaping is left to the renderer. The blocks are shown in the
 * order they are appended, so the order of the loops in comparison_page is the layout of the page.
 */
#include "compare/report/html_report.h"

#include "compare/report/html.h"
#include "compare/report/table.h"

namespace {

// The items of a JSON object, each value as text: strings as they are, the rest as JSON.
HtmlKeyValues key_values(const std::string& heading, const nlohmann::json& object) {
    HtmlKeyValues kv{heading, {}};
    // Anything but an object, a JSON null for instance, gives the heading with no items.
    if (!object.is_object()) {
        return kv;
    }
    for (const auto& [key, value] : object.items()) {
        // A string is taken without its JSON quotes. For the rest, -1 keeps the dump on one line,
        // and the replace handler matters because dump throws by default on a string that is not
        // UTF-8.
        kv.items.emplace_back(
            key, value.is_string()
                     ? value.get<std::string>()
                     : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return kv;
}

HtmlTable html_table(const Table& t) {
    HtmlTable h;
    h.heading = t.heading;
    for (const TableColumn& c : t.columns) {
        // A title "p50" with the subtitle "ns" becomes "p50 ns"; only trailing spaces are cut.
        std::string title = c.title + (c.subtitle.empty() ? "" : " " + c.subtitle);
        size_t end = title.find_last_not_of(' ');
        h.header.push_back(end == std::string::npos ? "" : title.substr(0, end + 1));
    }
    for (const std::vector<std::string>& row : t.rows) {
        std::vector<std::string> cells;
        // Counting by columns, not by cells, gives each row the header's length, which html_render
        // demands: a short row is filled with empty cells.
        for (size_t i = 0; i < t.columns.size(); ++i) {
            std::string cell = i < row.size() ? row[i] : "";
            size_t first = cell.find_first_not_of(' ');
            size_t last = cell.find_last_not_of(' ');
            // The padding goes: in "  12.3 " first is 2 and last is 5, so substr(2, 4) gives
            // "12.3".
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        h.rows.push_back(std::move(cells));
    }
    h.notes = t.explanations;
    h.notes.insert(h.notes.end(), t.notes.begin(), t.notes.end());
    return h;
}

}  // namespace

Result<std::string> comparison_page(const nlohmann::json& machine, const nlohmann::json& settings,
                                    const std::vector<PointResult>& points,
                                    const std::vector<std::string>& notes,
                                    const std::vector<PageChart>& charts) {
    HtmlReport report;
    report.title = "zalo_compare: the size-class pool against the heaps people use";
    // What a reader looks for first: the costs and their chart; then the statistics and the
    // other passes with their charts; the machine and the settings last, for reference.
    for (size_t i = 0; i < points.size(); ++i) {
        // The notes go with the first point alone, so that they are not repeated under each one.
        std::vector<Table> tables =
            point_tables(points[i], i == 0 ? notes : std::vector<std::string>());
        for (size_t k = 0; k < tables.size(); ++k) {
            report.blocks.emplace_back(html_table(tables[k]));
            if (i == 0 && k == 0 && !charts.empty()) {
                report.blocks.emplace_back(
                    HtmlChart{charts.front().heading, charts.front().svg, charts.front().caption});
            }
        }
    }
    // Starts at 1 because the first chart belongs beside the first table above.
    for (size_t c = 1; c < charts.size(); ++c) {
        report.blocks.emplace_back(HtmlChart{charts[c].heading, charts[c].svg, charts[c].caption});
    }
    report.blocks.emplace_back(key_values("The machine", machine));
    report.blocks.emplace_back(key_values("The settings", settings));
    return html_render(report);
}
