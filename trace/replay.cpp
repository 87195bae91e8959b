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

constexpr uint32_t NONE = 0xFFFFFFFF;
// A released address's `born` before any call released it (made by put, not yet live).
constexpr uint32_t NO_RELEASE = 0xFFFFFFFF;

// Where one records block lies, and what it spans: the sequence numbers of its first and last
// records (versions 1, 2), or the times of its first record and of one of its last
// (version 3).
struct BlockRun {
    uint64_t offset;
    uint64_t first;
    uint64_t last;
    uint32_t count;  // records
    uint32_t thread;
    uint32_t encoded_bytes;   // its records as encoded, expanded if compressed
    uint32_t next_of_thread;  // the thread's next block, in file order (NONE after its last)
};

// A thread's first and last blocks (valid once it has one).
struct ThreadBlocks {
    uint32_t first;
    uint32_t last;
    uint32_t count;  // its blocks
};

// The first read: every block's place, each thread's kernel id and blocks, and what the
// preparation will need (records, exact sizes).
class Indexer : public TraceVisitor {
  public:
    MappedArray<BlockRun> blocks;
    MappedArray<ReplayThread> threads;
    MappedArray<ThreadBlocks> thread_blocks;
    uint32_t version = TRACE_VERSION;
    uint64_t records_seen = 0;
    uint64_t exact_seen = 0;

    bool header(const TraceSummary& summary, std::string& /*error*/) override {
        version = summary.header.version;
        return true;
    }

    bool records(const TraceBlockPrefix& block, const TraceRecord* records, uint32_t count,
                 const unsigned char* /*encoded*/, size_t encoded_bytes, uint64_t offset,
                 std::string& error) override {
        uint32_t thread = block.thread;
        if (thread >= threads.size() && (!threads.resize_zeroed(size_t{thread} + 1) ||
                                         !thread_blocks.resize_zeroed(size_t{thread} + 1))) {
            error = no_memory("the threads");
            return false;
        }
        ReplayThread& t = threads[thread];
        ThreadBlocks& tb = thread_blocks[thread];
        t.tid = block.tid;
        bool ordered = version < 3;
        uint64_t first = ordered ? records[0].sequence : block.first_ns;
        uint64_t last = ordered ? records[count - 1].sequence : block.last_ns;
        auto index = static_cast<uint32_t>(blocks.size());
        if (index == NONE || !blocks.push_back({offset, first, last, count, thread,
                                                static_cast<uint32_t>(encoded_bytes), NONE})) {
            error = no_memory("the blocks");
            return false;
        }
        if (tb.count++ == 0) {
            tb.first = index;
            t.first_ns = block.first_ns;
        } else {
            blocks[tb.last].next_of_thread = index;
        }
        tb.last = index;
        t.last_ns = block.last_ns;
        records_seen += count;
        for (uint32_t i = 0; i < count; ++i) {
            exact_seen += needs_exact(records[i]);
        }
        return true;
    }
};

