// `zalo_trace record`: runs a command with the recording library preloaded, waits for it and
// every process it leaves running, and keeps one trace per process image it ran.
//
// Where traces go: while the command runs, the library writes into a private directory made
// with mkdtemp beside the output (.zalo-trace-XXXXXX), so that each trace is then put in
// place by a rename on the same file system. The trace of the command's own first image is
// OUTPUT; every other image's (children, and images after an exec) is OUTPUT.1, OUTPUT.2,
// ... in the order they started. A complete trace replaces an existing file of its name; a
// cut one (a process killed before its end) never does: it takes the name only if it is
// free, or else OUTPUT.cut (then .cut.1, ...). Traces named OUTPUT.N past the last of this
// run, from an earlier recording to the same name, are removed (up to the first such name
// that is no trace), and said so. The private directory is removed at the end.
//
// The command's environment is this process's with LD_PRELOAD set to the library's absolute
// path followed by the entries already there (so the recorder sees every call first, and
// forwards it to a preloaded heap), and ZALO_TRACE_DIR naming the private directory. Its
// standard streams are this process's, untouched. SIGINT and SIGQUIT, which a terminal sends
// to the command as well, are waited out while it runs; SIGTERM and SIGHUP are passed on to
// the command (and, once it has ended, to the processes it left, which a second one kills).
// Once the command has ended, the processes it left running are waited for, and the recorder
// says so at once: Ctrl+C then ends them (SIGTERM), a second Ctrl+C or a Ctrl+\ kills them,
// and the recorder ends by that signal once their traces are kept.
//
// Refused before the command runs (RECORD_REFUSED_STATUS, nothing written, nothing run): an
// output that exists and is not a regular file (a directory, a device, a named pipe, a
// socket, or a symbolic link, which the rename would replace rather than follow), and an
// output that is one of the files the run needs: the recorder itself, its library, the
// command's executable (as it is then run: argv[0] as given when it holds a '/', else its
// first executable match in PATH), a file named by one of the command's arguments (the
// whole argument, or what follows its first '='), or the file behind one of the recorder's
// standard streams. Files are compared by identity (device and inode), so another name or a
// hard link of the same file is refused too.
//
// Every path and command line in the messages passes through printable_text
// (trace/printable.h), so that no escape sequence reaches the terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

inline constexpr int RECORD_REFUSED_STATUS = 2;   // the command line is wrong (the output)
inline constexpr int RECORD_FAILED_STATUS = 125;  // the recorder itself failed
inline constexpr int RECORD_CANNOT_EXECUTE = 126;
inline constexpr int RECORD_NOT_FOUND = 127;

struct RecordRun {
    std::string output;                // the first image's trace
    std::vector<std::string> command;  // argv; argv[0] is searched in PATH without a '/'
    std::string library;               // the recording library, an absolute path
    bool compress = true;              // zstd blocks where they are smaller
    // Where the lines are said that must be read while the run goes on (what it waits for);
    // none: they join the outcome's messages.
    std::function<void(const std::string&)> notice;
};

// How it went, for the caller to report and to end by.
struct RecordOutcome {
    int exit_code = 0;     // the command's exit status, or this program's own (2, 125, 126, 127)
    int signal = 0;        // the signal that ended the command, if one did: end by it too
    int interrupted = 0;   // the signal that ended the wait for what the command left: end by it
    std::string messages;  // for standard error, line by line
};

RecordOutcome trace_record(const RecordRun& run);

// The file that runs for `name` (argv[0]), found as execvp finds it: `name` itself when it
// holds a '/', else the first entry of PATH (the system's default path when PATH is unset;
// an empty entry is the working directory) where `name` is an executable file and no
// directory. `error` is 0, or ENOENT when nothing of that name is found, EACCES when only
// files that cannot be executed are.
std::string command_file(const std::string& name, int& error);

// The recording library of the program whose file is `self` (/proc/self/exe): beside it
// (the build tree), or where an installation puts it relative to its program. Empty when
// neither exists.
std::string record_library_for(const std::string& self);
