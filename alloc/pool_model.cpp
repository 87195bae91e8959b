/*
 * Performs each operation on the real allocator and on a plain model of it, and aborts at the
 * first difference. step() hands an operation to one method; a get there is predicted from
 * `lists_`, the real call is made, and accept_get and accept_put compare the outcome and bring
 * `lists_` up to date. `live_` holds the payloads in use with the pattern each must still contain,
 * and `known_` the address ranges that fresh memory must not overlap. While a model is in use,
 * gets and releases must go through it, or its lists fall out of step with the real ones.
 */
#include "alloc/pool_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "alloc/pool_check.h"
#include "alloc/pool_reference.h"

namespace {

constexpr size_t MAX_LIVE = 512;  // live payloads at most; an allocation past it frees instead

[[noreturn]] void model_fail(const char* file, int line, uint64_t step, const char* condition,
                             const char* format, ...) {
    std::fprintf(stderr, "%s:%d: model check failed at step %llu: %s\n  ", file, line,
                 static_cast<unsigned long long>(step), condition);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

// Reads `steps_`, so it works only inside members of PoolModel. The message arguments are
// evaluated only when the condition is false, and the do/while makes the macro a single statement
// that is safe under an unbraced if.
#define MODEL_CHECK(condition, ...)                                          \
    do {                                                                     \
        if (!(condition)) {                                                  \
            model_fail(__FILE__, __LINE__, steps_, #condition, __VA_ARGS__); \
        }                                                                    \
    } while (0)

// A refused request stays null, so that it can be compared with a prediction like any other
// result.
BlockHeader* block_of(void* payload) {
    return payload != nullptr ? payload_block(payload) : nullptr;
}

// A total for the block layer from a payload size; sizes that would wrap stay above
// MAX_TOTAL, where they are refused.
uint32_t block_total(uint32_t size) {
    // A size of UINT32_MAX - HEADER_SIZE + 1 would wrap to a total of 0, so it is passed on
    // unchanged.
    return size <= UINT32_MAX - HEADER_SIZE ? size + HEADER_SIZE : size;
}

}  // namespace

uint32_t model_size(uint32_t bits) {
    // The low six bits choose the range and the rest the value in it: 50 of 64 kinds stay below
    // 512 bytes and 10 below 8192. For example, bits 1150 give kind 62 and rest 17, hence row 3
    // and column 1 of the edge table: a total exactly at class 3's capacity.
    uint32_t kind = bits % 64;
    uint32_t rest = bits >> 6;
    if (kind < 50) {
        return rest % 512;
    }
    if (kind < 60) {
        return rest % 8192;
    }
    if (kind < 62) {
        return rest % 70000;
    }
    if (kind < 63) {  // a total one below, at or one above a class capacity, up to 256 KiB
        return CLASS_EDGE_TOTALS[rest % 14][(rest >> 4) % 3] - HEADER_SIZE;
    }
    return REFUSED_SIZES[rest % std::size(REFUSED_SIZES)];
}

PoolModel::PoolModel(FreshRefusal refusal) : refusal_(refusal) {
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        for (BlockHeader* b = free_lists[k]; b != nullptr; b = b->link) {
            // Walking from the front and inserting at index 0 reverses the order: a real list b, a
            // becomes {a, b}, with its front at back(), where pushes and pops are cheap.
            lists_[k].insert(lists_[k].begin(), b);
            known_[reinterpret_cast<uintptr_t>(b)] = class_capacity(k);
        }
    }
}

void PoolModel::arm_refusal(bool refuse) const {
    if (refusal_ != nullptr) {
        refusal_(refuse);
    }
}

// The order of the tests matters: a total that no class serves is refused whatever the lists hold,
// and a listed block is used before fresh memory. Total 100, say, is class 2 and takes the back of
// `lists_[2]`.
PoolModel::GetPrediction PoolModel::predict_get(uint32_t total, bool refuse) const {
    if (!total_is_servable(total)) {
        return {GetPrediction::REFUSED, -1, nullptr};
    }
    int32_t k = doubling_class(total);
    if (!lists_[k].empty()) {
        return {GetPrediction::LISTED, k, lists_[k].back()};
    }
    // Refusing fresh memory matters only once the list is empty. The class is kept in this
    // prediction, unlike the -1 above, so that accept_get can check that list.
    if (refuse && refusal_ != nullptr) {
        return {GetPrediction::REFUSED, k, nullptr};
    }
    return {GetPrediction::FRESH, k, nullptr};
}

void PoolModel::accept_get(const GetPrediction& p, BlockHeader* got, uint32_t total,
                           bool copied_into, bool check_head) {
    switch (p.kind) {
        case GetPrediction::REFUSED:
            MODEL_CHECK(got == nullptr, "total %u must be refused", total);
            // A refusal with a class was predicted only because that class's list was empty, so
            // its real head must still be null.
            if (p.size_class >= 0) {
                MODEL_CHECK(free_lists[p.size_class] == nullptr, "a refusal changed a list");
            }
            return;
        case GetPrediction::LISTED:
            MODEL_CHECK(got == p.listed, "total %u: expected the front of class %d's list", total,
                        p.size_class);
            lists_[p.size_class].pop_back();
            break;
        case GetPrediction::FRESH: {
            MODEL_CHECK(got != nullptr, "total %u: the C library gave no fresh block", total);
            uintptr_t start = reinterpret_cast<uintptr_t>(got);
            uint32_t capacity = class_capacity(p.size_class);
            // `known_` is ordered by address, so only the neighbours on each side are compared.
            // With a known block at 1000 of capacity 64, a fresh one at 1064 passes, since the
            // earlier one ends there, while one at 1040 fails.
            auto next = known_.lower_bound(start);
            MODEL_CHECK(next == known_.end() || next->first >= start + capacity,
                        "fresh block %p overlaps a known block", static_cast<void*>(got));
            if (next != known_.begin()) {
                auto previous = std::prev(next);
                MODEL_CHECK(previous->first + previous->second <= start,
                            "fresh block %p overlaps a known block", static_cast<void*>(got));
            }
            // Entries are not erased on release, so later fresh blocks are compared with listed
            // blocks as well as live ones.
            known_.emplace(start, capacity);
            // A moved payload already holds the old contents, so the test for zeros would fail.
            // The break leaves only the switch; the header checks below still run.
            if (copied_into) {
                break;
            }
            MODEL_CHECK(first_nonzero_byte(block_payload(got), 0, total - HEADER_SIZE) ==
                            total - HEADER_SIZE,
                        "a fresh payload must read as zeros");
            break;
        }
    }
    MODEL_CHECK(got->total == total, "recorded total %u, asked %u", got->total, total);
    MODEL_CHECK(got->size_class == p.size_class, "class %d for total %u, expected %d",
                got->size_class, total, p.size_class);
    MODEL_CHECK(reinterpret_cast<uintptr_t>(block_payload(got)) % 16 == 0, "payload misaligned");
    if (check_head) {
        expect_head(p.size_class);
    }
}

void PoolModel::expect_head(int32_t size_class) const {
    MODEL_CHECK(free_lists[size_class] ==
                    (lists_[size_class].empty() ? nullptr : lists_[size_class].back()),
                "class %d's list head", size_class);
}

// Call this after the real release and before `lists_` changes, since the old front is taken from
// there. The caller passes the class because the header's class field holds the mark by now.
void PoolModel::accept_put(BlockHeader* block, int32_t size_class) {
    BlockHeader* previous_front = lists_[size_class].empty() ? nullptr : lists_[size_class].back();
    MODEL_CHECK(block->size_class == RELEASED_MARK, "a released block must be marked");
    MODEL_CHECK(free_lists[size_class] == block, "a released block goes on the front of class %d",
                size_class);
    MODEL_CHECK(block->link == previous_front, "a released block must link to the old front");
    lists_[size_class].push_back(block);
}

void PoolModel::fill(const Live& h, uint32_t from, uint32_t to) const {
    fill_pattern(block_payload(h.block), from, to, h.tag);
}

void PoolModel::expect_pattern(const Live& h, uint32_t length) const {
    uint32_t wrong = first_wrong_byte(block_payload(h.block), 0, length, h.tag);
    MODEL_CHECK(wrong == length, "byte %u of a %u-byte payload was lost", wrong, length);
}

void PoolModel::step(ModelOp op, uint32_t pick, uint32_t size, bool refuse_fresh) {
    // Counted before the operation runs, so that a failed check names the step it belongs to,
    // starting from 1.
    ++steps_;
    switch (op) {
        case ModelOp::ALLOC:
            alloc(size, refuse_fresh, false);
            break;
        case ModelOp::REALLOC_NULL:
            alloc(size, refuse_fresh, true);
            break;
        case ModelOp::FREE:
            free_live(pick);
            break;
        case ModelOp::DOUBLE_FREE:
            double_free(pick);
            break;
        case ModelOp::REALLOC:
            resize(pick, size, refuse_fresh, false);
            break;
        case ModelOp::RESIZE:
            resize(pick, size, refuse_fresh, true);
            break;
        case ModelOp::GROW:
            grow(pick, size, refuse_fresh);
            break;
        case ModelOp::CHAIN:
            chain(pick, size, refuse_fresh);
            break;
        case ModelOp::ACCOUNT:
            account();
            break;
        case ModelOp::CHECK:
        case ModelOp::COUNT:
            check_all();
            break;
    }
}

void PoolModel::alloc(uint32_t size, bool refuse, bool through_realloc) {
    if (live_.size() >= MAX_LIVE) {
        // At the limit the request size serves as the pick, so the step still does something and
        // the number of live payloads stays bounded.
        free_live(size);
        return;
    }
    bool expressible = size_is_servable(size);
    // size_is_servable adds the header in 64 bits, so the 32-bit sum passed to predict_get cannot
    // wrap.
    GetPrediction p = expressible ? predict_get(size + HEADER_SIZE, refuse)
                                  : GetPrediction{GetPrediction::REFUSED, -1, nullptr};
    uint64_t fresh_before = pool_fresh_bytes();
    // Armed around the real call alone, so that the checks and later steps find fresh memory
    // available again.
    arm_refusal(refuse);
    void* payload = through_realloc ? pool_realloc(nullptr, size) : pool_alloc(size);
    arm_refusal(false);
    BlockHeader* block = block_of(payload);
    accept_get(p, block, size + HEADER_SIZE);
    MODEL_CHECK(block == nullptr || block->link == nullptr, "a handed-out block links nowhere");
    // Only a fresh block may raise the count; a listed or refused get must leave it as it was.
    uint64_t drawn = p.kind == GetPrediction::FRESH
                         ? uint64_t{FRESH_BLOCK_FACTOR} * class_capacity(p.size_class)
                         : 0;
    MODEL_CHECK(pool_fresh_bytes() - fresh_before == drawn, "fresh bytes drawn");
    if (block != nullptr) {
        // Each allocation takes a new tag, so bytes left over from another payload do not match
        // its pattern.
        live_.push_back({block, size + HEADER_SIZE, size, next_tag_++});
        fill(live_.back(), 0, size);
    }
}

void PoolModel::free_live(uint32_t pick) {
    if (live_.empty()) {
        return;
    }
    size_t i = pick % live_.size();
    Live h = live_[i];
    expect_pattern(h, h.writable);
    // Read before the release, which overwrites the field with RELEASED_MARK.
    int32_t size_class = h.block->size_class;
    MODEL_CHECK(size_class == doubling_class(h.total), "a live block's class changed");
    MODEL_CHECK(pool_free(block_payload(h.block)) == 0, "pool_free returns 0");
    accept_put(h.block, size_class);
    // The last entry fills the gap, so removal is cheap but `live_` keeps no order.
    live_[i] = live_.back();
    live_.pop_back();
}

void PoolModel::double_free(uint32_t pick) {
    std::vector<int32_t> listed_classes;
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        if (!lists_[k].empty()) {
            listed_classes.push_back(k);
        }
    }
    // With nothing released yet there is nothing to release twice, so a live payload is freed
    // instead, if there is one.
    if (listed_classes.empty()) {
        free_live(pick);
        return;
    }
    // The pick is used twice: whole for the class, shifted by 8 for the entry. With two non-empty
    // classes and five entries, 515 gives the second class (515 % 2 = 1) and index 2, counted from
    // the back of the real list.
    int32_t k = listed_classes[pick % listed_classes.size()];
    BlockHeader* block = lists_[k][(pick >> 8) % lists_[k].size()];
    BlockHeader* link_before = block->link;
    BlockHeader* head_before = free_lists[k];
    MODEL_CHECK(pool_free(block_payload(block)) == 0, "pool_free returns 0");
    MODEL_CHECK(block->size_class == RELEASED_MARK, "a released block stays marked");
    MODEL_CHECK(block->link == link_before && free_lists[k] == head_before,
                "a second release must change no list");
}

