// The key wait on a real console: key_wait_probe on a pseudo console, typed into as a
// terminal sends keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "bench/key_wait_probe.h"
#include "testing/console_testing.h"

namespace {

using namespace std::chrono_literals;

const std::wstring PROBE = beside_this_program(L"key_wait_probe.exe");

// Types the key that should end the wait (and `rest`, 10 ms later), then a 'z', which must
// be the first key that the probe reads after the wait.
void expect_key_ends_wait(ConsoleChild& child, const std::string& key,
                          const std::string& rest = "") {
    child.type(key);
    if (!rest.empty()) {
        Sleep(10);
        child.type(rest);
    }
    ASSERT_TRUE(child.read_until("waited", 5s))
        << "the key did not end the wait; the probe: " << wait_process(child.process, 0ms)
        << ", its output: " << child.output;
    child.type("z");
    EXPECT_EQ(wait_process(child.process, 10s), WAIT_OK);
}

TEST(KeyWait, EveryKindOfKeyEndsTheWaitAndNothingIsLeftBehind) {
    const struct {
        const char* name;
        const char* keys;
        const char* rest = "";  // typed 10 ms after the keys
    } keys[] = {
        {"letter", "x"},
        {"Enter", "\r"},
        {"Escape", "\x1b"},
        {"Alt+x", "\x1bx"},
        {"arrow up", "\x1b[A"},
        {"Ctrl+arrow", "\x1b[1;5C"},
        {"Home", "\x1b[H"},
        {"Delete", "\x1b[3~"},
        {"F1", "\x1bOP"},
        {"F5", "\x1b[15~"},
        {"two-byte character", "\xc3\xa9"},
        {"character beyond 16 bits, two records", "\xf0\x9f\x98\x80"},
        {"paste", "pasted text\r"},
        {"paste arriving in two pieces", "pasted ", "text\r"},
        // With processed input off, the console delivers it as the key it is, the character 3.
        {"Ctrl+C", "\x03"},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.name);
        // wine's console now and then turns a typed character 3 into a Ctrl+C event although
        // processed input is off (about one run in four on a loaded machine), and the event
        // ends the probe before the wait has read anything: a fresh probe then, three at most.
        for (int probe = 1;; ++probe) {
            ConsoleChild child(PROBE, L"wait");
            ASSERT_NE(child.process, nullptr);
            ASSERT_TRUE(child.read_until("waiting", 10s)) << child.output;
            bool ctrl_c = std::strcmp(key.keys, "\x03") == 0;
            if (ctrl_c && probe < 3) {
                child.type(key.keys);
                if (!child.read_until("waited", 5s) &&
                    wait_process(child.process, 0ms) != STILL_ACTIVE) {
                    continue;  // ended by the event
                }
                ASSERT_TRUE(child.output.find("waited") != std::string::npos) << child.output;
                child.type("z");
                EXPECT_EQ(wait_process(child.process, 10s), WAIT_OK);
                break;
            }
            expect_key_ends_wait(child, key.keys, key.rest);
            break;
        }
    }
}

TEST(KeyWait, ThePromptIsShownOnTheConsoleWhenStandardOutputIsNotIt) {
    ConsoleChild child(PROBE, L"wait");
    ASSERT_NE(child.process, nullptr);
    ASSERT_TRUE(child.read_until("waiting", 10s)) << child.output;
    std::string prompt(PROBE_PROMPT, std::strlen(PROBE_PROMPT) - 1);  // without its newline
    EXPECT_NE(child.screen.find(prompt), std::string::npos) << child.screen;
    EXPECT_EQ(child.output.find(prompt), std::string::npos) << "the prompt went to the report";
    expect_key_ends_wait(child, "x");
}

TEST(KeyWait, KeysTypedBeforeTheWaitDoNotEndIt) {
    ConsoleChild child(PROBE, L"typeahead");
    ASSERT_NE(child.process, nullptr);
    ASSERT_TRUE(child.read_until("ready", 10s));
    child.type("abc\x1b[A");
    ASSERT_TRUE(child.read_until("waiting", 10s)) << child.output;
    EXPECT_FALSE(child.read_until("waited", 300ms)) << "input from before the wait ended it";
    expect_key_ends_wait(child, "k");
}

TEST(KeyWait, RedirectedStandardInputDoesNotEndTheWait) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE input = nullptr;
    HANDLE input_writer = nullptr;
    ASSERT_TRUE(CreatePipe(&input, &input_writer, &inherited, 0));
    DWORD written = 0;
    WriteFile(input_writer, "k\r\n", 3, &written, nullptr);
    CloseHandle(input_writer);  // standard input holds a line, then ends
    ConsoleChild child(PROBE, L"wait", input);
    CloseHandle(input);
    ASSERT_NE(child.process, nullptr);
    ASSERT_TRUE(child.read_until("waiting", 10s)) << child.output;
    EXPECT_FALSE(child.read_until("waited", 300ms)) << "standard input ended the wait";
    expect_key_ends_wait(child, "k");
}

TEST(KeyWait, ControlEventsLeaveTheConsoleAsItWas) {
    // The probe checks the console's mode in a control handler that runs after the wait's.
    const struct {
        const char* name;
        const wchar_t* probe_argument;
    } events[] = {
        {"Ctrl+Break", L"break"},
        {"Ctrl+C as a signal, sent to the console", L"interrupt"},
    };
    for (const auto& event : events) {
        SCOPED_TRACE(event.name);
        ConsoleChild child(PROBE, event.probe_argument);
        ASSERT_NE(child.process, nullptr);
        ASSERT_TRUE(child.read_until("waiting", 10s)) << child.output;
        DWORD code = wait_process(child.process, 10s);
        if (code == CANNOT_SEND) {
            // wine sends only Ctrl+C to a whole console.
            std::printf("%s: this system cannot send it, not tried\n", event.name);
            continue;
        }
        EXPECT_EQ(code, WAIT_OK);
    }
}

TEST(KeyWait, ClosedConsoleEndsTheWait) {
    ConsoleChild child(PROBE, L"wait");
    ASSERT_NE(child.process, nullptr);
    ASSERT_TRUE(child.read_until("waiting", 10s)) << child.output;
    child.close_console();
    EXPECT_NE(wait_process(child.process, 10s), STILL_ACTIVE) << "the wait did not end";
}

TEST(KeyWait, NoConsoleEndsTheWaitAtOnce) {
    HANDLE process = start_without_console(PROBE, L"bare");
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(wait_process(process, 10s), WAIT_OK) << "the wait did not end";
    TerminateProcess(process, 1);
    CloseHandle(process);
}

// A probe that has ended ends the wait for its output at once, not after the time-out.
TEST(ConsoleChild, AWaitEndsWhenTheChildHasEnded) {
    ConsoleChild child(PROBE, L"");  // no argument: the probe ends at once
    ASSERT_NE(child.process, nullptr);
    EXPECT_FALSE(child.read_until("waiting", std::chrono::hours(1)));
    EXPECT_EQ(wait_process(child.process, 10s), BAD_USE);
}

}  // namespace
