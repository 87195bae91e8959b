#include "bench/key_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>

#include "sys/signals.h"
#include "testing/process_testing.h"
#include "testing/stream_testing.h"

namespace {

using namespace std::chrono_literals;

const char PROMPT[] = "press a key\n";

// How long a test waits for what must come (a line, the wait's settings, the child's end):
// only a guard against a hang, far above what a busy machine takes.
constexpr std::chrono::seconds ARRIVES{60};

// Child side: the key wait on the child's terminal, then checks of what it left behind,
// reported through the exit status.
enum : int { WAIT_OK = 0, SETTINGS_CHANGED = 3, BYTES_LEFT_BEHIND = 4, SIGNALS_CHANGED = 5 };

void say(const char* text) {
    ssize_t written = write(1, text, std::strlen(text));
    (void)written;
}

// The first byte typed after the wait, read in non-canonical mode, however long it takes to
// come (the test types it once it has seen the wait end); -1 if the read fails.
int next_byte_after_wait() {
    termios settings{};
    tcgetattr(1, &settings);
    termios raw = settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(1, TCSANOW, &raw);
    unsigned char byte = 0;
    ssize_t got = read(1, &byte, 1);
    tcsetattr(1, TCSANOW, &settings);
    return got == 1 ? byte : -1;
}

// Standard output is the terminal here, so the wait adds no prompt of its own.
int wait_and_check() {
    termios before{};
    tcgetattr(1, &before);
    say("ready\n");
    wait_for_key(PROMPT);
    termios after{};
    tcgetattr(1, &after);
    say("waited\n");
    if (!same_settings(before, after)) {
        return SETTINGS_CHANGED;
    }
    return next_byte_after_wait() == 'z' ? WAIT_OK : BYTES_LEFT_BEHIND;
}

TEST(KeyWait, EveryKindOfKeyEndsTheWaitAndIsReadWhole) {
    const std::string long_paste = std::string(3000, 'p') + "\r";
    const struct {
        const char* name;
        std::string bytes;
        const char* later;  // typed 10 ms after `bytes`, as a terminal may send a key's rest
    } keys[] = {
        {"letter", "x", nullptr},
        {"Enter", "\r", nullptr},
        {"Ctrl+C, read as a key", "\x03", nullptr},
        {"Escape alone", "\x1b", nullptr},
        {"Alt+x", "\x1bx", nullptr},
        {"arrow up", "\x1b[A", nullptr},
        {"F1 (xterm)", "\x1bOP", nullptr},
        {"F5 (xterm)", "\x1b[15~", nullptr},
        {"Ctrl+arrow", "\x1b[1;5C", nullptr},
        {"F1 (Linux console)", "\x1b[[A", nullptr},
        {"two-byte character", "\xc3\xa9", nullptr},
        {"three-byte character", "\xe2\x82\xac", nullptr},
        {"four-byte character", "\xf0\x9f\x98\x80", nullptr},
        {"arrow up, Escape apart", "\x1b", "[A"},
        {"F5 (xterm), split in its parameters", "\x1b[1", "5~"},
        {"four-byte character, split", "\xf0\x9f", "\x98\x80"},
        {"a pasted command", "xtouch f\r", nullptr},
        {"a pasted command, in two chunks", "xtouch", " f\r"},
        {"a long paste", long_paste, nullptr},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.name);
        PtyChild child(wait_and_check);
        ASSERT_TRUE(child.read_until("ready", ARRIVES));
        ASSERT_TRUE(child.settings_become(in_key_wait, ARRIVES));
        child.type(key.bytes);
        if (key.later != nullptr) {
            std::this_thread::sleep_for(10ms);
            child.type(key.later);
        }
        ASSERT_TRUE(child.read_until("waited", ARRIVES)) << "the key did not end the wait";
        // Typed after the wait: the first byte the next reader sees must be this one.
        child.type("z");
        int status = wait_child(child.pid, ARRIVES);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
        EXPECT_NE(child.output.find("ready\r\nwaited"), std::string::npos)
            << "the key was echoed or a prompt added: " << child.output;
    }
}

