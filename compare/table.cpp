/*
 * Lays out the results of a comparison as fixed-width text and returns it as strings. Small
 * helpers turn one figure into one cell, with dashes where there is nothing to show and a star
 * where figures are void. format_table and format_statistics each send their heading and their
 * rows through one pattern, so that the columns line up. comparison_table joins both tables for
 * each point and decides where the notes go.
 */
#include "compare/table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "compare/workload_fields.h"

namespace {

// The result is cut at 255 characters. The values go on to a C variadic function, so strings must
// be passed as `const char*`, not as std::string.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A table line without the blanks that empty last columns leave at its end.
std::string trimmed(std::string line) {
    // The newline is stripped with the blanks and one is put back, so a line ends in exactly one
    // newline whether or not it came with one; an all-blank line becomes just the newline.
    size_t end = line.find_last_not_of(" \n");
    line.erase(end == std::string::npos ? 0 : end + 1);
    return line + "\n";
}

// The contender's column is as wide as the longest name, at least 9.
constexpr const char* ROW = "%-8s %-*s %-26s %-26s %8s %8s %8s %8s %9s %9s %5s  %s\n";
// The `*` in both row patterns takes the width as an int argument placed before the name, hence
// the casts of strlen below.
constexpr int MIN_NAME_WIDTH = 9;

// A median of 12.34 between 11.9 and 13.0 reads "12.3 (11.9-13.0)", padded on the left. Without
// runs the spread holds no measurement, so its numbers are not shown.
std::string spread_text(const Summary& s, const Spread& v) {
    return s.runs > 0 ? format("%8.1f (%.1f-%.1f)", v.median, v.min, v.max) : "      --";
}

// A ratio of 0 or less counts as no ratio. The blank in place of the star keeps the digits
// aligned: 26.481 gives " 26.48x ", or " 26.48x*" when void.
std::string ratio_text(const Summary& s, double ratio, const Ratios& of) {
    if (s.runs == 0 || ratio <= 0) {
        return "    -- ";
    }
    return format("%6.2fx%s", ratio, of.void_figures ? "*" : " ");
}

std::string mib_text(uint64_t bytes) {
    return format("%.1f", static_cast<double>(bytes) / (1 << 20));
}

// Three runs used, one void and one failed give "3, 1 void left out, 1 failed"; no runs used and
// two void give "0, 2 void". When the figures shown are themselves void, the star says so and the
// count of void runs is not added.
std::string runs_text(const Summary& s) {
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
    }
    return text;
}

// "4 quiet, 1 busy set aside", "5 busy, kept", "5 unknown": what the probes made of the runs.
std::string contention_text(const Summary& s) {
    if (s.runs == 0) {
        return "--";
    }
    // Set aside, the busy runs are counted beside s.runs; kept, they are counted within it, as in
    // "2 of 5 busy, kept". This test must come first, because busy_runs can be above 0 in both
    // cases.
    if (s.busy_set_aside) {
        return std::to_string(s.runs) + " quiet, " + std::to_string(s.busy_runs) +
               " busy set aside";
    }
    if (s.busy_runs > 0) {
        return std::to_string(s.busy_runs) + " of " + std::to_string(s.runs) + " busy, kept";
    }
    return std::to_string(s.runs) + " quiet or unknown";
}

// "26.48x (25.10-27.90)"; "1.00x" for the reference itself; "--" without an interval.
std::string interval_text(const Summary& s, const Ratios& r, ContenderKind reference) {
    if (s.runs == 0 || r.steady <= 0) {
        return "--";
    }
    // The reference's ratio to itself needs no interval, so it is caught before the check that
    // would label it "(one value)".
    if (s.contender->kind == reference) {
        return format("%.2fx", r.steady);
    }
    std::string mark = r.void_figures ? "*" : "";
    // An interval made from no resamples says nothing about the spread, so it is treated like a
    // missing one.
    if (!r.steady_interval || r.steady_interval->resamples == 0) {
        return format("%.2fx%s (one value)", r.steady, mark.c_str());
    }
    return format("%.2fx%s (%.2f-%.2f)", r.steady, mark.c_str(), r.steady_interval->low,
                  r.steady_interval->high);
}

constexpr const char* STATISTICS_ROW = "%-8s %-*s %9s %9s  %-24s %-24s %-22s %s\n";

// The steady rounds: "rounds 2-7", or "round 2" when there are two.
std::string steady_rounds_text(const ComparedWorkload& w) {
    uint32_t rounds = workload_rounds(w);
    return rounds == 2 ? "round 2" : "rounds 2-" + std::to_string(rounds);
}

}  // namespace

