#include "trace/replay.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "trace/reader.h"

namespace {

// A record as read, before the order is known.
struct Pending {
    uint64_t sequence;
    uint64_t result;
    uint64_t size;
    uint64_t argument;
    uint64_t offset;  // of its block in the file
    uint32_t thread;
    uint8_t kind;
    uint8_t flags;
};

// Collects every record and each thread's kernel id.
class Collector : public TraceVisitor {
  public:
    MappedArray<Pending> pending;
    MappedArray<ReplayThread> threads;
    bool out_of_memory = false;

    bool records(uint32_t thread, uint32_t tid, const TraceRecord* records, uint32_t count,
                 const unsigned char* /*encoded*/, size_t /*encoded_bytes*/, uint64_t offset,
                 std::string& error) override {
        if (thread >= threads.size() && !threads.resize_zeroed(size_t{thread} + 1)) {
            return no_memory(error);
        }
        threads[thread].tid = tid;
        if (!pending.reserve(pending.size() + count)) {
            return no_memory(error);
        }
        for (uint32_t i = 0; i < count; ++i) {
            const TraceRecord& r = records[i];
            pending.push_back(
                {r.sequence, r.result, r.size, r.argument, offset, thread, r.kind, r.flags});
        }
        return true;
    }

  private:
    bool no_memory(std::string& error) {
        out_of_memory = true;
        error = std::string("no memory for the records: ") + std::strerror(errno);
        return false;
    }
};

// Live addresses and their ids: open addressing with linear probing, in a mapping.
class AddressMap {
  public:
    bool init() { return grow(1u << 16); }

    // The id of `address`, or NO_BLOCK.
    uint32_t find(uint64_t address) const {
        for (size_t i = slot(address);; i = (i + 1) & mask_) {
            if (slots_[i].address == address) {
                return slots_[i].id;
            }
            if (slots_[i].address == 0) {
                return NO_BLOCK;
            }
        }
    }

    // Sets the id of `address`; true if it was there already (then replaced).
    bool put(uint64_t address, uint32_t id, bool& ok) {
        ok = true;
        if ((used_ + 1) * 2 > slots_.size() && !grow(slots_.size() * 2)) {
            ok = false;
            return false;
        }
        size_t i = slot(address);
        for (; slots_[i].address != 0; i = (i + 1) & mask_) {
            if (slots_[i].address == address) {
                slots_[i].id = id;
                return true;
            }
        }
        slots_[i] = {address, id};
        ++used_;
        return false;
    }

    // Removes `address`, which is there (backward-shift deletion keeps every probe chain).
    void erase(uint64_t address) {
        size_t i = slot(address);
        while (slots_[i].address != address) {
            i = (i + 1) & mask_;
        }
        for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            if (slots_[j].address == 0) {
                break;
            }
            size_t home = slot(slots_[j].address);
            // Move j back to the hole at i unless its home lies cyclically in (i, j].
            bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = {0, 0};
        --used_;
    }

  private:
    struct Slot {
        uint64_t address;  // 0: empty (null is never a live block)
        uint32_t id;
    };

