// How much memory this process may still take, for code that refuses up front what cannot fit
// rather than meet the out-of-memory killer half way: the trace's preparation, and the
// comparison's runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The smaller of the system's available memory (MemAvailable in /proc/meminfo) and what the
// limits of this process's control group, and of each group above it, leave (version 2:
// memory.max less memory.current). Nothing when neither can be read.
std::optional<uint64_t> trace_memory_available();

// The same from the texts of /proc/meminfo and, if any, one group's memory.max and
// memory.current ("max" for no limit): the smaller of what each gives, 0 for a group over its
// limit already; nothing when neither gives a figure.
std::optional<uint64_t> trace_memory_available_from(
    const std::string& meminfo, const std::optional<std::string>& cgroup_max,
    const std::optional<std::string>& cgroup_current);
