#include "trace/replay.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "trace/reader.h"
#include "trace/system_memory.h"

namespace {

bool is_aligned_kind(uint8_t kind) {
    return kind == TRACE_POSIX_MEMALIGN || kind == TRACE_ALIGNED_ALLOC || kind == TRACE_MEMALIGN ||
           kind == TRACE_VALLOC || kind == TRACE_PVALLOC;
}

// The alignment a record asked for: its argument for the aligned kinds, else 0.
uint64_t alignment_of(const TraceRecord& r) {
    return is_aligned_kind(r.kind) ? r.argument : 0;
}

// Whether a record's size and alignment go to the exact side table: a size beyond 32 bits, an
// overflow, an alignment that is no power of two or none at all for an aligned kind.
bool needs_exact(const TraceRecord& r) {
    uint64_t alignment = alignment_of(r);
    bool overflow = (r.flags & TRACE_FLAG_OVERFLOW) != 0;
    return r.size > UINT32_MAX || overflow || (alignment != 0 && !std::has_single_bit(alignment)) ||
           (is_aligned_kind(r.kind) && alignment == 0);
}

std::string no_memory(const std::string& what) {
    return std::string(TRACE_NO_MEMORY) + " for " + what + ": " + std::strerror(errno);
}

std::string mib_text(uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// Where one records block lies, and the sequence numbers it spans.
struct BlockRun {
    uint64_t offset;
    uint64_t first;  // sequence number of its first record
    uint64_t last;   // and of its last
    uint32_t count;  // records
    uint32_t thread;
    uint32_t encoded_bytes;  // its records as encoded, expanded if compressed
};

// The first read: every block's place, each thread's kernel id, and what the preparation will
// need (records, exact sizes).
class Indexer : public TraceVisitor {
  public:
    MappedArray<BlockRun> blocks;
    MappedArray<ReplayThread> threads;
    uint64_t records_seen = 0;
    uint64_t exact_seen = 0;

    bool records(uint32_t thread, uint32_t tid, const TraceRecord* records, uint32_t count,
                 const unsigned char* /*encoded*/, size_t encoded_bytes, uint64_t offset,
                 std::string& error) override {
        if (thread >= threads.size() && !threads.resize_zeroed(size_t{thread} + 1)) {
            error = no_memory("the threads");
            return false;
        }
        threads[thread].tid = tid;
        if (!blocks.push_back({offset, records[0].sequence, records[count - 1].sequence, count,
                               thread, static_cast<uint32_t>(encoded_bytes)})) {
            error = no_memory("the blocks");
            return false;
        }
        records_seen += count;
        for (uint32_t i = 0; i < count; ++i) {
            exact_seen += needs_exact(records[i]);
        }
        return true;
    }
};

// The most bytes the blocks being merged hold at once: the expanded records of every block
// whose span of sequence numbers covers a point, at the worst point. `by_first` lists the
// blocks by their first sequence number.
bool merge_peak_bytes(const MappedArray<BlockRun>& blocks, uint64_t& peak) {
    struct Event {
        uint64_t sequence;
        int64_t bytes;  // a block's bytes from its first record, given back after its last
    };
    MappedArray<Event> events;
    if (!events.reserve(blocks.size() * 2)) {
        return false;
    }
    for (const BlockRun& b : blocks) {
        events.push_back({b.first, b.encoded_bytes});
        events.push_back({b.last, -int64_t{b.encoded_bytes}});
    }
    // At one sequence number, a block that starts there is held before one that ends there
    // is given back: both are held at once.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.bytes > b.bytes;
    });
    int64_t held = 0;
    peak = 0;
    for (const Event& e : events) {
        held += e.bytes;
        peak = std::max<uint64_t>(peak, static_cast<uint64_t>(held));
    }
    return true;
}

