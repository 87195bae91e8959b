// How much memory this process may still take, for a reader that refuses up front what
// cannot fit rather than meet the out-of-memory killer half way.
#pragma once

#include <cstdint>
#include <optional>

// The smaller of the system's available memory (MemAvailable in /proc/meminfo) and what the
// limits of this process's control group, and of each group above it, leave (version 2:
// memory.max less memory.current). Nothing when neither can be read.
std::optional<uint64_t> trace_memory_available();
