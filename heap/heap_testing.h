// Test support for the heap library: a program run with it preloaded and without it, and
// the counts its processes wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "heap/counts_reader.h"
#include "process/process.h"
#include "testing/program_setup.h"

// A directory of its own for one test, removed with everything in it.
struct HeapTempDir {
    std::string path;
    HeapTempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zalo-heap-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~HeapTempDir() { std::filesystem::remove_all(path); }
    HeapTempDir(const HeapTempDir&) = delete;
    HeapTempDir& operator=(const HeapTempDir&) = delete;
};

// Every file in `directory`, by name.
inline std::vector<std::string> directory_files(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The counts of every image that wrote a file in `directory`, by file name; a file that does
// not read whole is a failure of the test.
inline std::map<std::string, HeapCounts> read_counts(const std::string& directory) {
    HeapCountsFiles files = heap_counts_read(directory);
    EXPECT_EQ(files.error, "");
    EXPECT_TRUE(files.unreadable.empty()) << files.unreadable.size() << " unreadable, the first "
                                          << (files.unreadable.empty() ? "" : files.unreadable[0]);
    return files.images;
}

// How a program is run: with the library or without it, its counts to a directory or not.
struct HeapRun {
    std::string output;  // standard output
    std::string errors;  // standard error
    int status = -1;     // wait status; -1: it could not start or was killed by the time-out
    std::string described;
};

// This process's environment with `extra` first, less any preload or counts request of its
// own, so that a run has the library only when it is asked for.
inline std::vector<std::string> environment_without_heap(const std::vector<std::string>& extra) {
    std::vector<std::string> environment(extra);
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("ZALO_HEAP_COUNTS", 0) != 0) {
            environment.push_back(entry);
        }
    }
    return environment;
}

// Runs `argv` in `directory` (empty: here) with `env` added, the library preloaded when
// `library` is not empty, its counts written to `counts_dir` when that is not empty.
inline HeapRun run_with_heap(const std::vector<std::string>& argv, const std::string& library,
                             const std::string& counts_dir, std::vector<std::string> env = {},
                             const std::string& directory = "") {
    if (!library.empty()) {
        env.push_back("LD_PRELOAD=" + library);
    }
    if (!counts_dir.empty()) {
        env.push_back(std::string(HEAP_COUNTS_DIR_VARIABLE) + "=" + counts_dir);
    }
    ProcessSetup setup;
    setup.argv = argv;
    setup.environment = environment_without_heap(env);
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.new_session = true;
    setup.directory = directory;
    // A safety net only, for a child that would hang: no result depends on it.
    setup.timeout = std::chrono::minutes(5);
    ProcessResult result = process_run(setup);
    HeapRun run;
    run.output = result.output;
    run.errors = result.errors;
    run.described = process_describe(result);
    if (result.start_error == 0 && !result.timed_out && result.wait_error == 0) {
        run.status = result.status;
    }
    return run;
}

// The lines of `text`.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}
