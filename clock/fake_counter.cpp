/*
 * Returns whatever values a test has stored, and counts both kinds of call in one total.
 */
#include "clock/fake_counter.h"

#include "clock/counter.h"

int64_t fake_counter_frequency;
int64_t fake_counter_now;
int fake_counter_reads;

int64_t counter_frequency() {
    ++fake_counter_reads;
    return fake_counter_frequency;
}

int64_t counter_read() {
    ++fake_counter_reads;
    return fake_counter_now;
}
