#include "clock/cpu_time.h"

bool clock_phase_lost_time(int64_t wall_ns, int64_t cpu_ns) {
    if (wall_ns <= 0 || cpu_ns < 0 || cpu_ns >= wall_ns) {
        return false;
    }
    int64_t lost = wall_ns - cpu_ns;  // at most wall_ns, so that the product below cannot overflow
    return lost > PHASE_LOST_MIN_NS &&
           lost > wall_ns / 100 * PHASE_LOST_PERCENT + wall_ns % 100 * PHASE_LOST_PERCENT / 100;
}
