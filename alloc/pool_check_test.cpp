#include "alloc/pool_check.h"

#include <algorithm>
#include <functional>
#include <string>

#include "alloc/pool_testing.h"

namespace {

using PoolCheck = FreshLists;

TEST_F(PoolCheck, SoundListsPass) {
    EXPECT_EQ(pool_check(), "");
    void* a = pool_alloc(10);
    void* b = pool_alloc(100);
    void* c = pool_alloc(20);
    pool_free(a);
    pool_free(b);
    EXPECT_EQ(pool_check({c}), "");
    pool_free(c);
    EXPECT_EQ(pool_check(), "");
}

// Each fault, made by hand on small lists, and the walk's account of it.
TEST_F(PoolCheck, FindsEachKindOfFault) {
    BlockHeader* a = block_get(20);
    BlockHeader* b = block_get(30);
    BlockHeader* c = block_get(100);
    block_put(a);
    block_put(b);  // class 0 reads b, a
    block_put(c);  // class 2 reads c

    a->link = b;  // b, a, b, ...
    EXPECT_EQ(pool_check(), "class 0: the list runs in a cycle");
    a->link = c;  // c is on class 0 as well as class 2
    EXPECT_EQ(pool_check(), "class 0 entry 2: recorded total 100 belongs to class 2");
    a->link = nullptr;

    b->size_class = 0;
    EXPECT_EQ(pool_check(), "class 0 entry 0: not marked released (class field 0)");
    b->size_class = RELEASED_MARK;

    c->total = 20;
    EXPECT_EQ(pool_check(), "class 2 entry 0: recorded total 20 belongs to class 0");
    c->total = 100;

    EXPECT_EQ(pool_check({block_payload(a)}), "class 0 entry 1: a live payload is listed");
    void* held = pool_alloc(50);
    EXPECT_EQ(pool_check({held, held}), "a payload is held twice");
    pool_free(held);
    EXPECT_EQ(pool_check(), "");
}

// The payloads a caller holds come in any order; a listed or doubled one must be found
// wherever it stands among them, and wherever the listed one stands on its list.
TEST_F(PoolCheck, FindsAListedOrDoubledPayloadAmongManyHeldInAnyOrder) {
    std::vector<void*> payloads;
    for (uint32_t i = 0; i < 8; ++i) {
        payloads.push_back(pool_alloc(i));  // all class 0
    }
    std::vector<void*> listed = {payloads[1], payloads[4], payloads[6]};
    for (void* payload : listed) {
        pool_free(payload);  // class 0 reads 6, 4, 1
    }
    std::vector<const void*> held;
    for (void* payload : payloads) {
        if (std::find(listed.begin(), listed.end(), payload) == listed.end()) {
            held.push_back(payload);
        }
    }
    // Highest address first: out of the order that a sorted search relies on.
    std::sort(held.begin(), held.end(), std::greater<>());
    ASSERT_EQ(pool_check(held), "");

    for (size_t at = 0; at <= held.size(); ++at) {
        for (const void* payload : listed) {
            std::vector<const void*> claimed = held;
            claimed.insert(claimed.begin() + static_cast<ptrdiff_t>(at), payload);
            EXPECT_NE(pool_check(claimed).find("a live payload is listed"), std::string::npos)
                << "listed payload claimed at " << at;
        }
        for (const void* payload : held) {
            std::vector<const void*> claimed = held;
            claimed.insert(claimed.begin() + static_cast<ptrdiff_t>(at), payload);
            EXPECT_EQ(pool_check(claimed), "a payload is held twice") << "copy at " << at;
        }
    }
    for (const void* payload : held) {
        pool_free(const_cast<void*>(payload));
    }
    EXPECT_EQ(pool_check(), "");
}

// The walk reads every list, those that no class reaches included (a block there is out of
// place by definition): a fault on any one list is found and named by its class.
TEST_F(PoolCheck, WalksEveryList) {
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        SCOPED_TRACE("class " + std::to_string(k));
        // Headers made by hand: the walk reads nothing else of a block.
        BlockHeader sound{nullptr, k <= MAX_CLASS ? class_capacity(k) : 0, RELEASED_MARK};
        uint32_t foreign_total = k == 0 ? 100 : 16;  // class 2, or class 0
        BlockHeader foreign{nullptr, foreign_total, RELEASED_MARK};
        std::string foreign_class = std::to_string(block_size_class(foreign_total));
        if (k <= MAX_CLASS) {
            free_lists[k] = &sound;
            EXPECT_EQ(pool_check(), "");
            sound.link = &foreign;
            EXPECT_EQ(pool_check(), "class " + std::to_string(k) + " entry 1: recorded total " +
                                        std::to_string(foreign_total) + " belongs to class " +
                                        foreign_class);
            sound.link = nullptr;
        }
        free_lists[k] = &foreign;
        EXPECT_EQ(pool_check(), "class " + std::to_string(k) + " entry 0: recorded total " +
                                    std::to_string(foreign_total) + " belongs to class " +
                                    foreign_class);
        foreign.link = &foreign;
        EXPECT_EQ(pool_check(), "class " + std::to_string(k) + ": the list runs in a cycle");
        free_lists[k] = nullptr;
    }
    EXPECT_EQ(pool_check(), "");
}

}  // namespace
