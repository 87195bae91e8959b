// Where zalo_compare's workers run: the CPUs this process may use, the one chosen for them,
// and pinning to it (Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The CPUs this process may run on (sched_getaffinity), in ascending order; empty if the
// system cannot say.
std::vector<int> cpus_allowed();

// The CPU numbers as a list of ranges: "0-3,8,10-11"; "" for none.
std::string cpu_list_text(const std::vector<int>& cpus);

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

// least_busy_cpu over two readings of /proc/stat `interval` apart. Without /proc/stat every
// CPU counts as equally busy: the highest one allowed, other than 0.
int choose_least_busy_cpu(const std::vector<int>& allowed, std::chrono::milliseconds interval);

// Confines this process, and every process it starts from then on, to `cpu`. False, with
// errno set, when the system refuses.
bool pin_to_cpu(int cpu);

// The CPU this thread runs on now, or -1.
int current_cpu();
