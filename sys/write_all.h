// Writing all of a buffer to a file descriptor. No allocation and nothing but write(2) or
// writev(2), so that a signal handler or a preloaded library inside the heap it measures (the
// recorder, built without the C++ runtime) may call it.
#pragma once

#include <sys/uio.h>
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

// The same for the `count` pieces at `pieces`, gathered by writev: a block and its header go
// out in one call where the file takes them whole. A piece that a write ends inside of is
// changed to hold what is left of it; empty pieces are passed over, and nothing to write is
// done at once.
inline bool sys_writev_all(int fd, iovec* pieces, int count, bool (*go_on)() = nullptr) {
    for (;;) {
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        if (count == 0) {
            return true;
        }
        ssize_t wrote = ::writev(fd, pieces, count);
        if (wrote < 0) {
            if (errno == EINTR && (go_on == nullptr || go_on())) {
                continue;
            }
            return false;
        }
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        auto left = static_cast<size_t>(wrote);
        while (count > 0 && left > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (left > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}
