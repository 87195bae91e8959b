/*
 * Carries the figures of runs to JSON and back, and judges which of them are void or were taken on
 * a busy machine. The writers and readers mirror each other key by key, so a change to one side
 * needs the same change on the other. Inside the readers a wrong field throws through bad(), and
 * worker_figures_from_json and compare_run_from_json turn the exception into a failed Result.
 * Values that follow from others, such as "void" and "rounds_that_lost_time", are written for the
 * document's reader but not read back. judge_contention works later, on whole runs, from their
 * probes and round times.
 */
#include "compare/results/figures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "clock/cpu_time.h"
#include "compare/model/workload_fields.h"

// The two peaks are taken separately and may come from different samples: resident 100 with
// requested 80, then 120 with 60, give peaks of 120 and 80. With a count of 0 both keep their
// initial values. rss_after_free_bytes is not in the samples' reach and is left for the caller to
// set.
PagingFigures paging_figures_of(const MemorySample* samples, size_t count) {
    PagingFigures p;
    p.samples.assign(samples, samples + count);
    for (const MemorySample& s : p.samples) {
        p.peak_rss_bytes = std::max(p.peak_rss_bytes, s.rss_bytes);
        p.peak_requested_bytes = std::max(p.peak_requested_bytes, s.requested_bytes);
    }
    return p;
}

// Gives round numbers counted from 1, so index 2 is reported as round 3. It stops at the shorter
// of the two lists, and figures without timed rounds give an empty result.
std::vector<int> rounds_that_lost_time(const TestFigures& t) {
    std::vector<int> lost;
    for (size_t r = 0; r < t.round_ns.size() && r < t.round_cpu_ns.size(); ++r) {
        if (clock_phase_lost_time(static_cast<int64_t>(t.round_ns[r]), t.round_cpu_ns[r])) {
            lost.push_back(static_cast<int>(r) + 1);
        }
    }
    return lost;
}

// One reason is enough: a refused request, a drawn amount other than the expected one, or a
// stopped round. An expected amount of 0 switches the second check off: 4000 drawn against 4096
// expected is void, against 0 it is not.
bool figures_void(const TestFigures& t) {
    return t.refusals > 0 ||
           (t.expected_drawn_bytes != 0 && t.drawn_bytes != t.expected_drawn_bytes) ||
           std::find(t.round_stopped.begin(), t.round_stopped.end(), true) != t.round_stopped.end();
}

namespace {

nlohmann::json replay_counts_json(const TestFigures& t) {
    // Has to be an object even when there are no counts, since test_from_json refuses a null here.
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [name, n] : t.replay_counts) {
        counts[name] = n;
    }
    return counts;
}

nlohmann::json resources_json(const ResourceCounts& r) {
    return {{"minor_faults", r.minor_faults},
            {"major_faults", r.major_faults},
            {"voluntary_switches", r.voluntary_switches},
            {"involuntary_switches", r.involuntary_switches}};
}

nlohmann::json paging_json(const PagingFigures& p) {
    // A sample is written as a bare list of four numbers, with "samples_are" naming the columns
    // once. paging_from_json goes by position and does not look at those names, so the order here
    // and there must stay the same.
    nlohmann::json samples = nlohmann::json::array();
    for (const MemorySample& s : p.samples) {
        samples.push_back({s.calls, s.rss_bytes, s.requested_bytes, s.usable_bytes});
    }
    return {{"peak_rss_bytes", p.peak_rss_bytes},
            {"peak_requested_bytes", p.peak_requested_bytes},
            {"rss_after_free_bytes", p.rss_after_free_bytes},
            {"samples_are", {"calls", "rss_bytes", "requested_bytes", "usable_bytes"}},
            {"samples", samples}};
}

nlohmann::json latency_json(const LatencyFigures& l) {
    // Keyed by the kind's name, so a second entry of the same kind would replace the first. The
    // json object sorts its keys, so the kinds are read back in the order of their names, whatever
    // order they had here.
    nlohmann::json kinds = nlohmann::json::object();
    for (const KindLatency& k : l.kinds) {
        kinds[k.kind] = histogram_to_json(k.ticks);
    }
    return {{"counter", l.counter},
            {"ns_per_tick", l.ns_per_tick},
            {"overhead_ticks", l.overhead_ticks},
            {"kinds", kinds}};
}

