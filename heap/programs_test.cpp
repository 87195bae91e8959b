// Real programs with the heap library preloaded: perl, python3 (its objects through malloc),
// sqlite3 and git (heap/workloads/programs), each run with the library and without it, their output
// and exit status compared, and the counts their processes wrote showing that the pool served them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "heap/heap_testing.h"

namespace {

const std::string LIBRARY = HEAP_LIBRARY;

// The program's path in PATH, or empty.
std::string in_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

struct RealProgram {
    std::string name;  // the program that must be installed
    std::vector<std::string> argv;
};

// How a test names its program (else GoogleTest would print the struct's bytes, padding too).
void PrintTo(const RealProgram& program, std::ostream* out) {
    *out << program.name;
}

// The lines of a workloads file that are not comments or blank.
std::vector<std::string> workload_lines(const std::string& file) {
    std::vector<std::string> kept;
    std::ifstream in(std::string(HEAP_WORKLOADS) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            kept.push_back(line);
        }
    }
    return kept;
}

// heap/workloads/programs, each @FILE made a path.
std::vector<RealProgram> programs() {
    std::vector<RealProgram> all;
    for (const std::string& line : workload_lines("programs")) {
        std::istringstream words(line);
        RealProgram program;
        words >> program.name;
        std::string word;
        while (words >> word) {
            program.argv.push_back(
                word[0] == '@' ? std::string(HEAP_WORKLOADS) + "/" + word.substr(1) : word);
        }
        all.push_back(program);
    }
    return all;
}

// Pool blocks a program's processes must have been served, at least: most of their calls.
uint64_t least_served(const std::string& name) {
    return name == "python3" ? 500000 : name == "perl" ? 100000 : name == "sqlite3" ? 10000 : 1000;
}

class RealPrograms : public ::testing::TestWithParam<RealProgram> {};

TEST(RealProgramsTable, ListsTheFour) {
    std::vector<std::string> names;
    for (const RealProgram& program : programs()) {
        names.push_back(program.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"perl", "python3", "sqlite3", "git"}));
}

TEST_P(RealPrograms, OutputAndStatusUnchanged) {
    const RealProgram& program = GetParam();
    std::string path = in_path(program.name);
    if (path.empty()) {
        GTEST_SKIP() << program.name << " is not installed (tools/setup all installs it)";
    }
    std::vector<std::string> argv = program.argv;
    if (argv[0] == program.name) {
        argv[0] = path;
    }
    HeapTempDir plain_dir, pooled_dir, counts;
    std::vector<std::string> env = workload_lines("environment");
    HeapRun plain = run_with_heap(argv, "", "", env, plain_dir.path);
    HeapRun pooled = run_with_heap(argv, LIBRARY, counts.path, env, pooled_dir.path);
    ASSERT_NE(plain.status, -1) << plain.described;
    ASSERT_TRUE(WIFEXITED(plain.status) && WEXITSTATUS(plain.status) == 0)
        << plain.described << "\n"
        << plain.errors;
    ASSERT_FALSE(plain.output.empty());
    EXPECT_EQ(pooled.status, plain.status) << pooled.described << "\n" << pooled.errors;
    EXPECT_EQ(pooled.output, plain.output);
    EXPECT_EQ(pooled.errors, plain.errors);

    // Every process wrote its counts; none was refused memory; the pool served them.
    std::map<std::string, HeapCounts> all = read_counts(counts.path);
    ASSERT_FALSE(all.empty());
    uint64_t served = 0;
    for (auto& [name, c] : all) {
        ASSERT_FALSE(c.empty()) << name;
        EXPECT_EQ(c["refused"], 0u) << name;
        EXPECT_EQ(c["bad_pointers"], 0u) << name;
        served += c["served"];
    }
    EXPECT_GE(served, least_served(program.name));
}

INSTANTIATE_TEST_SUITE_P(Heap, RealPrograms, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<RealProgram>& program) {
                             return program.param.name;
                         });

}  // namespace
