/*
 * Gives one answer per question about a workload, whichever of its three kinds it is: a command, a
 * trace or the generated workload. The command is asked for first, then the trace, and the
 * generated workload is what remains when neither is set. Two pairs of functions must stay in
 * step: workload_arguments with compared_workload_from_arguments, which carry a trace or a
 * generated workload by position, and to_json with compared_workload_from_json, which carry all
 * three by key. Both readers return a failure with a message for input they refuse.
 */
#include "compare/model/compared_workload.h"

#include <iterator>
#include <stdexcept>

#include "compare/model/decimal.h"

std::vector<const char*> workload_tests(const ComparedWorkload& w) {
    // Comes before the trace, so a command wins if both are set; the rounds, operations, text and
    // JSON functions keep the same order.
    if (w.command) {
        return {std::begin(COMMAND_TESTS), std::end(COMMAND_TESTS)};
    }
    if (w.trace) {
        return {TRACE_TEST};
    }
    std::vector<const char*> names;
    for (const WorkloadTest& t : WORKLOAD_TESTS) {
        names.push_back(t.name);
    }
    return names;
}

uint32_t workload_rounds(const ComparedWorkload& w) {
    if (w.command) {
        return 1;
    }
    return w.trace ? w.trace->rounds : w.generated.rounds;
}

uint64_t workload_operations(const ComparedWorkload& w) {
    if (w.command) {
        return 1;
    }
    return w.trace ? w.trace->calls : w.generated.iterations;
}

std::string workload_text(const ComparedWorkload& w) {
    if (w.command) {
        // For argv {"sort", "-n"} found as /usr/bin/sort, with no input file and same_output
        // false, the text is "the command 'sort -n' (/usr/bin/sort), standard input from
        // /dev/null".
        const CommandSource& c = *w.command;
        return "the command '" + command_text(c) + "' (" + c.file + "), standard input from " +
               (c.stdin_path.empty() ? "/dev/null" : c.stdin_path) +
               (c.same_output ? ", its output the same as under libc" : "");
    }
    if (!w.trace) {
        // Calls the overload for a plain Workload. A Workload also converts to ComparedWorkload,
        // so without that overload this call would come back here without end.
        return workload_text(w.generated);
    }
    const TraceSource& t = *w.trace;
    std::string threads =
        t.threads <= 1 ? ""
        : t.on_threads
            ? ", " + std::to_string(t.threads) + " threads replayed on threads"
            : ", " + std::to_string(t.threads) + " threads replayed on one in their order";
    // A cut trace of 500 calls on one thread, replayed once, reads "trace of 'x' (/t, 500 calls,
    // cut short), 1 round".
    return "trace of '" + t.command + "' (" + t.path + ", " + std::to_string(t.calls) + " calls" +
           threads + (t.cut ? ", cut short" : "") + "), " + std::to_string(t.rounds) +
           (t.rounds == 1 ? " round" : " rounds") +
           (t.touch_blocks ? ", each block written as it is handed out" : "");
}

std::vector<std::string> workload_arguments(const ComparedWorkload& w) {
    if (!w.trace) {
        return workload_arguments(w.generated);
    }
    // The reader takes these seven items by position and compares the last two with fixed words,
    // so a change in order, number or wording has to be made there too.
    return {"trace",
            w.trace->path,
            std::to_string(w.trace->rounds),
            std::to_string(w.trace->calls),
            std::to_string(w.trace->file_bytes),
            w.trace->touch_blocks ? "touch" : "untouched",
            w.trace->on_threads ? "recorded" : "one"};
}

Result<ComparedWorkload> compared_workload_from_arguments(const std::vector<std::string>& args) {
    ComparedWorkload w;
    // The first word alone decides the kind. An empty list also goes to the generated workload's
    // reader, which judges it.
    if (args.empty() || args[0] != "trace") {
        Result<Workload> generated = workload_from_arguments(args);
        if (!generated) {
            return generated.failure();
        }
        w.generated = *generated;
        return w;
    }
    // The count is tested first, so args[5] and args[6] are read only when they exist.
    if (args.size() != 7 || (args[5] != "touch" && args[5] != "untouched") ||
        (args[6] != "recorded" && args[6] != "one")) {
        return fail(
            "a trace is its path, rounds, calls, size, touch or untouched, and threads (recorded "
            "or one)");
    }
    // A trace's rounds pass the same field check as the generated workload's. This relies on the
    // table having a field named "rounds".
    const WorkloadField& rounds = *find_workload_field("rounds");
    TraceSource t;
    t.path = args[1];
    // All three are parsed before any is judged, so the failure below can choose which message to
    // show.
    Result<uint32_t> r = field_from_text(rounds, args[2]);
    Result<uint64_t> calls = parse_decimal(args[3], 0, UINT64_MAX);
    Result<uint64_t> bytes = parse_decimal(args[4], 0, UINT64_MAX);
    if (t.path.empty() || t.path[0] != '/' || !r || !calls || !bytes) {
        // What the last of them that is wrong says.
        std::string why = !bytes   ? bytes.message()
                          : !calls ? calls.message()
                          : !r     ? r.message()
                                   : "";
        return fail("a trace is an absolute path, rounds, calls and size: " + why);
    }
    // The results are dereferenced only after the check above. Fields that the arguments do not
    // carry, such as threads and cut, keep their defaults.
    t.rounds = *r;
    t.calls = *calls;
    t.file_bytes = *bytes;
    t.touch_blocks = args[5] == "touch";
    t.on_threads = args[6] == "recorded";
    w.trace = t;
    return w;
}

