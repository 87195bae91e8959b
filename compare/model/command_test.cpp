// A command found as execvp finds it and checked before anything runs: not found, not runnable,
// a program no heap can be preloaded into (static, set-user-ID, a script of one), and a
// standard input that only one run could read.
#include "compare/model/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "compare/model/exit_status.h"
#include "testing/temp_dir.h"

namespace {

// Each row of the table is one call of command_found. A row with EXIT_ALL_DONE checks the fields
// of the result; the others check the status and a part of the message.
TEST(Command, FoundAndCheckedBeforeAnythingRuns) {
    TempDir dir;
    // This file gets no chmod below, and its row expects the execute check to refuse it.
    std::string plain = dir.write("plain", "not a program\n");
    std::string script = dir.write("script", "#!/bin/sh\nexit 0\n");
    std::string static_script =
        dir.write("static-script", std::string("#!") + STATIC_PROGRAM + "\n");
    // Two levels of script: the check goes from this file to static_script and then to
    // STATIC_PROGRAM, so the refusal has to come back through both.
    std::string nested = dir.write("nested", "#!" + static_script + "\n");
    std::filesystem::create_directory(dir.at("directory"));
    chmod(script.c_str(), 0755);
    chmod(static_script.c_str(), 0755);
    chmod(nested.c_str(), 0755);
    // With execute bits set, the directory can be refused only for being a directory, not for its
    // permissions.
    chmod(dir.at("directory").c_str(), 0755);
    std::string fifo = dir.at("fifo");
    // Nothing ever opens this FIFO for writing, so a blocking open in command_found would hang the
    // test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string input = dir.write("input", "rows\n");
    const struct {
        std::vector<std::string> argv;
        std::string stdin_path;
        int status;           // EXIT_ALL_DONE: found
        const char* message;  // in the failure
        // Null where the path is not compared, as for "sh", whose place depends on the search
        // path; such rows still check that the file found is executable.
        const char* file;     // what runs, when found
    } cases[] = {
        {{"sh", "-c", "true"}, "", EXIT_ALL_DONE, "", nullptr},
        {{"/bin/sh"}, input, EXIT_ALL_DONE, "", "/bin/sh"},
        {{script}, "", EXIT_ALL_DONE, "", nullptr},
        {{"zalo-no-such-command"},
         "",
         EXIT_NOT_FOUND,
         "zalo-no-such-command: command not found",
         nullptr},
        {{dir.at("missing")}, "", EXIT_NOT_FOUND, "command not found", nullptr},
        {{plain}, "", EXIT_CANNOT_EXECUTE, "cannot execute: Permission denied", nullptr},
        {{dir.at("directory")}, "", EXIT_CANNOT_EXECUTE, "cannot execute: Is a directory", nullptr},
        {{STATIC_PROGRAM}, "", EXIT_USAGE, "it is statically linked: the dynamic loader", nullptr},
        {{static_script},
         "",
         EXIT_USAGE,
         "its interpreter " STATIC_PROGRAM ": it is statically",
         nullptr},
        {{nested}, "", EXIT_USAGE, "statically linked", nullptr},
        {{"sh"},
         fifo,
         EXIT_USAGE,
         "is not a regular file: each run reads it from its start",
         nullptr},
        {{"sh"}, dir.at("missing"), EXIT_USAGE, "--stdin: ", nullptr},
        {{"sh"}, dir.at("directory"), EXIT_USAGE, "is not a regular file", nullptr},
        {{}, "", EXIT_USAGE, "no command", nullptr},
    };
    for (const auto& c : cases) {
        // The row with an empty argv has no argv[0] to show.
        std::string shown = c.argv.empty() ? "(none)" : c.argv[0];
        Result<CommandSource> found = command_found(c.argv, c.stdin_path);
        if (c.status == EXIT_ALL_DONE) {
            // An ASSERT, not an EXPECT, because the lines below dereference the result.
            ASSERT_TRUE(found) << shown << ": " << found.message();
            EXPECT_EQ(found->argv, c.argv) << shown;
            EXPECT_EQ(found->stdin_path, c.stdin_path) << shown;
            EXPECT_EQ(access(found->file.c_str(), X_OK), 0) << shown << ": " << found->file;
            if (c.file != nullptr) {
                EXPECT_EQ(found->file, c.file) << shown;
            }
            continue;
        }
        ASSERT_FALSE(found) << shown;
        EXPECT_EQ(found.status(), c.status) << shown << ": " << found.message();
        // Only a part is compared, since messages can contain the temporary directory's path.
        EXPECT_NE(found.message().find(c.message), std::string::npos)
            << shown << ": " << found.message();
    }
}

// Set-user-ID and set-group-ID programs run in the loader's secure mode, which ignores
// LD_PRELOAD: refused, unless the bit names this very user (or group), which changes nothing.
TEST(Command, SetUserIdProgramsTakeNoHeap) {
    TempDir dir;
    std::string copy = dir.at("copy");
    std::filesystem::copy_file("/bin/true", copy);
    chmod(copy.c_str(), 0755 | S_ISUID);
    // The copy belongs to the user running the test, so it passes the mode check and is then
    // judged by its contents. The empty answer thus also needs /bin/true to be dynamically linked.
    EXPECT_EQ(preload_refusal(copy), "") << "set-user-ID to this very user";
    // The chown below needs root, so other users stop after the first expectation.
    if (getuid() != 0) {
        GTEST_SKIP() << "making a program set-user-ID to another user needs root";
    }
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    // The mode is set again because on Linux chown clears the set-user-ID and set-group-ID bits of
    // an executable file.
    chmod(copy.c_str(), 0755 | S_ISUID);
    EXPECT_EQ(preload_refusal(copy), "it is set-user-ID");
    chmod(copy.c_str(), 0755 | S_ISGID);
    EXPECT_EQ(preload_refusal(copy), "it is set-group-ID");
    // The file still belongs to another user and group; without the bits, that alone is no reason
    // to refuse it.
    chmod(copy.c_str(), 0755);
    EXPECT_EQ(preload_refusal(copy), "");
    Result<CommandSource> found = command_found({copy}, "");
    EXPECT_TRUE(found) << found.message();
}

TEST(Command, ItsEnvironmentAsksForNoCounts) {
    // ZALO_HEAP_COUNTS_X begins like a dropped name and must stay, which a comparison by prefix
    // would get wrong. The order of the kept entries is checked too.
    EXPECT_EQ(command_environment({"PATH=/bin", "ZALO_HEAP_COUNTS=/tmp/x", "ZALO_HEAP_COUNTS_FD=2",
                                   "ZALO_HEAP_COUNTS_X=1", "HOME=/root"}),
              (std::vector<std::string>{"PATH=/bin", "ZALO_HEAP_COUNTS_X=1", "HOME=/root"}));
}

}  // namespace
