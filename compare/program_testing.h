// Test support for the tests that run the real zalo_compare: a private directory, the
// program run with its table and its messages apart, and its worker processes.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compare/report/chart.h"
#include "compare/results/document.h"
#include "process/process.h"
#include "testing/program_setup.h"
#include "testing/temp_dir.h"

inline const std::string PROGRAM = ZALO_COMPARE;

// Whether gnuplot can draw a chart here; the tests that need one skip without it.
inline bool gnuplot_installed() {
    return chart_tool_ready().ok();
}

// The program with `args`, in a session of its own, working in `directory`, with `env`
// added to this process's environment. Its table and its messages are collected apart.
inline ProcessSetup compare_setup(const std::vector<std::string>& args,
                                  const std::string& directory = "",
                                  const std::vector<std::string>& env = {}) {
    return program_setup(PROGRAM, args, directory, env, std::chrono::minutes(10));
}

inline ProcessResult run_compare(const std::vector<std::string>& args,
                                 const std::string& directory = "",
                                 const std::vector<std::string>& env = {}) {
    return process_run(compare_setup(args, directory, env));
}

// The program started by a shell that first runs `shell_prefix` (a limit, a redirection):
// the arguments go through "$@", never through the shell's parsing.
inline ProcessResult run_compare_after(const std::string& shell_prefix,
                                       const std::vector<std::string>& args,
                                       const std::string& directory = "") {
    ProcessSetup setup = compare_setup(args, directory);
    setup.argv = {"sh", "-c", shell_prefix + "; exec \"$0\" \"$@\"", PROGRAM};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.executable = "/bin/sh";
    return process_run(setup);
}

inline int exit_status(const ProcessResult& r) {
    return r.start_error == 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

inline std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string command_line(pid_t pid) {
    std::string text = file_contents("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) {
        c = c == '\0' ? ' ' : c;
    }
    return text;
}

// A point of the comparison as its JSON holds it (the document, or one of its "points"): the
// workload, every pass's runs and the failures, how the repetitions stopped, and what they sum
// up to, worked out again here from the runs. False, with `error`, when a run cannot be read.
inline bool point_from_json(const nlohmann::json& j,
                            const std::vector<const Contender*>& contenders, PointResult& point,
                            std::string& error) {
    Result<ComparedWorkload> workload = compared_workload_from_json(j["workload"]);
    if (!workload) {
        error = workload.message();
        return false;
    }
    point.workload = *workload;
    point.comparison = Comparison{};
    for (const PassRow& row : PASSES) {
        for (const nlohmann::json& r : j[row.runs_key]) {
            Result<CompareRun> run = compare_run_from_json(r);
            if (!run) {
                error = run.message();
                return false;
            }
            point.comparison.runs.push_back(*run);
        }
    }
    const nlohmann::json& stopping = j["stopping"];
    point.comparison.repetitions_made = stopping.value("repetitions", 0);
    point.comparison.seconds = stopping.value("seconds", 0.0);
    point.comparison.stop_reason = stopping.value("reason", "");
    summarise_point(point, contenders);
    return true;
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        std::string stat = pid > 0 ? file_contents("/proc/" + std::to_string(pid) + "/stat") : "";
        size_t end = stat.rfind(')');  // the name may hold anything
        if (end != std::string::npos) {
            std::istringstream fields(stat.substr(end + 2));
            char state = 0;
            pid_t ppid = 0;
            fields >> state >> ppid;
            if (ppid == parent) {
                children.push_back(pid);
            }
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return children;
}

// The first of `parent`'s worker processes to appear; -1 after `timeout`, or as soon as the
// parent has ended without one (it refused its arguments, say), so that no test waits for a
// worker that cannot come.
inline pid_t wait_for_worker(pid_t parent, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t child : children_of(parent)) {
            if (command_line(child).find("--worker") != std::string::npos) {
                return child;
            }
        }
        if (process_ended(parent)) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// No such process any more, not even one waiting to be reaped.
inline bool gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}
