#include "compare/system/cpu.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

std::vector<int> cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return cpus;
    }
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(static_cast<int>(cpu));
        }
    }
    return cpus;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
    std::string text;
    for (size_t i = 0; i < cpus.size();) {
        size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(cpus[i]);
        if (last > i) {
            text += '-';
            text += std::to_string(cpus[last]);
        }
        i = last + 1;
    }
    return text;
}

std::map<int, uint64_t> cpu_busy_ticks(const std::string& proc_stat) {
    std::map<int, uint64_t> busy;
    std::istringstream lines(proc_stat);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;  // the "cpu" line sums every CPU
        }
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        uint64_t steal = 0;
        if (fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) {
            busy[cpu] = user + nice + system + irq + softirq + steal;
        }
    }
    return busy;
}

int least_busy_cpu(const std::vector<int>& allowed, const std::map<int, uint64_t>& before,
                   const std::map<int, uint64_t>& after) {
    int best = -1;
    uint64_t best_busy = UINT64_MAX;
    for (int cpu : allowed) {
        if (cpu == 0 && allowed.size() > 1) {
            continue;
        }
        auto then = before.find(cpu);
        auto now = after.find(cpu);
        uint64_t busy = then != before.end() && now != after.end() && now->second >= then->second
                            ? now->second - then->second
                            : UINT64_MAX;
        if (best < 0 || busy <= best_busy) {
            best = cpu;
            best_busy = busy;
        }
    }
    return best;
}

namespace {

std::string proc_stat_text() {
    std::ifstream in("/proc/stat");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int choose_least_busy_cpu(const std::vector<int>& allowed, std::chrono::milliseconds interval) {
    std::map<int, uint64_t> before = cpu_busy_ticks(proc_stat_text());
    std::this_thread::sleep_for(interval);
    return least_busy_cpu(allowed, before, cpu_busy_ticks(proc_stat_text()));
}

bool pin_to_cpu(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        errno = EINVAL;
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

int current_cpu() {
    return sched_getcpu();
}

namespace {

// How long the CPUs' busy time is watched to find the least busy one.
constexpr std::chrono::milliseconds CPU_SAMPLE_INTERVAL{250};

}  // namespace

Result<Placement> place_workers(CpuPlacement placement, int given_cpu,
                                const std::vector<int>& allowed) {
    Placement p = {std::nullopt, "system", cpu_list_text(allowed), "", ""};
    if (placement == CpuPlacement::GIVEN) {
        p.cpu = given_cpu;
        p.how = "given";
    } else if (placement == CpuPlacement::LEAST_BUSY && allowed.empty()) {
        p.warning =
            "cannot tell which CPUs this process may use: the workers run wherever the system "
            "places them";
    } else if (placement == CpuPlacement::LEAST_BUSY) {
        p.cpu = choose_least_busy_cpu(allowed, CPU_SAMPLE_INTERVAL);
        p.how = "least busy at the start";
    }
    if (!p.cpu) {
        p.notice = "workers run wherever the system places them";
        return p;
    }
    if (!pin_to_cpu(*p.cpu)) {
        return fail("cannot run on CPU " + std::to_string(*p.cpu) + ": " + std::strerror(errno) +
                    " (--cpu none leaves the placement to the system)");
    }
    p.notice =
        "workers run on CPU " + std::to_string(*p.cpu) +
        (placement == CpuPlacement::GIVEN ? ""
                                          : ", the least busy of " + p.allowed + " at the start");
    return p;
}
