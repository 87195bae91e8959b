#include "compare/table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "compare/workload_fields.h"

namespace {

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A table line without the blanks that empty last columns leave at its end.
std::string trimmed(std::string line) {
    size_t end = line.find_last_not_of(" \n");
    line.erase(end == std::string::npos ? 0 : end + 1);
    return line + "\n";
}

// The contender's column is as wide as the longest name, at least 9.
constexpr const char* ROW = "%-8s %-*s %-26s %-26s %8s %8s %8s %8s %9s %9s %5s  %s\n";
constexpr int MIN_NAME_WIDTH = 9;

std::string spread_text(const Summary& s, const Spread& v) {
    return s.runs > 0 ? format("%8.1f (%.1f-%.1f)", v.median, v.min, v.max) : "      --";
}

std::string ratio_text(const Summary& s, double ratio, const Ratios& of) {
    if (s.runs == 0 || ratio <= 0) {
        return "    -- ";
    }
    return format("%6.2fx%s", ratio, of.void_figures ? "*" : " ");
}

std::string mib_text(uint64_t bytes) {
    return format("%.1f", static_cast<double>(bytes) / (1 << 20));
}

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
    return text;
}

// The steady rounds: "rounds 2-7", or "round 2" when there are two.
std::string steady_rounds_text(const Workload& w) {
    return w.rounds == 2 ? "round 2" : "rounds 2-" + std::to_string(w.rounds);
}

}  // namespace

std::string format_table(const Workload& w, const std::vector<Summary>& summaries,
                         const std::vector<std::string>& notes) {
    std::string table = "workload: " + workload_text(w) + "\n";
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
        any_void = any_void || s.void_figures || s.to_pool.void_figures || s.to_memory.void_figures;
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

std::string comparison_table(const std::vector<PointResult>& points,
                             const std::vector<std::string>& notes,
                             const WorkloadField* sweep_field) {
    std::string text;
    for (const PointResult& p : points) {
        std::vector<std::string> point_notes =
            sweep_field != nullptr ? std::vector<std::string>() : notes;
        for (const RunFailure& f : p.comparison.failures) {
            point_notes.push_back(f.contender + ", repetition " + std::to_string(f.repetition) +
                                  (f.void_run ? ": void, " : ": failed, ") + f.reason);
        }
        text += text.empty() ? "" : "\n";
        text += format_table(p.workload, p.summaries, point_notes);
    }
    if (sweep_field != nullptr) {
        for (const std::string& note : notes) {
            text += note + "\n";
        }
    }
    return text;
}
