// Test support: how a test starts a program, with this process's environment and more.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process/process.h"

extern char** environ;

// This process's environment with the `extra` entries ("NAME=value") first, so that theirs
// are the values a child's getenv finds.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> environment(extra);
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    return environment;
}

// A run of `program` with `args` in a session of its own, working in `directory`, with `env`
// added to this process's environment and its two output streams collected apart.
inline ProcessSetup program_setup(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& directory, const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout) {
    ProcessSetup setup;
    setup.argv = {program};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.executable = program;
    setup.environment = environment_with(env);
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.new_session = true;
    setup.directory = directory;
    setup.timeout = timeout;
    return setup;
}
