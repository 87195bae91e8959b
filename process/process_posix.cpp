// The process runner over vfork, poll and waitid. Linux: a child dies with its parent
// through PR_SET_PDEATHSIG.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "process/process.h"
#include "sys/signals.h"

#ifdef ZALO_VALGRIND
#include <valgrind/valgrind.h>
#endif

extern char** environ;

namespace {

// Children started by Process and not yet reaped, for the interruption handler to kill. The
// slots lie in blocks chained from first_block: a block is added when every slot is taken and
// is never freed, so the handler may walk the chain at any moment, and the table has no limit.
// A slot is cleared only once its child has ended and before it is reaped, so the handler
// never signals a pid that could have been reused.
constexpr int CHILDREN_PER_BLOCK = 16;
struct ChildBlock {
    std::atomic<pid_t> pids[CHILDREN_PER_BLOCK];
    std::atomic<ChildBlock*> next;
};
static_assert(std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<ChildBlock*>::is_always_lock_free,
              "the interruption handler reads the table");
ChildBlock first_block;
// The interrupting signal, or 0. Atomic, and read after a child is remembered, so that the
// handler, on whatever thread it runs, either sees the child or is seen by its starter.
std::atomic<int> caught_signal;

void on_interruption(int signal_number) {
    int saved = errno;
    caught_signal.store(signal_number);
    for (ChildBlock* block = &first_block; block != nullptr; block = block->next.load()) {
        for (std::atomic<pid_t>& child : block->pids) {
            pid_t pid = child.load();
            if (pid > 0) {
                kill(pid, SIGKILL);
            }
        }
    }
    errno = saved;
}

// Puts `pid` in a free slot, adding a block when there is none. False only when no memory is
// left for a block.
bool remember_child(pid_t pid) {
    for (ChildBlock* block = &first_block;;) {
        for (std::atomic<pid_t>& child : block->pids) {
            pid_t empty = 0;
            if (child.compare_exchange_strong(empty, pid)) {
                return true;
            }
        }
        ChildBlock* next = block->next.load();
        if (next == nullptr) {
            auto* added = new (std::nothrow) ChildBlock{};
            if (added == nullptr) {
                return false;
            }
            if (block->next.compare_exchange_strong(next, added)) {
                next = added;
            } else {
                delete added;  // another thread added one first: `next` is that one
            }
        }
        block = next;
    }
}

void forget_child(pid_t pid) {
    for (ChildBlock* block = &first_block; block != nullptr; block = block->next.load()) {
        for (std::atomic<pid_t>& child : block->pids) {
            pid_t expected = pid;
            child.compare_exchange_strong(expected, 0);
        }
    }
}

// A process that ignores SIGCHLD has its children reaped by the kernel as they end, and
// their wait status discarded: SIGCHLD goes back to its default action (a handler of its own
// is kept, without SA_NOCLDWAIT).
void keep_children_waitable() {
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) != 0) {
        return;
    }
    if (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0) {
        if (action.sa_handler == SIG_IGN) {
            action.sa_handler = SIG_DFL;
            action.sa_flags &= ~SA_SIGINFO;
        }
        action.sa_flags &= ~SA_NOCLDWAIT;
        sigaction(SIGCHLD, &action, nullptr);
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

// Reaps `pid`: its wait status, or -1 with errno set when it cannot be reaped (ECHILD: its
// status was taken elsewhere).
int reap(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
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

// "10 s" for whole seconds, "250 ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

// Moves `fd` above the standard streams' numbers (keeping it close-on-exec), so that the
// child's dup2 onto 0, 1 and 2 never overwrites another of its pipe ends, nor leaves one of them
// closed at the exec (dup2 of a descriptor onto itself keeps close-on-exec). False, with errno,
// when no descriptor is left.
bool above_standard_streams(int& fd) {
    if (fd < 0 || fd > 2) {
        return true;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return false;
    }
    close(fd);
    fd = moved;
    return true;
}

// Everything the child does between its start and its exec, prepared beforehand: the child
// shares this process's memory until its exec, and another thread may hold the heap's lock,
// so it makes system calls and nothing else.
struct ChildPlan {
    pid_t parent;              // this process: the child's parent when it starts
    bool dies_with_parent;     // see ProcessSetup
    bool new_session;          // see ProcessSetup
    int input;                 // its standard input; -1: /dev/null
    int output;                // its standard output
    int errors;                // its standard error; -1: this process's
    const char* directory;     // null: this process's
    const char* const* files;  // the files to try to run, in turn
    size_t file_count;
    char* const* argv;
    char* const* envp;
    int report;  // where the child also writes its start error; -1: nowhere (vfork_is_fork)
};

// Whether vfork is a plain fork in this process: memcheck runs it as one, so that this
// process goes on at once and the child's memory is its own. The start then waits for the
// child's exec through a pipe, which also carries its start error.
bool vfork_is_fork() {
#ifdef ZALO_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// A step of the child's start failed: its errno goes to `*error`, which the parent reads once
// the child has ended (the memory is shared: vfork), and to the plan's report pipe if it has
// one; the child ends with status 127.
[[noreturn]] void child_failed(const ChildPlan& plan, volatile int* error, int cause) {
    *error = cause;
    if (plan.report >= 0) {
        ssize_t wrote = write(plan.report, &cause, sizeof cause);
        (void)wrote;  // nothing else to tell it with
    }
    _exit(127);
}

// The child's side: it never returns.
[[noreturn]] void run_child(const ChildPlan& plan, volatile int* error) {
    if (plan.dies_with_parent) {
        // From here on this process's end kills the child. Had it ended already, the child
        // would have been handed to another parent, and must not run on.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            child_failed(plan, error, errno);
        }
        if (getppid() != plan.parent) {
            _exit(127);
        }
    }
    // Every signal at its default action, before any is unblocked: a handler of this process
    // must not run in the child, and what this process ignores does not carry over. (The
    // calls fail, harmlessly, for SIGKILL, SIGSTOP and the C library's own signals.)
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        sigaction(s, &default_action, nullptr);
    }
    if (plan.new_session && setsid() < 0) {
        child_failed(plan, error, errno);
    }
    int input = plan.input;
    if (input < 0) {
        input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            child_failed(plan, error, errno);
        }
    }
    // The pipe ends lie above 2 (above_standard_streams); /dev/null may be 0 itself.
    if (input == 0 ? fcntl(0, F_SETFD, 0) != 0 : dup2(input, 0) < 0) {
        child_failed(plan, error, errno);
    }
    if (dup2(plan.output, 1) < 0 || (plan.errors >= 0 && dup2(plan.errors, 2) < 0)) {
        child_failed(plan, error, errno);
    }
    if (plan.directory != nullptr && chdir(plan.directory) != 0) {
        child_failed(plan, error, errno);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // As a search of PATH does: a file that is not there, or is no file, is passed over; one
    // that may not be run is the error if no later one runs; any other error ends the search.
    int cause = ENOENT;
    bool denied = false;
    for (size_t i = 0; i < plan.file_count; ++i) {
        execve(plan.files[i], plan.argv, plan.envp);
        cause = errno;
        if (cause == EACCES) {
            denied = true;
        } else if (cause != ENOENT && cause != ENOTDIR && cause != ESTALE && cause != ENODEV &&
                   cause != ETIMEDOUT) {
            child_failed(plan, error, cause);
        }
    }
    child_failed(plan, error, denied ? EACCES : cause);
}

// Starts the child with vfork: nothing of this process is copied, which for a parent holding a
// large trace would take time and memory, and this thread waits until the child has run its
// program or failed (under memcheck, on the report pipe). Every signal is blocked meanwhile, so
// that no handler of this process runs in the child before it has put them back to their defaults.
// The child's pid, or -1 with `start_error` set.
pid_t start_child(ChildPlan plan, int& start_error) {
    int report[2] = {-1, -1};
    if (vfork_is_fork() && (pipe2(report, O_CLOEXEC) != 0 || !above_standard_streams(report[1]))) {
        start_error = errno;
        close_fd(report[0]);
        close_fd(report[1]);
        return -1;
    }
    plan.report = report[1];
    sigset_t all, old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    volatile int child_error = 0;
    pid_t pid = vfork();
    if (pid == 0) {
        run_child(plan, &child_error);
    }
    int vfork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close_fd(report[1]);
    if (report[0] >= 0) {
        // Nothing comes before the exec closes the child's end; its error if it failed.
        int cause = 0;
        ssize_t got;
        while ((got = read(report[0], &cause, sizeof cause)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof cause)) {
            child_error = cause;
        }
        close_fd(report[0]);
    }
    if (pid < 0) {
        start_error = vfork_error;
        return -1;
    }
    if (child_error != 0) {
        start_error = child_error;
        reap(pid);
        return -1;
    }
    return pid;
}

// The files a child may be run from: the executable given, argv[0] if it names a path, or
// argv[0] in each directory of this process's PATH (an empty entry is the working directory;
// no PATH: /bin and /usr/bin).
std::vector<std::string> files_to_run(const ProcessSetup& setup) {
    if (!setup.executable.empty()) {
        return {setup.executable};
    }
    const std::string& name = setup.argv[0];
    if (name.find('/') != std::string::npos) {
        return {name};
    }
    std::vector<std::string> files;
    if (name.empty()) {
        return files;
    }
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
        size_t colon = directories.find(':');
        std::string_view directory = directories.substr(0, colon);
        files.push_back(directory.empty() ? name : std::string(directory) + "/" + name);
        if (colon == std::string_view::npos) {
            break;
        }
        directories.remove_prefix(colon + 1);
    }
    return files;
}

