// Test support on Windows: child processes with and without a console. A pseudo console
// stands in for a terminal: the test types into it as a terminal sends keys, and the
// console turns them into the input records a real console delivers.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

// A program beside this test program's executable, as a full path.
inline std::wstring beside_this_program(const std::wstring& name) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// The exit code of a process once it has ended, or STILL_ACTIVE after `timeout`.
inline DWORD wait_process(HANDLE process, std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return STILL_ACTIVE;
    }
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    return code;
}

// A child process attached to a fresh pseudo console, its standard output and error a pipe
// that the test reads, and its standard input the given handle (none by default).
struct ConsoleChild {
    HPCON console = nullptr;
    HANDLE keys = nullptr;     // the terminal's side of the console's input
    HANDLE drawn = nullptr;    // the terminal's side of the console's output
    HANDLE reports = nullptr;  // the child's standard output and error
    HANDLE process = nullptr;
    std::string output;  // what the child wrote to standard output so far
    std::string screen;  // what the console drew so far, escape sequences and all

    ConsoleChild(const std::wstring& program, const std::wstring& arguments,
                 HANDLE standard_input = nullptr) {
        HANDLE console_keys = nullptr;
        HANDLE console_drawn = nullptr;
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE child_reports = nullptr;
        if (!CreatePipe(&console_keys, &keys, nullptr, 0) ||
            !CreatePipe(&drawn, &console_drawn, nullptr, 0) ||
            !CreatePipe(&reports, &child_reports, &inherited, 0) ||
            !SetHandleInformation(reports, HANDLE_FLAG_INHERIT, 0) ||
            FAILED(CreatePseudoConsole({80, 25}, console_keys, console_drawn, 0, &console))) {
            console = nullptr;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> attribute_storage(size);  // as aligned as operator new makes it
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
        bool attributes_made =
            console != nullptr && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard_input;
        startup.StartupInfo.hStdOutput = child_reports;
        startup.StartupInfo.hStdError = child_reports;
        startup.lpAttributeList = attributes;
        std::wstring command = L"\"" + program + L"\" " + arguments;
        PROCESS_INFORMATION started{};
        // Inheriting handles passes the standard handles on; the console's own pipe ends
        // are not inheritable.
        if (attributes_made &&
            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                      sizeof console, nullptr, nullptr) &&
            CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                           &started)) {
            process = started.hProcess;
            CloseHandle(started.hThread);
        }
        if (attributes_made) {
            DeleteProcThreadAttributeList(attributes);
        }
        // The console and the child hold their own ends now.
        for (HANDLE end : {console_keys, console_drawn, child_reports}) {
            if (end != nullptr) {
                CloseHandle(end);
            }
        }
    }

    ~ConsoleChild() {
        if (process != nullptr) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
        }
        // The output first, so that closing the console cannot wait on a full pipe.
        if (drawn != nullptr) {
            CloseHandle(drawn);
        }
        close_console();
        for (HANDLE end : {keys, reports}) {
            if (end != nullptr) {
                CloseHandle(end);
            }
        }
    }

    void close_console() {
        if (console != nullptr) {
            ClosePseudoConsole(console);
            console = nullptr;
        }
    }

    // Reads the child's standard output until it holds `text`; false after `timeout`, or as
    // soon as the child has ended without writing it. What the console draws meanwhile is
    // read into `screen`, so that the console never blocks.
    bool read_until(const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // Whether it had ended is asked before the last look at its output, so that what it
            // wrote just before it ended is still read.
            bool ended = process == nullptr || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
            bool got_any = drain(drawn, &screen);
            got_any |= drain(reports, &output);
            if (!got_any) {
                if (ended) {
                    return output.find(text) != std::string::npos;
                }
                Sleep(5);
            }
        }
        return true;
    }

    // Sends keys as a terminal sends them: characters, escape sequences.
    void type(const std::string& text) const {
        DWORD written = 0;
        WriteFile(keys, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

  private:
    // Reads what a pipe holds without blocking, appending it to `into` if given.
    static bool drain(HANDLE pipe, std::string* into) {
        DWORD available = 0;
        if (pipe == nullptr || !PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
            available == 0) {
            return false;
        }
        std::string buffer(available, '\0');
        DWORD got = 0;
        if (!ReadFile(pipe, buffer.data(), available, &got, nullptr)) {
            return false;
        }
        if (into != nullptr) {
            into->append(buffer, 0, got);
        }
        return got > 0;
    }
};

// Starts a program without any console; its process handle, or null.
inline HANDLE start_without_console(const std::wstring& program, const std::wstring& arguments) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring command = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &started)) {
        return nullptr;
    }
    CloseHandle(started.hThread);
    return started.hProcess;
}
