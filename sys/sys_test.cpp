// The shared primitives against the real system: a write that signals interrupt and a pipe
// takes in pieces, every ending signal ending a child as its default would, and mapped memory
// that takes nothing from the heap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sys/mapped.h"
#include "sys/needed_files.h"
#include "sys/signals.h"
#include "sys/write_all.h"
#include "testing/temp_dir.h"

namespace {

std::atomic<int> alarms{0};

void count_alarm(int) {
    alarms.fetch_add(1);
}

// SIGALRM every millisecond, caught without SA_RESTART so that a blocked write ends with
// EINTR, for as long as it lives.
struct Alarms {
    Alarms() {
        struct sigaction action {};
        action.sa_handler = count_alarm;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    // The handler stays: an alarm already on its way when the timer stops (memcheck delivers
    // signals late) must find it, not the default action that would end the test.
    ~Alarms() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
};

bool stop_writing() {
    return false;
}

// 256 KiB that tell every offset apart, so that a lost, repeated or misplaced byte is found.
std::string patterned_data() {
    std::string data(256 << 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    return data;
}

// What `write` put into a pipe whose slow reader empties it a page at a time, under alarms
// that interrupt every write that starts on the full pipe; and whether `write` said it was done.
std::pair<bool, std::string> through_slow_pipe(const std::function<bool(int fd)>& write) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {false, "no pipe"};
    }
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;  // the alarms reach this thread too
            }
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
    });
    bool written;
    {
        Alarms alarming;
        written = write(fds[1]);
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return {written, got};
}

}  // namespace

// A pipe holds 64 KiB, and a slow reader empties it a page at a time: the data goes through in
// partial writes, and each write that starts on the full pipe is interrupted by an alarm
// before anything of it is written. It arrives whole and in order.
TEST(SysWriteAll, WritesEveryByteThroughPartialAndInterruptedWrites) {
    std::string data = patterned_data();
    auto [written, got] =
        through_slow_pipe([&](int fd) { return sys_write_all(fd, data.data(), data.size()); });
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or out of order";
}

// The same in pieces of every kind: empty ones, a byte, pieces that a partial write ends
// inside of and pieces larger than the pipe. They arrive whole and in order.
TEST(SysWriteAll, WritesEveryPieceInOrderThroughPartialAndInterruptedWrites) {
    std::string data = patterned_data();
    const size_t sizes[] = {0, 1, 0, 4095, 70000, 0, 3, 65536, 100000};
    std::vector<iovec> pieces;
    size_t at = 0;
    for (size_t size : sizes) {
        pieces.push_back({data.data() + at, size});
        at += size;
    }
    std::string expected = data.substr(0, at);
    auto [written, got] = through_slow_pipe(
        [&](int fd) { return sys_writev_all(fd, pieces.data(), static_cast<int>(pieces.size())); });
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == expected) << got.size() << " of " << at << " bytes, or out of order";
}

// A write that is interrupted stops when its caller says so, and one that cannot be made
// fails with the system's reason; neither claims success.
TEST(SysWriteAll, StopsWhenToldAndFailsWithTheReason) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string full(1 << 20, 'x');  // more than the pipe holds, and nobody reads
    bool written;
    int error;
    {
        Alarms alarming;
        written = sys_write_all(fds[1], full.data(), full.size(), stop_writing);
        error = errno;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EINTR);
    EXPECT_GT(alarms.load(), 0);

    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(sys_write_all(fds[1], "a", 1)) << "no reader";
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, SIG_DFL);
    close(fds[1]);
    EXPECT_FALSE(sys_write_all(-1, "a", 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(sys_write_all(-1, "", 0)) << "nothing to write is done at once";

    // The gathering form fails alike, and leaves the pieces as they were when nothing went.
    char a[] = "a", b[] = "bc";
    iovec pieces[] = {{a, 1}, {b, 2}};
    EXPECT_FALSE(sys_writev_all(-1, pieces, 2));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pieces[0].iov_len, 1u);
    iovec empty[] = {{a, 0}, {b, 0}};
    EXPECT_TRUE(sys_writev_all(-1, empty, 2)) << "nothing to write is done at once";
    EXPECT_TRUE(sys_writev_all(-1, nullptr, 0));
}

