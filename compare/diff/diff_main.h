// `zalo_compare --diff OLD.json NEW.json`: two comparison documents set against each other,
// the report on standard output, what went wrong on standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compare/diff/change.h"

// How --diff ends. 1, 2 and 3 mean for it what they mean for the comparison (exit_status.h);
// 4 and 5 are its own, so that a heap's CI can tell a slowdown from files it cannot compare.
enum DiffStatus {
    DIFF_NOT_SLOWER = 0,    // compared: no figure got slower beyond the noise threshold
    DIFF_ERROR = 1,         // the report could not be written
    DIFF_USAGE = 2,         // the command line is wrong
    DIFF_SLOWER = 4,        // some figure got slower beyond the noise threshold
    DIFF_NOT_COMPARED = 5,  // a file was refused, the documents are of different machines or
                            // workloads, or no figure was in both to compare
};

// Whether the arguments after the program's name ask for --diff.
bool diff_requested(const std::vector<std::string>& args);

// What --diff would do with these arguments: the paths and the options, or nothing with
// `error` (the help when asked for it, `help` set).
struct DiffCommand {
    std::string old_path, new_path;
    DiffOptions options;
};
std::optional<DiffCommand> parse_diff_command(const std::vector<std::string>& args, bool& help,
                                              std::string& error);

// A percent from 0 to below 100 as a fraction ("2.5" or "2.5%": 0.025), or nothing with
// `error`.
std::optional<double> parse_noise_percent(const std::string& text, std::string& error);

// Runs --diff on the arguments after the program's name; returns its DiffStatus.
int diff_main(const std::vector<std::string>& args);

// The lines that zalo_compare's --help gives to --diff.
std::string diff_help_summary();
