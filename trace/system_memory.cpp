#include "trace/system_memory.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// The first number of the file at `path` as scanf's `format` reads it ("max" reads nothing).
std::optional<uint64_t> number_in(const std::string& path, const char* format) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::optional<uint64_t> found;
    char line[256];
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        uint64_t value = 0;
        if (std::sscanf(line, format, &value) == 1) {
            found = value;
        }
    }
    std::fclose(file);
    return found;
}

}  // namespace

std::optional<uint64_t> trace_memory_available() {
    std::optional<uint64_t> available;
    if (std::optional<uint64_t> kib = number_in("/proc/meminfo", "MemAvailable: %" SCNu64 " kB")) {
        available = *kib * 1024;
    }
    char group[4096] = "";
    if (FILE* file = std::fopen("/proc/self/cgroup", "re")) {
        if (std::fgets(group, sizeof group, file) == nullptr) {
            group[0] = '\0';
        }
        std::fclose(file);
    }
    std::string path = group;
    if (path.rfind("0::", 0) != 0) {
        return available;
    }
    path = path.substr(3, path.find('\n') - 3);
    for (;;) {
        std::string dir = "/sys/fs/cgroup" + (path == "/" ? "" : path);
        std::optional<uint64_t> limit = number_in(dir + "/memory.max", "%" SCNu64);
        std::optional<uint64_t> current = number_in(dir + "/memory.current", "%" SCNu64);
        if (limit && current) {
            uint64_t left = *limit > *current ? *limit - *current : 0;
            available = available && *available < left ? *available : left;
        }
        if (path.empty() || path == "/") {
            return available;
        }
        path = path.substr(0, path.find_last_of('/'));
    }
}
