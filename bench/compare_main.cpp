// zalo_compare: the report's workload against the allocators people use, in nanoseconds,
// repeated in fresh processes, as a table, a JSON file and a chart.
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/compare.h"

// Starts itself again as a worker for one contender at a time, reads the worker's figures back as
// JSON through a pipe, and turns the collected runs into a table, a JSON file and a chart. main
// handles the worker arguments first; otherwise it parses options, sorts contenders into installed
// and missing, and runs the repetitions. Child processes go through capture with an environment
// from worker_environment, so a preload reaches a worker without touching the parent. The JSON is
// written before the chart is drawn, so a gnuplot failure leaves the figures in place.
extern char** environ;

namespace {

const char* const USAGE = R"(usage: zalo_compare [options]

Runs the benchmark's workload (seed 0, 400000 operations on 1024 slots, seven malloc rounds
then seven realloc rounds) for each contender in a fresh process, the contenders taking
turns, and prints nanoseconds per operation with their spread, memory and fill.

options:
  -r, --repetitions N   processes per contender (default 5)
  -c, --contenders LIST comma-separated, from: pool, libc, jemalloc, tcmalloc, mimalloc,
                        floor (default: all). floor is the workload with no allocator.
  -j, --json PATH       every raw figure and the machine (default zalo-compare.json)
  -o, --chart PATH      chart of the costs, .png or .svg (default zalo-compare.png); needs
                        gnuplot (Debian: gnuplot-nox)
      --no-chart        draw no chart
  -h, --help            this text

jemalloc, tcmalloc and mimalloc are Debian's libjemalloc2, libtcmalloc-minimal4 and
libmimalloc2.0, preloaded into the same program; one that is not installed is named and
left out. Progress goes to standard error.
)";

struct Options {
    int repetitions = 5;
    std::vector<std::string> contenders;
    std::string json_path = "zalo-compare.json";
    // An empty path means no chart: --no-chart clears it, and main tests for that before it looks
    // for gnuplot and again before drawing.
    std::string chart_path = "zalo-compare.png";
};

// Status 1 marks a failed run, where usage_error gives 2 for a bad command line. std::exit does
// not destroy the caller's locals, so temporary files have to be removed before the call.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "zalo_compare: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "zalo_compare: %s\nTry 'zalo_compare --help'.\n", message.c_str());
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (const Contender& c : CONTENDERS) {
        o.contenders.emplace_back(c.name);
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. With --json as the last word, i + 1 equals argc and the program exits with
        // status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error("option " + arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (arg == "-r" || arg == "--repetitions") {
            std::string text = value();
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(text.c_str(), &end, 10);
            // end must reach the terminator, which refuses 5x and five. An empty text would pass
            // that test, so it is checked by itself.
            if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1000) {
                usage_error("repetitions must be a whole number from 1 to 1000, not '" + text +
                            "'");
            }
            o.repetitions = static_cast<int>(n);
        } else if (arg == "-c" || arg == "--contenders") {
            std::stringstream list(value());
            o.contenders.clear();
            // pool,libc,pool gives pool then libc: repeats are dropped and the first position
            // counts. An empty name between two commas is looked up like the others, while a
            // trailing comma adds no name.
            for (std::string name; std::getline(list, name, ',');) {
                if (find_contender(name) == nullptr) {
                    usage_error("unknown contender '" + name + "'");
                }
                if (std::find(o.contenders.begin(), o.contenders.end(), name) ==
                    o.contenders.end()) {
                    o.contenders.push_back(name);
                }
            }
            if (o.contenders.empty()) {
                usage_error("no contender given");
            }
        } else if (arg == "-j" || arg == "--json") {
            o.json_path = value();
        } else if (arg == "-o" || arg == "--chart") {
            o.chart_path = value();
        } else if (arg == "--no-chart") {
            o.chart_path.clear();
        } else {
            usage_error("unknown option '" + arg + "'");
        }
    }
    return o;
}