// Live addresses with their ids, when each was handed out and the bytes it asked, and the
// addresses released since (so that a second release is told from an address never handed
// out): open addressing with linear probing, in a mapping. Each growth is checked against
// what the preparation may still take.
class AddressMap {
  public:
    struct Slot {
        uint64_t address;  // 0: empty (null is never a live block)
        uint32_t id;       // RELEASED once its block is released
        uint32_t born;     // index of the call that handed it out
    };
    static constexpr uint32_t RELEASED = NO_BLOCK;

    explicit AddressMap(uint64_t budget) : budget_(budget) {}

    bool init(std::string& error) { return rebuild(size_t{1} << 16, error); }

    // The slot of `address`, live or released, or null.
    Slot* find(uint64_t address) {
        for (size_t i = home(address);; i = (i + 1) & mask_) {
            if (slots_[i].address == address) {
                return &slots_[i];
            }
            if (slots_[i].address == 0) {
                return nullptr;
            }
        }
    }

    // The slot for `address`, made if none is there; null with `error` when the map cannot
    // grow.
    Slot* put(uint64_t address, std::string& error) {
        if ((used_ + 1) * 2 > slots_.size()) {
            // Swept of released addresses when they are half of what it holds, else doubled.
            size_t count = released_ * 2 >= used_ ? slots_.size() : slots_.size() * 2;
            if (!rebuild(count, error)) {
                return nullptr;
            }
        }
        size_t i = home(address);
        for (; slots_[i].address != 0; i = (i + 1) & mask_) {
            if (slots_[i].address == address) {
                return &slots_[i];
            }
        }
        slots_[i] = Slot{address, RELEASED, 0};
        ++used_;
        ++released_;  // until its caller makes it live
        return &slots_[i];
    }

    void make_live(Slot& s) {
        if (s.id == RELEASED) {
            --released_;
        }
    }
    void release(Slot& s) {
        s.id = RELEASED;
        ++released_;
    }

  private:
    size_t home(uint64_t address) const {
        return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    bool rebuild(size_t count, std::string& error) {
        // The old table and the new one are both held while it is rebuilt.
        if ((count + slots_.size()) * sizeof(Slot) > budget_) {
            error = std::string(TRACE_NO_MEMORY) + " for the address map: it would take " +
                    mib_text(count * sizeof(Slot)) + " besides its " +
                    mib_text(slots_.size() * sizeof(Slot)) + ", and " + mib_text(budget_) +
                    " are left to the preparation";
            return false;
        }
        MappedArray<Slot> old = std::move(slots_);
        if (!slots_.resize_zeroed(count)) {
            slots_ = std::move(old);
            error = no_memory("the address map");
            return false;
        }
        mask_ = count - 1;
        shift_ = 64 - std::countr_zero(count);
        used_ = 0;
        released_ = 0;
        for (const Slot& s : old) {
            if (s.address != 0 && s.id != RELEASED) {
                size_t i = home(s.address);
                while (slots_[i].address != 0) {
                    i = (i + 1) & mask_;
                }
                slots_[i] = s;
                ++used_;
            }
        }
        return true;
    }

    uint64_t budget_;
    MappedArray<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t used_ = 0;      // live and released addresses
    size_t released_ = 0;  // released ones
};

// The power-of-two bin of `value`: 0 for 0, k for 2^(k-1) .. 2^k - 1.
int bin_of(uint64_t value) {
    return value == 0 ? 0 : 64 - std::countl_zero(value);
}

// Turns the records, in sequence order, into prepared calls.
class Preparer {
  public:
    Preparer(PreparedTrace& out, uint64_t map_budget) : out_(out), live_(map_budget) {}

    bool init(std::string& error) { return live_.init(error); }

