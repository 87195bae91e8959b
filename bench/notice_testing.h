// Test support: the report's standard error without the notices that a busy machine may add
// to any run (a round that lost much of its wall time to other work on its CPU), so that the
// tests check every other line exactly whatever else the machine is doing.
#pragma once

#include <regex>
#include <sstream>
#include <string>

// The notice of a phase that lost time, as bench/rounds.h writes it.
inline const std::regex LOST_TIME_NOTICE(
    R"(zalo_bench: (malloc|realloc) test, round [1-7]: the (C library|allocator) phase had \d+ )"
    R"(ms of CPU time in its \d+ ms; the round's times are not comparable \(the program was )"
    R"(stopped, or its CPU busy with other work\))");

// `err` less its lost-time notices, each of which must be whole.
inline std::string without_lost_time_notices(const std::string& err) {
    std::istringstream in(err);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, LOST_TIME_NOTICE)) {
            kept += line + "\n";
        }
    }
    return kept;
}
