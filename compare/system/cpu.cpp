/*
 * Picks the CPUs for the workers and confines the calling process to them. place_workers() ties
 * the parts together: it takes the given CPUs, or samples /proc/stat twice and ranks the allowed
 * CPUs by the growth of their busy ticks, then pins and words the notice. Parsing, ranking and
 * formatting work on plain values, apart from the functions that read or change the system. CPU
 * lists are kept ascending, which both the range text and the tie rule depend on.
 */
#include "compare/system/cpu.h"

#include <sched.h>

#include <algorithm>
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
    // A failure gives an empty list, which place_workers() takes as "unknown" and answers with a
    // warning.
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
    // No step in the header, as i jumps past each whole range: for {0,1,2,3,8} the first pass
    // writes "0-3" and moves i to 4, the second adds ",8".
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
        // The length is tested before line[3] is read. The digit test also drops names such as
        // "cpufreq".
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;  // the "cpu" line sums every CPU
        }
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        uint64_t steal = 0;
        // All eight counters must parse or the line is left out; columns after steal are not read.
        // idle and iowait are read only to reach the ones behind them.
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
        // Skipped only while there is another choice, so 0 is still returned when it stands alone.
        if (cpu == 0 && allowed.size() > 1) {
            continue;
        }
        auto then = before.find(cpu);
        auto now = after.find(cpu);
        // The comparison keeps a counter that went back from wrapping in the unsigned subtraction;
        // such a CPU gets the worst value, like one missing from a sample.
        uint64_t busy = then != before.end() && now != after.end() && now->second >= then->second
                            ? now->second - then->second
                            : UINT64_MAX;
        // With <= a later CPU wins a tie, which is the highest number as long as `allowed` is
        // ascending. With no samples all are equal at UINT64_MAX, and the last one wins.
        if (best < 0 || busy <= best_busy) {
            best = cpu;
            best_busy = busy;
        }
    }
    return best;
}

