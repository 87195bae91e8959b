// Whether x86's time-stamp counter is invariant: CPUID's advanced power management leaf.
#include <cpuid.h>

#include "clock/cycle_counter.h"

// Sets `reason` on every path, success too, to a string literal that the caller may keep without
// freeing.
bool cycle_counter_tsc_invariant(const char*& reason) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // EAX of leaf 0x80000000 is the highest extended leaf, so it must reach 0x80000007 before that
    // is read.
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) {
        reason = "the CPU has no CPUID leaf 0x80000007, so its TSC is not known to be invariant";
        return false;
    }
    __get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx);
    if ((edx & (1u << 8)) == 0) {
        reason = "CPUID 0x80000007 EDX bit 8 is clear: the TSC is not invariant";
        return false;
    }
    reason = "invariant TSC (CPUID 0x80000007 EDX bit 8)";
    return true;
}
