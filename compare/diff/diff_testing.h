// Test support for --diff: the real comparison document kept as test data, and copies of it
// changed the ways the tests need (a contender made slower, renamed, its runs made void).
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A document that zalo_compare wrote: `zalo_compare -c pool,libc,floor -r 7 --iterations
// 100000 --passes none --no-chart -j small.json`, on the project's shared machine.
inline const std::string SMALL_DOCUMENT = std::string(DIFF_TESTDATA) + "/small.json";

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline nlohmann::json small_document() {
    return nlohmann::json::parse(read_text(SMALL_DOCUMENT));
}

// Every timing run of `contender` with each round's time (wall and CPU) times `factor`, as a
// build of it that is that much slower would measure.
inline nlohmann::json scaled(nlohmann::json doc, const std::string& contender, double factor) {
    for (nlohmann::json& run : doc["runs"]) {
        if (run["contender"] != contender) {
            continue;
        }
        for (const char* test : {"malloc", "realloc"}) {
            for (const char* key : {"round_ns", "round_cpu_ns"}) {
                for (nlohmann::json& ns : run[test][key]) {
                    ns = static_cast<uint64_t>(std::llround(ns.get<double>() * factor));
                }
            }
        }
    }
    return doc;
}

// The contender `from` called `to` everywhere in the document.
inline nlohmann::json renamed(nlohmann::json doc, const std::string& from, const std::string& to) {
    for (const char* list : {"contenders"}) {
        for (nlohmann::json& c : doc[list]) {
            if (c["name"] == from) {
                c["name"] = to;
            }
        }
    }
    for (const char* list : {"runs", "summary", "failures"}) {
        for (nlohmann::json& r : doc[list]) {
            if (r["contender"] == from) {
                r["contender"] = to;
            }
        }
    }
    return doc;
}

// The number of timing runs of `contender` in the document.
inline int runs_of(const nlohmann::json& doc, const std::string& contender) {
    int n = 0;
    for (const nlohmann::json& run : doc["runs"]) {
        n += run["contender"] == contender ? 1 : 0;
    }
    return n;
}

// Every run of `contender` void (its heap refused a request in each test), and its summary
// rows saying so, as zalo_compare would have written them.
inline nlohmann::json voided(nlohmann::json doc, const std::string& contender) {
    for (nlohmann::json& run : doc["runs"]) {
        if (run["contender"] == contender) {
            run["malloc"]["refusals"] = 1;
            run["realloc"]["refusals"] = 1;
        }
    }
    for (nlohmann::json& s : doc["summary"]) {
        if (s["contender"] == contender) {
            s["runs"] = runs_of(doc, contender);
            s["void"] = true;
        }
    }
    return doc;
}

// `contender` taken out of the document: its description, runs and summary rows.
inline nlohmann::json without(nlohmann::json doc, const std::string& contender) {
    for (const char* list : {"contenders", "runs", "summary"}) {
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& item : doc[list]) {
            const char* key = std::string(list) == "contenders" ? "name" : "contender";
            if (item[key] != contender) {
                kept.push_back(item);
            }
        }
        doc[list] = kept;
    }
    return doc;
}

// The document as a sweep of slots over `points`, each point a copy of its one workload's
// (the values all 1024, which no real sweep repeats, but every point reads alike).
inline nlohmann::json swept(nlohmann::json point, const std::vector<nlohmann::json>& points) {
    nlohmann::json doc = {{"machine", point["machine"]},
                          {"settings", point["settings"]},
                          {"contenders", point["contenders"]}};
    doc["settings"]["sweep"] = {{"parameter", "slots"}, {"values", nlohmann::json::array()}};
    doc["points"] = nlohmann::json::array();
    for (nlohmann::json p : points) {
        for (const char* key : {"machine", "settings", "contenders"}) {
            p.erase(key);
        }
        doc["settings"]["sweep"]["values"].push_back(1024);
        doc["points"].push_back(p);
    }
    return doc;
}

// The document as though its malloc test had been a trace of `calls` calls at `path` replayed:
// the one test "trace", the same runs and figures.
inline nlohmann::json as_trace(nlohmann::json doc, uint64_t calls, const std::string& path) {
    nlohmann::json workload = {{"trace",
                                {{"path", path},
                                 {"rounds", doc["workload"]["rounds"]},
                                 {"calls", calls},
                                 {"file_bytes", calls * 16},
                                 {"threads", 1},
                                 {"cut", false},
                                 {"command", "python3 -c pass"}}}};
    doc["workload"] = workload;
    for (nlohmann::json& run : doc["runs"]) {
        run["workload"] = workload;
        run["trace"] = run["malloc"];
        run.erase("malloc");
        run.erase("realloc");
    }
    nlohmann::json summary = nlohmann::json::array();
    for (nlohmann::json s : doc["summary"]) {
        if (s["test"] == "malloc") {
            s["test"] = "trace";
            summary.push_back(s);
        }
    }
    doc["summary"] = summary;
    return doc;
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
