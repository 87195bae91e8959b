// The real `zalo_trace record` over the program of known calls (trace/known_calls.h) and
// over the shell: every call recorded as made, one trace per process image, the command's
// streams and status its own, a recording killed mid-run, and commands that cannot run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "trace/known_calls.h"
#include "trace/replay.h"
#include "trace/trace_testing.h"

namespace {

// The results the program printed: "main 0x..." and "thread 0x..." lines, in call order.
std::vector<uint64_t> printed_results(const std::string& output, const std::string& label) {
    // The output is read as pairs of words, so lines of the two labels may come mixed: a pair with
    // the other label is skipped, and the order within one label is kept. That order is what lets
    // result i stand for call i.
    std::vector<uint64_t> results;
    std::istringstream lines(output);
    std::string name, value;
    while (lines >> name >> value) {
        if (name == label) {
            // A null pointer is printed as "(nil)", on which stoull would throw, so it is mapped
            // to 0 here. The other values keep their 0x, which base 16 accepts.
            results.push_back(value == "(nil)" ? 0 : std::stoull(value, nullptr, 16));
        }
    }
    return results;
}

// The records between a thread's begin marker (its malloc and free) and its end marker, in
// the thread's order (the file's, for the records of one thread).
std::vector<TraceRecord> between_markers(const RecordList& list, uint64_t begin, uint64_t end) {
    std::vector<TraceRecord> found;
    size_t i = 0;
    while (i < list.all.size() &&
           !(list.all[i].record.kind == TRACE_MALLOC && list.all[i].record.size == begin)) {
        ++i;
    }
    if (i == list.all.size()) {
        return {};
    }
    uint32_t thread = list.all[i].thread;
    int skip = 1;  // the marker's free
    for (++i; i < list.all.size(); ++i) {
        const TraceRecord& r = list.all[i].record;
        if (list.all[i].thread != thread || --skip >= 0) {
            continue;
        }
        if (r.kind == TRACE_MALLOC && r.size == end) {
            return found;
        }
        found.push_back(r);
    }
    return {};
}

// Checks the recorded calls against the known ones and the results the program printed.
template <size_t N>
void expect_known(const std::vector<TraceRecord>& got, const KnownCall (&calls)[N],
                  const std::vector<uint64_t>& results) {
    ASSERT_EQ(got.size(), N);
    ASSERT_EQ(results.size(), N);
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const KnownCall& c = calls[i];
        const TraceRecord& r = got[i];
        EXPECT_EQ(r.kind, c.kind);
        uint64_t old = c.old == NULL_OLD ? 0 : results[static_cast<size_t>(c.old)];
        bool two_part = c.kind == TRACE_CALLOC || c.kind == TRACE_REALLOCARRAY;
        uint64_t bytes = 0;
        bool overflow = two_part && __builtin_mul_overflow(c.count, c.size, &bytes);
        uint64_t size = c.kind == TRACE_FREE ? 0
                        : overflow           ? UINT64_MAX
                        : two_part           ? bytes
                                             : c.size;
        EXPECT_EQ(r.size, size);
        EXPECT_EQ(r.flags, overflow ? TRACE_FLAG_OVERFLOW : 0);
        uint64_t argument = 0;
        switch (c.kind) {
            case TRACE_REALLOC:
            case TRACE_REALLOCARRAY:
            case TRACE_FREE:
                argument = old;
                break;
            case TRACE_POSIX_MEMALIGN:
            case TRACE_ALIGNED_ALLOC:
            case TRACE_MEMALIGN:
                argument = c.alignment;
                break;
            case TRACE_VALLOC:
            case TRACE_PVALLOC:
                argument = page;
                break;
            default:
                break;
        }
        EXPECT_EQ(r.argument, argument);
        EXPECT_EQ(r.result, results[i]);
        if (c.alignment != 0 && results[i] != 0) {
            EXPECT_EQ(results[i] % c.alignment, 0u);
        }
    }
}

// EXPECT is used because gtest's ASSERT macros need a function that returns void. After a failure
// the caller still gets a trace, so a test that indexes into `calls` checks their number first.
PreparedTrace prepared(const std::string& path) {
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(trace_prepare(path, trace, error)) << error;
    return trace;
}