// The most bytes the blocks being merged hold at once: the expanded records of every block
// whose span (of sequence numbers, or of time) covers a point, at the worst point.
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
        slots_[i] = Slot{address, RELEASED, NO_RELEASE};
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

    bool init(std::string& error) {
        // Which thread waited for which, up to where: kept for a few threads (the square of
        // their number), so that a wait already made is not made again.
        threads_ = std::min<size_t>(out_.threads.size(), 0x10000);
        if (threads_ <= WAITED_THREADS && !waited_.resize_zeroed(threads_ * threads_)) {
            error = no_memory("the waits");
            return false;
        }
        return live_.init(error);
    }

    bool add(const TraceRecord& r, uint32_t thread, std::string& error) {
        uint64_t index = out_.calls.size();
        if (index >= UINT32_MAX) {
            error = "more than " + std::to_string(UINT32_MAX - 1) + " calls: too many to replay";
            return false;
        }
        uint16_t replay_thread = static_cast<uint16_t>(std::min<uint32_t>(thread, 0xFFFF));
        ReplayCall call{NO_BLOCK, NO_BLOCK, 0, r.kind, 0, replay_thread};
        // The waits a replay on threads makes before this call, gathered here and kept once
        // the call is: a thread's first call after the call before it; a free or realloc
        // after the call that handed its block out; a block handed out at an address after
        // the call that released it there.
        pending_waits_ = 0;
        adding_ = static_cast<uint32_t>(index);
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
            if (wait_for(replay_thread, old->born, REPLAY_WAIT_HANDED)) {
                ++(r.kind == TRACE_FREE ? out_.threads[thread].freed_of_others
                                        : out_.threads[thread].resized_of_others);
            }
            bool zero_size = r.size == 0 && (r.flags & TRACE_FLAG_OVERFLOW) == 0;
            if (r.kind == TRACE_FREE || r.result != 0 || zero_size) {
                release(*old, index);
                call.kind |= REPLAY_RELEASES_OLD;
            }
        }
        bool hands_out = r.kind != TRACE_FREE && r.result != 0;
        if (hands_out && !new_id(r, index, replay_thread, call.block, error)) {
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
        if (out_.threads[thread].calls == 0 && index > 0) {
            wait_for(replay_thread, index - 1, REPLAY_WAIT_START);
        }
        for (int i = 0; i < pending_waits_; ++i) {
            if (!out_.waits.push_back(pending_[i])) {
                error = no_memory("the waits");
                return false;
            }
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

    // A released address's slot keeps the index of the call that released it (`born`), for
    // the wait of the call that hands it out again.
    void release(AddressMap::Slot& old, uint64_t index) {
        live_bytes_ -= size_of(old);
        --live_blocks_;
        ++out_.lifetimes.bins[bin_of(index - old.born)];
        ++out_.lifetimes.released;
        live_.release(old);
        old.born = static_cast<uint32_t>(index);
    }

    // That the call about to be made on `thread` waits for the call at `after`, if another
    // thread made it and this one has not waited for it or a later one of that thread's. True
    // when another thread made it.
    bool wait_for(uint16_t thread, uint64_t after, uint32_t reason) {
        if (after >= adding_) {
            return false;  // the call itself: a realloc in place released its address
        }
        uint16_t other = out_.calls[after].thread;
        if (other == thread) {
            return false;
        }
        if (!waited_.empty()) {
            uint32_t& waited = waited_[size_t{thread} * threads_ + other];
            if (waited > after) {
                return true;  // made already, before one it waited for
            }
            waited = static_cast<uint32_t>(after) + 1;
        }
        if (pending_waits_ < 3) {
            pending_[pending_waits_++] = {adding_, static_cast<uint32_t>(after), reason};
        }
        return true;
    }

    // A new id for the block `r` returned, handed out by the call at `index` on `thread`.
    bool new_id(const TraceRecord& r, uint64_t index, uint16_t thread, uint32_t& id,
                std::string& error) {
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
        } else if (slot->born != NO_RELEASE) {
            wait_for(thread, slot->born, REPLAY_WAIT_REUSED);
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

    // The threads whose waits are kept in waited_, at most.
    static constexpr size_t WAITED_THREADS = 256;

    PreparedTrace& out_;
    AddressMap live_;
    MappedArray<uint32_t> waited_;  // [thread x threads_ + other]: 1 + the last call waited for
    size_t threads_ = 0;
    ReplayWait pending_[3];  // the waits of the call being added
    int pending_waits_ = 0;
    uint32_t adding_ = 0;            // that call's index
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
    Merger(TraceBytes& bytes, uint32_t version, const MappedArray<BlockRun>& blocks,
           Preparer& preparer)
        : bytes_(bytes), version_(version), blocks_(blocks), preparer_(preparer) {}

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
        if (!trace_reread_block(bytes_, version_, b.offset, b.count, decompressor_, a.data, a.bytes,
                                error)) {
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
    bool decode(Active& a) const {
        uint32_t used = trace_decode_record(a.data + a.at, a.bytes - a.at, a.next, version_);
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
    uint32_t version_;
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

// The second read of a version 3 trace: each thread's records in its order, into `preparer`,
// the threads interleaved as the calls on each address's slot say they came (a call's number
// there follows the number last passed) and, wherever that leaves the choice, by time: each
// record's time is estimated within its block's span, evenly.
//
// A thread whose next call waits for a number that is never passed (its call was lost: the
// process ended while it was being recorded, or its record could not be written) holds up
// only that thread and those waiting behind it; once no thread can go on, the waiting one
// nearest its number goes on, and the numbers skipped are counted (`gaps`). A call whose
// number has been passed already cannot be ordered: the trace is refused, naming it.
class ThreadMerger {
  public:
    ThreadMerger(TraceBytes& bytes, const MappedArray<BlockRun>& blocks,
                 const MappedArray<ThreadBlocks>& thread_blocks, Preparer& preparer)
        : bytes_(bytes), blocks_(blocks), thread_blocks_(thread_blocks), preparer_(preparer) {}

    ~ThreadMerger() {
        for (Stream& s : streams_) {
            if (s.data != nullptr) {
                munmap(s.data, s.capacity);
            }
        }
    }

    // The bytes its working tables take, besides the blocks being merged.
    static uint64_t table_bytes(size_t threads) {
        return uint64_t{TRACE_ORDER_SLOTS} * (sizeof(uint64_t) + sizeof(uint32_t)) +
               threads * (sizeof(Stream) + 2 * sizeof(uint32_t));
    }

    uint64_t gaps() const { return gaps_; }

    bool run(std::string& error) {
        size_t threads = thread_blocks_.size();
        if (!passed_.resize_zeroed(TRACE_ORDER_SLOTS) ||
            !waiters_.resize_zeroed(TRACE_ORDER_SLOTS) || !streams_.resize_zeroed(threads) ||
            !starts_.reserve(threads) || !heap_.reserve(threads)) {
            error = no_memory("the merge");
            return false;
        }
        std::fill(waiters_.begin(), waiters_.end(), NONE);
        for (uint32_t t = 0; t < threads; ++t) {
            if (thread_blocks_[t].count != 0) {
                starts_.push_back(t);
            }
        }
        // The threads in the order they began.
        std::sort(starts_.begin(), starts_.end(), [&](uint32_t a, uint32_t b) {
            uint64_t ta = blocks_[thread_blocks_[a].first].first;
            uint64_t tb = blocks_[thread_blocks_[b].first].first;
            return ta != tb ? ta < tb : a < b;
        });
        size_t pending = 0;  // starts_[pending] is the next thread to begin
        for (;;) {
            while (pending < starts_.size() &&
                   (heap_.empty() ||
                    blocks_[thread_blocks_[starts_[pending]].first].first <= top_time())) {
                if (!begin(starts_[pending++], error)) {
                    return false;
                }
            }
            if (heap_.empty()) {
                if (waiting_ == 0) {
                    return true;
                }
                if (holding_ != 0) {
                    release_hold();
                } else {
                    skip_gap();
                }
                continue;
            }
            uint32_t thread = pop();
            for (;;) {
                Step step = advance(thread, error);
                if (step == FAILED) {
                    return false;
                }
                if (step != EMITTED) {
                    break;  // waiting, or done
                }
                uint64_t limit = heap_.empty() ? UINT64_MAX : top_time();
                if (pending < starts_.size()) {
                    limit = std::min(limit, blocks_[thread_blocks_[starts_[pending]].first].first);
                }
                if (streams_[thread].time > limit) {
                    push(thread);
                    break;
                }
            }
        }
    }

  private:
    // One thread's records being merged: its block, expanded, and its next record.
    struct Stream {
        unsigned char* data;  // a mapping of `capacity` bytes, or null
        size_t capacity;
        size_t bytes;       // encoded records in it
        size_t at;          // the byte after the head record
        uint32_t block;     // index in the block list
        uint32_t index;     // the head record's in its block
        TraceRecord head;   // decoded
        uint64_t time;      // the head's estimated time
        uint64_t wait_for;  // while waiting: the number it waits for on wait_slot
        uint32_t wait_slot;
        uint32_t next_waiter;  // on the same slot's list
        uint8_t old_state;     // OldState: how far the head, a realloc, is with its old block
        bool waiting;
    };

    enum Step { EMITTED, WAITING, DONE, FAILED };
    enum OldState : uint8_t { OLD_TO_PASS, OLD_HELD, OLD_PASSED };

    bool load(uint32_t thread, uint32_t block, std::string& error) {
        Stream& s = streams_[thread];
        const BlockRun& b = blocks_[block];
        if (s.data != nullptr) {
            pool_.give(s.data, s.capacity);
            s.data = nullptr;
        }
        if (!pool_.take(size_t{b.count} * TRACE_RECORD_BYTES, s.data, s.capacity)) {
            error = no_memory("the blocks being merged");
            return false;
        }
        if (!trace_reread_block(bytes_, 3, b.offset, b.count, decompressor_, s.data, s.bytes,
                                error)) {
            return false;
        }
        s.block = block;
        s.at = 0;
        s.index = 0;
        if (s.bytes != b.encoded_bytes || !decode(s)) {
            return changed(b.offset, error);
        }
        return true;
    }

    // Decodes the stream's next record and estimates its time; false if it cannot be (the
    // file changed).
    bool decode(Stream& s) {
        const BlockRun& b = blocks_[s.block];
        uint32_t used = trace_decode_record(s.data + s.at, s.bytes - s.at, s.head, 3);
        s.at += used;
        s.old_state = OLD_TO_PASS;
        // first + span x (2 index + 1) / (2 count), without overflow: span = q x 2 count + r.
        uint64_t span = b.last - b.first, halves = 2 * uint64_t{b.count};
        uint64_t at = 2 * uint64_t{s.index} + 1;
        s.time = b.first + span / halves * at + span % halves * at / halves;
        return used != 0;
    }

    bool changed(uint64_t offset, std::string& error) {
        error = "offset " + std::to_string(offset) +
                ": the block read here before is no longer the same: the file changed while it "
                "was read";
        return false;
    }

    bool begin(uint32_t thread, std::string& error) {
        if (!load(thread, thread_blocks_[thread].first, error)) {
            return false;
        }
        push(thread);
        return true;
    }

    // A head's numbers: its old block's (a realloc of a block) and its block's.
    struct Numbers {
        bool has_old;
        uint32_t old_slot;
        uint64_t old_number;
        bool has_new;
        uint32_t slot;
        uint64_t number;
    };

    static Numbers numbers_of(const TraceRecord& r) {
        Numbers n{};
        if ((r.kind == TRACE_REALLOC || r.kind == TRACE_REALLOCARRAY) && r.old_sequence != 0) {
            n = {true, trace_order_slot(r.argument), r.old_sequence, false, 0, 0};
        }
        if (r.sequence != 0) {
            n.has_new = true;
            n.slot = trace_order_slot(r.kind == TRACE_FREE ? r.argument : r.result);
            n.number = r.sequence;
        }
        return n;
    }

    Step cannot_order(uint32_t thread, uint32_t slot, uint64_t number, uint64_t last,
                      std::string& error) {
        const Stream& s = streams_[thread];
        error = "offset " + std::to_string(blocks_[s.block].offset) + ": record " +
                std::to_string(s.index) + " of thread " + std::to_string(thread) + " (" +
                TRACE_KIND_NAMES[s.head.kind] + ") cannot be ordered: it is call " +
                std::to_string(number) + " on its block's order slot " + std::to_string(slot) +
                ", which has come to call " + std::to_string(last) + " already";
        return FAILED;
    }

    // Takes the thread's head as far as it can go: its numbers passed, then the call made.
    // A realloc holds its old block's slot from its old number on until its new block's
    // number comes, so that a call another thread made on the old address meanwhile (the
    // address freed inside the realloc and handed out again) comes after the realloc.
    Step advance(uint32_t thread, std::string& error) {
        Stream& s = streams_[thread];
        Numbers n = numbers_of(s.head);
        if (n.has_old && s.old_state == OLD_TO_PASS) {
            uint64_t last = passed_[n.old_slot];
            if (n.old_number <= last) {
                return cannot_order(thread, n.old_slot, n.old_number, last, error);
            }
            if (n.old_number != last + 1) {
                wait(thread, n.old_slot, n.old_number);
                return WAITING;
            }
            s.old_state = OLD_HELD;
            ++holding_;
        }
        if (n.has_new) {
            uint64_t last = passed_[n.slot];
            if (s.old_state == OLD_HELD && n.slot == n.old_slot) {
                last = n.old_number;  // its own, held
            }
            if (n.number <= last) {
                return cannot_order(thread, n.slot, n.number, last, error);
            }
            if (n.number != last + 1) {
                wait(thread, n.slot, n.number);
                return WAITING;
            }
        }
        if (s.old_state == OLD_HELD) {
            release(thread);
        }
        if (n.has_new) {
            pass(n.slot, n.number);
        }
        if (!preparer_.add(s.head, thread, error)) {
            error = "offset " + std::to_string(blocks_[s.block].offset) + ": " + error;
            return FAILED;
        }
        if (++s.index < blocks_[s.block].count) {
            return decode(s) ? EMITTED : (changed(blocks_[s.block].offset, error), FAILED);
        }
        if (s.at != s.bytes) {
            return changed(blocks_[s.block].offset, error), FAILED;
        }
        uint32_t next = blocks_[s.block].next_of_thread;
        if (next == NONE) {
            pool_.give(s.data, s.capacity);
            s.data = nullptr;
            return DONE;
        }
        return load(thread, next, error) ? EMITTED : FAILED;
    }

    // The thread's realloc lets its old block's slot go on.
    void release(uint32_t thread) {
        Stream& s = streams_[thread];
        Numbers n = numbers_of(s.head);
        s.old_state = OLD_PASSED;
        --holding_;
        pass(n.old_slot, n.old_number);
    }

    // The slot's calls have come to `number`: the threads waiting for the next go on.
    void pass(uint32_t slot, uint64_t number) {
        passed_[slot] = number;
        uint32_t* link = &waiters_[slot];
        while (*link != NONE) {
            Stream& w = streams_[*link];
            if (w.wait_for == number + 1) {
                uint32_t woken = *link;
                *link = w.next_waiter;
                w.waiting = false;
                --waiting_;
                push(woken);
            } else {
                link = &w.next_waiter;
            }
        }
    }

    void wait(uint32_t thread, uint32_t slot, uint64_t number) {
        Stream& s = streams_[thread];
        s.wait_slot = slot;
        s.wait_for = number;
        s.waiting = true;
        s.next_waiter = waiters_[slot];
        waiters_[slot] = thread;
        ++waiting_;
    }

    // No thread can go on, and a realloc holds its old block's slot: the earliest such lets
    // it go (a call on the old address may then come before the realloc: the preparation
    // counts it among the addresses handed out again while live).
    void release_hold() {
        uint32_t best = NONE;
        for (uint32_t t = 0; t < streams_.size(); ++t) {
            if (streams_[t].waiting && streams_[t].old_state == OLD_HELD &&
                (best == NONE || streams_[t].time < streams_[best].time)) {
                best = t;
            }
        }
        release(best);
    }

    // No thread can go on: the one waiting nearest its number (the earliest of those) goes
    // on, the numbers before it counted as lost.
    void skip_gap() {
        uint32_t best = NONE;
        uint64_t best_gap = UINT64_MAX;
        for (uint32_t t = 0; t < streams_.size(); ++t) {
            const Stream& s = streams_[t];
            if (!s.waiting) {
                continue;
            }
            uint64_t gap = s.wait_for - passed_[s.wait_slot] - 1;
            if (gap < best_gap || (gap == best_gap && s.time < streams_[best].time)) {
                best = t;
                best_gap = gap;
            }
        }
        gaps_ += best_gap;
        const Stream& s = streams_[best];
        pass(s.wait_slot, s.wait_for - 1);
    }

    // The heap of threads that may go on, the earliest head on top.
    bool later(uint32_t a, uint32_t b) const {
        return streams_[a].time != streams_[b].time ? streams_[a].time > streams_[b].time : a > b;
    }
    uint64_t top_time() const { return streams_[heap_[0]].time; }
    void push(uint32_t thread) {
        heap_.push_back(thread);
        std::push_heap(heap_.begin(), heap_.end(),
                       [&](uint32_t a, uint32_t b) { return later(a, b); });
    }
    uint32_t pop() {
        std::pop_heap(heap_.begin(), heap_.end(),
                      [&](uint32_t a, uint32_t b) { return later(a, b); });
        uint32_t thread = heap_[heap_.size() - 1];
        heap_.resize_zeroed(heap_.size() - 1);
        return thread;
    }

    TraceBytes& bytes_;
    const MappedArray<BlockRun>& blocks_;
    const MappedArray<ThreadBlocks>& thread_blocks_;
    Preparer& preparer_;
    TraceDecompressor decompressor_;
    BufferPool pool_;
    MappedArray<uint64_t> passed_;   // by slot: the last number passed (0: none)
    MappedArray<uint32_t> waiters_;  // by slot: the first thread waiting there, or NONE
    MappedArray<Stream> streams_;    // by thread index
    MappedArray<uint32_t> starts_;   // the threads with records, by their first block's time
    MappedArray<uint32_t> heap_;
    size_t waiting_ = 0;  // threads on a slot's waiting list
    size_t holding_ = 0;  // threads whose realloc holds its old block's slot
    uint64_t gaps_ = 0;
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
    bool by_threads = index.version >= 3;
    uint64_t need = index.records_seen * sizeof(ReplayCall) +
                    index.exact_seen * sizeof(ReplayExact) + merge_bytes +
                    index.blocks.size() * (sizeof(BlockRun) + sizeof(Active) + 12) +
                    index.blocks.mapped_bytes() + MAP_START_BYTES +
                    (by_threads ? ThreadMerger::table_bytes(index.threads.size()) : 0);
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
    if (by_threads) {
        ThreadMerger merger(bytes, index.blocks, index.thread_blocks, preparer);
        if (!merger.run(error)) {
            return false;
        }
        out.order_gaps = merger.gaps();
    } else {
        Merger merger(bytes, index.version, index.blocks, preparer);
        if (!merger.run(error)) {
            return false;
        }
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
        // The side table has no index back to its calls, so the cursor is right only if every call
        // is passed once, from the first on. Skipping an exact call would give its size to the
        // next one, and a second pass needs a new ReplaySizes.
        return trace_.exact[next_exact_++];
    }
    // The kind is tested, not align_log2, because 0 there means alignment 1 for an aligned kind
    // and no alignment for the others.
    return {call.size, is_aligned_kind(replay_kind(call)) ? uint64_t{1} << call.align_log2 : 0};
}

uint32_t trace_threads_at_once(const PreparedTrace& trace) {
    // Each thread's span is from its first call to its last: +1 at the first, -1 after the
    // last, in call order.
    struct Span {
        uint64_t first = UINT64_MAX;
        uint64_t last = 0;
    };
    MappedArray<Span> spans;
    MappedArray<int64_t> change;
    if (!spans.resize_zeroed(trace.threads.size()) ||
        !change.resize_zeroed(trace.calls.size() + 1)) {
        return static_cast<uint32_t>(std::min<size_t>(trace.threads.size(), 1));
    }
    for (Span& s : spans) {
        s = Span{};
    }
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        Span& s = spans[trace.calls[i].thread];
        s.first = std::min<uint64_t>(s.first, i);
        s.last = i;
    }
    for (const Span& s : spans) {
        if (s.first != UINT64_MAX) {
            ++change[s.first];
            --change[s.last + 1];
        }
    }
    int64_t now = 0, most = 0;
    for (int64_t c : change) {
        now += c;
        most = std::max(most, now);
    }
    return static_cast<uint32_t>(most);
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
        // A null result from realloc(p, 0) that freed p has the release flag and is no failure;
        // realloc(p, 100) that returned null has neither block nor flag and counts as one.
        if (kind != TRACE_FREE && call.block == NO_BLOCK && !released) {
            ++counts.failed[kind];
        }
    }
    return counts;
}
