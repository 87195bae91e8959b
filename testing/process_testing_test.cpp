// The waits of the test support end as soon as the child they watch has ended: no test
// waits long for something that cannot come.
#include "testing/process_testing.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Far longer than any run of the suite: a wait that lasts it has missed the child's end.
constexpr auto FOREVER = std::chrono::hours(1);

// Runs `wait` in a forked child, which exits with its result: 1 true, 0 false; -1 when the
// wait did not return within a minute.
int wait_result(const std::function<bool()>& wait) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(wait() ? 1 : 0);
    }
    int status = wait_child(pid, 60s);
    if (status == -1) {
        kill(pid, SIGKILL);
        wait_child(pid, 10s);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PtyChild, WaitsEndWhenTheChildHasEnded) {
    const struct {
        const char* name;
        std::function<bool(PtyChild&)> wait;
        int result;
    } cases[] = {
        {"text it never wrote", [](PtyChild& c) { return c.read_until("never", FOREVER); }, 0},
        {"text it wrote just before it ended",
         [](PtyChild& c) { return c.read_until("last words", FOREVER); }, 1},
        {"settings it never set",
         [](PtyChild& c) { return c.settings_become(in_key_wait, FOREVER); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result = wait_result([&c] {
            PtyChild child([] {
                ssize_t written = write(1, "last words\n", 11);
                return written == 11 ? 0 : 1;
            });
            return c.wait(child);
        });
        EXPECT_EQ(result, c.result) << "-1: the wait outlasted the child";
    }
}

TEST(PtyChild, WaitsStillSeeWhatALiveChildDoes) {
    PtyChild child([] {
        ssize_t written = write(1, "hello\n", 6);
        termios raw{};
        tcgetattr(0, &raw);
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(0, TCSANOW, &raw);
        char byte = 0;
        return written == 6 && read(0, &byte, 1) == 1 ? 0 : 1;
    });
    EXPECT_TRUE(child.read_until("hello", 10s));
    EXPECT_TRUE(child.settings_become(in_key_wait, 10s));
    EXPECT_FALSE(child.read_until("never", 100ms)) << "a live child that writes nothing more";
    child.type("k");
    EXPECT_EQ(wait_child(child.pid, 10s), 0);
}

}  // namespace
