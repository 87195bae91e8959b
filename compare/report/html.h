// The comparison as one self-contained HTML page: a title, then blocks in order (key/value
// lists such as the machine and the settings, tables, charts, notes). It needs no network
// and no script: the styles are inline, every chart is an SVG document written into the
// page, and a Content-Security-Policy forbids the page to load anything (default-src 'none'),
// so that a reference that slipped in could not reach out either.
//
// Every text from outside (names, cells, notes, the machine's strings) is escaped (& < > " ')
// and any byte sequence that is not UTF-8 is replaced by U+FFFD, as are control characters
// other than tab and line ends. A chart is inlined only when it refers to nothing outside
// itself (compare/report/svg.h); one that does, or that is not well-formed SVG, is refused
// with the reason, and the page with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sys/result.h"

// Labelled values, one per line: the machine, the settings.
struct HtmlKeyValues {
    std::string heading;
    std::vector<std::pair<std::string, std::string>> items;  // label, value
};

// A table of text cells; a cell that reads as a number (html_cell_is_numeric) is right-aligned.
struct HtmlTable {
    std::string heading;
    std::vector<std::string> header;             // one per column
    std::vector<std::vector<std::string>> rows;  // each with as many cells as the header
    std::vector<std::string> notes;              // lines under the table
};

// A chart: an SVG document as a tool writes it (gnuplot's svg terminal, say).
struct HtmlChart {
    std::string heading;
    std::string svg;
    std::string caption;  // under the chart; may be empty
};

// Paragraphs.
struct HtmlNotes {
    std::string heading;
    std::vector<std::string> paragraphs;
};

using HtmlBlock = std::variant<HtmlKeyValues, HtmlTable, HtmlChart, HtmlNotes>;

struct HtmlReport {
    std::string title;
    std::vector<HtmlBlock> blocks;  // in the order shown
};

// The page, or a failure naming the block when a table's row has another number of cells than
// its header or a chart is refused (svg_inline).
Result<std::string> html_render(const HtmlReport& report);

// `text` as HTML text or attribute value: & < > " ' as entities, every sequence that is not
// UTF-8 (a stray continuation byte, a truncated sequence, an overlong form, a surrogate, a
// code point above U+10FFFF) as one U+FFFD per maximal ill-formed part, and the C0 and C1
// controls but tab, line feed and carriage return as U+FFFD.
std::string html_escape(std::string_view text);

// Whether a cell reads as a number, to be right-aligned: after leading spaces, a digit, or a
// sign or decimal point and then a digit ("12.3", "-4", "+0.5%", "1.52x [1.40, 1.61]",
// "4, 1 failed"), or a placeholder for a missing number ("--", "-", "—", "–").
bool html_cell_is_numeric(std::string_view cell);

// Appends the code point `c` to `out` as UTF-8.
void html_append_utf8(std::string& out, uint32_t c);
