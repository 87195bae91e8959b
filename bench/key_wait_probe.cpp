// The key wait in a process of its own, for key_wait_win_test, which runs it on a pseudo
// console. It reports on standard output when it is ready, when the wait has begun and
// when it has ended, and its checks of what the wait left behind through its exit code.
//   key_wait_probe bare       the wait alone
//   key_wait_probe wait       the wait, then checks of the console's mode and of the input
//                             that follows: the next key must be the 'z' the test types
//   key_wait_probe typeahead  as wait, but only once keys typed before it are pending
//   key_wait_probe break      the wait, ended by Ctrl+Break sent to the console
//   key_wait_probe interrupt  the wait, ended by Ctrl+C sent to the console as a signal
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/input_record.h"
#include "bench/key_wait.h"
#include "bench/key_wait_probe.h"

namespace {

HANDLE console_in;
DWORD mode_before;

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

DWORD console_mode() {
    DWORD mode = 0;
    GetConsoleMode(console_in, &mode);
    return mode;
}

// No control event, or the one to send to every process on the console during the wait.
constexpr DWORD NO_EVENT = ~DWORD{0};

// Says "waiting" once the wait has turned line input off and has had ample time to discard
// what was pending then (it takes some 100 ms); then sends `event`, if any. The wait's mode
// must have echo off too, and Ctrl+C as a key rather than a signal.
void watch_wait(DWORD event) {
    while ((console_mode() & ENABLE_LINE_INPUT) != 0) {
        Sleep(1);
    }
    Sleep(300);
    if ((console_mode() & (ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT)) != 0) {
        ExitProcess(WAIT_MODE_WRONG);
    }
    say("waiting\n");
    if (event != NO_EVENT && !GenerateConsoleCtrlEvent(event, 0)) {
        ExitProcess(CANNOT_SEND);
    }
}

// Registered before the wait's own handler, so it runs after that one has passed the event
// on, in place of the default handler, which would end the process.
BOOL WINAPI after_wait_handler(DWORD) {
    ExitProcess(console_mode() == mode_before ? WAIT_OK : SETTINGS_CHANGED);
}

// The first key after the wait, as the next program reading the console would see it.
bool next_key_is(wchar_t expected) {
    while (WaitForSingleObject(console_in, 5000) == WAIT_OBJECT_0) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(console_in, &record, 1, &got) || got != 1) {
            return false;
        }
        if (input_record_ends_wait(record)) {
            return record.Event.KeyEvent.uChar.UnicodeChar == expected;
        }
    }
    return false;
}

// Waits up to five seconds for the console to hold input.
bool input_pending() {
    for (int i = 0; i < 1000; ++i) {
        DWORD pending = 0;
        if (GetNumberOfConsoleInputEvents(console_in, &pending) && pending > 0) {
            return true;
        }
        Sleep(5);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return BAD_USE;
    }
    const char* what = argv[1];
    if (std::strcmp(what, "bare") == 0) {
        say("ready\n");
        wait_for_key(PROBE_PROMPT);
        say("waited\n");
        return WAIT_OK;
    }
    console_in =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    mode_before = console_mode();
    DWORD event = std::strcmp(what, "break") == 0       ? CTRL_BREAK_EVENT
                  : std::strcmp(what, "interrupt") == 0 ? CTRL_C_EVENT
                                                        : NO_EVENT;
    if (event != NO_EVENT) {
        SetConsoleCtrlHandler(after_wait_handler, TRUE);
    }
    say("ready\n");
    if (std::strcmp(what, "typeahead") == 0 && !input_pending()) {
        return NO_TYPEAHEAD;
    }
    std::thread watcher(watch_wait, event);
    wait_for_key(PROBE_PROMPT);
    watcher.join();
    say("waited\n");
    if (console_mode() != mode_before) {
        return SETTINGS_CHANGED;
    }
    return next_key_is(L'z') ? WAIT_OK : INPUT_LEFT_BEHIND;
}
