/*
 * Turns a trace file into a comparison's workload: it resolves the path, prepares the trace, then
 * copies out its facts and what it needs of the heaps. Failing to resolve or prepare returns
 * nothing and leaves `needs` as it was.
 */
#include "compare/trace_workload.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "trace/replay.h"

std::optional<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                               WorkloadNeeds& needs, std::string& error) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    PreparedTrace prepared;
    if (!trace_prepare(resolved, prepared, error)) {
        return std::nullopt;
    }
    TraceSource t;
    t.path = resolved;
    t.rounds = rounds;
    t.calls = prepared.calls.size();
    t.file_bytes = prepared.file_bytes;
    t.threads = static_cast<uint32_t>(prepared.threads.size());
    t.cut = prepared.cut;
    t.command = prepared.command;
    // NUL bytes become blanks so that the command prints as one line: "a\0-b\0" turns into "a -b"
    // once the trailing blank is dropped below.
    for (char& ch : t.command) {
        ch = ch == '\0' ? ' ' : ch;
    }
    while (!t.command.empty() && t.command.back() == ' ') {
        t.command.pop_back();
    }
    needs = WorkloadNeeds{};
    needs.pool_drawn = {0};
    needs.libc_live = trace_live_peak(prepared).peak_bytes;
    return ComparedWorkload(REPORT_WORKLOAD, t);
}
