/*
 * Turns the command line into an Options value, a help text or a usage error, and turns finished
 * Options into what a comparison needs. parse_options lets CLI11 collect most values as plain
 * text, then converts and cross-checks them itself, so that refusals are worded here and name
 * their option. The order of those checks matters: the workload's fields are set before a sweep is
 * built on them, and preloaded heaps are added before the contenders are looked up by name. The
 * helpers at the top report failure through an `error` string, which parse_options prefixes with
 * the option's name. The functions at the end derive the sweep's points, the stopping rule and the
 * JSON record of the settings.
 */
#include "compare/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "bench/workload.h"
#include "compare/diff/diff_main.h"
#include "compare/model/decimal.h"
#include "compare/system/cpu.h"

namespace {

std::string decimal(uint64_t n) {
    return std::to_string(n);
}

// The items of `text`, split at commas; nothing, with `error` set, when one is empty or named
// twice. `what` names an item in the messages: "contender".
std::optional<std::vector<std::string>> comma_list(const std::string& text, const char* what,
                                                   std::string& error) {
    std::vector<std::string> items;
    // The loop ends only by a return. Empty text still yields one item, the empty one, and is
    // refused. So is a trailing comma: for "a," the next start is 2, the text's length, where
    // substr gives "" and does not throw.
    for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        // With no further comma the count is npos, which takes the rest of the text.
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (item.empty()) {
            error = std::string("an empty ") + what + " in '" + text + "'";
            return std::nullopt;
        }
        // A linear search per item is enough for lists typed by hand, and it keeps the items in
        // the order given.
        if (std::find(items.begin(), items.end(), item) != items.end()) {
            error = std::string(what) + " '" + item + "' named twice";
            return std::nullopt;
        }
        items.push_back(item);
        if (comma == std::string::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// The contenders named in `text`; nothing, with `error` set, when an item is empty, unknown or
// repeated.
std::optional<std::vector<const Contender*>> contender_list(const std::string& text,
                                                            std::string& error) {
    std::optional<std::vector<std::string>> names = comma_list(text, "contender", error);
    if (!names) {
        return std::nullopt;
    }
    std::vector<const Contender*> list;
    for (const std::string& name : *names) {
        // Looks the name up at the time of the call, so a heap from --preload has to be added
        // before this runs.
        const Contender* c = find_contender(name);
        if (c == nullptr) {
            error = "unknown contender '" + name + "'";
            return std::nullopt;
        }
        list.push_back(c);
    }
    return list;
}

// Joined by commas with no spaces, so the result is itself valid text for contender_list. It
// serves as the default of --contenders and takes the same path as a typed list.
std::string all_contender_names() {
    std::string names;
    for (const Contender& c : CONTENDERS) {
        names += std::string(names.empty() ? "" : ",") + c.name;
    }
    return names;
}

// The numbers come from the constants the program uses, so the help follows when one of them
// changes.
std::string description() {
    return "Runs the benchmark's workload (by default seed 0, " + decimal(ITERATIONS) +
           " operations on " + decimal(SLOT_COUNT) + " slots,\nsizes 0 to " + decimal(MAX_SIZE) +
           " bytes, " + decimal(ROUNDS) + " malloc rounds then " + decimal(ROUNDS) +
           " realloc rounds) for each contender in a\nfresh process, the contenders taking "
           "turns, and prints nanoseconds per operation with\ntheir spread, memory and fill; "
           "with --sweep, at each value of one parameter.\nA test takes at most " +
           decimal(MAX_TEST_OPERATIONS) +
           " operations (iterations times rounds).\nProgress goes to standard error.\n";
}

// "slots= or max-size=": the parameters a sweep can vary.
std::string sweepable_names() {
    std::string names;
    for (const WorkloadField& f : WORKLOAD_FIELDS) {
        if (f.sweepable) {
            names += std::string(names.empty() ? "" : " or ") + f.name + "=";
        }
    }
    return names;
}

// The values of a --sweep, "slots=64,256": nothing, with `error` set, when the parameter is
// unknown, or an item is empty, not decimal digits, out of range, repeated or out of order.
std::optional<Sweep> sweep_of(const std::string& text, const Workload& base, std::string& error) {
    size_t equals = text.find('=');
    // Without an "=" substr takes the whole text. "slots" alone is then found as a parameter and
    // refused below for giving no values, while an unknown word is refused here with the names
    // that may be swept.
    const WorkloadField* field = find_workload_field(text.substr(0, equals));
    if (field == nullptr || !field->sweepable) {
        error = "'" + text + "' does not start with " + sweepable_names();
        return std::nullopt;
    }
    // Must come before the loop: npos + 1 wraps to 0, and the parameter's name would be read as
    // the first value.
    if (equals == std::string::npos) {
        error = "'" + text + "' gives no values";
        return std::nullopt;
    }
    Sweep sweep{field, {}};
    for (size_t start = equals + 1;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        // "slots=" reaches this with an empty item and is refused as not a whole number, so a
        // sweep that is returned holds at least one value.
        Result<uint32_t> value = field_from_text(*field, item);
        if (!value) {
            error = value.message();
            return std::nullopt;
        }
        // Each value is tried inside a copy of the base workload, so a rule that joins several
        // fields is checked at every point before the first one is measured.
        Workload point = base;
        point.*field->member = *value;
        if (Result<void> checked = workload_check(point); !checked) {
            error = checked.message();
            return std::nullopt;
        }
        // One comparison refuses both a repeat (64,64) and a step down (256,64). The order is part
        // of what callers get: comparison_points keeps it as it stands.
        if (!sweep.values.empty() && *value <= sweep.values.back()) {
            error = "the values must ascend, each given once: " + item + " after " +
                    decimal(sweep.values.back());
            return std::nullopt;
        }
        sweep.values.push_back(*value);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Counted after the loop, so a bad value in an overlong list is reported before the list's
    // length is.
    if (sweep.values.size() > MAX_SWEEP_POINTS) {
        error = "at most " + decimal(MAX_SWEEP_POINTS) + " values";
        return std::nullopt;
    }
    return sweep;
}

// The exit statuses are printed from their constants, so the help cannot disagree with the codes.
// The contenders are walked twice, first for the widest name and then to print them.
std::string footer() {
    std::string text = "contenders:\n";
    size_t width = 0;
    for (const Contender& c : CONTENDERS) {
        // Two more than the longest name, so even that one is followed by two spaces, and the
        // padding below, width less the name's size, is at least 2 and cannot wrap.
        width = std::max(width, std::string_view(c.name).size() + 2);
    }
    for (const Contender& c : CONTENDERS) {
        std::string about = c.about;
        if (c.library != nullptr) {
            about += " (Debian: " + std::string(c.package) + ", preloaded)";
        }
        std::string name = c.name;
        text += "  " + name + std::string(width - name.size(), ' ') + about + "\n";
    }
    text +=
        "A contender whose library is not installed is named and left out. A run whose heap\n"
        "refused requests is void: marked, and left out of the figures unless every run of\n"
        "that contender is void. The outputs are checked before anything is measured, and an\n"
        "existing file is replaced whole or left as it was. A workload whose runs need more\n"
        "memory than the machine has available is refused before anything is measured.\n\n" +
        diff_help_summary() +
        "\n"
        "exit status:\n"
        "  " +
        decimal(EXIT_ALL_DONE) +
        "  every run gave valid figures, every output was written\n"
        "  " +
        decimal(EXIT_ERROR) +
        "  an output could not be written, or nothing could be measured\n"
        "  " +
        decimal(EXIT_USAGE) +
        "  the command line is wrong; nothing was measured\n"
        "  " +
        decimal(EXIT_RUNS_FAILED) +
        "  the outputs were written, but some runs failed or are void,\n"
        "     or, repeated until sure, the machine was too busy to settle a ratio\n"
        "  " +
        decimal(EXIT_DIFF_SLOWER) +
        "  --diff: some figure got slower beyond the noise threshold\n"
        "  " +
        decimal(EXIT_DIFF_NOT_COMPARED) +
        "  --diff: not compared (a file refused, other machines or workloads, nothing in both)\n"
        "  " +
        decimal(EXIT_CANNOT_EXECUTE) + ", " + decimal(EXIT_NOT_FOUND) +
        "  --run: the command cannot be executed, or is not found; nothing ran\n"
        "  Interrupted by SIGINT, SIGTERM or SIGHUP, it ends its runs, writes no further file\n"
        "  and ends by that signal.";
    return text;
}

}  // namespace

// Reads a percent and returns it as a fraction: "2.5%" loses its sign, splits into "2" and "5",
// and gives 0.025. The text is checked by hand before std::stod sees it, because stod alone would
// also take signs, exponents, "inf" and trailing characters.
Result<double> precision_from_text(std::string_view text) {
    std::string_view number = text.ends_with('%') ? text.substr(0, text.size() - 1) : text;
    size_t point = number.find('.');
    std::string_view whole = number.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "" : number.substr(point + 1);
    // Both sides of a point need digits, so ".5" and "5." are refused. The test for npos tells
    // "5", which has no fraction, from "5.", whose fraction is empty. A second point stays in the
    // fraction and fails as no digit.
    bool digits =
        !whole.empty() && decimal_digits(whole) &&
        (point == std::string_view::npos || (!fraction.empty() && decimal_digits(fraction)));
    // At most three digits before the point and six after keep the number far inside a double's
    // range, so stod does not throw for it.
    if (!digits || whole.size() > 3 || fraction.size() > 6) {
        return fail("'" + std::string(text) +
                    "' is not a percent in decimal digits (2, 0.5 or 2.5%)");
    }
    double percent = std::stod(std::string(number));
    // The form alone still lets through "0", "0.000", "101" and "100.000001"; they are refused
    // here. 100 itself is allowed.
    if (!(percent > 0 && percent <= 100)) {
        return fail("the precision must be above 0% and at most 100%, not " + std::string(text));
    }
    return percent / 100;
}

// Reads a whole number with an optional s, m or h and returns seconds: "5m" has unit 60 and number
// "5", so 300. A bare number counts as seconds. Fractions and mixed forms such as "1h30m" are
// refused.
Result<int> duration_from_text(std::string_view text) {
    int unit = 1;
    std::string_view number = text;
    // The test for empty text comes first because back() on an empty view is undefined.
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
        unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
        number.remove_suffix(1);
    }
    // The limit is divided by the unit before parsing, so the multiplication at the end cannot
    // pass MAX_TIME_LIMIT_SECONDS or overflow an int. The lower bound of 1 refuses a duration of
    // zero.
    Result<uint64_t> n =
        parse_decimal(number, 1, static_cast<uint64_t>(MAX_TIME_LIMIT_SECONDS / unit));
    if (!n) {
        // Parsing fails for bad characters and for a number out of range alike. Looking at the
        // digits again picks the message: "5x" is no duration, while "0" is one outside the range.
        if (!decimal_digits(number)) {
            return fail("'" + std::string(text) + "' is not a duration (90, 90s, 5m or 2h)");
        }
        return fail("'" + std::string(text) + "' is not from 1 s to a week");
    }
    return static_cast<int>(*n) * unit;
}

// The workloads to compare, one table each: the options' own without a sweep, otherwise one per
// value in the sweep's ascending order. Each point starts from a fresh copy of the base workload,
// so the points differ in the swept field alone.
std::vector<ComparedWorkload> comparison_points(const Options& o) {
    if (!o.sweep) {
        return {ComparedWorkload{o.workload, std::nullopt}};
    }
    std::vector<ComparedWorkload> points;
    for (uint32_t value : o.sweep->values) {
        ComparedWorkload w{o.workload, std::nullopt};
        // The sweep names its field by a pointer to member, so this line serves slots and max-size
        // alike.
        w.generated.*o.sweep->field->member = value;
        points.push_back(w);
    }
    return points;
}

// Registers the options, cuts off the command after "--", lets CLI11 parse the rest, then converts
// and cross-checks each value. The first problem ends it with USAGE_ERROR and its message, and the
// options may then be half filled, so a caller must look at the outcome before using them.
// `allowed_cpus` is what --cpu may choose from.
ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<int>& allowed_cpus) {
    ParsedOptions parsed;
    // A reference into the result, so each value set through `o` is already in what is returned.
    Options& o = parsed.options;
    CLI::App app(description(), "zalo_compare");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.footer(footer());

    // The workload's parameters, one option each, as given.
    std::array<std::string, WORKLOAD_FIELD_COUNT> field_texts;
    // CLI11 keeps a reference to each target and writes to it during parse. That is why these
    // strings, and all the option variables below, live in the function's scope and not in the
    // loop's. Taking them as text leaves the conversion and its message to field_from_text.
    for (size_t i = 0; i < WORKLOAD_FIELD_COUNT; ++i) {
        app.add_option(std::string("--") + WORKLOAD_FIELDS[i].name, field_texts[i],
                       field_help(WORKLOAD_FIELDS[i]))
            ->type_name("N");
    }
    std::string sweep_text;
    // The pointer is kept so that count() can later tell an option that was given, even with an
    // empty value, from one left out.
    CLI::Option* sweep_option =
        app.add_option("--sweep", sweep_text,
                       "run the comparison at each value of slots or max-size, e.g.\n"
                       "slots=64,1024,32768 (ascending, at most " +
                           decimal(MAX_SWEEP_POINTS) + "); a table for each,\none chart of all")
            ->type_name("P=V,...");
    std::string trace_text;
    CLI::Option* trace_option =
        app.add_option("--trace", trace_text,
                       "replay a recorded program's heap calls (zalo_trace record)\n"
                       "instead of the generated workload; --rounds replays it\n"
                       "that many times")
            ->type_name("FILE");
    bool touch_blocks = TOUCH_BLOCKS_DEFAULT;
    // The "!" makes --no-touch-blocks set the same variable to false. Either spelling raises the
    // count, so both are caught further down when there is no --trace.
    CLI::Option* touch_option =
        app.add_flag("--touch-blocks,!--no-touch-blocks", touch_blocks,
                     std::string("with --trace: the timing pass writes each block's requested\n"
                                 "bytes as it is handed out, as the program would (default: ") +
                         (TOUCH_BLOCKS_DEFAULT ? "on" : "off") + ")");
    bool run = false;
    // Throw makes a repeated flag a parse error.
    app.add_flag("--run", run,
                 "run the command after -- whole, once per heap and repetition\n"
                 "(the pool through its heap library), instead of a workload:\n"
                 "zalo_compare --run -- perl script.pl")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    std::string stdin_text;
    CLI::Option* stdin_option =
        app.add_option("--stdin", stdin_text,
                       "with --run: the command's standard input, a regular file\n"
                       "read from its start in every run (default /dev/null)")
            ->type_name("FILE");
    bool same_output = false;
    app.add_flag("--same-output", same_output,
                 "with --run: a heap's run whose standard output differs from\n"
                 "libc's first run's fails (it is read and hashed as it\n"
                 "streams; by default it goes to /dev/null)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    std::string replay_threads_text;
    CLI::Option* replay_threads_option =
        app.add_option("--replay-threads", replay_threads_text,
                       "with --trace: recorded (the default) replays each recorded thread\n"
                       "on a thread of its own, for the heaps that take calls from any\n"
                       "thread (the pool replays on one); one replays every call on one\n"
                       "thread in the trace's one order")
            ->type_name("recorded|one");
    std::string repetitions_text;
    CLI::Option* repetitions_option =
        app.add_option("-r,--repetitions", repetitions_text,
                       "processes per contender, 1 to " + decimal(MAX_REPETITIONS) +
                           ": that many, instead of\n"
                           "repeating until sure (with --run, default " +
                           decimal(DEFAULT_REPETITIONS) + ")")
            ->type_name("N");
    std::string precision_text;
    // The precision is held as a fraction and shown as a percent. CLOSE_FACTOR is a ratio, so 1 is
    // taken off first: a factor of 1.05 would read "within 5% of 1".
    CLI::Option* precision_option =
        app.add_option("--precision", precision_text,
                       "repeat until each heap's cold and steady ratio to the pool is\n"
                       "within this percent, or its interval wholly above or below 1\n"
                       "(default " +
                           decimal(static_cast<uint64_t>(DEFAULT_PRECISION * 100)) +
                           "); at least " + decimal(MIN_REPETITIONS) + " repetitions, " +
                           decimal(CLOSE_REPETITIONS) + " for a ratio within " +
                           decimal(static_cast<uint64_t>(std::lround((CLOSE_FACTOR - 1) * 100))) +
                           "% of 1")
            ->type_name("PERCENT");
    std::string time_limit_text;
    CLI::Option* time_limit_option =
        app.add_option("--time-limit", time_limit_text,
                       "stop repeating before another repetition would pass this\n"
                       "(90, 90s, 5m, 2h; default " +
                           decimal(DEFAULT_TIME_LIMIT_SECONDS) +
                           " s), and say the ratios not sure then")
            ->type_name("DURATION");
    std::string pass_runs_text;
    CLI::Option* pass_runs_option =
        app.add_option("--pass-runs", pass_runs_text,
                       "the first N repetitions make the passes too (default " +
                           decimal(DEFAULT_PASS_REPETITIONS) +
                           "):\ntheir figures are memory and single calls, not time")
            ->type_name("N");
    std::string run_timeout_text;
    CLI::Option* run_timeout_option =
        app.add_option("--run-timeout", run_timeout_text,
                       "end a run of a worker that takes longer, and count it failed,\n"
                       "1 to " +
                           decimal(MAX_RUN_TIMEOUT_SECONDS) + " seconds (default " +
                           decimal(DEFAULT_RUN_TIMEOUT_SECONDS) + ")")
            ->type_name("SECONDS");
    std::string cpu_text;
    CLI::Option* cpu_option =
        app.add_option("--cpu", cpu_text,
                       "run every worker on CPU N, or on the CPUs of a LIST (2,5 or 4-7),\n"
                       "of those this process may use (default: the\n"
                       "least busy of them at the start, not CPU 0: one, or for a trace\n"
                       "replayed on threads as many as it had threads at once); none:\n"
                       "where the system places each")
            ->type_name("N|LIST|none");
    // May be given several times: TakeAll keeps every occurrence, and allow_extra_args(false)
    // limits each to one value, so that it does not swallow the arguments after it.
    std::vector<std::string> preload_texts;
    app.add_option("--preload", preload_texts,
                   "a heap of your own as one more contender: NAME, and the\n"
                   "shared library that LD_PRELOAD swaps in; may be given once\n"
                   "for each heap")
        ->type_name("NAME=PATH")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    std::string passes_text;
    CLI::Option* passes_option =
        app.add_option("--passes", passes_text,
                       "the passes each contender makes after its timing pass:\n"
                       "paging (memory as a program would hold it, over time),\n"
                       "latency (single calls), comma-separated (default:\n"
                       "paging,latency), or none")
            ->type_name("LIST");
    std::string keep_text;
    CLI::Option* keep_option =
        app.add_option("--keep-env", keep_text,
                       "comma-separated variables that tune a heap or the loader\n"
                       "(MALLOC_CONF, GLIBC_TUNABLES, ...) which the workers keep;\n"
                       "by default they run without them")
            ->type_name("NAMES");
    std::string contenders_text = all_contender_names();
    app.add_option("-c,--contenders", contenders_text,
                   "comma-separated, each named once (default: all below)")
        ->type_name("LIST");
    app.add_option("-j,--json", o.json_path,
                   std::string("every raw figure and the machine (default ") + DEFAULT_JSON + ")")
        ->type_name("PATH");
    // Starts at the default path, so the text cannot show whether --chart was given; its count is
    // asked for that.
    std::string chart_text = DEFAULT_CHART;
    CLI::Option* chart =
        app.add_option("-o,--chart", chart_text,
                       std::string("chart of the costs, .png or .svg (default ") + DEFAULT_CHART +
                           ");\nneeds gnuplot (Debian: gnuplot-nox)")
            ->type_name("PATH");
    std::string html_text;
    CLI::Option* html_option =
        app.add_option("--html", html_text,
                       "one self-contained page with every table and chart (SVG);\n"
                       "needs gnuplot")
            ->type_name("PATH");
    bool no_chart = false;
    app.add_flag("--no-chart", no_chart, "draw no chart")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.get_formatter()->column_width(24);

    // The command of --run is everything after the first "--", which CLI11 never sees.
    auto dashes = std::find(args.begin(), args.end(), "--");
    // Optional, so that "--" with nothing after it (an empty command) stays distinct from no "--"
    // at all. Later "--" items belong to the command, since the search stops at the first.
    std::optional<std::vector<std::string>> command;
    if (dashes != args.end()) {
        command = std::vector<std::string>(dashes + 1, args.end());
    }
    // The reverse iterator made from `dashes` starts at the item just before it. For -r 5 --run --
    // perl x this gives --run, 5, -r, and the command stays out, so its own options cannot be
    // taken for ours. Without a "--" it covers all the arguments.
    std::vector<std::string> reversed(std::make_reverse_iterator(dashes),
                                      args.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        parsed.outcome = ParsedOptions::Outcome::HELP;
        parsed.text = app.help();
        return parsed;
    } catch (const CLI::ParseError& e) {
        parsed.outcome = ParsedOptions::Outcome::USAGE_ERROR;
        parsed.text = e.what();
        return parsed;
    }

    // Fills in the result and returns a copy of it, so each check below can refuse in a single
    // return statement.
    auto usage_error = [&](const std::string& message) {
        parsed.outcome = ParsedOptions::Outcome::USAGE_ERROR;
        parsed.text = message;
        return parsed;
    };
    std::string error;
    for (size_t i = 0; i < WORKLOAD_FIELD_COUNT; ++i) {
        const WorkloadField& f = WORKLOAD_FIELDS[i];
        // Only an option left out is skipped. One given with an empty value has a count, goes on
        // to field_from_text and is refused there.
        if (field_texts[i].empty() && app.get_option(std::string("--") + f.name)->count() == 0) {
            continue;
        }
        Result<uint32_t> value = field_from_text(f, field_texts[i]);
        if (!value) {
            return usage_error(std::string("--") + f.name + ": " + value.message());
        }
        o.workload.*f.member = *value;
        // The whole workload is checked after each field, so a limit on two fields is reported
        // under the option that crossed it. Starting from 7 rounds, --iterations 100000000 passes
        // at 700,000,000 operations, and --rounds 11 is then refused at 1,100,000,000.
        if (Result<void> checked = workload_check(o.workload); !checked) {
            return usage_error(std::string("--") + f.name + ": " + checked.message());
        }
    }
    if (trace_option->count() > 0) {
        if (trace_text.empty()) {
            return usage_error("--trace: the path is empty");
        }
        for (const WorkloadField& f : WORKLOAD_FIELDS) {
            // The rounds are exempt because with a trace they say how often it is replayed. The
            // fields are told apart by member pointer, not by name.
            if (f.member != &Workload::rounds &&
                app.get_option(std::string("--") + f.name)->count() > 0) {
                return usage_error(std::string("--trace and --") + f.name +
                                   " exclude each other: a trace's calls are its workload");
            }
        }
        if (sweep_option->count() > 0) {
            return usage_error("--trace and --sweep exclude each other");
        }
        o.trace_path = trace_text;
        o.touch_blocks = touch_blocks;
    } else if (touch_option->count() > 0) {
        return usage_error("--touch-blocks and --no-touch-blocks are for --trace");
    }
    // Catches both mismatches at once: --run without "--", and "--" without --run. Past this point
    // `run` means that `command` holds a value, which the block below relies on when it
    // dereferences it.
    if (run != command.has_value()) {
        return usage_error(run ? "--run: give the command after --, as in --run -- perl script.pl"
                               : "a command after -- needs --run before it");
    }
    if (!run && (stdin_option->count() > 0 || same_output)) {
        return usage_error(std::string(stdin_option->count() > 0 ? "--stdin" : "--same-output") +
                           " is for the command of --run");
    }
    if (run) {
        // Refuses an empty program name as well as an empty command, as in --run -- "".
        if (command->empty() || command->front().empty()) {
            return usage_error("--run: no command after --");
        }
        // Unlike with --trace, the rounds are refused too: a command is repeated by -r alone.
        for (const WorkloadField& f : WORKLOAD_FIELDS) {
            if (app.get_option(std::string("--") + f.name)->count() > 0) {
                return usage_error(std::string("--run and --") + f.name +
                                   " exclude each other: a command is its own workload");
            }
        }
        for (CLI::Option* other : {trace_option, sweep_option, passes_option}) {
            if (other->count() > 0) {
                return usage_error("--run and " + other->get_name() +
                                   " exclude each other: a command runs whole, with no passes");
            }
        }
        // An empty stdin_path stands for the default input, so an empty path typed by the user has
        // to be refused here or it would pass for the default.
        if (stdin_option->count() > 0 && stdin_text.empty()) {
            return usage_error("--stdin: the path is empty");
        }
        o.run_command = *command;
        o.stdin_path = stdin_text;
        o.same_output = same_output;
        // The later --passes block cannot fill the list again, since --passes was refused above.
        o.passes.clear();
    }
    if (replay_threads_option->count() > 0) {
        if (trace_option->count() == 0) {
            return usage_error("--replay-threads goes with --trace");
        }
        if (replay_threads_text != "recorded" && replay_threads_text != "one") {
            return usage_error("--replay-threads: '" + replay_threads_text +
                               "' is neither recorded nor one");
        }
        // Set only when the option is given; otherwise the member's default stays.
        o.replay_on_threads = replay_threads_text == "recorded";
    }
    if (sweep_option->count() > 0) {
        // Runs after the workload's options were applied, because o.workload is the base of every
        // point: --max-size 256 --sweep slots=64,1024 sweeps the slots at 256 bytes.
        o.sweep = sweep_of(sweep_text, o.workload, error);
        if (!o.sweep) {
            return usage_error("--sweep: " + error);
        }
        // The swept field may not be fixed as well, since each point would overwrite the fixed
        // value. This needs the field that sweep_of found, so it follows it.
        if (app.get_option(std::string("--") + o.sweep->field->name)->count() > 0) {
            return usage_error(std::string("--sweep ") + o.sweep->field->name + " and --" +
                               o.sweep->field->name + " exclude each other");
        }
    }
    if (repetitions_option->count() > 0) {
        Result<uint64_t> n = parse_decimal(repetitions_text, 1, MAX_REPETITIONS);
        if (!n) {
            return usage_error("--repetitions: " + n.message());
        }
        o.repetitions = static_cast<int>(*n);
        // A fixed count switches off repeating until sure. The precision and the time limit only
        // steer that mode, so giving either beside -r is refused and not silently ignored.
        o.until_sure = false;
        for (CLI::Option* other : {precision_option, time_limit_option}) {
            if (other->count() > 0) {
                return usage_error("--repetitions and " + other->get_name() +
                                   " exclude each other: -r fixes the count");
            }
        }
    }
    if (o.run_command) {
        o.until_sure = false;  // a command's runs have no ratios to the pool to settle
        // Reached with these options only when -r is absent, since the block above has already
        // refused them beside it. The message points to -r, the one way to set how often a command
        // runs.
        for (CLI::Option* other : {precision_option, time_limit_option}) {
            if (other->count() > 0) {
                return usage_error(other->get_name() +
                                   " does not apply to --run, whose runs are a fixed count (-r)");
            }
        }
    }
    if (precision_option->count() > 0) {
        Result<double> p = precision_from_text(precision_text);
        if (!p) {
            return usage_error("--precision: " + p.message());
        }
        // Already a fraction here: 2% is stored as 0.02.
        o.precision = *p;
    }
    if (time_limit_option->count() > 0) {
        Result<int> d = duration_from_text(time_limit_text);
        if (!d) {
            return usage_error("--time-limit: " + d.message());
        }
        o.time_limit_seconds = *d;
    }
    if (pass_runs_option->count() > 0) {
        Result<uint64_t> n = parse_decimal(pass_runs_text, 1, MAX_REPETITIONS);
        if (!n) {
            return usage_error("--pass-runs: " + n.message());
        }
        o.pass_repetitions = static_cast<int>(*n);
    }
    if (run_timeout_option->count() > 0) {
        Result<uint64_t> n = parse_decimal(run_timeout_text, 1, MAX_RUN_TIMEOUT_SECONDS);
        if (!n) {
            return usage_error("--run-timeout: " + n.message());
        }
        o.run_timeout_seconds = static_cast<int>(*n);
    }
    // The word "none" is handled before the list parser, which takes numbers. Without --cpu
    // neither branch runs and the default placement stays.
    if (cpu_option->count() > 0 && cpu_text == "none") {
        o.placement = CpuPlacement::SYSTEM;
    } else if (cpu_option->count() > 0) {
        Result<std::vector<int>> cpus = cpu_list_from_text(cpu_text, allowed_cpus);
        if (!cpus) {
            return usage_error("--cpu: " + cpus.message());
        }
        o.placement = CpuPlacement::GIVEN;
        o.cpus = *cpus;
    }
    // Remembers the heaps in the order given, for the step after --contenders. Adding them has to
    // come before contender_list, or naming one of them there would be refused as unknown.
    std::vector<const Contender*> preloaded;
    for (const std::string& text : preload_texts) {
        // Split at the first "=", so a path may contain more of them: mine=/lib/a=b.so is the name
        // "mine" and the path "/lib/a=b.so".
        size_t equals = text.find('=');
        if (equals == std::string::npos) {
            return usage_error("--preload: '" + text + "' is not NAME=PATH");
        }
        Result<const Contender*> c =
            add_preloaded_contender(text.substr(0, equals), text.substr(equals + 1));
        if (!c) {
            return usage_error("--preload: " + c.message());
        }
        preloaded.push_back(*c);
    }
    std::optional<std::vector<const Contender*>> list = contender_list(contenders_text, error);
    if (!list) {
        return usage_error("--contenders: " + error);
    }
    o.contenders = *list;
    // A heap given with --preload always runs: where --contenders names it, or after the rest.
    for (const Contender* c : preloaded) {
        // Compares pointers, not names. It relies on the lookup by name giving the same object
        // that was added, or the heap would run twice.
        if (std::find(o.contenders.begin(), o.contenders.end(), c) == o.contenders.end()) {
            o.contenders.push_back(c);
        }
    }
    if (passes_option->count() > 0) {
        // A given list replaces the default one, and "none" leaves it empty, which means the
        // timing pass alone.
        o.passes.clear();
        if (passes_text != "none") {
            std::optional<std::vector<std::string>> names = comma_list(passes_text, "pass", error);
            if (!names) {
                return usage_error("--passes: " + error);
            }
            for (const std::string& name : *names) {
                std::optional<Pass> pass = pass_named(name);
                // The timing pass may not be listed, because the others follow it and passes_json
                // puts it first by itself; naming it would record it twice.
                if (!pass || *pass == Pass::TIMING) {
                    return usage_error("--passes: '" + name +
                                       "' is not paging or latency (or none alone)");
                }
                o.passes.push_back(*pass);
            }
        }
    }
    if (keep_option->count() > 0) {
        std::optional<std::vector<std::string>> names = comma_list(keep_text, "variable", error);
        if (!names) {
            return usage_error("--keep-env: " + error);
        }
        // Every name is checked before the list is stored, so one bad name refuses the whole
        // option.
        for (const std::string& name : *names) {
            if (Result<void> checked = keep_check(name); !checked) {
                return usage_error("--keep-env: " + checked.message());
            }
        }
        o.keep_environment = *names;
    }
    // The count is needed here because chart_text is filled even when --chart is left out.
    if (no_chart && chart->count() > 0) {
        return usage_error("--chart and --no-chart exclude each other");
    }
    if (no_chart) {
        // An empty path is what says that no chart is drawn; chart_format then keeps its default
        // and has no meaning.
        o.chart_path.reset();
    } else {
        // The ending picks the format, so a path with another ending is refused now and not after
        // the measurements.
        std::optional<ChartFormat> format = chart_format_of(chart_text);
        if (!format) {
            return usage_error("--chart: '" + chart_text + "' does not end in .png or .svg");
        }
        o.chart_path = chart_text;
        o.chart_format = *format;
    }
    // CLI11 writes this path straight into the options, so an empty one is caught here without
    // asking the option's count.
    if (o.json_path.empty()) {
        return usage_error("--json: the path is empty");
    }
    if (html_option->count() > 0) {
        if (html_text.empty()) {
            return usage_error("--html: the path is empty");
        }
        o.html_path = html_text;
    }
    // The outcome was not touched on this path, so it keeps its initial value.
    return parsed;
}

// Gathers the stopping rule from the options. With a fixed count the time limit becomes 0, so the
// default limit is not handed on with a rule that is switched off. The number of repetitions that
// make the passes is copied in both modes.
UntilSure until_sure_of(const Options& o) {
    UntilSure until;
    until.enabled = o.until_sure;
    until.rule.precision = o.precision;
    until.time_limit_s = o.until_sure ? o.time_limit_seconds : 0;
    until.pass_repetitions = o.pass_repetitions;
    return until;
}

namespace {

// The stopping rule as the settings hold it; null with a fixed count.
nlohmann::json until_sure_json(const Options& o) {
    if (!o.until_sure) {
        return nullptr;
    }
    // A braced list of pairs that each start with a string becomes a JSON object. The fixed
    // thresholds are recorded beside the user's values, so the figures can later be read against
    // the rule that was in force.
    return {{"precision", o.precision},
            {"time_limit_seconds", o.time_limit_seconds},
            {"min_repetitions", MIN_REPETITIONS},
            {"close_repetitions", CLOSE_REPETITIONS},
            {"close_factor", CLOSE_FACTOR}};
}

// Which runs make the passes, said in words beside the count.
nlohmann::json pass_sampling_json(const Options& o) {
    return {{"repetitions", o.pass_repetitions},
            {"rule", pass_sampling_rule(o.pass_repetitions)},
            {"latency_calls_beyond_a_percentile", LATENCY_CALLS_BEYOND}};
}

nlohmann::json passes_json(const std::vector<Pass>& passes) {
    // The braces matter: they make an array of one name. A plain string here would make push_back
    // throw. Timing always leads, even when the list of further passes is empty.
    nlohmann::json list = {pass_name(Pass::TIMING)};
    for (Pass p : passes) {
        list.push_back(pass_name(p));
    }
    return list;
}

}  // namespace

// The record of how a comparison was run. The workload's fields lie at the top level beside the
// other settings, and under a sweep they are those of the base workload. The placement and the
// environment are passed in, because the options hold only what was asked for and not where the
// runs were put.
nlohmann::json settings_json(const Options& o, const Placement& placement,
                             const WorkerEnvironment& environment) {
    nlohmann::json settings = to_json(o.workload);
    // update() replaces a key that exists already, so a new setting must not reuse a workload key
    // such as "rounds" or "seed". Of "repetitions" and "until_sure" exactly one is null, which
    // tells a reader which mode was used. Both arms of each conditional are wrapped in json
    // because a number and nullptr have no common type.
    settings.update(
        {{"repetitions", o.until_sure ? nlohmann::json(nullptr) : nlohmann::json(o.repetitions)},
         {"until_sure", until_sure_json(o)},
         {"pass_sampling", pass_sampling_json(o)},
         {"run_timeout_seconds", o.run_timeout_seconds},
         {"cpu", placement.cpu ? nlohmann::json(*placement.cpu) : nlohmann::json(nullptr)},
         {"cpus", cpu_list_text(placement.cpus)},
         {"cpu_placement", placement.how},
         {"cpus_allowed", placement.allowed},
         {"passes", passes_json(o.passes)},
         {"environment", to_json(environment)}});
    return settings;
}