    bool add(const TraceRecord& r, uint32_t thread, std::string& error) {
        uint64_t index = out_.calls.size();
        if (index >= UINT32_MAX) {
            error = "more than " + std::to_string(UINT32_MAX - 1) + " calls: too many to replay";
            return false;
        }
        ReplayCall call{NO_BLOCK, NO_BLOCK,
                        0,        r.kind,
                        0,        static_cast<uint16_t>(std::min<uint32_t>(thread, 0xFFFF))};
        bool resize = (r.kind == TRACE_REALLOC || r.kind == TRACE_REALLOCARRAY) && r.argument != 0;
        if ((r.kind == TRACE_FREE && r.argument != 0) || resize) {
            AddressMap::Slot* old = live_.find(r.argument);
            if (old == nullptr || old->id == AddressMap::RELEASED) {
                bool released = old != nullptr;
                if (r.kind == TRACE_FREE) {
                    ++(released ? out_.left_out.free_released : out_.left_out.free_unknown);
                } else {
                    ++(released ? out_.left_out.realloc_released : out_.left_out.realloc_unknown);
                }
                return true;
            }
            call.old_block = old->id;
            bool zero_size = r.size == 0 && (r.flags & TRACE_FLAG_OVERFLOW) == 0;
            if (r.kind == TRACE_FREE || r.result != 0 || zero_size) {
                release(*old, index);
                call.kind |= REPLAY_RELEASES_OLD;
            }
        }
        bool hands_out = r.kind != TRACE_FREE && r.result != 0;
        if (hands_out && !new_id(r, index, call.block, error)) {
            return false;
        }
        uint64_t alignment = alignment_of(r);
        if ((r.flags & TRACE_FLAG_OVERFLOW) != 0) {
            call.kind |= REPLAY_OVERFLOW;
        }
        if (needs_exact(r)) {
            call.kind |= REPLAY_EXACT;
            call.size = static_cast<uint32_t>(std::min<uint64_t>(r.size, UINT32_MAX));
            if (!out_.exact.push_back({r.size, alignment})) {
                error = no_memory("the exact sizes");
                return false;
            }
        } else {
            call.size = static_cast<uint32_t>(r.size);
        }
        if (alignment != 0 && std::has_single_bit(alignment)) {
            call.align_log2 = static_cast<uint8_t>(std::countr_zero(alignment));
        }
        if (!out_.calls.push_back(call)) {
            error = no_memory("the calls");
            return false;
        }
        out_.threads[thread].calls++;
        return true;
    }

    uint64_t block_ids() const { return next_id_; }

  private:
    // The bytes the live block `s` asked: its call's size, or, past 32 bits, the side list's.
    uint64_t size_of(const AddressMap::Slot& s) const {
        uint32_t size = out_.calls[s.born].size;
        if (size != UINT32_MAX) {
            return size;
        }
        const LargeBlock* found =
            std::lower_bound(large_.begin(), large_.end(), s.id,
                             [](const LargeBlock& b, uint32_t id) { return b.id < id; });
        return found != large_.end() && found->id == s.id ? found->size : size;
    }

    void release(AddressMap::Slot& old, uint64_t index) {
        live_bytes_ -= size_of(old);
        --live_blocks_;
        ++out_.lifetimes.bins[bin_of(index - old.born)];
        ++out_.lifetimes.released;
        live_.release(old);
    }

    // A new id for the block `r` returned, handed out by the call at `index`.
    bool new_id(const TraceRecord& r, uint64_t index, uint32_t& id, std::string& error) {
        if (next_id_ >= NO_BLOCK) {
            error = "more than " + std::to_string(NO_BLOCK - 1) + " blocks: too many to replay";
            return false;
        }
        AddressMap::Slot* slot = live_.put(r.result, error);
        if (slot == nullptr) {
            return false;
        }
        if (slot->id != AddressMap::RELEASED) {
            ++out_.reused_live;  // its old id stays live for good
        }
        live_.make_live(*slot);
        id = static_cast<uint32_t>(next_id_++);
        slot->id = id;
        slot->born = static_cast<uint32_t>(index);
        if (r.size >= UINT32_MAX && !large_.push_back({id, r.size})) {
            error = no_memory("the large blocks");
            return false;
        }
        live_bytes_ += r.size;
        ++live_blocks_;
        if (live_bytes_ > out_.live_peak.peak_bytes) {
            out_.live_peak = {live_bytes_, index, live_blocks_};
        }
        return true;
    }

    // A block of 2^32 - 1 bytes or more, whose size its call cannot hold, by id.
    struct LargeBlock {
        uint32_t id;
        uint64_t size;
    };

