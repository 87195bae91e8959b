// The real program when its runs go wrong: a worker killed, the program interrupted, its
// file replaced, a heap that runs out. Nothing finished is lost, and nothing is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "compare/program_testing.h"
#include "compare/repetitions.h"
#include "compare/results/document.h"
#include "compare/worker/worker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

nlohmann::json json_at(const std::string& path) {
    return nlohmann::json::parse(file_contents(path));
}

// A killed worker is named with its signal; the other runs go on and are kept, in the table
// and whole in the JSON, and the status says that a run failed.
TEST(CompareFailures, KilledWorkerIsNamedAndTheOtherRunsKept) {
    TempDir dir;
    Process program(compare_setup({"-r", "2", "-c", "pool,floor", "-j", "f.json", "--no-chart"},
                                  dir.path.string()));
    pid_t worker = wait_for_worker(program.pid(), 60s);
    ASSERT_GT(worker, 0);
    std::string killed =
        command_line(worker).find("--worker pool") != std::string::npos ? "pool" : "floor";
    kill(worker, SIGKILL);
    ProcessResult run = program.finish();

    EXPECT_EQ(exit_status(run), 3) << process_describe(run) << "\n" << run.errors;
    EXPECT_NE(run.errors.find("failed: killed by signal 9 (Killed)"), std::string::npos)
        << run.errors;
    EXPECT_NE(run.output.find(killed + ", repetition 1: failed, killed by signal 9 (Killed)"),
              std::string::npos)
        << run.output;
    for (const char* test : {"malloc ", "realloc"}) {
        std::string row = std::string(test) + "  " + killed;
        size_t at = run.output.find(row);
        ASSERT_NE(at, std::string::npos) << run.output;
        std::string line = run.output.substr(at, run.output.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with("  1, 1 failed")) << line;
    }

    nlohmann::json doc = json_at(dir.at("f.json"));
    EXPECT_EQ(doc["runs"].size(), 3u);
    ASSERT_EQ(doc["failures"].size(), 1u);
    EXPECT_EQ(doc["failures"][0]["contender"], killed);
    EXPECT_EQ(doc["failures"][0]["repetition"], 1);
    EXPECT_EQ(doc["failures"][0]["reason"], "killed by signal 9 (Killed)");
    for (const auto& row : doc["summary"]) {
        EXPECT_EQ(row.value("failed_runs", -1), row["contender"] == killed ? 1 : 0);
    }
    EXPECT_EQ(dir.entries(), std::set<std::string>{"f.json"});
}

// An interrupted program ends its worker, says what it had finished, touches no output and
// ends by the same signal.
TEST(CompareFailures, InterruptedProgramEndsItsWorkerAndWritesNothing) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        std::ofstream(dir.at("f.json")) << "precious\n";
        // With gnuplot, a chart is asked for too, and is not drawn either.
        std::vector<std::string> args = {"-r", "3", "-c", "pool,floor", "-j", "f.json"};
        for (const char* a : gnuplot_installed() ? std::vector<const char*>{"-o", "c.png"}
                                                 : std::vector<const char*>{"--no-chart"}) {
            args.emplace_back(a);
        }
        Process program(compare_setup(args, dir.path.string()));
        pid_t worker = wait_for_worker(program.pid(), 60s);
        ASSERT_GT(worker, 0) << program.finish().errors;
        kill(program.pid(), signal_number);
        ProcessResult run = program.finish();
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal_number)
            << process_describe(run) << "\n"
            << run.errors;
        EXPECT_TRUE(gone(worker)) << "the worker must be ended and reaped";
        EXPECT_NE(run.errors.find(std::string("interrupted by SIG") + sigabbrev_np(signal_number) +
                                  ": 0 of 6 runs finished; no file written"),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(dir.entries(), std::set<std::string>{"f.json"});
        EXPECT_EQ(file_contents(dir.at("f.json")), "precious\n");
    }
}

// The workers run the image the program started from: a file put in its place meanwhile
// is never run.
TEST(CompareFailures, ReplacingTheProgramFileMidRunChangesNothing) {
    TempDir dir;
    fs::copy_file(PROGRAM, dir.path / "zalo_compare");
    fs::permissions(dir.path / "zalo_compare", fs::perms::owner_all);
    ProcessSetup setup = compare_setup(
        {"-r", "2", "-c", "pool,floor", "-j", "f.json", "--no-chart"}, dir.path.string());
    setup.executable = dir.at("zalo_compare");
    Process program(setup);
    std::ofstream(dir.at("other")) << "#!/bin/sh\necho '{\"contender\": \"pool\"}'\n";
    fs::permissions(dir.path / "other", fs::perms::owner_all);
    fs::rename(dir.path / "other", dir.path / "zalo_compare");
    ProcessResult run = program.finish();
    EXPECT_EQ(exit_status(run), 0) << run.errors;
    nlohmann::json doc = json_at(dir.at("f.json"));
    EXPECT_EQ(doc["runs"].size(), 4u);
    EXPECT_TRUE(doc["failures"].empty()) << doc["failures"];
}

