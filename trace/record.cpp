#include "trace/record.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "sys/needed_files.h"
#include "trace/finalize.h"
#include "trace/printable.h"
#include "trace/reader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void note_signal(int) {}  // caught only to be taken by sigtimedwait, where it is blocked

// The signals this program waits out or passes on while the command runs, with what they
// were before. One that was ignored stays ignored, for the command too. They are blocked in
// this process's threads and taken by sigtimedwait with SIGCHLD, so that none comes between a
// check and a wait; SIGCHLD is put back to its default for the run if it was ignored (the
// kernel would reap the children itself, and their statuses would be lost).
struct SignalGuard {
    static constexpr int SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD};
    static constexpr int COUNT = 5;
    struct sigaction before[COUNT] {};
    bool installed[COUNT]{};
    sigset_t waited;  // those taken: the ones not ignored

    SignalGuard() {
        sigemptyset(&waited);
        for (int i = 0; i < COUNT; ++i) {
            sigaction(SIGNALS[i], nullptr, &before[i]);
            bool child = SIGNALS[i] == SIGCHLD;
            if (before[i].sa_handler == SIG_IGN && !child) {
                continue;
            }
            struct sigaction catching {};
            catching.sa_handler = child ? SIG_DFL : note_signal;
            sigemptyset(&catching.sa_mask);
            installed[i] = sigaction(SIGNALS[i], &catching, nullptr) == 0;
            sigaddset(&waited, SIGNALS[i]);
        }
    }
    ~SignalGuard() {
        for (int i = 0; i < COUNT; ++i) {
            if (installed[i]) {
                sigaction(SIGNALS[i], &before[i], nullptr);
            }
        }
    }
};

// SIGXFSZ ignored while this process writes traces: a write past a file size limit (ulimit -f)
// then fails with a message instead of ending it. Set once the command has started, which
// keeps its own.
struct FileSizeSignalIgnored {
    struct sigaction before {};
    bool set = false;
    void now() {
        struct sigaction ignoring {};
        ignoring.sa_handler = SIG_IGN;
        sigemptyset(&ignoring.sa_mask);
        set = sigaction(SIGXFSZ, &ignoring, &before) == 0;
    }
    ~FileSizeSignalIgnored() {
        if (set) {
            sigaction(SIGXFSZ, &before, nullptr);
        }
    }
};

// This process's children now (those the command left are ours, as the subreaper).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
        FILE* list = fopen((task.path() / "children").c_str(), "re");
        if (list == nullptr) {
            continue;
        }
        for (long pid = 0; fscanf(list, "%ld", &pid) == 1;) {
            found.push_back(static_cast<pid_t>(pid));
        }
        fclose(list);
    }
    return found;
}

std::string with_errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The processes in `pids`, for people: "pid 12 sleep, pid 13 sh", the first few.
std::string left_text(const std::vector<pid_t>& pids) {
    std::string text;
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i == 5) {
            return text + ", ...";
        }
        std::string name;
        if (FILE* comm = fopen(("/proc/" + std::to_string(pids[i]) + "/comm").c_str(), "re")) {
            char line[64] = "";
            if (fgets(line, sizeof line, comm) != nullptr) {
                name = std::string(" ") + line;
                if (!name.empty() && name.back() == '\n') {
                    name.pop_back();
                }
            }
            fclose(comm);
        }
        text += (i == 0 ? "pid " : ", pid ") + std::to_string(pids[i]) + name;
    }
    return text;
}

// The private directory beside the output, and the directory in it that the processes
// write their traces to, held by descriptors, so that both are found and removed at the end
// wherever the output's directory has been moved meanwhile. The traces directory may be
// written by any user: only this process's descriptors (and those its processes inherit)
// reach it, through the private directory's 0700, and so a process that changed its user
// can still write its trace.
struct PrivateDirectory {
    int parent_fd = -1;              // the output's directory
    std::string name;                // of the private directory in it
    int fd = -1;                     // the private directory
    int traces_fd = -1;              // its "traces"
    std::vector<std::string> links;  // made in the private directory