// The -1 stands for both a program that did not start and one ended by a signal. It cannot be
// mistaken for a real status, which lies between 0 and 255.
int exit_code(const ProcessResult& run) {
    return run.start_error == 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

TEST(Record, KnownCallsAreRecordedCallByCall) {
    TraceTempDir dir;
    std::string out = dir.at("out");
    put_file(out, "an older file");
    ProcessResult run = run_zalo_trace({"record", "-o", out, "--", KNOWN_CALLS});
    ASSERT_EQ(exit_code(run), 0) << process_describe(run) << "\n" << run.errors;

    // One trace per image: the program, its fork child until the exec, the exec'd child.
    EXPECT_NE(run.errors.find("zalo_trace: 3 traces written:\n  " + out + ": "), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("  " + out + ".1: 2 calls, pid "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("(forked), then exec " + std::string(KNOWN_CALLS)),
              std::string::npos);
    EXPECT_NE(run.errors.find("  " + out + ".2: 2 calls, pid "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(std::string(KNOWN_CALLS) + " child\n"), std::string::npos);

    RecordList list;
    TraceSummary summary;
    std::string error;
    ASSERT_TRUE(trace_read_file(out, list, summary, error)) << error;
    EXPECT_FALSE(summary.cut);
    EXPECT_EQ(summary.end.ending, TRACE_ENDED_EXIT);
    EXPECT_EQ(summary.end.missed_calls, 0u);
    EXPECT_EQ(summary.threads, 2u);
    EXPECT_EQ(trace_command_text(summary.command), KNOWN_CALLS);
    {
        SCOPED_TRACE("main thread");
        expect_known(between_markers(list, MAIN_BEGIN, MAIN_END), MAIN_CALLS,
                     printed_results(run.output, "main"));
    }
    {
        SCOPED_TRACE("second thread");
        expect_known(between_markers(list, THREAD_BEGIN, THREAD_END), THREAD_CALLS,
                     printed_results(run.output, "thread"));
        for (const OrderedRecord& r : list.all) {
            if (r.record.size == THREAD_BEGIN) {
                EXPECT_EQ(r.thread, 1u);
            }
        }
    }

    // The replay's view of the same calls: the edge cases as documented in trace/replay.h.
    // The main thread's, in its order.
    PreparedTrace trace = prepared(out);
    std::vector<ReplayCall> main_calls;
    for (const ReplayCall& c : trace.calls) {
        if (c.thread == 0) {
            main_calls.push_back(c);
        }
    }
    size_t at = 0;
    while (at < main_calls.size() && main_calls[at].size != MAIN_BEGIN) {
        ++at;
    }
    ASSERT_LT(at + 2 + std::size(MAIN_CALLS), main_calls.size());
    const ReplayCall* known = &main_calls[at + 2];
    EXPECT_EQ(known[2].old_block, known[0].block) << "realloc grows the first malloc";
    EXPECT_NE(known[2].kind & REPLAY_RELEASES_OLD, 0);
    EXPECT_EQ(known[4].align_log2, 6) << "posix_memalign(64)";
    EXPECT_EQ(known[9].old_block, NO_BLOCK) << "realloc(NULL, 30)";
    EXPECT_NE(known[9].block, NO_BLOCK);
    EXPECT_EQ(known[10].old_block, known[9].block) << "realloc(p, 0)";
    EXPECT_EQ(known[10].block, NO_BLOCK);
    EXPECT_NE(known[10].kind & REPLAY_RELEASES_OLD, 0) << "realloc(p, 0) freed p";
    EXPECT_EQ(known[11].old_block, NO_BLOCK) << "free(NULL)";
    EXPECT_EQ(known[11].kind & REPLAY_RELEASES_OLD, 0);
    EXPECT_NE(known[12].block, NO_BLOCK) << "malloc(0) gives a block";
    EXPECT_EQ(known[13].block, NO_BLOCK) << "posix_memalign(3) is refused";
    EXPECT_NE(known[13].kind & REPLAY_EXACT, 0) << "an alignment of 3 is no power of two";
    EXPECT_NE(known[14].kind & REPLAY_EXACT, 0) << "a size beyond 32 bits";
    EXPECT_NE(known[15].kind & REPLAY_OVERFLOW, 0);
    EXPECT_EQ(known[16].old_block, known[2].block) << "a realloc that failed";
    EXPECT_EQ(known[16].block, NO_BLOCK);
    EXPECT_EQ(known[16].kind & REPLAY_RELEASES_OLD, 0) << "left its block live";
    EXPECT_EQ(known[17].old_block, known[2].block) << "and that block is freed later";
    KindCounts kinds = trace_kind_counts(trace);
    EXPECT_GE(kinds.failed[TRACE_MALLOC], 1u);
    EXPECT_GE(kinds.calls[TRACE_PVALLOC], 1u);

    PreparedTrace fork_child = prepared(out + ".1");
    EXPECT_EQ(fork_child.header.origin, TRACE_ORIGIN_FORK);
    EXPECT_EQ(fork_child.ending, TRACE_ENDED_EXEC);
    EXPECT_EQ(fork_child.exec_path, KNOWN_CALLS);
    EXPECT_EQ(fork_child.header.parent_pid, trace.header.pid);
    // The child's own calls only: the parent's pending records stay the parent's.
    ASSERT_EQ(fork_child.calls.size(), 2u);
    EXPECT_EQ(fork_child.calls[0].size, FORK_CHILD_SIZE);
    EXPECT_EQ(fork_child.calls[1].old_block, fork_child.calls[0].block);
    for (const ReplayCall& c : trace.calls) {
        EXPECT_NE(c.size, FORK_CHILD_SIZE) << "the child's call is not the parent's";
    }
    PreparedTrace child = prepared(out + ".2");
    EXPECT_EQ(child.header.pid, fork_child.header.pid) << "exec keeps the pid";
    EXPECT_EQ(child.header.origin, TRACE_ORIGIN_EXEC);
    EXPECT_EQ(child.ending, TRACE_ENDED_IMMEDIATE);
    EXPECT_EQ(child.exit_code, CHILD_EXIT_CODE);
    ASSERT_EQ(child.calls.size(), 2u);
    EXPECT_EQ(child.calls[0].size, CHILD_SIZE);
    EXPECT_EQ(child.calls[1].old_block, child.calls[0].block);
}

TEST(Record, KilledRecordingKeepsItsWholeBlocks) {
    TraceTempDir dir;
    std::string out = dir.at("out");
    put_file(out, "an older file");
    std::string pid_file = dir.at("pid");
    ProcessSetup setup;
    setup.argv = {ZALO_TRACE, "record", "-o", out, "--", KNOWN_CALLS, "spin", "10000", pid_file};
    setup.executable = ZALO_TRACE;
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::minutes(1);
    Process recorder(setup);
    std::string pid_text;
    for (int i = 0; i < 1000 && pid_text.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_text = file_bytes(pid_file);
    }
    ASSERT_NE(pid_text.find('\n'), std::string::npos) << "the program never got ready";
    ASSERT_EQ(kill(std::stoi(pid_text), SIGKILL), 0);
    ProcessResult run = recorder.finish();
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "ends as its command did: " << process_describe(run);
    EXPECT_EQ(file_bytes(out), "an older file") << "a cut recording replaces nothing";
    EXPECT_NE(run.errors.find(out + ".cut: "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("cut short"), std::string::npos) << run.errors;

    PreparedTrace trace = prepared(out + ".cut");
    EXPECT_TRUE(trace.cut);
    EXPECT_EQ(trace.ending, TRACE_ENDED_CUT);
    // The blocks written before the kill: whole blocks of 64 KiB (2729 mallocs of 24 bytes
    // each) of one thread, the last mallocs lost with the buffer that was still filling.
    size_t first = 0;
    while (first < trace.calls.size() &&
           !(replay_kind(trace.calls[first]) == TRACE_MALLOC && trace.calls[first].size == 1)) {
        ++first;
    }
    ASSERT_LT(first, trace.calls.size());
    size_t spun = trace.calls.size() - first;
    EXPECT_GE(spun, 10000u - 2729);
    EXPECT_LT(spun, 10000u);
    for (size_t i = 0; i < spun; ++i) {
        ASSERT_EQ(trace.calls[first + i].size, i + 1) << "call " << i << " in order";
    }
    EXPECT_GT(trace.cut_offset, 0u);
}

// SIGTERM to the recorder is passed on to the command, which it then waits for: no process
// is left behind, and the recorder ends by the same signal. The cut trace takes its name,
// which no file holds.
TEST(Record, TerminationReachesTheCommand) {
    TraceTempDir dir;
    std::string out = dir.at("out");
    std::string pid_file = dir.at("pid");
    ProcessSetup setup;
    setup.argv = {ZALO_TRACE, "record", "-o", out, "--", KNOWN_CALLS, "spin", "10", pid_file};
    setup.executable = ZALO_TRACE;
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::minutes(1);
    Process recorder(setup);
    std::string pid_text;
    for (int i = 0; i < 1000 && pid_text.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_text = file_bytes(pid_file);
    }
    ASSERT_NE(pid_text.find('\n'), std::string::npos) << "the program never got ready";
    ASSERT_EQ(kill(recorder.pid(), SIGTERM), 0);
    ProcessResult run = recorder.finish();
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM)
        << process_describe(run);
    EXPECT_EQ(kill(std::stoi(pid_text), 0), -1) << "the command is gone";
    EXPECT_TRUE(prepared(out).cut);
    EXPECT_FALSE(std::filesystem::exists(out + ".cut"));
}

// A recording to the same name again, of fewer processes: the earlier run's numbered
// traces past this one's are removed and said so; a file of that name that is no trace is not.
TEST(Record, AnEarlierRecordingsNumberedTracesAreRemoved) {
    TraceTempDir dir;
    std::string out = dir.at("t");
    ProcessResult first = run_zalo_trace(
        {"record", "-o", out, "--", "sh", "-c", "sh -c true; sh -c true; sh -c true"});
    ASSERT_EQ(exit_code(first), 0) << first.errors;
    ASSERT_TRUE(std::filesystem::exists(out + ".3")) << first.errors;
    put_file(out + ".5", "a file of the user's");
    ProcessResult second = run_zalo_trace({"record", "-o", out, "--", "sh", "-c", "sh -c true"});
    ASSERT_EQ(exit_code(second), 0) << second.errors;
    EXPECT_NE(second.errors.find("zalo_trace: removed " + out + ".2 and " + out +
                                 ".3, left by an earlier recording to " + out + "\n"),
              std::string::npos)
        << second.errors;
    EXPECT_TRUE(std::filesystem::exists(out + ".1"));
    EXPECT_FALSE(std::filesystem::exists(out + ".2"));
    EXPECT_FALSE(std::filesystem::exists(out + ".3"));
    EXPECT_EQ(file_bytes(out + ".5"), "a file of the user's");
}

// The output's directory moved while the command runs: the private directory is removed
// wherever it went, and what could not be put in place is said, with the recorder's status.
TEST(Record, AnOutputDirectoryMovedMeanwhile) {
    TraceTempDir dir;
    std::filesystem::create_directory(dir.at("here"));
    ProcessResult run = run_zalo_trace(
        {"record", "-o", dir.at("here/t"), "--", "sh", "-c", "mv here moved && sh -c true"},
        dir.path.string());
    EXPECT_EQ(exit_code(run), 125) << process_describe(run) << run.errors;
    EXPECT_NE(run.errors.find("cannot write " + dir.at("here/t") + ": No such file or directory"),
              std::string::npos)
        << run.errors;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".zalo-trace-", 0), std::string::npos)
            << entry.path();
    }
}