// A worker by hand: the contender's name alone runs the report's workload; anything else but
// a name and five decimal numbers of a workload that can be run is refused with status 2, and
// says why on both its streams.
TEST(CompareFailures, AWorkerTakesANameAndAWorkload) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::optional<Workload> workload;
    } cases[] = {
        {{"--worker", "floor"}, 0, REPORT_WORKLOAD},
        // The fields in the order of the workload's table: slots, largest size, iterations,
        // rounds, seed.
        {{"--worker", "floor", "64", "256", "1000", "3", "9"}, 0, Workload{64, 256, 1000, 9, 3}},
        {{"--worker"}, 2, std::nullopt},
        {{"--worker", "dlmalloc"}, 2, std::nullopt},
        {{"--worker", "floor", "64"}, 2, std::nullopt},
        {{"--worker", "floor", "64", "256", "1000", "3", "9", "1"}, 2, std::nullopt},
        {{"--worker", "floor", "64", "256", "1000", "+3", "9"}, 2, std::nullopt},
        {{"--worker", "floor", "64", "256", "1000", "1", "9"}, 2, std::nullopt},  // one round
        {{"--worker", "floor", "100", "256", "1000", "3", "9"}, 2, std::nullopt},
        {{"--worker", "floor", "64", "256", "1000", "3", "4294967296"}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + std::to_string(c.args.size()) : "-");
        TempDir dir;
        ProcessResult run = run_compare(c.args, dir.path.string());
        EXPECT_EQ(exit_status(run), c.status) << run.errors;
        if (c.workload) {
            Result<WorkerFigures> w = worker_figures_from_json(run.output);
            ASSERT_TRUE(w) << w.message();
            EXPECT_EQ(w->workload, *c.workload);
        } else {
            // No figures: its one line says why, and so does standard error, for a person.
            std::string message = worker_failure_message(run.output);
            EXPECT_NE(message, "") << run.output;
            EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
            EXPECT_NE(run.errors.find("zalo_compare: " + message + "\n"), std::string::npos)
                << run.errors;
        }
    }
}

// malloc must come from the very file preloaded, under whatever name the loader gives it; a
// file of the same name elsewhere is another heap.
TEST(CompareFailures, FiguresOfAnotherContenderWorkloadHeapOrCpuAreRefused) {
    TempDir dir;
    fs::create_directory(dir.path / "other");
    std::ofstream(dir.at("libjemalloc.so.2")) << "the heap\n";
    std::ofstream(dir.at("other/libjemalloc.so.2")) << "another heap of the same name\n";
    fs::create_symlink(dir.at("libjemalloc.so.2"), dir.path / "alias.so");
    const std::string library = dir.at("libjemalloc.so.2");
    WorkerFigures w;
    w.contender = "jemalloc";
    w.malloc_from = "/lib/x86_64-linux-gnu/libc.so.6";
    w.cpu = 5;
    const Contender& jemalloc = *find_contender("jemalloc");
    EXPECT_EQ(figures_check(w, jemalloc, REPORT_WORKLOAD, library, std::nullopt).message(),
              "jemalloc was preloaded, but malloc came from /lib/x86_64-linux-gnu/libc.so.6");
    w.malloc_from = dir.at("other/libjemalloc.so.2");
    EXPECT_FALSE(figures_check(w, jemalloc, REPORT_WORKLOAD, library, std::nullopt))
        << "the same name is not the same file";
    w.malloc_from = dir.at("alias.so");
    EXPECT_TRUE(figures_check(w, jemalloc, REPORT_WORKLOAD, library, std::nullopt));
    w.malloc_from = library;
    EXPECT_TRUE(figures_check(w, jemalloc, REPORT_WORKLOAD, library, std::nullopt));
    EXPECT_TRUE(figures_check(w, jemalloc, REPORT_WORKLOAD, library, 5));
    EXPECT_EQ(figures_check(w, jemalloc, REPORT_WORKLOAD, library, 7).message(),
              "it ran on CPU 5, not on CPU 7");
    EXPECT_EQ(figures_check(w, *find_contender("pool"), REPORT_WORKLOAD, std::nullopt, std::nullopt)
                  .message(),
              "it measured 'jemalloc' instead");
    Workload other;
    other.seed = 1;
    EXPECT_EQ(figures_check(w, jemalloc, other, library, std::nullopt).message(),
              "it measured another workload: 1024 slots, sizes 0 to 65534 bytes, 400000 "
              "operations per phase, 7 rounds, seed 0");
}

