/*
 * Sets two documents against each other in two stages: first whether they may be compared at all,
 * then how each figure changed. The machine, workload and contender checks only fill the lists of
 * disagreements and notes in one shared DiffResult; diff_documents then matches the disagreements
 * against the allowed ones and stops before any figure is looked at if one is not accepted.
 * Otherwise compare_point pairs the rows of each shared point by test and contender, and turns
 * each pair into changes with verdicts or into a reason why not. The geometric mean is taken last,
 * over the changes collected.
 */
#include "compare/diff/change.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// The machine's fields that describe the build of zalo_compare rather than the machine: they
// may differ, since comparing two builds is what --diff is for.
bool build_field(const std::string& key) {
    return key == "compiler" || key == "build_type" || key == "flags";
}

// Values are compared in this text form, so a key absent from both sides counts as equal. A string
// is dumped with its quotes, which keeps a real value "(none)" apart from the bare marker for an
// absent key. The replace handler turns invalid UTF-8 into replacement characters where dump would
// otherwise throw.
std::string value_text(const nlohmann::json& object, const std::string& key) {
    return object.is_object() && object.contains(key)
               ? object[key].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
               : "(none)";
}

// The keys of two objects, each once, in OLD's order then NEW's.
std::vector<std::string> keys_of(const nlohmann::json& a, const nlohmann::json& b) {
    std::vector<std::string> keys;
    for (const nlohmann::json* j : {&a, &b}) {
        if (!j->is_object()) {
            continue;
        }
        for (const auto& item : j->items()) {
            if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
                keys.push_back(item.key());
            }
        }
    }
    return keys;
}

void compare_machines(const DiffDocument& a, const DiffDocument& b, DiffResult& r) {
    for (const std::string& key : keys_of(a.machine, b.machine)) {
        Difference d{"machine." + key, value_text(a.machine, key), value_text(b.machine, key)};
        if (d.old_value == d.new_value) {
            continue;
        }
        if (build_field(key)) {
            r.noted.push_back(d);
        } else {
            r.disagreements.emplace_back(Agreement::MACHINE, d);
        }
    }
}

// A workload's fields by name: the generated workload's keys, or "trace.calls" and the like.
nlohmann::json flat_workload(const ComparedWorkload& w) {
    nlohmann::json j = to_json(w);
    if (!j.contains("trace")) {
        return j;
    }
    // With a trace, only the trace's own fields are kept, one level up, so that a difference names
    // the single field: {"trace": {"calls": 100000}} becomes "trace.calls". It also lets
    // compare_workloads single out "trace.path".
    nlohmann::json flat = nlohmann::json::object();
    for (const auto& item : j["trace"].items()) {
        flat["trace." + item.key()] = item.value();
    }
    return flat;
}

void compare_workloads(const DiffDocument& a, const DiffDocument& b, DiffResult& r) {
    if (a.sweep_parameter != b.sweep_parameter) {
        r.disagreements.emplace_back(
            Agreement::WORKLOAD,
            Difference{"settings.sweep.parameter",
                       a.sweep_parameter.empty() ? "(none)" : "\"" + a.sweep_parameter + "\"",
                       b.sweep_parameter.empty() ? "(none)" : "\"" + b.sweep_parameter + "\""});
    }
    if (a.points.size() != b.points.size()) {
        r.disagreements.emplace_back(
            Agreement::WORKLOAD,
            Difference{"points", std::to_string(a.points.size()), std::to_string(b.points.size())});
    }
    // Only points present on both sides are compared field by field; a difference in their number
    // has been recorded above.
    for (size_t p = 0; p < std::min(a.points.size(), b.points.size()); ++p) {
        nlohmann::json x = flat_workload(a.points[p].workload);
        nlohmann::json y = flat_workload(b.points[p].workload);
        // The index appears only when OLD has several points: "points[1].workload.seed" in a
        // sweep, "workload.seed" for a single workload.
        std::string prefix =
            a.points.size() > 1 ? "points[" + std::to_string(p) + "].workload." : "workload.";
        for (const std::string& key : keys_of(x, y)) {
            Difference d{prefix + key, value_text(x, key), value_text(y, key)};
            if (d.old_value == d.new_value) {
                continue;
            }
            // A trace copied elsewhere is the same trace: its calls, size and command tell.
            if (key == "trace.path") {
                r.noted.push_back(d);
            } else {
                r.disagreements.emplace_back(Agreement::WORKLOAD, d);
            }
        }
    }
}

