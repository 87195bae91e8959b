// Where zalo_compare's workers run: the CPUs this process may use, the one chosen for them,
// and pinning to it (Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sys/result.h"

// Where the workers run. Every worker of a run runs on the same CPUs unless SYSTEM: one, or
// as many as a trace replayed on threads has threads at once.
enum class CpuPlacement {
    LEAST_BUSY,  // the CPUs, of those this process may use, that are least busy at the start
    GIVEN,       // the CPUs given with --cpu
    SYSTEM,      // wherever the system places each one (--cpu none)
};

// The CPUs this process may run on (sched_getaffinity), in ascending order; empty if the
// system cannot say.
std::vector<int> cpus_allowed();

// The CPU numbers as a list of ranges: "0-3,8,10-11"; "" for none.
std::string cpu_list_text(const std::vector<int>& cpus);

// The CPUs a list of numbers and ranges names ("3", "2,5", "0-3,8"), ascending, each once. A
// failure saying what is wrong when the text is no such list, or names a CPU not in
// `allowed` (every CPU, when `allowed` is empty: the system cannot say which it may use).
Result<std::vector<int>> cpu_list_from_text(const std::string& text,
                                            const std::vector<int>& allowed);

// Busy time per CPU from the text of /proc/stat: for each "cpuN" line, user + nice + system +
// irq + softirq + steal, in the kernel's clock ticks. Idle and I/O wait are not busy. Lines
// that are not a numbered CPU's, or that do not parse, are left out.
std::map<int, uint64_t> cpu_busy_ticks(const std::string& proc_stat);

// The default CPU for the workers: of `allowed`, the one that was busy least between the two
// samples of cpu_busy_ticks, since a CPU that other work keeps busy takes the workers' time
// away from them; ties go to the highest number. CPU 0 only when it is the only one allowed:
// it takes the interrupts and the kernel's work that are not spread over the others. A CPU
// missing from either sample counts as fully busy. -1 when `allowed` is empty.
int least_busy_cpu(const std::vector<int>& allowed, const std::map<int, uint64_t>& before,
                   const std::map<int, uint64_t>& after);
// The `count` least busy of `allowed` by the same rule (CPU 0 last), ascending; all of them
// when there are no more.
std::vector<int> least_busy_cpus(const std::vector<int>& allowed,
                                 const std::map<int, uint64_t>& before,
                                 const std::map<int, uint64_t>& after, size_t count);

// least_busy_cpu over two readings of /proc/stat `interval` apart. Without /proc/stat every
// CPU counts as equally busy: the highest one allowed, other than 0.
int choose_least_busy_cpu(const std::vector<int>& allowed, std::chrono::milliseconds interval);

// Confines this process, and every process it starts from then on, to `cpu` (to `cpus`).
// False, with errno set, when the system refuses.
bool pin_to_cpu(int cpu);
bool pin_to_cpus(const std::vector<int>& cpus);

// The CPU this thread runs on now, or -1.
int current_cpu();

// Where the workers run: one CPU, several, or wherever the system places them.
struct Placement {
    std::optional<int> cpu;  // the one CPU, when there is one
    std::vector<int> cpus;   // every CPU they run on; empty: the system's choice
    const char* how;         // for the JSON: "least busy at the start", "given", "system"
    std::string allowed;     // the CPUs this process may use, "0-14"
    // What to tell the user: a warning, if any ("cannot tell which CPUs this process may use:
    // ..."), and where the workers run ("workers run on CPU 9, the least busy of 0-14 at the
    // start").
    std::string warning;
    std::string notice;
};

// Chooses the workers' CPUs as `placement` says (`given` with CpuPlacement::GIVEN; else the
// `count` least busy) among `allowed`, and confines this process to them, so that every
// worker it starts runs there. A failure (status 1) saying why if it cannot be pinned.
Result<Placement> place_workers(CpuPlacement placement, const std::vector<int>& given,
                                const std::vector<int>& allowed, size_t count = 1);
