/*
 * Runs a whole command under each contender's heap, through a separate runner program, and turns
 * the runner's report into figures or a reason for having none. command_process returns the
 * function that does one run per call; its calls share one Reference, filled by the first libc run
 * that gets through, so a libc run has to come before other contenders can pass. Each run picks
 * the library to preload, starts the runner, then checks start errors, time limits, exit status
 * and output in that order before it accepts the figures. For the pool's heap it also collects the
 * counts that the heap's images left in a directory made for that run.
 */
#include "compare/command_runs.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "compare/model/command.h"
#include "compare/worker/command_report.h"
#include "compare/worker/command_runner.h"
#include "heap/counts_reader.h"
#include "process/process.h"
#include "trace/printable.h"

namespace {

namespace fs = std::filesystem;

// The most the runner writes: two lines of a few KiB.
constexpr size_t RUNNER_OUTPUT_LIMIT = size_t{1} << 20;
// The runner's own margin over the command's limit, after which it is killed itself.
constexpr std::chrono::seconds RUNNER_MARGIN{30};

// The first of `candidates` that is a regular file, made absolute; "" for none.
std::string first_file(const std::vector<fs::path>& candidates) {
    // Order is preference: the search stops at the first match. canonical fails on a path that
    // does not exist, which skips that candidate, and it resolves symbolic links, so the result
    // names the real file.
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        fs::path real = fs::canonical(candidate, error);
        if (!error && fs::is_regular_file(real, error)) {
            return real.string();
        }
    }
    return "";
}

// What the reference run did, which every other must do again.
struct Reference {
    // False until a libc run has been taken as the reference; the other fields mean nothing before
    // that.
    bool set = false;
    int status = 0;
    uint64_t stdout_bytes = 0;
    uint64_t stdout_hash = 0;
};

// The last line of what the command wrote to standard error, made safe to show; empty if none.
std::string last_words(const CommandFigures& c) {
    std::string tail = c.stderr_tail;
    // Trailing line ends go first, or the search below would find the last one and give an empty
    // line: "a\nb\n" becomes "a\nb", whose last line is "b".
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) {
        tail.pop_back();
    }
    size_t start = tail.find_last_of('\n');
    std::string line = start == std::string::npos ? tail : tail.substr(start + 1);
    constexpr size_t MOST = 120;
    // Keeps the end of a long line: 130 bytes become "..." and the last 120. The cut comes before
    // printable_text, so the limit counts the bytes as the command wrote them.
    if (line.size() > MOST) {
        line = "..." + line.substr(line.size() - MOST);
    }
    return printable_text(line);
}

// The pool's counts in `directory`, summed over its images (the largest for the counts that
// are a state, not events), into the run's figures; false when no image wrote any.
bool read_pool_counts(const std::string& directory, TestFigures& t, std::string& why) {
    // t.command must be set, since the counts are appended to it. With no images the loop still
    // appends a zero for each name before the false return.
    HeapCountsFiles files = heap_counts_read(directory);
    if (!files.error.empty()) {
        why = "the pool's counts cannot be read: " + files.error;
        return false;
    }
    CommandFigures& c = *t.command;
    for (const HeapCountName& n : HEAP_COUNT_NAMES) {
        uint64_t total = 0;
        // Two images with 5 and 7 give 12 for a count of events, but 7 for these two, where adding
        // up the processes' states would describe none of them.
        bool largest = n.count == COUNT_THREADED || n.count == COUNT_ARENA_BYTES;
        for (const auto& [file, counts] : files.images) {
            auto found = counts.find(n.key);
            // An image that lacks the key counts as 0 rather than failing the read.
            uint64_t v = found != counts.end() ? found->second : 0;
            total = largest ? std::max(total, v) : total + v;
        }
        c.heap_counts.emplace_back(n.key, total);
        if (n.count == COUNT_REFUSED) {
            t.refusals = total;
        }
    }
    c.heap_images = files.images.size();
    if (files.images.empty()) {
        why =
            "the pool's heap was loaded into none of the command's processes (a static or "
            "set-user-ID program inside it does not load it)";
        return false;
    }
    return true;
}

// Whole seconds read as such: 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                                 : std::to_string(d.count()) + " ms";
}

