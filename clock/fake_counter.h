// A counter that tests set by hand, linked in place of the platform's.
#pragma once

#include <cstdint>

extern int64_t fake_counter_frequency;  // what counter_frequency returns
extern int64_t fake_counter_now;        // what counter_read returns
extern int fake_counter_reads;          // calls of counter_read and counter_frequency
