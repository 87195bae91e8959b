// The reader of the heap library's counts: a line as the library writes it is read whole,
// and anything else is refused rather than read in part.
#include "heap/counts_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "heap/heap_testing.h"

namespace {

// A line as counts_format writes it, every count set to its index plus 1, with `extra` after.
std::string written_line(const std::string& extra = "") {
    std::string line = "zalo_heap 1 pid=41 parent=7 start_ns=123456789";
    for (const HeapCountName& name : HEAP_COUNT_NAMES) {
        line += " " + std::string(name.key) + "=" + std::to_string(name.count + 1);
    }
    return line + extra;
}

TEST(HeapCountsReader, ReadsAWrittenLine) {
    for (const std::string& line :
         {written_line(), written_line("\n"), written_line(" later_key=5")}) {
        SCOPED_TRACE(line);
        std::optional<HeapCounts> counts = heap_counts_parse(line);
        ASSERT_TRUE(counts.has_value());
        EXPECT_EQ((*counts)["pid"], 41u);
        EXPECT_EQ((*counts)["parent"], 7u);
        EXPECT_EQ((*counts)["start_ns"], 123456789u);
        for (const HeapCountName& name : HEAP_COUNT_NAMES) {
            EXPECT_EQ((*counts)[name.key], static_cast<uint64_t>(name.count + 1)) << name.key;
        }
    }
}

TEST(HeapCountsReader, RefusesAnythingElse) {
    std::string line = written_line();
    std::string without_served = line;
    without_served.erase(without_served.find(" served="), std::string(" served=1").size());
    const struct {
        const char* why;
        std::string line;
    } cases[] = {
        {"empty", ""},
        {"another magic", "zalo_trace" + line.substr(9)},
        {"another version", "zalo_heap 2" + line.substr(11)},
        {"a count missing", without_served},
        {"the identity missing", "zalo_heap 1" + line.substr(line.find(" served="))},
        {"a field without a value", line + " later_key="},
        {"a field without a key", line + " =5"},
        {"a word that is no field", line + " later_key"},
        {"a negative value", line + " later_key=-5"},
        {"a value past 64 bits", line + " later_key=18446744073709551616"},
        {"a value that is not decimal", line + " later_key=0x10"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(heap_counts_parse(c.line).has_value()) << c.why;
    }
}

// Only finished files are read; one that holds no counts line is named, not dropped.
TEST(HeapCountsReader, ReadsADirectoryOfImages) {
    HeapTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path + "/" + name) << text;
    };
    write("41-123456789.counts", written_line("\n"));
    write(".42-5.counts.part", written_line("\n"));
    write("43-6.counts", "zalo_heap 1 pid=43\n");
    write("notes.txt", written_line("\n"));
    HeapCountsFiles files = heap_counts_read(dir.path);
    EXPECT_EQ(files.error, "");
    ASSERT_EQ(files.images.size(), 1u);
    EXPECT_EQ(files.images.begin()->first, "41-123456789.counts");
    EXPECT_EQ(files.unreadable, std::vector<std::string>{"43-6.counts"});
    EXPECT_NE(heap_counts_read(dir.path + "/missing").error, "");
}

}  // namespace
