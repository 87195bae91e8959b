/*
 * Turns the measured results of a comparison into Table values, and those into plain text.
 * point_tables chooses the tables of one point, in the order of PASSES, and the builders fill them
 * row by row with cells already made into strings. table_text alone knows about widths, gaps and
 * line breaks, and comparison_table joins its output for all points. A builder that puts a '*' on
 * a void figure also has to add the explanation of that mark, which is why the builders track
 * whether one occurred. Cells are matched to columns by position, so a column and its cell must be
 * added at the same place.
 */
#include "compare/report/table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "compare/model/workload_fields.h"
#include "compare/report/command_report.h"
#include "compare/report/program_table.h"

namespace {

// The values go through C varargs, so each must have the type its conversion expects: a
// std::string has to be passed as c_str(). Text beyond 255 characters is cut off by snprintf, not
// overrun.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// The contender's column is as wide as the longest name, at least 9.
constexpr int MIN_NAME_WIDTH = 9;

// The dashes are padded to 8 characters, the width of %8.1f, so they end where the median's last
// digit would: 20.0 with 19.5 and 21.0 gives "    20.0 (19.5-21.0)".
std::string spread_text(const Summary& s, const Spread& v) {
    return s.runs > 0 ? format("%8.1f (%.1f-%.1f)", v.median, v.min, v.max) : "      --";
}

// A ratio fills 8 characters, 6 for the number, then the x, then the mark or a blank in its place,
// so the x's line up whether or not a row is void. A ratio of 0 or less counts as no ratio. The
// mark follows the ratio's own void flag, not that of the row.
std::string ratio_text(const Summary& s, double ratio, const Ratios& of) {
    if (s.runs == 0 || ratio <= 0) {
        return "    -- ";
    }
    // For example 26.48 gives " 26.48x ", and "*" in place of the last blank when void.
    return format("%6.2fx%s", ratio, of.void_figures ? "*" : " ");
}

// Dividing as a double keeps the fraction: 1572864 bytes give "1.5".
std::string mib_text(uint64_t bytes) {
    return format("%.1f", static_cast<double>(bytes) / (1 << 20));
}

// Builds the cell from the runs used, followed by what was not used and why. Four runs used, one
// void and one failed give "4, 1 void left out, 1 failed"; with none used, two void runs give "0,
// 2 void".
std::string runs_text(const Summary& s) {
    std::string text = std::to_string(s.runs);
    // When the figures themselves are void, the runs counted are the void ones, so the number of
    // void runs is not given again.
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
    // Here the busy runs are counted apart from the runs used, so the two numbers add up to the
    // runs considered.
    if (s.busy_set_aside) {
        return std::to_string(s.runs) + " quiet, " + std::to_string(s.busy_runs) +
               " busy set aside";
    }
    // Busy runs that were kept are among the runs used, hence the "of": 2 busy among 5 gives "2 of
    // 5 busy, kept".
    if (s.busy_runs > 0) {
        return std::to_string(s.busy_runs) + " of " + std::to_string(s.runs) + " busy, kept";
    }
    // No busy run was counted, which does not show that the runs were probed, so the text claims
    // no more than that.
    return std::to_string(s.runs) + " quiet or unknown";
}

// "26.48x (25.10-27.90)"; "1.00x" for the reference itself; "--" without an interval.
std::string interval_text(const Summary& s, const Ratios& r, HeapKind reference) {
    if (s.runs == 0 || r.steady <= 0) {
        return "--";
    }
    std::string mark = r.void_figures ? "*" : "";
    // A reference's ratio to itself has no interval worth showing. Its mark comes from the row's
    // own figures, as there is no second party whose figures could be void.
    if (s.contender->kind == reference) {
        return format("%.2fx%s", r.steady, s.void_figures ? "*" : "");
    }
    // The interval must be tested before it is read below; one made without resamples has no
    // spread to show and is treated like a missing one.
    if (!r.steady_interval || r.steady_interval->resamples == 0) {
        return format("%.2fx%s (one value)", r.steady, mark.c_str());
    }
    return format("%.2fx%s (%.2f-%.2f)", r.steady, mark.c_str(), r.steady_interval->low,
                  r.steady_interval->high);
}

// The steady rounds: "rounds 2-7", or "round 2" when there are two.
std::string steady_rounds_text(const ComparedWorkload& w) {
    // The first round is the cold one, so the steady rounds start at 2; seven rounds give "rounds
    // 2-7".
    uint32_t rounds = workload_rounds(w);
    return rounds == 2 ? "round 2" : "rounds 2-" + std::to_string(rounds);
}

// The width of the contender column for `summaries`.
int name_width(const std::vector<Summary>& summaries) {
    // Lengths are counted in bytes, as padded counts them, so the two agree on how much room a
    // name takes.
    int width = MIN_NAME_WIDTH;
    for (const Summary& s : summaries) {
        width = std::max(width, static_cast<int>(std::strlen(s.contender->name)));
    }
    return width;
}

// `cell` in `width` columns: padded after it (left-aligned) or before it; a longer one runs
// over, as printf's field widths do.
std::string padded(const std::string& cell, int width, bool right) {
    // A width of 0 asks for no padding, which the last columns use; the conversion to size_t must
    // not see a negative width, as it would become a huge one.
    size_t room = width > 0 ? static_cast<size_t>(width) : 0;
    if (cell.size() >= room) {
        return cell;
    }
    std::string pad(room - cell.size(), ' ');
    return right ? pad + cell : cell + pad;
}

// `paragraph` in lines of at most `width` columns, broken at blanks; the lines after the first
// indented under a leading "* ".
std::string wrapped(const std::string& paragraph, size_t width) {
    // At a width of 10, "* void: not valid" becomes "* void:", "  not" and "  valid": adding "not"
    // to the 7 characters of the first line would take 11 with the blank between them.
    std::string indent = paragraph.starts_with("* ") ? "  " : "";
    std::string text, line;
    size_t start = 0;
    while (start < paragraph.size()) {
        size_t end = paragraph.find(' ', start);
        // The last word has no blank after it; npos as the length then takes the rest of the
        // paragraph.
        std::string word = paragraph.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            text += line + "\n";
            line = indent;
        }
        // A line that is empty or holds just the indent takes its first word without a blank
        // before it, otherwise continued lines would be indented one column too far.
        line += (line.empty() || line == indent ? "" : " ") + word;
        start = end == std::string::npos ? paragraph.size() : end + 1;
    }
    // The last line is still pending when the words run out. An empty paragraph gives no line at
    // all.
    return text + (line.empty() ? "" : line + "\n");
}

