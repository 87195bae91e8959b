// What each worker of the real program starts with, whatever state the program was started
// in: an environment without the variables that tune a heap or the loader (unless kept on
// purpose), standard input from /dev/null, no signal ignored or blocked, and the one CPU.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "compare/program_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "NAME=value" entries of a running process's environment.
std::vector<std::string> environment_of(pid_t pid) {
    std::string text = file_contents("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    std::istringstream in(text);
    for (std::string entry; std::getline(in, entry, '\0');) {
        entries.push_back(entry);
    }
    return entries;
}

bool has_variable(const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.starts_with(name + "="); });
}

// A signal mask of /proc/PID/status ("SigIgn", "SigBlk"), without the two real-time signals
// that the C library keeps for itself (32 and 33, below SIGRTMIN).
uint64_t signal_mask(pid_t pid, const std::string& field) {
    std::istringstream in(file_contents("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) {
            uint64_t mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
            for (int s = 32; s < SIGRTMIN; ++s) {
                mask &= ~(uint64_t{1} << (s - 1));
            }
            return mask;
        }
    }
    return UINT64_MAX;
}

// The tuning variables a careless environment may hold; each moves a heap's figures.
const std::vector<std::string> TUNING = {
    "MALLOC_PERTURB_=165", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0", "MALLOC_CONF=narenas:1",
    "LD_AUDIT=/nonexistent/audit.so", "MIMALLOC_VERBOSE=1"};

// The program started by a shell that ignores SIGINT and SIGUSR1, blocks nothing it could
// pass on, and gives it standard input holding data; a long floor run, so that its worker
// can be looked at while it runs.
Process start_program(const TempDir& dir, const std::vector<std::string>& extra_args) {
    std::vector<std::string> args = {"-r",           "1",        "-c",       "floor",
                                     "--iterations", "20000000", "--rounds", "5",
                                     "--no-chart",   "-j",       "f.json"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    ProcessSetup setup = compare_setup(args, dir.path.string(), TUNING);
    setup.argv = {"sh", "-c", "trap '' INT USR1; exec \"$0\" \"$@\" <input.txt", PROGRAM};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.executable = "/bin/sh";
    std::ofstream(dir.at("input.txt")) << "data the worker must not read\n";
    return Process(setup);
}

TEST(CompareWorkerSetup, TuningVariablesRemovedStreamsAndSignalsReset) {
    TempDir dir;
    Process program = start_program(dir, {});
    pid_t worker = wait_for_worker(program.pid(), 60s);
    ASSERT_GT(worker, 0) << "no worker started";
    std::vector<std::string> env = environment_of(worker);
    uint64_t ignored = signal_mask(worker, "SigIgn");
    uint64_t blocked = signal_mask(worker, "SigBlk");
    std::string input = fs::read_symlink("/proc/" + std::to_string(worker) + "/fd/0").string();
    kill(program.pid(), SIGTERM);
    ProcessResult run = program.finish();

    for (const std::string& entry : TUNING) {
        std::string name = entry.substr(0, entry.find('='));
        EXPECT_FALSE(has_variable(env, name)) << name << " reached the worker";
        EXPECT_NE(run.errors.find(name), std::string::npos)
            << "the removal of " << name << " is said\n"
            << run.errors;
    }
    EXPECT_FALSE(has_variable(env, "LD_PRELOAD")) << "floor runs with no preload";
    EXPECT_TRUE(has_variable(env, "PATH")) << "the rest of the environment is kept";
    EXPECT_EQ(ignored, 0u) << "no signal ignored in the worker";
    EXPECT_EQ(blocked, 0u) << "no signal blocked in the worker";
    EXPECT_EQ(input, "/dev/null") << "the worker never reads the program's standard input";
}

// Kept on purpose: the workers have it, and the JSON says which were kept and removed.
TEST(CompareWorkerSetup, KeptVariablesReachTheWorkersAndTheJson) {
    TempDir dir;
    ProcessResult run = run_compare({"-r", "1", "-c", "floor", "--iterations", "1000", "--no-chart",
                                     "-j", "f.json", "--keep-env", "MALLOC_CONF,LD_AUDIT_NOT_SET"},
                                    dir.path.string(), TUNING);
    ASSERT_EQ(exit_status(run), 0) << run.errors;
    nlohmann::json env =
        nlohmann::json::parse(file_contents(dir.at("f.json")))["settings"]["environment"];
    EXPECT_EQ(env["kept"], nlohmann::json::parse(R"({"MALLOC_CONF":"narenas:1"})"));
    for (const char* name : {"MALLOC_PERTURB_", "GLIBC_TUNABLES", "LD_AUDIT", "MIMALLOC_VERBOSE"}) {
        EXPECT_NE(std::find(env["removed"].begin(), env["removed"].end(), name),
                  env["removed"].end())
            << name;
    }
    EXPECT_NE(run.errors.find("kept in the workers' environment as asked: MALLOC_CONF"),
              std::string::npos)
        << run.errors;

    TempDir watched;
    Process program = start_program(watched, {"--keep-env", "MALLOC_CONF"});
    pid_t worker = wait_for_worker(program.pid(), 60s);
    ASSERT_GT(worker, 0);
    std::vector<std::string> worker_env = environment_of(worker);
    kill(program.pid(), SIGTERM);
    program.finish();
    EXPECT_TRUE(has_variable(worker_env, "MALLOC_CONF"));
    EXPECT_FALSE(has_variable(worker_env, "MALLOC_PERTURB_"));
}

}  // namespace