#ifdef COMPARE_WITHOUT_SANITIZER
// Under a memory limit the pool cannot draw what the realloc test needs: those figures are
// void, marked in the table and the JSON, and the status says so. The malloc test fits.
TEST(CompareFailures, FiguresFromAHeapThatRanOutAreVoid) {
    TempDir dir;
    ProcessResult run = run_compare_after(
        "ulimit -v 600000", {"-r", "1", "-c", "pool,floor", "-j", "f.json", "--no-chart"},
        dir.path.string());
    EXPECT_EQ(exit_status(run), 3) << process_describe(run) << "\n" << run.errors;
    EXPECT_NE(run.errors.find("(void: its heap refused requests)"), std::string::npos)
        << run.errors;
    size_t malloc_row = run.output.find("malloc   pool");
    size_t realloc_row = run.output.find("realloc  pool");
    ASSERT_NE(realloc_row, std::string::npos) << run.output;
    std::string malloc_line =
        run.output.substr(malloc_row, run.output.find('\n', malloc_row) - malloc_row);
    std::string realloc_line =
        run.output.substr(realloc_row, run.output.find('\n', realloc_row) - realloc_row);
    EXPECT_TRUE(malloc_line.ends_with("  1")) << malloc_line;
    EXPECT_TRUE(realloc_line.ends_with("  1 void*")) << realloc_line;
    EXPECT_NE(realloc_line.find("1.00x*"), std::string::npos) << realloc_line;
    EXPECT_NE(run.output.find("* void: "), std::string::npos) << run.output;

    nlohmann::json doc = json_at(dir.at("f.json"));
    for (const auto& r : doc["runs"]) {
        Result<WorkerFigures> w = worker_figures_from_json(r.dump());
        ASSERT_TRUE(w) << w.message();
        if (w->contender == "pool") {
            EXPECT_FALSE(figures_void(w->tests[0]));
            EXPECT_TRUE(figures_void(w->tests[1]));
            EXPECT_GT(w->tests[1].refusals, 0u);
            EXPECT_LT(w->tests[1].drawn_bytes, 873'439'040u);
            EXPECT_EQ(r["realloc"]["void"], true);
        }
    }
    EXPECT_EQ(doc["summary"][2]["void"], true);
    EXPECT_EQ(doc["summary"][3]["ratio_to_pool_void"], true) << "the floor's ratio to a void pool";

    // A tighter limit, under which the pool takes all the address space there is: its run
    // still gives its figures, void where it was refused, rather than dying for want of room to
    // say so.
    run = run_compare_after(
        "ulimit -v 400000",
        {"-r", "1", "-c", "pool,floor", "--iterations", "2000", "-j", "g.json", "--no-chart"},
        dir.path.string());
    EXPECT_EQ(exit_status(run), 3) << process_describe(run) << "\n" << run.errors;
    EXPECT_EQ(run.errors.find("failed"), std::string::npos) << run.errors;
    doc = json_at(dir.at("g.json"));
    EXPECT_TRUE(doc["failures"].empty()) << doc["failures"];
    EXPECT_EQ(doc["runs"].size(), 2u);
    EXPECT_EQ(doc["summary"][2]["void"], true) << doc["summary"][2];
}

// Under limits that leave the heaps less and less room, a run whose heap ran out is void, with
// or without figures, and never failed: the reason names the lack of memory.
TEST(CompareFailures, HeapsThatRanOutAreVoidAtAnyLimit) {
    for (const char* limit : {"ulimit -v 200000", "ulimit -v 300000", "ulimit -v 500000"}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        ProcessResult run = run_compare_after(limit,
                                              {"-r", "1", "-c", "pool,memory,libc", "--iterations",
                                               "50000", "-j", "f.json", "--no-chart"},
                                              dir.path.string());
        EXPECT_EQ(exit_status(run), 3) << run.errors;
        EXPECT_EQ(run.errors.find("failed"), std::string::npos) << run.errors;
        nlohmann::json doc = json_at(dir.at("f.json"));
        for (const auto& f : doc["failures"]) {
            EXPECT_EQ(f["void"], true) << f;
            EXPECT_NE(f["reason"].get<std::string>().find("ran out of memory"), std::string::npos)
                << f;
        }
        for (const auto& s : doc["summary"]) {
            if (s["contender"] == "pool" && s["test"] == "realloc") {
                EXPECT_GE(s["void_runs"], 1) << s;
                EXPECT_EQ(s["failed_runs"], 0) << s;
            }
        }
    }
}
#endif