TEST(KeyWait, InputTypedBeforeTheWaitDoesNotEndIt) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    PtyChild child([&] {
        say("busy\n");
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) {
            return 120;
        }
        return wait_and_check();
    });
    ASSERT_TRUE(child.read_until("busy", ARRIVES));
    // Typed while the program is still busy: a whole line and the start of another.
    child.type("abc\rde");
    ASSERT_TRUE(child.read_until("abc\r\nde", ARRIVES)) << "the terminal has not taken the keys";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(child.read_until("ready", ARRIVES));
    ASSERT_TRUE(child.settings_become(in_key_wait, ARRIVES));
    EXPECT_FALSE(child.read_until("waited", 300ms)) << "keys typed before the wait ended it";
    child.type("k");
    ASSERT_TRUE(child.read_until("waited", ARRIVES));
    child.type("z");
    int status = wait_child(child.pid, ARRIVES);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
    close(go[0]);
    close(go[1]);
}

TEST(KeyWait, RedirectedStandardInputDoesNotEndTheWait) {
    PtyChild child([] {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        return wait_and_check();
    });
    ASSERT_TRUE(child.read_until("ready", ARRIVES));
    ASSERT_TRUE(child.settings_become(in_key_wait, ARRIVES));
    EXPECT_EQ(wait_child(child.pid, 200ms), -1) << "the wait ended without a key";
    child.type("k");
    ASSERT_TRUE(child.read_until("waited", ARRIVES));
    child.type("z");
    int status = wait_child(child.pid, ARRIVES);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
}

// What memcheck cannot deliver as the kernel does: it takes a fault signal sent from outside
// for a fault of its own, fails an assertion of its own on SIGSYS, keeps the last real-time
// signal for itself, and carries out the default action neither of SIGSTKFLT nor of the
// stop signals (the process never stops). The debug and sanitizer builds run these cases.
bool memcheck_cannot_deliver([[maybe_unused]] int signal_number) {
#ifdef ZALO_VALGRIND
    for (int s : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGSTKFLT, SIGRTMAX, SIGTSTP,
                  SIGTTIN, SIGTTOU}) {
        if (s == signal_number) {
            return true;
        }
    }
#endif
    return false;
}

// A job-control shell in miniature, run as the session leader of the child's terminal. It
// starts `job` in a process group of its own, in the foreground or the background, and
// says "job PID". When the job stops, it takes the terminal back and says "stopped"; a
// byte from `commands` then continues the job: 'f' in the foreground, as "fg" does, 'b'
// in the background, as "bg" does. Its exit status is the job's.
int mini_shell(int (*job)(), bool foreground, int commands) {
    signal(SIGTTOU, SIG_IGN);  // so the shell can hand the terminal around
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTTOU, SIG_DFL);
        setpgid(0, 0);
        while (foreground && tcgetpgrp(0) != getpgrp()) {
            std::this_thread::sleep_for(1ms);
        }
        _exit(job());
    }
    setpgid(pid, pid);
    say(("job " + std::to_string(pid) + "\n").c_str());  // before the job can say anything
    if (foreground) {
        tcsetpgrp(0, pid);
    }
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WUNTRACED) != pid) {
            return 121;
        }
        if (!WIFSTOPPED(status)) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        tcsetpgrp(0, getpgrp());
        say("stopped\n");
        char command = 0;
        if (read(commands, &command, 1) != 1) {
            kill(-pid, SIGKILL);
            return 122;
        }
        if (command == 'f') {
            tcsetpgrp(0, pid);
        }
        kill(-pid, SIGCONT);
    }
}

// A terminal whose session leader is mini_shell, running wait_and_check as its job; the
// test holds the other end of the shell's commands.
struct ShellWithJob {
    int commands[2] = {-1, -1};
    std::unique_ptr<PtyChild> terminal;
    pid_t job = -1;

    explicit ShellWithJob(bool foreground) {
        if (pipe(commands) != 0) {
            return;
        }
        terminal = std::make_unique<PtyChild>([this, foreground] {
            close(commands[1]);
            return mini_shell(wait_and_check, foreground, commands[0]);
        });
        close(commands[0]);
        if (terminal->read_until("job ", ARRIVES) && terminal->read_until("\n", ARRIVES)) {
            job = static_cast<pid_t>(
                std::stol(terminal->output.substr(terminal->output.find("job ") + 4)));
        }
    }
    // A job left waiting by a failed test goes too. While the shell lives it has not reaped
    // the job, so the job's process group is still the job's.
    ~ShellWithJob() {
        if (job > 0 && terminal && wait_child(terminal->pid, 0ms) == -1) {
            kill(-job, SIGKILL);
        }
        close(commands[1]);
    }