namespace {

void end_by_it(int signal_number) {
    sys_end_by_signal(signal_number);
}

// How a child ends that catches `signal_number`, raises it and ends by it from the handler.
int ended_from_handler(int signal_number) {
    pid_t pid = fork();
    if (pid == 0) {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction action {};
        action.sa_handler = end_by_it;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
        raise(signal_number);
        _exit(0);  // the handler did not end it
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

// Every signal of the list, and every real-time one, ends a process by its default action, and
// ending by it from its own handler ends the process by that very signal.
TEST(SysSignals, EachEndingSignalEndsAProcessByItself) {
    std::vector<int> ending(std::begin(SYS_ENDING_SIGNALS), std::end(SYS_ENDING_SIGNALS));
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        ending.push_back(s);
    }
    for (int s : ending) {
#ifdef ZALO_VALGRIND
        // memcheck keeps these two for itself: a program's handler and its own end by them are
        // the tool's, not the system's.
        if (s == SIGSTKFLT || s == SIGRTMAX) {
            continue;
        }
#endif
        SCOPED_TRACE(sigabbrev_np(s) != nullptr ? sigabbrev_np(s) : std::to_string(s).c_str());
        int status = ended_from_handler(s);
        EXPECT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), s);
    }
}

// The list leaves out only the signals that cannot be caught, that are ignored or that stop a
// process; none is listed twice.
TEST(SysSignals, TheListLeavesOutOnlySignalsThatDoNotEndAProcess) {
    const int not_ending[] = {SIGKILL,  SIGSTOP, SIGCHLD, SIGCONT, SIGURG,
                              SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
    std::vector<int> listed(std::begin(SYS_ENDING_SIGNALS), std::end(SYS_ENDING_SIGNALS));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a repeat";
    for (int s = 1; s < SIGRTMIN && sigabbrev_np(s) != nullptr; ++s) {
        bool is_listed = std::binary_search(listed.begin(), listed.end(), s);
        bool excepted =
            std::find(std::begin(not_ending), std::end(not_ending), s) != std::end(not_ending);
        EXPECT_NE(is_listed, excepted) << "SIG" << sigabbrev_np(s);
    }
}

// A handler's own signal is blocked while it runs; ending by a signal that does not end a
// process exits with 128 + its number instead of going on.
TEST(SysSignals, EndingByASignalThatDoesNotEndExitsWithItsNumber) {
    int status = ended_from_handler(SIGURG);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGURG);
}

// A file the run needs is found under any name for it and on a descriptor; a file that is not
// there, another file and a closed descriptor are none; the first that matches is said.
TEST(SysNeededFiles, AFileIsToldByItsIdentityUnderAnyName) {
    TempDir dir;
    std::string output = dir.write("out.json", "{}");
    dir.write("other.json", "{}");
    ASSERT_EQ(link(output.c_str(), dir.at("hard.json").c_str()), 0);
    ASSERT_EQ(symlink("out.json", dir.at("soft.json").c_str()), 0);
    int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::optional<FileIdentity> identity = sys_file_identity(output);
    ASSERT_TRUE(identity);
    const struct {
        NeededFile needed;
        bool found;
    } cases[] = {
        {{dir.at("hard.json"), -1, "a hard link"}, true},
        {{dir.at("soft.json"), -1, "a symbolic link"}, true},
        {{dir.at("./sub/../out.json"), -1, "another spelling"}, false},  // no sub/: no file
        {{dir.at("./out.json"), -1, "another spelling"}, true},
        {{"", fd, "a descriptor"}, true},
        {{dir.at("other.json"), -1, "another file"}, false},
        {{dir.at("missing.json"), -1, "nothing there"}, false},
        {{"", 999, "a closed descriptor"}, false},
        {{"", -1, "no path and no descriptor"}, false},
        {sys_program_file("this program"), false},
    };
    for (const auto& c : cases) {
        const NeededFile* n = sys_needed_file_at(*identity, {c.needed});
        EXPECT_EQ(n != nullptr, c.found) << c.needed.words;
    }
    std::vector<NeededFile> needed = {{dir.at("other.json"), -1, "the first"},
                                      {"", fd, "the second"},
                                      {dir.at("hard.json"), -1, "the third"}};
    const NeededFile* first = sys_needed_file_at(*identity, needed);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->words, "the second");
    close(fd);

    // This program's own file is found by what it was started as. (Under memcheck the
    // process's own file, /proc/self/exe, is the tool's, not the test's.)
