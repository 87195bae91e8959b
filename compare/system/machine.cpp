#include "compare/system/machine.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "process/process.h"

namespace {

std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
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
