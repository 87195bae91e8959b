/*
 * Turns summarised figures into a text table and into gnuplot scripts, and has gnuplot draw those
 * scripts. The chart builders put their data inside the script as named blocks, so the one string
 * is all that draw_chart needs to pass on. Data and plot commands find each other by a contender's
 * position in the list, so both must be built from the same list in the same order. A contender
 * without valid figures keeps its position, filled with NaN. The functions keep no state between
 * calls.
 */
#include "compare/report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "compare/need.h"
#include "process/process.h"

namespace {

// The values pass through C variable arguments, so strings must come as char pointers and the
// types must fit the pattern. Anything beyond 255 bytes is cut off.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A table line without the blanks that empty last columns leave at its end.
std::string trimmed(std::string line) {
    // The newline is stripped along with the blanks and exactly one is put back. A line of nothing
    // but blanks becomes an empty line.
    size_t end = line.find_last_not_of(" \n");
    line.erase(end == std::string::npos ? 0 : end + 1);
    return line + "\n";
}

// Shared by the headings and the data rows, which keeps them aligned. Every column is a string, so
// that a number can give way to dashes.
constexpr const char* ROW = "%-8s %-9s %-26s %-26s %8s %8s %8s %8s %9s %9s %5s  %s\n";

std::string spread_text(const Summary& s, const Spread& v) {
    // The dashes fill the same eight places as the median. A median of 12.34 between 11 and 15
    // gives 12.3 (11.0-15.0), with 12.3 set to the right in its eight places.
    return s.runs > 0 ? format("%8.1f (%.1f-%.1f)", v.median, v.min, v.max) : "      --";
}

std::string ratio_text(const Summary& s, double ratio, const Ratios& of) {
    // A ratio of zero or less stands for no ratio at all.
    if (s.runs == 0 || ratio <= 0) {
        return "    -- ";
    }
    // The star takes the place of a blank, so the digits stay in line: 1.5 gives 1.50x followed by
    // either.
    return format("%6.2fx%s", ratio, of.void_figures ? "*" : " ");
}

std::string mib_text(uint64_t bytes) {
    return format("%.1f", static_cast<double>(bytes) / (1 << 20));
}

std::string runs_text(const Summary& s) {
    std::string text = std::to_string(s.runs);
    // Void figures take precedence, and runs left out are then not mentioned. Otherwise 5 runs, 1
    // void and 2 failed read "5, 1 void left out, 2 failed".
    if (s.void_figures) {
        text += " void*";
    } else if (s.void_runs > 0) {
        text += ", " + std::to_string(s.void_runs) + " void left out";
    }
    if (s.failed_runs > 0) {
        text += ", " + std::to_string(s.failed_runs) + " failed";
    }
    return text;
}

// The summary of `test` for `c` among `summaries`, or null.
const Summary* summary_of(const std::vector<Summary>& summaries, const char* test,
                          const Contender* c) {
    for (const Summary& s : summaries) {
        // The test is compared by its text, the contender by its address, so the summaries must
        // point at the same Contender objects as the caller's list.
        if (s.test == std::string_view(test) && s.contender == c) {
            return &s;
        }
    }
    return nullptr;
}

// The steady rounds: "rounds 2-7", or "round 2" when there are two.
std::string steady_rounds_text(const Workload& w) {
    // Round 1 is the cold one, so the steady rounds begin at 2, and with two rounds there is no
    // range to write.
    return w.rounds == 2 ? "round 2" : "rounds 2-" + std::to_string(w.rounds);
}

// A summary of `summaries` with valid figures: runs, none of them void.
bool valid(const Summary* s) {
    // Accepts null, so that the result of summary_of can be passed in directly.
    return s != nullptr && s->runs > 0 && !s->void_figures;
}

}  // namespace