void note_contenders(const DiffDocument& a, const DiffDocument& b, DiffResult& r) {
    for (const DiffContender& c : a.contenders) {
        // A contender that only one document has matches nothing here and gets no note;
        // compare_point reports its rows instead.
        for (const DiffContender& d : b.contenders) {
            if (c.name != d.name) {
                continue;
            }
            if (c.version != d.version) {
                r.noted.push_back({c.name + ".version", c.version, d.version});
            }
            if (c.library != d.library) {
                r.noted.push_back({c.name + ".library", c.library, d.library});
            }
        }
    }
    // The variables that tune a heap, which the workers kept.
    const char* key = "environment";
    if (value_text(a.settings, key) != value_text(b.settings, key)) {
        r.noted.push_back(
            {"settings.environment", value_text(a.settings, key), value_text(b.settings, key)});
    }
}

// Why a row's figures cannot be compared, or "" when they can. `side` is "OLD" or "NEW".
std::string unusable(const DiffRow& row, const char* side) {
    // Tested before the void flag, so that a row without runs is explained by their absence and
    // the number that failed, as in "no runs in NEW (1 failed)".
    if (row.runs == 0) {
        return std::string("no runs in ") + side +
               (row.failed_runs > 0 ? " (" + std::to_string(row.failed_runs) + " failed)" : "");
    }
    if (row.void_figures) {
        return std::string("void in ") + side +
               ": every run's figures are void (its heap refused requests, or a run was stopped)";
    }
    return "";
}

bool has_contender(const DiffPoint& p, const std::string& name) {
    return std::any_of(p.rows.begin(), p.rows.end(),
                       [&](const DiffRow& r) { return r.contender == name; });
}

const DiffRow* row_of(const DiffPoint& p, const std::string& test, const std::string& name) {
    for (const DiffRow& r : p.rows) {
        if (r.test == test && r.contender == name) {
            return &r;
        }
    }
    return nullptr;
}

// Where a row of one side has no counterpart on the other.
std::string missing_reason(const DiffPoint& other, const DiffRow& row, const char* side) {
    // If the other point has any row of this contender, only the test is missing there; otherwise
    // the whole contender is.
    return has_contender(other, row.contender) ? "the test is in " + std::string(side) + " only"
                                               : "in " + std::string(side) + " only";
}

void compare_point(size_t p, const DiffPoint& a, const DiffPoint& b, const DiffOptions& options,
                   DiffResult& r) {
    BootstrapOptions bootstrap = options.bootstrap;
    // Overrides the pairing in the caller's options: run 1 of OLD and run 1 of NEW share no
    // conditions, so they must not be resampled as a pair.
    bootstrap.pairing = BootstrapPairing::INDEPENDENT;
    for (const DiffRow& old_row : a.rows) {
        const DiffRow* new_row = row_of(b, old_row.test, old_row.contender);
        if (new_row == nullptr) {
            r.not_compared.push_back(
                {p, old_row.test, old_row.contender, missing_reason(b, old_row, "OLD")});
            continue;
        }
        std::string why = unusable(old_row, "OLD");
        std::string why_new = unusable(*new_row, "NEW");
        if (!why.empty() || !why_new.empty()) {
            // Both reasons are kept when both sides are unusable, joined by "; ". When only one
            // side is, the other string is empty and adds nothing.
            why += why.empty() || why_new.empty() ? why_new : "; " + why_new;
            r.not_compared.push_back({p, old_row.test, old_row.contender, why});
            continue;
        }
        // Steady and cold go through the same steps by way of member pointers. Each stands alone:
        // a figure that yields no interval is reported and skipped, and the other is still
        // compared.
        for (auto [figure, samples] :
             {std::pair{"steady", &DiffRow::steady_ns}, std::pair{"cold", &DiffRow::cold_ns}}) {
            // NEW is passed first because the ratio is new over old: 110 ns against 100 ns gives
            // 1.10, which is slower.
            std::optional<RatioInterval> change =
                bootstrap_ratio_of_medians((*new_row).*samples, old_row.*samples, bootstrap);
            if (!change) {
                r.not_compared.push_back(
                    {p, old_row.test, old_row.contender,
                     std::string("the ") + figure + " figures are not positive numbers of ns"});
                continue;
            }
            FigureChange c;
            c.point = p;
            c.test = old_row.test;
            c.contender = old_row.contender;
            c.figure = figure;
            // The medians are dereferenced directly, so this must stay after the check that the
            // same samples gave an interval.
            c.old_ns = *statistics_median(old_row.*samples);
            c.new_ns = *statistics_median((*new_row).*samples);
            c.change = *change;
            // One run on a side tells nothing of its spread: its interval is the point alone.
            c.verdict = old_row.runs < 2 || new_row->runs < 2 ? Verdict::UNDECIDED
                                                              : verdict_of(*change, options.noise);
            c.old_runs = old_row.runs;
            c.new_runs = new_row->runs;
            c.busy = old_row.busy_figures || new_row->busy_figures;
            r.changes.push_back(c);
        }
    }
    // The loop above started from OLD's rows and cannot see those that only NEW has. Rows found on
    // both sides are passed over here, so none is reported twice.
    for (const DiffRow& new_row : b.rows) {
        if (row_of(a, new_row.test, new_row.contender) == nullptr) {
            r.not_compared.push_back(
                {p, new_row.test, new_row.contender, missing_reason(a, new_row, "NEW")});
        }
    }
}

}  // namespace

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::FASTER:
            return "faster";
        case Verdict::SLOWER:
            return "slower";
        case Verdict::UNCHANGED:
            return "unchanged";
        case Verdict::UNDECIDED:
            return "undecided";
    }
    return "undecided";
}

