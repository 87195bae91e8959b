// The key wait on a Windows console: the console's input device read record by record.
#include <windows.h>

#include "bench/input_record.h"
#include "bench/key_wait.h"

namespace {

// How long the rest of a paste may lag what came before it, and how long it is discarded
// for at most, so that a mouse moving over the console does not hold the program up.
constexpr DWORD TAIL_GAP_MS = 50;
constexpr ULONGLONG TAIL_LIMIT_MS = 1000;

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

// Discards what is pending after the key, and what follows it closely: the key's release,
// the rest of a paste.
void discard_tail(HANDLE in) {
    ULONGLONG deadline = GetTickCount64() + TAIL_LIMIT_MS;
    do {
        FlushConsoleInputBuffer(in);
    } while (GetTickCount64() < deadline && WaitForSingleObject(in, TAIL_GAP_MS) == WAIT_OBJECT_0);
}

}  // namespace

void wait_for_key() {
    // The console itself, not standard input, which may be redirected.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return;  // no console
    }
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) {
        CloseHandle(in);
        return;
    }
    AcquireSRWLockExclusive(&console_lock);
    console_in = in;
    saved_mode = mode;
    ReleaseSRWLockExclusive(&console_lock);
    SetConsoleCtrlHandler(restore_on_control_event, TRUE);

    if (SetConsoleMode(in, mode & ~WAIT_MODE_OFF)) {
        // What was typed before the wait began is no answer to the prompt.
        FlushConsoleInputBuffer(in);
        if (read_key(in)) {
            discard_tail(in);
        }
    }

    restore_mode();
    SetConsoleCtrlHandler(restore_on_control_event, FALSE);
    CloseHandle(in);
}
