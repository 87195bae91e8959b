/*
 * Renders a prepared trace as one string, appended section by section in a fixed order, with small
 * helpers that each turn one value into text. The per-thread counts are totalled while the thread
 * rows are printed, and those totals feed the section across threads. One later walk over the
 * calls fills the size bins, the largest request and the pool's counters together, so the rows
 * made from them must come after it. The trace is only read, and one without any calls is valid
 * input.
 */
#include "trace/show.h"

#include <bit>
#include <cstdio>
#include <ctime>

#include "alloc/pool.h"
#include "trace/printable.h"
#include "trace/reader.h"

namespace {

// The power-of-two bin of `value`: 0 for 0, k for 2^(k-1) .. 2^k - 1.
int bin_of(uint64_t value) {
    // 5 has 61 leading zero bits, so it lands in bin 3 (4 to 7). A value with its top bit set
    // lands in bin 64, which is why an array of bins needs 65 entries.
    return value == 0 ? 0 : 64 - std::countl_zero(value);
}

std::string bin_label(int bin) {
    if (bin == 0) {
        return "0";
    }
    // Bin 3 gives a low end of 4 and a high end of 7, so its label reads 4-7.
    uint64_t low = uint64_t{1} << (bin - 1);
    // Shifting a 64-bit value by 64 is undefined, so the last bin takes its upper end directly.
    uint64_t high = bin == 64 ? UINT64_MAX : (uint64_t{1} << bin) - 1;
    // Bin 1 holds just the value 1, so it shows one number instead of a range.
    return low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
}

// A label as wide as the column, or wider, still gets one space, so it can't run into the number
// after it.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// `after` follows the number directly, so callers begin it with their own space.
void line(std::string& out, const std::string& label, uint64_t value,
          const std::string& after = "") {
    out += "  " + padded(label, 38) + std::to_string(value) + after + "\n";
}

std::string utc_time(uint64_t ns) {
    // Integer division drops the fraction, so a start 4.999 seconds into a minute shows as second
    // 4.
    auto seconds = static_cast<time_t>(ns / 1000000000u);
    tm parts{};
    // Fills the caller's own struct rather than a shared static one, and ignores the local time
    // zone.
    gmtime_r(&seconds, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string ending_text(const PreparedTrace& t) {
    // Tested before `ending`, which is not read at all for a cut trace.
    if (t.cut) {
        return "cut short after " + std::to_string(t.cut_block) +
               " whole blocks (the recorded file stopped at offset " +
               std::to_string(t.cut_offset) +
               "): the process ended before its recording did; "
               "the calls are those of the whole blocks";
    }
    switch (t.ending) {
        case TRACE_ENDED_EXIT:
            return "exit";
        case TRACE_ENDED_IMMEDIATE:
            return "_exit(" + std::to_string(t.exit_code) + ")";
        case TRACE_ENDED_EXEC:
            return "exec " + printable_text(t.exec_path);
        default:
            return "unknown";
    }
}

// An empty whole gives 0.0%, since zero divided by zero would print as not a number. 1 of 2 gives
// 50.0%.
std::string percent_text(uint64_t part, uint64_t whole) {
    char text[32];
    std::snprintf(
        text, sizeof text, "%.1f%%",
        whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string ms_text(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ns) / 1e6);
    return text;
}

std::string times_text(const PreparedTrace& t) {
    if (t.times) {
        return ms_text(t.times->wall_ns) + " wall, " + ms_text(t.times->user_ns) + " user CPU, " +
               ms_text(t.times->system_ns) + " system CPU";
    }
    // Tested before the general answer, so a version 1 trace that was also cut short gets this
    // text.
    if (t.header.version == 1) {
        return "not recorded (a trace of version 1)";
    }
    return "not known (the process ended before its recording did)";
}

const char* origin_text(uint32_t origin) {
    switch (origin) {
        case TRACE_ORIGIN_FORK:
            return "a child by fork";
        case TRACE_ORIGIN_CLONE:
            return "a child that skipped the fork handlers";
        // Any origin other than the two above ends up here, unfamiliar values included.
        default:
            return "a program started by exec";
    }
}

}  // namespace

std::string trace_show_text(const PreparedTrace& t) {
    std::string out;
    out += "command: " + printable_text(trace_command_text(t.command)) + "\n";
    out += "process: " + std::to_string(t.header.pid) + " (parent " +
           std::to_string(t.header.parent_pid) + "), " + origin_text(t.header.origin) +
           ", started " + utc_time(t.header.start_realtime_ns) + "\n";
    out += "ended: " + ending_text(t) + "\n";
    out += "time: " + times_text(t) + "\n";
    out += "file: " + std::to_string(t.file_bytes) + " bytes" +
           (t.compressed ? ", zstd-compressed blocks" : "") + "\n";

    KindCounts kinds = trace_kind_counts(t);
    out += "\ncalls: " + std::to_string(t.calls.size()) + "\n";
    // Kind 0 gets no row. `k` indexes the counts and the names alike, so the names must stay in
    // the order of the kinds.
    for (int k = 1; k < TRACE_KIND_END; ++k) {
        if (kinds.calls[k] != 0) {
            line(out, TRACE_KIND_NAMES[k], kinds.calls[k],
                 kinds.failed[k] != 0 ? "  (" + std::to_string(kinds.failed[k]) + " returned null)"
                                      : "");
        }
    }

    out += "\nthreads: " + std::to_string(t.threads.size()) + "\n";
    uint64_t freed_across = 0, resized_across = 0;
    for (size_t i = 0; i < t.threads.size(); ++i) {
        const ReplayThread& thread = t.threads[i];
        std::string across;
        // One nonzero count is enough to print both, so a row can read "1 frees and 0 reallocs".
        if (thread.freed_of_others != 0 || thread.resized_of_others != 0) {
            across = ", of which " + std::to_string(thread.freed_of_others) + " frees and " +
                     std::to_string(thread.resized_of_others) +
                     " reallocs of blocks another thread got";
        }
        line(out, "thread " + std::to_string(i) + " (tid " + std::to_string(thread.tid) + ")",
             thread.calls, " calls" + across);
        freed_across += thread.freed_of_others;
        resized_across += thread.resized_of_others;
    }
    if (t.threads.size() > 1) {
        out += "\nacross threads:\n";
        line(out, "blocks freed by another thread", freed_across,
             " (" + percent_text(freed_across, kinds.calls[TRACE_FREE]) + " of the frees)");
        // The share is taken of the realloc and reallocarray calls together.
        line(out, "blocks resized by another thread", resized_across,
             " (" +
                 percent_text(resized_across,
                              kinds.calls[TRACE_REALLOC] + kinds.calls[TRACE_REALLOCARRAY]) +
                 " of the reallocs)");
        uint64_t by_reason[REPLAY_WAIT_REASONS] = {};
        for (const ReplayWait& w : t.waits) {
            // The reason is an index into the array, so it must stay below REPLAY_WAIT_REASONS.
            ++by_reason[w.reason];
        }
        line(out, "waits of a replay on threads", t.waits.size(),
             " (" + std::to_string(by_reason[REPLAY_WAIT_HANDED]) + " for a block handed over, " +
                 std::to_string(by_reason[REPLAY_WAIT_REUSED]) + " for an address reused, " +
                 std::to_string(by_reason[REPLAY_WAIT_START]) + " for a thread's start)");
    }

    // One walk for sizes, the largest request and the pool's limits.
    uint64_t size_bins[65] = {};
    uint64_t largest = 0;
    size_t largest_at = 0;
    // Lets a first request of 0 bytes become the largest; comparing with the initial 0 alone would
    // never pick it.
    bool any_request = false;
    uint64_t above_pool = 0, over_aligned = 0, zeroed = 0;
    // The header counts towards the pool's total, so the largest size that can be asked is
    // 2147483648 - 16 = 2147483632 bytes.
    constexpr uint64_t POOL_LARGEST = MAX_TOTAL - HEADER_SIZE;
    constexpr uint64_t POOL_ALIGNMENT = HEADER_SIZE;
    ReplaySizes size_of(t);
    for (size_t i = 0; i < t.calls.size(); ++i) {
        const ReplayCall& call = t.calls[i];
        ReplayExact asked = size_of(call);
        TraceKind kind = replay_kind(call);
        // Everything but a free counts as a request, including reallocs and calls that returned
        // null.
        if (kind != TRACE_FREE) {
            ++size_bins[bin_of(asked.size)];
            // The strict comparison keeps the first of several equal requests.
            if (!any_request || asked.size > largest) {
                largest = asked.size;
                largest_at = i;
                any_request = true;
            }
            // Each comparison adds 1 or 0; a request of exactly the limit is not counted.
            above_pool += asked.size > POOL_LARGEST;
            over_aligned += asked.alignment > POOL_ALIGNMENT;
            zeroed += kind == TRACE_CALLOC;
        }
    }

    out += "\nrequests by size, in bytes asked:\n";
    for (int b = 0; b <= 64; ++b) {
        if (size_bins[b] != 0) {
            line(out, bin_label(b), size_bins[b]);
        }
    }
    const LivePeak& peak = t.live_peak;
    // `at_call` is an index from 0 while the total is a count, so the last of 8 calls reads as
    // "call 7 of 8".
    out += "\npeak live: " + std::to_string(peak.peak_bytes) + " bytes asked, in " +
           std::to_string(peak.blocks) + " blocks, after call " + std::to_string(peak.at_call) +
           " of " + std::to_string(t.calls.size()) + "\n";
    out += "\nblock lifetimes, in calls from hand-out to release:\n";
    for (int b = 0; b <= 64; ++b) {
        if (t.lifetimes.bins[b] != 0) {
            line(out, bin_label(b), t.lifetimes.bins[b]);
        }
    }
    // With 5 block ids and 2 releases the row shows 3.
    line(out, "still live at the end", t.block_ids - t.lifetimes.released);
    // Without a request `largest_at` is still 0 and could index an empty list of calls.
    if (any_request) {
        out += "\nlargest request: " + std::to_string(largest) + " bytes (" +
               TRACE_KIND_NAMES[replay_kind(t.calls[largest_at])] + ", call " +
               std::to_string(largest_at) + ")\n";
    }
    out += "\nleft out of the replay:\n";
    line(out, "free of an address never handed out", t.left_out.free_unknown);
    line(out, "realloc of such an address", t.left_out.realloc_unknown);
    line(out, "free of a block already freed", t.left_out.free_released, " (a double free)");
    line(out, "realloc of such a block", t.left_out.realloc_released);
    // The table of loss texts is used only when a loss was recorded. The std::string is needed
    // because two character pointers can't be added.
    line(out, "calls the recorder missed", t.missed_calls,
         t.lost == TRACE_LOST_NONE ? " (made inside the recorder, by a signal handler)"
                                   : std::string(" (lost: ") + TRACE_LOST_TEXTS[t.lost] + ")");
    line(out, "calls lost as the process ended", t.order_gaps,
         " (numbered, never written: the calls waiting for them went on)");
    line(out, "addresses handed out again while live", t.reused_live,
         " (the old block is never freed)");
    out += "\nwhat the pool cannot serve as asked (alloc/pool.h):\n";
    line(out, "above its largest request", above_pool,
         " (more than " + std::to_string(POOL_LARGEST) + " bytes: it refuses them)");
    line(out, "alignment above " + std::to_string(POOL_ALIGNMENT), over_aligned,
         " (it aligns to 16 bytes)");
    line(out, "calloc", zeroed, " (it would have to zero them)");
    return out;
}
