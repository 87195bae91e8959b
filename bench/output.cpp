#include "bench/output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Ends the program after a failed write to standard output. Nothing is flushed on the way
// out: the buffer's rest would only fail again.
[[noreturn]] static void write_failed(int error) {
    char line[160];
    std::snprintf(line, sizeof line, "zalo_bench: cannot write the report: %s\n",
                  std::strerror(error != 0 ? error : EIO));
    std::fputs(line, stderr);
    std::_Exit(WRITE_FAILED_STATUS);
}

void report_text(const char* text) {
    if (std::fputs(text, stdout) == EOF) [[unlikely]] {
        write_failed(errno);
    }
}

void report_flush() {
    if (std::fflush(stdout) == EOF) [[unlikely]] {
        write_failed(errno);
    }
}

void report_notice(const char* line) {
    if (std::fputs(line, stderr) == EOF || std::fflush(stderr) == EOF) [[unlikely]] {
        std::_Exit(WRITE_FAILED_STATUS);
    }
}
