// A command run whole under each heap (--run): what runs, how it is found, and what makes a
// command one whose heap cannot be swapped in. Its workload has two tests, each one run of a
// command per round: the command itself ("run") and a command that does nothing ("start-up"),
// whose time is the cost of starting a process with that heap preloaded.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sys/result.h"

struct CommandSource {
    std::vector<std::string> argv;  // as given: argv[0] is the command's name
    std::string file;               // what runs: argv[0] as execvp finds it
    std::string stdin_path;         // its standard input; empty: /dev/null
    bool same_output = false;       // a heap's run must write what libc's first run wrote
    bool operator==(const CommandSource&) const = default;
};

// The command's words joined by blanks, for people (not for a shell).
std::string command_text(const CommandSource& c);

// The command of `argv` found as execvp would find it, with its standard input, checked: a
// failure with status 127 when nothing of its name is found, 126 when it cannot be run (found
// only as files that may not be run, or as a directory), 2 when it is statically linked, or is
// set-user-ID, set-group-ID or has file capabilities for this user (the dynamic loader then
// ignores LD_PRELOAD, so no heap can be swapped in), or when the standard input given is not
// a regular file one may read (a pipe or a terminal would be read by the first run alone). A
// script's interpreter (#!) is checked in its place.
Result<CommandSource> command_found(const std::vector<std::string>& argv,
                                    const std::string& stdin_path);

// Why no heap can be swapped into `file` (an executable file), or "" when one can: "it is
// statically linked", "it is set-user-ID", ... A script (#!) is judged by its interpreter.
std::string preload_refusal(const std::string& file);

// The environment of the command's runs from the workers' ("NAME=value" entries): the same,
// less the variables that ask the pool's heap for its counts (ZALO_HEAP_COUNTS and
// ZALO_HEAP_COUNTS_FD), which only the runs set.
std::vector<std::string> command_environment(const std::vector<std::string>& workers);

// {"argv": [...], "file": ..., "stdin": ..., "same_output": ...}, and back.
nlohmann::json to_json(const CommandSource& c);
Result<CommandSource> command_source_from_json(const nlohmann::json& j);
