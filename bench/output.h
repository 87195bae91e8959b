// The report's writes, each one checked.
#pragma once

// The exit status of a run whose report could not be written.
inline constexpr int WRITE_FAILED_STATUS = 1;

// Writes `text` to standard output. When the write fails (a full disk, a reader that went
// away while SIGPIPE is ignored), the program ends at once: one line on standard error
// names the cause, and the exit status is WRITE_FAILED_STATUS. A reader that goes away
// while SIGPIPE has its default action ends the program by that signal, as for any filter.
// Buffered: a failure shows at the write that reaches the system, at the latest at
// report_flush.
void report_text(const char* text);

// Hands everything written so far to the system, with the same failure handling.
void report_flush();

// Writes `line` (newline included) to standard error. When even that fails, the program
// ends at once with WRITE_FAILED_STATUS, so that a notice which could not be shown never
// leaves the report looking valid.
void report_notice(const char* line);