bool has_valid_figures(const std::vector<Summary>& summaries, const Contender* c) {
    return std::any_of(summaries.begin(), summaries.end(), [c](const Summary& s) {
        // A null contender asks whether anyone at all has valid figures.
        return (c == nullptr || s.contender == c) && valid(&s);
    });
}

std::string format_table(const Workload& w, const std::vector<Summary>& summaries,
                         const std::vector<std::string>& notes) {
    std::string table = "workload: " + workload_text(w) + "\n";
    table += format(ROW, "test", "contender", "cold ns/op (min-max)", "steady ns/op (min-max)",
                    "cold ", "steady ", "cold ", "steady ", "peak RSS", "drawn", "fill", "runs");
    table += trimmed(format(ROW, "", "", "round 1", steady_rounds_text(w).c_str(), "/pool ",
                            "/pool ", "/memory ", "/memory ", "MiB", "MiB", "", ""));
    bool any_void = false;
    for (const Summary& s : summaries) {
        bool has = s.runs > 0;
        bool pool = s.contender->kind == ContenderKind::POOL;
        bool floor = s.contender->kind == ContenderKind::FLOOR;
        // A row's own figures may be valid while the ones it is divided by are void, so the ratios
        // are asked too; the star they print needs the footnote.
        any_void = any_void || s.void_figures || s.to_pool.void_figures || s.to_memory.void_figures;
        // The char pointers belong to temporary strings that live until the end of this statement,
        // so they cannot be stored in variables beforehand without keeping the strings as well.
        table += trimmed(format(
            ROW, s.test, s.contender->name, spread_text(s, s.cold).c_str(),
            spread_text(s, s.steady).c_str(), ratio_text(s, s.to_pool.cold, s.to_pool).c_str(),
            ratio_text(s, s.to_pool.steady, s.to_pool).c_str(),
            ratio_text(s, s.to_memory.cold, s.to_memory).c_str(),
            ratio_text(s, s.to_memory.steady, s.to_memory).c_str(),
            has ? format("%.1f", static_cast<double>(s.peak_rss_kb) / 1024.0).c_str() : "--",
            has && pool ? mib_text(s.drawn_bytes).c_str() : "--",
            has && !floor ? format("%.0f%%", s.fill * 100).c_str() : "--", runs_text(s).c_str()));
    }
    if (any_void) {
        table +=
            "* void: measured while the heap refused requests (or the pool drew other than the\n"
            "  workload's bytes), or a ratio to such figures: not a valid measurement\n";
    }
    for (const std::string& note : notes) {
        table += note + "\n";
    }
    return table;
}

std::optional<ChartFormat> chart_format_of(const std::string& path) {
    // Takes the last four characters, which suits just the two endings known here. A shorter path
    // gives an empty text that matches neither.
    std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".png") {
        return ChartFormat::PNG;
    }
    if (extension == ".svg") {
        return ChartFormat::SVG;
    }
    return std::nullopt;
}

std::string chart_data(const std::vector<Summary>& summaries,
                       const std::vector<const Contender*>& contenders) {
    std::string data;
    for (const WorkloadTest& test : WORKLOAD_TESTS) {
        // One row for each pair of test and phase: a quoted label, then median, minimum and
        // maximum for each contender in turn.
        for (bool steady : {false, true}) {
            std::string values;
            std::string left_out;
            for (const Contender* c : contenders) {
                const Summary* found = summary_of(summaries, test.name, c);
                if (!valid(found)) {
                    // Three placeholders keep the contenders after this one in their own columns.
                    values += " NaN NaN NaN";
                    left_out += std::string(left_out.empty() ? "" : ", ") + c->name +
                                (found != nullptr && found->void_figures ? " void" : " no runs");
                    continue;
                }
                const Spread& v = steady ? found->steady : found->cold;
                values += format(" %.3f %.3f %.3f", v.median, v.min, v.max);
            }
            // The label's quote stays open here and is closed after the list of those left out has
            // been added.
            data += format("\"%s %s", test.name, steady ? "steady" : "cold");
            if (!left_out.empty()) {
                // The doubled backslash writes a backslash and an n into the data, which gnuplot
                // turns into a line break within a double-quoted label.
                data += "\\n(" + left_out + ")";
            }
            data += "\"" + values + "\n";
        }
    }
    return data;
}