nlohmann::json test_json(const TestFigures& t) {
    nlohmann::json j = {{"resources", resources_json(t.resources)},
                        {"calls", t.calls},
                        {"peak_rss_kb", t.peak_rss_kb},
                        {"drawn_bytes", t.drawn_bytes},
                        {"expected_drawn_bytes", t.expected_drawn_bytes},
                        {"refusals", t.refusals},
                        {"void", figures_void(t)},
                        {"replay_counts", replay_counts_json(t)}};
    // The optional parts get a key when they are present and none otherwise; test_from_json tells
    // them apart by the key being there.
    if (t.paging) {
        j["paging"] = paging_json(*t.paging);
    }
    if (t.latency) {
        j["latency"] = latency_json(*t.latency);
    }
    if (!t.hardware.empty()) {
        j["hardware"] = hardware_json(t.hardware);
    }
    // Figures without timed rounds leave out the round keys altogether. The reader asks for those
    // keys in a timing pass and ignores them in the others.
    if (t.round_ns.empty()) {
        return j;
    }
    j.update({{"round_ns", t.round_ns},
              {"round_cpu_ns", t.round_cpu_ns},
              {"round_stopped", t.round_stopped},
              {"rounds_that_lost_time", rounds_that_lost_time(t)},
              {"fill", t.fill}});
    return j;
}

// Being [[noreturn]], it lets the readers below check a value and go straight on to use it, with
// no return after the check.
[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument(what);
}

// The check must come before the lookup: on a const json, operator[] with a missing key is
// undefined behaviour, not an error. The result refers into `j`, which has to outlive it.
const nlohmann::json& field(const nlohmann::json& j, const char* key) {
    if (!j.is_object() || !j.contains(key)) {
        bad(std::string("no \"") + key + "\"");
    }
    return j[key];
}

// The parser stores a whole number as unsigned when it has no minus sign, fraction or exponent and
// fits 64 bits. So 5 passes, while -5, 5.0 and 18446744073709551616 are refused rather than
// converted.
uint64_t whole_number(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = field(j, key);
    if (!v.is_number_unsigned()) {
        bad(std::string("\"") + key + "\" is not a whole number");
    }
    return v.get<uint64_t>();
}

// The exact length is what lets test_from_json index the four lists with one counter without
// checking bounds again.
const nlohmann::json& per_round(const nlohmann::json& j, const char* key, uint32_t rounds) {
    const nlohmann::json& v = field(j, key);
    if (!v.is_array() || v.size() != rounds) {
        bad(std::string("\"") + key + "\" does not hold " + std::to_string(rounds) + " rounds");
    }
    return v;
}

std::string text_field(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = field(j, key);
    if (!v.is_string()) {
        bad(std::string("\"") + key + "\" is not text");
    }
    return v.get<std::string>();
}

ResourceCounts resources_from_json(const nlohmann::json& j) {
    ResourceCounts r;
    r.minor_faults = whole_number(j, "minor_faults");
    r.major_faults = whole_number(j, "major_faults");
    r.voluntary_switches = whole_number(j, "voluntary_switches");
    r.involuntary_switches = whole_number(j, "involuntary_switches");
    return r;
}

PagingFigures paging_from_json(const nlohmann::json& j) {
    PagingFigures p;
    p.peak_rss_bytes = whole_number(j, "peak_rss_bytes");
    p.peak_requested_bytes = whole_number(j, "peak_requested_bytes");
    p.rss_after_free_bytes = whole_number(j, "rss_after_free_bytes");
    const nlohmann::json& samples = field(j, "samples");
    if (!samples.is_array()) {
        bad("\"samples\" is not a list");
    }
    for (const nlohmann::json& s : samples) {
        // The size is tested before the elements, and both before the push below, which takes
        // exactly four elements by index.
        if (!s.is_array() || s.size() != 4 || !std::all_of(s.begin(), s.end(), [](const auto& v) {
                return v.is_number_unsigned();
            })) {
            bad("a memory sample is not four whole numbers");
        }
        p.samples.push_back({s[0], s[1], s[2], s[3]});
    }
    return p;
}

