#include "bench/key_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "testing/process_testing.h"

namespace {

using namespace std::chrono_literals;

// Child side: the key wait on the child's terminal, then checks of what it left behind,
// reported through the exit status.
enum : int { WAIT_OK = 0, SETTINGS_CHANGED = 3, BYTES_LEFT_BEHIND = 4 };

void say(const char* text) {
    ssize_t written = write(1, text, std::strlen(text));
    (void)written;
}

// The first byte typed after the wait, read in non-canonical mode; -1 if none in a second.
int next_byte_after_wait() {
    termios settings{};
    tcgetattr(1, &settings);
    termios raw = settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 10;
    tcsetattr(1, TCSANOW, &raw);
    unsigned char byte = 0;
    ssize_t got = read(1, &byte, 1);
    tcsetattr(1, TCSANOW, &settings);
    return got == 1 ? byte : -1;
}

int wait_and_check() {
    termios before{};
    tcgetattr(1, &before);
    say("ready\n");
    wait_for_key("press a key\n");
    termios after{};
    tcgetattr(1, &after);
    say("waited\n");
    if (!same_settings(before, after)) {
        return SETTINGS_CHANGED;
    }
    return next_byte_after_wait() == 'z' ? WAIT_OK : BYTES_LEFT_BEHIND;
}

TEST(KeyWait, EveryKindOfKeyEndsTheWaitAndIsReadWhole) {
    const struct {
        const char* name;
        const char* bytes;
    } keys[] = {
        {"letter", "x"},
        {"Enter", "\r"},
        {"Ctrl+C, read as a key", "\x03"},
        {"Escape alone", "\x1b"},
        {"Alt+x", "\x1bx"},
        {"arrow up", "\x1b[A"},
        {"F1 (xterm)", "\x1bOP"},
        {"F5 (xterm)", "\x1b[15~"},
        {"Ctrl+arrow", "\x1b[1;5C"},
        {"F1 (Linux console)", "\x1b[[A"},
        {"two-byte character", "\xc3\xa9"},
        {"three-byte character", "\xe2\x82\xac"},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.name);
        PtyChild child(wait_and_check);
        ASSERT_TRUE(child.read_until("ready", 5s));
        ASSERT_TRUE(child.settings_become(in_key_wait, 5s));
        child.type(key.bytes);
        ASSERT_TRUE(child.read_until("waited", 5s)) << "the key did not end the wait";
        // Typed after the wait: the first byte the next reader sees must be this one.
        child.type("z");
        int status = wait_child(child.pid, 5s);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
        EXPECT_NE(child.output.find("ready\r\nwaited"), std::string::npos)
            << "the key was echoed: " << child.output;
    }
}

TEST(KeyWait, RedirectedStandardInputDoesNotEndTheWait) {
    PtyChild child([] {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        return wait_and_check();
    });
    ASSERT_TRUE(child.read_until("ready", 5s));
    ASSERT_TRUE(child.settings_become(in_key_wait, 5s));
    EXPECT_EQ(wait_child(child.pid, 200ms), -1) << "the wait ended without a key";
    child.type("k");
    ASSERT_TRUE(child.read_until("waited", 5s));
    child.type("z");
    int status = wait_child(child.pid, 5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
}

TEST(KeyWait, TerminationSignalLeavesTheTerminalAsItWas) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        PtyChild child([] {
            say("ready\n");
            wait_for_key("press a key\n");
            return WAIT_OK;
        });
        termios before = child.settings();
        ASSERT_TRUE(child.read_until("ready", 5s));
        ASSERT_TRUE(child.settings_become(in_key_wait, 5s));
        kill(child.pid, signal_number);
        int status = wait_child(child.pid, 5s);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the signal must still end the program";
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_TRUE(same_settings(child.settings(), before));
    }
}

TEST(KeyWait, HungUpTerminalEndsTheWait) {
    PtyChild child([] {
        signal(SIGHUP, SIG_IGN);
        say("ready\n");
        wait_for_key("press a key\n");
        return WAIT_OK;
    });
    ASSERT_TRUE(child.read_until("ready", 5s));
    ASSERT_TRUE(child.settings_become(in_key_wait, 5s));
    close(child.master);  // reads of the terminal fail from now on
    child.master = -1;
    int status = wait_child(child.pid, 5s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
}

TEST(KeyWait, NoTerminalEndsTheWaitAtOnce) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // a new session has no controlling terminal
        wait_for_key("press a key\n");
        _exit(WAIT_OK);
    }
    int status = wait_child(pid, 5s);
    ASSERT_TRUE(WIFEXITED(status)) << "the wait did not end";
    EXPECT_EQ(WEXITSTATUS(status), WAIT_OK);
}

}  // namespace