    PreparedTrace& out_;
    AddressMap live_;
    MappedArray<LargeBlock> large_;  // in id order, as they are handed out
    uint64_t next_id_ = 0;
    uint64_t live_bytes_ = 0;
    uint64_t live_blocks_ = 0;
};

// A block whose records are being merged: its records, expanded, and where the next one is.
struct Active {
    unsigned char* data;  // a mapping of `capacity` bytes
    size_t capacity;
    size_t bytes;  // encoded records in it
    size_t at;     // the next record's
    uint32_t left;
    uint32_t block;    // index in the block list
    TraceRecord next;  // decoded
};

// Mappings for the blocks being merged, taken back for the next ones.
class BufferPool {
  public:
    ~BufferPool() {
        for (const Buffer& b : free_) {
            munmap(b.data, b.capacity);
        }
    }
    bool take(size_t bytes, unsigned char*& data, size_t& capacity) {
        for (size_t i = free_.size(); i-- > 0;) {
            if (free_[i].capacity >= bytes) {
                data = free_[i].data;
                capacity = free_[i].capacity;
                free_[i] = free_[free_.size() - 1];
                free_.resize_zeroed(free_.size() - 1);
                return true;
            }
        }
        capacity = std::max<size_t>(bytes, 65536);
        void* mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) {
            return false;
        }
        data = static_cast<unsigned char*>(mapped);
        return true;
    }
    void give(unsigned char* data, size_t capacity) {
        if (!free_.push_back({data, capacity})) {
            munmap(data, capacity);
        }
    }

  private:
    struct Buffer {
        unsigned char* data;
        size_t capacity;
    };
    MappedArray<Buffer> free_;
};

// The second read: every block's records merged by sequence number into `preparer`.
class Merger {
  public:
    Merger(TraceBytes& bytes, const MappedArray<BlockRun>& blocks, Preparer& preparer)
        : bytes_(bytes), blocks_(blocks), preparer_(preparer) {}

    ~Merger() {
        for (const Active& a : active_) {
            munmap(a.data, a.capacity);
        }
    }

    bool run(std::string& error) {
        if (!by_first_.reserve(blocks_.size()) || !heap_.reserve(blocks_.size()) ||
            !active_.reserve(blocks_.size())) {
            error = no_memory("the merge");
            return false;
        }
        for (uint32_t i = 0; i < blocks_.size(); ++i) {
            by_first_.push_back(i);
        }
        std::sort(by_first_.begin(), by_first_.end(), [&](uint32_t a, uint32_t b) {
            return blocks_[a].first != blocks_[b].first ? blocks_[a].first < blocks_[b].first
                                                        : a < b;
        });
        size_t pending = 0;  // by_first_[pending] is the next block to take in
        for (;;) {
            bool take_in =
                pending < by_first_.size() &&
                (heap_.empty() || blocks_[by_first_[pending]].first < top().next.sequence);
            if (take_in) {
                if (!activate(by_first_[pending++], error)) {
                    return false;
                }
                continue;
            }
            if (heap_.empty()) {
                return true;
            }
            uint32_t slot = pop();
            // Its records go on until another block's come first.
            uint64_t limit = heap_.empty() ? UINT64_MAX : top().next.sequence;
            if (pending < by_first_.size()) {
                limit = std::min(limit, blocks_[by_first_[pending]].first);
            }
            for (;;) {
                Active& a = active_[slot];
                if (!emit(a, error)) {
                    return false;
                }
                if (a.left == 0) {
                    retire(slot);
                    break;
                }
                if (a.next.sequence >= limit) {
                    push(slot);
                    break;
                }
            }
        }
    }

  private:
    bool changed(uint64_t offset, std::string& error) {
        error = "offset " + std::to_string(offset) +
                ": the block read here before is no longer the same: the file changed while it "
                "was read";
        return false;
    }

