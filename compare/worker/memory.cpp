#include "compare/worker/memory.h"

#include <algorithm>
#include <cstring>

#include "alloc/visibility.h"

namespace {

BlockHeader* block_of(void* payload) {
    return payload != nullptr ? payload_block(payload) : nullptr;
}

// Released as the contract says: marked, and linked to its list's old head.
bool released(const BlockHeader* block, const BlockHeader* old_head) {
    return block->size_class == RELEASED_MARK && block->link == old_head;
}

// Handed out as the contract says: a null link and the class of its total; unless fresh, the
// front of its class's list as `lists` held it before the operation, or `pushed` (of class
// `pushed_class`) if that block was released onto the list first.
bool handed_out(const BlockHeader* block, bool fresh, BlockHeader* const (&lists)[CLASS_COUNT],
                const BlockHeader* pushed, int32_t pushed_class) {
    if (block->link != nullptr || block->size_class != block_size_class(block->total)) {
        return false;
    }
    const BlockHeader* front =
        pushed != nullptr && pushed_class == block->size_class ? pushed : lists[block->size_class];
    return fresh || block == front;
}

bool valid_class(int32_t size_class) {
    return size_class >= 0 && size_class <= MAX_CLASS;
}

std::string deviation(uint32_t operation, uint32_t slot) {
    return "operation " + std::to_string(operation) + " (slot " + std::to_string(slot) +
           ") did not touch the headers as the recording assumes";
}

// One operation of the pool's phase as the recording sees it: the slot's block and the list
// fronts before it, and what the operation handed out.
struct Observed {
    uint32_t slot = 0;
    void* before = nullptr;                // the slot's payload before
    BlockHeader* old = nullptr;            // its block, or null
    int32_t old_class = 0;                 // that block's class before (0 for none)
    uint32_t old_total = 0;                // and its total
    BlockHeader* old_head = nullptr;       // the front of the old block's list before
    BlockHeader* lists[CLASS_COUNT] = {};  // every list's front before
    BlockHeader* got = nullptr;            // the slot's block after
    bool fresh = false;                    // the block after came fresh from calloc
};

// Draws the operation's slot, notes what the contract says the operation reads, runs it and
// notes what it handed out. False, with `problem` set, when the slot's block has no class.
bool observe(const WorkloadTest& test, Draws d, uint32_t operation, Observed& o,
             std::string& problem) {
    void** slots = test.pool.slots;
    o.slot = d.slot(rand_draw());
    o.before = slots[o.slot];
    o.old = block_of(o.before);
    o.old_class = o.old != nullptr ? o.old->size_class : 0;
    o.old_total = o.old != nullptr ? o.old->total : 0;
    if (!valid_class(o.old_class)) {
        problem = deviation(operation, o.slot);
        return false;
    }
    std::memcpy(o.lists, free_lists, sizeof o.lists);
    o.old_head = o.old != nullptr ? o.lists[o.old_class] : nullptr;
    uint64_t fresh_before = pool_fresh_bytes();
    test.pool_operation(o.slot, d);
    o.got = block_of(slots[o.slot]);
    o.fresh = pool_fresh_bytes() != fresh_before;
    return true;
}

// The word for a block handed out; false, with `problem` set, if its address has no place.
bool encoded(const BlockHeader* block, bool fresh, uint64_t& word, std::string& problem) {
    if (block != nullptr && !loggable(block)) {
        problem = "a block's address cannot be encoded in the trace";
        return false;
    }
    word = logged_block(block, block != nullptr ? block->size_class : 0, fresh);
    return true;
}

bool record_replace(const WorkloadTest& test, Draws d, uint32_t operations, MemoryLog& recorded,
                    std::string& problem) {
    Observed o;
    for (uint32_t i = 0; i < operations; ++i) {
        if (!observe(test, d, i, o, problem)) {
            return false;
        }
        if ((o.old != nullptr && o.old != o.got && !released(o.old, o.old_head)) ||
            (o.got != nullptr && !handed_out(o.got, o.fresh, o.lists, o.old, o.old_class))) {
            problem = deviation(i, o.slot);
            return false;
        }
        uint64_t word = 0;
        if (!encoded(o.got, o.fresh, word, problem)) {
            return false;
        }
        recorded.records.push_back({word, reinterpret_cast<uintptr_t>(o.old_head)});
    }
    return true;
}

bool record_resize(const WorkloadTest& test, Draws d, uint32_t operations, MemoryLog& recorded,
                   std::string& problem) {
    Observed o;
    for (uint32_t i = 0; i < operations; ++i) {
        if (!observe(test, d, i, o, problem)) {
            return false;
        }
        if (test.pool.slots[o.slot] == o.before) {
            // Growth in place rewrites nothing; a refused allocation leaves the slot empty.
            if (o.old != nullptr &&
                (o.old->size_class != o.old_class || o.old->total != o.old_total)) {
                problem = deviation(i, o.slot);
                return false;
            }
            continue;
        }
        if (o.got == nullptr || !handed_out(o.got, o.fresh, o.lists, nullptr, -1) ||
            (o.old != nullptr && !released(o.old, o.old_head))) {
            problem = deviation(i, o.slot);
            return false;
        }
        uint64_t word = 0;
        if (!encoded(o.got, o.fresh, word, problem)) {
            return false;
        }
        recorded.events.push_back({i,
                                   o.old != nullptr ? class_capacity(o.old_class) - HEADER_SIZE : 0,
                                   word, reinterpret_cast<uintptr_t>(o.old_head)});
    }
    recorded.events.push_back({LOG_END, 0, 0, 0});
    return true;
}

// The replay's reads end up here, so that none of them can be left out.
volatile uint64_t replay_reads;

// A get's header accesses.
inline BlockHeader* replay_hand_out(uint64_t word, uint32_t size, uint64_t& reads) {
    auto* block = reinterpret_cast<BlockHeader*>(word & LOG_ADDRESS);
    if ((word & LOG_FRESH) == 0) {
        reads += reinterpret_cast<uintptr_t>(block->link);
    }
    block->link = nullptr;
    block->total = size + HEADER_SIZE;
    block->size_class = static_cast<int32_t>(word >> LOG_CLASS_SHIFT);
    return block;
}

// A release's header accesses.
inline void replay_release(BlockHeader* block, uint64_t link, uint64_t& reads) {
    reads += static_cast<uint32_t>(block->size_class);
    block->size_class = RELEASED_MARK;
    block->link = reinterpret_cast<BlockHeader*>(link);
}

template <class D>
void replay_replace(const ReplaceRecord* record, uint32_t operations, void** slots, D d) {
    uint64_t reads = 0;
    for (uint32_t i = 0; i < operations; ++i, ++record) {
        uint32_t s = d.slot(rand_draw());
        if (slots[s] != nullptr) {
            replay_release(payload_block(slots[s]), record->link, reads);
        }
        uint32_t size = d.size(rand_draw());
        slots[s] = record->block != 0 ? block_payload(replay_hand_out(record->block, size, reads))
                                      : nullptr;
    }
    replay_reads = reads;
}

template <class D>
void replay_resize(const ResizeEvent* event, uint32_t operations, void** slots, D d) {
    uint64_t reads = 0;
    for (uint32_t i = 0; i < operations; ++i) {
        uint32_t s = d.slot(rand_draw());
        uint32_t size = d.size(rand_draw());
        void* payload = slots[s];
        if (payload != nullptr) {
            reads += static_cast<uint32_t>(payload_block(payload)->size_class);  // its capacity
        }
        if (i == event->operation) {
            BlockHeader* got = replay_hand_out(event->block, size, reads);
            if (payload != nullptr) {
                BlockHeader* old = payload_block(payload);
                reads += static_cast<uint32_t>(old->size_class);  // the copy's length
                // The memory checkers see the pool's own copy as allowed; nothing otherwise.
                show_bytes(block_payload(got), event->copy_bytes);
                show_bytes(payload, event->copy_bytes);
                std::memcpy(block_payload(got), payload, event->copy_bytes);
                replay_release(old, event->link, reads);
            }
            payload = block_payload(got);
            ++event;
        }
        slots[s] = payload;
    }
    replay_reads = reads;
}

}  // namespace

