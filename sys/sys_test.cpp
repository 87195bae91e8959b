// The shared primitives against the real system: a write that signals interrupt and a pipe
// takes in pieces, every ending signal ending a child as its default would, and mapped memory
// that takes nothing from the heap.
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
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sys/mapped.h"
#include "sys/signals.h"
#include "sys/write_all.h"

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

}  // namespace

// A pipe holds 64 KiB, and a slow reader empties it a page at a time: the data goes through in
// partial writes, and each write that starts on the full pipe is interrupted by an alarm
// before anything of it is written. It arrives whole and in order.
TEST(SysWriteAll, WritesEveryByteThroughPartialAndInterruptedWrites) {
    std::string data(256 << 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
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
        written = sys_write_all(fds[1], data.data(), data.size());
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or out of order";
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