LatencyFigures latency_from_json(const nlohmann::json& j) {
    LatencyFigures l;
    l.counter = text_field(j, "counter");
    const nlohmann::json& ns = field(j, "ns_per_tick");
    // Written as a negated "greater than" so that NaN, which compares false with everything, is
    // refused along with zero and negative numbers.
    if (!ns.is_number() || !(ns.get<double>() > 0)) {
        bad("\"ns_per_tick\" is not a positive number");
    }
    l.ns_per_tick = ns.get<double>();
    l.overhead_ticks = whole_number(j, "overhead_ticks");
    const nlohmann::json& kinds = field(j, "kinds");
    if (!kinds.is_object()) {
        bad("\"kinds\" is not an object");
    }
    // Each histogram is read in place: one is 58 KiB, too large to pass through the stack.
    for (const auto& [kind, h] : kinds.items()) {
        KindLatency& k = l.kinds.emplace_back();
        k.kind = kind;
        if (Result<void> read = histogram_from_json(h, k.ticks); !read) {
            bad("the " + kind + " histogram: " + read.message());
        }
    }
    return l;
}

std::vector<HardwareCount> hardware_from_json(const nlohmann::json& j) {
    if (!j.is_array()) {
        bad("\"hardware\" is not a list");
    }
    std::vector<HardwareCount> counts;
    for (const nlohmann::json& c : j) {
        HardwareCount h;
        h.event = text_field(c, "event");
        // The presence of "value" decides which kind of entry this is. Without it the entry must
        // give its reason under "unavailable", as hardware_json writes it.
        h.available = c.contains("value");
        if (h.available) {
            h.value = whole_number(c, "value");
        } else {
            h.reason = text_field(c, "unavailable");
        }
        counts.push_back(h);
    }
    return counts;
}

// Reads one test's figures. A paging or latency part is taken wherever it is found, but `pass`
// decides which one must be there. `rounds` comes from the workload, not from the lists
// themselves, so a list cut short is noticed. Figures without "replay_counts" are accepted and
// have none.
TestFigures test_from_json(const nlohmann::json& j, uint32_t rounds, Pass pass) {
    TestFigures t;
    t.resources = resources_from_json(field(j, "resources"));
    t.calls = whole_number(j, "calls");
    if (j.contains("paging")) {
        t.paging = paging_from_json(j["paging"]);
    }
    if (j.contains("latency")) {
        t.latency = latency_from_json(j["latency"]);
    }
    if (j.contains("hardware")) {
        t.hardware = hardware_from_json(j["hardware"]);
    }
    t.peak_rss_kb = whole_number(j, "peak_rss_kb");
    t.drawn_bytes = whole_number(j, "drawn_bytes");
    t.expected_drawn_bytes = whole_number(j, "expected_drawn_bytes");
    t.refusals = whole_number(j, "refusals");
    if (j.contains("replay_counts")) {
        const nlohmann::json& counts = j["replay_counts"];
        if (!counts.is_object()) {
            bad("\"replay_counts\" is not an object");
        }
        for (const auto& [name, n] : counts.items()) {
            if (!n.is_number_unsigned()) {
                bad("a replay count is not a whole number");
            }
            t.replay_counts.emplace_back(name, n.get<uint64_t>());
        }
    }
    // The paging and latency cases return here, leaving the round lists empty;
    // rounds_that_lost_time then finds nothing and figures_void judges by refusals and drawn
    // bytes.
    switch (pass) {
        case Pass::TIMING:
            break;  // the rounds are timed in the timing pass only
        case Pass::PAGING:
            if (!t.paging) {
                bad("a paging pass without its memory figures");
            }
            return t;
        case Pass::LATENCY:
            if (!t.latency) {
                bad("a latency pass without its distributions");
            }
            return t;
    }
    const nlohmann::json& ns = per_round(j, "round_ns", rounds);
    const nlohmann::json& cpu = per_round(j, "round_cpu_ns", rounds);
    const nlohmann::json& stopped = per_round(j, "round_stopped", rounds);
    const nlohmann::json& fill = per_round(j, "fill", rounds);
    for (size_t r = 0; r < rounds; ++r) {
        if (!ns[r].is_number_unsigned()) {
            bad("a round's nanoseconds are not a whole number");
        }
        t.round_ns.push_back(ns[r].get<uint64_t>());
        // -1 is let through as a value of its own, so the type check is for any integer, where the
        // wall time above must be unsigned.
        if (!cpu[r].is_number_integer() || cpu[r].get<int64_t>() < -1) {
            bad("a round's CPU time is not a whole number of nanoseconds or -1");
        }
        t.round_cpu_ns.push_back(cpu[r].get<int64_t>());
        if (!stopped[r].is_boolean()) {
            bad("a round's stop is not true or false");
        }
        t.round_stopped.push_back(stopped[r].get<bool>());
        // A heap that refused a resize kept the old, smaller block where the requests count
        // the new size: then the fill, void with the rest, may pass 1.
        double f = fill[r].is_number() ? fill[r].get<double>() : -1;
        // Anything but a number became -1 above and fails the first comparison. A fill of 0.93
        // passes, while 1.2 passes just when the test had refusals, which is why those are read
        // before the rounds. An infinite fill is refused either way.
        if (!(f >= 0 && (f <= 1 || (t.refusals > 0 && std::isfinite(f))))) {
            bad("a round's fill is not a fraction from 0 to 1");
        }
        t.fill.push_back(f);
    }
    return t;
}

