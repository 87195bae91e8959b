// Test support: the report's standard error without the notices that a busy machine may add
// to any run (a round that lost much of its wall time to other work on its CPU), so that the
// tests check every other byte exactly whatever else the machine is doing.
#pragma once

#include <regex>
#include <string>

// The notice of a phase that lost time, as bench/rounds.h writes it, without its line end.
inline constexpr char LOST_TIME_NOTICE_PATTERN[] =
    R"(zalo_bench: (malloc|realloc) test, round [1-7]: the (C library|allocator) phase had \d+ )"
    R"(ms of CPU time in its \d+ ms; the round's times are not comparable \(the program was )"
    R"(stopped, or its CPU busy with other work\))";
inline const std::regex LOST_TIME_NOTICE(LOST_TIME_NOTICE_PATTERN);

// `text` less its lost-time notices, each of which must be whole and end with `line_end`
// ("\r\n" where a terminal shows it). A notice may follow other text on its line: a terminal
// shows the echo of keys typed while the rounds ran, and the program's own line ends before
// its notices. Everything else is kept byte for byte.
inline std::string without_lost_time_notices(const std::string& text,
                                             const std::string& line_end = "\n") {
    const std::regex whole(LOST_TIME_NOTICE_PATTERN + line_end);
    return std::regex_replace(text, whole, "");
}