// The outer tests are strict and the inner one includes the edges. With noise 0.05 the band is
// 0.95 to 1.05: an interval of 1.051 to 1.07 is slower, 0.95 to 1.05 is unchanged, and 1.05 to
// 1.08 is undecided because its low end is on the edge, not beyond it.
Verdict verdict_of(const RatioInterval& change, double noise) {
    double low = 1 - noise, high = 1 + noise;
    if (change.low > high) {
        return Verdict::SLOWER;
    }
    if (change.high < low) {
        return Verdict::FASTER;
    }
    if (change.low >= low && change.high <= high) {
        return Verdict::UNCHANGED;
    }
    return Verdict::UNDECIDED;
}

DiffResult diff_documents(const DiffDocument& before, const DiffDocument& now,
                          const DiffOptions& options) {
    DiffResult r;
    compare_machines(before, now, r);
    compare_workloads(before, now, r);
    note_contenders(before, now, r);
    // One disagreement outside the allowed list is enough to refuse. Accepted ones stay in the
    // list, so they can still be shown.
    for (const auto& [agreement, difference] : r.disagreements) {
        if (std::find(options.allowed.begin(), options.allowed.end(), agreement) ==
            options.allowed.end()) {
            r.refused = true;
        }
    }
    // The labels are filled in before the refusal returns, so a refused result still names its
    // points. They use OLD's workload, even where an accepted difference makes NEW's another.
    size_t pairs = std::min(before.points.size(), now.points.size());
    for (size_t p = 0; p < pairs; ++p) {
        r.point_labels.push_back(workload_text(before.points[p].workload));
    }
    if (r.refused) {
        return r;
    }
    for (size_t p = 0; p < pairs; ++p) {
        compare_point(p, before.points[p], now.points[p], options, r);
    }
    // At most one side has points beyond the shared ones. With two points in OLD and one in NEW,
    // OLD's point 1 gets one entry with empty test and contender. That index has no entry in
    // point_labels, so the reason itself carries the workload.
    for (auto [doc, side] : {std::pair{&before, "OLD"}, std::pair{&now, "NEW"}}) {
        for (size_t p = pairs; p < doc->points.size(); ++p) {
            r.not_compared.push_back({p, "", "",
                                      "the point " + workload_text(doc->points[p].workload) +
                                          " is in " + side + " only"});
        }
    }
    // Averaging logarithms gives each change the same weight, however many ns it stands for. Four
    // ratios of 1.10 and eight of 1 sum to about 0.381; divided by 12 and raised again, that is
    // about 1.032. Ratios that are not positive have no logarithm and are left out of the count
    // too.
    double log_sum = 0;
    int counted = 0;
    for (const FigureChange& c : r.changes) {
        if (c.change.ratio > 0) {
            log_sum += std::log(c.change.ratio);
            ++counted;
        }
    }
    r.geometric_mean = counted > 0 ? std::exp(log_sum / counted) : 0;
    return r;
}

// Undecided changes do not count. A refused result has no changes and gives false as well, so
// callers must look at refused separately.
bool any_slower(const DiffResult& result) {
    return std::any_of(result.changes.begin(), result.changes.end(),
                       [](const FigureChange& c) { return c.verdict == Verdict::SLOWER; });
}