// The figures in `j`; throws std::invalid_argument naming what is wrong.
WorkerFigures worker_figures_of(const nlohmann::json& j) {
    WorkerFigures w;
    w.contender = text_field(j, "contender");
    std::optional<Pass> pass = pass_named(text_field(j, "pass"));
    if (!pass) {
        bad("\"pass\" is not timing, paging or latency");
    }
    w.pass = *pass;
    Result<ComparedWorkload> workload = compared_workload_from_json(field(j, "workload"));
    if (!workload) {
        bad(workload.message());
    }
    w.workload = *workload;
    w.malloc_from = text_field(j, "malloc_from");
    const nlohmann::json& cpu = field(j, "cpu");
    // The range is checked on the 64-bit value, before the narrowing to int below could change it.
    if (!cpu.is_number_integer() || cpu.get<int64_t>() < -1 || cpu.get<int64_t>() > INT32_MAX) {
        bad("\"cpu\" is not a CPU number or -1");
    }
    w.cpu = cpu.get<int>();
    // Needs the workload and the pass read above: the workload names the tests to look for and
    // their number of rounds. A test missing from the JSON is an error, and the order of w.tests
    // becomes that of workload_tests, which to_json counts on.
    for (const char* test : workload_tests(w.workload)) {
        w.tests.push_back(test_from_json(field(j, test), workload_rounds(w.workload), w.pass));
    }
    return w;
}

}  // namespace

nlohmann::json hardware_json(const std::vector<HardwareCount>& counts) {
    nlohmann::json list = nlohmann::json::array();
    for (const HardwareCount& c : counts) {
        list.push_back(c.available ? nlohmann::json{{"event", c.event}, {"value", c.value}}
                                   : nlohmann::json{{"event", c.event}, {"unavailable", c.reason}});
    }
    return list;
}

// Tests are matched to their names by position, so w.tests must be in the order of workload_tests.
// If the lists differ in length, the surplus of the longer is left out. The tests sit beside "cpu"
// and the other keys, not in an object of their own.
nlohmann::json to_json(const WorkerFigures& w) {
    nlohmann::json j = {{"contender", w.contender},
                        {"pass", pass_name(w.pass)},
                        {"workload", to_json(w.workload)},
                        {"malloc_from", w.malloc_from},
                        {"cpu", w.cpu}};
    std::vector<const char*> tests = workload_tests(w.workload);
    for (size_t t = 0; t < tests.size() && t < w.tests.size(); ++t) {
        j[tests[t]] = test_json(w.tests[t]);
    }
    return j;
}

// The try block spans the whole function, so text that is not JSON and JSON with a wrong field
// both come back as a failed Result with the exception's message.
Result<WorkerFigures> worker_figures_from_json(const std::string& text) try {
    return worker_figures_of(nlohmann::json::parse(text));
} catch (const std::exception& e) {
    return fail(e.what());
}

