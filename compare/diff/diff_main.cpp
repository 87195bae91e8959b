/*
 * Carries a comparison of two result documents from the argument list to the exit status. The
 * arguments become a DiffCommand, which holds either a help text or two paths with their options;
 * then OLD and NEW are read in that order, compared, and the report goes to descriptor 1. Failures
 * in the arguments and the files travel as Result values that bring their own exit status, which
 * diff_main hands on. Messages are escaped before they are said, since they may quote arguments or
 * file contents. The status is decided after the report is written, so a bad verdict still comes
 * with its report.
 */
#include "compare/diff/diff_main.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compare/diff/report.h"
#include "compare/model/exit_status.h"
#include "compare/report/output_file.h"
#include "trace/printable.h"

namespace {

// A message of --diff's own, escaped: it may hold a path or a field's value from the files.
void say(const Messages& messages, const std::string& message) {
    messages.say("--diff: " + printable_text(message));
}

// The numbers come from the constants, so the help keeps in step with what diff_main returns. The
// words beside them are written by hand and must follow a change of meaning.
std::string status_lines() {
    return "exit status:\n"
           "  " +
           std::to_string(EXIT_ALL_DONE) +
           "  compared: no figure got slower beyond the noise threshold\n"
           "  " +
           std::to_string(EXIT_ERROR) +
           "  the report could not be written\n"
           "  " +
           std::to_string(EXIT_USAGE) +
           "  the command line is wrong\n"
           "  " +
           std::to_string(EXIT_DIFF_SLOWER) +
           "  some figure got slower beyond the noise threshold\n"
           "  " +
           std::to_string(EXIT_DIFF_NOT_COMPARED) +
           "  not compared: a file was refused (not a comparison, truncated, edited, another\n"
           "     version of the format it cannot read), the documents are of different\n"
           "     machines or workloads, or no figure was in both";
}

// The changes it speaks of are ratios of times, NEW over OLD, so above 1 is slower: 10 ns that
// became 11 ns is a change of 1.1.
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

// Matches a whole argument at any position; "--diff=x" does not count.
bool diff_requested(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--diff") != args.end();
}

// Splits the text at the point and converts both halves: "2.5%" becomes "2.5", then whole "2" and
// fraction "5", then 2 + 0.5 = 2.5, returned as 0.025.
Result<double> parse_noise_percent(const std::string& text) {
    // One percent sign is dropped at most: "5%%" leaves "5%", which the digit test refuses, and
    // "%" alone leaves an empty whole part.
    std::string digits = text.ends_with('%') ? text.substr(0, text.size() - 1) : text;
    size_t point = digits.find('.');
    std::string whole = digits.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : digits.substr(point + 1);
    // all_of is true for an empty string, so the condition below has to test for empty parts
    // separately.
    auto decimal = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Plain decimal digits, a point only between digits; at most 6 places, 3 before it.
    if (whole.empty() || whole.size() > 3 || !decimal(whole) || !decimal(fraction) ||
        fraction.size() > 6 || (point != std::string::npos && fraction.empty())) {
        // Refused here are, among others, "-1", "1e1", ".5", "5." and "1.2.3", whose fraction
        // "2.3" still holds a point.
        return fail("'" + text + "' is not a percent in decimal digits (such as 5 or 2.5)",
                    EXIT_USAGE);
    }
    // The checks above leave one to three digits in whole and at most six in fraction, so stod has
    // digits to convert and cannot overflow.
    double percent = std::stod(whole) + (fraction.empty() ? 0.0 : std::stod("0." + fraction));
    // Three digits let values up to 999 through to here. No test for negatives is needed, as a
    // minus sign is not a digit.
    if (percent >= 100) {
        return fail("'" + text + "' is not from 0 to below 100", EXIT_USAGE);
    }
    return percent / 100;
}

// CLI11 fills the variables bound below while it parses; the two option values are taken as plain
// text and checked afterwards, so that their errors are worded here.
Result<DiffCommand> parse_diff_command(const std::vector<std::string>& args) {
    CLI::App app(description(), "zalo_compare --diff");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.footer(status_lines());
    bool diff = false;
    // Declared because args still holds --diff, which the parser would otherwise refuse as
    // unknown. The variable is not read afterwards.
    app.add_flag("--diff", diff, "set the two documents side by side")->required();
    DiffCommand command;
    app.add_option("OLD", command.old_path, "the earlier document")->required()->type_name("FILE");
    app.add_option("NEW", command.new_path, "the later one")->required()->type_name("FILE");
    // Kept as text, since a number option would not accept the percent sign that
    // parse_noise_percent allows.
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
        // Built after the options are declared, so that it lists them, and before parsing, so that
        // help wins over arguments that would be refused.
        command.help = app.help();
        return command;
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so this handler has to come first; in the other
        // order a call for help would end as a usage error.
        command.help = app.help();
        return command;
    } catch (const CLI::ParseError& e) {
        return fail(e.what(), EXIT_USAGE);
    }
    // Asks whether the option was given, not whether its text is empty; when it was not,
    // options.noise keeps its initial value.
    if (app.get_option("--noise-threshold")->count() > 0) {
        Result<double> noise = parse_noise_percent(noise_text);
        if (!noise) {
            return noise.failure().prefixed("--noise-threshold: ");
        }
        command.options.noise = *noise;
    }
    if (app.get_option("--allow-different")->count() > 0) {
        // Walks the list comma by comma. For "machine,workload" the first comma is at 7, giving
        // "machine"; start becomes 8, no comma follows, and the rest is "workload". An empty item,
        // as after the comma in "machine,", is refused.
        for (size_t start = 0;;) {
            size_t comma = allowed_text.find(',', start);
            std::string item =
                allowed_text.substr(start, comma == std::string::npos ? comma : comma - start);
            // Any word but "machine" gives WORKLOAD for the moment; the test below returns on an
            // unknown word before the value is used.
            Agreement a = item == "machine" ? Agreement::MACHINE : Agreement::WORKLOAD;
            if (item != "machine" && item != "workload") {
                return fail("--allow-different: '" + item + "' is not machine or workload",
                            EXIT_USAGE);
            }
            // Keeps each agreement in the list at most once.
            if (std::find(command.options.allowed.begin(), command.options.allowed.end(), a) !=
                command.options.allowed.end()) {
                return fail("--allow-different: '" + item + "' named twice", EXIT_USAGE);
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

int diff_main(const std::vector<std::string>& args, const Messages& messages) {
    // Has to come before any file is opened: open hands out the lowest free descriptor, so with
    // standard output closed an input file could become descriptor 1, where the report is written.
    if (!standard_streams_open()) {
        say(messages, "standard output is closed: the report would have nowhere to go");
        return EXIT_ERROR;
    }
    Result<DiffCommand> command = parse_diff_command(args);
    if (!command) {
        // Said without the "--diff: " that say() adds, but escaped all the same, because the
        // message may quote an argument.
        messages.say(printable_text(command.message()));
        messages.notice(std::string("Try '") + PROGRAM_NAME + " --diff --help'.");
        return command.status();
    }
    if (!command->help.empty()) {
        if (!write_all(1, command->help + "\n")) {
            say(messages, std::string("cannot write standard output: ") + std::strerror(errno));
            return EXIT_ERROR;
        }
        return EXIT_ALL_DONE;
    }
    // Empty until read. The loop returns on the first failure, so past it both hold a document and
    // may be dereferenced.
    std::optional<DiffDocument> documents[2];
    const std::string* paths[2] = {&command->old_path, &command->new_path};
    for (int i = 0; i < 2; ++i) {
        // OLD is read first, so when both files are bad the message is about OLD alone.
        Result<DiffDocument> read = read_comparison_file(*paths[i]);
        if (!read) {
            say(messages,
                std::string(i == 0 ? "OLD " : "NEW ") + *paths[i] + ": " + read.message());
            return read.status();
        }
        documents[i] = std::move(*read);
    }
    DiffResult result = diff_documents(*documents[0], *documents[1], command->options);
    // Tested before the report is made, so a refusal leaves standard output empty.
    if (result.refused) {
        say(messages, diff_refusal(result));
        return EXIT_DIFF_NOT_COMPARED;
    }
    if (!write_all(1,
                   diff_report(result, command->old_path, command->new_path, command->options))) {
        say(messages, std::string("cannot write standard output: ") + std::strerror(errno));
        return EXIT_ERROR;
    }
    // Comes after the write, so a report that could not be written outranks a slower figure.
    if (any_slower(result)) {
        return EXIT_DIFF_SLOWER;
    }
    // Without this, two files with no figure in common would end with EXIT_ALL_DONE and look like
    // a pass.
    if (result.changes.empty()) {
        say(messages, "no figure is in both files with valid runs: nothing was compared");
        return EXIT_DIFF_NOT_COMPARED;
    }
    return EXIT_ALL_DONE;
}

// The default is worked out by the same expression as in the parser's option text, so both helps
// show the same number.
std::string diff_help_summary() {
    return "two result files compared:\n"
           "  zalo_compare --diff OLD.json NEW.json [--noise-threshold PERCENT]\n"
           "               [--allow-different machine,workload]\n"
           "  prints the change of each figure in both, with its interval and a verdict:\n"
           "  faster, slower, unchanged within the noise threshold (default " +
           percent_text(DEFAULT_NOISE_PERCENT / 100) +
           "), undecided;\n"
           "  its exit statuses are below; zalo_compare --diff --help says more.\n";
}
