#include "compare/diff/diff_main.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compare/diff/report.h"
#include "compare/output_file.h"
#include "trace/printable.h"

namespace {

void say(const std::string& message) {
    std::fprintf(stderr, "zalo_compare: --diff: %s\n", printable_text(message).c_str());
}

std::string status_lines() {
    return "exit status:\n"
           "  " +
           std::to_string(DIFF_NOT_SLOWER) +
           "  compared: no figure got slower beyond the noise threshold\n"
           "  " +
           std::to_string(DIFF_ERROR) +
           "  the report could not be written\n"
           "  " +
           std::to_string(DIFF_USAGE) +
           "  the command line is wrong\n"
           "  " +
           std::to_string(DIFF_SLOWER) +
           "  some figure got slower beyond the noise threshold\n"
           "  " +
           std::to_string(DIFF_NOT_COMPARED) +
           "  not compared: a file was refused (not a comparison, truncated, edited, another\n"
           "     version of the format it cannot read), the documents are of different\n"
           "     machines or workloads, or no figure was in both";
}

std::string description() {
    return "Sets two JSON documents of zalo_compare side by side: for each test and contender\n"
           "in both, the change of the steady and the cold figure (NEW's median over OLD's,\n"
           "ns per operation, of the runs each summary used) with its 95% bootstrap interval,\n"
           "and a verdict: slower or faster when the whole interval lies beyond the noise\n"
           "threshold, unchanged when it lies within it, undecided when it reaches over the\n"
           "threshold's edge (too wide to decide: more repetitions narrow it) or a side has\n"
           "one run; then the geometric mean of the changes, and what was not compared and\n"
           "why. Documents of different machines or workloads are refused.\n";
}

}  // namespace

bool diff_requested(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--diff") != args.end();
}

std::optional<double> parse_noise_percent(const std::string& text, std::string& error) {
    std::string digits = text.ends_with('%') ? text.substr(0, text.size() - 1) : text;
    size_t point = digits.find('.');
    std::string whole = digits.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : digits.substr(point + 1);
    auto decimal = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Plain decimal digits, a point only between digits; at most 6 places, 3 before it.
    if (whole.empty() || whole.size() > 3 || !decimal(whole) || !decimal(fraction) ||
        fraction.size() > 6 || (point != std::string::npos && fraction.empty())) {
        error = "'" + text + "' is not a percent in decimal digits (such as 5 or 2.5)";
        return std::nullopt;
    }
    double percent = std::stod(whole) + (fraction.empty() ? 0.0 : std::stod("0." + fraction));
    if (percent >= 100) {
        error = "'" + text + "' is not from 0 to below 100";
        return std::nullopt;
    }
    return percent / 100;
}