void PoolModel::resize(uint32_t pick, uint32_t size, bool refuse, bool block_layer) {
    if (live_.empty()) {
        alloc(size, refuse, !block_layer);
        return;
    }
    // The reference stays valid because nothing below adds to or removes from `live_`.
    Live& h = live_[pick % live_.size()];
    BlockHeader* old = h.block;
    uint32_t capacity = class_capacity(old->size_class);
    uint32_t total = block_total(size);
    enum { UNCHANGED, IN_PLACE, MOVED } outcome;
    GetPrediction p{GetPrediction::REFUSED, -1, nullptr};
    // What decides is the capacity, not the recorded total: a block of total 100 has capacity 128,
    // so a total of 120 stays in place and 129 moves. Shrinking does not move a block either. A
    // block-layer total above MAX_TOTAL reaches predict_get and comes back as UNCHANGED.
    if (!block_layer && !size_is_servable(size)) {
        outcome = UNCHANGED;
    } else if (total <= capacity) {
        outcome = IN_PLACE;
    } else {
        p = predict_get(total, refuse);
        outcome = p.kind == GetPrediction::REFUSED ? UNCHANGED : MOVED;
    }

    arm_refusal(refuse);
    BlockHeader* got =
        block_layer ? block_resize(old, total) : block_of(pool_realloc(block_payload(old), size));
    arm_refusal(false);

    if (outcome != MOVED) {
        MODEL_CHECK(got == old, "a resize that does not move returns the same block");
        MODEL_CHECK(old->total == h.total && old->size_class == doubling_class(h.total),
                    "a resize in place keeps the recorded total");
        if (outcome == UNCHANGED) {
            expect_pattern(h, h.writable);
            return;
        }
        // Only bytes present before and after must survive. Going from 100 to 60 checks 60 and
        // fills none; going on to 110 in place checks 60 and fills the other 50. `h.total` is not
        // touched, as the recorded total stays.
        uint32_t kept = std::min(h.writable, size);
        expect_pattern(h, kept);
        h.writable = size;
        fill(h, kept, size);
        return;
    }
    // The new total exceeds the old capacity, so the new block is of a larger class. Releasing the
    // old one cannot change that class's head, which may therefore be checked at once.
    accept_get(p, got, total, true);
    // Must come before `h.total` is updated, since the old block's class is worked out from the
    // old total.
    accept_put(old, doubling_class(h.total));
    h.block = got;
    h.total = total;
    expect_pattern(h, h.writable);  // everything written, also after growth in place
    fill(h, h.writable, size);
    h.writable = size;
}

