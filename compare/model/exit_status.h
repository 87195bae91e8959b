// How zalo_compare and its workers end.
#pragma once

// The program's exit statuses. An interrupting signal (SIGINT, SIGTERM, SIGHUP) ends the
// program by that same signal once its runs are ended and its unwritten files removed.
enum ExitStatus {
    EXIT_ALL_DONE = 0,     // every run gave valid figures, and every output was written
    EXIT_ERROR = 1,        // an output could not be written, or nothing could be measured
    EXIT_USAGE = 2,        // the command line is wrong; nothing was measured
    EXIT_RUNS_FAILED = 3,  // written, but some runs failed or their figures are void
};

// A worker's exit statuses, which the parent reads as the run's outcome.
enum WorkerStatus {
    WORKER_DONE = 0,           // its figures are on its standard output
    WORKER_FAILED = 1,         // it could not measure or write its figures; it says why
    WORKER_USAGE = 2,          // its arguments are not a contender and a workload
    WORKER_OUT_OF_MEMORY = 3,  // its heap or its own tables ran out before it had figures:
                               // a void run, not a failed one
};
