// The machine, the build and the libraries that a comparison ran on, for the JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "compare/contenders.h"

// CPU model and count, kernel, C library, compiler, build type and the flags every target of
// this build is compiled with.
nlohmann::json describe_machine();

// A Debian package's installed version; "unknown" when dpkg cannot say, and "this build"
// for null (the contenders built into this program).
std::string package_version(const char* package);

// Each of `contenders`: its name, kind, package, library, whether it is installed and the
// package's version.
nlohmann::json describe_contenders(const std::vector<const Contender*>& contenders);