// Ended by a signal the program does not catch as an interruption, even SIGKILL, it leaves no
// file of its own behind and no worker running; its outputs are as they were.
TEST(CompareFailures, EndedByAnySignalItLeavesNothingBehind) {
    for (int signal_number : {SIGUSR1, SIGALRM, SIGVTALRM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        std::ofstream(dir.at("f.json")) << "precious\n";
        Process program(compare_setup({"-r", "3", "-c", "pool,floor", "-j", "f.json", "--no-chart"},
                                      dir.path.string()));
        pid_t worker = wait_for_worker(program.pid(), 60s);
        ASSERT_GT(worker, 0) << program.finish().errors;
        kill(program.pid(), signal_number);
        ProcessResult run = program.finish();
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal_number)
            << process_describe(run);
        for (int i = 0; i < 500 && !gone(worker); ++i) {
            std::this_thread::sleep_for(10ms);  // it dies with its parent, then init reaps it
        }
        EXPECT_TRUE(gone(worker)) << "the worker dies with the program";
        EXPECT_EQ(dir.entries(), std::set<std::string>{"f.json"});
        EXPECT_EQ(file_contents(dir.at("f.json")), "precious\n");
    }
}

// Under a small stack limit the program runs as it does anywhere (no large buffer on the
// stack); under one too small for it, it says so and stops, rather than crashing.
TEST(CompareFailures, AStackLimitThatLeavesTooLittleIsNamed) {
#ifndef COMPARE_WITHOUT_SANITIZER
    GTEST_SKIP() << "a sanitizer's runtime needs a larger stack of its own";
#endif
    TempDir dir;
    ProcessResult fits = run_compare_after(
        "ulimit -s 64",
        {"-r", "1", "-c", "pool,floor", "--iterations", "2000", "-j", "f.json", "--no-chart"},
        dir.path.string());
    EXPECT_EQ(exit_status(fits), 0) << process_describe(fits) << "\n" << fits.errors;
    ProcessResult small =
        run_compare_after("ulimit -s 24", {"-r", "1", "-c", "floor", "--help"}, dir.path.string());
    EXPECT_EQ(exit_status(small), 1) << process_describe(small);
    EXPECT_NE(small.errors.find("the stack limit (ulimit -s) is 24 KiB; it needs at least 32 KiB"),
              std::string::npos)
        << small.errors;
}

// When no worker can be started at all, the first try says why and the program stops with
// status 1, having written nothing; the same for gnuplot.
TEST(CompareFailures, NothingThatCanStartStopsAtOnceAndSaysWhy) {
#ifndef COMPARE_WITHOUT_SANITIZER
    GTEST_SKIP() << "a sanitizer's runtime needs file descriptors of its own to report";
#endif
    const struct {
        std::string prefix;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"ulimit -n 5",
         {"--no-chart"},
         "cannot start a worker: Too many open files: nothing could be measured"},
        {"ulimit -n 6", {"-o", "c.png"}, "cannot start gnuplot: Too many open files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        TempDir dir;
        std::vector<std::string> args = {"-r", "5", "-c", "pool,floor", "-j", "f.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult run = run_compare_after(c.prefix, args, dir.path.string());
        EXPECT_EQ(exit_status(run), 1) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("[2/5]"), std::string::npos) << "no second try";
        EXPECT_TRUE(dir.entries().empty());
    }
    if (geteuid() != 0) {
        return;  // the limit on processes below is tried as another user, which needs root
    }
    // One process allowed: this program itself. As "nobody", whom the limit binds.
    TempDir dir;
    fs::permissions(dir.path, fs::perms::all);
    ProcessSetup setup =
        compare_setup({"-r", "5", "-c", "floor", "-j", "f.json", "--no-chart"}, dir.path.string());
    setup.argv.insert(setup.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "prlimit", "--nproc=1", "--"});
    setup.executable = "/usr/bin/setpriv";
    ProcessResult run = process_run(setup);
    EXPECT_EQ(exit_status(run), 1) << run.errors;
    EXPECT_NE(run.errors.find("cannot start a worker: Resource temporarily unavailable"),
              std::string::npos)
        << run.errors;
    EXPECT_TRUE(dir.entries().empty());
}