std::string format_table(const ComparedWorkload& w, const std::vector<Summary>& summaries,
                         const std::vector<std::string>& notes) {
    std::string table = "workload: " + workload_text(w) + "\n";
    // The width is settled over all the rows before the heading is written, since the heading must
    // use the same one.
    int width = MIN_NAME_WIDTH;
    for (const Summary& s : summaries) {
        width = std::max(width, static_cast<int>(std::strlen(s.contender->name)));
    }
    table +=
        format(ROW, "test", width, "contender", "cold ns/op (min-max)", "steady ns/op (min-max)",
               "cold ", "steady ", "cold ", "steady ", "peak RSS", "drawn", "fill", "runs");
    table += trimmed(format(ROW, "", width, "", "round 1", steady_rounds_text(w).c_str(), "/pool ",
                            "/pool ", "/memory ", "/memory ", "MiB", "MiB", "", ""));
    bool any_void = false;
    for (const Summary& s : summaries) {
        bool has = s.runs > 0;
        bool pool = s.contender->kind == ContenderKind::POOL;
        bool floor = s.contender->kind == ContenderKind::FLOOR;
        // The ratios are checked too: a row whose own figures are valid still gets a star when the
        // pool's or memory's are void, and the star needs its explanation under the table.
        any_void = any_void || s.void_figures || s.to_pool.void_figures || s.to_memory.void_figures;
        // The c_str() pointers point into temporaries, which live until the end of this whole
        // statement, so the text must be built within it and the pointers not kept.
        table += trimmed(format(
            ROW, s.test, width, s.contender->name, spread_text(s, s.cold).c_str(),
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

std::string format_statistics(const std::vector<Summary>& summaries) {
    int width = MIN_NAME_WIDTH;
    for (const Summary& s : summaries) {
        width = std::max(width, static_cast<int>(std::strlen(s.contender->name)));
    }
    // The heading describes the default options, so it is true only of intervals that were
    // computed with them.
    BootstrapOptions options;
    std::string table = "steady ns/op over the runs used: median, quiet (the " +
                        format("%.0f", QUIET_PERCENT) + "th percentile), ratios with their " +
                        describe_interval_method(options) + "\n";
    table += trimmed(format(STATISTICS_ROW, "test", width, "contender", "median", "quiet",
                            "steady/pool (interval)", "steady/memory (interval)", "indistinct from",
                            "contention"));
    for (const Summary& s : summaries) {
        // The quiet figure has a condition of its own: a row can have runs and still show "--"
        // there when steady_quiet holds no samples.
        bool has = s.runs > 0;
        std::string indistinct;
        for (const Contender* c : s.indistinct) {
            indistinct.append(indistinct.empty() ? "" : ",").append(c->name);
        }
        table += trimmed(format(
            STATISTICS_ROW, s.test, width, s.contender->name,
            has ? format("%.1f", s.steady.median).c_str() : "--",
            has && s.steady_quiet.samples > 0 ? format("%.1f", s.steady_quiet.quiet).c_str() : "--",
            interval_text(s, s.to_pool, ContenderKind::POOL).c_str(),
            interval_text(s, s.to_memory, ContenderKind::MEMORY).c_str(),
            indistinct.empty() ? "" : indistinct.c_str(), contention_text(s).c_str()));
    }
    table +=
        "indistinct from: the contenders whose steady/pool interval overlaps this row's (the\n"
        "pool's is 1.00); busy: taken while a probe of the shared cache was slow, set aside\n"
        "where every contender has a quiet run left\n";
    return table;
}

std::string comparison_table(const std::vector<PointResult>& points,
                             const std::vector<std::string>& notes,
                             const WorkloadField* sweep_field) {
    std::string text;
    for (const PointResult& p : points) {
        // In a sweep the notes belong to all the points, so each table starts with none and gets
        // only its own failures; the notes follow once after the last point.
        std::vector<std::string> point_notes =
            sweep_field != nullptr ? std::vector<std::string>() : notes;
        for (const RunFailure& f : p.comparison.failures) {
            point_notes.push_back(f.contender + ", repetition " + std::to_string(f.repetition) +
                                  (f.void_run ? ": void, " : ": failed, ") + f.reason);
        }
        // A blank line goes between points but not before the first, so the test must come before
        // this point's table is added.
        text += text.empty() ? "" : "\n";
        text += format_table(p.workload, p.summaries, point_notes);
        text += "\n";
        text += format_statistics(p.summaries);
    }
    if (sweep_field != nullptr) {
        for (const std::string& note : notes) {
            text += note + "\n";
        }
    }
    return text;
}