MemoryLog memory_log_for(const WorkloadTest& test, size_t rounds, uint32_t operations) {
    MemoryLog recorded;
    recorded.kind = test.operation_kind;
    if (recorded.kind == OperationKind::REPLACE) {
        recorded.records.reserve(rounds * operations);
    } else {
        // Most resizes grow in place: the report's workload hands out a block in fewer than
        // one operation in 200 (its first round). A workload with more grows the log.
        recorded.events.reserve(rounds * (size_t{operations} / 64 + 1));
    }
    recorded.rounds.reserve(rounds);
    return recorded;
}

bool memory_record(const WorkloadTest& test, Draws draws, uint32_t operations, MemoryLog& recorded,
                   std::string& problem) {
    MemoryRound round = {
        recorded.kind == OperationKind::REPLACE ? recorded.records.size() : recorded.events.size(),
        operations, rand_state};
    bool done = recorded.kind == OperationKind::REPLACE
                    ? record_replace(test, draws, operations, recorded, problem)
                    : record_resize(test, draws, operations, recorded, problem);
    recorded.rounds.push_back(round);
    return done;
}

void memory_replay(const MemoryLog& recorded, size_t round, void** slots, const Workload& w) {
    const MemoryRound& r = recorded.rounds[round];
    with_draws(w, [&](auto d) {
        if (recorded.kind == OperationKind::REPLACE) {
            replay_replace(recorded.records.data() + r.first, r.operations, slots, d);
        } else {
            replay_resize(recorded.events.data() + r.first, r.operations, slots, d);
        }
    });
}