// Adds its keys to the worker's own object instead of nesting it. That is why
// compare_run_from_json can hand the same object to worker_figures_of, which passes over keys it
// does not ask for.
nlohmann::json to_json(const CompareRun& run) {
    nlohmann::json r = to_json(run.figures);
    r["repetition"] = run.repetition;
    auto probe = [](double ns) {
        // JSON has no NaN or infinity, so a probe without a finite figure is written as null; the
        // reader turns null into NaN.
        return std::isfinite(ns) ? nlohmann::json(ns) : nlohmann::json(nullptr);
    };
    r["probe_before_ns"] = probe(run.probe_before_ns);
    r["probe_after_ns"] = probe(run.probe_after_ns);
    r["contention"] = contention_level_name(run.contention);
    return r;
}

Result<CompareRun> compare_run_from_json(const nlohmann::json& j) {
    try {
        // The 0 holds the place until the repetition is read below; a number under 1 is refused,
        // so 0 does not leave this function in a successful result.
        CompareRun run{0, worker_figures_of(j)};
        const nlohmann::json& rep = field(j, "repetition");
        if (!rep.is_number_integer() || rep.get<int64_t>() < 1 || rep.get<int64_t>() > INT32_MAX) {
            bad("\"repetition\" is not a repetition's number");
        }
        run.repetition = rep.get<int>();
        // Pairs each key with the address of the member it fills, so both probes pass through the
        // same check: null or a number above 0.
        for (auto [key, into] : {std::pair{"probe_before_ns", &run.probe_before_ns},
                                 std::pair{"probe_after_ns", &run.probe_after_ns}}) {
            const nlohmann::json& v = field(j, key);
            if (!v.is_null() && !(v.is_number() && v.get<double>() > 0)) {
                bad(std::string("\"") + key + "\" is not a probe's figure or null");
            }
            *into = v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>();
        }
        std::string level = text_field(j, "contention");
        bool known = false;
        // Compares with the names contention_level_name gives, the same ones to_json writes, so
        // the two sides cannot drift apart in spelling. A level added to the enum has to be added
        // to this list to be readable.
        for (ContentionLevel l :
             {ContentionLevel::QUIET, ContentionLevel::HIGH, ContentionLevel::UNKNOWN}) {
            if (level == contention_level_name(l)) {
                run.contention = l;
                known = true;
            }
        }
        if (!known) {
            bad("\"contention\" is not quiet, high or unknown");
        }
        return run;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Sets the contention of the runs through the pointers, from the probes of all of them together.
// Two probes are pushed per run, before and then after, so run i owns levels 2i and 2i + 1: run 3
// has levels 6 and 7.
void judge_contention(std::vector<CompareRun*>& runs) {
    std::vector<double> probes;
    for (const CompareRun* run : runs) {
        probes.push_back(run->probe_before_ns);
        probes.push_back(run->probe_after_ns);
    }
    std::vector<ContentionLevel> levels = contention_levels(probes);
    for (size_t i = 0; i < runs.size(); ++i) {
        // Must come before the loop over the tests, which can raise the level to HIGH; assigned
        // afterwards, the probes' verdict would wipe that out.
        runs[i]->contention = contention_of_run(levels[2 * i], levels[2 * i + 1]);
        // A round that lost much of its wall time had its CPU shared: busy however the probes
        // read.
        for (const TestFigures& t : runs[i]->figures.tests) {
            if (!rounds_that_lost_time(t).empty()) {
                runs[i]->contention = ContentionLevel::HIGH;
            }
        }
    }
}

// One void test is enough to make its run count, even if the run's other tests are sound. A
// comparison with no runs and no failures gives false.
bool any_failed_or_void(const Comparison& comparison) {
    return !comparison.failures.empty() ||
           std::any_of(comparison.runs.begin(), comparison.runs.end(), [](const CompareRun& r) {
               return std::any_of(r.figures.tests.begin(), r.figures.tests.end(), figures_void);
           });
}

nlohmann::json to_json(const RunFailure& f) {
    return {{"repetition", f.repetition},
            {"contender", f.contender},
            {"pass", pass_name(f.pass)},
            {"reason", f.reason},
            {"void", f.void_run}};
}
