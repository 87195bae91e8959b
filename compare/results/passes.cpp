#include "compare/results/passes.h"

#include <cstddef>
#include <iterator>

namespace {

// Each pass's row sits at its own place in the table, so that a row is found by its pass.
constexpr bool in_order() {
    for (size_t i = 0; i < std::size(PASSES); ++i) {
        if (static_cast<size_t>(PASSES[i].pass) != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_order(), "PASSES holds each pass once, in the order of the enum");

}  // namespace

const PassRow& pass_row(Pass pass) {
    return PASSES[static_cast<size_t>(pass)];
}

const char* pass_name(Pass pass) {
    return pass_row(pass).name;
}

std::optional<Pass> pass_named(std::string_view name) {
    for (const PassRow& row : PASSES) {
        if (name == row.name) {
            return row.pass;
        }
    }
    return std::nullopt;
}
