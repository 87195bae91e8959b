#include "compare/model/trace_workload.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compare/model/exit_status.h"
#include "compare/model/trace_pool.h"
#include "compare/system/machine.h"
#include "process/process.h"
#include "trace/printable.h"
#include "trace/replay.h"

namespace {

std::string gib_text(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    return text;
}

}  // namespace

Result<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                        const std::vector<const Contender*>& contenders,
                                        WorkloadNeeds& needs) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return fail("cannot read " + printable_text(path) + ": " + std::strerror(errno),
                    EXIT_USAGE);
    }
    // The path goes into every worker's figures and the JSON as text.
    if (printable_text(resolved) != resolved) {
        return fail("the path " + printable_text(resolved) +
                        " holds bytes that are not printable text: give the trace another name",
                    EXIT_USAGE);
    }
    std::string error;
    PreparedTrace prepared;
    if (!trace_prepare(resolved, prepared, error)) {
        return fail(error, EXIT_USAGE);
    }
    // A replay of no call has no cost per call to give.
    if (prepared.calls.empty()) {
        return fail(std::string(resolved) + " holds no heap call to replay", EXIT_USAGE);
    }
    TraceNeeds trace_needs_found;
    if (Result<void> worked_out = trace_needs(prepared, rounds, trace_needs_found,
                                              [] { return process_interruption() != 0; });
        !worked_out) {
        return fail(worked_out.message(), process_interruption() != 0 ? EXIT_ERROR : EXIT_USAGE);
    }
    TraceSource t;
    t.path = resolved;
    t.rounds = rounds;
    t.calls = prepared.calls.size();
    t.file_bytes = prepared.file_bytes;
    t.threads = static_cast<uint32_t>(prepared.threads.size());
    t.cut = prepared.cut;
    t.command = trace_command_text(prepared);
    needs = WorkloadNeeds{};
    needs.pool_drawn = {trace_needs_found.pool_drawn[rounds - 1]};
    needs.pool_resident = trace_needs_found.pool_resident;
    needs.libc_live = trace_needs_found.live_peak.peak_bytes;
    if (std::optional<uint64_t> available = memory_available()) {
        for (const Contender* c : contenders) {
            uint64_t need = trace_run_memory_need(c->kind, trace_needs_found);
            if (need > *available) {
                return fail(std::string(c->name) + " needs about " + gib_text(need) +
                                " to replay " + t.path + ", and this machine has " +
                                gib_text(*available) + " available",
                            EXIT_ERROR);
            }
        }
    }
    return ComparedWorkload(REPORT_WORKLOAD, t);
}

std::string trace_command_text(const PreparedTrace& prepared) {
    std::string command = prepared.command;
    for (char& ch : command) {
        ch = ch == '\0' ? ' ' : ch;
    }
    while (!command.empty() && command.back() == ' ') {
        command.pop_back();
    }
    // The program's arguments are outside bytes: escaped here, where both the parent and the
    // workers take them from, so that what each says of the trace is the same valid text.
    return printable_text(command);
}