    size_t slot(uint64_t address) const {
        return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    bool grow(size_t count) {
        MappedArray<Slot> old = std::move(slots_);
        if (!slots_.resize_zeroed(count)) {
            slots_ = std::move(old);
            return false;
        }
        mask_ = count - 1;
        shift_ = 64 - std::countr_zero(count);
        used_ = 0;
        for (const Slot& s : old) {
            if (s.address != 0) {
                size_t i = slot(s.address);
                while (slots_[i].address != 0) {
                    i = (i + 1) & mask_;
                }
                slots_[i] = s;
                ++used_;
            }
        }
        return true;
    }

    MappedArray<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t used_ = 0;
};

bool is_aligned_kind(uint8_t kind) {
    return kind == TRACE_POSIX_MEMALIGN || kind == TRACE_ALIGNED_ALLOC || kind == TRACE_MEMALIGN ||
           kind == TRACE_VALLOC || kind == TRACE_PVALLOC;
}

bool prepare(bool read_ok, Collector& collector, const TraceSummary& summary, PreparedTrace& out,
             std::string& error) {
    if (!read_ok) {
        return false;
    }
    MappedArray<Pending>& pending = collector.pending;
    auto by_sequence = [](const Pending& a, const Pending& b) { return a.sequence < b.sequence; };
    if (!std::is_sorted(pending.begin(), pending.end(), by_sequence)) {
        std::sort(pending.begin(), pending.end(), by_sequence);
    }
    for (size_t i = 1; i < pending.size(); ++i) {
        if (pending[i].sequence == pending[i - 1].sequence) {
            error = "offset " + std::to_string(pending[i].offset) + ": sequence number " +
                    std::to_string(pending[i].sequence) +
                    " is recorded twice (also in the block at offset " +
                    std::to_string(pending[i - 1].offset) + "): the records do not add up";
            return false;
        }
    }
    out.threads = std::move(collector.threads);
    AddressMap live;
    if (!live.init() || !out.calls.reserve(pending.size())) {
        error = std::string("no memory to prepare the trace: ") + std::strerror(errno);
        return false;
    }
    uint64_t next_id = 0;
    // A new id for `address`, which a call just returned.
    auto new_id = [&](uint64_t address, uint32_t& id) {
        if (next_id >= NO_BLOCK) {
            error = "offset " + std::to_string(pending[pending.size() - 1].offset) +
                    ": more than " + std::to_string(NO_BLOCK - 1) + " blocks: too many to replay";
            return false;
        }
        id = static_cast<uint32_t>(next_id++);
        bool ok = true;
        if (live.put(address, id, ok)) {
            ++out.reused_live;
        }
        if (!ok) {
            error = std::string("no memory for the address map: ") + std::strerror(errno);
        }
        return ok;
    };
    for (const Pending& p : pending) {
        ReplayCall call{NO_BLOCK, NO_BLOCK,
                        0,        p.kind,
                        0,        static_cast<uint16_t>(std::min<uint32_t>(p.thread, 0xFFFF))};
        if (p.kind == TRACE_FREE) {
            if (p.argument != 0) {
                uint32_t id = live.find(p.argument);
                if (id == NO_BLOCK) {
                    ++out.left_out.free_unknown;
                    continue;
                }
                live.erase(p.argument);
                call.old_block = id;
                call.kind |= REPLAY_RELEASES_OLD;
            }
        } else if ((p.kind == TRACE_REALLOC || p.kind == TRACE_REALLOCARRAY) && p.argument != 0) {
            uint32_t old_id = live.find(p.argument);
            if (old_id == NO_BLOCK) {
                ++out.left_out.realloc_unknown;
                continue;
            }
            call.old_block = old_id;
            bool zero_size = p.size == 0 && (p.flags & TRACE_FLAG_OVERFLOW) == 0;
            if (p.result != 0 || zero_size) {
                live.erase(p.argument);
                call.kind |= REPLAY_RELEASES_OLD;
            }
            if (p.result != 0 && !new_id(p.result, call.block)) {
                return false;
            }
        } else if (p.result != 0 && !new_id(p.result, call.block)) {
            return false;
        }
        uint64_t alignment = is_aligned_kind(p.kind) ? p.argument : 0;
        bool overflow = (p.flags & TRACE_FLAG_OVERFLOW) != 0;
        if (overflow) {
            call.kind |= REPLAY_OVERFLOW;
        }
        bool power = alignment != 0 && std::has_single_bit(alignment);
        if (p.size > UINT32_MAX || overflow || (alignment != 0 && !power) ||
            (is_aligned_kind(p.kind) && alignment == 0)) {
            call.kind |= REPLAY_EXACT;
            call.size = static_cast<uint32_t>(std::min<uint64_t>(p.size, UINT32_MAX));
            if (!out.exact.push_back({p.size, alignment})) {
                error = std::string("no memory for the exact sizes: ") + std::strerror(errno);
                return false;
            }
        } else {
            call.size = static_cast<uint32_t>(p.size);
        }
        if (power) {
            call.align_log2 = static_cast<uint8_t>(std::countr_zero(alignment));
        }
        out.calls.push_back(call);
        out.threads[p.thread].calls++;
    }
    out.block_ids = static_cast<uint32_t>(next_id);
    out.header = summary.header;
    out.command = summary.command;
    out.cut = summary.cut;
    out.cut_block = summary.cut_block;
    out.cut_offset = summary.cut_offset;
    out.compressed = summary.compressed;
    out.file_bytes = summary.file_bytes;
    out.exec_path = summary.exec_path;
    if (summary.has_end) {
        out.ending = summary.end.ending;
        out.exit_code = summary.end.exit_code;
        out.missed_calls = summary.end.missed_calls;
    } else if (summary.ends_with_exec) {
        out.ending = TRACE_ENDED_EXEC;
    }
    return true;
}

}  // namespace

bool trace_prepare(const std::string& path, PreparedTrace& out, std::string& error) {
    out = PreparedTrace{};
    Collector collector;
    TraceSummary summary;
    bool read = trace_read_file(path, collector, summary, error);
    if (read && !prepare(true, collector, summary, out, error)) {
        error = path + ": " + error;
        out = PreparedTrace{};
        return false;
    }
    return read;
}

bool trace_prepare_bytes(const unsigned char* data, size_t size, PreparedTrace& out,
                         std::string& error) {
    out = PreparedTrace{};
    Collector collector;
    TraceSummary summary;
    bool ok = prepare(trace_read_bytes(data, size, collector, summary, error), collector, summary,
                      out, error);
    if (!ok) {
        out = PreparedTrace{};
    }
    return ok;
}

ReplayExact ReplaySizes::operator()(const ReplayCall& call) {
    if ((call.kind & REPLAY_EXACT) != 0) {
        return trace_.exact[next_exact_++];
    }
    return {call.size, is_aligned_kind(replay_kind(call)) ? uint64_t{1} << call.align_log2 : 0};
}

LivePeak trace_live_peak(const PreparedTrace& trace) {
    LivePeak peak;
    MappedArray<uint64_t> sizes;
    if (!sizes.resize_zeroed(trace.block_ids)) {
        return peak;
    }
    ReplaySizes size_of(trace);
    uint64_t live_bytes = 0;
    uint64_t live_blocks = 0;
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        const ReplayCall& call = trace.calls[i];
        uint64_t asked = size_of(call).size;
        if ((call.kind & REPLAY_RELEASES_OLD) != 0) {
            live_bytes -= sizes[call.old_block];
            --live_blocks;
        }
        if (call.block != NO_BLOCK) {
            sizes[call.block] = asked;
            live_bytes += asked;
            ++live_blocks;
            if (live_bytes > peak.peak_bytes) {
                peak = {live_bytes, i, live_blocks};
            }
        }
    }
    return peak;
}

KindCounts trace_kind_counts(const PreparedTrace& trace) {
    KindCounts counts;
    for (const ReplayCall& call : trace.calls) {
        TraceKind kind = replay_kind(call);
        ++counts.calls[kind];
        bool released = (call.kind & REPLAY_RELEASES_OLD) != 0;
        if (kind != TRACE_FREE && call.block == NO_BLOCK && !released) {
            ++counts.failed[kind];
        }
    }
    return counts;
}
