/*
 * Turns the runs of a point into summaries, and finished points into the JSON document.
 * summarise_point has to run first: comparison_json writes out what it left in the PointResult and
 * works out just the program terms anew, from the timing summaries. Both go through PASSES and
 * switch on the pass, so a new pass needs a case in each. A command's point takes a path of its
 * own, with its summaries written where the timing ones would be.
 */
#include "compare/results/document.h"

// Fills the point in place. For a command it returns after `commands`, leaving the other summaries
// and the headline as they were. `point.rule` must be set beforehand, as the headline is judged by
// it.
void summarise_point(PointResult& point, const std::vector<const Contender*>& contenders) {
    std::vector<const char*> tests = workload_tests(point.workload);
    const std::vector<CompareRun>& runs = point.comparison.runs;
    if (point.workload.command) {
        point.commands = summarise_commands(runs, point.comparison.failures, contenders);
        return;
    }
    for (const PassRow& row : PASSES) {
        switch (row.pass) {
            case Pass::TIMING:
                point.summaries = summarise(runs, point.comparison.failures, contenders, tests);
                // Works on the summaries assigned just above, so the two statements cannot change
                // places.
                point.headline = headline_ratios(point.summaries, point.rule);
                break;
            case Pass::PAGING:
                point.paging = summarise_paging(runs, contenders, tests);
                break;
            case Pass::LATENCY:
                point.latency = summarise_latency(runs, contenders, tests);
                break;
        }
    }
}

namespace {

// The list of `summaries` as JSON.
template <class S>
nlohmann::json summaries_json(const std::vector<S>& summaries) {
    // Starts as an array because a default json value is null: with no summaries the document then
    // holds [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const S& s : summaries) {
        list.push_back(to_json(s));
    }
    return list;
}

// How the repetitions of the point ended, with each headline ratio's precision and verdict.
nlohmann::json stopping_json(const PointResult& point) {
    nlohmann::json ratios = nlohmann::json::array();
    for (const HeadlineRatio& h : point.headline) {
        ratios.push_back(to_json(h, point.rule));
    }
    const Comparison& c = point.comparison;
    return {{"repetitions", c.repetitions_made},
            {"seconds", c.seconds},
            {"reason", c.stop_reason},
            {"ratios", ratios}};
}

nlohmann::json point_json(const PointResult& point) {
    nlohmann::json j = {{"workload", to_json(point.workload)},
                        {"expected_drawn_bytes", point.needs.pool_drawn}};
    // A pass without runs still gets both its keys, with empty lists.
    for (const PassRow& row : PASSES) {
        nlohmann::json runs = nlohmann::json::array();
        for (const CompareRun& run : point.comparison.runs) {
            if (run.figures.pass == row.pass) {
                runs.push_back(to_json(run));
            }
        }
        j[row.runs_key] = runs;
        switch (row.pass) {
            case Pass::TIMING:
                j[row.summary_key] = point.workload.command ? summaries_json(point.commands)
                                                            : summaries_json(point.summaries);
                break;
            case Pass::PAGING:
                j[row.summary_key] = summaries_json(point.paging);
                break;
            case Pass::LATENCY:
                j[row.summary_key] = summaries_json(point.latency);
                break;
        }
    }
    nlohmann::json failures = nlohmann::json::array();
    for (const RunFailure& f : point.comparison.failures) {
        failures.push_back(to_json(f));
    }
    j["failures"] = failures;
    if (point.workload.trace) {
        j["program"] = to_json(program_terms(point.workload, point.summaries));
    }
    j["stopping"] = stopping_json(point);
    return j;
}

}  // namespace

nlohmann::json comparison_json(nlohmann::json machine, nlohmann::json settings,
                               nlohmann::json contenders, const std::vector<PointResult>& points,
                               const WorkloadField* sweep_field) {
    nlohmann::json doc = {{"format_version", COMPARISON_FORMAT_VERSION},
                          {"machine", std::move(machine)},
                          {"settings", std::move(settings)},
                          {"contenders", std::move(contenders)}};
    // Without a sweep the point's keys are merged into the top level, and just the first point is
    // used. With no points the document keeps its four opening keys.
    if (sweep_field == nullptr) {
        if (!points.empty()) {
            doc.update(point_json(points.front()));
        }
        return doc;
    }
    // The swept parameter takes the sweep's values, not the one the settings would give it.
    nlohmann::json values = nlohmann::json::array();
    // `->` binds tighter than `.*`, so this reads the member that sweep_field->member points to in
    // each point's generated workload.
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

// The `false` leaves valid non-ASCII text unescaped. The default error handler would throw on
// invalid UTF-8.
std::string json_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
