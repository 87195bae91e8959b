/*
 * Turns the summaries of one command comparison into a text table and into a gnuplot script.
 * command_tables makes one row per summary out of the small formatters in the unnamed namespace,
 * which put "--" where a figure is lacking, then appends explanations and notes.
 * command_chart_script first finds out which contenders have something to plot, then embeds the
 * rows of command_chart_data. Both walk `contenders` in the same order, because a contender's
 * index decides which data columns are its own. Nothing is kept between calls.
 */
#include "compare/report/command_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "heap/counts.h"
#include "trace/printable.h"

namespace {

// The result is cut at 255 characters, so this suits short figures; longer text is joined as
// std::string. The values go through C varargs, so a std::string has to be passed as c_str().
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A figure in ms to about three significant digits: "0.912", "17.3", "176", "12345".
std::string ms_text(double ms) {
    // The limits are tested before rounding, so 9.9996 still takes the first form and prints as
    // "10.000".
    return ms < 10 ? format("%.3f", ms) : ms < 100 ? format("%.1f", ms) : format("%.0f", ms);
}

// Stricter than the table, which still shows void figures with a star: the chart leaves them out.
// Null is accepted because the lookup by test and contender can find nothing.
bool valid(const CommandSummary* s) {
    return s != nullptr && s->runs > 0 && !s->void_figures;
}

// With 5 runs, 1 void and 2 busy ones kept this gives "5, 1 void left out, 2 busy kept"; with no
// run left and 2 void, "0, 2 void". When the figures themselves come from void runs, the star
// points to the explanation under the table.
std::string runs_text(const CommandSummary& s) {
    std::string text = std::to_string(s.runs);
    if (s.void_figures) {
        text += " void*";
    } else if (s.void_runs > 0) {
        text += ", " + std::to_string(s.void_runs) + (s.runs > 0 ? " void left out" : " void");
    }
    if (s.failed_runs > 0) {
        text += ", " + std::to_string(s.failed_runs) + " failed";
    }
    if (s.busy_set_aside) {
        text += ", " + std::to_string(s.busy_runs) + " busy set aside";
    } else if (s.busy_runs > 0) {
        text += ", " + std::to_string(s.busy_runs) + " busy kept";
    }
    return text;
}

// "1.04x (1.01-1.07)"; "1.00x" for libc itself; "--" without figures.
std::string ratio_text(const CommandSummary& s) {
    // A ratio of zero or less stands for "no ratio", even where the row has runs.
    if (s.runs == 0 || s.ratio <= 0) {
        return "--";
    }
    std::string mark = s.ratio_void ? "*" : "";
    if (std::strcmp(s.contender->name, COMMAND_REFERENCE) == 0) {
        return format("%.2fx%s", s.ratio, mark.c_str());
    }
    // Without resamples the interval has no spread to show, so its bounds are not printed.
    if (!s.interval || s.interval->resamples == 0) {
        return format("%.2fx%s (one value)", s.ratio, mark.c_str());
    }
    return format("%.2fx%s (%.2f-%.2f)", s.ratio, mark.c_str(), s.interval->low, s.interval->high);
}

// The median's difference to libc's, "+3.21", "-0.40"; "--" without either.
std::string difference_text(const CommandSummary& s, const CommandSummary* libc) {
    // The reference's own row is told by its contender pointer; its difference to itself would be
    // a meaningless zero.
    if (s.runs == 0 || libc == nullptr || libc->runs == 0 || s.contender == libc->contender) {
        return "--";
    }
    double d = s.wall_ms.median - libc->wall_ms.median;
    // The sign is written by hand because ms_text chooses its decimals by size: -176 passed
    // directly would count as below 10 and print as "-176.000".
    return (d >= 0 ? "+" : "-") + ms_text(std::fabs(d));
}

// The pool's counts, the nonzero ones, for a line under the table.
std::string counts_text(const CommandSummary& s) {
    std::string text;
    for (const auto& [name, n] : s.heap_counts) {
        // The std::string makes this a comparison of contents even if `name` is a plain character
        // pointer.
        if (n > 0 && name != std::string("arena_bytes")) {
            text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
        }
    }
    return text;
}

}  // namespace

