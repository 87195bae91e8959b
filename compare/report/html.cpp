/*
 * Renders a report as one self-contained HTML page, with its style sheet and charts inline.
 * html_render walks the blocks in order, checks tables and charts, and hands the other work to the
 * append_block overload for the block's type. Report text passes through html_escape, which
 * decodes it one code point at a time and writes it back with markup characters replaced; chart
 * SVG goes through svg_inline instead. The first block that fails ends the rendering with an
 * error, and no partial page is returned.
 */
#include "compare/report/html.h"

#include "compare/report/svg.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

namespace {

// The page's looks: system fonts only, numbers in columns, charts as wide as the page.
constexpr const char* STYLE =
    R"(body { font-family: sans-serif; margin: 2em auto; max-width: 80em; padding: 0 1em; color: #111; background: #fff; }
h1 { font-size: 1.6em; }
h2 { font-size: 1.2em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; vertical-align: top; }
th { background: #eee; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
table.pairs th { font-weight: normal; }
ul.notes { margin: 0.5em 0; padding-left: 1.5em; }
figure { margin: 1em 0; }
figure svg { display: block; width: 100%; max-width: 1200px; height: auto; border: 1px solid #ddd; }
figcaption { margin-top: 0.3em; }
)";

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Writes one to four bytes by the size of c: U+20AC takes the three-byte form and becomes E2 82
// AC. The value is not checked here, so callers must pass a code point that is no surrogate and
// not above U+10FFFF.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Both kinds of quotes are replaced too, so the result fits inside a quoted attribute as well as
// between tags.
void append_escaped_code_point(std::string& out, uint32_t c) {
    switch (c) {
        case '&':
            out += "&amp;";
            return;
        case '<':
            out += "&lt;";
            return;
        case '>':
            out += "&gt;";
            return;
        case '"':
            out += "&quot;";
            return;
        case '\'':
            out += "&#39;";
            return;
        default:
            break;
    }
    // Control characters other than tab, line feed and carriage return become U+FFFD instead of
    // vanishing, so a reader can see that something stood there.
    bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
    if (control) {
        out += REPLACEMENT;
    } else {
        append_utf8(out, c);
    }
}

// The code point that starts at text[i], moving i past it; U+FFFD and past the maximal
// ill-formed part when the bytes there are not UTF-8 (the Unicode standard's "best practice"
// for replacement: a lead byte and the continuation bytes that could still follow it).
uint32_t next_code_point(std::string_view text, size_t& i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
    // The caller must ensure i < text.size(), since the lead byte is read unchecked.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i++);
    if (lead < 0x80) {
        return lead;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    uint32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0xFFFD;  // a continuation byte, C0, C1 or F5-FF: never a lead
    }
    // For the bytes E2 82 41 the 82 is accepted, then 41 is out of range: the result is one
    // U+FFFD, and i stays on 41, which the next call reads as "A". Only the second byte has the
    // narrowed range; later ones may be anything from 80 to BF.
    for (size_t k = 1; k < length; ++k) {
        unsigned char b = i < text.size() ? byte(i) : 0;
        if (i >= text.size() || b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
            return 0xFFFD;  // the bytes so far are one ill-formed part; i stays on this one
        }
        c = (c << 6) | (b & 0x3Fu);
        ++i;
    }
    return c;
}

}  // namespace

// Makes the encoder available outside this file; it does not escape, so '<' comes out as it is.
void html_append_utf8(std::string& out, uint32_t c) {
    append_utf8(out, c);
}

namespace {

void append_heading(std::string& page, const std::string& heading) {
    if (!heading.empty()) {
        page += "<h2>" + html_escape(heading) + "</h2>\n";
    }
}

void append_block(std::string& page, const HtmlKeyValues& kv) {
    append_heading(page, kv.heading);
    page += "<table class=\"pairs\">\n";
    for (const auto& [label, value] : kv.items) {
        page += "<tr><th scope=\"row\">" + html_escape(label) + "</th><td>" + html_escape(value) +
                "</td></tr>\n";
    }
    page += "</table>\n";
}

// Does not compare row lengths with the header; html_render has done that before it calls this.
void append_block(std::string& page, const HtmlTable& table) {
    append_heading(page, table.heading);
    page += "<table>\n<thead><tr>";
    for (const std::string& h : table.header) {
        page += "<th scope=\"col\">" + html_escape(h) + "</th>";
    }
    page += "</tr></thead>\n<tbody>\n";
    for (const auto& row : table.rows) {
        page += "<tr>";
        for (const std::string& cell : row) {
            // Decided cell by cell, so one column can mix right-aligned figures and left-aligned
            // words.
            page += html_cell_is_numeric(cell) ? "<td class=\"num\">" : "<td>";
            page += html_escape(cell) + "</td>";
        }
        page += "</tr>\n";
    }
    page += "</tbody>\n</table>\n";
    if (!table.notes.empty()) {
        page += "<ul class=\"notes\">\n";
        for (const std::string& note : table.notes) {
            page += "<li>" + html_escape(note) + "</li>\n";
        }
        page += "</ul>\n";
    }
}

void append_block(std::string& page, const HtmlNotes& notes) {
    append_heading(page, notes.heading);
    for (const std::string& p : notes.paragraphs) {
        page += "<p>" + html_escape(p) + "</p>\n";
    }
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // next_code_point moves i by at least one byte even on ill-formed input, so the loop always
    // ends.
    for (size_t i = 0; i < text.size();) {
        append_escaped_code_point(out, next_code_point(text, i));
    }
    return out;
}

// Looks only at the start of the cell: "17.3 (16.9-18.2)", "+3.21" and ".5" count as numbers,
// "libc" does not. Dashes that stand for a missing figure count too, so they line up with the
// numbers of their column.
bool html_cell_is_numeric(std::string_view cell) {
    size_t i = cell.find_first_not_of(' ');
    if (i == std::string_view::npos) {
        return false;
    }
    // `rest` has at least one character from here on, which makes reading rest[0] valid; `digit`
    // checks the length itself.
    std::string_view rest = cell.substr(i);
    auto digit = [&](size_t k) { return k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; };
    if (digit(0)) {
        return true;
    }
    if ((rest[0] == '-' || rest[0] == '+' || rest[0] == '.') && digit(1)) {
        return true;
    }
    // Trailing spaces are dropped so that a padded "--  " is still recognized.
    size_t end = rest.find_last_not_of(' ');
    std::string_view placeholder = rest.substr(0, end + 1);
    return placeholder == "--" || placeholder == "-" || placeholder == "\u2014" ||
           placeholder == "\u2013";
}

Result<std::string> html_render(const HtmlReport& report) {
    // The policy lets the page load nothing and allows inline styles alone, which the style
    // element below needs. Any script, font or linked image added to the page would be blocked
    // until the policy is changed.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
        html_escape(report.title) + "</title>\n<style>\n" + STYLE +
        "</style>\n</head>\n<body>\n<h1>" + html_escape(report.title) + "</h1>\n";
    int charts = 0;
    for (size_t b = 0; b < report.blocks.size(); ++b) {
        const HtmlBlock& block = report.blocks[b];
        // Blocks and rows are counted from 1 in error messages.
        std::string where = "block " + std::to_string(b + 1);
        page += "<section>\n";
        if (const auto* table = std::get_if<HtmlTable>(&block)) {
            // A row with too few or too many cells would put figures under the wrong heading, so
            // it is an error instead of being padded or cut.
            for (size_t r = 0; r < table->rows.size(); ++r) {
                if (table->rows[r].size() != table->header.size()) {
                    return fail(where + " (table \"" + table->heading + "\"): row " +
                                std::to_string(r + 1) + " has " +
                                std::to_string(table->rows[r].size()) + " cells, the header " +
                                std::to_string(table->header.size()));
                }
            }
            append_block(page, *table);
        } else if (const auto* chart = std::get_if<HtmlChart>(&block)) {
            // Inline charts share the page's single id namespace, so each gets a prefix of its
            // own: "chart1-", "chart2-". The counter counts charts, not blocks.
            std::string prefix = "chart" + std::to_string(++charts) + "-";
            Result<std::string> svg = svg_inline(chart->svg, prefix);
            if (!svg) {
                return svg.failure().prefixed(where + " (chart \"" + chart->heading + "\"): ");
            }
            append_heading(page, chart->heading);
            // The SVG goes in unescaped because it is markup; the heading and caption around it
            // are escaped as text.
            page += "<figure>\n" + *svg + "\n";
            if (!chart->caption.empty()) {
                page += "<figcaption>" + html_escape(chart->caption) + "</figcaption>\n";
            }
            page += "</figure>\n";
        } else if (const auto* kv = std::get_if<HtmlKeyValues>(&block)) {
            append_block(page, *kv);
        } else {
            // The last remaining type. std::get throws on any other, so a new kind of block needs
            // its own branch before this one.
            append_block(page, std::get<HtmlNotes>(block));
        }
        page += "</section>\n";
    }
    page += "</body>\n</html>\n";
    return page;
}
