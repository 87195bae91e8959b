/*
 * Turns the text of a comparison document into a DiffDocument, or into one failure that says what
 * is wrong. read_comparison_file collects the bytes and passes them to read_comparison_document,
 * which parses the JSON, settles the format version and calls document_of. That reads the
 * contenders first, because point_of checks the runs of a point against them before summarise
 * picks the runs behind each row. Below document_of a problem is thrown through refuse, and
 * read_comparison_document turns it into a Failure, so the helpers return plain values and need no
 * error checks between them.
 */
#include "compare/diff/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "compare/model/contenders.h"
#include "compare/model/exit_status.h"
#include "compare/results/figures.h"
#include "compare/results/passes.h"
#include "compare/results/timing_summary.h"

namespace {

// What is wrong with the document; only thrown inside this file's parser.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Never returns, so the code after a failed check can rely on what was checked without an else
// branch.
[[noreturn]] void refuse(const std::string& what) {
    throw Refused(what);
}

std::string in_quotes(const std::string& key) {
    return "\"" + key + "\"";
}

// The const operator[] of the JSON library has no defined result for a missing key, so presence is
// checked first. The reference points into `j`, which must outlive it. `where` is a ready prefix:
// "failures[0]: " gives the message: failures[0]: no "reason".
const nlohmann::json& need(const nlohmann::json& j, const std::string& key, const char* where) {
    if (!j.is_object() || !j.contains(key)) {
        refuse(std::string(where) + "no " + in_quotes(key));
    }
    return j[key];
}

std::string text_of(const nlohmann::json& j, const std::string& key, const char* where) {
    const nlohmann::json& v = need(j, key, where);
    if (!v.is_string()) {
        refuse(std::string(where) + in_quotes(key) + " is not text");
    }
    return v.get<std::string>();
}

// An optional text field: "" when it is missing.
std::string text_or_empty(const nlohmann::json& j, const std::string& key, const char* where) {
    // Only a missing key gives "". A field that is there with another type, null included, is
    // still refused by text_of.
    return j.contains(key) ? text_of(j, key, where) : "";
}

// An empty list passes; a caller that needs an entry checks for that itself, as document_of does
// for "points".
const nlohmann::json& list_of(const nlohmann::json& j, const std::string& key, const char* where) {
    const nlohmann::json& v = need(j, key, where);
    if (!v.is_array()) {
        refuse(std::string(where) + in_quotes(key) + " is not a list");
    }
    return v;
}

// The point's timing runs are parsed by the program's own reader of a run, so that a document
// is held to exactly what zalo_compare writes.
std::vector<CompareRun> runs_of(const nlohmann::json& point, const std::string& where,
                                const ComparedWorkload& workload,
                                const std::vector<DiffContender>& contenders) {
    std::vector<CompareRun> runs;
    const nlohmann::json& list = list_of(point, "runs", where.c_str());
    for (size_t i = 0; i < list.size(); ++i) {
        // `where` is "" for a document without a sweep and "points[1]." for the second point of
        // one, so this gives "runs[3]" or "points[1].runs[3]".
        std::string at = where + "runs[" + std::to_string(i) + "]";
        Result<CompareRun> run = compare_run_from_json(list[i]);
        if (!run) {
            refuse(at + ": " + run.message());
        }
        // The contender and repetition are known only once the run has parsed, so the messages
        // from here on carry them: "runs[3] (libc, repetition 2)".
        at +=
            " (" + run->figures.contender + ", repetition " + std::to_string(run->repetition) + ")";
        if (run->figures.pass != Pass::TIMING) {
            refuse(at + ": a " + pass_name(run->figures.pass) + " pass among the timing runs");
        }
        // point_of divides round times by the operations of the point's workload, so a run of
        // another workload would give wrong figures per operation.
        if (!(run->figures.workload == workload)) {
            refuse(at + ": its \"workload\" is not the one its point names");
        }
        if (std::none_of(contenders.begin(), contenders.end(), [&](const DiffContender& c) {
                return c.name == run->figures.contender;
            })) {
            refuse(at + ": " + in_quotes(run->figures.contender) + " is not among \"contenders\"");
        }
        // point_of finds a run again by contender and repetition, so the pair must be unique: with
        // two alike it would take the first one's cold time for both.
        for (const CompareRun& earlier : runs) {
            if (earlier.figures.contender == run->figures.contender &&
                earlier.repetition == run->repetition) {
                refuse(at + ": a second timing run of that contender in that repetition");
            }
        }
        runs.push_back(std::move(*run));
    }
    return runs;
}

// The list must be there even when nothing failed. Failures of every pass are accepted, unlike the
// runs, which must be of the timing pass.
std::vector<RunFailure> failures_of(const nlohmann::json& point, const std::string& where) {
    std::vector<RunFailure> failures;
    const nlohmann::json& list = list_of(point, "failures", where.c_str());
    for (size_t i = 0; i < list.size(); ++i) {
        std::string at = where + "failures[" + std::to_string(i) + "]: ";
        const nlohmann::json& f = list[i];
        // The 0 holds the place of the repetition until the number has been checked below.
        RunFailure failure{0, text_of(f, "contender", at.c_str()),
                           text_of(f, "reason", at.c_str())};
        const nlohmann::json& rep = need(f, "repetition", at.c_str());
        // An unsigned value above INT64_MAX turns negative in the conversion (2^64 - 1 becomes -1)
        // and fails the lower bound. The upper bound lets the value fit the int it is stored in.
        if (!rep.is_number_integer() || rep.get<int64_t>() < 1 || rep.get<int64_t>() > INT32_MAX) {
            refuse(at + "\"repetition\" is not a repetition's number");
        }
        failure.repetition = rep.get<int>();
        const nlohmann::json& void_run = need(f, "void", at.c_str());
        if (!void_run.is_boolean()) {
            refuse(at + "\"void\" is not true or false");
        }
        failure.void_run = void_run.get<bool>();
        std::optional<Pass> pass = pass_named(text_of(f, "pass", at.c_str()));
        if (!pass) {
            refuse(at + "\"pass\" is not timing, paging or latency");
        }
        failure.pass = *pass;
        failures.push_back(std::move(failure));
    }
    return failures;
}

// Reverses kind_name by trying each kind, with an exact match of the text. A kind missing from
// this list would have its documents refused by contenders_of.
std::optional<HeapKind> kind_named(const std::string& name) {
    for (HeapKind k : {HeapKind::POOL, HeapKind::MEMORY, HeapKind::C_LIBRARY, HeapKind::FLOOR}) {
        if (name == kind_name(k)) {
            return k;
        }
    }
    return std::nullopt;
}

std::vector<DiffContender> contenders_of(const nlohmann::json& doc) {
    std::vector<DiffContender> contenders;
    const nlohmann::json& list = list_of(doc, "contenders", "");
    for (size_t i = 0; i < list.size(); ++i) {
        std::string at = "contenders[" + std::to_string(i) + "]: ";
        const nlohmann::json& c = list[i];
        DiffContender d{text_of(c, "name", at.c_str()), text_of(c, "kind", at.c_str()),
                        text_or_empty(c, "version", at.c_str()),
                        text_or_empty(c, "library", at.c_str())};
        // The kind is kept as text, but checking it here is what lets point_of dereference
        // kind_named without a test.
        if (!kind_named(d.kind)) {
            refuse(at + "\"kind\" is not pool, memory, C library or floor");
        }
        // The name is the key that ties runs, failures and summary rows to a contender, so two
        // alike could not be told apart.
        if (std::any_of(contenders.begin(), contenders.end(),
                        [&](const DiffContender& e) { return e.name == d.name; })) {
            refuse(at + in_quotes(d.name) + " is named twice");
        }
        contenders.push_back(std::move(d));
    }
    return contenders;
}

// The document's own summary row of `test` and `contender` must say what the runs give: else
// its runs or its summary were changed after zalo_compare wrote them.
void check_summary(const nlohmann::json& summary, const std::string& where, const DiffRow& row) {
    // Looks for the row by its two names, since its place in the list is not relied on. Only the
    // run count and the void flag are compared, not the times.
    for (size_t i = 0; i < summary.size(); ++i) {
        const nlohmann::json& s = summary[i];
        std::string at = where + "summary[" + std::to_string(i) + "]: ";
        if (text_of(s, "test", at.c_str()) != row.test ||
            text_of(s, "contender", at.c_str()) != row.contender) {
            continue;
        }
        at = where + "summary[" + std::to_string(i) + "] (" + row.test + ", " + row.contender +
             "): ";
        const nlohmann::json& runs = need(s, "runs", at.c_str());
        const nlohmann::json& void_figures = need(s, "void", at.c_str());
        // The parser stores a whole number without a sign as unsigned, so -1 and 7.0 are both
        // refused here.
        if (!runs.is_number_unsigned() || !void_figures.is_boolean()) {
            refuse(at + "\"runs\" is not a whole number or \"void\" not true or false");
        }
        // With seven usable runs, a summary row that says 6 is refused, and so is one whose "void"
        // differs.
        if (runs.get<uint64_t>() != static_cast<uint64_t>(row.runs) ||
            void_figures.get<bool>() != row.void_figures) {
            refuse(at + "\"runs\" " + runs.dump() + " and \"void\" " + void_figures.dump() +
                   ", but its runs give " + std::to_string(row.runs) + " and " +
                   (row.void_figures ? "true" : "false") +
                   ": the runs or the summary were changed after they were written");
        }
        return;
    }
    refuse(where + "\"summary\" has no row of " + row.test + " and " + row.contender +
           ", which its runs give");
}

// The workload comes first, since runs_of compares each run with it and the operations and tests
// derive from it. `where` prefixes every message and is "" when the whole document is the point.
DiffPoint point_of(const nlohmann::json& point, const std::string& where,
                   const std::vector<DiffContender>& contenders) {
    DiffPoint p;
    Result<ComparedWorkload> workload =
        compared_workload_from_json(need(point, "workload", where.c_str()));
    if (!workload) {
        refuse(where + workload.message());  // which names "workload"
    }
    p.workload = *workload;
    std::vector<CompareRun> runs = runs_of(point, where, p.workload, contenders);
    std::vector<RunFailure> failures = failures_of(point, where);
    const nlohmann::json& summary = list_of(point, "summary", where.c_str());

    // The summaries' own rule picks the runs: the same valid, quiet ones the table showed.
    std::vector<Contender> described;
    // summarise takes Contender records, so each described contender gets one with its name and
    // kind. The names are borrowed from `contenders`, which must stay unchanged while `described`
    // is in use.
    described.reserve(contenders.size());
    for (const DiffContender& c : contenders) {
        described.push_back(
            {c.name.c_str(), *kind_named(c.kind), nullptr, nullptr, nullptr, "", ""});
    }
    // Points into `described`, so it is filled only once that vector is complete: growth could
    // move the elements.
    std::vector<const Contender*> order;
    for (const Contender& c : described) {
        order.push_back(&c);
    }
    uint64_t operations = workload_operations(p.workload);
    std::vector<const char*> tests = workload_tests(p.workload);
    for (const Summary& s : summarise(runs, failures, order, tests)) {
        // The row holds its own copies of the names, as it outlives `described`. Its cold figures
        // start empty and are filled below.
        DiffRow row{s.test,         s.contender->name, s.runs,           s.void_runs, s.failed_runs,
                    s.void_figures, s.busy_figures,    s.steady_samples, {}};
        // The place of a test in `tests` is used as its index in a run's figures: with malloc then
        // realloc, realloc gives 1.
        size_t test =
            static_cast<size_t>(std::find(tests.begin(), tests.end(), s.test) - tests.begin());
        // Walking the summary's repetitions in their order keeps cold_ns in step with steady_ns,
        // entry by entry.
        for (int repetition : s.repetitions) {
            auto run = std::find_if(runs.begin(), runs.end(), [&](const CompareRun& r) {
                return r.repetition == repetition && r.figures.contender == row.contender;
            });
            // Checked before `run` is dereferenced and its tests are indexed.
            if (run == runs.end() || test >= run->figures.tests.size()) {
                refuse(where + "a run that the summary uses cannot be found again");
            }
            row.cold_ns.push_back(cold_ns_per_op(run->figures.tests[test], operations));
        }
        check_summary(summary, where, row);
        p.rows.push_back(std::move(row));
    }
    return p;
}

DiffDocument document_of(const nlohmann::json& doc) {
    DiffDocument d;
    // These come first so that JSON of some other kind is told it is no comparison, rather than
    // that one detail is missing. They also make the plain lookups below valid.
    for (const char* key : {"machine", "settings", "contenders"}) {
        if (!doc.contains(key)) {
            refuse(std::string("not a comparison written by zalo_compare: no \"") + key + "\"");
        }
    }
    if (!doc.contains("points") && !doc.contains("runs")) {
        refuse("not a comparison written by zalo_compare: no \"runs\" and no \"points\"");
    }
    d.machine = doc["machine"];
    d.settings = doc["settings"];
    if (!d.machine.is_object() || !d.settings.is_object()) {
        refuse("\"machine\" or \"settings\" is not an object");
    }
    d.contenders = contenders_of(doc);
    if (!doc.contains("points")) {
        // Without a sweep the document itself has the layout of a point, and sweep_parameter stays
        // "".
        d.points.push_back(point_of(doc, "", d.contenders));
        return d;
    }
    const nlohmann::json& points = list_of(doc, "points", "");
    if (points.empty()) {
        refuse("\"points\" is empty");
    }
    // Asked for only when there are "points". Of the sweep just the parameter's name is read; its
    // values stay in the copied settings.
    const nlohmann::json& sweep = need(d.settings, "sweep", "settings: ");
    d.sweep_parameter = text_of(sweep, "parameter", "settings.sweep: ");
    for (size_t i = 0; i < points.size(); ++i) {
        d.points.push_back(point_of(points[i], "points[" + std::to_string(i) + "].", d.contenders));
    }
    return d;
}

// Skips what --diff never reads: the passes other than timing hold most of a document's
// bytes (a thousand memory samples and a histogram per kind of call in every run).
bool keep(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::array_start && depth == 0) {
        return false;  // a document is an object, and a deep list is not read at all
    }
    if (event != Event::key) {
        return true;
    }
    // At a key event `parsed` holds the key itself, and returning false drops the value with it.
    // The depth is not looked at, so such a key is skipped wherever it stands.
    const std::string& key = parsed.get_ref<const std::string&>();
    return std::none_of(std::begin(PASSES), std::end(PASSES), [&](const PassRow& row) {
        return row.pass != Pass::TIMING && (key == row.runs_key || key == row.summary_key);
    });
}

