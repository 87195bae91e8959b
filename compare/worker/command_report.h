// The command runner's report read back (command_runner.h states it): one line per command it
// ran, as the figures of a test.
#pragma once

#include <string>
#include <vector>

#include "compare/results/figures.h"
#include "sys/result.h"

// One line of the report.
struct RunnerLine {
    std::string test;  // RUNNER_RUN_TEST or RUNNER_START_UP_TEST
    int start_error = 0;
    bool ended = false;      // the command's own process ended and was reaped
    bool timed_out = false;  // the time limit killed the command or what it left
    TestFigures figures;     // one round: round_ns is the wall time; `command` is set
};

// The lines of `text`, in order; a failure naming what is wrong when a line is not the test's
// name and every key of RUNNER_KEYS in order, each with a value of its kind (decimal, or
// hexadecimal bytes for the "_hex" keys).
Result<std::vector<RunnerLine>> runner_report_read(const std::string& text);
