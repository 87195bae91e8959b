// The heap library in a real process: the probe program (heap_probe.cpp) run with the library
// preloaded and without it, against the real C library. Results a program can see match the
// C library's line for line; the pool's own figures show that the pool served; the counts
// each process wrote hold every adaptation made, exactly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <bit>
#include <string>

#include "alloc/pool.h"
#include "heap/heap.h"
#include "heap/heap_testing.h"

namespace {

const std::string LIBRARY = HEAP_LIBRARY;
const std::string PROBE = HEAP_PROBE;

// The probe's case run with the library (counts to `counts_dir`, if any) or without it.
HeapRun probe(const std::vector<std::string>& args, bool with_library,
              const std::string& counts_dir = "", const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_with_heap(argv, with_library ? LIBRARY : "", counts_dir, env);
}

bool exited_well(const HeapRun& run) {
    return run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

// The counts of the one image that wrote to `directory`.
HeapCounts only_counts(const std::string& directory) {
    std::map<std::string, HeapCounts> all = read_counts(directory);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? HeapCounts{} : all.begin()->second;
}

// The pool's figure for malloc_usable_size of a request: its class capacity less the header.
uint64_t pool_usable(uint64_t size) {
    return class_capacity(block_size_class(static_cast<uint32_t>(size + HEADER_SIZE))) -
           HEADER_SIZE;
}

// Every size at the class edges (and 0) comes from the pool, in the class the pool's rule
// gives; the largest class is served whole; one byte more goes to the C library. Every
// usable byte holds a pattern, and every block is 16-byte aligned, with the library or not.
TEST(Heap, SizesAtTheClassEdges) {
    HeapTempDir counts;
    HeapRun plain = probe({"sizes"}, false);
    HeapRun pooled = probe({"sizes"}, true, counts.path);
    ASSERT_TRUE(exited_well(plain)) << plain.described << plain.errors;
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    std::vector<std::string> plain_lines = lines_of(plain.output);
    std::vector<std::string> pooled_lines = lines_of(pooled.output);
    ASSERT_EQ(pooled_lines.size(), plain_lines.size());
    ASSERT_GT(pooled_lines.size(), 40u);
    for (size_t i = 0; i < pooled_lines.size(); ++i) {
        for (const std::string& line : {plain_lines[i], pooled_lines[i]}) {
            SCOPED_TRACE(line);
            uint64_t size = 0, usable = 0;
            char aligned[16] = {}, intact[16] = {};
            ASSERT_EQ(
                sscanf(line.c_str(), "%lu usable %lu %15s %15s", &size, &usable, aligned, intact),
                4);
            EXPECT_GE(usable, size);
            EXPECT_STREQ(aligned, "aligned");
            EXPECT_STREQ(intact, "intact");
            if (&line == &pooled_lines[i] && size <= HEAP_MAX_SIZE) {
                EXPECT_EQ(usable, pool_usable(size));
            }
        }
    }
    EXPECT_EQ(pooled_lines.back().rfind(std::to_string(HEAP_MAX_SIZE + 1) + " ", 0), 0u);
    HeapCounts c = only_counts(counts.path);
    EXPECT_EQ(c["passed_large"], 1u);
    EXPECT_GE(c["served"], pooled_lines.size() - 1);
    EXPECT_EQ(c["refused"], 0u);
}

// posix_memalign, memalign, aligned_alloc, valloc and pvalloc at alignments from 0 to past
// any size, valid and not: the same result as the C library's for every call, the promised
// alignment, every usable byte writable. Each one the pool could serve above 16 is counted.
TEST(Heap, AlignedCallsAnswerAsTheCLibrary) {
    HeapTempDir counts;
    HeapRun plain = probe({"aligned"}, false);
    HeapRun pooled = probe({"aligned"}, true, counts.path);
    ASSERT_TRUE(exited_well(plain)) << plain.described << plain.errors;
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    EXPECT_EQ(pooled.output, plain.output);
    uint64_t served_aligned = 0;
    uint64_t invalid = 0;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const std::string& line : lines_of(pooled.output)) {
        char call[32] = {}, result[16] = {};
        uint64_t alignment = 0, size = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%31s %lu %lu: %15s", call, &alignment, &size, result), 4)
            << line;
        std::string name = call;
        EXPECT_NE(std::string(result), "wrong") << line;
        invalid += line.size() > 6 && line.compare(line.size() - 6, 6, "EINVAL") == 0;
        if (std::string(result) != "ok") {
            continue;
        }
        uint64_t effective =
            name == "valloc" || name == "pvalloc" ? page : std::bit_ceil(alignment);
        uint64_t asked = name == "pvalloc" ? (size + page - 1) / page * page : size;
        served_aligned += effective > 16 && asked + effective <= HEAP_MAX_SIZE;
    }
    HeapCounts c = only_counts(counts.path);
    EXPECT_GT(served_aligned, 50u);
    EXPECT_EQ(c["aligned"], served_aligned);
    EXPECT_EQ(c["invalid"], invalid);
}

// The adaptations one pass of the probe's edge calls makes, each exactly.
struct EdgeCount {
    const char* key;
    uint64_t per_pass;
};
const EdgeCount EDGE_COUNTS[] = {
    {"served", 12},           {"freed", 12},        {"zeroed", 1},        {"zeroed_bytes", 300},
    {"aligned", 1},           {"passed_large", 1},  {"passed_full", 0},   {"foreign_frees", 2},
    {"foreign_reallocs", 1},  {"foreign_sizes", 1}, {"realloc_frees", 1}, {"realloc_moved_out", 1},
    {"realloc_unaligned", 1}, {"bad_pointers", 0},  {"invalid", 0},       {"refused", 3},
    {"lock_waits", 0},
};

// The calls at the edges: overflowing and impossible sizes refused with ENOMEM, calloc of a
// reused block zero, realloc of null, to 0, growing, shrinking, past the largest class and of
// an aligned block with the contents kept, and the C library's own blocks passed back to it.
// The same results as the C library's; and three passes count three times what one does.
TEST(Heap, EdgeResultsAsTheCLibrary) {
    HeapRun plain = probe({"edges", "1"}, false);
    ASSERT_TRUE(exited_well(plain)) << plain.described << plain.errors;
    HeapTempDir once, thrice;
    HeapRun pooled = probe({"edges", "1"}, true, once.path);
    HeapRun pooled_three = probe({"edges", "3"}, true, thrice.path);
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    ASSERT_TRUE(exited_well(pooled_three)) << pooled_three.described << pooled_three.errors;
    EXPECT_EQ(pooled.output, plain.output);
    EXPECT_EQ(lines_of(plain.output).size(), 16u);
    EXPECT_EQ(plain.output.find("wrong"), std::string::npos);
    EXPECT_EQ(plain.output.find("lost"), std::string::npos);
    HeapCounts one = only_counts(once.path);
    HeapCounts three = only_counts(thrice.path);
    for (const EdgeCount& row : EDGE_COUNTS) {
        EXPECT_EQ(three[row.key] - one[row.key], 2 * row.per_pass) << row.key;
    }
    EXPECT_EQ(three["threaded"], 0u);
}

// A free of a released block is refused and counted (glibc aborts the program): the lists
// stay whole, so the next two blocks of that class differ.
TEST(Heap, FreeOfAReleasedBlockIsRefused) {
    HeapTempDir counts;
    HeapRun pooled = probe({"double_free"}, true, counts.path);
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    EXPECT_EQ(pooled.output, "after a double free: two blocks\n");
    EXPECT_EQ(only_counts(counts.path)["bad_pointers"], 1u);
}

// Two threads making, resizing, checking and freeing blocks at once, and freeing each
// other's: every byte as written, and the process counted as threaded.
TEST(Heap, TwoThreads) {
    HeapTempDir counts;
    HeapRun pooled = probe({"threads"}, true, counts.path);
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    EXPECT_EQ(pooled.output, "two threads: intact\n");
    HeapCounts c = only_counts(counts.path);
    EXPECT_EQ(c["threaded"], 1u);
    EXPECT_GT(c["served"], 200000u);
}

// Forks while another thread keeps the heap busy: every child allocates, checks and frees,
// and ends well; each writes counts of its own calls only, under its own pid.
TEST(Heap, ForkLeavesTheChildsHeapUsable) {
    HeapTempDir counts;
    HeapRun pooled = probe({"forks"}, true, counts.path);
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    EXPECT_EQ(pooled.output, "forked children that ended well: 40 of 40\n");
    std::map<std::string, HeapCounts> all = read_counts(counts.path);
    ASSERT_EQ(all.size(), 41u);
    std::set<uint64_t> pids;
    int children = 0;
    for (auto& [name, c] : all) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(name.rfind(std::to_string(c["pid"]) + "-" + std::to_string(c["start_ns"]), 0),
                  0u);
        pids.insert(c["pid"]);
        if (c["served"] == 20) {
            ++children;
            EXPECT_EQ(c["freed"], 20u);
        }
    }
    EXPECT_EQ(pids.size(), 41u);
    EXPECT_EQ(children, 40);
}