std::string chart_script(ChartFormat type, const std::vector<Summary>& summaries,
                         const std::vector<const Contender*>& contenders) {
    std::string script = type == ChartFormat::SVG ? "set terminal svg size 1000,600 dynamic\n"
                                                  : "set terminal pngcairo size 1000,600\n";
    script += "set title 'Cost per operation, median of the repetitions (bars: min to max)'\n";
    script += "set ylabel 'nanoseconds per operation (log scale)'\n";
    script += "set logscale y\nset yrange [1:*]\nset grid ytics\nset key top left\n";
    script += "set bmargin 4\n";
    script += "set style data histograms\nset style histogram errorbars gap 2 lw 1\n";
    script += "set style fill solid 0.8 border -1\nset boxwidth 0.9\n";
    // The data block must be defined before the plot command that refers to it.
    script += "$costs << EOD\n" + chart_data(summaries, contenders) + "EOD\n";
    // A contender without a valid figure has no bars to draw, and gnuplot refuses to plot it.
    std::string plots;
    for (size_t i = 0; i < contenders.size(); ++i) {
        if (!has_valid_figures(summaries, contenders[i])) {
            continue;
        }
        // Column 1 holds the label, so the first contender has columns 2 to 4 and the third 8 to
        // 10. The index counts skipped contenders as well, because the data still have columns for
        // them.
        size_t column = 2 + 3 * i;
        // The row labels are taken from the data once, by the first contender that is really
        // plotted, which need not be the first in the list.
        plots += (plots.empty() ? "" : ", ") +
                 format("$costs using %zu:%zu:%zu", column, column + 1, column + 2) +
                 (plots.empty() ? ":xtic(1)" : "") + " title '" + contenders[i]->name + "'";
    }
    // At least one contender must have valid figures, or the plot command has nothing after it. A
    // caller can find out with has_valid_figures and a null contender.
    return script + "plot " + plots + "\n";
}

std::string sweep_chart_data(const std::vector<SweepPoint>& points,
                             const std::vector<const Contender*>& contenders) {
    std::string data;
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            // The block name carries both indices: $t0c1 is the first test and the second
            // contender. The script builder forms the same names.
            data += format("$t%zuc%zu << EOD\n", t, k);
            for (const SweepPoint& p : points) {
                const Summary* s = summary_of(p.summaries, WORKLOAD_TESTS[t].name, contenders[k]);
                if (!valid(s)) {
                    // The row keeps its five columns and its place on the horizontal axis,
                    // whichever figures are absent.
                    data += format("%u NaN NaN NaN NaN\n", p.value);
                    continue;
                }
                data += format("%u %.3f %.3f %.3f %.1f\n", p.value, s->steady.median, s->steady.min,
                               s->steady.max, static_cast<double>(s->peak_rss_kb) / 1024.0);
            }
            data += "EOD\n";
        }
    }
    return data;
}