std::vector<int> least_busy_cpus(const std::vector<int>& allowed,
                                 const std::map<int, uint64_t>& before,
                                 const std::map<int, uint64_t>& after, size_t count) {
    // Each pick is removed from this copy. CPU 0 becomes eligible only when it is the last one
    // left, so {0,1,2} with a count of 3 yields 0 in the third round.
    std::vector<int> left = allowed;
    std::vector<int> chosen;
    while (chosen.size() < count && !left.empty()) {
        int best = least_busy_cpu(left, before, after);
        chosen.push_back(best);
        left.erase(std::find(left.begin(), left.end(), best));
    }
    // Picks come in order of load; cpu_list_text() needs them ascending to form ranges.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

Result<std::vector<int>> cpu_list_from_text(const std::string& text,
                                            const std::vector<int>& allowed) {
    auto not_a_list = [&] {
        return fail("'" + text + "' is neither a CPU number, a list of them, nor 'none'");
    };
    std::vector<int> cpus;
    size_t at = 0;
    // A number's digits, its value saturated: a number too large is no allowed CPU.
    auto number = [&](uint64_t& n, std::string& digits) {
        size_t start = at;
        n = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Growth stops once n exceeds UINT32_MAX, so n is at most UINT32_MAX × 10 + 9, which
            // fits 64 bits however many digits follow.
            n = n > UINT32_MAX ? n : n * 10 + static_cast<uint64_t>(text[at] - '0');
            ++at;
        }
        digits = text.substr(start, at - start);
        return at > start;
    };
    do {
        uint64_t first = 0, last = 0;
        std::string first_digits, last_digits;
        // Empty text, a leading comma and "1,,2" all fail here, having no digit where a number
        // must start.
        if (!number(first, first_digits)) {
            return not_a_list();
        }
        last = first;
        last_digits = first_digits;
        if (at < text.size() && text[at] == '-') {
            ++at;
            // "5-3" is refused, while "3-3" is a range of one.
            if (!number(last, last_digits) || last < first) {
                return not_a_list();
            }
        }
        // Only a comma with something after it may follow an item, so "3x" and "3," are refused.
        if (at < text.size() && (text[at] != ',' || at + 1 == text.size())) {
            return not_a_list();
        }
        // Steps over the comma or, after the last item, past the end, which stops the loop.
        ++at;
        // A huge range such as "0-4000000000" costs little: the loop returns at the first CPU that
        // is not allowed.
        for (uint64_t cpu = first; cpu <= last; ++cpu) {
            if (std::find(allowed.begin(), allowed.end(), static_cast<int64_t>(cpu)) ==
                allowed.end()) {
                // The ends are quoted as typed, because a saturated value no longer matches its
                // digits.
                return fail((cpu == first  ? first_digits
                             : cpu == last ? last_digits
                                           : std::to_string(cpu)) +
                            " is not one of the CPUs this process may use (" +
                            (allowed.empty() ? "unknown" : cpu_list_text(allowed)) + ")");
            }
            cpus.push_back(static_cast<int>(cpu));
        }
    } while (at < text.size());
    // Items may overlap or come in any order: "2,0-3" gives 0, 1, 2, 3.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

namespace {

std::string proc_stat_text() {
    std::ifstream in("/proc/stat");
    std::stringstream text;
    // When the file cannot be opened the text stays empty, and so do the tick maps made from it.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int choose_least_busy_cpu(const std::vector<int>& allowed, std::chrono::milliseconds interval) {
    // The counters are running totals, so only the difference across the sleep tells the present
    // load.
    std::map<int, uint64_t> before = cpu_busy_ticks(proc_stat_text());
    std::this_thread::sleep_for(interval);
    return least_busy_cpu(allowed, before, cpu_busy_ticks(proc_stat_text()));
}

bool pin_to_cpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        // Checked for the whole list before the system call, so one bad number leaves the affinity
        // as it was. errno is set by hand because place_workers() reports it.
        if (cpu < 0 || cpu >= CPU_SETSIZE) {
            errno = EINVAL;
            return false;
        }
        CPU_SET(static_cast<size_t>(cpu), &set);
    }
    // Pid 0 is the calling thread; threads and processes it creates afterwards inherit the mask.
    return sched_setaffinity(0, sizeof set, &set) == 0;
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

Result<Placement> place_workers(CpuPlacement placement, const std::vector<int>& given,
                                const std::vector<int>& allowed, size_t count) {
    // Starts as the SYSTEM result, which is why that placement has no branch below.
    Placement p = {std::nullopt, {}, "system", cpu_list_text(allowed), "", ""};
    if (placement == CpuPlacement::GIVEN) {
        p.cpus = given;
        p.how = "given";
    } else if (placement == CpuPlacement::LEAST_BUSY && allowed.empty()) {
        p.warning =
            "cannot tell which CPUs this process may use: the workers run wherever the system "
            "places them";
    } else if (placement == CpuPlacement::LEAST_BUSY && count <= 1) {
        p.cpus = {choose_least_busy_cpu(allowed, CPU_SAMPLE_INTERVAL)};
        p.how = "least busy at the start";
    } else if (placement == CpuPlacement::LEAST_BUSY) {
        std::map<int, uint64_t> before = cpu_busy_ticks(proc_stat_text());
        std::this_thread::sleep_for(CPU_SAMPLE_INTERVAL);
        p.cpus = least_busy_cpus(allowed, before, cpu_busy_ticks(proc_stat_text()), count);
        p.how = "least busy at the start";
    }
    // Reached by SYSTEM, by unknown allowed CPUs and by an empty `given`: all return before
    // anything is pinned.
    if (p.cpus.empty()) {
        p.notice = "workers run wherever the system places them";
        return p;
    }
    if (p.cpus.size() == 1) {
        p.cpu = p.cpus[0];
    }
    std::string list = cpu_list_text(p.cpus);
    if (!pin_to_cpus(p.cpus)) {
        return fail("cannot run on CPU " + list + ": " + std::strerror(errno) +
                    " (--cpu none leaves the placement to the system)");
    }
    p.notice = std::string("workers run on CPU") + (p.cpus.size() > 1 ? "s " : " ") + list +
               (placement == CpuPlacement::GIVEN
                    ? ""
                    : std::string(", the least busy of ") + p.allowed + " at the start");
    return p;
}
