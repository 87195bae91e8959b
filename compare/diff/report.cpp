/*
 * Turns a finished DiffResult into the text that is printed for it; nothing is measured or judged
 * here. diff_report builds a table for each point through point_table, keeps those that have rows,
 * then appends the mean, the verdict counts and the lists of what was not compared or differed.
 * diff_refusal makes the message for a result whose `refused` is set, and words its differences
 * with the same helpers as the report. No state is kept between calls.
 */
#include "compare/diff/report.h"

#include <algorithm>
#include <cstdio>

#include "compare/report/table.h"
#include "trace/printable.h"

namespace {

// snprintf cuts the text at 255 characters, so this serves short texts of numbers, and names of
// any length are joined as std::string instead. The values pass through C varargs: each must match
// its conversion, as size_t does %zu, and a std::string cannot be passed.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// The word is printed as the argument of --allow-different, in the report and in the refusal, so
// it has to stay one which that option takes.
const char* agreement_name(Agreement a) {
    return a == Agreement::MACHINE ? "machine" : "workload";
}

std::string difference_text(const Difference& d) {
    return printable_text(d.field + ": " + d.old_value + " in OLD, " + d.new_value + " in NEW");
}

// "1.100x (1.081-1.120)"; "1.100x (one run)" when a side has but one, "(one value)" when every
// resample is the same.
std::string change_text(const FigureChange& f) {
    const RatioInterval& c = f.change;
    // The run counts are tested first: 1 run in OLD and 5 in NEW give "(one run)" whatever the
    // resamples say.
    if (f.old_runs < 2 || f.new_runs < 2) {
        return format("%.3fx (one run)", c.ratio);
    }
    if (c.resamples == 0) {
        return format("%.3fx (one value)", c.ratio);
    }
    return format("%.3fx (%.3f-%.3f)", c.ratio, c.low, c.high);
}

Table point_table(const DiffResult& r, size_t point) {
    Table t;
    t.heading = "workload: " + printable_text(r.point_labels[point]);
    // 9 is the length of the heading "contender". The loop goes over the changes of all points,
    // not just this one, so the column is equally wide in each point's table. The escaped text is
    // measured because that is what the cell holds.
    size_t name_width = 9;
    for (const FigureChange& c : r.changes) {
        name_width = std::max(name_width, printable_text(c.contender).size());
    }
    t.columns = {
        {"test", "", 8, false, 0},      {"contender", "", static_cast<int>(name_width), false, 1},
        {"figure", "", 6, false, 1},    {"OLD ns/op", "", 10, true, 1},
        {"NEW ns/op", "", 10, true, 1}, {"change (interval)", "", 22, false, 2},
        {"verdict", "", 9, false, 1},   {"runs OLD/NEW", "", 12, false, 1}};
    for (const FigureChange& c : r.changes) {
        if (c.point != point) {
            continue;
        }
        t.rows.push_back({c.test, printable_text(c.contender), c.figure, format("%.1f", c.old_ns),
                          format("%.1f", c.new_ns), change_text(c), verdict_name(c.verdict),
                          std::to_string(c.old_runs) + "/" + std::to_string(c.new_runs) +
                              (c.busy ? " busy" : "")});
    }
    return t;
}

}  // namespace

std::string percent_text(double fraction) {
    // %g drops trailing zeros and keeps six significant digits, so the rounding error of 0.07 *
    // 100 does not show: "7%".
    return format("%g%%", fraction * 100);
}

std::string diff_report(const DiffResult& r, const std::string& old_path,
                        const std::string& new_path, const DiffOptions& options) {
    std::string text =
        "OLD: " + printable_text(old_path) + "\nNEW: " + printable_text(new_path) + "\n";
    std::vector<Table> tables;
    for (size_t p = 0; p < r.point_labels.size(); ++p) {
        Table t = point_table(r, p);
        // A point without compared figures gives no rows and is dropped here, so the explanations,
        // which go to the last table kept, are not lost with an empty one.
        if (!t.rows.empty()) {
            tables.push_back(std::move(t));
        }
    }
    if (!tables.empty()) {
        tables.back().explanations = {
            "change: NEW's median over OLD's, ns per operation, with its " +
                describe_interval_method(options.bootstrap) +
                ", each file's runs resampled on their own; noise threshold " +
                percent_text(options.noise),
            "slower, faster: the whole interval lies beyond the noise threshold; unchanged: "
            "it lies within the threshold; undecided: it reaches over the threshold's edge, too "
            "wide to decide (more repetitions narrow it), or a side has one run; busy: every run "
            "of a side was "
            "taken while the machine was busy"};
    }
    for (const Table& t : tables) {
        text += '\n';
        text += table_text(t);
    }
    int counts[4] = {};
    for (const FigureChange& c : r.changes) {
        // The verdict's number is the index, so it must stay below 4. A further Verdict would need
        // a larger array and a place in the list below, which also sets the printed order.
        ++counts[static_cast<int>(c.verdict)];
    }
    text += "\n";
    if (r.changes.empty()) {
        text += "no figure was compared\n";
    } else {
        text += format("geometric mean of the %zu changes: %.3fx\n", r.changes.size(),
                       r.geometric_mean);
        std::string verdicts;
        for (Verdict v :
             {Verdict::SLOWER, Verdict::FASTER, Verdict::UNCHANGED, Verdict::UNDECIDED}) {
            if (counts[static_cast<int>(v)] > 0) {
                verdicts += std::string(verdicts.empty() ? "" : ", ") +
                            std::to_string(counts[static_cast<int>(v)]) + " " + verdict_name(v);
            }
        }
        text += "verdicts: " + verdicts + "\n";
    }
    if (!r.not_compared.empty()) {
        text += "not compared:\n";
        for (const NotCompared& n : r.not_compared) {
            // An empty n.test leaves out the test and contender. With two points, "malloc" of
            // "pool" at the point labelled "A" reads "A, malloc pool: " and the reason; with one
            // point the label is left out, and an index past the labels adds none.
            std::string where = n.test.empty() ? "" : n.test + " " + n.contender + ": ";
            if (r.point_labels.size() > 1 && n.point < r.point_labels.size()) {
                where = r.point_labels[n.point] + ", " + where;
            }
            text += "  " + printable_text(where + n.reason) + "\n";
        }
    }
    for (const auto& [agreement, difference] : r.disagreements) {
        text += std::string("accepted (--allow-different ") + agreement_name(agreement) +
                "): " + difference_text(difference) + "\n";
    }
    for (const Difference& d : r.noted) {
        text += "differs: " + difference_text(d) + "\n";
    }
    return text;
}

std::string diff_refusal(const DiffResult& r) {
    if (!r.refused) {
        return "";
    }
    std::string fields;
    std::vector<std::string> allow;
    for (const auto& [agreement, difference] : r.disagreements) {
        fields += std::string(fields.empty() ? "" : "; ") + difference_text(difference);
        // Several differences can fall under one agreement, but the option needs its name once:
        // machine, workload, machine gives "machine,workload", while `fields` still holds all
        // three.
        if (std::find(allow.begin(), allow.end(), agreement_name(agreement)) == allow.end()) {
            allow.push_back(agreement_name(agreement));
        }
    }
    std::string list;
    for (const std::string& a : allow) {
        list += (list.empty() ? "" : ",") + a;
    }
    return "the documents are not of the same " + list + " (" + fields + "); --allow-different " +
           list + " compares them all the same";
}
