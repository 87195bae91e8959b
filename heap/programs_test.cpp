// Real programs with the heap library preloaded: perl, python3 (its objects through malloc),
// sqlite3 and git, each run with the library and without it, their output and exit status
// compared, and the counts their processes wrote showing that the pool served them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
    const char* name;  // the program that must be installed
    std::vector<std::string> argv;
    std::vector<std::string> env;
    uint64_t least_served;  // pool blocks its processes must have been served, at least
};

const char* const PERL_SCRIPT = R"(
my %h; my @words;
for my $i (1 .. 60000) { my $w = join("", map { chr(97 + ($i * $_) % 26) } 1 .. 1 + $i % 12);
  $h{$w} .= "$i,"; push @words, $w x (1 + $i % 3); }
my @sorted = sort { length($h{$b}) <=> length($h{$a}) || $a cmp $b } keys %h;
print scalar(@sorted), " keys; first: @sorted[0 .. 4]\n";
my $joined = join(" ", @words); my $n = () = $joined =~ /ab+c/g;
print length($joined), " bytes, $n matches\n";
)";

const char* const PYTHON_SCRIPT = R"(
import json, hashlib, collections
d = {str(i): [i, str(i) * (i % 7), {"k": i % 13}] for i in range(60000)}
text = json.dumps(d, sort_keys=True)
back = json.loads(text)
c = collections.Counter(len(v[1]) for v in back.values())
print(len(text), hashlib.sha256(text.encode()).hexdigest()[:16], sorted(c.items()))
print(sorted(back, key=lambda k: (-len(back[k][1]), k))[:5])
)";

const char* const SQLITE_SCRIPT =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 40000)"
    " INSERT INTO t SELECT x, printf('row %06d %s', x * 7919 % 40000, hex(x)), x / 7.0 FROM n;"
    "CREATE INDEX tb ON t(b);"
    "SELECT count(*), sum(length(b)), round(avg(c), 3) FROM t;"
    "SELECT b FROM t ORDER BY b DESC LIMIT 3;"
    "SELECT substr(b, 1, 5), count(*) FROM t GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 3;";

// A repository made and read by git: commits at fixed times, so that every hash is the same
// in every run; then its log with patches, a repack and a check.
const char* const GIT_SCRIPT = R"(set -e
git init -q -b main repo && cd repo
for i in 1 2 3 4 5 6 7 8; do
  seq 1 $((i * 400)) | sed "s/^/line $i /" > file$((i % 3)).txt
  git add -A && git commit -q -m "commit $i"
done
git log -p --stat | cksum
git gc -q && git count-objects -v | grep -v size
git fsck --full 2>&1 | wc -l
)";

std::vector<RealProgram> programs() {
    std::vector<std::string> git_env = {"GIT_AUTHOR_NAME=zalo",
                                        "GIT_AUTHOR_EMAIL=zalo@localhost",
                                        "GIT_COMMITTER_NAME=zalo",
                                        "GIT_COMMITTER_EMAIL=zalo@localhost",
                                        "GIT_AUTHOR_DATE=1700000000 +0000",
                                        "GIT_COMMITTER_DATE=1700000000 +0000",
                                        "GIT_CONFIG_NOSYSTEM=1",
                                        "GIT_CONFIG_GLOBAL=/dev/null",
                                        "LC_ALL=C"};
    return {
        {"perl", {"perl", "-e", PERL_SCRIPT}, {}, 100000},
        {"python3", {"python3", "-c", PYTHON_SCRIPT}, {"PYTHONMALLOC=malloc"}, 500000},
        {"sqlite3", {"sqlite3", ":memory:", SQLITE_SCRIPT}, {}, 10000},
        {"git", {"/bin/sh", "-c", GIT_SCRIPT}, git_env, 1000},
    };
}

class RealPrograms : public ::testing::TestWithParam<RealProgram> {};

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
    HeapRun plain = run_with_heap(argv, "", "", program.env, plain_dir.path);
    HeapRun pooled = run_with_heap(argv, LIBRARY, counts.path, program.env, pooled_dir.path);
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
    EXPECT_GE(served, program.least_served);
}

INSTANTIATE_TEST_SUITE_P(Heap, RealPrograms, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<RealProgram>& program) {
                             return std::string(program.param.name);
                         });

}  // namespace
