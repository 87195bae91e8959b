// `cmake --install` into a fresh prefix gives programs that work from there: zalo_trace finds
// the recording library installed beside it, not the build tree's, and preloads it, even
// from a prefix whose path holds a space (which LD_PRELOAD cannot carry as it is).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "trace/trace_testing.h"

namespace {

TEST(Install, RecordsFromATemporaryPrefix) {
    TraceTempDir top;
    for (const char* name : {"plain", "with a space"}) {
        SCOPED_TRACE(name);
        std::filesystem::path prefix = top.path / name;
        ProcessSetup install;
        install.argv = {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()};
        install.executable = CMAKE_COMMAND;
        install.errors = ProcessSetup::Errors::MERGE;
        ProcessResult installed = process_run(install);
        ASSERT_TRUE(installed.succeeded()) << process_describe(installed) << installed.output;

        std::string program = (prefix / "bin/zalo_trace").string();
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "bin/zalo_bench"));
        TraceTempDir work;
        // The preloaded path, as the recorded shell resolves it while the run goes on.
        ProcessResult run = run_zalo_trace(
            {"record", "-o", work.at("t"), "--", "sh", "-c", "readlink -f \"$LD_PRELOAD\""},
            work.path.string(), {}, program);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << process_describe(run) << run.errors;
        EXPECT_EQ(
            run.output,
            (std::filesystem::canonical(prefix) / "lib/zalo/libzalo_trace_record.so").string() +
                "\n")
            << "the installed library, not the build tree's";

        ProcessResult show = run_zalo_trace({"show", work.at("t")}, "", {}, program);
        EXPECT_TRUE(show.succeeded()) << show.errors;
        EXPECT_EQ(show.output.rfind("command: sh -c readlink -f \"$LD_PRELOAD\"\n", 0), 0u)
            << show.output;
        EXPECT_NE(show.output.find("\nended: "), std::string::npos) << show.output;
    }
}

}  // namespace
