// The contenders' table is the one list of them: the README's table and the tools that
// install and hide the peer heaps read it, and each contender's library is found by its row.
#include "compare/model/contenders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"

namespace {

const std::string SOURCE = ZALO_SOURCE_DIR;

// The cells of a markdown table's row, trimmed: "| a | b |" gives {"a", "b"}.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> found;
    std::stringstream in(row.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) {
        size_t first = cell.find_first_not_of(' ');
        size_t last = cell.find_last_not_of(' ');
        found.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return found;
}

// The lines a tool of tools/ prints with `args`; it must succeed.
std::vector<std::string> tool_lines(const std::string& tool, const std::vector<std::string>& args) {
    ProcessSetup setup;
    setup.argv = {"bash", SOURCE + "/tools/" + tool};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::minutes(1);
    ProcessResult result = process_run(setup);
    EXPECT_TRUE(result.succeeded()) << tool << ": " << process_describe(result) << result.errors;
    std::vector<std::string> lines;
    std::stringstream out(result.output);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The README's table of contenders holds every contender of the table, in its order: its name,
// what it is and its package.
TEST(Contenders, TheReadmesTableIsTheTable) {
    std::ifstream readme(SOURCE + "/README.md");
    ASSERT_TRUE(readme) << "no README.md in " << SOURCE;
    std::vector<std::vector<std::string>> rows;
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        if (line == "| contender | what it is | Debian package |") {
            in_table = true;
            rows.clear();
            continue;
        }
        if (in_table && !line.starts_with("|")) {
            break;
        }
        // The row under the header is the separator, however it is spaced ("| --- |", "|:--|").
        if (in_table && line.find_first_not_of("|-: ") != std::string::npos) {
            rows.push_back(cells(line));
        }
    }
    ASSERT_TRUE(in_table) << "the README has no table of contenders";
    ASSERT_EQ(rows.size(), std::size(CONTENDERS));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Contender& c = CONTENDERS[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_EQ(rows[i][0], std::string("`") + c.name + "`");
        EXPECT_EQ(rows[i][1], c.about);
        EXPECT_EQ(rows[i][2], c.package != nullptr ? std::string("`") + c.package + "`" : "--");
    }
}

// tools/setup installs the package of every contender with a library to preload, and
// tools/without-optional-tools hides every such library: both read the table.
TEST(Contenders, TheToolsTakeThePeersFromTheTable) {
    std::vector<std::string> packages = tool_lines("setup", {"--list", "compare"});
    std::vector<std::string> libraries = tool_lines("without-optional-tools", {"--list-libraries"});
    std::vector<std::string> peer_packages, peer_libraries;
    for (const Contender& c : CONTENDERS) {
        if (c.library != nullptr) {
            peer_packages.push_back(c.package);
            peer_libraries.push_back(library_file(c));
        }
    }
    ASSERT_GE(packages.size(), peer_packages.size());
    EXPECT_EQ(std::vector<std::string>(
                  packages.end() - static_cast<ptrdiff_t>(peer_packages.size()), packages.end()),
              peer_packages)
        << "the peers' packages come last, in the table's order";
    EXPECT_NE(std::find(packages.begin(), packages.end(), "gnuplot-nox"), packages.end());
    EXPECT_EQ(libraries, peer_libraries);
    for (const std::string& library : peer_libraries) {
        EXPECT_EQ(library.find("$ARCH"), std::string::npos) << library;
    }
}

}  // namespace
