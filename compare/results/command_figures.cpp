/*
 * Writes the figures of one command run as a JSON object and reads them back under the same keys,
 * so a key renamed or added on one side must follow on the other. The reader is strict: a missing
 * key or a value of the wrong type gives a failure, and a partly filled result never leaves it.
 */
#include "compare/results/command_figures.h"

#include <climits>

nlohmann::json to_json(const CommandFigures& c) {
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [name, n] : c.heap_counts) {
        counts[name] = n;
    }
    // An empty optional becomes null under its key, which keeps "not measured" apart from a
    // measured 0 bytes.
    auto optional = [](const std::optional<uint64_t>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    return {{"status", c.status},
            {"wall_ns", c.wall_ns},
            {"all_ended_ns", c.all_ended_ns},
            {"user_ns", c.user_ns},
            {"system_ns", c.system_ns},
            {"floor_rss_kb", c.floor_rss_kb},
            {"reaped", c.reaped},
            {"left_running", c.left_running},
            {"left_names", c.left_names},
            {"stdout_bytes", optional(c.stdout_bytes)},
            {"stdout_hash", optional(c.stdout_hash)},
            {"stderr_bytes", c.stderr_bytes},
            {"stderr_tail", c.stderr_tail},
            {"heap_counts", counts},
            {"heap_images", c.heap_images}};
}

Result<CommandFigures> command_figures_from_json(const nlohmann::json& j) {
    if (!j.is_object()) {
        return fail("\"command\" is not an object");
    }
    CommandFigures c;
    // contains() goes first because operator[] on a const object needs the key to exist. Parsed
    // JSON text holds non-negative integers as unsigned, so 12 passes while -1, 1.5 and "12" are
    // refused.
    auto whole = [&](const char* key, uint64_t& into) {
        if (!j.contains(key) || !j[key].is_number_unsigned()) {
            return false;
        }
        into = j[key].get<uint64_t>();
        return true;
    };
    // Null is valid and leaves `into` empty, but a missing key falls through to whole() and fails.
    auto optional = [&](const char* key, std::optional<uint64_t>& into) {
        if (j.contains(key) && j[key].is_null()) {
            return true;
        }
        uint64_t v = 0;
        if (!whole(key, v)) {
            return false;
        }
        into = v;
        return true;
    };
    auto text = [&](const char* key, std::string& into) {
        if (!j.contains(key) || !j[key].is_string()) {
            return false;
        }
        into = j[key].get<std::string>();
        return true;
    };
    // Read as 64 bits and held against INT_MAX before the cast to int: 4294967296 would otherwise
    // be cut to 0 and look like a success.
    uint64_t status = 0;
    if (!whole("status", status) || status > INT_MAX || !whole("wall_ns", c.wall_ns) ||
        !whole("all_ended_ns", c.all_ended_ns) || !whole("user_ns", c.user_ns) ||
        !whole("system_ns", c.system_ns) || !whole("floor_rss_kb", c.floor_rss_kb) ||
        !whole("reaped", c.reaped) || !whole("left_running", c.left_running) ||
        !text("left_names", c.left_names) || !optional("stdout_bytes", c.stdout_bytes) ||
        !optional("stdout_hash", c.stdout_hash) || !whole("stderr_bytes", c.stderr_bytes) ||
        !text("stderr_tail", c.stderr_tail) || !whole("heap_images", c.heap_images) ||
        !j.contains("heap_counts") || !j["heap_counts"].is_object()) {
        return fail("\"command\" lacks a figure or holds one of the wrong type");
    }
    c.status = static_cast<int>(status);
    // Names are taken as they come, and an empty object gives an empty list; one bad count rejects
    // the whole object.
    for (const auto& [name, n] : j["heap_counts"].items()) {
        if (!n.is_number_unsigned()) {
            return fail("\"command\": a heap count is not a whole number");
        }
        c.heap_counts.emplace_back(name, n.get<uint64_t>());
    }
    return c;
}