std::vector<Table> command_tables(const PointResult& p, const std::vector<std::string>& notes) {
    const std::vector<CommandSummary>& summaries = p.commands;
    Table t;
    t.heading = "command: " + printable_text(workload_text(p.workload));
    // 9 is the length of the column's own title, "contender"; longer names widen it.
    int width = 9;
    for (const CommandSummary& s : summaries) {
        width = std::max(width, static_cast<int>(std::strlen(s.contender->name)));
    }
    // The cells of each row pushed below must match these 13 columns in number and order.
    t.columns = {{"test", "", 8, false, 0},
                 {"contender", "", width, false, 1},
                 {"wall ms (min-max)", "median", 26, false, 1},
                 {"/libc (interval)", "wall", 22, false, 1},
                 {"vs libc", "ms", 9, true, 1},
                 {"user", "ms", 8, true, 1},
                 {"system", "ms", 8, true, 1},
                 {"peak RSS", "MiB", 9, true, 1},
                 {"minor", "faults", 9, true, 1},
                 {"major", "faults", 7, true, 1},
                 {"switches", "", 9, true, 1},
                 {"runs", "", 22, false, 2},
                 {"indistinct from", "", 0, false, 1}};
    bool any_void = false;
    // The largest floor of all rows, since the explanation under the table gives a single figure
    // for it.
    uint64_t floor_kb = 0;
    for (const CommandSummary& s : summaries) {
        bool has = s.runs > 0;
        any_void = any_void || s.void_figures || s.ratio_void;
        floor_kb = std::max(floor_kb, s.floor_rss_kb);
        // The reference's row for the same test, wherever it stands in the list. It stays null
        // when that test has none, and difference_text then gives "--".
        const CommandSummary* libc = nullptr;
        for (const CommandSummary& r : summaries) {
            if (std::strcmp(r.test, s.test) == 0 &&
                std::strcmp(r.contender->name, COMMAND_REFERENCE) == 0) {
                libc = &r;
            }
        }
        std::string indistinct;
        for (const Contender* c : s.indistinct) {
            indistinct.append(indistinct.empty() ? "" : ",").append(c->name);
        }
        std::string mark = s.void_figures ? "*" : "";
        // A wall cell reads "17.3 (16.9-18.2)", or "17.3* (16.9-18.2)" for void figures. Each of
        // the three numbers picks its own decimals. Without runs the cells say "--", so that zeros
        // are not taken for measurements.
        t.rows.push_back({s.test, s.contender->name,
                          has ? ms_text(s.wall_ms.median) + mark + " (" + ms_text(s.wall_ms.min) +
                                    "-" + ms_text(s.wall_ms.max) + ")"
                              : "--",
                          ratio_text(s), difference_text(s, libc), has ? ms_text(s.user_ms) : "--",
                          has ? ms_text(s.system_ms) : "--",
                          has ? format("%.1f", static_cast<double>(s.peak_rss_kb) / 1024.0) : "--",
                          has ? format("%.0f", s.minor_faults) : "--",
                          has ? format("%.0f", s.major_faults) : "--",
                          has ? format("%.0f", s.switches) : "--", runs_text(s), indistinct});
    }
    // The explanation describes default options; if the intervals are ever computed with others,
    // those must be used here too.
    BootstrapOptions options;
    t.explanations.push_back(
        "run: the command itself; start-up: a command that does nothing, with the same heap "
        "preloaded, what starting each process costs. wall: from the start to the command's end, "
        "medians of the runs; /libc: over the C library's heap, with the " +
        describe_interval_method(options) +
        "; indistinct from: the contenders whose interval overlaps this row's (libc's is 1.00). "
        "user, system, faults and switches: every process of the command together; peak RSS: the "
        "largest of its processes' peaks, each of which holds what its starter held when it "
        "started: up to " +
        format("%.1f", static_cast<double>(floor_kb) / 1024.0) + " MiB from the runner.");
    // Explained only if a star can appear in some row, from void figures or from a void ratio.
    if (any_void) {
        t.explanations.push_back(
            "* void: the pool's heap refused memory in a process of the command, or a ratio to "
            "such figures: not a valid measurement");
    }
    for (const CommandSummary& s : summaries) {
        // Heap counts and leftover processes are reported for the first test alone, and only for
        // contenders that have runs.
        if (std::strcmp(s.test, COMMAND_TESTS[0]) != 0 || s.runs == 0) {
            continue;
        }
        if (std::string counts = counts_text(s); !counts.empty()) {
            t.notes.push_back(std::string(s.contender->name) + "'s heap, over the " +
                              std::to_string(s.heap_images) + " process image" +
                              (s.heap_images == 1 ? "" : "s") + " of a run: " + counts);
        }
        if (s.left_running > 0) {
            t.notes.push_back(std::string(s.contender->name) + ": the command left " +
                              std::to_string(s.left_running) + " process" +
                              (s.left_running == 1 ? "" : "es") +
                              " running at its end, waited for and measured (" +
                              printable_text(s.left_names) + ")");
        }
    }
    // `status` is a wait status, so the exit code may be read only after WIFEXITED holds. The
    // sentence names libc, which relies on the first summary being the reference's. A status of 0
    // is a plain success and needs no note.
    if (!summaries.empty() && summaries.front().runs > 0 && summaries.front().status != 0) {
        t.notes.push_back(
            "the command ends with " +
            std::string(WIFEXITED(summaries.front().status)
                            ? "exit status " + std::to_string(WEXITSTATUS(summaries.front().status))
                            : "a signal") +
            " under libc, as under every heap whose runs are shown");
    }
    // Repetition 0 is the warm-up; a later one reads like "libc, repetition 3: failed, " and the
    // reason.
    for (const RunFailure& f : p.comparison.failures) {
        t.notes.push_back(f.contender +
                          (f.repetition == 0 ? std::string(", warm-up")
                                             : ", repetition " + std::to_string(f.repetition)) +
                          (f.void_run ? ": void, " : ": failed, ") + printable_text(f.reason));
    }
    t.notes.insert(t.notes.end(), notes.begin(), notes.end());
    return {t};
}

