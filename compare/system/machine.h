// The machine, the build and the libraries that a comparison ran on, for the JSON. (The memory
// it has left for the runs is trace/system_memory.h's.)
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// CPU model and count, kernel, C library, compiler, build type and the flags every target of
// this build is compiled with.
nlohmann::json describe_machine();

// A Debian package's installed version; "unknown" when dpkg cannot say, and "this build"
// for null (the contenders built into this program).
std::string package_version(const char* package);
