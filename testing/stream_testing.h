// Test support: a child's standard output and standard error kept apart, the input a
// terminal still holds for its next reader, and a fresh terminal's settings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Reads `fd` to its end (all writers closed).
inline std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Reads `fd` until `lines` newlines have come, its end, or `timeout`; what was read.
inline std::string read_lines(int fd, int lines,
                              std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    char byte = 0;
    while (lines > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
            break;
        }
        ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text += byte;
        lines -= byte == '\n';
    }
    return text;
}

struct StreamsRun {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status = -1;  // wait status
};

// Runs the program at `path` in a new session, so it has no controlling terminal, with
// standard input from /dev/null and its two output streams collected apart. `extra_env`
// entries ("NAME=value") are added to the environment; `in_child` runs in the child just
// before the program starts (to set a resource limit, say).
inline StreamsRun run_with_streams(const std::string& path,
                                   const std::vector<std::string>& extra_env = {},
                                   const std::function<void()>& in_child = {}) {
    StreamsRun run;
    int out[2], err[2];
    if (pipe(out) != 0) {
        return run;
    }
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
            _exit(126);
        }
        for (int fd : {null_fd, out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        for (const std::string& entry : extra_env) {
            size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        if (in_child) {
            in_child();
        }
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }
    // Both at once, so that neither pipe fills while the other is read.
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (poll(streams, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    waitpid(pid, &run.status, 0);
    return run;
}

// The input that the terminal whose slave side is `slave` holds for its next reader, read
// without waiting; the terminal's settings are left as they were. In line mode, a partial
// line is not readable yet, so this reads in non-canonical mode.
inline std::string pending_input(int slave) {
    termios settings{};
    if (tcgetattr(slave, &settings) != 0) {
        return "(no terminal)";
    }
    termios raw = settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &raw);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(slave, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    tcsetattr(slave, TCSANOW, &settings);
    return text;
}

// The settings a fresh pseudo-terminal starts with, as PtyChild's has them before its child
// changes anything: a reference that no race with the child can spoil.
inline termios fresh_terminal_settings() {
    termios settings{};
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &settings);
        close(master);
        close(slave);
    }
    return settings;
}
