// Test support: work done in a forked child, whose result is handed back through a pipe.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "process/process.h"

// Runs `body` in a forked child of this process, so that what it does to process-wide state
// (the pool's lists, the generator, the heap) stays there, and hands back the bytes it
// returned. Nothing unless the child ended with status 0 having written all of them; a child
// still running after `timeout` is killed.
inline std::optional<std::string> collected_from_child(
    const std::function<std::string()>& body,
    std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string result = body();
        size_t done = 0;
        while (done < result.size()) {
            ssize_t n = write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0) {
                _exit(1);
            }
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string collected;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        collected.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    std::optional<int> status = process_wait(pid, timeout);
    if (!status) {
        kill(pid, SIGKILL);
        process_wait(pid, std::chrono::minutes(1));
        return std::nullopt;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::nullopt;
    }
    return collected;
}

// The same for a plain struct that `body` returns.
template <class T>
std::optional<T> in_child(const std::function<T()>& body) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::optional<std::string> bytes = collected_from_child([&] {
        T result = body();
        return std::string(reinterpret_cast<const char*>(&result), sizeof result);
    });
    if (!bytes || bytes->size() != sizeof(T)) {
        return std::nullopt;
    }
    T result;
    std::memcpy(&result, bytes->data(), sizeof result);
    return result;
}