std::optional<DiffCommand> parse_diff_command(const std::vector<std::string>& args, bool& help,
                                              std::string& error) {
    help = false;
    CLI::App app(description(), "zalo_compare --diff");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.footer(status_lines());
    bool diff = false;
    app.add_flag("--diff", diff, "set the two documents side by side")->required();
    DiffCommand command;
    app.add_option("OLD", command.old_path, "the earlier document")->required()->type_name("FILE");
    app.add_option("NEW", command.new_path, "the later one")->required()->type_name("FILE");
    std::string noise_text;
    app.add_option("--noise-threshold", noise_text,
                   "a change within this percent of 1 is unchanged (default " +
                       percent_text(DEFAULT_NOISE_PERCENT / 100) + ")")
        ->type_name("PERCENT");
    std::string allowed_text;
    app.add_option("--allow-different", allowed_text,
                   "compare documents that differ in these all the same:\n"
                   "machine (processor, CPUs, kernel, C library), workload\n"
                   "(its parameters, the trace, a sweep's points); comma-separated")
        ->type_name("LIST");
    app.get_formatter()->column_width(24);

    // The help wherever it is asked for: CLI11 would take "--diff --help" as a missing path.
    if (std::find_if(args.begin(), args.end(), [](const std::string& a) {
            return a == "-h" || a == "--help";
        }) != args.end()) {
        help = true;
        error = app.help();
        return std::nullopt;
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        help = true;
        error = app.help();
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return std::nullopt;
    }
    if (app.get_option("--noise-threshold")->count() > 0) {
        std::optional<double> noise = parse_noise_percent(noise_text, error);
        if (!noise) {
            error = "--noise-threshold: " + error;
            return std::nullopt;
        }
        command.options.noise = *noise;
    }
    if (app.get_option("--allow-different")->count() > 0) {
        for (size_t start = 0;;) {
            size_t comma = allowed_text.find(',', start);
            std::string item =
                allowed_text.substr(start, comma == std::string::npos ? comma : comma - start);
            Agreement a = item == "machine" ? Agreement::MACHINE : Agreement::WORKLOAD;
            if (item != "machine" && item != "workload") {
                error = "--allow-different: '" + item + "' is not machine or workload";
                return std::nullopt;
            }
            if (std::find(command.options.allowed.begin(), command.options.allowed.end(), a) !=
                command.options.allowed.end()) {
                error = "--allow-different: '" + item + "' named twice";
                return std::nullopt;
            }
            command.options.allowed.push_back(a);
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    return command;
}

int diff_main(const std::vector<std::string>& args) {
    if (!standard_streams_open()) {
        say("standard output is closed: the report would have nowhere to go");
        return DIFF_ERROR;
    }
    bool help = false;
    std::string error;
    std::optional<DiffCommand> command = parse_diff_command(args, help, error);
    if (help) {
        if (!write_all(1, error + "\n")) {
            say(std::string("cannot write standard output: ") + std::strerror(errno));
            return DIFF_ERROR;
        }
        return DIFF_NOT_SLOWER;
    }
    if (!command) {
        std::fprintf(stderr, "zalo_compare: %s\nTry 'zalo_compare --diff --help'.\n",
                     printable_text(error).c_str());
        return DIFF_USAGE;
    }
    std::optional<DiffDocument> documents[2];
    const std::string* paths[2] = {&command->old_path, &command->new_path};
    for (int i = 0; i < 2; ++i) {
        documents[i] = read_comparison_file(*paths[i], error);
        if (!documents[i]) {
            say(std::string(i == 0 ? "OLD " : "NEW ") + *paths[i] + ": " + error);
            return DIFF_NOT_COMPARED;
        }
    }
    DiffResult result = diff_documents(*documents[0], *documents[1], command->options);
    if (result.refused) {
        say(diff_refusal(result));
        return DIFF_NOT_COMPARED;
    }
    if (!write_all(1,
                   diff_report(result, command->old_path, command->new_path, command->options))) {
        say(std::string("cannot write standard output: ") + std::strerror(errno));
        return DIFF_ERROR;
    }
    if (any_slower(result)) {
        return DIFF_SLOWER;
    }
    if (result.changes.empty()) {
        say("no figure is in both files with valid runs: nothing was compared");
        return DIFF_NOT_COMPARED;
    }
    return DIFF_NOT_SLOWER;
}

std::string diff_help_summary() {
    return "\ntwo result files compared:\n"
           "  zalo_compare --diff OLD.json NEW.json [--noise-threshold PERCENT]\n"
           "               [--allow-different machine,workload]\n"
           "  prints the change of each figure in both, with its interval and a verdict:\n"
           "  faster, slower, unchanged within the noise threshold (default " +
           percent_text(DEFAULT_NOISE_PERCENT / 100) +
           "), undecided.\n"
           "  Exit status " +
           std::to_string(DIFF_SLOWER) + " when a figure got slower, " +
           std::to_string(DIFF_NOT_COMPARED) +
           " when the files cannot be compared;\n"
           "  zalo_compare --diff --help says more.";
}