#ifdef COMPARE_WITHOUT_SANITIZER
// A library that prints bytes which are not UTF-8 into a worker's figures (an audit library,
// kept on purpose) fails that worker's run with a reason whose bytes are escaped; the figures of
// the other runs are all written, in JSON that parses, and the table says what happened.
TEST(CompareFailures, BytesFromOutsideNeverLoseTheFigures) {
    TempDir dir;
    ProcessResult run = run_compare({"-r", "2", "-c", "pool,floor", "--iterations", "2000", "-j",
                                     "f.json", "--no-chart", "--keep-env", "LD_AUDIT"},
                                    dir.path.string(), {std::string("LD_AUDIT=") + NOISY_AUDIT});
    EXPECT_EQ(exit_status(run), 3) << process_describe(run) << "\n" << run.errors;
    EXPECT_NE(run.output.find("failed, its figures cannot be read"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("last read: '\"noisy \\xff'"), std::string::npos)
        << "the byte is escaped: " << run.output;
    nlohmann::json doc = json_at(dir.at("f.json"));  // parses: whole and valid UTF-8
    EXPECT_EQ(doc["failures"].size(), 8u)
        << "the three passes of each contender's first run, the timing of its second";
    EXPECT_EQ(dir.entries(), std::set<std::string>{"f.json"});

    // A worker that writes far more than any figures is stopped, and its run fails, named;
    // the program never holds all of it.
    run = run_compare({"-r", "1", "-c", "floor", "--iterations", "2000", "-j", "g.json",
                       "--no-chart", "--keep-env", "LD_AUDIT"},
                      dir.path.string(),
                      {std::string("LD_AUDIT=") + NOISY_AUDIT, "NOISY_AUDIT_BYTES=40000000"});
    EXPECT_EQ(exit_status(run), 3) << run.errors.substr(0, 2000);
    EXPECT_NE(run.output.find("floor, repetition 1: failed, wrote more than 16777216 bytes"),
              std::string::npos)
        << run.output.substr(0, 2000);
}

// The preload really swaps the heap, for every heap this machine has: each run's malloc came
// from the very library preloaded, and its package's version is known.
TEST(CompareFailures, PreloadedAllocatorsServeTheCLibraryPhases) {
    std::string names;
    for (const Contender& c : CONTENDERS) {
        if (c.library != nullptr && library_path(c)) {
            names += (names.empty() ? "" : ",") + std::string(c.name);
        }
    }
    if (names.empty()) {
        GTEST_SKIP() << "no peer heap is installed (tools/setup compare)";
    }
    TempDir dir;
    ProcessResult run =
        run_compare({"-r", "1", "-c", names, "--iterations", "20000", "-j", "f.json", "--no-chart"},
                    dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << run.errors;
    nlohmann::json doc = json_at(dir.at("f.json"));
    ASSERT_FALSE(doc["runs"].empty());
    for (const auto& r : doc["runs"]) {
        const Contender* c = find_contender(r["contender"].get<std::string>());
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(fs::equivalent(r["malloc_from"].get<std::string>(), *library_path(*c)))
            << c->name << ": " << r["malloc_from"];
    }
    for (const auto& c : doc["contenders"]) {
        EXPECT_NE(c["version"], "unknown") << c["name"];
    }
}

// A heap of the user's own runs as one more contender, checked like the others: a library
// that does not define malloc fails its runs, named; another name for an installed heap runs.
TEST(CompareFailures, AHeapOfYourOwnIsCheckedToServeMalloc) {
    TempDir dir;
    ProcessResult run =
        run_compare({"-r", "1", "-c", "floor", "--iterations", "2000", "-j", "f.json", "--no-chart",
                     "--preload", std::string("mine=") + NOISY_AUDIT},
                    dir.path.string());
    EXPECT_EQ(exit_status(run), 3) << run.errors;
    EXPECT_NE(run.output.find("mine, repetition 1: failed, mine was preloaded, but malloc came "
                              "from "),
              std::string::npos)
        << run.output;
    nlohmann::json doc = json_at(dir.at("f.json"));
    ASSERT_EQ(doc["contenders"].size(), 2u);
    EXPECT_EQ(doc["contenders"][1]["name"], "mine");
    EXPECT_EQ(doc["contenders"][1]["library"], fs::canonical(NOISY_AUDIT).string());

    std::optional<std::string> jemalloc = library_path(*find_contender("jemalloc"));
    if (!jemalloc) {
        GTEST_SKIP() << "jemalloc is not installed (tools/setup compare)";
    }
    run = run_compare({"-r", "1", "-c", "floor", "--iterations", "2000", "-j", "g.json",
                       "--no-chart", "--preload", "my-heap=" + *jemalloc},
                      dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << run.errors;
    EXPECT_NE(run.output.find("malloc   my-heap "), std::string::npos) << run.output;
}
#endif

}  // namespace
