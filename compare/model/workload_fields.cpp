/*
 * Checks, parses and prints a workload's settings by looping over one table of fields,
 * WORKLOAD_FIELDS, whose entries give the range, rule, texts and member pointer. Command-line
 * text, worker arguments and JSON each pass through the same range and rule test before a value is
 * stored. The bound on iterations times rounds spans two fields, so it is tested separately, once
 * every field has been accepted.
 */
#include "compare/model/workload_fields.h"

#include <bit>

#include "compare/model/decimal.h"

namespace {

// Zero is not a power of two here, as has_single_bit wants exactly one bit set, but it does count
// as even.
bool keeps_rule(const WorkloadField& f, uint64_t value) {
    switch (f.rule) {
        case FieldRule::ANY:
            return true;
        case FieldRule::POWER_OF_TWO:
            return std::has_single_bit(value);
        case FieldRule::EVEN:
            return value % 2 == 0;
    }
    // Reached only by a rule outside the cases above, which then accepts no value.
    return false;
}

// "a power of two from 1 to 32768", "even, from 0 to 65534", "from 1 to 100000000".
std::string range_text(const WorkloadField& f) {
    // Each wording ends in its own space, so a field without a rule starts straight at "from".
    const char* rule = f.rule == FieldRule::POWER_OF_TWO ? "a power of two "
                       : f.rule == FieldRule::EVEN       ? "even, "
                                                         : "";
    return rule + std::string("from ") + std::to_string(f.min) + " to " + std::to_string(f.max);
}

// Takes 64 bits so that callers can test a value before narrowing it: 4294967297 cut to 32 bits
// first would pass as 1.
bool acceptable(const WorkloadField& f, uint64_t value) {
    return value >= f.min && value <= f.max && keeps_rule(f, value);
}

std::string test_operations_refusal(const Workload& w) {
    return "the iterations times the rounds must be at most " +
           std::to_string(MAX_TEST_OPERATIONS) + " operations per test, not " +
           std::to_string(uint64_t{w.iterations} * w.rounds);
}

}  // namespace

// The match is exact, and an unknown name gives nullptr, which the caller has to test for.
const WorkloadField* find_workload_field(std::string_view name) {
    for (const WorkloadField& f : WORKLOAD_FIELDS) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

std::string field_refusal(const WorkloadField& f, std::string_view value) {
    return std::string("the ") + f.noun + " must be " + range_text(f) + ", not " +
           std::string(value);
}

Result<uint32_t> field_from_text(const WorkloadField& f, std::string_view text) {
    // Parsed over the whole 64-bit range, so that a number too large for the field gets the
    // refusal that states the field's range.
    Result<uint64_t> n = parse_decimal(text, 0, UINT64_MAX);
    if (!n) {
        // More digits than any range holds is out of the field's range too.
        return decimal_digits(text) ? fail(field_refusal(f, text)) : n.failure();
    }
    if (!acceptable(f, *n)) {
        return fail(field_refusal(f, text));
    }
    return static_cast<uint32_t>(*n);
}

std::string field_help(const WorkloadField& f) {
    // An empty note adds nothing, not even its semicolon.
    std::string note = *f.note != '\0' ? std::string("; ") + f.note : "";
    return std::string(f.help) + ", " + range_text(f) + note + " (default " +
           std::to_string(REPORT_WORKLOAD.*f.member) + ")";
}

std::string point_label(const WorkloadField& f, const Workload& w) {
    return std::string(f.name) + "=" + std::to_string(w.*f.member);
}

Result<void> workload_check(const Workload& w) {
    for (const WorkloadField& f : WORKLOAD_FIELDS) {
        if (!acceptable(f, w.*f.member)) {
            return fail(field_refusal(f, std::to_string(w.*f.member)));
        }
    }
    // One factor is widened before multiplying, since 65536 times 65536 would wrap to 0 in 32
    // bits. A product equal to the bound passes.
    if (uint64_t{w.iterations} * w.rounds > MAX_TEST_OPERATIONS) {
        return fail(test_operations_refusal(w));
    }
    return {};
}

std::string workload_text(const Workload& w) {
    std::string text;
    for (const WorkloadField& f : WORKLOAD_FIELDS) {
        std::string part = f.unit_text;
        // Each unit text must hold "{}": without it find gives npos and replace throws.
        part.replace(part.find("{}"), 2, std::to_string(w.*f.member));
        if (f.member == &Workload::slots && w.slots == 1) {
            part.pop_back();  // "1 slot"
        }
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// The values carry no names, only the table's order, which workload_from_arguments reads back by
// index. Both sides must therefore use the same table.
std::vector<std::string> workload_arguments(const Workload& w) {
    std::vector<std::string> args;
    for (const WorkloadField& f : WORKLOAD_FIELDS) {
        args.push_back(std::to_string(w.*f.member));
    }
    return args;
}

Result<Workload> workload_from_arguments(const std::vector<std::string>& args) {
    // Tested first, so that indexing args in the loop stays in bounds.
    if (args.size() != WORKLOAD_FIELD_COUNT) {
        return fail("a workload is " + std::to_string(WORKLOAD_FIELD_COUNT) + " numbers, not " +
                    std::to_string(args.size()));
    }
    Workload w;
    for (size_t i = 0; i < WORKLOAD_FIELD_COUNT; ++i) {
        const WorkloadField& f = WORKLOAD_FIELDS[i];
        Result<uint32_t> value = field_from_text(f, args[i]);
        if (!value) {
            return value.failure().prefixed(std::string(f.name) + ": ");
        }
        w.*f.member = *value;
    }
    // The fields have passed one by one; this adds the bound on their product.
    if (Result<void> checked = workload_check(w); !checked) {
        return checked.failure();
    }
    return w;
}

nlohmann::json to_json(const Workload& w) {
    nlohmann::json j = nlohmann::json::object();
    for (const WorkloadField& f : WORKLOAD_FIELDS) {
        j[f.json_key] = w.*f.member;
    }
    return j;
}

Result<Workload> workload_from_json(const nlohmann::json& j) {
    if (!j.is_object()) {
        return fail("\"workload\" is not an object");
    }
    Workload w;
    for (const WorkloadField& f : WORKLOAD_FIELDS) {
        std::string key = std::string("\"") + f.json_key + "\"";
        // Looked up before the read below, because operator[] on a const object requires the key
        // to exist.
        if (!j.contains(f.json_key)) {
            return fail("\"workload\" has no " + key);
        }
        const nlohmann::json& v = j[f.json_key];
        // Refuses negative numbers, fractions and strings, so the get below converts nothing.
        if (!v.is_number_unsigned()) {
            return fail("\"workload\": " + key + " is not a whole number");
        }
        uint64_t n = v.get<uint64_t>();
        if (!acceptable(f, n)) {
            return fail("\"workload\": " + field_refusal(f, std::to_string(n)));
        }
        w.*f.member = static_cast<uint32_t>(n);
    }
    // Tested here rather than through workload_check, so that the message names the JSON key; the
    // loop has already covered the ranges.
    if (uint64_t{w.iterations} * w.rounds > MAX_TEST_OPERATIONS) {
        return fail("\"workload\": " + test_operations_refusal(w));
    }
    return w;
}
