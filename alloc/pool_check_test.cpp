#include "alloc/pool_check.h"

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

}  // namespace