    bool command(char c) const { return write(commands[1], &c, 1) == 1; }

    // "fg": the wait's settings must come back, and then one key end the wait.
    void continue_and_press_a_key() const {
        ASSERT_TRUE(command('f'));
        ASSERT_TRUE(terminal->settings_become(in_key_wait, ARRIVES))
            << "the settings came not back";
        EXPECT_FALSE(terminal->read_until("waited", 200ms)) << "continuing ended the wait";
        terminal->type("k");
        ASSERT_TRUE(terminal->read_until("waited", ARRIVES)) << "one key does not end the wait";
        terminal->type("z");
        int status = wait_child(terminal->pid, ARRIVES);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
    }
};

TEST(KeyWait, StopsWithTheTerminalAsItWasAndWaitsOnWhenContinued) {
    if (memcheck_cannot_deliver(SIGTSTP)) {
        GTEST_SKIP() << "memcheck does not stop a process";
    }
    for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(signal_number));
        ShellWithJob shell(true);
        ASSERT_GT(shell.job, 0);
        PtyChild& terminal = *shell.terminal;
        const termios before = fresh_terminal_settings();
        ASSERT_TRUE(terminal.read_until("ready", ARRIVES));
        ASSERT_TRUE(terminal.settings_become(in_key_wait, ARRIVES));
        kill(shell.job, signal_number);
        ASSERT_TRUE(terminal.read_until("stopped", ARRIVES));
        EXPECT_TRUE(same_settings(terminal.settings(), before)) << "stopped in the wait's settings";
        shell.continue_and_press_a_key();
    }
}

TEST(KeyWait, AJobInTheBackgroundLeavesTheTerminalToTheForeground) {
    if (memcheck_cannot_deliver(SIGTTOU)) {
        GTEST_SKIP() << "memcheck does not stop a process";
    }
    ShellWithJob shell(false);
    PtyChild& terminal = *shell.terminal;
    const termios before = fresh_terminal_settings();
    // The wait's change of the terminal stops a job in the background (SIGTTOU).
    ASSERT_TRUE(terminal.read_until("stopped", ARRIVES));
    EXPECT_TRUE(same_settings(terminal.settings(), before));
    // The shell edits its next command line in settings of its own, and continues the job
    // in the background ("bg"): the job must stop again and leave the shell's settings.
    termios editing = before;
    editing.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &editing), 0);
    terminal.output.clear();
    ASSERT_TRUE(shell.command('b'));
    ASSERT_TRUE(terminal.read_until("stopped", ARRIVES));
    EXPECT_TRUE(same_settings(terminal.settings(), editing))
        << "the job changed the shell's terminal";

    ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &before), 0);
    shell.continue_and_press_a_key();
}

// Every signal whose default action ends the process and that a process can catch: the list's
// one home, and the real-time signals. That nothing is missing from it is sys_test's to check,
// against every signal of the system.
std::vector<int> ending_signals() {
    std::vector<int> signals(std::begin(SYS_ENDING_SIGNALS), std::end(SYS_ENDING_SIGNALS));
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        signals.push_back(s);
    }
    return signals;
}

TEST(KeyWait, EndingSignalLeavesTheTerminalAsItWasAndStillEndsTheProcess) {
    for (int signal_number : ending_signals()) {
        if (memcheck_cannot_deliver(signal_number)) {
            continue;
        }
        SCOPED_TRACE(std::to_string(signal_number) + " " + strsignal(signal_number));
        PtyChild child([] {
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // As a program starts; a memory checker may have taken some over in this process.
            for (int s : ending_signals()) {
                signal(s, SIG_DFL);
            }
            say("ready\n");
            wait_for_key(PROMPT);
            return WAIT_OK;
        });
        const termios before = fresh_terminal_settings();
        ASSERT_TRUE(child.read_until("ready", ARRIVES));
        ASSERT_TRUE(child.settings_become(in_key_wait, ARRIVES));
        kill(child.pid, signal_number);
        int status = wait_child(child.pid, ARRIVES);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the signal must still end the program: " << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_TRUE(same_settings(child.settings(), before));
    }
}

volatile sig_atomic_t usr2_seen;
void usr2_handler(int) {
    usr2_seen = 1;
}