nlohmann::json to_json(const ComparedWorkload& w) {
    if (w.command) {
        return {{"command", to_json(*w.command)}};
    }
    if (!w.trace) {
        return to_json(w.generated);
    }
    const TraceSource& t = *w.trace;
    // The key differs from the member name for on_threads, stored as the word "recorded" or "one"
    // under "replay_threads". Missing recorded times are written as null, which the reader treats
    // like an absent key.
    return {{"trace",
             {{"path", t.path},
              {"rounds", t.rounds},
              {"calls", t.calls},
              {"file_bytes", t.file_bytes},
              {"threads", t.threads},
              {"threads_at_once", t.threads_at_once},
              {"cut", t.cut},
              {"command", t.command},
              {"touch_blocks", t.touch_blocks},
              {"recorded", t.recorded ? nlohmann::json{{"wall_ns", t.recorded->wall_ns},
                                                       {"user_ns", t.recorded->user_ns},
                                                       {"system_ns", t.recorded->system_ns}}
                                      : nlohmann::json(nullptr)},
              {"replay_threads", t.on_threads ? "recorded" : "one"}}}};
}

// The helpers below throw std::invalid_argument, and the handler at the end turns it into a
// failure. The JSON library's own exceptions are not of that type and would escape, so every
// value's type is tested before get.
Result<ComparedWorkload> compared_workload_from_json(const nlohmann::json& j) try {
    ComparedWorkload w;
    if (j.is_object() && j.contains("command")) {
        Result<CommandSource> command = command_source_from_json(j["command"]);
        if (!command) {
            return command.failure();
        }
        w.command = *command;
        return w;
    }
    // Anything without a "trace" key, even a value that is no object, is left to the generated
    // workload's reader to accept or refuse.
    if (!j.is_object() || !j.contains("trace")) {
        Result<Workload> generated = workload_from_json(j);
        if (!generated) {
            return generated.failure();
        }
        w.generated = *generated;
        return w;
    }
    const nlohmann::json& t = j["trace"];
    // The written return type makes this a reference into `j`; a deduced one would copy the value.
    auto need = [&](const char* key) -> const nlohmann::json& {
        if (!t.is_object() || !t.contains(key)) {
            throw std::invalid_argument(std::string("\"workload\": the trace has no \"") + key +
                                        "\"");
        }
        return t[key];
    };
    auto whole = [&](const char* key, uint64_t max) {
        const nlohmann::json& v = need(key);
        // Refuses negative numbers, fractions and text. The limit is tested here on 64 bits,
        // before a caller narrows the value.
        if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
            throw std::invalid_argument(std::string("\"workload\": the trace's \"") + key +
                                        "\" is not a whole number in range");
        }
        return v.get<uint64_t>();
    };
    auto text = [&](const char* key) {
        const nlohmann::json& v = need(key);
        if (!v.is_string()) {
            throw std::invalid_argument(std::string("\"workload\": the trace's \"") + key +
                                        "\" is not text");
        }
        return v.get<std::string>();
    };
    TraceSource s;
    // If "trace" is not an object, this first lookup already fails, so the code below can rely on
    // `t` being one.
    s.path = text("path");
    s.rounds = static_cast<uint32_t>(whole("rounds", MAX_ROUNDS));
    // whole checks only the upper limit, so the lower one needs its own test.
    if (s.rounds < MIN_ROUNDS) {
        throw std::invalid_argument("\"workload\": the trace's \"rounds\" is not in range");
    }
    s.calls = whole("calls", UINT64_MAX);
    s.file_bytes = whole("file_bytes", UINT64_MAX);
    // A count of 4294967296 is refused by the limit; the cast alone would turn it into 0.
    s.threads = static_cast<uint32_t>(whole("threads", UINT32_MAX));
    // Absent from a document of before the replay on threads.
    s.threads_at_once = t.contains("threads_at_once")
                            ? static_cast<uint32_t>(whole("threads_at_once", UINT32_MAX))
                            : 0;
    if (!need("cut").is_boolean()) {
        throw std::invalid_argument("\"workload\": the trace's \"cut\" is not true or false");
    }
    s.cut = need("cut").get<bool>();
    s.command = text("command");
    // Documents written before blocks could be written have no "touch_blocks": they were not.
    if (t.contains("touch_blocks")) {
        if (!t["touch_blocks"].is_boolean()) {
            throw std::invalid_argument(
                "\"workload\": the trace's \"touch_blocks\" is not true or false");
        }
        s.touch_blocks = t["touch_blocks"].get<bool>();
    }
    // Documents written before the recorded times were kept have no "recorded".
    if (t.contains("recorded") && !t["recorded"].is_null()) {
        const nlohmann::json& r = t["recorded"];
        auto ns = [&](const char* key) {
            // Also covers a "recorded" that is no object: it is reported as lacking "wall_ns", the
            // first key asked for.
            if (!r.is_object() || !r.contains(key) || !r[key].is_number_unsigned()) {
                throw std::invalid_argument(
                    std::string("\"workload\": the trace's \"recorded\" has no \"") + key +
                    "\" in whole nanoseconds");
            }
            return r[key].get<uint64_t>();
        };
        // Braced initializers are evaluated from left to right, so the first bad time in this
        // order is the one named.
        s.recorded = RecordedTimes{ns("wall_ns"), ns("user_ns"), ns("system_ns")};
    }
    // Absent from a document of before the replay on threads: one thread.
    if (t.contains("replay_threads")) {
        std::string threads = text("replay_threads");
        // Another word is an error rather than being taken as "one", which the comparison below
        // would otherwise do silently.
        if (threads != "recorded" && threads != "one") {
            throw std::invalid_argument(
                "\"workload\": the trace's \"replay_threads\" is neither \"recorded\" nor "
                "\"one\"");
        }
        s.on_threads = threads == "recorded";
    }
    w.trace = s;
    return w;
} catch (const std::invalid_argument& e) {
    return fail(e.what());
}