// One run of the command under `c`. The outcome has figures only when every check passed;
// otherwise `reason` says which one did not. `recurs` is set where the setup itself failed (no
// library, no directory, a program that does not start), not where a run that started went wrong.
RunOutcome run_command_once(const CommandRunSettings& s, Reference& reference, const Contender& c,
                            const ComparedWorkload& w) {
    RunOutcome outcome;
    const CommandSource& command = *w.command;
    std::string why;
    std::optional<std::string> library = command_library(c, s.tools, why);
    // No library with an empty `why` is not a failure: the command then runs without --preload.
    if (!library && !why.empty()) {
        outcome.reason = why;
        outcome.recurs = true;
        return outcome;
    }
    ProcessSetup setup;
    setup.executable = s.tools.runner;
    setup.argv = {RUNNER_PROGRAM};
    if (library) {
        setup.argv.insert(setup.argv.end(), {"--preload", *library});
    }
    if (!command.stdin_path.empty()) {
        setup.argv.insert(setup.argv.end(), {"--stdin", command.stdin_path});
    }
    if (command.same_output) {
        setup.argv.push_back("--hash-output");
    }
    // The "--" ends the runner's own options, so that a command's arguments that begin with dashes
    // are left to the command.
    setup.argv.insert(setup.argv.end(), {"--timeout-ms", std::to_string(s.timeout.count()),
                                         "--start-up", "--", command.file});
    setup.argv.insert(setup.argv.end(), command.argv.begin(), command.argv.end());
    setup.environment = s.environment;
    std::string counts;
    if (c.kind == HeapKind::POOL) {
        std::string pattern = s.scratch + "/counts-XXXXXX";
        // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards. A fresh
        // directory for each run keeps one run's counts out of another's sum.
        if (mkdtemp(pattern.data()) == nullptr) {
            outcome.reason = "cannot make a directory for the pool's counts in " + s.scratch +
                             ": " + std::strerror(errno);
            outcome.recurs = true;
            return outcome;
        }
        counts = pattern;
        setup.environment->push_back(std::string(HEAP_COUNTS_DIR_VARIABLE) + "=" + counts);
    }
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.max_output_bytes = RUNNER_OUTPUT_LIMIT;
    // Room for two timed runs, the command's and the start-up one, plus the margin: a limit of 60
    // s gives the runner 150 s, so it can report a timeout itself before it is killed.
    setup.timeout = 2 * s.timeout + RUNNER_MARGIN;
    ProcessResult result = process_run(setup);
    // Removes the counts' directory on every return from here on. It has to live until
    // read_pool_counts has read the files; for other heaps the path is empty and nothing is
    // removed.
    struct Removed {
        std::string path;
        ~Removed() {
            if (!path.empty()) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        }
    } removed{counts};
    if (result.start_error != 0) {
        outcome.reason =
            "cannot start the command runner: " + std::string(std::strerror(result.start_error));
        outcome.recurs = true;
        return outcome;
    }
    if (!result.succeeded()) {
        outcome.reason = "the command runner " + process_describe(result);
        if (std::string words = printable_text(result.errors); !words.empty()) {
            outcome.reason += " (" + words.substr(0, words.find('\n')) + ")";
        }
        return outcome;
    }
    Result<std::vector<RunnerLine>> lines = runner_report_read(result.output);
    // The exact number of lines is required because the code below takes the first as the
    // command's run and the last as the start-up one.
    if (!lines || lines->size() != std::size(COMMAND_TESTS)) {
        outcome.reason = "the command runner's report cannot be read" +
                         (lines ? std::string() : ": " + printable_text(lines.message()));
        return outcome;
    }
    RunnerLine& run = lines->front();
    const CommandFigures& figures = *run.figures.command;
    if (run.start_error != 0) {
        outcome.reason = command.file + " cannot be run: " + std::strerror(run.start_error);
        outcome.recurs = true;
        return outcome;
    }
    // A timeout in either line rejects the whole run. `ended` separates a command that finished
    // but left processes behind from one that was itself still running.
    for (const RunnerLine& line : *lines) {
        if (line.timed_out) {
            outcome.reason =
                std::string(line.test == RUNNER_RUN_TEST ? "" : "the start-up ") +
                (line.ended ? "the processes it left running ran past " : "ran past ") +
                "the time limit of " + seconds_text(s.timeout) + " and were killed";
            if (line.ended || line.figures.command->left_running > 0) {
                outcome.reason += " (" + printable_text(line.figures.command->left_names) + ")";
            }
            return outcome;
        }
    }
    bool is_reference = std::strcmp(c.name, "libc") == 0;
    // Only the first libc run to get this far sets the reference, whatever its exit status; later
    // libc runs are held to it like any other contender's.
    if (is_reference && !reference.set) {
        reference = {true, figures.status, figures.stdout_bytes.value_or(0),
                     figures.stdout_hash.value_or(0)};
    }
    if (!reference.set) {
        outcome.reason = "no run under libc has ended yet to set the exit status to match";
        return outcome;
    }
    if (figures.status != reference.status) {
        outcome.reason = process_describe_status(figures.status) + ", where under libc it was " +
                         process_describe_status(reference.status);
        if (std::string words = last_words(figures); !words.empty()) {
            outcome.reason += ": " + words;
        }
        return outcome;
    }
    if (command.same_output && (figures.stdout_bytes.value_or(0) != reference.stdout_bytes ||
                                figures.stdout_hash.value_or(0) != reference.stdout_hash)) {
        outcome.reason = "its output differs from libc's first run's (" +
                         std::to_string(figures.stdout_bytes.value_or(0)) + " bytes, against " +
                         std::to_string(reference.stdout_bytes) + ")";
        return outcome;
    }
    // Output that was not compared is not reported either. `figures` refers to this same object,
    // so the comparison above has to come first.
    if (!command.same_output) {
        run.figures.command->stdout_bytes.reset();
        run.figures.command->stdout_hash.reset();
    }
    lines->back().figures.command->stdout_bytes.reset();
    lines->back().figures.command->stdout_hash.reset();
    if (c.kind == HeapKind::POOL && !read_pool_counts(counts, run.figures, outcome.reason)) {
        return outcome;
    }
    WorkerFigures w_figures;
    w_figures.contender = c.name;
    w_figures.pass = Pass::TIMING;
    w_figures.workload = w;
    w_figures.malloc_from = library.value_or("");
    w_figures.cpu = s.cpu.value_or(-1);
    // `run` and `figures` refer into these lines, so neither may be read once the figures are
    // moved out.
    for (RunnerLine& line : *lines) {
        w_figures.tests.push_back(std::move(line.figures));
    }
    outcome.figures = std::move(w_figures);
    return outcome;
}

}  // namespace

