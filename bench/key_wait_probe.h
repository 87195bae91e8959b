// key_wait_probe's exit codes, which report its checks to key_wait_win_test, and its prompt.
#pragma once

// The prompt the probe passes to the wait. Its standard output is a pipe, not the console,
// so the wait must show it on the console.
inline constexpr char PROBE_PROMPT[] = "press a key to go on\n";

enum KeyWaitProbeResult : int {
    WAIT_OK = 0,            // the wait ended, and left the console as the checks expect
    SETTINGS_CHANGED = 3,   // the console's mode after the wait differs from before it
    INPUT_LEFT_BEHIND = 4,  // the first key after the wait was not the one typed after it
    NO_TYPEAHEAD = 5,       // the keys typed before the wait never reached the console
    BAD_USE = 6,            // not one of the probe's arguments
    CANNOT_SEND = 7,        // the system cannot send the control event asked for
    WAIT_MODE_WRONG = 8,    // during the wait, line input, echo or Ctrl+C as a signal was on
};