#ifndef ZALO_VALGRIND
    std::optional<FileIdentity> program = sys_file_identity(program_invocation_name);
    ASSERT_TRUE(program) << program_invocation_name;
    EXPECT_NE(sys_needed_file_at(*program, {sys_program_file("this program")}), nullptr);
#endif
}

// A mapped vector's elements take nothing from the heap, and keep what was written.
TEST(SysMapped, AMappedVectorTakesNothingFromTheHeap) {
    size_t before = mallinfo2().uordblks;
    size_t during;
    bool kept = true;
    {
        MappedVector<uint32_t> v;
        v.reserve(1 << 18);
        for (uint32_t i = 0; i < (1u << 18); ++i) {
            v.push_back(i * 2654435761u);
        }
        v.resize(1 << 19);  // a second mapping, the first given back
        during = mallinfo2().uordblks;
        for (uint32_t i = 0; i < (1u << 18); ++i) {
            kept = kept && v[i] == i * 2654435761u;
        }
        kept = kept && v.back() == 0;
    }
    EXPECT_EQ(during, before);
    EXPECT_EQ(mallinfo2().uordblks, before);
    EXPECT_TRUE(kept);
    EXPECT_EQ(sys_map(0), nullptr);
    EXPECT_THROW(MappedAllocator<uint64_t>().allocate(SIZE_MAX / 4), std::bad_alloc);
}

// A mapped array grows past many doublings keeping every element, zeroes what it adds, moves
// whole, refuses what cannot be mapped without changing, and takes nothing from the heap.
TEST(SysMapped, AMappedArrayGrowsKeepsAndRefuses) {
    size_t before = mallinfo2().uordblks;
    MappedArray<uint32_t> a;
    bool kept = true;
    for (uint32_t i = 0; i < (1u << 20); ++i) {
        kept = kept && a.push_back(i * 2654435761u);
    }
    EXPECT_TRUE(kept);
    ASSERT_EQ(a.size(), 1u << 20);
    EXPECT_GE(a.mapped_bytes(), a.size() * sizeof(uint32_t));
    ASSERT_TRUE(a.resize_zeroed((1u << 20) + 1000));
    for (uint32_t i = 0; i < (1u << 20); ++i) {
        kept = kept && a[i] == i * 2654435761u;
    }
    for (size_t i = 1u << 20; i < a.size(); ++i) {
        kept = kept && a[i] == 0;
    }
    EXPECT_TRUE(kept) << "an element lost in a move of the mapping, or one added not zero";
    EXPECT_EQ(mallinfo2().uordblks, before);

    MappedArray<uint32_t> moved = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.mapped_bytes(), 0u);
    ASSERT_EQ(moved.size(), (1u << 20) + 1000);
    EXPECT_EQ(moved[12345], 12345u * 2654435761u);

    // Memcheck's own mremap asserts on a size past the address space instead of refusing it,
    // so the refusals are the system's only outside it.
#ifndef ZALO_VALGRIND
    size_t size = moved.size();
    EXPECT_FALSE(moved.reserve(SIZE_MAX / 2)) << "more than can be mapped";
    EXPECT_FALSE(moved.resize_zeroed(SIZE_MAX / 8));
    EXPECT_EQ(moved.size(), size);
    EXPECT_EQ(moved[12345], 12345u * 2654435761u);
#endif
}
