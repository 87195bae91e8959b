// A generated workload's description in one table that every part of the comparison walks:
// the options and their help, a worker's arguments both ways, the JSON both ways, the text
// that names a workload, the refusal of one that may not be run, and the parameters that a
// sweep can vary. A new parameter is one row here and a member of Workload.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/workload.h"
#include "sys/result.h"

inline constexpr uint32_t MAX_ITERATIONS = 100'000'000;
inline constexpr uint32_t MIN_ROUNDS = 2;  // round 1 is cold, the rest are steady
inline constexpr uint32_t MAX_ROUNDS = 1000;
// A test's operations, iterations times rounds, at most.
inline constexpr uint64_t MAX_TEST_OPERATIONS = 1'000'000'000;

// What a parameter's value must be besides lying in its range.
enum class FieldRule { ANY, POWER_OF_TWO, EVEN };

// One parameter of a workload.
struct WorkloadField {
    const char* name;            // the option without its dashes, a sweep's parameter
    const char* json_key;        // its key in the JSON
    uint32_t Workload::*member;  // where a Workload holds it
    uint32_t min;                // its range, both ends included
    uint32_t max;
    FieldRule rule;
    const char* noun;       // what refusals call it: "the slots must be ..."
    const char* help;       // what it is, for --help; the rule, range and default follow
    const char* note;       // said after the range in --help, or ""
    const char* unit_text;  // the text of a workload: "%u slots"; "{}" marks the value
    bool sweepable;         // whether --sweep can vary it
};

inline constexpr WorkloadField WORKLOAD_FIELDS[] = {
    {"slots", "slots", &Workload::slots, 1, MAX_SLOTS, FieldRule::POWER_OF_TWO, "slots",
     "live slots", "the most one draw can index", "{} slots", true},
    {"max-size", "max_size", &Workload::max_size, 0, MAX_SIZE, FieldRule::EVEN, "largest size",
     "the largest request in bytes", "sizes are drawn uniformly from\nthe even numbers 0 to it",
     "sizes 0 to {} bytes", true},
    {"iterations", "iterations", &Workload::iterations, 1, MAX_ITERATIONS, FieldRule::ANY,
     "iterations", "operations per phase", "", "{} operations per phase", false},
    {"rounds", "rounds", &Workload::rounds, MIN_ROUNDS, MAX_ROUNDS, FieldRule::ANY, "rounds",
     "rounds per test", "round 1 is the cold one", "{} rounds", false},
    {"seed", "seed", &Workload::seed, 0, UINT32_MAX, FieldRule::ANY, "seed", "the generator's seed",
     "", "seed {}", false},
};
inline constexpr size_t WORKLOAD_FIELD_COUNT = std::size(WORKLOAD_FIELDS);

// The row of that name ("max-size"), or null.
const WorkloadField* find_workload_field(std::string_view name);

// "the slots must be a power of two from 1 to 32768, not 1000"; `value` is the text given.
std::string field_refusal(const WorkloadField& f, std::string_view value);

// The field's value from `text`, decimal digits in its range that keep its rule; a failure
// saying why ("'x' is not a whole number in decimal digits", field_refusal).
Result<uint32_t> field_from_text(const WorkloadField& f, std::string_view text);

// The help of the field's option: what it is, its rule and range, its note and its default
// (the report's workload's value).
std::string field_help(const WorkloadField& f);

// "slots=256": the field's value in `w`, as a sweep's point is named.
std::string point_label(const WorkloadField& f, const Workload& w);

// Whether a workload can be run: a failure saying what is wrong, a field out of its range or
// against its rule, or a test's operations (iterations times rounds) above
// MAX_TEST_OPERATIONS.
Result<void> workload_check(const Workload& w);

// "1024 slots, sizes 0 to 65534 bytes, 400000 operations per phase, 7 rounds, seed 0", the
// fields in the table's order ("1 slot" for one).
std::string workload_text(const Workload& w);

// The fields as decimal text, in the table's order: a worker's arguments.
std::vector<std::string> workload_arguments(const Workload& w);
// The workload from such arguments, or a failure saying what is wrong.
Result<Workload> workload_from_arguments(const std::vector<std::string>& args);

// An object of every field by its JSON key.
nlohmann::json to_json(const Workload& w);
// The workload in such an object, or a failure naming what is wrong: a key missing, a value
// that is not a whole number, out of range or against its rule.
Result<Workload> workload_from_json(const nlohmann::json& j);
