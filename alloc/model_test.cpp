// Millions of random operations, each checked against the reference model.
//
//   ZALO_MODEL_OPERATIONS  operations in all (default 10,000,000), spread over the seeds
//   ZALO_MODEL_SEEDS       first seed and number of seeds, "FIRST:COUNT" (default "1:10")
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "alloc/pool_model.h"

#ifdef MODEL_CAN_REFUSE
#include "testing/failing_heap.h"
#endif

namespace {

#ifdef MODEL_CAN_REFUSE
// Refuses the next fresh block, or serves every one again.
void refuse_next_fresh_block(bool refuse) {
    if (refuse) {
        failing_heap_schedule(FAILING_CALLOC, 0, 1);
    } else {
        failing_heap_reset();
    }
}
constexpr FreshRefusal REFUSAL = refuse_next_fresh_block;
constexpr bool CAN_REFUSE = true;
#else
constexpr FreshRefusal REFUSAL = nullptr;
constexpr bool CAN_REFUSE = false;
#endif

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// Operations in rough proportion to how often a program makes them.
ModelOp random_op(std::mt19937_64& rng) {
    static constexpr struct {
        ModelOp op;
        int weight;
    } mix[] = {
        {ModelOp::ALLOC, 25},   {ModelOp::FREE, 20},        {ModelOp::DOUBLE_FREE, 3},
        {ModelOp::REALLOC, 20}, {ModelOp::REALLOC_NULL, 3}, {ModelOp::RESIZE, 8},
        {ModelOp::GROW, 8},     {ModelOp::CHAIN, 4},        {ModelOp::ACCOUNT, 1},
    };
    static constexpr int total = [] {
        int sum = 0;
        for (const auto& m : mix)
            sum += m.weight;
        return sum;
    }();
    int roll = static_cast<int>(rng() % total);
    for (const auto& m : mix) {
        if ((roll -= m.weight) < 0) {
            return m.op;
        }
    }
    return ModelOp::ALLOC;
}

TEST(Model, RandomOperationsAgreeWithTheModel) {
    const uint64_t operations = env_number("ZALO_MODEL_OPERATIONS", 10'000'000);
    uint64_t first_seed = 1;
    uint64_t seed_count = 10;
    if (const char* seeds = std::getenv("ZALO_MODEL_SEEDS")) {
        char* end = nullptr;
        first_seed = std::strtoull(seeds, &end, 10);
        seed_count = *end == ':' ? std::strtoull(end + 1, nullptr, 10) : 1;
    }
    ASSERT_GT(seed_count, 0u);

    PoolModel model(REFUSAL);
    const uint64_t per_seed = operations / seed_count;
    for (uint64_t seed = first_seed; seed < first_seed + seed_count; ++seed) {
        std::mt19937_64 rng(seed);
        for (uint64_t i = 0; i < per_seed; ++i) {
            ModelOp op = random_op(rng);
            uint32_t pick = static_cast<uint32_t>(rng());
            uint32_t size = model_size(static_cast<uint32_t>(rng()));
            // Fresh memory is refused now and then, and throughout one stretch in twenty:
            // every kind of operation meets a refusal at some point of the sequence.
            bool refuse = CAN_REFUSE && (i % 100'000 < 5'000 || rng() % 50 == 0);
            model.step(op, pick, size, refuse);
            if (i % 50'000 == 0) {
                model.check_all();
            }
        }
        model.release_all();
        model.check_all();
    }
    std::printf("model: %llu operations checked, seeds %llu to %llu%s\n",
                static_cast<unsigned long long>(model.steps()),
                static_cast<unsigned long long>(first_seed),
                static_cast<unsigned long long>(first_seed + seed_count - 1),
                CAN_REFUSE ? ", with fresh memory refused at times" : "");
    EXPECT_EQ(model.steps(), per_seed * seed_count);
}

}  // namespace
