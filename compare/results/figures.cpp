#include "compare/results/figures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "clock/cpu_time.h"
#include "compare/model/workload_fields.h"

const char* pass_name(Pass pass) {
    switch (pass) {
        case Pass::TIMING:
            return "timing";
        case Pass::PAGING:
            return "paging";
        case Pass::LATENCY:
            return "latency";
    }
    return "timing";
}

PagingFigures paging_figures_of(const MemorySample* samples, size_t count) {
    PagingFigures p;
    p.samples.assign(samples, samples + count);
    for (const MemorySample& s : p.samples) {
        p.peak_rss_bytes = std::max(p.peak_rss_bytes, s.rss_bytes);
        p.peak_requested_bytes = std::max(p.peak_requested_bytes, s.requested_bytes);
    }
    return p;
}

std::optional<Pass> pass_named(std::string_view name) {
    for (Pass p : ALL_PASSES) {
        if (name == pass_name(p)) {
            return p;
        }
    }
    return std::nullopt;
}

std::vector<int> rounds_that_lost_time(const TestFigures& t) {
    std::vector<int> lost;
    for (size_t r = 0; r < t.round_ns.size() && r < t.round_cpu_ns.size(); ++r) {
        if (clock_phase_lost_time(static_cast<int64_t>(t.round_ns[r]), t.round_cpu_ns[r])) {
            lost.push_back(static_cast<int>(r) + 1);
        }
    }
    return lost;
}

bool figures_void(const TestFigures& t) {
    return t.refusals > 0 ||
           (t.expected_drawn_bytes != 0 && t.drawn_bytes != t.expected_drawn_bytes) ||
           std::find(t.round_stopped.begin(), t.round_stopped.end(), true) != t.round_stopped.end();
}

