/*
 * Checks which variable names count as tuning, how a whole environment is divided and reported,
 * and which names the user may ask to keep. The names are matched against the real contenders'
 * table, so a change to its tuning column can change these results.
 */
#include "compare/model/environment.h"

#include <gtest/gtest.h>

namespace {

TEST(Environment, TheVariablesThatTuneAHeapOrTheLoader) {
    // The false rows are near misses as well as ordinary variables: a prefix has to stand at the
    // start (OLD_PRELOAD), case matters (ld_preload), an exact name takes no suffix
    // (GLIBC_TUNABLES_X), and "LD" lacks the underscore of the loader's prefix.
    const struct {
        const char* name;
        bool tunes;
    } cases[] = {
        {"LD_PRELOAD", true},
        {"LD_AUDIT", true},
        {"LD_LIBRARY_PATH", true},
        {"LD_BIND_NOW", true},
        {"GLIBC_TUNABLES", true},
        {"MALLOC_PERTURB_", true},
        {"MALLOC_ARENA_MAX", true},
        {"MALLOC_CONF", true},
        {"JE_MALLOC_CONF", true},
        {"_RJEM_MALLOC_CONF", true},
        {"TCMALLOC_RELEASE_RATE", true},
        {"HEAPPROFILE", true},
        {"HEAPCHECK", true},
        {"PERFTOOLS_VERBOSE", true},
        {"MIMALLOC_ARENA_EAGER_COMMIT", true},
        {"SCUDO_OPTIONS", true},
        {"TBB_MALLOC_USE_HUGE_PAGES", true},
        {"PATH", false},
        {"HOME", false},
        {"LANG", false},
        {"OLD_PRELOAD", false},
        {"XMALLOC_CONF", false},
        {"ld_preload", false},
        {"GLIBC_TUNABLES_X", false},
        {"ASAN_OPTIONS", false},
        {"LD", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunes_heap_or_loader(c.name), c.tunes) << c.name;
    }
}

TEST(Environment, TuningLeftOutButWhatIsKeptAndNeverLdPreload) {
    std::vector<std::string> given = {
        "PATH=/usr/bin",         "MALLOC_PERTURB_=165",
        "LD_PRELOAD=/x.so",      "GLIBC_TUNABLES=glibc.malloc.tcache_count=0",
        "MALLOC_CONF=narenas:1", "HOME=/root",
        "LD_AUDIT=/a.so",        "EMPTY="};
    // Both names are asked for, but only MALLOC_CONF may survive: LD_PRELOAD has to be dropped
    // even when it is in the list.
    WorkerEnvironment e = worker_environment(given, {"MALLOC_CONF", "LD_PRELOAD"});
    // The order given is preserved, and a variable with an empty value still counts as set.
    EXPECT_EQ(e.entries, (std::vector<std::string>{"PATH=/usr/bin", "MALLOC_CONF=narenas:1",
                                                   "HOME=/root", "EMPTY="}));
    // Names alone, in the order they were met, not in that of the table.
    EXPECT_EQ(e.removed, (std::vector<std::string>{"MALLOC_PERTURB_", "LD_PRELOAD",
                                                   "GLIBC_TUNABLES", "LD_AUDIT"}));
    EXPECT_EQ(e.kept, std::vector<std::string>{"MALLOC_CONF=narenas:1"});
    EXPECT_EQ(to_json(e), nlohmann::json::parse(
                              R"({"removed":["MALLOC_PERTURB_","LD_PRELOAD","GLIBC_TUNABLES",
                                  "LD_AUDIT"],"kept":{"MALLOC_CONF":"narenas:1"}})"));
    EXPECT_EQ(environment_notice(e),
              "removed from the workers' environment: MALLOC_PERTURB_, LD_PRELOAD, "
              "GLIBC_TUNABLES, LD_AUDIT (--keep-env keeps one); kept in the workers' "
              "environment as asked: MALLOC_CONF");

    // With nothing removed or kept the notice is empty, so neither half of its text nor the "; "
    // between them may appear.
    WorkerEnvironment clean = worker_environment({"PATH=/bin"}, {});
    EXPECT_EQ(clean.entries, std::vector<std::string>{"PATH=/bin"});
    EXPECT_EQ(environment_notice(clean), "");
}

TEST(Environment, WhatMayBeKept) {
    EXPECT_TRUE(keep_check("MALLOC_CONF"));
    // A loader variable other than LD_PRELOAD can be kept.
    EXPECT_TRUE(keep_check("LD_AUDIT"));
    // One row or more for each of the three refusals; the message is searched for a fragment, so
    // its remaining words are free to change.
    const struct {
        const char* name;
        const char* problem;
    } cases[] = {
        {"LD_PRELOAD", "LD_PRELOAD cannot be kept"},
        {"PATH", "PATH is not one that the workers go without"},
        {"A=B", "'A=B' is not the name of a variable"},
        {"A B", "is not the name of a variable"},
        {"", "is not the name of a variable"},
    };
    for (const auto& c : cases) {
        Result<void> checked = keep_check(c.name);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_NE(checked.message().find(c.problem), std::string::npos) << checked.message();
    }
}

}  // namespace