Result<CommandTools> command_tools_for(const std::string& self) {
    fs::path program = fs::path(self).parent_path();
    CommandTools tools;
    tools.runner =
        first_file({program / RUNNER_PROGRAM, program / ZALO_LIB_FROM_BIN / RUNNER_PROGRAM});
    // A missing pool heap is no error here: the path stays empty, and command_library reports it
    // when a pool contender is to run.
    tools.pool_heap = first_file({program / ZALO_HEAP_FROM_BUILD / ZALO_HEAP_NAME,
                                  program / ZALO_LIB_FROM_BIN / ZALO_HEAP_NAME});
    if (tools.runner.empty()) {
        return fail(std::string("--run: the command runner ") + RUNNER_PROGRAM +
                    " is missing beside the program");
    }
    return tools;
}

std::optional<std::string> command_library(const Contender& c, const CommandTools& tools,
                                           std::string& why) {
    // Cleared first because callers tell "nothing to preload" from "cannot run" by whether `why`
    // is empty.
    why.clear();
    switch (c.kind) {
        case HeapKind::POOL:
            if (tools.pool_heap.empty()) {
                why = "the pool's heap library, " + std::string(ZALO_HEAP_NAME) +
                      ", is missing beside the program";
                return std::nullopt;
            }
            return tools.pool_heap;
        case HeapKind::C_LIBRARY:
            return library_path(c);
        case HeapKind::MEMORY:
        case HeapKind::FLOOR:
            break;
    }
    why = std::string(c.name) + " has no heap a command can load";
    return std::nullopt;
}

ScratchDirectory::~ScratchDirectory() {
    // The path is empty unless make() succeeded, so a failed make() leaves nothing to remove.
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

Result<void> ScratchDirectory::make() {
    const char* tmp = getenv("TMPDIR");
    // A TMPDIR that is unset, empty or relative is passed over for /tmp, so the directory's path
    // is always absolute.
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zalo-compare-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return fail("cannot make a directory for the runs in " +
                    pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno));
    }
    path_ = pattern;
    return {};
}

RunWorker command_process(const CommandRunSettings& settings) {
    // Shared ownership lets copies of the returned function see the same reference. `settings` is
    // captured by reference, so it must outlive the function and all its copies.
    auto reference = std::make_shared<Reference>();
    return [&settings, reference](const Contender& c, const ComparedWorkload& w, Pass) {
        return run_command_once(settings, *reference, c, w);
    };
}