    // Makes both beside `output`; "" or why not.
    std::string make(const std::string& output) {
        fs::path output_dir = fs::path(output).parent_path();
        if (output_dir.empty()) {
            output_dir = ".";
        }
        std::string pattern = (output_dir / ".zalo-trace-XXXXXX").string();
        parent_fd = open(output_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent_fd < 0 || mkdtemp(pattern.data()) == nullptr) {
            return with_errno("cannot make a directory beside " + output);
        }
        name = fs::path(pattern).filename().string();
        fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || mkdirat(fd, "traces", 0700) != 0 || fchmodat(fd, "traces", 01777, 0) != 0 ||
            (traces_fd = openat(fd, "traces", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) <
                0) {
            return with_errno("cannot make a directory beside " + output);
        }
        return "";
    }

    // A path to the traces directory for this process, wherever it is.
    std::string traces_path() const { return "/proc/self/fd/" + std::to_string(traces_fd); }

    // A path to `entry` of the private directory for the command's processes: through this
    // process's descriptor while the directory can be reached that way, else its path now.
    std::string path_for_children(const std::string& entry) const {
        std::string through = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
        struct stat seen {
        }, held{};
        if (stat(through.c_str(), &seen) == 0 && fstat(fd, &held) == 0 &&
            seen.st_dev == held.st_dev && seen.st_ino == held.st_ino) {
            return through + "/" + entry;
        }
        std::error_code ignored;
        fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
        return (now / entry).string();
    }

    ~PrivateDirectory() {
        if (traces_fd >= 0) {
            if (DIR* listing = fdopendir(dup(traces_fd))) {
                while (dirent* entry = readdir(listing)) {
                    if (std::strcmp(entry->d_name, ".") != 0 &&
                        std::strcmp(entry->d_name, "..") != 0) {
                        unlinkat(traces_fd, entry->d_name, 0);
                    }
                }
                closedir(listing);
            }
            close(traces_fd);
        }
        if (fd >= 0) {
            unlinkat(fd, "traces", AT_REMOVEDIR);
            for (const std::string& link : links) {
                unlinkat(fd, link.c_str(), 0);
            }
            close(fd);
        }
        if (parent_fd >= 0) {
            if (!name.empty()) {
                unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
            }
            close(parent_fd);
        }
    }
};

// One line of the recorder's messages. The text holds paths and command lines from outside,
// so that no escape sequence in them reaches the terminal.
std::string message_line(const std::string& text) {
    return "zalo_trace: " + printable_text(text) + "\n";
}

const char* file_type_words(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return "a directory";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFIFO:
            return "a named pipe";
        case S_IFSOCK:
            return "a socket";
        default:
            return "a special file";
    }
}

// Why the trace must not be put at `run.output`, or "" when it may: a trace replaces its file
// by a rename, so an output that exists must be a regular file (not a device, a pipe or a
// link, which the rename would turn into a file) and none of the files the run needs
// (sys/needed_files.h): the recorder, its library, the command's file (`executable`, empty if
// not found), a file one of the command's arguments names (whole, or after its first '='), or
// the file behind one of the recorder's standard streams.
std::string output_refusal(const RecordRun& run, const std::string& executable) {
    struct stat output {};
    if (lstat(run.output.c_str(), &output) != 0) {
        return "";  // nothing there yet; any other trouble is the writing's to report
    }
    if (S_ISLNK(output.st_mode)) {
        return run.output +
               " is a symbolic link: name the file itself (a trace would replace the link)";
    }
    if (!S_ISREG(output.st_mode)) {
        return run.output + " is " + file_type_words(output.st_mode) +
               ", not a regular file: a trace is written only as a regular file";
    }
    // A needed file at `path`, said as `what` and the path where it is not the output's own.
    auto at = [&](const std::string& path, const std::string& what, const std::string& named) {
        return NeededFile{path, -1,
                          what + (named.empty() || named == run.output ? "" : " (" + named + ")")};
    };
    std::vector<NeededFile> needed = {sys_program_file("the recorder itself"),
                                      at(run.library, "the recording library", run.library),
                                      at(executable, "the command's executable", executable)};
    for (size_t i = 1; i < run.command.size(); ++i) {
        const std::string& argument = run.command[i];
        size_t equals = argument.find('=');
        needed.push_back(at(argument, "an argument of the command", argument));
        if (equals != std::string::npos) {
            needed.push_back(
                at(argument.substr(equals + 1), "an argument of the command", argument));
        }
    }
    const char* const STREAMS[] = {"the recorder's standard input",
                                   "the recorder's standard output",
                                   "the recorder's standard error"};
    for (int fd = 0; fd < 3; ++fd) {
        needed.push_back({"", fd, STREAMS[fd]});
    }
    const NeededFile* n = sys_needed_file_at(FileIdentity{output.st_dev, output.st_ino}, needed);
    return n == nullptr ? "" : run.output + " is " + n->words + ": recording over it would lose it";
}