// "parse error at line 3, column 5: syntax error ..." without the library's "[json....] ".
std::string parse_message(const nlohmann::json::parse_error& e, size_t size) {
    // The library's text starts with a tag such as "[json.exception.parse_error.101] ", so the
    // message proper begins two characters after the first "] ". Without a tag the text is kept
    // whole.
    std::string what = e.what();
    size_t end = what.find("] ");
    std::string message = end == std::string::npos ? what : what.substr(end + 2);
    // The position counts from 1, so the last byte of the text is number `size`, and an error
    // there or beyond gets the hint.
    if (e.byte >= size) {
        message += " (the text ends before the document does: a truncated file?)";
    }
    return "not JSON: " + message;
}

// Gives each failure of this reader the same status, EXIT_DIFF_NOT_COMPARED.
Failure refusal(std::string message) {
    return fail(std::move(message), EXIT_DIFF_NOT_COMPARED);
}

}  // namespace

Result<DiffDocument> read_comparison_document(std::string_view text) {
    nlohmann::json doc;
    try {
        // `keep` is asked while the parser runs, so skipped parts are never collected in `doc`.
        doc = nlohmann::json::parse(text.begin(), text.end(), keep);
    } catch (const nlohmann::json::parse_error& e) {
        return refusal(parse_message(e, text.size()));
    } catch (const nlohmann::json::exception& e) {
        // Catches the library's other errors, such as a number like 1e999 that no double can hold.
        // parse_error derives from this type, so it has to be caught first.
        return refusal(std::string("not JSON that can be read: ") + e.what());
    }
    if (doc.is_discarded() || !doc.is_object()) {
        return refusal(
            "not a comparison written by zalo_compare: the document is not a JSON object");
    }
    int version = COMPARISON_FORMAT_VERSION;
    if (doc.contains("format_version")) {
        const nlohmann::json& v = doc["format_version"];
        // Refuses -1, 1.5 and "2", and bounds the value so that it fits an int.
        if (!v.is_number_unsigned() || v.get<uint64_t>() < 1 || v.get<uint64_t>() > INT32_MAX) {
            return refusal("\"format_version\" is not a whole number from 1");
        }
        version = v.get<int>();
    }
    // Another version is no reason to refuse by itself: the fields are tried, and the version is
    // mentioned only if that fails.
    try {
        DiffDocument d = document_of(doc);
        d.format_version = version;
        return d;
    } catch (const std::exception& e) {
        // Catches more than Refused, so that an error thrown by the JSON library while fields are
        // read also becomes a failure.
        std::string error = e.what();
        if (version != COMPARISON_FORMAT_VERSION) {
            error += " (a document of format_version " + std::to_string(version) +
                     "; this program reads version " + std::to_string(COMPARISON_FORMAT_VERSION) +
                     ")";
        }
        return refusal(error);
    }
}

Result<DiffDocument> read_comparison_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return refusal(std::string("cannot open it: ") + std::strerror(errno));
    }
    struct stat status {};
    // Asking the open descriptor, not the path, describes the very thing that will be read. A pipe
    // is let through, and when fstat fails the read below decides.
    if (fstat(fd, &status) == 0 &&
        (S_ISDIR(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))) {
        // A device such as /dev/zero would be read without end.
        close(fd);
        return refusal(S_ISDIR(status.st_mode) ? "it is a directory"
                                               : "it is a device, not a file");
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        // Reads until the end instead of trusting a size, which a pipe does not have.
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal came before any byte was read; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is made before close, which may change errno.
            Failure failed = refusal(std::string("cannot read it: ") + std::strerror(errno));
            close(fd);
            return failed;
        }
        if (n == 0) {
            break;
        }
        // The length is passed because the bytes may include zeros, and they must reach the parser
        // as they are.
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return read_comparison_document(text);
}
