// compare/'s folders are its layers: each file includes from its own folder and the folders
// below it, never from one above (or from its sibling: worker/ and report/ stand side by side),
// so that the libraries link one way. The order, from the bottom:
//   stats, system, model, results, then worker and report, then the top (compare/ itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path COMPARE = fs::path(ZALO_SOURCE_DIR) / "compare";

// A folder's place from the bottom; worker and report share theirs.
const std::map<std::string, int> LAYERS = {{"stats", 0},   {"system", 1}, {"model", 2},
                                           {"results", 3}, {"worker", 4}, {"report", 4},
                                           {"", 5}};

// The folder of compare/ that `relative` (a path below compare/) lies in; "" for the top.
std::string folder_of(const fs::path& relative) {
    return std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string() : "";
}

TEST(Layers, NoFileIncludesFromAFolderAboveItsOwn) {
    const std::regex include(R"re(^\s*#\s*include\s*"compare/([^"]+)")re");
    size_t files = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(COMPARE)) {
        std::string extension = e.path().extension().string();
        if (!e.is_regular_file() || (extension != ".h" && extension != ".cpp")) {
            continue;
        }
        ++files;
        std::string from = folder_of(fs::relative(e.path(), COMPARE));
        ASSERT_TRUE(LAYERS.count(from)) << "a folder that is no layer: " << e.path();
        std::ifstream in(e.path());
        int line_number = 0;
        for (std::string line; std::getline(in, line);) {
            ++line_number;
            std::smatch m;
            if (!std::regex_search(line, m, include)) {
                continue;
            }
            std::string to = folder_of(m[1].str());
            ASSERT_TRUE(LAYERS.count(to)) << e.path() << ":" << line_number << ": " << line;
            bool below = LAYERS.at(to) < LAYERS.at(from);
            EXPECT_TRUE(to == from || below)
                << e.path() << ":" << line_number << " (" << (from.empty() ? "top" : from)
                << ") includes from " << (to.empty() ? "the top" : to) << ": " << line;
        }
    }
    EXPECT_GT(files, 100u) << "compare/'s sources were not found in " << COMPARE;
}

}  // namespace
