// The process runner over posix_spawn, poll and waitid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "process/process.h"

extern char** environ;

namespace {

// Children started by Process and not yet reaped, for the interruption handler to kill.
// A slot is cleared only once its child has ended and before it is reaped, so the handler
// never signals a pid that could have been reused.
constexpr int CHILD_SLOTS = 16;
std::atomic<pid_t> running_children[CHILD_SLOTS];
volatile sig_atomic_t caught_signal;  // the interrupting signal, or 0

void on_interruption(int signal_number) {
    int saved = errno;
    caught_signal = signal_number;
    for (std::atomic<pid_t>& child : running_children) {
        pid_t pid = child.load();
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
    }
    errno = saved;
}

void remember_child(pid_t pid) {
    for (std::atomic<pid_t>& child : running_children) {
        pid_t empty = 0;
        if (child.compare_exchange_strong(empty, pid)) {
            break;
        }
    }
    if (caught_signal != 0) {
        kill(pid, SIGKILL);  // the signal came before the child could be remembered
    }
}

void forget_child(pid_t pid) {
    for (std::atomic<pid_t>& child : running_children) {
        pid_t expected = pid;
        child.compare_exchange_strong(expected, 0);
    }
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

// Waits for `pid` to end without reaping it; false if `deadline` passes first (no deadline
// when it is the maximum).
bool wait_for_end(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    bool unlimited = deadline == std::chrono::steady_clock::time_point::max();
    for (;;) {
        siginfo_t info{};
        int options = WEXITED | WNOWAIT | (unlimited ? 0 : WNOHANG);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
            if (info.si_pid == pid) {
                return true;
            }
        } else if (errno != EINTR) {
            return true;  // not our child any more: nothing left to wait for
        }
        if (!unlimited) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

int reap(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Writes to a child's standard input without this process dying of SIGPIPE if the child
// stops reading: SIGPIPE is held back for the write, and one it raised is discarded.
ssize_t write_to_child(int fd, const char* data, size_t size) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EPIPE) {
        timespec no_wait{};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
        errno = EPIPE;
    }
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return wrote;
}

}  // namespace

bool ProcessResult::succeeded() const {
    return start_error == 0 && !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string process_describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        int signal_number = WTERMSIG(status);
        const char* name = strsignal(signal_number);
        return "killed by signal " + std::to_string(signal_number) +
               (name != nullptr ? std::string(" (") + name + ")" : std::string());
    }
    return "wait status " + std::to_string(status);
}

std::string process_describe(const ProcessResult& result) {
    if (result.start_error != 0) {
        return std::string("could not start: ") + std::strerror(result.start_error);
    }
    if (result.timed_out) {
        return "timed out and was killed";
    }
    return process_describe_status(result.status);
}

