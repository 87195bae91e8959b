// The command runner, zalo_command_runner: a small program of its own that runs one command
// for a run of `zalo_compare --run`, measures every process of it, and reports one line. This
// header is its protocol, read by the runner and by the parent (command_report.h) alike; it
// holds nothing of the C++ runtime, which the runner is built without.
//
//   zalo_command_runner [OPTIONS] -- FILE ARG0 [ARGS...]
//     --preload LIB      LD_PRELOAD=LIB in the command's environment (the runner's own has none)
//     --stdin PATH       the command's standard input (default /dev/null), opened for each run
//     --hash-output      standard output read and hashed as it streams; without it, /dev/null
//     --timeout-ms N     the command and what it leaves running are killed after N ms
//     --start-up         then runs the runner itself, doing nothing, as a second command
//   zalo_command_runner --nothing     does nothing: the command of the start-up line
//
// Why a program of its own: a process's peak resident memory (ru_maxrss) holds the peak of the
// image it was started from, so the command's figure can be no lower than its starter's; the
// runner holds about a MiB, and says what it held as the figure's floor.
//
// How it runs the command: FILE is run with ARG0 and ARGS in the runner's environment (plus
// LD_PRELOAD), in a session of its own (so it has no controlling terminal: a command that
// opens /dev/tty fails at once instead of stopping for input), its standard error read as it
// streams (the last STDERR_TAIL_BYTES kept), and killed (SIGKILL) if the runner is. The runner
// is the subreaper of everything the command starts: processes left running when the command
// ends are waited for (up to the time limit), and every process's CPU time, faults and
// switches are summed, and the largest peak resident memory taken (wait4 of each). A watcher
// outside the runner's tree kills the command's session when the runner dies before the run
// is over, so that a runner killed by its parent leaves nothing behind.
//
// The report, on standard output: a line per command run, the test's name ("run" or
// "start-up") and then KEY=VALUE for every key of RUNNER_KEYS, in that order, apart by one
// blank; values are decimal, but those ending in "_hex", which are bytes in hexadecimal (text
// from outside: process names, the command's standard error). Exit status 0 once the lines are
// written, whatever the command did; 2 for wrong arguments; 1 when the runner itself failed
// (said on its standard error).
#pragma once

#include <cstddef>

inline constexpr const char* RUNNER_PROGRAM = "zalo_command_runner";

// The tests of a command's workload, in the order of the runner's lines.
inline constexpr const char* RUNNER_RUN_TEST = "run";
inline constexpr const char* RUNNER_START_UP_TEST = "start-up";

// The report's keys, in order.
enum RunnerKey : int {
    RUNNER_STATUS,           // the command's wait status, when it ended (ended=1)
    RUNNER_ENDED,            // 1 when the command's own process ended and was reaped
    RUNNER_START_ERROR,      // errno when FILE could not be run; then the command never ran
    RUNNER_TIMED_OUT,        // 1 when the time limit killed the command or what it left
    RUNNER_WALL_NS,          // from just before the start to the command's own end
    RUNNER_ALL_ENDED_NS,     // from the start to the end of the last process it left
    RUNNER_USER_NS,          // CPU time of every process, in user mode
    RUNNER_SYSTEM_NS,        // and in the kernel
    RUNNER_MAX_RSS_KB,       // the largest peak resident memory of a process
    RUNNER_FLOOR_RSS_KB,     // the runner's resident memory when it started the command
    RUNNER_MINOR_FAULTS,     // every process's together
    RUNNER_MAJOR_FAULTS,     //
    RUNNER_VOLUNTARY,        // context switches by waiting
    RUNNER_INVOLUNTARY,      // and by preemption
    RUNNER_REAPED,           // processes the runner reaped: the command and those left to it
    RUNNER_LEFT_RUNNING,     // processes still running when the command ended
    RUNNER_LEFT_NAMES_HEX,   // the first few of them, "pid name,pid name"
    RUNNER_STDOUT_BYTES,     // with --hash-output: what the command wrote to standard output
    RUNNER_STDOUT_HASH,      // and its FNV-1a 64-bit hash
    RUNNER_STDERR_BYTES,     // what it wrote to standard error
    RUNNER_STDERR_TAIL_HEX,  // the last STDERR_TAIL_BYTES of it
    RUNNER_KEY_COUNT,
};

inline constexpr const char* RUNNER_KEYS[RUNNER_KEY_COUNT] = {
    "status",          "ended",          "start_error",  "timed_out",   "wall_ns",
    "all_ended_ns",    "user_ns",        "system_ns",    "max_rss_kb",  "floor_rss_kb",
    "minor_faults",    "major_faults",   "voluntary",    "involuntary", "reaped",
    "left_running",    "left_names_hex", "stdout_bytes", "stdout_hash", "stderr_bytes",
    "stderr_tail_hex",
};

// What the report keeps of the command's standard error: its end, where a failing program says
// why.
inline constexpr size_t STDERR_TAIL_BYTES = 512;
// The processes left running that the report names.
inline constexpr int LEFT_NAMED = 4;

// FNV-1a, 64 bits: the output's hash, over every byte in order.
inline constexpr unsigned long long OUTPUT_HASH_START = 14695981039346656037ull;
inline constexpr unsigned long long output_hash_step(unsigned long long hash, unsigned char byte) {
    return (hash ^ byte) * 1099511628211ull;
}