// Runs a program with `env` and returns its standard output; nothing if it failed.
std::optional<std::string> capture(const std::vector<std::string>& argv_strings,
                                   const std::vector<std::string>& env_strings) {
    int out[2];
    if (pipe(out) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets an empty standard input and the pipe as its standard output, while standard
    // error stays the parent's. The actions run in the order added, so the pipe is copied to
    // descriptor 1 before its original descriptors are closed.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> p;
        for (std::string& s : strings) {
            p.push_back(s.data());
        }
        p.push_back(nullptr);
        return p;
    };
    // posix_spawnp wants arrays of non-const char pointers ending in null, so the strings are
    // copied. The pointers refer into args and env, which must stay unchanged until the call
    // returns.
    std::vector<std::string> args = argv_strings;
    std::vector<std::string> env = env_strings;
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                               env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end: read reports the end of the output only when no
    // process holds one, so the loop below would otherwise never finish.
    close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    // Reading to the end comes before waitpid because a child that fills the pipe blocks until
    // someone reads, and waiting first would leave both stuck. An interrupted read is tried again.
    while (spawned == 0 &&
           ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
        if (got > 0) {
            output.append(buffer, static_cast<size_t>(got));
        }
    }
    close(out[0]);
    int status = 0;
    // The order matters: after a failed spawn there is no child to wait for, and the exit status
    // has a meaning only once WIFEXITED holds. Death by a signal counts as failure, whatever was
    // printed.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

// This process's environment without LD_PRELOAD, plus `preload` if given.
std::vector<std::string> worker_environment(const std::optional<std::string>& preload) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited preload would otherwise be loaded into workers meant to run without one.
        // The 11 characters compared include the equals sign, so a variable such as LD_PRELOAD_X
        // is kept.
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
            env.emplace_back(*e);
        }
    }
    if (preload) {
        env.push_back("LD_PRELOAD=" + *preload);
    }
    return env;
}

std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            // Skips the colon and the space after it. The first processor listed stands for the
            // whole machine.
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

std::string package_version(const char* package) {
    if (package == nullptr) {
        return "this build";
    }
    std::optional<std::string> version =
        capture({"dpkg-query", "-W", "-f=${Version}", package}, worker_environment({}));
    return version && !version->empty() ? *version : "unknown";
}

nlohmann::json machine() {
    utsname system{};
    uname(&system);
    return {{"cpu", cpu_model()},
            {"cpus_online", sysconf(_SC_NPROCESSORS_ONLN)},
            {"kernel", std::string(system.sysname) + " " + system.release + " " + system.machine},
            {"compiler", ZALO_COMPILER},
            {"build_type", ZALO_BUILD_TYPE},
            {"flags", ZALO_CXX_FLAGS},
            {"libc", std::string("glibc ") + gnu_get_libc_version()}};
}

}  // namespace

