/*
 * Gathers what identifies the machine and build into JSON, asks dpkg for package versions, and
 * works out how much memory the process may still take. The memory figure is split in two:
 * memory_available_from only parses texts, so it can be tested with made-up ones, while
 * memory_available reads the real files and calls it once for the system and once for each control
 * group level, keeping the smallest result. Text that cannot be read gives "unknown" or no value,
 * not an error.
 */
#include "compare/system/machine.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "process/process.h"

namespace {

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> file_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // Without a colon, find gives npos and npos + 1 wraps to 0, so the search is still valid;
        // the test below then rejects the line.
        size_t value = line.find_first_not_of(" \t", line.find(':') + 1);
        if (line.starts_with("model name") && line.find(':') != std::string::npos &&
            value != std::string::npos) {
            return line.substr(value);
        }
    }
    return "unknown";
}

}  // namespace

std::string package_version(const char* package) {
    if (package == nullptr) {
        return "this build";
    }
    ProcessSetup setup;
    // The format has no newline, so the output is the bare version.
    setup.argv = {"dpkg-query", "-W", "-f=${Version}", package};
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::seconds(30);
    ProcessResult result = process_run(setup);
    return result.succeeded() && !result.output.empty() ? result.output : "unknown";
}

nlohmann::json describe_machine() {
    utsname system{};
    uname(&system);
    return {{"cpu", cpu_model()},
            {"cpus_online", sysconf(_SC_NPROCESSORS_ONLN)},
            {"kernel", std::string(system.sysname) + " " + system.release + " " + system.machine},
            {"libc", std::string("glibc ") + gnu_get_libc_version()},
            {"compiler", ZALO_COMPILER},
            {"build_type", ZALO_BUILD_TYPE},
            {"flags", ZALO_CXX_FLAGS}};
}

std::optional<uint64_t> memory_available_from(const std::string& meminfo,
                                              const std::optional<std::string>& cgroup_max,
                                              const std::optional<std::string>& cgroup_current) {
    std::optional<uint64_t> available;
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        uint64_t kib = 0;
        // The space in the format matches any run of blanks. 20971520 kB times 1024 is 20 GiB.
        if (std::sscanf(line.c_str(), "MemAvailable: %" SCNu64 " kB", &kib) == 1) {
            available = kib * 1024;
        }
    }
    uint64_t limit = 0;
    uint64_t current = 0;
    // "max" does not parse as a number, so a group without a limit leaves the system's figure as
    // it is.
    if (cgroup_max && cgroup_current && std::sscanf(cgroup_max->c_str(), "%" SCNu64, &limit) == 1 &&
        std::sscanf(cgroup_current->c_str(), "%" SCNu64, &current) == 1) {
        // Usage can stand above the limit, and the unsigned difference would wrap: 4294967296
        // against 5000000000 gives 0.
        uint64_t left = limit > current ? limit - current : 0;
        available = available ? std::min(*available, left) : left;
    }
    return available;
}

std::optional<uint64_t> memory_available() {
    std::optional<uint64_t> available =
        memory_available_from(file_text("/proc/meminfo").value_or(""), std::nullopt, std::nullopt);
    // The control group ("0::/path" in version 2) and each group above it may set a limit.
    std::string group = file_text("/proc/self/cgroup").value_or("");
    // Without the version 2 line first, no group limit is looked up and the system's figure stands
    // alone.
    if (group.rfind("0::", 0) != 0) {
        return available;
    }
    std::string path = group.substr(3, group.find('\n') - 3);
    for (;;) {
        std::string dir = "/sys/fs/cgroup" + (path == "/" ? "" : path);
        // The empty meminfo makes this the group's figure only; a level without these files or
        // without a limit gives nothing.
        std::optional<uint64_t> left = memory_available_from("", file_text(dir + "/memory.max"),
                                                             file_text(dir + "/memory.current"));
        if (left) {
            available = available ? std::min(*available, *left) : *left;
        }
        if (path.empty() || path == "/") {
            return available;
        }
        // Goes up one level: "/a/b", then "/a", then "", which is the root and the last one read.
        // This relies on the path starting with a slash.
        path = path.substr(0, path.find_last_of('/'));
    }
}