// One line of the table: the cells in their columns, without the blanks that empty last
// columns leave at its end.
std::string table_line(const Table& t, const std::vector<std::string>& cells) {
    std::string line;
    // Goes by the columns, not the cells: a row that is too short gets blank cells, and cells
    // beyond the last column are ignored.
    for (size_t i = 0; i < t.columns.size(); ++i) {
        const TableColumn& c = t.columns[i];
        line += std::string(static_cast<size_t>(c.gap), ' ');
        line += padded(i < cells.size() ? cells[i] : "", c.width, c.right);
    }
    // On a line of blanks only, find_last_not_of gives npos, and the whole line is erased.
    size_t end = line.find_last_not_of(' ');
    line.erase(end == std::string::npos ? 0 : end + 1);
    return line + "\n";
}

}  // namespace

// Writes the heading if there is one, the titles, the rows, then explanations and notes. Titles
// and subtitles go through table_line like any row, so they get the same padding and alignment as
// the cells beneath them.
std::string table_text(const Table& t) {
    std::string text = t.heading.empty() ? "" : t.heading + "\n";
    std::vector<std::string> titles, subtitles;
    bool any_subtitle = false;
    for (const TableColumn& c : t.columns) {
        titles.push_back(c.title);
        subtitles.push_back(c.subtitle);
        any_subtitle = any_subtitle || !c.subtitle.empty();
    }
    text += table_line(t, titles);
    // Without this test a table whose columns have no subtitles would show an empty line under its
    // titles.
    if (any_subtitle) {
        text += table_line(t, subtitles);
    }
    for (const std::vector<std::string>& row : t.rows) {
        text += table_line(t, row);
    }
    for (const std::string& paragraph : t.explanations) {
        // Only explanations are wrapped; notes are written below as they come, one to a line.
        text += wrapped(paragraph, 88);
    }
    for (const std::string& note : t.notes) {
        text += note + "\n";
    }
    return text;
}

