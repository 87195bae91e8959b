// Writing all of a buffer to a file descriptor. No allocation and nothing but write(2), so
// that a signal handler or a preloaded library inside the heap it measures may call it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all `length` bytes at `data` to `fd`, going on after partial writes and after a
// signal that interrupted a write (EINTR) for as long as `go_on`, if given, says so. False,
// with errno set, when a write fails, writes nothing (EIO) or is interrupted once `go_on`
// says to stop (EINTR).
inline bool sys_write_all(int fd, const void* data, size_t length, bool (*go_on)() = nullptr) {
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t wrote = ::write(fd, at, length);
        if (wrote < 0) {
            if (errno == EINTR && (go_on == nullptr || go_on())) {
                continue;  // a signal that does not end the program
            }
            return false;
        }
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        at += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}
