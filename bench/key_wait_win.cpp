// The key wait on a Windows console: the console's input device read record by record.
#include <windows.h>

#include <cstring>

#include "bench/input_record.h"
#include "bench/key_wait.h"

namespace {

// The modes that the wait turns off: line input, echo, Ctrl+C as a signal rather than a
// key, and keys sent as escape sequences rather than as key records.
constexpr DWORD WAIT_MODE_OFF =
    ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT;

// The console input and its mode before the wait, shared with the control handler, which
// runs on a thread of its own. The lock keeps the two from using a handle being closed.
SRWLOCK console_lock = SRWLOCK_INIT;
HANDLE console_in = INVALID_HANDLE_VALUE;  // set while the wait's mode may be in force
DWORD saved_mode;

// Puts the console's mode back, once.
void restore_mode() {
    AcquireSRWLockExclusive(&console_lock);
    if (console_in != INVALID_HANDLE_VALUE) {
        SetConsoleMode(console_in, saved_mode);
        console_in = INVALID_HANDLE_VALUE;
    }
    ReleaseSRWLockExclusive(&console_lock);
}

// Ctrl+Break, the console closing, log-off or shut-down: the console gets its mode back,
// and the event goes on to the next handler, by default the one that ends the process.
BOOL WINAPI restore_on_control_event(DWORD) {
    restore_mode();
    return FALSE;
}

// Reads records until one ends the wait. False when reading fails.
bool read_key(HANDLE in) {
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(in, &record, 1, &got) || got != 1) {
            return false;
        }
        if (input_record_ends_wait(record)) {
            return true;
        }
    }
}

bool input_pending(HANDLE in) {
    DWORD pending = 0;
    return GetNumberOfConsoleInputEvents(in, &pending) && pending > 0;
}

// Discards the input pending now and what follows it closely: the rest of a paste, a key's
// release. Waiting on the console also makes a console that reads its terminal only on
// demand (wine's) take in what was typed there.
void discard_pending(HANDLE in) {
    ULONGLONG deadline = GetTickCount64() + KEY_WAIT_DISCARD_LIMIT_MS;
    do {
        FlushConsoleInputBuffer(in);
        WaitForSingleObject(in, KEY_WAIT_QUIET_GAP_MS);
    } while (input_pending(in) && GetTickCount64() < deadline);
    FlushConsoleInputBuffer(in);
}

// Whether standard output is the console itself, which then shows the caller's prompt.
bool output_is_console() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Writes `text` on the console, each line ended as the console expects (CR LF). False when
// the console cannot show it.
bool show_on_console(const char* text) {
    HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return false;
    }
    auto write = [out](const char* bytes, size_t length) {
        DWORD written = 0;
        return WriteConsoleA(out, bytes, static_cast<DWORD>(length), &written, nullptr) &&
               written == length;
    };
    bool shown = true;
    while (shown && *text != '\0') {
        size_t line = std::strcspn(text, "\n");
        shown = write(text, line);
        text += line;
        if (shown && *text == '\n') {
            shown = write("\r\n", 2);
            ++text;
        }
    }
    CloseHandle(out);
    return shown;
}

}  // namespace

void wait_for_key(const char* prompt) {
    // The console itself, not standard input, which may be redirected.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return;  // no console
    }
    DWORD mode = 0;
    // With the report redirected, the prompt goes on the console too, or there is no wait.
    if (!GetConsoleMode(in, &mode) || (!output_is_console() && !show_on_console(prompt))) {
        CloseHandle(in);
        return;
    }
    AcquireSRWLockExclusive(&console_lock);
    console_in = in;
    saved_mode = mode;
    ReleaseSRWLockExclusive(&console_lock);
    SetConsoleCtrlHandler(restore_on_control_event, TRUE);

    if (SetConsoleMode(in, mode & ~WAIT_MODE_OFF)) {
        // What was typed before the wait began is no answer to the prompt, and what is still
        // pending after the key is for no one.
        discard_pending(in);
        if (read_key(in)) {
            discard_pending(in);
        }
    }

    restore_mode();
    SetConsoleCtrlHandler(restore_on_control_event, FALSE);
    CloseHandle(in);
}