// The recorder run as from a terminal (`sh -c 'exec zalo_trace record ... 2>FILE'` in a
// session of its own, so that the signals a terminal sends go to its process group), its
// standard error in a file read while it runs.
class Terminal {
  public:
    Terminal(const TraceTempDir& dir, const std::string& script, const std::string& zero)
        : errors_(dir.at("errors")) {
        ProcessSetup setup;
        setup.argv = {"/bin/sh", "-c",        "exec \"$@\" 2>\"$0\"",
                      errors_,   ZALO_TRACE,  "record",
                      "-o",      dir.at("t"), "--",
                      "sh",      "-c",        script,
                      zero};
        setup.executable = "/bin/sh";
        setup.new_session = true;
        setup.timeout = std::chrono::minutes(2);
        process_ = std::make_unique<Process>(setup);
    }
    // Waits for `text` in standard error (a minute at most): all of it so far, or "".
    std::string wait_for(const std::string& text) {
        for (int i = 0; i < 6000; ++i) {
            std::string now = file_bytes(errors_);
            if (now.find(text) != std::string::npos) {
                return now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    // Waits for the file at `path` to be there (a minute at most).
    bool wait_for_file(const std::string& path) {
        for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::filesystem::exists(path);
    }
    // The key's signal to the recorder's process group, as a terminal sends it.
    void press(int signal) { kill(-process_->pid(), signal); }
    ProcessResult finish() { return process_->finish(); }
    std::string errors() const { return file_bytes(errors_); }

  private:
    std::string errors_;
    std::unique_ptr<Process> process_;
};

// The processes a notice names, "(pid 12 sleep, pid 13 sh)".
std::vector<pid_t> pids_named(const std::string& notice) {
    std::vector<pid_t> pids;
    for (size_t at = notice.find("pid "); at != std::string::npos;
         at = notice.find("pid ", at + 1)) {
        pids.push_back(static_cast<pid_t>(std::stol(notice.substr(at + 4))));
    }
    return pids;
}

// A command that leaves a process running (a shell's background job, which ignores Ctrl+C
// and Ctrl+\): the recorder says at once what it waits for; Ctrl+C ends it, or kills it
// when pressed again (a process that ignores SIGTERM too), as Ctrl+\ does at once; the
// recorder then ends by that signal, its traces kept, nothing left running.
TEST(Record, WhatTheCommandLeftRunningIsSaidAndEndsByTheKeys) {
    const struct {
        const char* name;
        std::string script;
        std::vector<int> keys;  // pressed one after the other, each once the last was answered
        std::vector<std::string> answers;
    } cases[] = {
        {"Ctrl+C", "sleep 300 &", {SIGINT}, {"ending the processes sh left running"}},
        {"Ctrl+C twice, SIGTERM ignored",
         "(trap '' TERM; : >\"$0\"; exec sleep 300) &",
         {SIGINT, SIGINT},
         {"ending the processes sh left running (Ctrl+C again kills them)",
          "killing the processes sh left running"}},
        {"Ctrl+\\",
         "(trap '' TERM; : >\"$0\"; exec sleep 300) &",
         {SIGQUIT},
         {"killing the processes sh left running"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceTempDir dir;
        // The script's $0 names a file it makes once the process it leaves ignores SIGTERM.
        Terminal terminal(dir, c.script, dir.at("ready"));
        if (c.script.find("$0") != std::string::npos) {
            ASSERT_TRUE(terminal.wait_for_file(dir.at("ready"))) << terminal.errors();
        }
        const std::string waiting =
            "zalo_trace: sh has ended; waiting for the processes it left "
            "running (pid ";
        std::string said = terminal.wait_for(": Ctrl+C ends them\n");
        ASSERT_NE(said.find(waiting), std::string::npos) << terminal.errors();
        std::vector<pid_t> left = pids_named(said.substr(said.find(waiting)));
        ASSERT_EQ(left.size(), 1u) << said;
        for (size_t k = 0; k < c.keys.size(); ++k) {
            terminal.press(c.keys[k]);
            EXPECT_NE(terminal.wait_for(c.answers[k]), "") << terminal.errors();
        }
        ProcessResult run = terminal.finish();
        int signal = c.keys.front();
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal)
            << process_describe(run);
        std::string errors = terminal.errors();
        EXPECT_EQ(errors.find(waiting), errors.rfind(waiting)) << "said once: " << errors;
        EXPECT_NE(errors.find(" traces written:"), std::string::npos) << errors;
        errno = 0;
        EXPECT_EQ(kill(left[0], 0), -1) << "nothing left running";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(Record, NowhereToWrite) {
    ProcessResult run = run_zalo_trace({"record", "-o", "/nonexistent/dir/t", "--", "true"});
    EXPECT_EQ(exit_code(run), 125);
    EXPECT_EQ(
        run.errors.rfind("zalo_trace: cannot make a directory beside /nonexistent/dir/t: ", 0), 0u)
        << run.errors;
}

// What a path is: its type, its inode, where a link points, a regular file's bytes (or, past
// a few lines, its size, so that a failure's message stays short).
std::string file_state(const std::string& path) {
    struct stat s {};
    if (lstat(path.c_str(), &s) != 0) {
        return "missing";
    }
    // The inode is part of the state so that a file replaced by a rename is noticed even when the
    // new one has the same type and bytes.
    std::string state = std::to_string(s.st_mode & S_IFMT) + " " + std::to_string(s.st_ino);
    if (S_ISLNK(s.st_mode)) {
        std::error_code ignored;
        state += " -> " + std::filesystem::read_symlink(path, ignored).string();
    } else if (S_ISREG(s.st_mode)) {
        std::string bytes = file_bytes(path);
        state += bytes.size() <= 200 ? " " + bytes : " " + std::to_string(bytes.size()) + " bytes";
    }
    return state;
}

// An output that must not be replaced: made in the test's directory by `make` (false: it
// cannot be made here), refused before the command runs, and left as it was.
struct RefusedOutputCase {
    enum How { AS_IS, DIRECTORY_IN_PATH, COPY_OF_RECORDER };  // how the recorder is run
    const char* name;
    std::function<bool(const TraceTempDir&)> make;
    std::string output;                // in the test's directory, where the recorder works
    std::vector<std::string> command;  // none: the shell command that leaves the file "ran"
    std::string redirection;           // of the recorder's streams, by the shell
    std::string message;               // after "zalo_trace: OUTPUT is "; DIR: the directory
    How how;  // the test's directory first in PATH, or a copy of zalo_trace run from it
};

// The makers of the outputs, each at `name` in the test's directory.
using OutputMaker = std::function<bool(const TraceTempDir&)>;
OutputMaker made_file(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    // The maker runs later, from the table of cases, so it captures its values by copy. The chmod
    // sets the exact mode whatever the umask was, which the scripts need in order to be
    // executable.
    return [=](const TraceTempDir& d) {
        put_file(d.at(name), bytes);
        return chmod(d.at(name).c_str(), mode) == 0;
    };
}
bool made_directory(const TraceTempDir& d) {
    return mkdir(d.at("out").c_str(), 0755) == 0;
}
bool made_device(const TraceTempDir& d) {
    // Making a device node needs a privilege that an ordinary user lacks. The false returned then
    // puts this case among the skipped ones instead of failing the test.
    return mknod(d.at("out").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // as /dev/null
}
bool made_pipe(const TraceTempDir& d) {
    return mkfifo(d.at("out").c_str(), 0644) == 0;
}
bool made_link(const TraceTempDir& d) {
    put_file(d.at("target"), "the link's file");
    return symlink("target", d.at("out").c_str()) == 0;
}
bool made_dangling_link(const TraceTempDir& d) {
    // Only lstat sees this link as something that exists; a stat would follow it and report
    // nothing there, and the output would be taken as free.
    return symlink("missing", d.at("out").c_str()) == 0;
}
// A copy of zalo_trace with its library beside it, which it may then lose.
bool made_recorder_copy(const TraceTempDir& d) {
    std::error_code error;
    std::filesystem::copy_file(ZALO_TRACE, d.at("zalo_trace"), error);
    std::filesystem::path library = RECORDER_LIBRARY;
    std::filesystem::create_symlink(library, d.at(library.filename().string()), error);
    return !error;
}

TEST(Record, OutputsThatMustNotBeReplaced) {
    using C = RefusedOutputCase;
    const std::string RUNS = "echo ran > ran";
    const std::string SCRIPT = "#!/bin/sh\n" + RUNS + "\n";
    const std::string LINES = "1\n2\n3\n";
    const std::string NOT_REGULAR =
        ", not a regular file: a trace is written only as a regular file";
    const std::string LINK =
        "a symbolic link: name the file itself (a trace would replace the link)";
    const std::string LOST = ": recording over it would lose it";
    const std::vector<std::string> SHELL = {"sh", "-c", RUNS};
    const RefusedOutputCase cases[] = {
        {"a directory", made_directory, "out", {}, "", "a directory" + NOT_REGULAR, C::AS_IS},
        {"a character device",
         made_device,
         "out",
         {},
         "",
         "a character device" + NOT_REGULAR,
         C::AS_IS},
        {"a named pipe", made_pipe, "out", {}, "", "a named pipe" + NOT_REGULAR, C::AS_IS},
        {"a symbolic link to a file", made_link, "out", {}, "", LINK, C::AS_IS},
        {"a symbolic link to nothing", made_dangling_link, "out", {}, "", LINK, C::AS_IS},
        {"the command's executable, as given",
         made_file("prog", SCRIPT, 0755),
         "prog",
         {"./prog"},
         "",
         "the command's executable (./prog)" + LOST,
         C::AS_IS},
        {"the command's executable, found in PATH",
         made_file("prog", SCRIPT, 0755),
         "prog",
         {"prog"},
         "",
         "the command's executable (DIR/prog)" + LOST,
         C::DIRECTORY_IN_PATH},
        {"a file an argument names",
         made_file("in.txt", LINES),
         "in.txt",
         {"sh", "-c", RUNS, "in.txt"},
         "",
         "an argument of the command" + LOST,
         C::AS_IS},
        {"a file the first argument names",
         made_file("in.txt", LINES),
         "in.txt",
         {"cat", "in.txt"},
         "",
         "an argument of the command" + LOST,
         C::AS_IS},
        {"the same file by another name",
         made_file("in.txt", LINES),
         "in.txt",
         {"sh", "-c", RUNS, "./in.txt"},
         "",
         "an argument of the command (./in.txt)" + LOST,
         C::AS_IS},
        {"a file named after an option's '='",
         made_file("in.txt", LINES),
         "in.txt",
         {"sh", "-c", RUNS, "--input=in.txt"},
         "",
         "an argument of the command (--input=in.txt)" + LOST,
         C::AS_IS},
        {"the recorder's standard error", made_file("log", "earlier lines\n"), "log", SHELL,
         "2>>log", "the recorder's standard error" + LOST, C::AS_IS},
        {"the recorder's standard input", made_file("in.txt", LINES), "in.txt", SHELL, "<in.txt",
         "the recorder's standard input" + LOST, C::AS_IS},
        {"the recorder itself", made_recorder_copy, "zalo_trace", SHELL, "",
         "the recorder itself" + LOST, C::COPY_OF_RECORDER},
    };
    std::string skipped;
    for (const RefusedOutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceTempDir dir;
        if (!c.make(dir)) {
            skipped += std::string(" ") + c.name + " (" + std::strerror(errno) + ");";
            continue;
        }
        std::string before = file_state(dir.at(c.output));
        std::string target_before = file_state(dir.at("target"));
        std::vector<std::string> env;
        if (c.how == C::DIRECTORY_IN_PATH) {
            const char* path = getenv("PATH");
            env.push_back("PATH=" + dir.path.string() + ":" + (path ? path : "/bin:/usr/bin"));
        }
        std::string program = c.how == C::COPY_OF_RECORDER ? dir.at("zalo_trace") : ZALO_TRACE;
        std::vector<std::string> args = {"record", "-o", c.output, "--"};
        const std::vector<std::string>& command = c.command.empty() ? SHELL : c.command;
        args.insert(args.end(), command.begin(), command.end());
        ProcessResult run;
        if (c.redirection.empty()) {
            run = run_zalo_trace(args, dir.path.string(), env, program);
        } else {
            // The shell puts the file behind the stream, then runs the recorder in its place.
            std::vector<std::string> shell = {"-c", "exec \"$@\" " + c.redirection, "sh", program};
            shell.insert(shell.end(), args.begin(), args.end());
            run = run_zalo_trace(shell, dir.path.string(), env, "/bin/sh");
        }
        std::string message = c.message;
        if (size_t at = message.find("DIR"); at != std::string::npos) {
            message.replace(at, 3, dir.path.string());
        }
        message = "zalo_trace: " + c.output + " is " + message + "\n";
        EXPECT_EQ(exit_code(run), 2) << process_describe(run) << "\n" << run.errors;
        if (c.redirection.rfind("2>", 0) == 0) {
            // The refusal went to standard error, which is the file: it is added, nothing lost.
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(file_state(dir.at(c.output)), before + message);
        } else {
            EXPECT_EQ(run.errors, message);
            EXPECT_EQ(file_state(dir.at(c.output)), before) << "left as it was";
        }
        EXPECT_EQ(file_state(dir.at("target")), target_before) << "a link's file left as it was";
        EXPECT_FALSE(std::filesystem::exists(dir.at("ran"))) << "the command never ran";
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            EXPECT_NE(entry.path().filename().string().rfind(".zalo-trace-", 0), 0u)
                << "nothing made: " << entry.path();
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "cannot be made here:" << skipped;
    }
}

struct StatusCase {
    const char* name;
    std::vector<std::string> command;
    int exit_code;  // -1: ended by `signal`
    int signal;
};

TEST(Record, CommandStatusIsTheRecorders) {
    // The failures take two paths. A bare name is looked up by command_file, which reports ENOENT
    // without a spawn; a name with a '/' is handed to posix_spawn as it is, whose error then
    // becomes 127 for ENOENT and 126 for anything else.
    const StatusCase cases[] = {
        {"success", {KNOWN_CALLS, "exit", "0"}, 0, 0},
        {"failure", {KNOWN_CALLS, "exit", "3"}, 3, 0},
        {"a shell's status", {"sh", "-c", "exit 42"}, 42, 0},
        {"ended by SIGTERM", {"sh", "-c", "kill -TERM $$"}, -1, SIGTERM},
        {"ended by SIGSEGV", {"sh", "-c", "kill -SEGV $$"}, -1, SIGSEGV},
        {"not found", {"/nonexistent/zalo-no-such-program"}, 127, 0},
        {"not found in PATH", {"zalo-no-such-program-in-path"}, 127, 0},
        {"not executable", {"/etc/hostname"}, 126, 0},
        {"a directory", {"/tmp"}, 126, 0},
    };
    // The cases share one directory and one output name, so a complete trace replaces the one
    // before it, while a cut one moves on to a free name.
    TraceTempDir dir;
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"record", "-o", dir.at("t"), "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        ProcessResult run = run_zalo_trace(args);
        ASSERT_EQ(run.start_error, 0);
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.signal)
                << process_describe(run);
            EXPECT_NE(run.errors.find(" trace"), std::string::npos) << run.errors;
        } else {
            EXPECT_EQ(exit_code(run), c.exit_code) << process_describe(run) << run.errors;
        }
        if (c.exit_code == 127) {
            EXPECT_EQ(run.errors, "zalo_trace: " + c.command[0] + ": command not found\n");
        } else if (c.exit_code == 126) {
            EXPECT_EQ(run.errors.rfind("zalo_trace: " + c.command[0] + ": cannot execute: ", 0), 0u)
                << run.errors;
        }
    }
}

// Standard input, output and error are the command's own; the recorder speaks after it.
TEST(Record, StreamsPassThrough) {
    TraceTempDir dir;
    ProcessSetup setup;
    setup.argv = {ZALO_TRACE, "record", "-o", dir.at("t"),
                  "--",       "sh",     "-c", "cat; echo to-standard-error >&2"};
    setup.executable = ZALO_TRACE;
    setup.input = std::string("line one\nline two\n\0binary\n", 25);
    setup.errors = ProcessSetup::Errors::CAPTURE;
    ProcessResult run = process_run(setup);
    ASSERT_EQ(exit_code(run), 0) << process_describe(run) << run.errors;
    EXPECT_EQ(run.output, *setup.input);
    EXPECT_EQ(run.errors.substr(0, 36), "to-standard-error\nzalo_trace: 2 trac") << run.errors;
}

// Bytes from outside (the command line, the output's name) reach standard error and `show`
// escaped: no escape sequence gets to the terminal raw.
TEST(Record, OutsideBytesAreShownEscaped) {
    const std::string RAW = "\x1b[31mX\x1b]0;T\a\xff";
    const std::string SHOWN = "\\x1b[31mX\\x1b]0;T\\x07\\xff";
    TraceTempDir dir;
    const struct {
        const char* name;
        std::string output;
        std::vector<std::string> command;
        std::string shown;  // in standard error
    } cases[] = {
        {"an argument", "t", {"sh", "-c", "exit 0", RAW}, ": sh -c exit 0 " + SHOWN + "\n"},
        {"the output's name", "t" + RAW, {"sh", "-c", "exit 0"}, "  t" + SHOWN + ": "},
        {"a command not found",
         "t",
         {"zalo-no-such" + RAW},
         "zalo_trace: zalo-no-such" + SHOWN + ": command not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"record", "-o", c.output, "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        ProcessResult run = run_zalo_trace(args, dir.path.string());
        ASSERT_EQ(run.start_error, 0);
        EXPECT_NE(run.errors.find(c.shown), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find_first_of("\x1b\a\xff"), std::string::npos) << run.errors;
    }
    ProcessResult show = run_zalo_trace({"show", dir.at("t")});
    ASSERT_EQ(exit_code(show), 0) << show.errors;
    EXPECT_EQ(show.output.rfind("command: sh -c exit 0 " + SHOWN + "\n", 0), 0u) << show.output;
    EXPECT_EQ(show.output.find_first_of("\x1b\a\xff"), std::string::npos) << show.output;
}

// The recording library brings no C++ runtime into the program.
TEST(Record, LibraryNeedsOnlyTheCLibraryAndZlib) {
    ProcessSetup readelf;
    readelf.argv = {"readelf", "-d", RECORDER_LIBRARY};
    ProcessResult needed = process_run(readelf);
    if (needed.start_error != 0) {
        GTEST_SKIP() << "readelf is not installed";
    }
    // Finding the C library shows that readelf really listed the dependencies; on empty output the
    // next check, for something absent, would pass by itself.
    EXPECT_NE(needed.output.find("[libc.so.6]"), std::string::npos) << needed.output;
    EXPECT_EQ(needed.output.find("libstdc++"), std::string::npos) << needed.output;
}

// The recorder comes first in LD_PRELOAD, before what the user had there.
// A name found in PATH only as files that cannot be executed (a directory among them) cannot
// be executed (126), as execvp says; one found nowhere is not found (127).
TEST(Record, ACommandFoundOnlyAsFilesThatCannotBeExecuted) {
    TraceTempDir dir;
    std::filesystem::create_directory(dir.at("bin"));
    put_file(dir.at("bin/zalo-plain-file"), "#!/bin/sh\n");
    chmod(dir.at("bin/zalo-plain-file").c_str(), 0644);
    std::filesystem::create_directory(dir.at("bin/zalo-a-directory"));
    const struct {
        const char* name;
        int status;
        std::string message;
    } cases[] = {
        {"zalo-plain-file", 126,
         "zalo_trace: zalo-plain-file: cannot execute: Permission denied\n"},
        {"zalo-a-directory", 126,
         "zalo_trace: zalo-a-directory: cannot execute: Permission denied\n"},
        {"zalo-nowhere", 127, "zalo_trace: zalo-nowhere: command not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult run = run_zalo_trace({"record", "-o", dir.at("t"), "--", c.name}, "",
                                           {"PATH=" + dir.at("bin") + ":/usr/bin:/bin"});
        EXPECT_EQ(exit_code(run), c.status) << process_describe(run);
        EXPECT_EQ(run.errors, c.message);
    }
}

// A trace directory named in the recorder's own environment (a recording inside one, say)
// is not the command's: the command sees the recorder's only, and the traces are kept.
TEST(Record, AnInheritedTraceDirectoryIsReplaced) {
    TraceTempDir dir, elsewhere;
    ProcessResult run = run_zalo_trace(
        {"record", "-o", dir.at("t"), "--", "sh", "-c",
         "env | grep -c ^ZALO_TRACE_DIR=; test \"$ZALO_TRACE_DIR\" != \"$0\"", elsewhere.path},
        "", {"ZALO_TRACE_DIR=" + elsewhere.path.string()});
    ASSERT_EQ(exit_code(run), 0) << process_describe(run) << run.errors;
    EXPECT_EQ(run.output, "1\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path));
    EXPECT_NE(run.errors.find(" traces written:"), std::string::npos) << run.errors;
}

// The recorder comes first in LD_PRELOAD, before what the user had there.
TEST(Record, PreloadKeepsTheUsersEntries) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a sanitized zalo_trace cannot start with LD_PRELOAD set: its runtime must "
                    "come first";
#endif
    TraceTempDir dir;
    ProcessResult run =
        run_zalo_trace({"record", "-o", dir.at("t"), "--", "sh", "-c", "echo \"$LD_PRELOAD\""}, "",
                       {"LD_PRELOAD=libz.so.1"});
    ASSERT_EQ(exit_code(run), 0) << run.errors;
    // The library's path ends at the first space. It cannot hold one itself, as trace_record turns
    // down such a path, because LD_PRELOAD separates its entries by spaces and colons.
    std::string library = run.output.substr(0, run.output.find(' '));
    EXPECT_EQ(run.output, library + " libz.so.1\n");
    EXPECT_EQ(library.front(), '/');
    EXPECT_EQ(library.substr(library.rfind('/') + 1), "libzalo_trace_record.so");
}

TEST(Record, WrongCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"record"},
        {"record", "--"},
        {"record", "-o"},
        {"record", "-o", "a", "-o", "b", "--", "true"},
        {"record", "--bogus", "--", "true"},
        {"show"},
        {"show", "a", "b"},
        {"show", "--bogus", "a"},
        {"show", "--", "a", "b"},
        {"replay", "x"},
    };
    for (const auto& args : cases) {
        ProcessResult run = run_zalo_trace(args);
        EXPECT_EQ(exit_code(run), 2) << args[0] << " " << args.size();
        EXPECT_NE(run.errors.find("usage: zalo_trace record"), std::string::npos);
    }
}

// Help is asked for, not a file named --help: the usage on standard output, status 0.
TEST(Record, HelpIsTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},           {"-h"},
        {"show", "--help"},   {"show", "-h"},
        {"record", "--help"}, {"record", "-o", "t", "-h", "--", "true"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        ProcessResult run = run_zalo_trace(args);
        EXPECT_EQ(exit_code(run), 0) << process_describe(run) << run.errors;
        EXPECT_EQ(run.output.rfind("usage: zalo_trace record", 0), 0u) << run.output;
        EXPECT_EQ(run.errors, "");
    }
    // After "--" a name that starts with '-' is a file's.
    TraceTempDir dir;
    ProcessResult recorded =
        run_zalo_trace({"record", "-o", "-t", "--", "true"}, dir.path.string());
    ASSERT_EQ(exit_code(recorded), 0) << recorded.errors;
    ProcessResult shown = run_zalo_trace({"show", "--", "-t"}, dir.path.string());
    EXPECT_EQ(exit_code(shown), 0) << shown.errors;
    EXPECT_EQ(shown.output.rfind("command: true\n", 0), 0u) << shown.output;
}

// The list of traces written is part of the run: when standard error cannot take it, the
// recorder says so by its status (125), unless the command's own status says more.
TEST(Record, AStandardErrorThatCannotTakeTheListFailsTheRun) {
    TraceTempDir dir;
    for (const auto& [command, status] :
         std::vector<std::pair<std::string, int>>{{"true", 125}, {"exit 3", 3}}) {
        SCOPED_TRACE(command);
        ProcessResult run = run_zalo_trace({"-c", "exec \"$@\" 2>/dev/full", "sh", ZALO_TRACE,
                                            "record", "-o", dir.at("t"), "--", "sh", "-c", command},
                                           "", {}, "/bin/sh");
        EXPECT_EQ(exit_code(run), status) << process_describe(run);
    }
}

}  // namespace
