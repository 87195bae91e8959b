#include "compare/repetitions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "process/process.h"

extern char** environ;

namespace {

// This process's environment without LD_PRELOAD, plus `preload` if given.
std::vector<std::string> worker_environment(const std::optional<std::string>& preload) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
            env.emplace_back(*e);
        }
    }
    if (preload) {
        env.push_back("LD_PRELOAD=" + *preload);
    }
    return env;
}

// One run: its figures, or the reason it has none.
std::optional<WorkerFigures> run_one(const Contender& c, std::optional<int> cpu,
                                     std::string& reason) {
    std::optional<std::string> preload = library_path(c);
    ProcessSetup setup;
    setup.argv = {"zalo_compare", "--worker", c.name};
    setup.executable = "/proc/self/exe";
    setup.environment = worker_environment(preload);
    ProcessResult result = process_run(setup);
    if (!result.succeeded()) {
        reason = process_describe(result);
        return std::nullopt;
    }
    std::optional<WorkerFigures> figures = worker_figures_from_json(result.output, reason);
    if (!figures) {
        reason = "its figures cannot be read: " + reason;
        return std::nullopt;
    }
    if (std::optional<std::string> problem = figures_problem(*figures, c, preload, cpu)) {
        reason = *problem;
        return std::nullopt;
    }
    return figures;
}

}  // namespace

std::optional<std::string> figures_problem(const WorkerFigures& figures, const Contender& c,
                                           const std::optional<std::string>& preload,
                                           std::optional<int> cpu) {
    if (figures.contender != c.name) {
        return "it measured '" + figures.contender + "' instead";
    }
    if (preload && std::filesystem::path(figures.malloc_from).filename() !=
                       std::filesystem::path(*preload).filename()) {
        return std::string(c.name) + " was preloaded, but malloc came from " +
               (figures.malloc_from.empty() ? "an unknown file" : figures.malloc_from);
    }
    if (cpu && figures.cpu != *cpu) {
        return "it ran on CPU " + std::to_string(figures.cpu) + ", not on CPU " +
               std::to_string(*cpu);
    }
    return std::nullopt;
}

Comparison run_repetitions(int repetitions, const std::vector<const Contender*>& contenders,
                           std::optional<int> cpu) {
    Comparison comparison;
    comparison.planned = repetitions * static_cast<int>(contenders.size());
    for (int rep = 1; rep <= repetitions; ++rep) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            const Contender& c =
                *contenders[(k + static_cast<size_t>(rep) - 1) % contenders.size()];
            std::fprintf(stderr, "[%d/%d] %-9s", rep, repetitions, c.name);
            auto start = std::chrono::steady_clock::now();
            std::string reason;
            std::optional<WorkerFigures> figures = run_one(c, cpu, reason);
            if (process_interruption() != 0) {
                std::fprintf(stderr, " interrupted\n");
                comparison.interrupted = true;
                return comparison;
            }
            if (!figures) {
                std::fprintf(stderr, " failed: %s\n", reason.c_str());
                comparison.failures.push_back({rep, c.name, reason});
                continue;
            }
            std::fprintf(
                stderr, " %.1f s%s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                std::any_of(figures->tests.begin(), figures->tests.end(), figures_void)
                    ? " (void: its heap refused requests)"
                    : "");
            comparison.runs.push_back({rep, *figures});
        }
    }
    return comparison;
}

std::string finished_text(const Comparison& comparison,
                          const std::vector<const Contender*>& contenders) {
    std::string text = std::to_string(comparison.runs.size()) + " of " +
                       std::to_string(comparison.planned) + " runs finished";
    std::string each;
    for (const Contender* c : contenders) {
        int n = 0;
        for (const CompareRun& run : comparison.runs) {
            n += run.figures.contender == c->name;
        }
        if (n > 0) {
            each += (each.empty() ? "" : ", ") + std::string(c->name) + " " + std::to_string(n);
        }
    }
    return each.empty() ? text : text + " (" + each + ")";
}