    bool activate(uint32_t block, std::string& error) {
        const BlockRun& b = blocks_[block];
        Active a{};
        a.block = block;
        a.left = b.count;
        if (!pool_.take(size_t{b.count} * TRACE_RECORD_BYTES, a.data, a.capacity)) {
            error = no_memory("the blocks being merged");
            return false;
        }
        if (!trace_reread_block(bytes_, b.offset, b.count, decompressor_, a.data, a.bytes, error)) {
            pool_.give(a.data, a.capacity);
            return false;
        }
        if (a.bytes != b.encoded_bytes || !decode(a) || a.next.sequence != b.first) {
            pool_.give(a.data, a.capacity);
            return changed(b.offset, error);
        }
        uint32_t slot;
        if (!free_slots_.empty()) {
            slot = free_slots_[free_slots_.size() - 1];
            free_slots_.resize_zeroed(free_slots_.size() - 1);
            active_[slot] = a;
        } else {
            slot = static_cast<uint32_t>(active_.size());
            active_.push_back(a);
        }
        push(slot);
        return true;
    }

    // Decodes a's next record; false if it cannot be (the file changed).
    static bool decode(Active& a) {
        uint32_t used = trace_decode_record(a.data + a.at, a.bytes - a.at, a.next);
        a.at += used;
        return used != 0;
    }

    bool emit(Active& a, std::string& error) {
        const BlockRun& b = blocks_[a.block];
        if (emitted_ && a.next.sequence <= last_sequence_) {
            if (a.next.sequence < last_sequence_) {
                return changed(b.offset, error);
            }
            error = "offset " + std::to_string(b.offset) + ": sequence number " +
                    std::to_string(a.next.sequence) +
                    " is recorded twice (also in the block at offset " +
                    std::to_string(last_offset_) + "): the records do not add up";
            return false;
        }
        emitted_ = true;
        last_sequence_ = a.next.sequence;
        last_offset_ = b.offset;
        if (!preparer_.add(a.next, b.thread, error)) {
            error = "offset " + std::to_string(b.offset) + ": " + error;
            return false;
        }
        if (--a.left == 0) {
            return a.next.sequence == b.last && a.at == a.bytes ? true : changed(b.offset, error);
        }
        return decode(a) ? true : changed(b.offset, error);
    }

    void retire(uint32_t slot) {
        pool_.give(active_[slot].data, active_[slot].capacity);
        active_[slot].data = nullptr;
        active_[slot].capacity = 0;
        free_slots_.push_back(slot);
    }

    // The heap of active blocks, least next sequence number on top.
    bool later(uint32_t a, uint32_t b) const {
        return active_[a].next.sequence != active_[b].next.sequence
                   ? active_[a].next.sequence > active_[b].next.sequence
                   : active_[a].block > active_[b].block;
    }
    const Active& top() const { return active_[heap_[0]]; }
    void push(uint32_t slot) {
        heap_.push_back(slot);
        std::push_heap(heap_.begin(), heap_.end(),
                       [&](uint32_t a, uint32_t b) { return later(a, b); });
    }
    uint32_t pop() {
        std::pop_heap(heap_.begin(), heap_.end(),
                      [&](uint32_t a, uint32_t b) { return later(a, b); });
        uint32_t slot = heap_[heap_.size() - 1];
        heap_.resize_zeroed(heap_.size() - 1);
        return slot;
    }

    TraceBytes& bytes_;
    const MappedArray<BlockRun>& blocks_;
    Preparer& preparer_;
    TraceDecompressor decompressor_;
    BufferPool pool_;
    MappedArray<uint32_t> by_first_;
    MappedArray<uint32_t> heap_;  // slots of active_
    MappedArray<Active> active_;
    MappedArray<uint32_t> free_slots_;
    bool emitted_ = false;
    uint64_t last_sequence_ = 0;
    uint64_t last_offset_ = 0;
};

