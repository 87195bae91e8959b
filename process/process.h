// Child processes for the programs and the tests alike: start one, feed its standard input,
// collect its standard output and error, wait for it with a time-out, and say how it ended.
// A child is never left behind: one not waited for is killed and reaped, and after
// process_catch_interruptions() an interrupting signal ends every running child, however
// many there are.
//
// The child starts as a fresh program would, whatever this process's own state: standard
// input is the given input or /dev/null (never this process's), no signal is blocked or
// ignored, and its environment is exactly the one given. Where this process ignores SIGCHLD
// (SIG_IGN or SA_NOCLDWAIT, often inherited from a parent), the kernel would reap the
// children itself and their ends would be lost: the runner puts SIGCHLD back to its default
// action before it starts a child.
//
// A child dies with this process (SIGKILL), however this process ends, even by SIGKILL, from
// before its program starts (unless its setup says otherwise): it asks for that
// (PR_SET_PDEATHSIG) between its start and its exec, and ends at once, running nothing, if
// this process had already ended by then. The kernel sends that signal when the thread that
// started the child ends, too, so a child must not outlive that thread: process_run starts and
// finishes a child on one thread, and a Process must be finished (or destroyed) before the
// thread that made it ends. The request survives the exec, except that of a set-user-ID or
// set-group-ID program or one with file capabilities, for which the kernel clears it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What to run, and how its standard streams are connected.
struct ProcessSetup {
    // argv[0] names the program; a name without '/' is searched in PATH.
    std::vector<std::string> argv;
    // The file to run instead of argv[0], taken as it stands (e.g. "/proc/self/exe").
    std::string executable;
    // The child's whole environment, "NAME=value" entries; none: this process's.
    std::optional<std::vector<std::string>> environment;
    // Written to standard input, which then ends; none: standard input is /dev/null.
    std::optional<std::string> input;
    // Standard error: this process's, collected apart, or merged into the output.
    enum class Errors { INHERIT, CAPTURE, MERGE } errors = Errors::INHERIT;
    bool new_session = false;  // a session of its own, without a controlling terminal
    // Killed (SIGKILL) when this process or the thread that started it ends; false: it may
    // outlive them.
    bool dies_with_parent = true;
    std::string directory;  // working directory; empty: this process's
    // The child is killed (SIGKILL) once it has run this long; 0: no limit.
    std::chrono::milliseconds timeout{0};
    // The most bytes collected from the child's standard output and standard error together.
    // A child that writes more is killed (SIGKILL) if it still runs, its result says so
    // (output_capped), and the first max_output_bytes bytes are kept. 0: no limit, everything
    // the child writes is held in memory.
    size_t max_output_bytes = 0;
};

// How a child ended, and what it wrote.
struct ProcessResult {
    int start_error = 0;  // errno when the child could not be started; then nothing else is set
    int status = -1;      // wait status, when wait_error is 0
    int wait_error =
        0;  // errno when the child's end could not be learnt (ECHILD: reaped elsewhere)
    bool timed_out = false;      // killed by the time-out
    bool output_capped = false;  // wrote more than max_output_bytes, and was killed if it ran on
    std::chrono::milliseconds timeout{0};  // the setup's time-out, for the description
    size_t max_output_bytes = 0;           // the setup's cap, for the description
    std::string output;                    // standard output, and standard error with Errors::MERGE
    std::string errors;                    // standard error with Errors::CAPTURE

    // Started, not killed by a limit, and exited with status 0.
    bool succeeded() const;
};

// One line, for a message: "exit status 3", "killed by signal 9 (Killed)", "could not start:
// Too many open files", "timed out after 10 s and was killed" (after 250 ms: "timed out after
// 250 ms and was killed"), "wrote more than 1048576 bytes", "its end could not be learnt:
// No child processes".
std::string process_describe(const ProcessResult& result);
// "exit status 3", "killed by signal 9 (Killed)" for a wait status.
std::string process_describe_status(int status);

// One child, started by the constructor. finish() feeds its input, reads its output to the
// end (or to the cap) and reaps it. A child that was never finished is killed and reaped by
// the destructor.
//
// Start errors: the errno of what failed, so that a message can name the real cause: EMFILE
// or ENFILE when no file descriptor was left for its pipes, EAGAIN when no process could be
// made, ENOENT or EACCES for the program (EACCES when PATH holds it only as files that may not
// be run), ENOEXEC for a file that is no program, ENOMEM, EINTR once an interruption was caught
// (also for a child started just as it came: that one is killed and reaped at once), EINVAL
// for an empty argv. No pipe or other resource is left open after a failed start.
class Process {
  public:
    explicit Process(const ProcessSetup& setup);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }  // -1 if it could not be started

    // Once only: everything the child wrote and how it ended.
    ProcessResult finish();

  private:
    ProcessSetup setup_;
    pid_t pid_ = -1;
    int start_error_ = 0;
    int input_fd_ = -1;   // our end of its standard input
    int output_fd_ = -1;  // our end of its standard output
    int errors_fd_ = -1;  // our end of its standard error, with Errors::CAPTURE
    std::chrono::steady_clock::time_point started_;
};

// Starts a child and finishes it.
ProcessResult process_run(const ProcessSetup& setup);

// Waits up to `timeout` for a child of this process, however it was started, to end and
// reaps it: its wait status, or nothing while it still runs.
std::optional<int> process_wait(pid_t pid, std::chrono::milliseconds timeout);

// Whether a child of this process, however it was started, has ended, without reaping it or
// waiting: true once it has exited or been killed, or when it is no child of this process
// (any more); false while it runs or is stopped.
bool process_ended(pid_t pid);

// From now on SIGINT, SIGTERM and SIGHUP do not end this process at once: the signal is
// remembered, every running child started by Process is killed, so that finish() returns,
// and no further child starts (its start_error is EINTR). The program then cleans up and
// calls process_end_by_interruption().
void process_catch_interruptions();
// The signal caught, or 0.
int process_interruption();
// Ends this process by the caught signal, as if it had never been caught, so that its
// parent sees the signal.
[[noreturn]] void process_end_by_interruption();
