/*
 * Lays out the program's terms of a trace as a table and sums them up in one sentence.
 * program_table makes a row of text cells for each contender, adds the heading from recorded_text
 * and puts the sentence from program_verdict first among the explanations. Times go through
 * ms_text and shares through share_text, so cells and sentences round alike. A figure that is
 * missing becomes "--" in a cell and different wording in a sentence.
 */
#include "compare/report/program_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Text beyond 255 characters is cut off. The pattern is not checked against the values at compile
// time, so callers have to match their types, including the int that "*" takes.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Milliseconds to 3 significant digits or whole: "0.412", "4.12", "41.2", "412".
std::string ms_text(double ms, bool sign = false) {
    double size = std::fabs(ms);
    // Chosen by the size without its sign and before rounding: -30 gets one decimal and prints
    // "-30.0", while 9.996 gets two and prints "10.00".
    int decimals = size < 1 ? 3 : size < 10 ? 2 : size < 100 ? 1 : 0;
    return format(sign ? "%+.*f" : "%.*f", decimals, ms);
}

// A share of the run in per cent, to a tenth below 10%: "38%", "2.4%", "-0.3%".
std::string share_text(double share, bool sign = false) {
    double percent = share * 100;
    // The choice is also made before rounding: 0.025 gives "2.5%", 0.25 gives "25%", and 0.0996 is
    // still below ten per cent and gives "10.0%".
    const char* pattern =
        std::fabs(percent) < 10 ? (sign ? "%+.1f%%" : "%.1f%%") : (sign ? "%+.0f%%" : "%.0f%%");
    return format(pattern, percent);
}

std::string recorded_text(const ComparedWorkload& w, const ProgramTerms& p) {
    if (!p.recorded) {
        return "its time unknown: " + std::string(w.trace && w.trace->cut
                                                      ? "the recording was cut short"
                                                      : "the trace holds no times of its "
                                                        "process (recorded before traces kept "
                                                        "them)");
    }
    return ms_text(static_cast<double>(p.recorded->wall_ns) / 1e6) + " ms wall, " +
           ms_text(static_cast<double>(p.recorded->user_ns) / 1e6) + " ms user and " +
           ms_text(static_cast<double>(p.recorded->system_ns) / 1e6) + " ms system CPU time";
}

}  // namespace

std::string program_verdict(const ProgramTerms& p) {
    // A difference to libc in any row is taken as the sign that libc has usable figures; without
    // one there is nothing to compare and the verdict ends early.
    bool libc = std::any_of(p.rows.begin(), p.rows.end(),
                            [](const ProgramRow& r) { return r.vs_libc_ms.has_value(); });
    if (!libc) {
        return "heap calls: no valid figures of libc, the heap the program ran on, to set the "
               "others against";
    }
    std::string text = p.heap_share
                           ? "heap calls: " + share_text(*p.heap_share) + " of the run under libc"
                           : "heap calls: their share of the run is unknown";
    if (!p.best) {
        return text + "; no heap here would save time on them";
    }
    // `best` is an index into `rows`. The row it names must have vs_libc_ms set, since that is
    // read below without a check.
    const ProgramRow& best = p.rows[*p.best];
    // A saving is a negative difference, so the sign is turned: -96 ms reads as "96.0 ms".
    std::string saved = ms_text(-*best.vs_libc_ms) + " ms";
    if (best.share_of_run) {
        return text + "; " + best.contender->name + " would save about " +
               share_text(-*best.share_of_run) + " of it (" + saved + ")";
    }
    return text + "; " + best.contender->name + " would save about " + saved;
}

Table program_table(const ComparedWorkload& w, const ProgramTerms& p) {
    Table t;
    t.heading = "in the program: the trace's " + std::to_string(p.calls) +
                " calls made once, cold, against the recorded run (" + recorded_text(w, p) + ")";
    // Nine is the length of the "contender" heading; a longer name widens the column.
    int width = 9;
    for (const ProgramRow& r : p.rows) {
        width = std::max(width, static_cast<int>(std::strlen(r.contender->name)));
    }
    t.columns = {{"contender", "", width, false, 0},
                 {"calls ms", "", 10, true, 1},
                 {"of the run", "", 11, true, 1},
                 {"vs libc ms", "", 11, true, 1},
                 {"vs libc/run", "", 11, true, 1}};
    bool any_void = false;
    // Zero stands for an unknown wall time and keeps the share below from being divided by it.
    double wall_ms = p.recorded ? static_cast<double>(p.recorded->wall_ns) / 1e6 : 0;
    for (const ProgramRow& r : p.rows) {
        any_void = any_void || r.void_figures;
        std::string mark = r.void_figures ? "*" : "";
        bool libc = std::strcmp(r.contender->name, "libc") == 0;
        // With 100 ms of calls in a 400 ms run the share is "25%". The void mark goes on these two
        // figures only; the differences carry none. libc's own differences are left out, as they
        // would compare it with itself.
        t.rows.push_back({r.contender->name, r.has ? ms_text(r.calls_ms) + mark : "--",
                          r.has && wall_ms > 0 ? share_text(r.calls_ms / wall_ms) + mark : "--",
                          r.vs_libc_ms && !libc ? ms_text(*r.vs_libc_ms, true) : "--",
                          r.share_of_run && !libc ? share_text(*r.share_of_run, true) : "--"});
    }
    t.explanations = {
        program_verdict(p),
        "calls ms: the trace's calls replayed once on a fresh heap (round 1, cold), as the "
        "program made them, cold ns per call x calls; the steady rounds below replay the same "
        "calls again on a heap primed by the rounds before, which a program that runs once "
        "never sees.",
        "of the run: over the recorded run's wall time, which holds the recording's own cost "
        "(tens of ns a call); the program's own work with its memory is not replayed, beyond "
        "one write of each block's requested bytes (none with --no-touch-blocks).",
        "A trace is one process image: a command of several has a trace per image (FILE, "
        "FILE.1, ...); their calls' times add up, set against the command's wall time (its "
        "first image's, when that waits for the others)."};
    // The footnote is added only when some row carries the mark it explains.
    if (any_void) {
        t.explanations.push_back(
            "* void: measured while the heap refused requests: not a valid measurement");
    }
    return t;
}
