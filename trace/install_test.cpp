// `cmake --install` into a fresh prefix gives programs that work from there: zalo_trace finds
// the recording library installed beside it, not the build tree's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "trace/trace_testing.h"

namespace {

TEST(Install, RecordsFromATemporaryPrefix) {
    TraceTempDir prefix;
    ProcessSetup install;
    install.argv = {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.path.string()};
    install.executable = CMAKE_COMMAND;
    install.errors = ProcessSetup::Errors::MERGE;
    ProcessResult installed = process_run(install);
    ASSERT_TRUE(installed.succeeded()) << process_describe(installed) << installed.output;

    std::string program = prefix.at("bin/zalo_trace");
    for (const char* other : {"bin/zalo_bench"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix.at(other))) << other;
    }
    TraceTempDir work;
    ProcessResult run =
        run_zalo_trace({"record", "-o", work.at("t"), "--", "sh", "-c", "echo \"$LD_PRELOAD\""},
                       work.path.string(), {}, program);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << process_describe(run) << run.errors;
    std::string library = run.output.substr(0, run.output.size() - 1);
    EXPECT_EQ(library.rfind(std::filesystem::canonical(prefix.path).string() + "/", 0), 0u)
        << "the installed library, not the build tree's: " << library;
    EXPECT_EQ(library.substr(library.rfind('/') - 5), "/zalo/libzalo_trace_record.so");

    ProcessResult show = run_zalo_trace({"show", work.at("t")}, "", {}, program);
    EXPECT_TRUE(show.succeeded()) << show.errors;
    EXPECT_EQ(show.output.rfind("command: sh -c echo \"$LD_PRELOAD\"\n", 0), 0u) << show.output;
    // dash ends by _exit
    EXPECT_NE(show.output.find("\nended: _exit(0)\n"), std::string::npos) << show.output;
}

}  // namespace