Process::Process(const ProcessSetup& setup)
    : setup_(setup), started_(std::chrono::steady_clock::now()) {
    if (setup_.argv.empty()) {
        start_error_ = EINVAL;
        return;
    }
    if (caught_signal != 0) {
        start_error_ = EINTR;
        return;
    }
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    bool capture_errors = setup_.errors == ProcessSetup::Errors::CAPTURE;
    if ((setup_.input && pipe2(input, O_CLOEXEC) != 0) || pipe2(output, O_CLOEXEC) != 0 ||
        (capture_errors && pipe2(errors, O_CLOEXEC) != 0)) {
        start_error_ = errno;
        for (int* pair : {input, output, errors}) {
            close_fd(pair[0]);
            close_fd(pair[1]);
        }
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup_.input) {
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    if (capture_errors) {
        posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    } else if (setup_.errors == ProcessSetup::Errors::MERGE) {
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    }
    if (!setup_.directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, setup_.directory.c_str());
    }
    // The child starts with no signal blocked and every signal at its default action, so
    // that signals this process ignores or catches do not carry over.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (setup_.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> arg_strings = setup_.argv;
    std::vector<char*> args = pointers(arg_strings);
    std::vector<std::string> env_strings;
    std::vector<char*> env;
    if (setup_.environment) {
        env_strings = *setup_.environment;
        env = pointers(env_strings);
    }
    char* const* envp = setup_.environment ? env.data() : environ;
    int spawned = 0;
    if (!setup_.executable.empty()) {
        spawned =
            posix_spawn(&pid_, setup_.executable.c_str(), &actions, &attributes, args.data(), envp);
    } else {
        spawned =
            posix_spawnp(&pid_, setup_.argv[0].c_str(), &actions, &attributes, args.data(), envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close_fd(input[0]);
    close_fd(output[1]);
    close_fd(errors[1]);
    input_fd_ = input[1];
    if (input_fd_ >= 0) {
        // Written only as far as the pipe takes, so that a child busy writing its own
        // output while we wait to write never deadlocks with us.
        fcntl(input_fd_, F_SETFL, fcntl(input_fd_, F_GETFL) | O_NONBLOCK);
    }
    output_fd_ = output[0];
    errors_fd_ = errors[0];
    if (spawned != 0) {
        start_error_ = spawned;
        pid_ = -1;
        close_fd(input_fd_);
        close_fd(output_fd_);
        close_fd(errors_fd_);
        return;
    }
    remember_child(pid_);
}

Process::~Process() {
    close_fd(input_fd_);
    close_fd(output_fd_);
    close_fd(errors_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_for_end(pid_, std::chrono::steady_clock::time_point::max());
        forget_child(pid_);
        reap(pid_);
    }
}

ProcessResult Process::finish() {
    ProcessResult result;
    result.start_error = start_error_;
    if (pid_ <= 0) {
        if (result.start_error == 0) {
            result.start_error = ECHILD;  // finished already
        }
        return result;
    }
    auto deadline = setup_.timeout.count() > 0 ? started_ + setup_.timeout
                                              : std::chrono::steady_clock::time_point::max();
    const std::string& input = setup_.input ? *setup_.input : std::string();
    size_t input_done = 0;
    if (input_fd_ >= 0 && input.empty()) {
        close_fd(input_fd_);
    }
    while (output_fd_ >= 0 || errors_fd_ >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : {output_fd_, errors_fd_}) {
            if (fd >= 0) {
                fds[count++] = {fd, POLLIN, 0};
            }
        }
        if (input_fd_ >= 0) {
            fds[count++] = {input_fd_, POLLOUT, 0};
        }
        int wait_ms = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
        }
        int ready = poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill(pid_, SIGKILL);
            break;
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == input_fd_) {
                ssize_t wrote =
                    write_to_child(input_fd_, input.data() + input_done, input.size() - input_done);
                if (wrote > 0) {
                    input_done += static_cast<size_t>(wrote);
                }
                if ((wrote < 0 && errno != EINTR && errno != EAGAIN) ||
                    input_done == input.size()) {
                    close_fd(input_fd_);  // all written, or the child stopped reading
                }
                continue;
            }
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::string& into = fds[i].fd == output_fd_ ? result.output : result.errors;
                into.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close_fd(fds[i].fd == output_fd_ ? output_fd_ : errors_fd_);
            }
        }
    }
    close_fd(input_fd_);
    close_fd(output_fd_);
    close_fd(errors_fd_);
    if (!result.timed_out && !wait_for_end(pid_, deadline)) {
        result.timed_out = true;
        kill(pid_, SIGKILL);
    }
    if (result.timed_out) {
        wait_for_end(pid_, std::chrono::steady_clock::time_point::max());
    }
    forget_child(pid_);
    result.status = reap(pid_);
    pid_ = -1;
    return result;
}

ProcessResult process_run(const ProcessSetup& setup) {
    Process child(setup);
    return child.finish();
}

std::optional<int> process_wait(pid_t pid, std::chrono::milliseconds timeout) {
    if (!wait_for_end(pid, std::chrono::steady_clock::now() + timeout)) {
        return std::nullopt;
    }
    return reap(pid);
}

void process_catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = on_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns, and the caller sees the flag
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

int process_interruption() {
    return caught_signal;
}

void process_end_by_interruption() {
    int signal_number = caught_signal != 0 ? caught_signal : SIGTERM;
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}
