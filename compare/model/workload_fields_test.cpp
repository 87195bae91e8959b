/*
 * Pins what the functions driven by the field table accept, refuse and print. The same edge
 * workloads go through the check, through worker arguments and back, and through JSON and back, so
 * a row that points at the wrong member shows up as an unequal workload. Refusals are matched by a
 * piece of their message, so most cases hold only the part that sets them apart. The last test
 * takes single fields from text, as an option gives them.
 */
#include "compare/model/workload_fields.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Workloads that differ in every field, so that a field read into another's place shows.
const Workload EDGES[] = {
    REPORT_WORKLOAD,
    {1, 0, 1, 0, MIN_ROUNDS},
    {MAX_SLOTS, MAX_SIZE, MAX_ITERATIONS, UINT32_MAX, 10},
    {64, 256, 1000, 12345, 3},
    {1, 0, 1'000'000, 0, MAX_ROUNDS},
};

// Every edge workload must pass before the refusals are tried, so a check that refused everything
// could not pass this test.
TEST(Workloads, ProblemsAndText) {
    for (const Workload& w : EDGES) {
        EXPECT_TRUE(workload_check(w)) << workload_text(w);
    }
    // The braces follow Workload's member order, slots, max_size, iterations, seed, rounds, while
    // the table puts rounds before seed. In the last case both fields are in range and only the
    // product fails: 1,000,001 times 1000 is 1,000,001,000, one round's worth above the limit.
    const struct {
        Workload w;
        const char* problem;
    } cases[] = {
        {{0, 65534, 1, 0, 7}, "the slots must be a power of two from 1 to 32768, not 0"},
        {{1000, 65534, 1, 0, 7}, "not 1000"},
        {{65536, 65534, 1, 0, 7}, "not 65536"},
        {{1024, 65535, 1, 0, 7}, "the largest size must be even, from 0 to 65534, not 65535"},
        {{1024, 65536, 1, 0, 7}, "not 65536"},
        {{1024, 100, 0, 0, 7}, "the iterations must be from 1 to 100000000, not 0"},
        {{1024, 100, 100'000'001, 0, 7}, "not 100000001"},
        {{1024, 100, 1, 0, 1}, "the rounds must be from 2 to 1000, not 1"},
        {{1024, 100, 1, 0, 1001}, "not 1001"},
        {{1024, 100, 1'000'001, 0, 1000},
         "the iterations times the rounds must be at most 1000000000 operations per test, not "
         "1000001000"},
    };
    for (const auto& c : cases) {
        Result<void> checked = workload_check(c.w);
        ASSERT_FALSE(checked) << c.problem;
        EXPECT_NE(checked.message().find(c.problem), std::string::npos) << checked.message();
    }
    // 1,000,000 iterations times 1000 rounds is 1,000,000,000, equal to MAX_TEST_OPERATIONS, so
    // the limit itself is allowed.
    EXPECT_TRUE(workload_check({1, 0, 1'000'000, 0, MAX_ROUNDS}))
        << "exactly the most operations a test may take";
    EXPECT_EQ(workload_text(REPORT_WORKLOAD),
              "1024 slots, sizes 0 to 65534 bytes, 400000 operations per phase, 7 rounds, seed 0");
    // Only the slots have a singular form; a single operation still reads "1 operations". The seed
    // is the largest uint32_t, which a signed conversion would print as -1.
    EXPECT_EQ(workload_text({1, 0, 1, 4294967295u, 2}),
              "1 slot, sizes 0 to 0 bytes, 1 operations per phase, 2 rounds, seed 4294967295");
}

// A workload goes to a worker as arguments and comes back as JSON: every field survives both,
// each in its own place.
TEST(Workloads, ArgumentsAndJsonBothWays) {
    for (const Workload& w : EDGES) {
        Result<Workload> back = workload_from_arguments(workload_arguments(w));
        ASSERT_TRUE(back) << back.message();
        EXPECT_EQ(*back, w) << workload_text(w);
        // A refusal would come back as an empty optional, which equals no workload, so this one
        // comparison covers both failure and a changed field.
        EXPECT_EQ(workload_from_json(to_json(w)).as_optional(), w) << workload_text(w);
    }
    // The round trip alone would miss a key misspelt the same way in both directions, so the keys
    // are also held against literal JSON.
    nlohmann::json j = to_json({64, 256, 1000, 12345, 3});
    EXPECT_EQ(j, nlohmann::json::parse(
                     R"({"slots":64,"max_size":256,"iterations":1000,"seed":12345,"rounds":3})"));
}

