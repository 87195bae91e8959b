// What a comparison runs: the generated workload (its parameters in WORKLOAD_FIELDS) or the
// heap calls of a recorded program (a trace, read through trace/replay.h). Every part that
// speaks of a workload (the options, a worker's arguments both ways, the JSON both ways, the
// text that names it, its tests and their operations) reads it here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/model/command.h"
#include "compare/model/workload_fields.h"
#include "sys/result.h"

// The recorded process image's own run, from its recording's start to its end or exec: what
// a replay's calls are set against.
struct RecordedTimes {
    uint64_t wall_ns = 0;
    uint64_t user_ns = 0;    // CPU time of every thread of the image
    uint64_t system_ns = 0;  // likewise
    bool operator==(const RecordedTimes&) const = default;
};

// A trace to replay, and what its preparation found in it: a worker reads the file again and
// its figures must describe the same calls.
struct TraceSource {
    std::string path;              // absolute
    uint32_t rounds = 0;           // replays of the whole trace; round 1 is the cold one
    uint64_t calls = 0;            // calls a replay makes (those left out not counted)
    uint64_t file_bytes = 0;       // the file's size
    uint32_t threads = 0;          // threads of the recorded program
    uint32_t threads_at_once = 0;  // the most of them whose calls' spans overlap
    bool cut = false;              // the recording ended before the program did
    bool on_threads = false;       // replayed on threads, one per recorded thread, where the heap
                                   // allows (--replay-threads recorded)
    std::string command;           // the recorded command line, its arguments joined by spaces
    // The image's times; none for a trace cut short or one recorded before traces kept them.
    std::optional<RecordedTimes> recorded;
    // The timing pass writes each block's requested bytes as it is handed out, as the program
    // would (the other passes are as they are).
    bool touch_blocks = false;
    bool operator==(const TraceSource&) const = default;
};

struct ComparedWorkload {
    // The generated workload `w` (by default the report's): it converts, so that a Workload
    // stands for itself wherever a comparison takes one.
    ComparedWorkload(const Workload& w = REPORT_WORKLOAD) : generated(w) {}  // NOLINT
    ComparedWorkload(const Workload& w, std::optional<TraceSource> t)
        : generated(w), trace(std::move(t)) {}
    Workload generated;                // the generated workload, when there is no trace
    std::optional<TraceSource> trace;  // the trace replayed instead
    // The command run whole instead (--run), a run of it per round: its tests are COMMAND_TESTS.
    std::optional<CommandSource> command;
    bool operator==(const ComparedWorkload&) const = default;
};

// The name of a trace's one test.
inline constexpr const char* TRACE_TEST = "trace";
// The tests of a command: the command itself, and one that does nothing (the start-up).
inline constexpr const char* COMMAND_TESTS[] = {"run", "start-up"};

// The tests a worker runs on it, in order: WORKLOAD_TESTS' names ("malloc", "realloc") for
// the generated workload, TRACE_TEST for a trace, COMMAND_TESTS for a command. Static text.
std::vector<const char*> workload_tests(const ComparedWorkload& w);

// Rounds per test: 1 for a command.
uint32_t workload_rounds(const ComparedWorkload& w);

// Operations a round of a test makes: the generated workload's iterations, a trace's calls, a
// command's one run.
uint64_t workload_operations(const ComparedWorkload& w);

// The generated workload's text (workload_text), or "trace of 'python3 -c ...' (/path/t,
// 14000000 calls, 3 threads replayed on one in their order), 7 rounds".
std::string workload_text(const ComparedWorkload& w);

// A worker's arguments for it: the generated workload's fields, or "trace", the path, the
// rounds, and the calls and file size that the worker must find.
std::vector<std::string> workload_arguments(const ComparedWorkload& w);
// The workload from such arguments, or a failure saying what is wrong. A trace's command line
// and threads are not passed: they come from the worker's own reading.
Result<ComparedWorkload> compared_workload_from_arguments(const std::vector<std::string>& args);

// The generated workload's fields by their JSON keys, or {"trace": {...}} with every field
// of TraceSource, or {"command": {...}} (command.h).
nlohmann::json to_json(const ComparedWorkload& w);
// The workload in such an object, or a failure naming what is wrong.
Result<ComparedWorkload> compared_workload_from_json(const nlohmann::json& j);
