/*
 * Walks a prepared trace's calls once, in order, and stops at the first that breaks a rule. Two
 * running counts carry the state between calls: block ids handed out and exact sizes used up. The
 * id total is compared with the trace's own figure only after the last call has passed.
 */
#include "compare/model/trace_rules.h"

Result<void> replay_check(const PreparedTrace& trace) {
    constexpr uint8_t KNOWN_FLAGS = REPLAY_RELEASES_OLD | REPLAY_EXACT | REPLAY_OVERFLOW;
    uint64_t next_id = 0;
    size_t exact = 0;
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        const ReplayCall& c = trace.calls[i];
        TraceKind kind = replay_kind(c);
        bool resizes = kind == TRACE_REALLOC || kind == TRACE_REALLOCARRAY;
        const char* fault = nullptr;
        uint64_t size = c.size;
        // Past the table's end the size reads as 0 and the count still moves on: with 2 entries,
        // the third marked call makes it 3, which the chain below refuses.
        if ((c.kind & REPLAY_EXACT) != 0) {
            size = exact < trace.exact.size() ? trace.exact[exact].size : 0;
            ++exact;
        }
        if (kind < TRACE_MALLOC || kind >= TRACE_KIND_END) {
            fault = "an unknown kind";
        } else if ((c.kind & ~(REPLAY_KIND_MASK | KNOWN_FLAGS)) != 0) {
            fault = "an unknown flag";
        } else if (c.align_log2 >= 64) {
            fault = "an alignment past 2^63";
        } else if ((c.kind & REPLAY_EXACT) != 0 && exact > trace.exact.size()) {
            fault = "an exact size past the side table";
        } else if (c.block != NO_BLOCK && (kind == TRACE_FREE || c.block != next_id)) {
            // After ids 0 and 1 only 2 passes, so repeats and gaps both end here.
            fault = "a block id out of order";
        } else if (c.old_block != NO_BLOCK &&
                   ((kind != TRACE_FREE && !resizes) || c.old_block >= next_id)) {
            // next_id does not yet count this call's block, so a realloc cannot name its own new
            // block as the old one.
            fault = "an old block that was never handed out before it";
        } else if ((c.kind & REPLAY_RELEASES_OLD) != 0 && c.old_block == NO_BLOCK) {
            fault = "a release without an old block";
        } else if (resizes && (c.kind & REPLAY_RELEASES_OLD) != 0 && c.block == NO_BLOCK &&
                   (size != 0 || (c.kind & REPLAY_OVERFLOW) != 0)) {
            fault = "a realloc that ends its block with nothing for a size above 0";
        }
        if (fault != nullptr) {
            return fail("call " + std::to_string(i) + " of the prepared trace has " + fault);
        }
        if (c.block != NO_BLOCK) {
            ++next_id;
        }
    }
    if (next_id != trace.block_ids) {
        return fail("the prepared trace hands out " + std::to_string(next_id) +
                    " block ids but says " + std::to_string(trace.block_ids));
    }
    return {};
}