namespace {

// The paging pass's summary of the row's test and contender, or null.
const PagingSummary* paging_of(const std::vector<PagingSummary>& paging, const Summary& s) {
    // Contenders are compared by address, so both passes' summaries must point to the same
    // Contender objects; tests are compared by their text. The pointer returned leads into
    // `paging` and lasts only as long as that vector stays unchanged.
    for (const PagingSummary& m : paging) {
        if (m.contender == s.contender && std::strcmp(m.test, s.test) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// The memory column of a row: the paging pass's peak where that pass ran, else the timing
// pass's.
std::string peak_rss_text(const Summary& s, const std::vector<PagingSummary>& paging) {
    // The timing pass gives KiB, hence 1024 here and 1 << 20 for the bytes of the paging pass
    // below.
    if (paging.empty()) {
        return s.runs > 0 ? format("%.1f", static_cast<double>(s.peak_rss_kb) / 1024.0) : "--";
    }
    const PagingSummary* m = paging_of(paging, s);
    // Once the paging pass ran, a row without samples from it shows dashes instead of falling back
    // to the timing pass, so the column never mixes figures of two kinds.
    if (m == nullptr || m->samples.empty()) {
        return "--";
    }
    return format("%.1f%s", m->peak_rss_bytes / (1 << 20), m->void_figures ? "*" : "");
}

}  // namespace

// Builds the main table, one row for each summary. Whether `paging` is empty decides three things
// that have to agree: the subtitle of the memory column, the figure peak_rss_text picks, and the
// explanation under the table.
Table timing_table(const ComparedWorkload& w, const std::vector<Summary>& summaries,
                   const std::vector<std::string>& notes,
                   const std::vector<PagingSummary>& paging) {
    Table t;
    t.heading = "workload: " + workload_text(w);
    // Each entry gives title, subtitle, width, whether it is right-aligned, and the gap before it.
    // The ratio titles end in a blank because their cells keep the last character for the '*'. The
    // last column has width 0: nothing follows it that would need lining up.
    t.columns = {{"test", "", 8, false, 0},
                 {"contender", "", name_width(summaries), false, 1},
                 {"cold ns/op (min-max)", "round 1", 26, false, 1},
                 {"steady ns/op (min-max)", steady_rounds_text(w), 26, false, 1},
                 {"cold ", "/pool ", 8, true, 1},
                 {"steady ", "/pool ", 8, true, 1},
                 {"cold ", "/memory ", 8, true, 1},
                 {"steady ", "/memory ", 8, true, 1},
                 {"peak RSS", paging.empty() ? "MiB" : "paged MiB", 9, true, 1},
                 {"drawn", "MiB", 9, true, 1},
                 {"fill", "", 5, true, 1},
                 {"runs", "", 0, false, 2}};
    bool any_void = false;
    for (const Summary& s : summaries) {
        bool has = s.runs > 0;
        bool pool = s.contender->kind == HeapKind::POOL;
        bool floor = s.contender->kind == HeapKind::FLOOR;
        const PagingSummary* paged = paging_of(paging, s);
        // Gathers each source of a '*' in the row: its own figures, either ratio, and the paging
        // pass's peak shown in the memory column.
        any_void = any_void || s.void_figures || s.to_pool.void_figures ||
                   s.to_memory.void_figures || (paged != nullptr && paged->void_figures);
        // The cells follow the order of t.columns. Drawn bytes are given for the pool alone, and
        // the fill, a fraction shown as a percentage, for all but the floor.
        t.rows.push_back({s.test, s.contender->name, spread_text(s, s.cold),
                          spread_text(s, s.steady), ratio_text(s, s.to_pool.cold, s.to_pool),
                          ratio_text(s, s.to_pool.steady, s.to_pool),
                          ratio_text(s, s.to_memory.cold, s.to_memory),
                          ratio_text(s, s.to_memory.steady, s.to_memory), peak_rss_text(s, paging),
                          has && pool ? mib_text(s.drawn_bytes) : "--",
                          has && !floor ? format("%.0f%%", s.fill * 100) : "--", runs_text(s)});
    }
    t.explanations.push_back(
        paging.empty()
            ? "peak RSS: of the timing pass, whose blocks are never written (the paging pass's are)"
            : "peak RSS, paged: of the paging pass, every page of each request written once, as "
              "a program would (the timing pass's is in the JSON)");
    if (any_void) {
        t.explanations.push_back(
            "* void: measured while the heap refused requests (or the pool drew other than the "
            "workload's bytes), or a ratio to such figures: not a valid measurement");
    }
    t.notes.insert(t.notes.end(), notes.begin(), notes.end());
    return t;
}

// Builds the companion of the timing table from the same summaries, with the uncertainty of the
// steady figures: quiet percentile, ratio intervals, overlaps and contention.
Table statistics_table(const std::vector<Summary>& summaries) {
    Table t;
    // Serves only to word the heading; the intervals in the rows come ready-made with the
    // summaries.
    BootstrapOptions options;
    t.heading = "steady ns/op over the runs used: median, quiet (the " +
                format("%.0f", QUIET_PERCENT) + "th percentile), ratios with their " +
                describe_interval_method(options);
    t.columns = {{"test", "", 8, false, 0},
                 {"contender", "", name_width(summaries), false, 1},
                 {"median", "", 9, true, 1},
                 {"quiet", "", 9, true, 1},
                 {"steady/pool (interval)", "", 24, false, 2},
                 {"steady/memory (interval)", "", 24, false, 1},
                 {"indistinct from", "", 22, false, 1},
                 {"contention", "", 0, false, 1}};
    for (const Summary& s : summaries) {
        bool has = s.runs > 0;
        std::string indistinct;
        // Joined by commas without blanks: two names give "a,b", and an empty list leaves the cell
        // blank.
        for (const Contender* c : s.indistinct) {
            indistinct.append(indistinct.empty() ? "" : ",").append(c->name);
        }
        // The quiet figure needs samples of its own besides a used run, so it can be "--" beside a
        // median that is shown.
        t.rows.push_back({s.test, s.contender->name,
                          has ? format("%.1f%s", s.steady.median, s.void_figures ? "*" : "") : "--",
                          has && s.steady_quiet.samples > 0
                              ? format("%.1f%s", s.steady_quiet.quiet, s.void_figures ? "*" : "")
                              : "--",
                          interval_text(s, s.to_pool, HeapKind::POOL),
                          interval_text(s, s.to_memory, HeapKind::MEMORY), indistinct,
                          contention_text(s)});
    }
    t.explanations = {
        "indistinct from: the contenders whose steady/pool interval overlaps this row's (the "
        "pool's is 1.00); busy: taken while a probe of the shared cache was slow, set aside "
        "where every contender has a quiet run left"};
    // The same flags that put a '*' into the cells above. The text points to "the table above", so
    // this table has to follow the timing table, as it does in point_tables.
    if (std::any_of(summaries.begin(), summaries.end(), [](const Summary& s) {
            return s.void_figures || s.to_pool.void_figures || s.to_memory.void_figures;
        })) {
        t.explanations.push_back("* void, as in the table above: not a valid measurement");
    }
    return t;
}

namespace {

// What the replay of a trace did besides the calls as recorded, for each contender where it
// did anything: "pool: 100899 callocs zeroed, 12 requests no class holds".
std::vector<std::string> replay_notes(const std::vector<Summary>& summaries) {
    // Maps a counter's name to words that read on after its number. The order here is the order in
    // a note, and a counter that is not listed is left out of the notes, so a new one needs an
    // entry.
    static const std::pair<const char*, const char*> SAID[] = {
        {"calloc_zeroed", "callocs zeroed"},
        {"aligned_inside", "alignments above 16 served inside larger blocks"},
        {"realloc_to_free", "reallocs to 0 made frees"},
        {"no_class", "requests no class holds"},
        {"refused", "requests refused"},
        {"succeeded_where_trace_failed", "calls that failed in the trace and succeeded here"},
        {"realloc_zero_null", "reallocs to 0 that gave nothing here"},
        {"substituted", "vallocs made through memalign"},
        {"replay_threads", "threads replayed"},
        {"threads_on_one", "recorded threads replayed on one (it is not thread-safe)"},
        {"waits_waited", "waits for another thread that waited"},
        {"waits_waited_us", "us waited in them"},
        {"threads_cpu_percent", "% of the steady rounds' wall time as their threads' CPU time"},
    };
    std::vector<std::string> notes;
    for (const Summary& s : summaries) {
        std::string said;
        // The outer loop runs over SAID, so the phrases keep that order however the counts are
        // stored. Counts of 0 are passed over.
        for (const auto& [name, words] : SAID) {
            for (const auto& [counted, n] : s.replay_counts) {
                if (counted == name && n > 0) {
                    said += (said.empty() ? "" : ", ") + std::to_string(n) + " " + words;
                }
            }
        }
        // A contender whose listed counts are all 0 gets no note.
        if (!said.empty()) {
            notes.push_back(std::string(s.contender->name) + ", in a run's rounds: " + said);
        }
    }
    return notes;
}

}  // namespace

namespace {

std::string rate_text(double rate) {
    // An infinite or NaN rate shows as dashes, not as "inf" or "nan".
    return std::isfinite(rate) ? format("%.2f", rate) : "--";
}

// Like mib_text, for byte figures that are already doubles, such as medians.
std::string mib_of(double bytes) {
    return format("%.1f", bytes / (1 << 20));
}

// The steady ns figure of a percentile, to 3 significant digits: "20.0", "1530", "41342".
std::string ns_text(double ns) {
    // One decimal below 100, whole numbers from there on: 99.96 prints as "100.0" and 100.4 as
    // "100".
    return ns < 100 ? format("%.1f", ns) : format("%.0f", ns);
}

// The hardware counters of the timing pass, per operation of the steady rounds, or why none.
std::vector<std::string> hardware_notes(const PointResult& p) {
    std::vector<std::string> notes;
    std::string unavailable;
    for (const Summary& s : p.summaries) {
        std::string counts;
        for (const HardwareCount& h : s.hardware) {
            if (!h.available) {
                // Keeps the last reason met; it is used only if no row had any counter at all, see
                // below.
                unavailable = h.event + ": " + h.reason;
                continue;
            }
            // The first round is cold, so it is left out of the divisor: 1000 operations a round
            // and 7 rounds make 6000, and a count of 30000 is then 5.0 per operation.
            uint64_t operations =
                workload_operations(p.workload) * (workload_rounds(p.workload) - 1);
            // The divisor is at least 1, so a workload without operations does not divide by zero.
            counts += (counts.empty() ? "" : ", ") +
                      format("%.1f ", static_cast<double>(h.value) /
                                          static_cast<double>(operations > 0 ? operations : 1)) +
                      h.event;
        }
        if (!counts.empty()) {
            notes.push_back(std::string(s.test) + " " + s.contender->name + ": " + counts +
                            " per operation in the steady rounds");
        }
    }
    // One counter that worked somewhere is enough to keep this line away; the reason then goes
    // unsaid.
    if (notes.empty() && !unavailable.empty()) {
        notes.push_back("hardware counters: unavailable here (" + unavailable + ")");
    }
    return notes;
}

}  // namespace

namespace {

// Shared by the paging and latency tables. It begins with "*:" and not "* ", so wrapped does not
// indent its later lines.
constexpr const char* VOID_PASS_NOTE =
    "*: void, every run of the pass measured while the heap refused requests: not a valid "
    "measurement, and not drawn in the chart";

}  // namespace

// Builds the paging pass's table. A void pass taints the whole row, so the '*' stands once at the
// contender's name instead of at each figure.
Table paging_table(const std::vector<PagingSummary>& memory) {
    Table t;
    t.heading =
        "paging pass: every page each request covers written once, as a program using its "
        "memory would";
    // The same rule as name_width, over this pass's own summary type; latency_table does likewise.
    int width = MIN_NAME_WIDTH;
    for (const PagingSummary& m : memory) {
        width = std::max(width, static_cast<int>(std::strlen(m.contender->name)));
    }
    t.columns = {{"test", "", 8, false, 0},
                 {"contender", "", width, false, 1},
                 {"peak RSS", "MiB", 9, true, 1},
                 {"requested", "MiB", 10, true, 1},
                 {"RSS /", "requested", 10, true, 1},
                 {"after free", "MiB", 11, true, 1},
                 {"minor faults", "/1000 ops", 13, true, 1},
                 {"major faults", "/1000 ops", 13, true, 1},
                 {"switches", "/1000 ops", 10, true, 1},
                 {"runs", "", 0, false, 2}};
    bool any_void = false;
    for (const PagingSummary& m : memory) {
        // Without samples there is no peak to show, and the ratio of the two peaks is dashed as
        // well; that ratio must also be finite.
        bool has = !m.samples.empty();
        any_void = any_void || m.void_figures;
        t.rows.push_back(
            {m.test, std::string(m.contender->name) + (m.void_figures ? "*" : ""),
             has ? mib_of(m.peak_rss_bytes) : "--", has ? mib_of(m.peak_requested_bytes) : "--",
             has && std::isfinite(m.rss_over_requested) ? format("%.2fx", m.rss_over_requested)
                                                        : "--",
             mib_of(m.rss_after_free_bytes), rate_text(m.rates.minor_faults),
             rate_text(m.rates.major_faults), rate_text(m.rates.switches), std::to_string(m.runs)});
    }
    t.explanations = {
        "peak RSS: the most resident memory sampled; requested: the most the live blocks asked "
        "for at once, the ideal; after free: what the process still holds once every block is "
        "freed (the pool, by design, gives nothing back). Medians of the runs; the samples over "
        "time are in the JSON and the memory chart."};
    if (any_void) {
        t.explanations.push_back(VOID_PASS_NOTE);
    }
    return t;
}

// Builds one row for each kind of call of each summary. The statistic and threshold columns come
// from the tables LATENCY_STATISTICS and LATENCY_THRESHOLDS, so the cells must be pushed in the
// same order as those columns.
Table latency_table(const std::vector<LatencySummary>& latency) {
    Table t;
    // The heading names one counter for the whole table, that of the first summary; front() may
    // not be called on an empty list.
    std::string counter = latency.empty() ? "" : latency.front().counter;
    t.heading = "latency pass: each heap call timed on its own (" + counter +
                ", its own cost taken off), ns, the runs together";
    int width = MIN_NAME_WIDTH;
    for (const LatencySummary& l : latency) {
        width = std::max(width, static_cast<int>(std::strlen(l.contender->name)));
    }
    t.columns = {{"test", "", 8, false, 0},
                 {"contender", "", width, false, 1},
                 {"call", "", 14, false, 1},
                 {"calls", "", 10, true, 1}};
    for (const LatencyStatistic& statistic : LATENCY_STATISTICS) {
        t.columns.push_back({statistic.column, "", statistic.width, true, 1});
    }
    for (const LatencyThreshold& threshold : LATENCY_THRESHOLDS) {
        t.columns.push_back({threshold.column, "", threshold.width, true, 1});
    }
    t.columns.push_back({"switches/1000", "", 0, false, 2});
    bool any_void = false;
    for (const LatencySummary& l : latency) {
        any_void = any_void || l.void_figures;
        for (const KindLatencySummary& k : l.kinds) {
            std::vector<std::string> row = {
                l.test, std::string(l.contender->name) + (l.void_figures ? "*" : ""), k.kind,
                std::to_string(k.calls)};
            for (size_t i = 0; i < LATENCY_STATISTIC_COUNT; ++i) {
                // A statistic that too few calls support still gets a cell, as leaving it out
                // would shift the later cells one column to the left.
                bool shown = latency_statistic_shown(LATENCY_STATISTICS[i], k.calls);
                row.push_back(shown ? ns_text(k.ns[i]) : "--");
            }
            // Relies on `above` holding one count for each threshold, in the order of
            // LATENCY_THRESHOLDS.
            for (uint64_t n : k.above) {
                row.push_back(std::to_string(n));
            }
            // The switch rate belongs to the summary, not to a kind of call, so it repeats on each
            // of its rows.
            row.push_back(rate_text(l.rates.switches));
            t.rows.push_back(std::move(row));
        }
    }
    t.explanations = {
        "pN: the N-th percentile of the calls' costs (within 0.4%; the counter steps in whole "
        "ticks), shown where at least 10 calls lie beyond it (--: too few calls); >1 us, "
        ">100 us: how many calls took longer. The distributions are in the JSON and the "
        "latency chart."};
    if (any_void) {
        t.explanations.push_back(VOID_PASS_NOTE);
    }
    return t;
}

// Gathers the notes first, then the tables. For a trace the notes end up in this order: how
// threads were replayed, what the replay did, the caller's notes, then the runs that were void or
// failed.
std::vector<Table> point_tables(const PointResult& p, const std::vector<std::string>& notes) {
    // A command workload has tables of its own; nothing below applies to it.
    if (p.workload.command) {
        return command_tables(p, notes);
    }
    std::vector<std::string> point_notes = notes;
    if (p.workload.trace) {
        std::vector<std::string> replay = replay_notes(p.summaries);
        point_notes.insert(point_notes.begin(), replay.begin(), replay.end());
        if (p.workload.trace->threads > 1) {
            // Inserted at the front after the replay notes were, so it comes before them.
            point_notes.insert(
                point_notes.begin(),
                "the trace's " + std::to_string(p.workload.trace->threads) + " threads' calls " +
                    (p.workload.trace->on_threads
                         ? "are replayed each on a thread of its own, a call that another "
                           "thread's waits for made after it, by the heaps that take calls "
                           "from any thread"
                         : "are replayed on one thread, in the trace's one order"));
        }
    }
    // Reads, for example, "pool, repetition 3: failed, " followed by the reason.
    for (const RunFailure& f : p.comparison.failures) {
        point_notes.push_back(f.contender + ", repetition " + std::to_string(f.repetition) +
                              (f.void_run ? ": void, " : ": failed, ") + f.reason);
    }
    std::vector<Table> tables;
    if (p.workload.trace) {
        tables.push_back(program_table(p.workload, program_terms(p.workload, p.summaries)));
    }
    // The order of PASSES sets the order of the tables. The timing tables are always made when
    // their pass comes up, the other two only if their pass left results.
    for (const PassRow& row : PASSES) {
        switch (row.pass) {
            case Pass::TIMING: {
                tables.push_back(timing_table(p.workload, p.summaries, point_notes, p.paging));
                tables.push_back(statistics_table(p.summaries));
                std::vector<std::string> hardware = hardware_notes(p);
                // tables.back() is the statistics table just pushed, so the hardware notes land
                // under it; another table pushed in between would take them instead.
                tables.back().notes.insert(tables.back().notes.end(), hardware.begin(),
                                           hardware.end());
                break;
            }
            case Pass::PAGING:
                if (!p.paging.empty()) {
                    tables.push_back(paging_table(p.paging));
                }
                break;
            case Pass::LATENCY:
                if (!p.latency.empty()) {
                    tables.push_back(latency_table(p.latency));
                }
                break;
        }
    }
    return tables;
}

std::string format_table(const ComparedWorkload& w, const std::vector<Summary>& summaries,
                         const std::vector<std::string>& notes) {
    // Hands over no paging summaries, so the parameter's default applies.
    return table_text(timing_table(w, summaries, notes));
}

std::string format_statistics(const std::vector<Summary>& summaries) {
    return table_text(statistics_table(summaries));
}

// With a sweep, the notes are held back from the single points and written once after the last
// table; without one, each point carries them itself. The field is only tested for null here.
std::string comparison_table(const std::vector<PointResult>& points,
                             const std::vector<std::string>& notes,
                             const WorkloadField* sweep_field) {
    std::string text;
    for (const PointResult& p : points) {
        std::vector<Table> tables =
            point_tables(p, sweep_field != nullptr ? std::vector<std::string>() : notes);
        for (const Table& t : tables) {
            // Puts a blank line between tables, across points as well, but none before the first.
            text += text.empty() ? "" : "\n";
            text += table_text(t);
        }
    }
    if (sweep_field != nullptr) {
        for (const std::string& note : notes) {
            text += note + "\n";
        }
    }
    return text;
}