sighandler_t disposition(int signal_number) {
    struct sigaction action = {};
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

TEST(KeyWait, IgnoredAndHandledSignalsAreLeftAsTheyWere) {
    PtyChild child([] {
        signal(SIGUSR1, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGUSR2, usr2_handler);
        int result = wait_and_check();
        if (disposition(SIGUSR1) != SIG_IGN || disposition(SIGTSTP) != SIG_IGN ||
            disposition(SIGUSR2) != usr2_handler || disposition(SIGTERM) != SIG_DFL ||
            usr2_seen != 1) {
            return static_cast<int>(SIGNALS_CHANGED);
        }
        return result;
    });
    ASSERT_TRUE(child.read_until("ready", ARRIVES));
    ASSERT_TRUE(child.settings_become(in_key_wait, ARRIVES));
    for (int signal_number : {SIGUSR1, SIGTSTP, SIGUSR2}) {
        kill(child.pid, signal_number);
    }
    EXPECT_FALSE(child.read_until("waited", 300ms)) << "a signal ended the wait";
    EXPECT_TRUE(in_key_wait(child.settings()));
    child.type("k");
    ASSERT_TRUE(child.read_until("waited", ARRIVES));
    child.type("z");
    int status = wait_child(child.pid, ARRIVES);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
}

TEST(KeyWait, HungUpTerminalEndsTheWait) {
    PtyChild child([] {
        signal(SIGHUP, SIG_IGN);
        say("ready\n");
        wait_for_key(PROMPT);
        return WAIT_OK;
    });
    ASSERT_TRUE(child.read_until("ready", ARRIVES));
    ASSERT_TRUE(child.settings_become(in_key_wait, ARRIVES));
    close(child.master);  // reads of the terminal fail from now on
    child.master = -1;
    int status = wait_child(child.pid, ARRIVES);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
}

TEST(KeyWait, NoTerminalEndsTheWaitAtOnce) {
    // Standard input stays open and sends nothing: a wait that fell back to it would never
    // end.
    int idle[2];
    ASSERT_EQ(pipe(idle), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // a new session has no controlling terminal
        dup2(idle[0], 0);
        close(idle[1]);
        wait_for_key(PROMPT);
        _exit(WAIT_OK);
    }
    close(idle[0]);
    int status = wait_child(pid, ARRIVES);
    close(idle[1]);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the wait did not end";
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
}

// Two waits on one terminal, as `zalo_bench | zalo_bench >/dev/null` makes them: one job in
// the foreground, both with standard output elsewhere, so that each shows its prompt on the
// terminal. The child, the session's leader as a shell is, runs them on `commands` from the
// test: 'f' starts the first, 's' the second, 'z' stops the first (SIGTSTP), 'c' continues
// it; at the end it checks that the terminal is as it began.
int two_waits(int commands) {
    termios before{};
    tcgetattr(0, &before);
    signal(SIGTTOU, SIG_IGN);  // so that it can hand the terminal to the job
    // A process of the job whose leader is `job` (0: a new job, in the foreground).
    auto waiter = [](const char* prompt, const char* done, pid_t job) {
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGTTOU, SIG_DFL);
            setpgid(0, job);
            while (tcgetpgrp(0) != getpgrp()) {
                std::this_thread::sleep_for(1ms);
            }
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            wait_for_key(prompt);
            ssize_t written = write(2, done, std::strlen(done));
            _exit(written > 0 ? WAIT_OK : 1);
        }
        setpgid(pid, job == 0 ? pid : job);
        if (job == 0) {
            tcsetpgrp(0, pid);
        }
        return pid;
    };
    pid_t first = -1;
    pid_t second = -1;
    for (char command = 0; read(commands, &command, 1) == 1 && command != 'e';) {
        switch (command) {
            case 'f':
                first = waiter("first prompt\n", "first done\n", 0);
                break;
            case 's':
                second = waiter("second prompt\n", "second done\n", first);
                break;
            case 'z':
                kill(first, SIGTSTP);
                break;
            case 'c':
                kill(first, SIGCONT);
                break;
        }
    }
    for (pid_t pid : {first, second}) {
        int status = wait_child(pid, std::chrono::minutes(1));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != WAIT_OK) {
            return 121;
        }
    }
    termios after{};
    tcgetattr(0, &after);
    return same_settings(before, after) ? int{WAIT_OK} : int{SETTINGS_CHANGED};
}

struct TwoWaits {
    int commands[2] = {-1, -1};
    std::unique_ptr<PtyChild> terminal;

