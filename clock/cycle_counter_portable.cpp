// Where there is no time-stamp counter: the monotonic counter is the only one.
#include "clock/cycle_counter.h"

bool cycle_counter_tsc_invariant(const char*& reason) {
    reason = "no time-stamp counter on this architecture";
    return false;
}