void PoolModel::grow(uint32_t pick, uint32_t size, bool refuse) {
    if (live_.empty()) {
        alloc(size, refuse, false);
        return;
    }
    Live& h = live_[pick % live_.size()];
    BlockHeader* old = h.block;
    uint32_t total = block_total(size);
    GetPrediction p{GetPrediction::REFUSED, -1, nullptr};
    // Unlike resize, any larger total calls for another block, even within one class: 40 to 50 is
    // class 1 both times, yet a move is expected. Otherwise `p` stays REFUSED and the same block
    // must come back.
    if (total > h.total) {
        p = predict_get(total, refuse);
    }
    arm_refusal(refuse);
    BlockHeader* got = block_grow(old, total);
    arm_refusal(false);
    if (p.kind == GetPrediction::REFUSED) {
        MODEL_CHECK(got == old, "a grow that cannot move returns the same block");
        MODEL_CHECK(old->total == h.total, "and leaves it unchanged");
        expect_pattern(h, h.writable);
        return;
    }
    // A fresh block reads as zeros: nothing was copied. The old block may go back on the
    // very list the new one came from, so that list's head is checked after the release.
    accept_get(p, got, total, false, false);
    accept_put(old, doubling_class(h.total));
    expect_head(p.size_class);
    h.block = got;
    h.total = total;
    h.writable = total - HEADER_SIZE;
    fill(h, 0, h.writable);
}