    TwoWaits() {
        if (pipe(commands) == 0) {
            terminal = std::make_unique<PtyChild>([this] {
                close(commands[1]);
                return two_waits(commands[0]);
            });
            close(commands[0]);
        }
    }
    ~TwoWaits() { close(commands[1]); }

    bool command(char c) const { return write(commands[1], &c, 1) == 1; }

    // Both waits ended: the terminal is as it began, and nothing typed is left on it.
    void expect_terminal_as_it_began(const termios& before) const {
        ASSERT_TRUE(command('e'));
        int status = wait_child(terminal->pid, ARRIVES);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
        EXPECT_TRUE(same_settings(terminal->settings(), before)) << "the terminal was left changed";
        EXPECT_EQ(pending_input(terminal->slave), "");
    }
};

// The second waits its turn: it shows its prompt and saves the terminal's settings only once
// the first has put them back, and each key goes to the wait that showed its prompt.
TEST(KeyWait, TwoWaitsOnOneTerminalTakeItInTurn) {
    TwoWaits waits;
    PtyChild& terminal = *waits.terminal;
    const termios before = fresh_terminal_settings();
    ASSERT_TRUE(waits.command('f'));
    ASSERT_TRUE(terminal.read_until("first prompt", ARRIVES));
    ASSERT_TRUE(terminal.settings_become(in_key_wait, ARRIVES));
    ASSERT_TRUE(waits.command('s'));
    EXPECT_FALSE(terminal.read_until("second prompt", 300ms)) << "the second did not wait its turn";
    terminal.type("a");
    ASSERT_TRUE(terminal.read_until("first done", ARRIVES));
    ASSERT_TRUE(terminal.read_until("second prompt", ARRIVES));
    ASSERT_TRUE(terminal.settings_become(in_key_wait, ARRIVES)) << "the second wait's settings";
    terminal.type("b");
    ASSERT_TRUE(terminal.read_until("second done", ARRIVES));
    waits.expect_terminal_as_it_began(before);
}

// A wait stopped by job control lets go of the terminal: another wait takes it meanwhile,
// and the first takes it back once continued and the other is done.
TEST(KeyWait, AStoppedWaitLetsAnotherTakeTheTerminal) {
    if (memcheck_cannot_deliver(SIGTSTP)) {
        GTEST_SKIP() << "memcheck does not stop a process";
    }
    TwoWaits waits;
    PtyChild& terminal = *waits.terminal;
    const termios before = fresh_terminal_settings();
    ASSERT_TRUE(waits.command('f'));
    ASSERT_TRUE(terminal.read_until("first prompt", ARRIVES));
    ASSERT_TRUE(terminal.settings_become(in_key_wait, ARRIVES));
    ASSERT_TRUE(waits.command('z'));
    ASSERT_TRUE(terminal.settings_become([&](const termios& t) { return same_settings(t, before); },
                                         ARRIVES))
        << "stopped in the wait's settings";
    ASSERT_TRUE(waits.command('s'));
    ASSERT_TRUE(terminal.read_until("second prompt", ARRIVES))
        << "the stopped wait kept the terminal";
    ASSERT_TRUE(terminal.settings_become(in_key_wait, ARRIVES));
    ASSERT_TRUE(waits.command('c'));
    EXPECT_FALSE(terminal.read_until("first done", 200ms));
    terminal.type("b");
    ASSERT_TRUE(terminal.read_until("second done", ARRIVES));
    ASSERT_TRUE(terminal.settings_become(in_key_wait, ARRIVES))
        << "the first took the terminal back";
    terminal.type("a");
    ASSERT_TRUE(terminal.read_until("first done", ARRIVES));
    waits.expect_terminal_as_it_began(before);
}

// A wait on another terminal stands in nobody's way: the lock is the terminal's own.
TEST(KeyWait, WaitsOnTwoTerminalsGoOnAtOnce) {
    PtyChild one(wait_and_check);
    PtyChild two(wait_and_check);
    for (PtyChild* child : {&one, &two}) {
        ASSERT_TRUE(child->read_until("ready", ARRIVES));
        ASSERT_TRUE(child->settings_become(in_key_wait, ARRIVES)) << "one wait held up the other";
    }
    for (PtyChild* child : {&two, &one}) {
        child->type("k");
        ASSERT_TRUE(child->read_until("waited", ARRIVES));
        child->type("z");
        int status = wait_child(child->pid, ARRIVES);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
    }
}

}  // namespace
