#include "compare/exports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "compare/model/exit_status.h"
#include "process/process.h"
#include "testing/child_testing.h"
#include "testing/temp_dir.h"

namespace {

// An interruption that came before the first output says that no file was written, and one
// that came between two outputs that the rest were not; either way nothing more is made. In a
// child, whose signal handling it sets.
TEST(Exports, AnInterruptionBeforeTheFirstFileSaysNoFileWasWritten) {
    TempDir dir;
    std::optional<std::string> said = collected_from_child(
        [&] {
            int nowhere = open("/dev/null", O_WRONLY);
            dup2(nowhere, 1);  // the table goes nowhere
            Options o;
            o.json_path = dir.at("f.json");
            o.chart_path.reset();
            Result<PreparedExports> prepared = prepare_exports(exports_of(o));
            if (!prepared) {
                return prepared.message();
            }
            process_catch_interruptions();
            raise(SIGINT);
            std::string text;
            Messages messages([&](std::string_view t) { text += t; });
            std::vector<PointResult> points;
            std::vector<const Contender*> contenders;
            Finished finished{o, points, contenders, {}, {}, {}, {}};
            int status = write_exports(*prepared, "the table\n", finished, messages);
            return std::to_string(status) + " " + text;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, std::to_string(EXIT_ERROR) +
                         " zalo_compare: interrupted by SIGINT: no file written\n");
    EXPECT_FALSE(std::filesystem::exists(dir.at("f.json")));
}

}  // namespace
