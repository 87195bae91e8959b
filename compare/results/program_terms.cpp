/*
 * Turns the cold figures of a trace's summaries into milliseconds per heap and sets them against
 * libc's and the recorded run's wall time. program_terms first builds the rows of the pool and the
 * C library heaps, then looks for a valid libc row, and only with one does it fill in the
 * differences, the shares and the best heap. to_json writes null where a figure is unknown.
 */
#include "compare/results/program_terms.h"

#include <cstring>

namespace {

bool is_libc(const Contender& c) {
    return std::strcmp(c.name, "libc") == 0;
}

}  // namespace

ProgramTerms program_terms(const ComparedWorkload& w, const std::vector<Summary>& summaries) {
    ProgramTerms p;
    p.calls = workload_operations(w);
    if (w.trace) {
        p.recorded = w.trace->recorded;
    }
    std::optional<double> wall_ms;
    // A wall time of 0 counts as unknown, because it would be the divisor of both shares below.
    if (p.recorded && p.recorded->wall_ns > 0) {
        wall_ms = static_cast<double>(p.recorded->wall_ns) / 1e6;
    }
    for (const Summary& s : summaries) {
        if (s.contender->kind != HeapKind::POOL && s.contender->kind != HeapKind::C_LIBRARY) {
            continue;
        }
        ProgramRow row;
        row.contender = s.contender;
        row.has = s.runs > 0;
        row.void_figures = s.void_figures;
        // At 70 ns a call, a million calls make 70 ms.
        row.calls_ms = s.cold.median * static_cast<double>(p.calls) / 1e6;
        p.rows.push_back(row);
    }
    // Looked up once all the rows are in: a later push_back could move them and leave this pointer
    // dangling.
    const ProgramRow* libc = nullptr;
    for (const ProgramRow& row : p.rows) {
        if (is_libc(*row.contender) && row.has && !row.void_figures) {
            libc = &row;
        }
    }
    if (libc == nullptr) {
        return p;
    }
    if (wall_ms) {
        p.heap_share = libc->calls_ms / *wall_ms;
    }
    for (size_t i = 0; i < p.rows.size(); ++i) {
        ProgramRow& row = p.rows[i];
        if (!row.has || row.void_figures) {
            continue;
        }
        row.vs_libc_ms = row.calls_ms - libc->calls_ms;
        if (wall_ms) {
            row.share_of_run = *row.vs_libc_ms / *wall_ms;
        }
        // Only a strict saving counts, and of equal savings the first row wins. An index stays
        // good when the result is copied, where a pointer into the rows would not.
        if (&row != libc && *row.vs_libc_ms < 0 &&
            (!p.best || *row.vs_libc_ms < *p.rows[*p.best].vs_libc_ms)) {
            p.best = i;
        }
    }
    return p;
}

nlohmann::json to_json(const ProgramTerms& p) {
    auto or_null = [](const std::optional<double>& v) {
        return v ? number_or_null(*v) : nlohmann::json(nullptr);
    };
    nlohmann::json heaps = nlohmann::json::array();
    for (const ProgramRow& row : p.rows) {
        heaps.push_back({{"contender", row.contender->name},
                         {"calls_ms", row.has ? number_or_null(row.calls_ms) : nullptr},
                         {"vs_libc_ms", or_null(row.vs_libc_ms)},
                         {"share_of_run", or_null(row.share_of_run)},
                         {"void", row.void_figures}});
    }
    return {{"heap_calls_share_of_run", or_null(p.heap_share)}, {"heaps", heaps}};
}