// The command's environment: LD_PRELOAD with the library first, ZALO_TRACE_DIR.
std::vector<std::string> command_environment(const std::string& library, const std::string& dir) {
    std::vector<std::string> env;
    std::string preload = "LD_PRELOAD=" + library;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            std::string rest = entry.substr(11);
            if (!rest.empty()) {
                preload += " " + rest;
            }
        } else if (entry.rfind("ZALO_TRACE_DIR=", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.push_back(preload);
    env.push_back("ZALO_TRACE_DIR=" + dir);
    return env;
}

// The recorder's files being finished as they grow, each into a file beside it.
struct Finishing {
    struct File {
        std::string finished;
        int fd = -1;
        std::unique_ptr<TraceFinisher> finisher;
        std::string error;  // once set, the file is given up
    };
    std::string directory;
    bool compress;
    std::map<std::string, File> files;  // by the recorder's file

    // Takes in new files and copies what each has gained, up to `step_bytes` of each; whether
    // any was copied.
    bool poll(uint64_t step_bytes = UINT64_MAX) {
        bool progressed = false;
        std::error_code list_error;
        for (const auto& entry : fs::directory_iterator(directory, list_error)) {
            std::string raw = entry.path().string();
            if (entry.path().extension() != ".raw" || files.count(raw) != 0) {
                continue;
            }
            File& f = files[raw];
            f.finished = raw.substr(0, raw.size() - 4) + ".trace";
            f.fd = open(f.finished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (f.fd < 0) {
                f.error = with_errno(f.finished);
                continue;
            }
            f.finisher = std::make_unique<TraceFinisher>(raw, f.fd, compress);
        }
        for (auto& [raw, f] : files) {
            if (!f.error.empty()) {
                continue;
            }
            uint64_t before = f.finisher->copied_bytes();
            if (!f.finisher->advance(f.error, step_bytes) && f.error.empty()) {
                f.error = raw + ": could not be finished";
            }
            progressed |= f.finisher->copied_bytes() != before;
        }
        return progressed;
    }
};

// What the finishing thread copies of each file at a time while the command runs, so that
// it sees the command's end soon after it comes.
constexpr uint64_t FINISHING_STEP_BYTES = uint64_t{16} << 20;

// Whether `path` is a regular file (not a link) that starts as a trace does.
bool is_trace_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat file {};
    char magic[sizeof TRACE_MAGIC] = {};
    bool is_trace = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
                    pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                    std::memcmp(magic, TRACE_MAGIC, sizeof magic) == 0;
    close(fd);
    return is_trace;
}

struct Kept {
    std::string raw;  // in the private directory
    std::string finished;
    FinalizedTrace info;
    std::string name;  // where it went
};

// Puts a finished trace at `name`: over an existing file when complete; when cut, at the
// first free one of name, name.cut, name.cut.1, ...
bool put_in_place(const std::string& from, const std::string& name, bool cut, std::string& placed,
                  std::string& error) {
    if (!cut) {
        if (rename(from.c_str(), name.c_str()) != 0) {
            error = with_errno("cannot write " + name);
            return false;
        }
        placed = name;
        return true;
    }
    for (int n = -1; n < 1000; ++n) {
        std::string candidate = name;
        if (n >= 0) {
            candidate.append(".cut");
        }
        if (n > 0) {
            candidate.append(".").append(std::to_string(n));
        }
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            placed = candidate;
            return true;
        }
        if (errno != EEXIST) {
            error = with_errno("cannot write " + candidate);
            return false;
        }
    }
    error = "cannot write " + name + ".cut: every name up to .cut.999 is taken";
    return false;
}

