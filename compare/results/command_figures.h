// What one run of a command measured (--run), beside the TestFigures that every run has: a
// command's run is one round, its time the command's wall time (TestFigures::round_ns), its
// memory the largest peak of its processes (peak_rss_kb), its faults and switches every
// process's together (resources); the rest is here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/result.h"

struct CommandFigures {
    int status = 0;             // the command's wait status
    uint64_t wall_ns = 0;       // from its start to its own end
    uint64_t all_ended_ns = 0;  // to the end of the last process it left running
    uint64_t user_ns = 0;       // CPU time of every process, in user mode
    uint64_t system_ns = 0;     // and in the kernel
    uint64_t floor_rss_kb = 0;  // what the runner held when it started it: no peak is lower
    uint64_t reaped = 0;        // processes reaped by the runner: the command, those it left
    uint64_t left_running = 0;  // processes still running when the command ended
    std::string left_names;     // the first few of them, "1234 sleep,1235 sh", as read
    std::optional<uint64_t> stdout_bytes;  // with --same-output: its standard output's size
    std::optional<uint64_t> stdout_hash;   // and hash
    uint64_t stderr_bytes = 0;             // what it wrote to standard error
    std::string stderr_tail;               // the end of it, as written
    // The pool's heap: its counts summed over the command's process images (the largest for
    // "threaded" and "arena_bytes"), in heap/counts.h's order, and how many images wrote them;
    // empty for another heap.
    std::vector<std::pair<std::string, uint64_t>> heap_counts;
    uint64_t heap_images = 0;
};

nlohmann::json to_json(const CommandFigures& c);
// The figures in such an object; a failure naming what is wrong.
Result<CommandFigures> command_figures_from_json(const nlohmann::json& j);