// An image that execs writes its counts first: a fork's child that made 7 blocks, failed an
// exec, made 3 more and exec'd leaves one file for that image (the failed exec's replaced
// whole) beside its new image's and its parent's.
TEST(Heap, ExecWritesTheImagesCounts) {
    HeapTempDir counts;
    HeapRun pooled = probe({"exec"}, true, counts.path);
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    EXPECT_EQ(pooled.output, "exec child: ended well\n");
    std::map<std::string, HeapCounts> all = read_counts(counts.path);
    ASSERT_EQ(all.size(), 3u);
    std::map<uint64_t, int> images_of_pid;
    int before_exec = 0;
    for (auto& [name, c] : all) {
        ++images_of_pid[c["pid"]];
        before_exec += c["served"] == 10 && c["freed"] == 10;
    }
    EXPECT_EQ(images_of_pid.size(), 2u);
    EXPECT_EQ(before_exec, 1);
}

// Under an address-space limit every refusal is a null with ENOMEM and the program goes on:
// a realloc refused keeps its block, and memory freed is served again. The same with the C
// library; with the library, the pool's arena runs out, the C library's share is used, and
// the refusals are counted.
TEST(Heap, MemoryLimitRefusesWithENOMEM) {
    HeapTempDir counts;
    std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" limits",
                                        PROBE};
    HeapRun plain = run_with_heap(limited, "", "");
    HeapRun pooled = run_with_heap(limited, LIBRARY, counts.path);
    ASSERT_TRUE(exited_well(plain)) << plain.described << plain.errors;
    ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
    EXPECT_EQ(pooled.output, plain.output);
    EXPECT_EQ(plain.output,
              "limits: start\n"
              "limits: every size refused: yes\n"
              "limits: refusals without ENOMEM: 0\n"
              "limits: realloc past what is left: null errno ENOMEM, block kept\n"
              "limits: calloc past what is left: null errno ENOMEM\n"
              "limits: posix_memalign past what is left: ENOMEM\n"
              "limits: after freeing everything: block\n");
    // The shell's image, which set the limit and exec'd the probe, wrote its own counts first.
    std::map<std::string, HeapCounts> all = read_counts(counts.path);
    ASSERT_EQ(all.size(), 2u);
    HeapCounts c = all.begin()->second;
    for (auto& [name, image] : all) {
        c = image["start_ns"] > c["start_ns"] ? image : c;
    }
    EXPECT_GE(c["refused"], 6u);
    EXPECT_GT(c["passed_full"], 0u);
    EXPECT_LE(c["arena_bytes"], 262144u * 1024 / 4);
}

