// `zalo_compare --diff OLD.json NEW.json`: two comparison documents set against each other,
// the report on standard output, what went wrong said through the program's messages. It
// ends with the comparison's statuses in their sense (exit_status.h: 0 compared with nothing
// slower, 1 the report not written, 2 the command line wrong) and with its own two:
// EXIT_DIFF_SLOWER and EXIT_DIFF_NOT_COMPARED.
#pragma once

#include <string>
#include <vector>

#include "compare/diff/change.h"
#include "compare/model/messages.h"
#include "sys/result.h"

// Whether the arguments after the program's name ask for --diff.
bool diff_requested(const std::vector<std::string>& args);

// What --diff would do with these arguments: the paths and the options; or only the help, when
// it is asked for.
struct DiffCommand {
    std::string help;  // when not empty, the help to print: nothing else is set
    std::string old_path, new_path;
    DiffOptions options;
};

// The command, or a failure with status EXIT_USAGE saying what is wrong with the arguments.
Result<DiffCommand> parse_diff_command(const std::vector<std::string>& args);

// A percent from 0 to below 100 as a fraction ("2.5" or "2.5%": 0.025), or a failure saying
// why not.
Result<double> parse_noise_percent(const std::string& text);

// Runs --diff on the arguments after the program's name, saying what went wrong to
// `messages`; returns the status to end with.
int diff_main(const std::vector<std::string>& args, const Messages& messages);

// The lines that zalo_compare's --help gives to --diff, before its exit statuses.
std::string diff_help_summary();
