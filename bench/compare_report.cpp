// Summaries, the table and the chart of a comparison.
#include <cinttypes>
#include <cstdio>

#include "bench/compare.h"

// Condenses the raw runs into one row per test and contender, then renders those rows as a text
// table or as a data file and script for gnuplot. The ratios need a second pass within each test,
// because the pool's row may come after others. The data file and the script know each other by
// column position alone, so both must be given the same contenders in the same order.
std::vector<Summary> summarise(const std::vector<CompareRun>& runs,
                               const std::vector<std::string>& contenders) {
    std::vector<Summary> summaries;
    for (const char* test : {"malloc", "realloc"}) {
        bool malloc_test = std::string(test) == "malloc";
        // SIZE_MAX means that the pool has no row for this test, in which case the ratios are left
        // as they were.
        size_t pool_index = SIZE_MAX;
        for (const std::string& name : contenders) {
            std::vector<double> cold, steady, rss, fill;
            Summary s;
            s.test = test;
            s.contender = name;
            for (const CompareRun& run : runs) {
                if (run.figures.contender != name) {
                    continue;
                }
                const TestFigures& t =
                    malloc_test ? run.figures.malloc_test : run.figures.realloc_test;
                cold.push_back(cold_ns_per_op(t));
                steady.push_back(steady_ns_per_op(t));
                rss.push_back(static_cast<double>(t.peak_rss_kb));
                // The fill is taken from the last round, and drawn_bytes from the last matching
                // run with no median taken.
                fill.push_back(t.fill[ROUNDS - 1]);
                s.drawn_bytes = t.drawn_bytes;
            }
            if (cold.empty()) {
                continue;
            }
            s.cold = spread_of(cold);
            s.steady = spread_of(steady);
            s.peak_rss_kb = static_cast<uint64_t>(spread_of(rss).median);
            s.fill = spread_of(fill).median;
            if (name == "pool") {
                pool_index = summaries.size();
            }
            summaries.push_back(s);
        }
        if (pool_index != SIZE_MAX) {
            const Summary& pool = summaries[pool_index];
            for (Summary& s : summaries) {
                // The malloc rows are already in the list during the realloc pass and must keep
                // their own ratios. A zero pool median, which a counter without a frequency
                // produces, gives ratio 0 instead of a division by zero.
                if (s.test == test) {
                    s.cold_ratio = pool.cold.median > 0 ? s.cold.median / pool.cold.median : 0;
                    s.steady_ratio =
                        pool.steady.median > 0 ? s.steady.median / pool.steady.median : 0;
                }
            }
        }
    }
    return summaries;
}

namespace {

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string spread_text(const Spread& s) {
    return format("%8.1f (%.1f-%.1f)", s.median, s.min, s.max);
}

std::string ratio_text(double ratio) {
    // A ratio of 0 means there is nothing to compare with; the dashes take 7 characters, the width
    // of a ratio such as 7.50x once padded.
    return ratio > 0 ? format("%6.2fx", ratio) : "     --";
}

}  // namespace

std::string format_table(const std::vector<Summary>& summaries,
                         const std::vector<std::string>& missing) {
    std::string table = format("%-8s %-9s %-26s %-26s %7s %7s %9s %9s %5s\n", "test", "contender",
                               "cold ns/op (min-max)", "steady ns/op (min-max)", "cold", "steady",
                               "peak RSS", "drawn", "fill");
    table += format("%-8s %-9s %-26s %-26s %7s %7s %9s %9s %5s\n", "", "", "round 1", "rounds 2-7",
                    "/pool", "/pool", "MiB", "MiB", "");
    for (const Summary& s : summaries) {
        bool floor = s.contender == "floor";
        table +=
            format("%-8s %-9s %-26s %-26s %7s %7s %9.1f %9s %5s\n", s.test.c_str(),
                   s.contender.c_str(), spread_text(s.cold).c_str(), spread_text(s.steady).c_str(),
                   ratio_text(s.cold_ratio).c_str(), ratio_text(s.steady_ratio).c_str(),
                   static_cast<double>(s.peak_rss_kb) / 1024.0,
                   s.contender == "pool"
                       ? format("%.1f", static_cast<double>(s.drawn_bytes) / (1 << 20)).c_str()
                       : "--",
                   floor ? "--" : format("%.0f%%", s.fill * 100).c_str());
    }
    for (const std::string& m : missing) {
        table += m + "\n";
    }
    return table;
}

std::string chart_data(const std::vector<Summary>& summaries,
                       const std::vector<std::string>& contenders) {
    // One row per group of bars, three columns (median, min, max) per contender.
    std::string data;
    for (const char* test : {"malloc", "realloc"}) {
        for (bool steady : {false, true}) {
            data += format("\"%s %s\"", test, steady ? "steady" : "cold");
            for (const std::string& name : contenders) {
                // The figures carry no contender label and are found by position, so a contender
                // without a summary would shift all later columns to the left.
                for (const Summary& s : summaries) {
                    if (s.test == test && s.contender == name) {
                        const Spread& v = steady ? s.steady : s.cold;
                        data += format(" %.3f %.3f %.3f", v.median, v.min, v.max);
                    }
                }
            }
            data += "\n";
        }
    }
    return data;
}

// Inside single quotes gnuplot takes double quotes, backslashes and backquotes as plain
// characters. A single quote would end the string, and doubling it keeps it in the text: it's
// becomes 'it''s'.
std::string gnuplot_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string chart_script(const std::string& data_path, const std::string& output_path,
                         const std::vector<std::string>& contenders) {
    // The length test keeps size() - 4 from wrapping round on a short path. Any ending other than
    // .svg gets PNG.
    bool svg = output_path.size() >= 4 && output_path.substr(output_path.size() - 4) == ".svg";
    std::string script;
    script +=
        svg ? "set terminal svg size 1000,600 dynamic\n" : "set terminal pngcairo size 1000,600\n";
    script += "set output " + gnuplot_quoted(output_path) + "\n";
    script += "set title 'Cost per operation, median of the repetitions (bars: min to max)'\n";
    script += "set ylabel 'nanoseconds per operation (log scale)'\n";
    script += "set logscale y\nset yrange [1:*]\nset grid ytics\nset key top left\n";
    script += "set style data histograms\nset style histogram errorbars gap 2 lw 1\n";
    script += "set style fill solid 0.8 border -1\nset boxwidth 0.9\n";
    script += "plot ";
    for (size_t i = 0; i < contenders.size(); ++i) {
        // Column 1 holds the group label and each contender takes three after it, as chart_data
        // wrote them: index 1 gets 5, 6 and 7. The labels are read once, with the first contender.
        size_t column = 2 + 3 * i;
        script += (i == 0 ? "" : ", ") + gnuplot_quoted(data_path) +
                  format(" using %zu:%zu:%zu", column, column + 1, column + 2) +
                  (i == 0 ? ":xtic(1)" : "") + " title " + gnuplot_quoted(contenders[i]);
    }
    return script + "\n";
}
