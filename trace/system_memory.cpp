/*
 * Works out how much memory is left by taking the smallest of several figures, where a source that
 * can't be read or parsed simply doesn't take part. One function parses texts and touches no
 * files; the other reads the files and calls it once for the system and once for each group.
 */
#include "trace/system_memory.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::optional<std::string> file_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<uint64_t> trace_memory_available_from(
    const std::string& meminfo, const std::optional<std::string>& cgroup_max,
    const std::optional<std::string>& cgroup_current) {
    std::optional<uint64_t> available;
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        uint64_t kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %" SCNu64 " kB", &kib) == 1) {
            available = kib * 1024;
        }
    }
    uint64_t limit = 0;
    uint64_t current = 0;
    // A limit of "max" is not a number, so the scan fails and the group sets no bound.
    if (cgroup_max && cgroup_current && std::sscanf(cgroup_max->c_str(), "%" SCNu64, &limit) == 1 &&
        std::sscanf(cgroup_current->c_str(), "%" SCNu64, &current) == 1) {
        // The values are unsigned, so subtracting when usage exceeds the limit would wrap to a
        // huge figure.
        uint64_t left = limit > current ? limit - current : 0;
        available = available ? std::min(*available, left) : left;
    }
    return available;
}

std::optional<uint64_t> trace_memory_available() {
    std::optional<uint64_t> available = trace_memory_available_from(
        file_text("/proc/meminfo").value_or(""), std::nullopt, std::nullopt);
    // The control group ("0::/path" in version 2) and each group above it may set a limit.
    std::string group = file_text("/proc/self/cgroup").value_or("");
    if (group.rfind("0::", 0) != 0) {
        return available;
    }
    // For "0::/a/b" and a newline at 7, this takes 4 characters: "/a/b".
    std::string path = group.substr(3, group.find('\n') - 3);
    for (;;) {
        std::string dir = "/sys/fs/cgroup" + (path == "/" ? "" : path);
        std::optional<uint64_t> left = trace_memory_available_from(
            "", file_text(dir + "/memory.max"), file_text(dir + "/memory.current"));
        if (left) {
            available = available ? std::min(*available, *left) : *left;
        }
        if (path.empty() || path == "/") {
            return available;
        }
        // "/a/b" becomes "/a", then the empty path, whose directory is the root group's and is
        // read before the loop ends.
        path = path.substr(0, path.find_last_of('/'));
    }
}