namespace {

nlohmann::json rates_json(const ResourceRates& r);
ResourceRates rates_of(const std::vector<const CompareRun*>& runs, size_t t);

nlohmann::json replay_counts_json(const TestFigures& t) {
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
    nlohmann::json kinds = nlohmann::json::object();
    for (const KindLatency& k : l.kinds) {
        kinds[k.kind] = histogram_to_json(k.ticks);
    }
    return {{"counter", l.counter},
            {"ns_per_tick", l.ns_per_tick},
            {"overhead_ticks", l.overhead_ticks},
            {"kinds", kinds}};
}

nlohmann::json hardware_json(const std::vector<HardwareCount>& counts) {
    nlohmann::json list = nlohmann::json::array();
    for (const HardwareCount& c : counts) {
        list.push_back(c.available ? nlohmann::json{{"event", c.event}, {"value", c.value}}
                                   : nlohmann::json{{"event", c.event}, {"unavailable", c.reason}});
    }
    return list;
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
    if (t.paging) {
        j["paging"] = paging_json(*t.paging);
    }
    if (t.latency) {
        j["latency"] = latency_json(*t.latency);
    }
    if (!t.hardware.empty()) {
        j["hardware"] = hardware_json(t.hardware);
    }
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

[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument(what);
}

const nlohmann::json& field(const nlohmann::json& j, const char* key) {
    if (!j.is_object() || !j.contains(key)) {
        bad(std::string("no \"") + key + "\"");
    }
    return j[key];
}

uint64_t whole_number(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = field(j, key);
    if (!v.is_number_unsigned()) {
        bad(std::string("\"") + key + "\" is not a whole number");
    }
    return v.get<uint64_t>();
}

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
        std::string error;
        if (!histogram_from_json(h, k.ticks, error)) {
            bad("the " + kind + " histogram: " + error);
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
    if (pass == Pass::PAGING && !t.paging) {
        bad("a paging pass without its memory figures");
    }
    if (pass == Pass::LATENCY && !t.latency) {
        bad("a latency pass without its distributions");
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
    if (pass != Pass::TIMING) {
        return t;  // the rounds are timed in the timing pass only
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
        if (!(f >= 0 && (f <= 1 || (t.refusals > 0 && std::isfinite(f))))) {
            bad("a round's fill is not a fraction from 0 to 1");
        }
        t.fill.push_back(f);
    }
    return t;
}

}  // namespace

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

std::optional<WorkerFigures> worker_figures_from_json(const std::string& text, std::string& error) {
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        WorkerFigures w;
        w.contender = text_field(j, "contender");
        std::optional<Pass> pass = pass_named(text_field(j, "pass"));
        if (!pass) {
            bad("\"pass\" is not timing, paging or latency");
        }
        w.pass = *pass;
        w.workload = compared_workload_from_json(field(j, "workload"));
        w.malloc_from = text_field(j, "malloc_from");
        const nlohmann::json& cpu = field(j, "cpu");
        if (!cpu.is_number_integer() || cpu.get<int64_t>() < -1 || cpu.get<int64_t>() > INT32_MAX) {
            bad("\"cpu\" is not a CPU number or -1");
        }
        w.cpu = cpu.get<int>();
        for (const char* test : workload_tests(w.workload)) {
            w.tests.push_back(test_from_json(field(j, test), workload_rounds(w.workload), w.pass));
        }
        return w;
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

Spread spread_of(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

double cold_ns_per_op(const TestFigures& t, uint64_t operations) {
    return static_cast<double>(t.round_ns.front()) / static_cast<double>(operations);
}

double steady_ns_per_op(const TestFigures& t, uint64_t operations) {
    uint64_t sum = 0;
    for (size_t r = 1; r < t.round_ns.size(); ++r) {
        sum += t.round_ns[r];
    }
    return static_cast<double>(sum) /
           (static_cast<double>(operations) * static_cast<double>(t.round_ns.size() - 1));
}

namespace {

// One row from the test's figures of a contender's completed runs.
Summary summarise_row(size_t test, const char* test_name, const Contender& c,
                      const std::vector<CompareRun>& runs, const std::vector<RunFailure>& failures,
                      bool set_aside_busy) {
    Summary s;
    s.test = test_name;
    s.contender = &c;
    // The valid runs, those taken on a contended machine apart; then the void ones.
    std::vector<const CompareRun*> quiet, busy, void_figures;
    uint64_t operations = 0;
    for (const CompareRun& run : runs) {
        if (run.figures.contender == c.name && run.figures.pass == Pass::TIMING &&
            test < run.figures.tests.size()) {
            const TestFigures& t = run.figures.tests[test];
            (figures_void(t)                           ? void_figures
             : run.contention == ContentionLevel::HIGH ? busy
                                                       : quiet)
                .push_back(&run);
            operations = workload_operations(run.figures.workload);
        }
    }
    int void_without_figures = 0;
    for (const RunFailure& f : failures) {
        if (f.contender == c.name) {
            (f.void_run ? void_without_figures : s.failed_runs) += 1;
        }
    }
    s.void_runs = static_cast<int>(void_figures.size()) + void_without_figures;
    s.void_figures = quiet.empty() && busy.empty() && !void_figures.empty();
    s.busy_runs = static_cast<int>(busy.size());
    s.busy_set_aside = set_aside_busy && !busy.empty();
    if (!set_aside_busy) {
        quiet.insert(quiet.end(), busy.begin(), busy.end());
        std::sort(quiet.begin(), quiet.end(), [](const CompareRun* a, const CompareRun* b) {
            return a->repetition < b->repetition;
        });
    }
    s.busy_figures = !quiet.empty() && std::all_of(quiet.begin(), quiet.end(), [](auto* r) {
        return r->contention == ContentionLevel::HIGH;
    });
    const std::vector<const CompareRun*>& used = !quiet.empty()  ? quiet
                                                 : !busy.empty() ? busy
                                                                 : void_figures;
    s.runs = static_cast<int>(used.size());
    std::vector<double> cold, rss, drawn, fill;
    for (const CompareRun* run : used) {
        const TestFigures& t = run->figures.tests[test];
        cold.push_back(cold_ns_per_op(t, operations));
        s.steady_samples.push_back(steady_ns_per_op(t, operations));
        s.repetitions.push_back(run->repetition);
        rss.push_back(static_cast<double>(t.peak_rss_kb));
        drawn.push_back(static_cast<double>(t.drawn_bytes));
        fill.push_back(t.fill.back());
    }
    if (!used.empty()) {
        s.replay_counts = used.front()->figures.tests[test].replay_counts;
        s.hardware = used.front()->figures.tests[test].hardware;
    }
    s.rates = rates_of(used, test);
    s.cold = spread_of(cold);
    s.steady = spread_of(s.steady_samples);
    s.steady_quiet = quiet_figure(s.steady_samples).value_or(QuietFigure{});
    s.peak_rss_kb = static_cast<uint64_t>(spread_of(rss).median);
    s.drawn_bytes = static_cast<uint64_t>(spread_of(drawn).median);
    s.fill = spread_of(fill).median;
    return s;
}

// Each row's ratios from `first` on over `reference`, a copy since it is among them.
void set_ratios(std::vector<Summary>& summaries, size_t first, Summary reference,
                Ratios Summary::*ratios) {
    for (size_t i = first; i < summaries.size(); ++i) {
        Summary& s = summaries[i];
        if (s.runs == 0) {
            continue;
        }
        Ratios& r = s.*ratios;
        r.cold = reference.cold.median > 0 ? s.cold.median / reference.cold.median : 0;
        r.steady = reference.steady.median > 0 ? s.steady.median / reference.steady.median : 0;
        r.void_figures = s.void_figures || reference.void_figures;
        // Paired where both rows come from the same repetitions, so that a slow spell of the
        // machine that fell on both does not widen the interval.
        BootstrapOptions options;
        r.paired = s.repetitions == reference.repetitions;
        options.pairing = r.paired ? BootstrapPairing::PAIRED : BootstrapPairing::INDEPENDENT;
        r.steady_interval =
            bootstrap_ratio_of_medians(s.steady_samples, reference.steady_samples, options);
    }
}

// Each row of the test from `first` on: the others whose steady interval over the pool's
// overlaps its own. The pool's row is the point 1.
void set_indistinct(std::vector<Summary>& summaries, size_t first) {
    auto interval = [](const Summary& s) -> std::optional<RatioInterval> {
        if (s.contender->kind == HeapKind::POOL && s.runs > 0) {
            return RatioInterval{1, 1, 1, 0, 0};
        }
        return s.runs > 0 && !s.to_pool.void_figures ? s.to_pool.steady_interval : std::nullopt;
    };
    for (size_t i = first; i < summaries.size(); ++i) {
        std::optional<RatioInterval> mine = interval(summaries[i]);
        for (size_t j = first; mine && j < summaries.size(); ++j) {
            std::optional<RatioInterval> theirs = interval(summaries[j]);
            if (j != i && theirs && intervals_overlap(*mine, *theirs)) {
                summaries[i].indistinct.push_back(summaries[j].contender);
            }
        }
    }
}

}  // namespace

std::vector<Summary> summarise(const std::vector<CompareRun>& runs,
                               const std::vector<RunFailure>& failures,
                               const std::vector<const Contender*>& contenders,
                               const std::vector<const char*>& tests) {
    std::vector<Summary> summaries;
    for (size_t test = 0; test < tests.size(); ++test) {
        size_t first = summaries.size();
        // Busy runs are set aside only where every contender has a quiet one left, so that
        // no ratio sets a quiet figure against a busy one.
        bool set_aside_busy =
            std::all_of(contenders.begin(), contenders.end(), [&](const Contender* c) {
                return std::any_of(runs.begin(), runs.end(), [&](const CompareRun& r) {
                    return r.figures.contender == c->name && r.figures.pass == Pass::TIMING &&
                           test < r.figures.tests.size() && r.contention != ContentionLevel::HIGH &&
                           !figures_void(r.figures.tests[test]);
                });
            });
        for (const Contender* c : contenders) {
            summaries.push_back(
                summarise_row(test, tests[test], *c, runs, failures, set_aside_busy));
        }
        for (auto [kind, ratios] : {std::pair{HeapKind::POOL, &Summary::to_pool},
                                    std::pair{HeapKind::MEMORY, &Summary::to_memory}}) {
            auto reference = std::find_if(
                summaries.begin() + static_cast<ptrdiff_t>(first), summaries.end(),
                [kind](const Summary& s) { return s.contender->kind == kind && s.runs > 0; });
            if (reference != summaries.end()) {
                set_ratios(summaries, first, *reference, ratios);
            }
        }
        set_indistinct(summaries, first);
    }
    return summaries;
}

nlohmann::json to_json(const Summary& s) {
    auto spread = [&](const Spread& v) -> nlohmann::json {
        if (s.runs == 0) {
            return nullptr;
        }
        return {{"median", v.median}, {"min", v.min}, {"max", v.max}};
    };
    auto ratio = [&](double r) -> nlohmann::json {
        return r > 0 ? nlohmann::json(r) : nlohmann::json(nullptr);
    };
    bool has_fill = s.runs > 0 && s.contender->kind != HeapKind::FLOOR;
    auto interval = [](const Ratios& r) -> nlohmann::json {
        if (!r.steady_interval) {
            return nullptr;
        }
        const RatioInterval& i = *r.steady_interval;
        return {{"ratio", i.ratio},         {"low", i.low},
                {"high", i.high},           {"level", i.level},
                {"resamples", i.resamples}, {"paired", r.paired}};
    };
    nlohmann::json indistinct = nlohmann::json::array();
    for (const Contender* c : s.indistinct) {
        indistinct.push_back(c->name);
    }
    nlohmann::json quiet = nullptr;
    if (s.runs > 0 && s.steady_quiet.samples > 0) {
        quiet = {{"quiet", s.steady_quiet.quiet},
                 {"minimum", s.steady_quiet.minimum},
                 {"percent", QUIET_PERCENT},
                 {"samples", s.steady_quiet.samples}};
    }
    return {{"test", s.test},
            {"contender", s.contender->name},
            {"runs", s.runs},
            {"void_runs", s.void_runs},
            {"failed_runs", s.failed_runs},
            {"rates", rates_json(s.rates)},
            {"hardware", hardware_json(s.hardware)},
            {"busy_runs", s.busy_runs},
            {"busy_set_aside", s.busy_set_aside},
            {"busy", s.busy_figures},
            {"void", s.void_figures},
            {"cold_ns_per_op", spread(s.cold)},
            {"steady_ns_per_op", spread(s.steady)},
            {"steady_quiet_ns_per_op", quiet},
            {"steady_ratio_to_pool_interval", interval(s.to_pool)},
            {"steady_ratio_to_memory_interval", interval(s.to_memory)},
            {"steady_indistinct_from", indistinct},
            {"cold_ratio_to_pool", ratio(s.to_pool.cold)},
            {"steady_ratio_to_pool", ratio(s.to_pool.steady)},
            {"ratio_to_pool_void", s.to_pool.void_figures},
            {"cold_ratio_to_memory", ratio(s.to_memory.cold)},
            {"steady_ratio_to_memory", ratio(s.to_memory.steady)},
            {"ratio_to_memory_void", s.to_memory.void_figures},
            {"peak_rss_kb", s.runs > 0 ? nlohmann::json(s.peak_rss_kb) : nlohmann::json(nullptr)},
            {"drawn_bytes", s.contender->kind == HeapKind::POOL && s.runs > 0
                                ? nlohmann::json(s.drawn_bytes)
                                : nlohmann::json(nullptr)},
            {"fill", has_fill ? nlohmann::json(s.fill) : nlohmann::json(nullptr)}};
}

nlohmann::json to_json(const RunFailure& f) {
    return {{"repetition", f.repetition},
            {"contender", f.contender},
            {"pass", pass_name(f.pass)},
            {"reason", f.reason},
            {"void", f.void_run}};
}

bool has_valid_figures(const std::vector<Summary>& summaries, const Contender* c) {
    return std::any_of(summaries.begin(), summaries.end(), [c](const Summary& s) {
        return (c == nullptr || s.contender == c) && s.runs > 0 && !s.void_figures;
    });
}

void judge_contention(std::vector<CompareRun*>& runs) {
    std::vector<double> probes;
    for (const CompareRun* run : runs) {
        probes.push_back(run->probe_before_ns);
        probes.push_back(run->probe_after_ns);
    }
    std::vector<ContentionLevel> levels = contention_levels(probes);
    for (size_t i = 0; i < runs.size(); ++i) {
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

nlohmann::json to_json(const CompareRun& run) {
    nlohmann::json r = to_json(run.figures);
    r["repetition"] = run.repetition;
    auto probe = [](double ns) {
        return std::isfinite(ns) ? nlohmann::json(ns) : nlohmann::json(nullptr);
    };
    r["probe_before_ns"] = probe(run.probe_before_ns);
    r["probe_after_ns"] = probe(run.probe_after_ns);
    r["contention"] = contention_level_name(run.contention);
    return r;
}

std::optional<CompareRun> compare_run_from_json(const nlohmann::json& j, std::string& error) {
    std::optional<WorkerFigures> figures = worker_figures_from_json(j.dump(), error);
    if (!figures) {
        return std::nullopt;
    }
    try {
        CompareRun run{0, *figures};
        const nlohmann::json& rep = field(j, "repetition");
        if (!rep.is_number_integer() || rep.get<int64_t>() < 1 || rep.get<int64_t>() > INT32_MAX) {
            bad("\"repetition\" is not a repetition's number");
        }
        run.repetition = rep.get<int>();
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
        error = e.what();
        return std::nullopt;
    }
}

bool any_failed_or_void(const Comparison& comparison) {
    return !comparison.failures.empty() ||
           std::any_of(comparison.runs.begin(), comparison.runs.end(), [](const CompareRun& r) {
               return std::any_of(r.figures.tests.begin(), r.figures.tests.end(), figures_void);
           });
}

namespace {

nlohmann::json point_json(const PointResult& point) {
    // The timing pass's runs under "runs", the others' under "paging_runs", "latency_runs".
    nlohmann::json runs = nlohmann::json::array();
    nlohmann::json paging_runs = nlohmann::json::array();
    nlohmann::json latency_runs = nlohmann::json::array();
    for (const CompareRun& run : point.comparison.runs) {
        (run.figures.pass == Pass::TIMING   ? runs
         : run.figures.pass == Pass::PAGING ? paging_runs
                                            : latency_runs)
            .push_back(to_json(run));
    }
    nlohmann::json failures = nlohmann::json::array();
    for (const RunFailure& f : point.comparison.failures) {
        failures.push_back(to_json(f));
    }
    nlohmann::json summary = nlohmann::json::array();
    for (const Summary& s : point.summaries) {
        summary.push_back(to_json(s));
    }
    nlohmann::json memory = nlohmann::json::array();
    for (const MemorySummary& s : point.memory) {
        memory.push_back(to_json(s));
    }
    nlohmann::json latency = nlohmann::json::array();
    for (const LatencySummary& s : point.latency) {
        latency.push_back(to_json(s));
    }
    return {{"workload", to_json(point.workload)},
            {"expected_drawn_bytes", point.needs.pool_drawn},
            {"runs", runs},
            {"paging_runs", paging_runs},
            {"latency_runs", latency_runs},
            {"failures", failures},
            {"summary", summary},
            {"memory_summary", memory},
            {"latency_summary", latency}};
}

}  // namespace

nlohmann::json comparison_json(nlohmann::json machine, nlohmann::json settings,
                               nlohmann::json contenders, const std::vector<PointResult>& points,
                               const WorkloadField* sweep_field) {
    nlohmann::json doc = {{"machine", std::move(machine)},
                          {"settings", std::move(settings)},
                          {"contenders", std::move(contenders)}};
    if (sweep_field == nullptr) {
        if (!points.empty()) {
            doc.update(point_json(points.front()));
        }
        return doc;
    }
    // The swept parameter takes the sweep's values, not the one the settings would give it.
    nlohmann::json values = nlohmann::json::array();
    for (const PointResult& point : points) {
        values.push_back(point.workload.generated.*sweep_field->member);
    }
    doc["settings"]["sweep"] = {{"parameter", sweep_field->name}, {"values", values}};
    doc["settings"][sweep_field->json_key] = nullptr;
    doc["points"] = nlohmann::json::array();
    for (const PointResult& point : points) {
        doc["points"].push_back(point_json(point));
    }
    return doc;
}

std::string json_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

double median_of(std::vector<double> values) {
    return statistics_median(std::move(values)).value_or(std::numeric_limits<double>::quiet_NaN());
}

// The pass's runs of `c` that have figures for test `t`.
std::vector<const CompareRun*> pass_runs(const std::vector<CompareRun>& runs, const Contender& c,
                                         size_t t, Pass pass) {
    std::vector<const CompareRun*> found;
    for (const CompareRun& r : runs) {
        if (r.figures.pass == pass && r.figures.contender == c.name && t < r.figures.tests.size()) {
            found.push_back(&r);
        }
    }
    return found;
}

// Leaves the valid runs of `found` (test `t`), or, with none valid, the void ones: true then.
bool valid_or_void(std::vector<const CompareRun*>& found, size_t t) {
    auto void_run = [t](const CompareRun* r) { return figures_void(r->figures.tests[t]); };
    if (std::all_of(found.begin(), found.end(), void_run)) {
        return true;
    }
    std::erase_if(found, void_run);
    return false;
}

ResourceRates rates_of(const std::vector<const CompareRun*>& runs, size_t t) {
    std::vector<double> minor, major, switches;
    for (const CompareRun* r : runs) {
        const TestFigures& f = r->figures.tests[t];
        if (f.calls == 0) {
            continue;
        }
        double thousands = static_cast<double>(f.calls) / 1000;
        minor.push_back(static_cast<double>(f.resources.minor_faults) / thousands);
        major.push_back(static_cast<double>(f.resources.major_faults) / thousands);
        switches.push_back(
            static_cast<double>(f.resources.voluntary_switches + f.resources.involuntary_switches) /
            thousands);
    }
    return {median_of(minor), median_of(major), median_of(switches)};
}

nlohmann::json number_or_null(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

nlohmann::json rates_json(const ResourceRates& r) {
    return {{"minor_faults_per_1000", number_or_null(r.minor_faults)},
            {"major_faults_per_1000", number_or_null(r.major_faults)},
            {"switches_per_1000", number_or_null(r.switches)}};
}

}  // namespace

std::vector<MemorySummary> summarise_memory(const std::vector<CompareRun>& runs,
                                            const std::vector<const Contender*>& contenders,
                                            const std::vector<const char*>& tests) {
    std::vector<MemorySummary> summaries;
    for (size_t t = 0; t < tests.size(); ++t) {
        for (const Contender* c : contenders) {
            std::vector<const CompareRun*> found = pass_runs(runs, *c, t, Pass::PAGING);
            std::erase_if(found, [t](const CompareRun* r) { return !r->figures.tests[t].paging; });
            if (found.empty()) {
                continue;
            }
            MemorySummary s;
            s.void_figures = valid_or_void(found, t);
            s.test = tests[t];
            s.contender = c;
            s.runs = static_cast<int>(found.size());
            std::vector<double> rss, requested, ratio, after;
            for (const CompareRun* r : found) {
                const PagingFigures& p = *r->figures.tests[t].paging;
                rss.push_back(static_cast<double>(p.peak_rss_bytes));
                requested.push_back(static_cast<double>(p.peak_requested_bytes));
                if (p.peak_requested_bytes > 0) {
                    ratio.push_back(static_cast<double>(p.peak_rss_bytes) /
                                    static_cast<double>(p.peak_requested_bytes));
                }
                after.push_back(static_cast<double>(p.rss_after_free_bytes));
            }
            s.peak_rss_bytes = median_of(rss);
            s.peak_requested_bytes = median_of(requested);
            s.rss_over_requested = median_of(ratio);
            s.rss_after_free_bytes = median_of(after);
            s.rates = rates_of(found, t);
            // The samples of the run whose peak is the median's (the lower of the middle two).
            std::vector<const CompareRun*> by_peak = found;
            std::sort(by_peak.begin(), by_peak.end(),
                      [t](const CompareRun* a, const CompareRun* b) {
                          return a->figures.tests[t].paging->peak_rss_bytes <
                                 b->figures.tests[t].paging->peak_rss_bytes;
                      });
            s.samples = by_peak[(by_peak.size() - 1) / 2]->figures.tests[t].paging->samples;
            summaries.push_back(std::move(s));
        }
    }
    return summaries;
}

std::vector<LatencySummary> summarise_latency(const std::vector<CompareRun>& runs,
                                              const std::vector<const Contender*>& contenders,
                                              const std::vector<const char*>& tests) {
    std::vector<LatencySummary> summaries;
    for (size_t t = 0; t < tests.size(); ++t) {
        for (const Contender* c : contenders) {
            std::vector<const CompareRun*> found = pass_runs(runs, *c, t, Pass::LATENCY);
            std::erase_if(found, [t](const CompareRun* r) { return !r->figures.tests[t].latency; });
            if (found.empty()) {
                continue;
            }
            LatencySummary s;
            s.void_figures = valid_or_void(found, t);
            s.test = tests[t];
            s.contender = c;
            s.runs = static_cast<int>(found.size());
            s.counter = found.front()->figures.tests[t].latency->counter;
            s.rates = rates_of(found, t);
            // The runs' histograms merged by kind, in the first run's order of kinds; every run
            // of one machine counts in the same ticks.
            for (const CompareRun* r : found) {
                const LatencyFigures& l = *r->figures.tests[t].latency;
                for (const KindLatency& k : l.kinds) {
                    auto at = std::find_if(s.kinds.begin(), s.kinds.end(),
                                           [&](const auto& m) { return m.kind == k.kind; });
                    if (at == s.kinds.end()) {
                        KindLatencySummary& added =
                            s.kinds.emplace_back();  // not through the stack
                        added.kind = k.kind;
                        added.ns_per_tick = l.ns_per_tick;
                        at = s.kinds.end() - 1;
                    }
                    histogram_merge(at->ticks, k.ticks);
                }
            }
            for (KindLatencySummary& k : s.kinds) {
                auto ns = [&](std::optional<uint64_t> ticks) {
                    return ticks ? static_cast<double>(*ticks) * k.ns_per_tick : 0.0;
                };
                k.calls = k.ticks.count;
                k.mean = histogram_mean(k.ticks).value_or(0) * k.ns_per_tick;
                k.p50 = ns(histogram_percentile(k.ticks, 50));
                k.p90 = ns(histogram_percentile(k.ticks, 90));
                k.p99 = ns(histogram_percentile(k.ticks, 99));
                k.p99_9 = ns(histogram_percentile(k.ticks, 99.9));
                k.p99_99 = ns(histogram_percentile(k.ticks, 99.99));
                k.max = ns(histogram_max(k.ticks));
                k.above_1_us =
                    histogram_count_above(k.ticks, static_cast<uint64_t>(1'000 / k.ns_per_tick));
                k.above_100_us =
                    histogram_count_above(k.ticks, static_cast<uint64_t>(100'000 / k.ns_per_tick));
            }
            summaries.push_back(std::move(s));
        }
    }
    return summaries;
}

nlohmann::json to_json(const MemorySummary& s) {
    nlohmann::json samples = nlohmann::json::array();
    for (const MemorySample& m : s.samples) {
        samples.push_back({m.calls, m.rss_bytes, m.requested_bytes, m.usable_bytes});
    }
    return {{"test", s.test},
            {"contender", s.contender->name},
            {"runs", s.runs},
            {"void", s.void_figures},
            {"peak_rss_bytes", s.peak_rss_bytes},
            {"peak_requested_bytes", s.peak_requested_bytes},
            {"rss_over_requested", number_or_null(s.rss_over_requested)},
            {"rss_after_free_bytes", s.rss_after_free_bytes},
            {"rates", rates_json(s.rates)},
            {"samples_are", {"calls", "rss_bytes", "requested_bytes", "usable_bytes"}},
            {"samples", samples}};
}

nlohmann::json to_json(const LatencySummary& s) {
    nlohmann::json kinds = nlohmann::json::array();
    for (const KindLatencySummary& k : s.kinds) {
        kinds.push_back({{"kind", k.kind},
                         {"calls", k.calls},
                         {"mean_ns", k.mean},
                         {"p50_ns", k.p50},
                         {"p90_ns", k.p90},
                         {"p99_ns", k.p99},
                         {"p99.9_ns", k.p99_9},
                         {"p99.99_ns", k.p99_99},
                         {"max_ns", k.max},
                         {"above_1_us", k.above_1_us},
                         {"above_100_us", k.above_100_us},
                         {"ns_per_tick", k.ns_per_tick},
                         {"histogram_ticks", histogram_to_json(k.ticks)}});
    }
    return {{"test", s.test},       {"contender", s.contender->name},
            {"runs", s.runs},       {"void", s.void_figures},
            {"counter", s.counter}, {"rates", rates_json(s.rates)},
            {"kinds", kinds}};
}
