// What the report's workload gives from seed 0, with the 16-byte header and no request
// refused, for every test that checks it: figures that do not depend on timing or on the
// machine. Test data: the workload itself (bench/workload.h) does not need them.
#pragma once

#include <cstdint>

#include "alloc/pool.h"
#include "bench/workload.h"

// One test of the report, in the order of WORKLOAD_TESTS.
struct WorkloadTestReference {
    // The use column of the test's rounds, round 1 first.
    int uses[ROUNDS];
    // Fresh bytes the allocator has drawn from the C library by the end of the test's rounds,
    // the earlier tests' included.
    uint64_t pool_drawn_bytes;
};

inline constexpr WorkloadTestReference WORKLOAD_TEST_REFERENCES[TEST_COUNT] = {
    {{74, 74, 75, 75, 75, 75, 75}, 261'250'880},
    {{71, 68, 66, 64, 62, 61, 60}, 873'439'040},
};

// The allocator's use totals after round 1 of the malloc test.
inline constexpr UseTotals FIRST_MALLOC_ROUND_TOTALS = {33'580'110, 44'886'336};
