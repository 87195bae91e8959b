// Test support: child processes with and without a terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "testing/program_setup.h"

// Waits up to `timeout` for the child to end; its wait status, or -1 if it still runs.
inline int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    return process_wait(pid, timeout).value_or(-1);
}

struct ProgramRun {
    std::string output;  // everything written to standard output
    int status;          // wait status
};

// Runs a program in a new session, so it has no controlling terminal, with standard input
// from /dev/null and standard output collected (standard error too, if `with_stderr`).
// `extra_env` entries ("NAME=value") are added to this process's environment.
inline ProgramRun run_program(const std::vector<std::string>& command,
                              const std::vector<std::string>& extra_env = {},
                              bool with_stderr = false) {
    ProcessSetup setup;
    setup.argv = command;
    setup.executable = command.empty() ? std::string() : command[0];
    setup.environment = environment_with(extra_env);
    setup.errors = with_stderr ? ProcessSetup::Errors::MERGE : ProcessSetup::Errors::INHERIT;
    setup.new_session = true;
    ProcessResult result = process_run(setup);
    return {result.output, result.start_error == 0 ? result.status : -1};
}

inline ProgramRun run_without_terminal(const std::string& path,
                                       const std::vector<std::string>& extra_env = {}) {
    return run_program({path}, extra_env);
}

// A child process whose controlling terminal is a fresh pseudo-terminal. The parent holds
// the master side, and the slave side too, to read the terminal's settings. Every wait on the
// child ends as soon as it has ended: the terminal stays open, so its end shows nowhere else.
struct PtyChild {
    // How long one look at the terminal lasts before the child's state is asked again.
    static constexpr std::chrono::milliseconds POLL_SLICE{20};

    pid_t pid = -1;
    int master = -1;
    int slave = -1;
    std::string output;  // what the child wrote to the terminal so far

    // Starts `body` in the child; the child exits with its result.
    explicit PtyChild(const std::function<int()>& body) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(master);
            if (login_tty(dup(slave)) != 0) {
                _exit(120);
            }
            _exit(body());
        }
    }

    ~PtyChild() {
        if (pid > 0 && wait_child(pid, std::chrono::milliseconds(0)) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) {
            close(master);
        }
        if (slave >= 0) {
            close(slave);
        }
    }

    // Reads the terminal's output until it holds `text`; false after `timeout`, or as soon as
    // the child has ended without writing it.
    bool read_until(const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            // Whether it had ended is asked before the last look at the terminal, so that what
            // it wrote just before it ended is still read.
            bool ended = process_ended(pid);
            pollfd ready{master, POLLIN, 0};
            int polled =
                poll(&ready, 1, ended ? 0 : static_cast<int>(std::min(left, POLL_SLICE).count()));
            if (polled <= 0) {
                if (ended) {
                    return false;
                }
                continue;
            }
            char buffer[4096];
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            output.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    // Waits until the terminal's settings satisfy `condition`; false after `timeout`, or as
    // soon as the child has ended with the settings otherwise.
    bool settings_become(const std::function<bool(const termios&)>& condition,
                         std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            bool ended = process_ended(pid);
            termios now{};
            if (tcgetattr(slave, &now) == 0 && condition(now)) {
                return true;
            }
            if (ended) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void type(const std::string& keys) const {
        ssize_t written = write(master, keys.data(), keys.size());
        (void)written;
    }

    termios settings() const {
        termios now{};
        tcgetattr(slave, &now);
        return now;
    }
};

inline bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

inline bool in_key_wait(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO)) == 0;
}