void PoolModel::chain(uint32_t pick, uint32_t size, bool refuse) {
    uint32_t length = 1 + pick % 6;
    BlockHeader* head = nullptr;
    std::vector<BlockHeader*> blocks;  // oldest first
    for (uint32_t j = 0; j < length; ++j) {
        // Steps of 977 spread the payload sizes over several classes, so that one chain usually
        // touches more than one list: size 10 gives 10, 987, 1964 and so on, each below 5000.
        uint32_t total = HEADER_SIZE + (size + j * 977) % 5000;
        GetPrediction p = predict_get(total, refuse);
        BlockHeader* head_before = head;
        arm_refusal(refuse);
        BlockHeader* got = block_get_linked(&head, total);
        arm_refusal(false);
        if (p.kind == GetPrediction::REFUSED) {
            MODEL_CHECK(got == nullptr && head == head_before,
                        "a failed chain get changes nothing");
            // A refused get leaves the chain as it was, and the remaining gets are still tried.
            continue;
        }
        MODEL_CHECK(got != nullptr && got->link == head_before && head == got,
                    "a chain get puts the block in front");
        accept_get(p, got, total);
        blocks.push_back(got);
    }
    BlockHeader* first = head;
    MODEL_CHECK(block_put_chain(head) == 0, "block_put_chain returns 0");
    MODEL_CHECK(head == first, "the caller's head is left as it was");
    // Released newest first: replay the pushes, then compare each list's front entries.
    size_t pushed[CLASS_COUNT] = {};
    // The last block got is released first, so the first one got ends up in front: a, b, c in one
    // class are pushed as c, b, a.
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
        MODEL_CHECK((*b)->size_class == RELEASED_MARK, "every chain block is marked");
        int32_t k = doubling_class((*b)->total);
        lists_[k].push_back(*b);
        ++pushed[k];
    }
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        const BlockHeader* real = free_lists[k];
        // One entry past the pushed ones is compared as well, to show that they link on to the
        // list's former front. The second test stops at the end of a list that was empty before.
        for (size_t n = 0; n <= pushed[k] && n < lists_[k].size(); ++n) {
            MODEL_CHECK(real == lists_[k][lists_[k].size() - 1 - n],
                        "class %d entry %zu after a chain release", k, n);
            real = real->link;
        }
    }
}