namespace {

// The distinct blocks of a log, ascending. A few thousand recur in millions of entries:
// they are gathered in an open-addressing table kept at most half full.
MappedVector<const BlockHeader*> distinct_blocks(const MemoryLog& recorded) {
    MappedVector<uintptr_t> table(1024, 0);
    size_t held = 0;
    // Places `block` in the table unless it is there; true if it was not.
    auto inserted = [&table](uintptr_t block) {
        size_t mask = table.size() - 1;
        size_t i = static_cast<size_t>((block >> 4) * 0x9E3779B97F4A7C15u >> 40) & mask;
        while (table[i] != 0 && table[i] != block) {
            i = (i + 1) & mask;
        }
        bool fresh = table[i] == 0;
        table[i] = block;
        return fresh;
    };
    auto add = [&](uint64_t word) {
        if (word == 0 || !inserted(word & LOG_ADDRESS) || 2 * ++held <= table.size()) {
            return;
        }
        MappedVector<uintptr_t> old(table.size() * 2, 0);
        old.swap(table);
        for (uintptr_t block : old) {
            if (block != 0) {
                inserted(block);
            }
        }
    };
    for (const ReplaceRecord& r : recorded.records) {
        add(r.block);
    }
    for (const ResizeEvent& e : recorded.events) {
        add(e.block);
    }
    MappedVector<const BlockHeader*> blocks;
    for (uintptr_t block : table) {
        if (block != 0) {
            blocks.push_back(reinterpret_cast<const BlockHeader*>(block));
        }
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

}  // namespace

MemorySnapshot memory_snapshot(const MemoryLog& recorded, void* const* slots, uint32_t slot_count) {
    MemorySnapshot snapshot;
    snapshot.blocks = distinct_blocks(recorded);
    for (const BlockHeader* block : snapshot.blocks) {
        snapshot.headers.push_back(*block);
    }
    snapshot.slots.assign(slots, slots + slot_count);
    return snapshot;
}

bool operator==(const MemorySnapshot& a, const MemorySnapshot& b) {
    auto same = [](const BlockHeader& x, const BlockHeader& y) {
        return x.link == y.link && x.total == y.total && x.size_class == y.size_class;
    };
    return a.blocks == b.blocks && a.slots == b.slots &&
           std::equal(a.headers.begin(), a.headers.end(), b.headers.begin(), b.headers.end(), same);
}