// Bytes asked of one read of a child's output.
constexpr size_t READ_CHUNK_BYTES = 65536;

}  // namespace

bool ProcessResult::succeeded() const {
    return start_error == 0 && wait_error == 0 && !timed_out && !output_capped &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
        return "timed out after " + duration_text(result.timeout) + " and was killed";
    }
    if (result.output_capped) {
        return "wrote more than " + std::to_string(result.max_output_bytes) + " bytes";
    }
    if (result.wait_error != 0) {
        return std::string("its end could not be learnt: ") + std::strerror(result.wait_error);
    }
    return process_describe_status(result.status);
}

Process::Process(const ProcessSetup& setup)
    : setup_(setup), started_(std::chrono::steady_clock::now()) {
    if (setup_.argv.empty()) {
        start_error_ = EINVAL;
        return;
    }
    if (caught_signal.load() != 0) {
        start_error_ = EINTR;
        return;
    }
    keep_children_waitable();
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    auto close_all = [&] {
        for (int* pair : {input, output, errors}) {
            close_fd(pair[0]);
            close_fd(pair[1]);
        }
    };
    bool capture_errors = setup_.errors == ProcessSetup::Errors::CAPTURE;
    if ((setup_.input && pipe2(input, O_CLOEXEC) != 0) || pipe2(output, O_CLOEXEC) != 0 ||
        (capture_errors && pipe2(errors, O_CLOEXEC) != 0)) {
        start_error_ = errno;
        close_all();
        return;
    }

    for (int* end : {&input[0], &output[1], &errors[1]}) {
        if (!above_standard_streams(*end)) {
            start_error_ = errno;
            close_all();
            return;
        }
    }

    std::vector<std::string> files = files_to_run(setup_);
    std::vector<const char*> file_pointers;
    for (const std::string& file : files) {
        file_pointers.push_back(file.c_str());
    }
    std::vector<std::string> arg_strings = setup_.argv;
    std::vector<char*> args = pointers(arg_strings);
    std::vector<std::string> env_strings;
    std::vector<char*> env;
    if (setup_.environment) {
        env_strings = *setup_.environment;
        env = pointers(env_strings);
    }
    ChildPlan plan{};
    plan.parent = getpid();
    plan.dies_with_parent = setup_.dies_with_parent;
    plan.new_session = setup_.new_session;
    plan.input = input[0];
    plan.output = output[1];
    plan.errors = capture_errors                                 ? errors[1]
                  : setup_.errors == ProcessSetup::Errors::MERGE ? output[1]
                                                                 : -1;
    plan.directory = setup_.directory.empty() ? nullptr : setup_.directory.c_str();
    plan.files = file_pointers.data();
    plan.file_count = file_pointers.size();
    plan.argv = args.data();
    plan.envp = setup_.environment ? env.data() : environ;
    pid_ = start_child(plan, start_error_);
    if (pid_ < 0) {
        pid_ = -1;
        close_all();
        return;
    }
    bool remembered = remember_child(pid_);
    // An interruption that came before the child was remembered did not kill it; one that
    // comes later does. Either way, the child of a caught interruption does not run on.
    if (!remembered || caught_signal.load() != 0) {
        kill(pid_, SIGKILL);
        wait_for_end(pid_, std::chrono::steady_clock::time_point::max());
        forget_child(pid_);
        reap(pid_);
        start_error_ = remembered ? EINTR : ENOMEM;
        pid_ = -1;
        close_all();
        return;
    }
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
    result.timeout = setup_.timeout;
    result.max_output_bytes = setup_.max_output_bytes;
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
    const size_t cap = setup_.max_output_bytes;
    bool killed = false;  // by a limit
    while (!killed && (output_fd_ >= 0 || errors_fd_ >= 0)) {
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
            kill(pid_, SIGKILL);  // before its pipes close, so that it dies of this, not of SIGPIPE
            break;
        }
        for (nfds_t i = 0; ready > 0 && i < count && !killed; ++i) {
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
            // Read straight into the collected text, at most one byte past the cap, so that a
            // child that writes more is known as such.
            std::string& into = fds[i].fd == output_fd_ ? result.output : result.errors;
            size_t collected = result.output.size() + result.errors.size();
            size_t chunk =
                cap == 0 ? READ_CHUNK_BYTES : std::min(READ_CHUNK_BYTES, cap + 1 - collected);
            size_t before = into.size();
            into.resize(before + chunk);
            ssize_t got = read(fds[i].fd, into.data() + before, chunk);
            into.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            if (got > 0 && cap != 0 && collected + static_cast<size_t>(got) > cap) {
                into.resize(before + (cap - collected));
                result.output_capped = true;
                killed = true;
                kill(pid_, SIGKILL);
            } else if (got == 0 || (got < 0 && errno != EINTR)) {
                close_fd(fds[i].fd == output_fd_ ? output_fd_ : errors_fd_);
            }
        }
    }
    close_fd(input_fd_);
    close_fd(output_fd_);
    close_fd(errors_fd_);
    if (!result.timed_out && !result.output_capped && !wait_for_end(pid_, deadline)) {
        result.timed_out = true;
        kill(pid_, SIGKILL);
    }
    if (result.timed_out || result.output_capped) {
        wait_for_end(pid_, std::chrono::steady_clock::time_point::max());
    }
    forget_child(pid_);
    result.status = reap(pid_);
    if (result.status == -1) {
        result.wait_error = errno;
    }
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

bool process_ended(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) {
            return true;  // no child of this process
        }
    }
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
    return caught_signal.load();
}

void process_end_by_interruption() {
    int caught = caught_signal.load();
    sys_end_by_signal(caught != 0 ? caught : SIGTERM);
}