std::string describe(const FinalizedTrace& info) {
    std::string text =
        std::to_string(info.records) + " calls, pid " + std::to_string(info.header.pid);
    if (info.header.origin == TRACE_ORIGIN_FORK || info.header.origin == TRACE_ORIGIN_CLONE) {
        text += " (forked)";
    }
    if (info.cut) {
        text += ", cut short: the process ended before its recording did";
    } else if (info.ending == TRACE_ENDED_EXEC) {
        text += ", then exec " + info.exec_path;
    }
    if (info.lost != TRACE_LOST_NONE) {
        text += ", " + std::to_string(info.missed_calls) +
                " calls not recorded: " + TRACE_LOST_TEXTS[info.lost];
    }
    return text;
}

}  // namespace

std::string command_file(const std::string& name, int& error) {
    error = 0;
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::string search;
    if (const char* path = getenv("PATH")) {
        search = path;
    } else {
        search.resize(confstr(_CS_PATH, nullptr, 0));
        confstr(_CS_PATH, search.data(), search.size());
        search.resize(strlen(search.c_str()));
    }
    bool refused = false;
    for (size_t from = 0;;) {
        size_t colon = search.find(':', from);
        std::string entry = search.substr(from, colon == std::string::npos ? colon : colon - from);
        std::string candidate = entry.empty() ? name : entry + "/" + name;
        struct stat found {};
        if (stat(candidate.c_str(), &found) == 0) {
            if (!S_ISDIR(found.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            refused = true;
        }
        if (colon == std::string::npos) {
            break;
        }
        from = colon + 1;
    }
    error = refused ? EACCES : ENOENT;
    return "";
}

std::string record_library_for(const std::string& self) {
    fs::path program = fs::path(self).parent_path();
    for (const fs::path& candidate :
         {program / ZALO_RECORDER_NAME, program / ZALO_RECORDER_FROM_BIN / ZALO_RECORDER_NAME}) {
        std::error_code ignored;
        fs::path real = fs::canonical(candidate, ignored);
        if (!ignored && fs::is_regular_file(real, ignored)) {
            return real.string();
        }
    }
    return "";
}

RecordOutcome trace_record(const RecordRun& run) {
    RecordOutcome outcome;
    auto fail = [&](const std::string& message) {
        outcome.exit_code = RECORD_FAILED_STATUS;
        outcome.messages += message_line(message);
        return outcome;
    };
    int find_error = 0;
    std::string executable = command_file(run.command[0], find_error);
    std::string refusal = output_refusal(run, executable);
    if (!refusal.empty()) {
        outcome.exit_code = RECORD_REFUSED_STATUS;
        outcome.messages += message_line(refusal);
        return outcome;
    }
    if (run.library.empty()) {
        return fail("the recording library is missing beside the program");
    }
    PrivateDirectory private_dir;
    if (std::string why = private_dir.make(run.output); !why.empty()) {
        return fail(why);
    }
    // LD_PRELOAD's entries are separated by spaces and colons: a library whose path holds one
    // is preloaded through a link in the private directory, named by a path without one.
    std::string library = run.library;
    if (library.find_first_of(" :\t\n") != std::string::npos) {
        std::string link = fs::path(library).filename().string();
        if (symlinkat(library.c_str(), private_dir.fd, link.c_str()) != 0) {
            return fail(with_errno("cannot link the recording library " + library));
        }
        private_dir.links.push_back(link);
        library = private_dir.path_for_children(link);
        if (library.find_first_of(" :\t\n") != std::string::npos) {
            return fail(
                "the recording library's path holds a space or a colon, which LD_PRELOAD "
                "cannot carry, and so does every other path to it: " +
                run.library);
        }
    }

    std::vector<std::string> env =
        command_environment(library, private_dir.path_for_children("traces"));
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = run.command;
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Processes the command leaves behind become ours, so that their traces are complete
    // before they are kept.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    SignalGuard guard;
    sigset_t unblocked;
    pthread_sigmask(SIG_BLOCK, &guard.waited, &unblocked);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    // The file found above runs, so that the one the output was checked against is the one
    // that runs.
    int started = find_error != 0 ? find_error
                                  : posix_spawn(&child, executable.c_str(), nullptr, &attributes,
                                                argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (started != 0) {
        outcome.exit_code = started == ENOENT ? RECORD_NOT_FOUND : RECORD_CANNOT_EXECUTE;
        outcome.messages += message_line(
            run.command[0] + ": " +
            (started == ENOENT ? std::string("command not found")
                               : "cannot execute: " + std::string(std::strerror(started))));
        pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        return outcome;
    }
    FileSizeSignalIgnored file_size_signal;
    file_size_signal.now();

    // While the processes run, their files are finished as they grow, on a thread that
    // leaves the signals to this one. It runs at the lowest priority (nice 19, it and the
    // compressing threads it starts), so that it takes no CPU time the command wants: the
    // command's own times, which its trace keeps, are then its own. What it leaves is
    // finished at the end, at this thread's priority.
    Finishing finishing{private_dir.traces_path(), run.compress, {}};
    std::mutex waking;
    std::condition_variable wake;
    bool running = true;  // under `waking`
    std::thread finishing_thread([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);  // this thread alone
        std::unique_lock<std::mutex> lock(waking);
        while (running) {
            lock.unlock();
            bool progressed = finishing.poll(FINISHING_STEP_BYTES);
            lock.lock();
            if (!progressed) {
                wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return !running; });
            }
        }
    });

    // Once the command has ended, the processes it left running are waited for, and said so
    // at once. Ctrl+C ends them (SIGTERM), again kills them, as Ctrl+\ does at once; then this
    // program ends by the signal it was given. SIGTERM and SIGHUP go on to the command, or to
    // what it left, which a second one kills.
    auto say = [&](const std::string& text) {
        if (run.notice) {
            run.notice(message_line(text));
        } else {
            outcome.messages += message_line(text);
        }
    };
    enum Stopping { NOT_STOPPING, TERMINATING, KILLING } stopping = NOT_STOPPING;
    auto signal_left = [&] {
        for (pid_t left : children()) {
            kill(left, stopping == KILLING ? SIGKILL : SIGTERM);
        }
    };
    bool command_running = true;
    bool said_waiting = false;
    for (;;) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended == child) {
                command_running = false;
                if (WIFSIGNALED(status)) {
                    outcome.signal = WTERMSIG(status);
                    outcome.exit_code = 128 + outcome.signal;
                } else {
                    outcome.exit_code = WEXITSTATUS(status);
                }
            }
            if (stopping != NOT_STOPPING) {
                signal_left();  // the ended one's children are ours now
            }
        }
        if (ended < 0 && errno == ECHILD) {
            break;  // nothing left
        }
        if (!command_running && !said_waiting) {
            say(run.command[0] + " has ended; waiting for the processes it left running (" +
                left_text(children()) + "): Ctrl+C ends them");
            said_waiting = true;
        }
        timespec tick{1, 0};  // a bound, in case a SIGCHLD is merged with one taken before
        int got = sigtimedwait(&guard.waited, nullptr, &tick);
        if (got == SIGINT || got == SIGQUIT) {
            if (command_running) {
                continue;  // the terminal sent it to the command as well: the command's to answer
            }
            if (outcome.interrupted == 0) {
                outcome.interrupted = got;
            }
            stopping = got == SIGQUIT || stopping != NOT_STOPPING ? KILLING : TERMINATING;
            say(stopping == KILLING ? "killing the processes " + run.command[0] + " left running"
                                    : "ending the processes " + run.command[0] +
                                          " left running (Ctrl+C again kills them)");
            signal_left();
        } else if (got == SIGTERM || got == SIGHUP) {
            if (command_running) {
                kill(child, got);
                continue;
            }
            if (stopping != NOT_STOPPING) {
                stopping = KILLING;
                signal_left();
            } else {
                stopping = TERMINATING;
                for (pid_t left : children()) {
                    kill(left, got);
                }
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);

    {
        std::lock_guard<std::mutex> lock(waking);
        running = false;
    }
    wake.notify_one();
    finishing_thread.join();
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    // The rest of each process's file, then each put in place in the order they started.
    bool failed = false;
    std::string failures;
    std::vector<Kept> finished;
    finishing.poll();
    for (auto& [raw, f] : finishing.files) {
        Kept k;
        k.raw = raw;
        k.finished = f.finished;
        std::string error = f.error;
        bool ok = f.error.empty() && f.finisher->finish(k.info, error);
        if (close(f.fd) != 0 && ok) {
            ok = false;
            error = with_errno(k.finished);
        }
        if (!ok) {
            failed = true;
            failures += message_line("a trace could not be kept: " + error);
            continue;
        }
        finished.push_back(std::move(k));
    }
    auto start_order = [](const Kept& k) {
        return std::make_tuple(k.info.header.start_monotonic_ns, k.info.header.pid, k.raw);
    };
    std::sort(finished.begin(), finished.end(),
              [&](const Kept& a, const Kept& b) { return start_order(a) < start_order(b); });
    auto first = std::find_if(finished.begin(), finished.end(), [&](const Kept& k) {
        return k.info.header.pid == static_cast<uint32_t>(child) &&
               k.info.header.origin == TRACE_ORIGIN_EXEC;
    });
    if (first != finished.end()) {
        std::rotate(finished.begin(), first, first + 1);
    }
    size_t next_number = 1;
    size_t placed = 0;
    std::string listing;
    for (size_t i = 0; i < finished.size(); ++i) {
        Kept& k = finished[i];
        bool is_first = i == 0 && first != finished.end();
        std::string name = is_first ? run.output : run.output + "." + std::to_string(next_number++);
        std::string error;
        if (!put_in_place(k.finished, name, k.info.cut, k.name, error)) {
            failed = true;
            failures += message_line(error);
            continue;
        }
        ++placed;
        failed |= k.info.lost != TRACE_LOST_NONE;  // a trace that lost calls is no whole recording
        listing += "  " +
                   printable_text(k.name + ": " + describe(k.info) + ": " +
                                  trace_command_text(k.info.command)) +
                   "\n";
    }
    if (finished.empty() && !failed) {
        outcome.messages += message_line("no trace was recorded: " + run.command[0] +
                                         " made no heap call through the recorder (a static or "
                                         "set-user-ID program does not load it)");
        failed = true;
    } else if (!listing.empty()) {
        outcome.messages += "zalo_trace: " + std::to_string(placed) +
                            (placed == 1 ? " trace" : " traces") + " written:\n" + listing;
    }
    // FILE.N past this run's last, from an earlier recording to the same name, would pass for
    // part of this one: such traces are removed, and said so.
    std::vector<std::string> stale;
    for (size_t n = next_number;; ++n) {
        std::string name = run.output + "." + std::to_string(n);
        if (!is_trace_file(name) || unlink(name.c_str()) != 0) {
            break;
        }
        stale.push_back(name);
    }
    if (!stale.empty()) {
        std::string names = stale.front();
        if (stale.size() > 1) {
            names += (stale.size() > 2 ? " to " : " and ") + stale.back();
        }
        outcome.messages +=
            message_line("removed " + names + ", left by an earlier recording to " + run.output);
    }
    outcome.messages += failures;
    if (failed && outcome.signal == 0 && outcome.exit_code == 0) {
        outcome.exit_code = RECORD_FAILED_STATUS;
    }
    return outcome;
}
