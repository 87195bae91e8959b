// The memory the machine has left for the runs, from the system's and the control group's
// figures.
#include "compare/system/machine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Machine, MemoryAvailableFromTheSystemAndTheControlGroup) {
    const std::string meminfo =
        "MemTotal:       24000000 kB\nMemFree:        20000000 kB\n"
        "MemAvailable:   20971520 kB\nBuffers: 1 kB\n";
    const uint64_t GIB = uint64_t{1} << 30;
    const struct {
        std::string meminfo;
        std::optional<std::string> max, current;
        std::optional<uint64_t> available;
    } cases[] = {
        {meminfo, std::nullopt, std::nullopt, 20 * GIB},
        {meminfo, "max\n", "1000\n", 20 * GIB},                         // no limit
        {meminfo, "4294967296\n", "1073741824\n", 3 * GIB},             // the limit leaves less
        {meminfo, "4294967296\n", "5000000000\n", 0},                   // over it already
        {meminfo, "85899345920\n", "0\n", 20 * GIB},                    // the system has less
        {"", "2147483648\n", "0\n", 2 * GIB},                           // no meminfo
        {"MemFree: 5 kB\n", std::nullopt, std::nullopt, std::nullopt},  // nothing to go by
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory_available_from(c.meminfo, c.max, c.current), c.available)
            << c.max.value_or("-") << " " << c.current.value_or("-");
    }
    std::optional<uint64_t> here = memory_available();
    ASSERT_TRUE(here) << "/proc/meminfo is readable here";
    EXPECT_GT(*here, 0u);
}

}  // namespace