std::string command_chart_data(const std::vector<CommandSummary>& summaries,
                               const std::vector<const Contender*>& contenders) {
    std::string data;
    for (const char* test : COMMAND_TESTS) {
        std::string values, left_out;
        for (const Contender* c : contenders) {
            const CommandSummary* s = find_command_summary(summaries, test, c);
            if (!valid(s)) {
                // Three NaN hold the contender's place, so the columns of those after it do not
                // shift.
                values += " NaN NaN NaN";
                left_out += std::string(left_out.empty() ? "" : ", ") + c->name +
                            (s != nullptr && s->void_figures ? " void" : " no runs");
                continue;
            }
            values += format(" %.4f %.4f %.4f", s->wall_ms.median, s->wall_ms.min, s->wall_ms.max);
        }
        // The quotes keep a label with spaces in one column. The backslash and n are written as
        // two characters, which gnuplot turns into a line break inside double quotes.
        data += std::string("\"") + test + (left_out.empty() ? "" : "\\n(" + left_out + ")") +
                "\"" + values + "\n";
    }
    return data;
}

std::string command_chart_script(ChartFormat type, const std::vector<CommandSummary>& summaries,
                                 const std::vector<const Contender*>& contenders) {
    std::string plots;
    // Starting at 1 keeps the axis from beginning above 1 ms: a fastest run of 50 ms still gives a
    // lower end of 1, one of 0.3 ms gives 0.1.
    double fastest = 1;
    for (size_t i = 0; i < contenders.size(); ++i) {
        bool any = false;
        for (const char* test : COMMAND_TESTS) {
            const CommandSummary* s = find_command_summary(summaries, test, contenders[i]);
            if (valid(s)) {
                any = true;
                fastest = std::min(fastest, s->wall_ms.min);
            }
        }
        if (!any) {
            continue;  // gnuplot refuses to plot a column of nothing
        }
        // Column 1 is the label, then come median, min and max per contender: index 2 owns columns
        // 8, 9 and 10. This must agree with the order written by command_chart_data.
        size_t column = 2 + 3 * i;
        // Only the first plotted contender sets the axis labels. The colour follows the index in
        // `contenders`, not the place in the plot, so a skipped contender does not change the
        // colours of the others.
        plots += (plots.empty() ? "" : ", ") +
                 format("$times using %zu:%zu:%zu", column, column + 1, column + 2) +
                 (plots.empty() ? ":xtic(1)" : "") + format(" lc %zu", i + 1) + " title '" +
                 contenders[i]->name + "'";
    }
    if (plots.empty()) {
        return "";
    }
    std::string script = type == ChartFormat::SVG ? "set terminal svg size 1000,600 dynamic\n"
                                                  : "set terminal pngcairo size 1000,600\n";
    script += chart_palette(contenders);
    script +=
        "set title 'Wall time of the command, median of the repetitions (bars: min to max)'\n";
    script += "set ylabel 'milliseconds (log scale)'\n";
    // The power of ten at or below the fastest run. A log axis cannot start at zero, hence the
    // fixed value for a fastest time of 0.
    double low = fastest > 0 ? std::pow(10, std::floor(std::log10(fastest))) : 0.001;
    script += format("set logscale y\nset yrange [%g:*]\nset grid ytics\n", low);
    script += "set key outside right top\nset bmargin 4\n";
    script += "set style data histograms\nset style histogram errorbars gap 2 lw 1\n";
    script += "set style fill solid 0.8 border -1\nset boxwidth 0.9\n";
    // The data block has to be defined before the plot command that reads $times.
    script += "$times << EOD\n" + command_chart_data(summaries, contenders) + "EOD\n";
    return script + "plot " + plots + "\n";
}
