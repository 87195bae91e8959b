// zalo_trace: record the heap calls of a real program, and show what a trace holds.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sys/signals.h"
#include "sys/write_all.h"
#include "trace/printable.h"
#include "trace/record.h"
#include "trace/replay.h"
#include "trace/show.h"

namespace {

constexpr int USAGE_STATUS = 2;
constexpr int REFUSED_STATUS = 2;
constexpr int WRITE_FAILED_STATUS = 1;  // show's output could not be written

const char* const USAGE =
    "usage: zalo_trace record [-o FILE] -- COMMAND [ARGS...]\n"
    "       zalo_trace show [--] FILE\n"
    "       zalo_trace --help\n"
    "\n"
    "record  runs COMMAND with the recording library preloaded and writes a trace of every\n"
    "        heap call of each process it runs: the first to FILE (default zalo.trace), the\n"
    "        others to FILE.1, FILE.2, ... in the order they started. COMMAND's streams and\n"
    "        exit status are its own; the list of traces goes to standard error at the end.\n"
    "show    prints what the trace FILE holds.\n"
    "\n"
    "exit status: record: COMMAND's (ended by a signal: the same signal), 125 when the\n"
    "recorder failed (its messages included), 126 when COMMAND cannot be executed, 127 when\n"
    "it is not found;\n"
    "show: 0, 1 when the output could not be written, 2 when the trace is refused;\n"
    "2 for a wrong command line (for record, also a FILE that exists and is no regular\n"
    "file, or is a file the run needs: the recorder, COMMAND, a file an argument names,\n"
    "the file behind a standard stream).\n";

// The message can quote command-line words, so it passes through printable_text before it reaches
// the terminal. The status is returned rather than exited with, which lets a caller write `return
// usage_error(...)`.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "zalo_trace: %s\n%s", printable_text(message).c_str(), USAGE);
    return USAGE_STATUS;
}

bool write_out(int fd, const std::string& text) {
    return sys_write_all(fd, text.data(), text.size());
}

// Ends this process by `signal`, as the command ended, without a core file of its own.
[[noreturn]] void end_by_signal(int signal) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    sys_end_by_signal(signal);
}

bool is_help(const std::string& arg) {
    return arg == "-h" || arg == "--help";
}

// Help that was asked for goes to standard output and ends with 0, while usage_error prints the
// same text to standard error and ends with 2.
int help() {
    return write_out(STDOUT_FILENO, USAGE) ? 0 : WRITE_FAILED_STATUS;
}

int record(const std::vector<std::string>& args) {
    RecordRun run;
    run.output = "zalo.trace";
    size_t i = 0;
    bool output_given = false;
    // The loop ends at "--" or at the first word that is no option, and `i` is then the index of
    // the command's first word. With {"-o", "t", "--", "ls", "-l"}, "-o" takes "t", "--" moves `i`
    // to 3, and the command is {"ls", "-l"}. Options after that word belong to the command, --help
    // included.
    for (; i < args.size(); ++i) {
        if (args[i] == "--") {
            ++i;
            break;
        }
        if (is_help(args[i])) {
            return help();
        }
        if (args[i] == "-o" || args[i] == "--output") {
            if (output_given) {
                return usage_error(args[i] + " is given twice");
            }
            // The end of the list is tested first, because args[i + 1] does not exist when the
            // option is the last word.
            if (i + 1 == args.size() || args[i + 1].empty()) {
                return usage_error(args[i] + " needs a file name");
            }
            run.output = args[++i];
            output_given = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("record: unknown option " + args[i]);
        } else {
            break;
        }
    }
    run.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (run.command.empty() || run.command[0].empty()) {
        return usage_error("record: no COMMAND to run");
    }
    // readlink writes no terminating NUL, so the string is built from the returned length. A
    // failure gives -1, and the library path is then empty.
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    run.library =
        length > 0 ? record_library_for(std::string(self, static_cast<size_t>(length))) : "";
    // The result of this write is dropped: a notice that cannot be shown does not change the exit
    // status, unlike the final messages below.
    run.notice = [](const std::string& text) { write_out(STDERR_FILENO, text); };
    RecordOutcome outcome = trace_record(run);
    // The messages must go out before either end_by_signal call, since that function does not
    // return. An interruption of the recorder is then looked at before the command's own ending.
    bool said = write_out(STDERR_FILENO, outcome.messages);
    if (outcome.interrupted != 0) {
        end_by_signal(outcome.interrupted);
    }
    // Lost messages replace only a success: a command that exited with 3 still gives 3, and one
    // ended by a signal still ends this process by that signal.
    if (!said && outcome.exit_code == 0 && outcome.signal == 0) {
        return RECORD_FAILED_STATUS;  // the list of what was written is lost: the run failed
    }
    if (outcome.signal != 0) {
        end_by_signal(outcome.signal);
    }
    return outcome.exit_code;
}

int show(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    bool options_done = false;
    for (const std::string& arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && is_help(arg)) {
            return help();
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" and an empty word are not options here and count as file names, as does
            // whatever follows "--".
            return usage_error("show: unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 1) {
        return usage_error("show takes one FILE");
    }
    PreparedTrace trace;
    std::string error;
    if (!trace_prepare(files[0], trace, error)) {
        std::fprintf(stderr, "zalo_trace: %s\n", printable_text(error).c_str());
        return REFUSED_STATUS;
    }
    // The whole text is built from an accepted trace before the first byte is written, so a
    // refused trace leaves standard output empty.
    if (!write_out(STDOUT_FILENO, trace_show_text(trace))) {
        std::fprintf(stderr, "zalo_trace: cannot write the output: %s\n", std::strerror(errno));
        return WRITE_FAILED_STATUS;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With an argc of 0 there is no program name to skip, and starting at argv + 1 would put the
    // range's begin after its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        return usage_error("a subcommand is needed");
    }
    std::string subcommand = args[0];
    args.erase(args.begin());
    if (subcommand == "record") {
        return record(args);
    }
    if (subcommand == "show") {
        return show(args);
    }
    if (is_help(subcommand)) {
        return help();
    }
    return usage_error("unknown subcommand " + subcommand);
}