bool prepare(TraceBytes& bytes, PreparedTrace& out, std::string& error, uint64_t budget) {
    Indexer index;
    TraceSummary summary;
    if (!trace_read(bytes, index, summary, error)) {
        return false;
    }
    // What the merge takes up front: the calls, the exact sizes, the blocks expanded at once,
    // the block lists and the address map's first tables.
    uint64_t merge_bytes = 0;
    if (!merge_peak_bytes(index.blocks, merge_bytes)) {
        error = no_memory("the blocks");
        return false;
    }
    constexpr uint64_t MAP_START_BYTES = (uint64_t{1} << 16) * sizeof(AddressMap::Slot);
    uint64_t need = index.records_seen * sizeof(ReplayCall) +
                    index.exact_seen * sizeof(ReplayExact) + merge_bytes +
                    index.blocks.size() * (sizeof(BlockRun) + sizeof(Active) + 12) +
                    index.blocks.mapped_bytes() + MAP_START_BYTES;
    if (need > budget) {
        error = std::string(TRACE_NO_MEMORY) + " to prepare the trace: its " +
                std::to_string(index.records_seen) + " calls need " + mib_text(need) +
                ", and this process may take " + mib_text(budget);
        return false;
    }
    if (!out.calls.reserve(index.records_seen) || !out.exact.reserve(index.exact_seen)) {
        error = no_memory("the calls");
        return false;
    }
    out.threads = std::move(index.threads);
    Preparer preparer(out, budget - (need - MAP_START_BYTES));
    if (!preparer.init(error)) {
        return false;
    }
    Merger merger(bytes, index.blocks, preparer);
    if (!merger.run(error)) {
        return false;
    }
    out.block_ids = static_cast<uint32_t>(preparer.block_ids());
    out.header = summary.header;
    out.command = summary.command;
    out.cut = summary.cut;
    out.cut_block = summary.cut_block;
    out.cut_offset = summary.cut_offset;
    out.compressed = summary.compressed;
    out.file_bytes = summary.file_bytes;
    out.exec_path = summary.exec_path;
    out.times = trace_times(summary);
    if (summary.has_end) {
        out.ending = summary.end.ending;
        out.exit_code = summary.end.exit_code;
        out.missed_calls = summary.end.missed_calls;
        out.lost = summary.end.lost;
    } else if (summary.ends_with_exec) {
        out.ending = TRACE_ENDED_EXEC;
    }
    return true;
}

uint64_t budget_now() {
    return trace_memory_available().value_or(UINT64_MAX);
}

}  // namespace

bool trace_prepare(const std::string& path, PreparedTrace& out, std::string& error) {
    return trace_prepare(path, out, error, budget_now());
}

bool trace_prepare(const std::string& path, PreparedTrace& out, std::string& error,
                   uint64_t memory_budget) {
    out = PreparedTrace{};
    TraceFileBytes file;
    if (!file.open(path, error)) {
        return false;
    }
    if (!prepare(file, out, error, memory_budget)) {
        error = path + ": " + error;
        out = PreparedTrace{};
        return false;
    }
    return true;
}

bool trace_prepare_bytes(const unsigned char* data, size_t size, PreparedTrace& out,
                         std::string& error) {
    return trace_prepare_bytes(data, size, out, error, budget_now());
}

bool trace_prepare_bytes(const unsigned char* data, size_t size, PreparedTrace& out,
                         std::string& error, uint64_t memory_budget) {
    TraceMemoryBytes bytes(data, size);
    return trace_prepare_read(bytes, out, error, memory_budget);
}

bool trace_prepare_read(TraceBytes& bytes, PreparedTrace& out, std::string& error,
                        uint64_t memory_budget) {
    out = PreparedTrace{};
    if (!prepare(bytes, out, error, memory_budget)) {
        out = PreparedTrace{};
        return false;
    }
    return true;
}

ReplayExact ReplaySizes::operator()(const ReplayCall& call) {
    if ((call.kind & REPLAY_EXACT) != 0) {
        return trace_.exact[next_exact_++];
    }
    return {call.size, is_aligned_kind(replay_kind(call)) ? uint64_t{1} << call.align_log2 : 0};
}

LivePeak trace_live_peak(const PreparedTrace& trace) {
    return trace.live_peak;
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