int main(int argc, char** argv) {
    // Worker mode is tested before option parsing, which would refuse --worker as unknown.
    // Standard output must carry nothing but the JSON, because the parent parses all of it.
    if (argc == 3 && std::strcmp(argv[1], "--worker") == 0) {
        const Contender* c = find_contender(argv[2]);
        if (c == nullptr) {
            usage_error(std::string("unknown contender '") + argv[2] + "'");
        }
        std::puts(to_json(run_worker(*c)).dump().c_str());
        return 0;
    }
    Options options = parse_options(argc, argv);
    // Checked before the measurements, so that a missing gnuplot does not come to light after all
    // the runs are done.
    if (!options.chart_path.empty() && !capture({"gnuplot", "--version"}, worker_environment({}))) {
        fail("gnuplot is needed for the chart (Debian: gnuplot-nox); or use --no-chart");
    }

    std::vector<std::string> available;
    std::vector<std::string> missing;
    nlohmann::json contenders = nlohmann::json::array();
    for (const std::string& name : options.contenders) {
        const Contender& c = *find_contender(name);
        std::optional<std::string> path = library_path(c);
        bool installed = c.library == nullptr || path.has_value();
        contenders.push_back({{"name", name},
                              {"package", c.package ? c.package : ""},
                              {"library", path.value_or("")},
                              {"installed", installed},
                              {"version", installed ? package_version(c.package) : ""}});
        if (installed) {
            available.push_back(name);
        } else {
            missing.push_back(name + ": not installed (Debian package " + c.package + ")");
            std::fprintf(stderr, "zalo_compare: %s\n", missing.back().c_str());
        }
    }

    std::vector<CompareRun> runs;
    // The link names the running binary, so workers come from the same program whatever argv[0] or
    // the current directory says.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (int rep = 1; rep <= options.repetitions; ++rep) {
        // Each repetition starts one contender later, so no contender always runs first.
        for (size_t k = 0; k < available.size(); ++k) {
            // With three contenders, repetition 1 runs indexes 0, 1, 2 and repetition 2 runs 1, 2,
            // 0. If none is available the inner loop does not start, so the remainder by a size of
            // zero is not reached.
            const std::string& name =
                available[(k + static_cast<size_t>(rep) - 1) % available.size()];
            const Contender& c = *find_contender(name);
            std::optional<std::string> preload = library_path(c);
            std::fprintf(stderr, "[%d/%d] %-9s", rep, options.repetitions, name.c_str());
            auto start = std::chrono::steady_clock::now();
            std::optional<std::string> output =
                capture({self, "--worker", name}, worker_environment(preload));
            if (!output) {
                fail("the " + name + " run failed");
            }
            WorkerFigures figures;
            try {
                figures = worker_figures_from_json(nlohmann::json::parse(*output));
            } catch (const nlohmann::json::exception& e) {
                fail("the " + name + " run gave figures that cannot be read: " + e.what());
            }
            // The dynamic loader only warns about a library it cannot preload and carries on,
            // which would credit the C library's times to this contender. Directories are left out
            // of the comparison, so the same library reached by another path still matches.
            if (preload && std::filesystem::path(figures.malloc_from).filename() !=
                               std::filesystem::path(*preload).filename()) {
                fail(name + " was preloaded, but malloc came from " + figures.malloc_from);
            }
            std::fprintf(
                stderr, " %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            runs.push_back({rep, figures});
        }
    }

    std::vector<Summary> summaries = summarise(runs, available);
    std::fputs(format_table(summaries, missing).c_str(), stdout);

    nlohmann::json raw = nlohmann::json::array();
    for (const CompareRun& run : runs) {
        nlohmann::json r = to_json(run.figures);
        r["repetition"] = run.repetition;
        raw.push_back(r);
    }
    nlohmann::json summary = nlohmann::json::array();
    for (const Summary& s : summaries) {
        auto spread = [](const Spread& v) {
            return nlohmann::json{{"median", v.median}, {"min", v.min}, {"max", v.max}};
        };
        summary.push_back({{"test", s.test},
                           {"contender", s.contender},
                           {"cold_ns_per_op", spread(s.cold)},
                           {"steady_ns_per_op", spread(s.steady)},
                           {"cold_ratio_to_pool", s.cold_ratio},
                           {"steady_ratio_to_pool", s.steady_ratio},
                           {"peak_rss_kb", s.peak_rss_kb},
                           {"drawn_bytes", s.drawn_bytes},
                           {"fill", s.fill}});
    }
    // The seed is written out here and again in run_worker; a change to one has to be made to the
    // other, or the file would misdescribe its runs.
    nlohmann::json document = {{"machine", machine()},
                               {"settings",
                                {{"seed", 0},
                                 {"iterations", ITERATIONS},
                                 {"slots", SLOT_COUNT},
                                 {"rounds", ROUNDS},
                                 {"repetitions", options.repetitions}}},
                               {"contenders", contenders},
                               {"runs", raw},
                               {"summary", summary}};
    std::ofstream json(options.json_path);
    json << document.dump(2) << "\n";
    if (!json) {
        fail("cannot write " + options.json_path);
    }
    std::fprintf(stderr, "figures written to %s\n", options.json_path.c_str());

    if (!options.chart_path.empty()) {
        std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("zalo-compare-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // The unnamed streams are destroyed at the end of their statements, which flushes and
        // closes both files before gnuplot reads them.
        std::ofstream(dir / "costs.dat") << chart_data(summaries, available);
        std::ofstream(dir / "chart.gp")
            << chart_script(dir / "costs.dat", options.chart_path, available);
        bool drawn = capture({"gnuplot", dir / "chart.gp"}, worker_environment({})).has_value();
        // Removed before the result is tested, because fail does not return.
        std::filesystem::remove_all(dir);
        if (!drawn) {
            fail("gnuplot could not draw " + options.chart_path);
        }
        std::fprintf(stderr, "chart written to %s\n", options.chart_path.c_str());
    }
    return 0;
}
