// The paging pass summed up against figures worked out by hand (results/figures_testing.h).
#include "compare/results/paging_summary.h"

#include <gtest/gtest.h>

#include "compare/results/figures_testing.h"

namespace {

const std::vector<const char*> TESTS = {"malloc", "realloc"};

const PagingSummary* find(const std::vector<PagingSummary>& all, const char* test,
                          const char* contender) {
    for (const PagingSummary& s : all) {
        if (std::string_view(s.test) == test && std::string_view(s.contender->name) == contender) {
            return &s;
        }
    }
    return nullptr;
}

// Each test and contender with paging runs has a row of medians over its valid runs, in the
// order of the tests, then of the contenders; the timing pass's runs and the contenders
// without a paging run (memory, the floor) have none.
TEST(PagingSummary, MediansOverTheValidRunsWorkedOutByHand) {
    std::vector<PagingSummary> all =
        summarise_paging(hand_paging_runs(), hand_made_contenders(), TESTS);
    ASSERT_EQ(all.size(), 4u);
    const char* order[][2] = {
        {"malloc", "pool"}, {"malloc", "libc"}, {"realloc", "pool"}, {"realloc", "libc"}};
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_STREQ(all[i].test, order[i][0]);
        EXPECT_STREQ(all[i].contender->name, order[i][1]);
    }

    const PagingSummary* pool = find(all, "malloc", "pool");
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->runs, 3);
    EXPECT_FALSE(pool->void_figures);
    EXPECT_DOUBLE_EQ(pool->peak_rss_bytes, 20.0 * MIB);
    EXPECT_DOUBLE_EQ(pool->peak_requested_bytes, 8.0 * MIB);
    EXPECT_DOUBLE_EQ(pool->rss_over_requested, 2.0);
    EXPECT_DOUBLE_EQ(pool->rss_after_free_bytes, 19.0 * MIB);
    EXPECT_DOUBLE_EQ(pool->rates.minor_faults, 4);
    EXPECT_DOUBLE_EQ(pool->rates.major_faults, 0);
    EXPECT_DOUBLE_EQ(pool->rates.switches, 1);
    ASSERT_EQ(pool->samples.size(), 1u);
    EXPECT_EQ(pool->samples[0].calls, 3000u) << "the samples of the run of median peak";

    const PagingSummary* libc = find(all, "malloc", "libc");
    ASSERT_TRUE(libc);
    EXPECT_EQ(libc->runs, 2) << "the run whose heap refused requests is left out";
    EXPECT_FALSE(libc->void_figures);
    EXPECT_DOUBLE_EQ(libc->peak_rss_bytes, 14.0 * MIB);
    EXPECT_DOUBLE_EQ(libc->peak_requested_bytes, 4.0 * MIB);
    EXPECT_DOUBLE_EQ(libc->rss_over_requested, 3.5);
    EXPECT_DOUBLE_EQ(libc->rss_after_free_bytes, 2.0 * MIB);
    ASSERT_EQ(libc->samples.size(), 1u);
    EXPECT_EQ(libc->samples[0].calls, 1000u) << "the lower of the middle two";

    const PagingSummary* pool_realloc = find(all, "realloc", "pool");
    ASSERT_TRUE(pool_realloc);
    EXPECT_DOUBLE_EQ(pool_realloc->peak_requested_bytes, 2.0 * MIB);
    EXPECT_DOUBLE_EQ(pool_realloc->rss_over_requested, 2.5)
        << "no ratio for a run that requested nothing";

    const PagingSummary* void_libc = find(all, "realloc", "libc");
    ASSERT_TRUE(void_libc);
    EXPECT_TRUE(void_libc->void_figures) << "its only run's heap refused requests";
    EXPECT_EQ(void_libc->runs, 1);
    EXPECT_DOUBLE_EQ(void_libc->peak_rss_bytes, 7.0 * MIB);
}

// The JSON holds each figure, the void mark and the samples with their names; a ratio without
// any run that requested bytes is null.
TEST(PagingSummary, JsonHoldsTheFiguresAndTheSamples) {
    std::vector<PagingSummary> all =
        summarise_paging(hand_paging_runs(), hand_made_contenders(), TESTS);
    nlohmann::json j = to_json(all[0]);
    EXPECT_EQ(j["test"], "malloc");
    EXPECT_EQ(j["contender"], "pool");
    EXPECT_EQ(j["runs"], 3);
    EXPECT_EQ(j["void"], false);
    EXPECT_EQ(j["peak_rss_bytes"], 20.0 * MIB);
    EXPECT_EQ(j["rss_over_requested"], 2.0);
    EXPECT_EQ(j["rates"]["minor_faults_per_1000"], 4.0);
    EXPECT_EQ(j["samples_are"],
              nlohmann::json({"calls", "rss_bytes", "requested_bytes", "usable_bytes"}));
    EXPECT_EQ(j["samples"], nlohmann::json::array({{3000, 20 * MIB, 10 * MIB, 20 * MIB}}));
    PagingSummary none = all[0];
    none.rss_over_requested = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(to_json(none)["rss_over_requested"].is_null());
    EXPECT_EQ(to_json(all[3])["void"], true);
}

}  // namespace
