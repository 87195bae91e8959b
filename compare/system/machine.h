// The machine, the build and the libraries that a comparison ran on, for the JSON, and the
// memory it has left for the runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// CPU model and count, kernel, C library, compiler, build type and the flags every target of
// this build is compiled with.
nlohmann::json describe_machine();

// A Debian package's installed version; "unknown" when dpkg cannot say, and "this build"
// for null (the contenders built into this program).
std::string package_version(const char* package);

// The memory this process may still take: the smaller of the system's available memory and
// what its control group's limit leaves. Nothing when neither can be read.
std::optional<uint64_t> memory_available();
// The same from the texts of /proc/meminfo and, if any, the control group's memory.max and
// memory.current ("max" for no limit).
std::optional<uint64_t> memory_available_from(const std::string& meminfo,
                                              const std::optional<std::string>& cgroup_max,
                                              const std::optional<std::string>& cgroup_current);