TEST(Workloads, BadArgumentsAndJsonAreRefused) {
    // Arguments stand in the table's order, so the fourth is the rounds and the fifth the seed.
    // The last case has each field in range, but 100,000,000 times 11 is above the operations
    // limit, so the whole workload must be checked after its fields.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } arguments[] = {
        {{"1024", "65534", "400000", "7"}, "a workload is 5 numbers, not 4"},
        {{"1024", "65534", "400000", "7", "0", "1"}, "not 6"},
        {{"1000", "65534", "400000", "7", "0"}, "slots: the slots must be a power of two"},
        {{"1024", "+2", "400000", "7", "0"}, "max-size: '+2' is not a whole number"},
        {{"1024", "65534", "400000", "7", "4294967296"}, "seed: the seed must be from 0 to"},
        {{"1024", "65534", "", "7", "0"}, "iterations: '' is not a whole number"},
        {{"1024", "65534", "100000000", "11", "0"}, "the iterations times the rounds"},
    };
    for (const auto& c : arguments) {
        Result<Workload> w = workload_from_arguments(c.args);
        EXPECT_FALSE(w) << c.error;
        EXPECT_NE(w.message().find(c.error), std::string::npos) << w.message();
    }
    // A negative or fractional number is refused as no whole number, while 4294967296 is whole and
    // must fail on the range instead of wrapping to 0 in 32 bits.
    const struct {
        const char* json;
        const char* error;
    } documents[] = {
        {R"([])", "\"workload\" is not an object"},
        {R"({"slots":64,"max_size":256,"iterations":1000,"seed":1})", "has no \"rounds\""},
        {R"({"slots":64,"max_size":256,"iterations":1000,"seed":-1,"rounds":3})",
         "\"seed\" is not a whole number"},
        {R"({"slots":64,"max_size":256,"iterations":1.5,"seed":1,"rounds":3})",
         "\"iterations\" is not a whole number"},
        {R"({"slots":64,"max_size":255,"iterations":1000,"seed":1,"rounds":3})",
         "the largest size must be even"},
        {R"({"slots":64,"max_size":256,"iterations":1000,"seed":4294967296,"rounds":3})",
         "the seed must be from 0 to 4294967295, not 4294967296"},
    };
    for (const auto& c : documents) {
        Result<Workload> w = workload_from_json(nlohmann::json::parse(c.json));
        EXPECT_FALSE(w) << c.json << " was taken";
        EXPECT_NE(w.message().find(c.error), std::string::npos) << w.message();
    }
}

// Each field from its option's text: its range at both ends and just past them, its rule.
TEST(Workloads, FieldFromTextAtItsEdges) {
    // An empty value means the text must be refused. Leading zeros are taken ("0064" is 64), and
    // the 23-digit seed is too long even for 64 bits, so it must be refused and not wrapped.
    const struct {
        const char* field;
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"slots", "1", 1},
        {"slots", "32768", 32768},
        {"slots", "0", std::nullopt},
        {"slots", "65536", std::nullopt},
        {"slots", "3", std::nullopt},
        {"slots", "0064", 64},
        {"max-size", "0", 0},
        {"max-size", "65534", 65534},
        {"max-size", "65535", std::nullopt},
        {"max-size", "65536", std::nullopt},
        {"iterations", "1", 1},
        {"iterations", "0", std::nullopt},
        {"iterations", "100000000", 100000000},
        {"iterations", "100000001", std::nullopt},
        {"rounds", "2", 2},
        {"rounds", "1", std::nullopt},
        {"rounds", "1000", 1000},
        {"rounds", "1001", std::nullopt},
        {"seed", "0", 0},
        {"seed", "4294967295", 4294967295u},
        {"seed", "4294967296", std::nullopt},
        {"seed", "99999999999999999999999", std::nullopt},
        {"seed", "-1", std::nullopt},
        {"seed", "1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        const WorkloadField* f = find_workload_field(c.field);
        ASSERT_NE(f, nullptr) << c.field;
        Result<uint32_t> value = field_from_text(*f, c.text);
        EXPECT_EQ(value.as_optional(), c.value) << c.field << " " << c.text;
        if (!c.value) {
            EXPECT_FALSE(value.message().empty());
        }
    }
    // Names match by exact case.
    EXPECT_EQ(find_workload_field("Slots"), nullptr);
    EXPECT_EQ(field_help(*find_workload_field("slots")),
              "live slots, a power of two from 1 to 32768; the most one draw can index (default "
              "1024)");
    // The label uses the option's name with its dash, not the JSON key max_size.
    EXPECT_EQ(point_label(*find_workload_field("max-size"), {1024, 100, 1, 0, 7}), "max-size=100");
}

}  // namespace