// How a run asks for its counts (a relative directory is refused: the program may change its
// working directory before it ends), and what it must then find: a file in the directory, a line
// on standard error, or nothing, with the program's own output and status as without them.
struct CountsRequest {
    const char* name;
    const char* directory;   // ZALO_HEAP_COUNTS: "" none, "TEMP" the test's directory
    const char* descriptor;  // ZALO_HEAP_COUNTS_FD: "" none
    bool file;               // a counts file is written
    bool line_on_errors;     // the line is on standard error
};
const CountsRequest COUNTS_REQUESTS[] = {
    {"directory", "TEMP", "", true, false},
    {"descriptor 2", "", "2", false, true},
    {"both", "TEMP", "2", true, true},
    {"not asked", "", "", false, false},
    {"relative directory", ".", "", false, false},
    {"missing directory", "TEMP/missing", "", false, false},
    {"descriptor not a number", "", "2x", false, false},
    {"closed descriptor", "", "97", false, false},
};

TEST(HeapCounts, WrittenWhereAskedAndNowhereElse) {
    HeapRun plain = probe({"edges", "1"}, false);
    ASSERT_TRUE(exited_well(plain)) << plain.described;
    for (const CountsRequest& request : COUNTS_REQUESTS) {
        SCOPED_TRACE(request.name);
        HeapTempDir temp;
        std::vector<std::string> env;
        std::string directory = request.directory;
        if (directory.rfind("TEMP", 0) == 0) {
            directory = temp.path + directory.substr(4);
        }
        if (!directory.empty()) {
            env.push_back(std::string(HEAP_COUNTS_DIR_VARIABLE) + "=" + directory);
        }
        if (*request.descriptor != '\0') {
            env.push_back(std::string(HEAP_COUNTS_FD_VARIABLE) + "=" + request.descriptor);
        }
        // Run in the test's directory, where a relative directory would lead.
        HeapRun pooled = run_with_heap({PROBE, "edges", "1"}, LIBRARY, "", env, temp.path);
        ASSERT_TRUE(exited_well(pooled)) << pooled.described << pooled.errors;
        EXPECT_EQ(pooled.output, plain.output);

        std::vector<std::string> files = directory_files(temp.path);
        ASSERT_EQ(files.size(), request.file ? 1u : 0u);
        std::vector<std::string> written;
        if (request.file) {
            // Whole, under its final name only: PID-START.counts.
            EXPECT_NE(files[0].find(".counts"), std::string::npos);
            EXPECT_EQ(files[0].find(".part"), std::string::npos);
            std::ifstream file(temp.path + "/" + files[0]);
            std::stringstream text;
            text << file.rdbuf();
            written.push_back(text.str());
        }
        size_t line_at = pooled.errors.find(std::string(HEAP_COUNTS_MAGIC) + " ");
        EXPECT_EQ(line_at != std::string::npos, request.line_on_errors) << pooled.errors;
        if (line_at != std::string::npos) {
            written.push_back(
                pooled.errors.substr(line_at, pooled.errors.find('\n', line_at) + 1 - line_at));
        }
        for (const std::string& line : written) {
            // One line, every count in the table's order after the image's identity.
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.find('\n'), line.size() - 1);
            HeapCounts c = heap_counts_parse(line).value_or(HeapCounts{});
            ASSERT_EQ(c.size(), 3u + COUNT_KINDS) << line;
            size_t at = line.find(" start_ns=");
            for (const HeapCountName& name : HEAP_COUNT_NAMES) {
                size_t next = line.find(std::string(" ") + name.key + "=", at);
                EXPECT_NE(next, std::string::npos) << name.key;
                at = next;
            }
            EXPECT_EQ(c["refused"], 3u);
            EXPECT_GT(c["served"], 0u);
            if (request.file) {
                EXPECT_EQ(files[0], std::to_string(c["pid"]) + "-" + std::to_string(c["start_ns"]) +
                                        ".counts");
            }
        }
    }
}

}  // namespace