std::string sweep_chart_script(ChartFormat type, const char* parameter,
                               const std::vector<SweepPoint>& points,
                               const std::vector<const Contender*>& contenders) {
    std::string script = type == ChartFormat::SVG ? "set terminal svg size 1200,900 dynamic\n"
                                                  : "set terminal pngcairo size 1200,900\n";
    script += sweep_chart_data(points, contenders);
    // Two rows with one column per test. gnuplot fills them row by row, so the loops below go
    // through costs first and memory second.
    script += format(
        "set multiplot layout 2,%zu title 'Steady cost and peak memory against %s, "
        "medians of the repetitions (bands: min to max)'\n",
        TEST_COUNT, parameter);
    // A largest size of 0 has no place on a logarithmic axis.
    uint32_t low = points.empty() ? 0 : points.front().value;
    uint32_t high = points.empty() ? 0 : points.back().value;
    script += low > 0 ? "set logscale x 2\n" : "";
    script += "set grid\nset key top left box opaque Left reverse\n";
    script += format("set xlabel '%s'\n", parameter);
    for (int panel = 0; panel < 2; ++panel) {
        bool costs = panel == 0;
        script += costs ? "set logscale y\nset ylabel 'steady ns per operation (log scale)'\n"
                        : "set logscale y\nset ylabel 'peak RSS, MiB (log scale)'\n";
        for (size_t t = 0; t < TEST_COUNT; ++t) {
            // One key, in the first panel: the colours are the same in all four.
            script += panel == 0 && t == 0 ? "" : "unset key\n";
            script += format("set title '%s test'\nplot ", WORKLOAD_TESTS[t].name);
            // A panel without a single valid figure has nothing to scale its axes by.
            bool any = std::any_of(points.begin(), points.end(), [&](const SweepPoint& p) {
                return std::any_of(contenders.begin(), contenders.end(), [&](const Contender* c) {
                    return valid(summary_of(p.summaries, WORKLOAD_TESTS[t].name, c));
                });
            });
            if (!any) {
                // The script ends with the plot command just begun, so the last match is that one,
                // and the label gets in before it.
                script.insert(script.rfind("plot "),
                              "set label 1 'no valid figures' at graph 0.5,0.5 center\n");
                // Explicit ranges, as NaN alone gives gnuplot none. Points from 64 to 1024 give 32
                // to 2048; a lowest value of 0 gives -1, which the linear axis can take.
                script += format("[%g:%g][1:10] ", low > 0 ? low / 2.0 : -1.0,
                                 high > 0 ? high * 2.0 : 1.0);
            }
            for (size_t k = 0; k < contenders.size(); ++k) {
                std::string block = format("$t%zuc%zu", t, k);
                if (costs) {
                    // The band comes before the line so that the line is drawn over it. Its
                    // closing comma is always right, since the line of the same contender follows.
                    script += format(
                        "%s using 1:3:4 with filledcurves fs transparent solid 0.2 "
                        "lc %zu notitle, ",
                        block.c_str(), k + 1);
                }
                // Column 2 is the steady median and column 5 the peak memory. The colour follows
                // the position in the list, so a contender keeps it from panel to panel.
                script += format("%s using 1:%d with linespoints lc %zu pt 7 title '%s'%s",
                                 block.c_str(), costs ? 2 : 5, k + 1, contenders[k]->name,
                                 k + 1 < contenders.size() ? ", " : "\n");
            }
            // Labels outlast a plot, so this one would otherwise show up in the panels that
            // follow.
            script += "unset label 1\n";
        }
    }
    return script + "unset multiplot\n";
}

bool gnuplot_available() {
    ProcessSetup setup;
    setup.argv = {"gnuplot", "--version"};
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::seconds(30);
    // False both when gnuplot cannot be started and when it starts but fails.
    return process_run(setup).succeeded();
}

std::optional<std::string> draw_chart(const std::string& script, std::string& error) {
    ProcessSetup setup;
    setup.argv = {"gnuplot"};
    // The script goes in on standard input. The scripts built here name no output file, so the
    // picture comes back on standard output, as bytes that need not be text.
    setup.input = script;
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::minutes(2);
    ProcessResult result = process_run(setup);
    // An empty picture is a failure even when gnuplot reports success.
    if (!result.succeeded() || result.output.empty()) {
        // Drops the newlines at the end. When there is nothing else, the search gives npos, which
        // plus one wraps to 0 and leaves an empty text.
        std::string said = result.errors.substr(0, result.errors.find_last_not_of("\n") + 1);
        error = "gnuplot could not draw the chart (" + process_describe(result) + ")" +
                (said.empty() ? "" : ": " + said);
        return std::nullopt;
    }
    return result.output;
}
