#include "compare/model/trace_workload.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "compare/model/exit_status.h"
#include "compare/model/trace_pool.h"
#include "compare/model/workload_fields.h"
#include "process/process.h"
#include "trace/printable.h"
#include "trace/replay.h"
#include "trace/system_memory.h"

namespace {

std::string gib_text(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    return text;
}

// "20 ns", "3.3 min", "2.8 h": a duration in nanoseconds said roughly.
std::string duration_text(double ns) {
    char text[32];
    if (ns < 1e3) {
        std::snprintf(text, sizeof text, "%.0f ns", ns);
    } else if (ns < 60e9) {
        std::snprintf(text, sizeof text, "%.0f s", ns / 1e9);
    } else if (ns < 3600e9) {
        std::snprintf(text, sizeof text, "%.1f min", ns / 60e9);
    } else {
        std::snprintf(text, sizeof text, "%.1f h", ns / 3600e9);
    }
    return text;
}

}  // namespace

bool trace_no_memory(const std::string& message, const std::string& path) {
    std::string_view rest = message;
    if (rest.starts_with(path + ": ")) {
        rest.remove_prefix(path.size() + 2);
    }
    return rest.starts_with(TRACE_NO_MEMORY);
}

Result<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                        const std::vector<const Contender*>& contenders,
                                        WorkloadNeeds& needs) {
    return trace_workload(path, rounds, contenders, needs,
                          trace_memory_available().value_or(UINT64_MAX));
}

Result<ComparedWorkload> trace_workload(const std::string& path, uint32_t rounds,
                                        const std::vector<const Contender*>& contenders,
                                        WorkloadNeeds& needs, uint64_t prepare_budget) {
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
    if (!trace_prepare(resolved, prepared, error, prepare_budget)) {
        // A trace too large for the memory this machine has left is no fault of the command
        // line: nothing can be measured.
        return fail(error, trace_no_memory(error, resolved) ? EXIT_ERROR : EXIT_USAGE);
    }
    // A replay of no call has no cost per call to give.
    if (prepared.calls.empty()) {
        return fail(std::string(resolved) + " holds no heap call to replay", EXIT_USAGE);
    }
    // A replay as long as the generated workload allows at most, so that no comparison starts
    // on hours of runs without a word.
    uint64_t per_run = uint64_t{rounds} * prepared.calls.size();
    if (per_run > MAX_TEST_OPERATIONS) {
        uint64_t most_rounds = MAX_TEST_OPERATIONS / prepared.calls.size();
        return fail(
            std::to_string(prepared.calls.size()) + " calls times " + std::to_string(rounds) +
                " rounds is " + std::to_string(per_run) + " calls a run, more than the " +
                std::to_string(MAX_TEST_OPERATIONS) + " a test may make: even at " +
                duration_text(FAST_CALL_NS) + " a call, a fast heap's, each run would take " +
                duration_text(static_cast<double>(per_run) * FAST_CALL_NS) +
                (most_rounds >= 2 ? "; give --rounds " + std::to_string(most_rounds) + " or fewer"
                                  : "; the trace is too long to replay twice"),
            EXIT_USAGE);
    }
    TraceNeeds trace_needs_found;
    if (Result<void> worked_out = trace_needs(prepared, rounds, trace_needs_found,
                                              [] { return process_interruption() != 0; });
        !worked_out) {
        bool machine = process_interruption() != 0 || trace_no_memory(worked_out.message(), "");
        return fail(worked_out.message(), machine ? EXIT_ERROR : EXIT_USAGE);
    }
    TraceSource t;
    t.path = resolved;
    t.rounds = rounds;
    t.calls = prepared.calls.size();
    t.file_bytes = prepared.file_bytes;
    t.threads = static_cast<uint32_t>(prepared.threads.size());
    t.threads_at_once = trace_threads_at_once(prepared);
    t.cut = prepared.cut;
    t.command = trace_command_text(prepared);
    t.recorded = recorded_times(prepared);
    needs = WorkloadNeeds{};
    needs.pool_drawn = {trace_needs_found.pool_drawn[rounds - 1]};
    needs.pool_resident = trace_needs_found.pool_resident;
    needs.libc_live = trace_needs_found.live_peak.peak_bytes;
    if (std::optional<uint64_t> available = trace_memory_available()) {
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

std::optional<RecordedTimes> recorded_times(const PreparedTrace& prepared) {
    if (!prepared.times || prepared.times->wall_ns == 0) {
        return std::nullopt;  // a wall time of 0 is none measured
    }
    return RecordedTimes{prepared.times->wall_ns, prepared.times->user_ns,
                         prepared.times->system_ns};
}
