// A validity walk of the allocator's free lists, for tests and debugging. It reads every
// listed block's header; it is not meant for a hot path.
#pragma once

#include <string>
#include <vector>

#include "alloc/pool.h"

// Checks that every listed block is marked RELEASED_MARK and its recorded total belongs to
// the list's class (so no block is on two lists), that no list runs in a cycle, and that
// no payload of `live` (payloads the caller holds) is listed or held twice. Returns an empty string
// when all hold, otherwise a description of the first problem.
std::string pool_check(const std::vector<const void*>& live = {});