void PoolModel::account() const {
    UseTotals real{};
    UseTotals expected{};
    for (const Live& h : live_) {
        pool_account(block_payload(h.block), real);
        // Total 100 adds 100 to `requested`, header included, and 128 to `capacity`.
        expected.requested += h.total;
        expected.capacity += class_capacity(doubling_class(h.total));
    }
    // A null payload must add nothing to the sums.
    pool_account(nullptr, real);
    MODEL_CHECK(real.requested == expected.requested && real.capacity == expected.capacity,
                "use sums %u/%u, expected %u/%u", real.requested, real.capacity, expected.requested,
                expected.capacity);
}

void PoolModel::release_all() {
    while (!live_.empty()) {
        // Each call removes one entry, so the loop ends, and each payload's pattern is checked
        // before it goes.
        free_live(0);
    }
}

void PoolModel::check_all() {
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        const BlockHeader* real = free_lists[k];
        for (auto expected = lists_[k].rbegin(); expected != lists_[k].rend(); ++expected) {
            // A real list that ends early gives null and fails here, before its link is read. The
            // loop is bounded by the model's length, so it ends even if the real links run in a
            // cycle.
            MODEL_CHECK(real == *expected, "class %d's list differs from the model", k);
            real = real->link;
        }
        MODEL_CHECK(real == nullptr, "class %d's list is longer than the model's", k);
    }
    std::vector<const void*> held;
    for (const Live& h : live_) {
        held.push_back(block_payload(h.block));
    }
    std::string problem = pool_check(held);
    MODEL_CHECK(problem.empty(), "validity walk: %s", problem.c_str());
}
