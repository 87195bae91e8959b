// The runs of --run: each a run of the command runner (compare/worker/command_runner.h), which
// runs the command, and then a command that does nothing, with the contender's heap preloaded
// (the pool's through its heap library, libzalo_heap.so; libc with nothing), and reports what
// every process cost. These runs go through the same loop as the workers' (repetitions.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compare/model/contenders.h"
#include "compare/repetitions.h"
#include "sys/result.h"

// The time a command (and what it leaves running) may take in one run before it is killed and
// the run failed.
inline constexpr std::chrono::seconds COMMAND_TIMEOUT{600};

// The programs a run needs besides the command: the runner and the pool's heap library, found
// beside this program (the build tree) or where an installation puts them relative to it.
struct CommandTools {
    std::string runner;
    std::string pool_heap;  // empty: not found, and the pool cannot run a command
};

// The tools of the program whose file is `self` (/proc/self/exe); a failure when the runner is
// not found (status 1).
Result<CommandTools> command_tools_for(const std::string& self);

// The library that `c` runs a command with: the pool's heap library for the pool, a peer's
// installed library, none for libc; nothing (and `why` set) for a contender that cannot run a
// command (memory and floor have no heap of their own, the pool without its library).
std::optional<std::string> command_library(const Contender& c, const CommandTools& tools,
                                           std::string& why);

// How the command's runs are made.
struct CommandRunSettings {
    CommandTools tools;
    std::vector<std::string> environment;  // the command's (command_environment)
    std::chrono::milliseconds timeout = COMMAND_TIMEOUT;
    std::string scratch;  // a private directory for the pool's counts, removed by its owner
    std::optional<int> cpu;
};

// A private directory for a comparison's runs, made in $TMPDIR (or /tmp) and removed with
// everything in it when this is destroyed.
class ScratchDirectory {
  public:
    ScratchDirectory() = default;
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    Result<void> make();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The worker of --run: runs the command of `w` under `c` and reads what it did. libc's first
// run (the first of all: its warm-up) sets what every later run must match: its exit status,
// and with --same-output its standard output; a run that differs fails, named. A run that timed
// out, that the runner could not make, or whose command cannot start fails; the pool's run is
// void when its heap refused memory in any process image, and failed when it was loaded in none.
RunWorker command_process(const CommandRunSettings& settings);
