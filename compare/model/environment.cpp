/*
 * Sorts environment entries into those a worker receives and those it goes without, going by the
 * variable's name alone. tunes_heap_or_loader makes that decision for both worker_environment,
 * which does the sorting, and keep_check, which vets a name the user asks to keep, so the two
 * cannot disagree. The resulting WorkerEnvironment then feeds the JSON and the notice, so what was
 * removed or kept is reported.
 */
#include "compare/model/environment.h"

#include <algorithm>
#include <iterator>

#include "compare/model/contenders.h"

extern char** environ;

namespace {

// The dynamic loader's variables, which every heap's run is open to.
constexpr std::string_view LOADER_PREFIX = "LD_";

// Whether `name` is one of `tuning`'s names, or starts with one of its prefixes (a name
// ending in '_'), the list apart by spaces.
bool tuned_by(std::string_view tuning, std::string_view name) {
    // Takes one item off the front each time round. With "AB CD_", the name "CD_X" fails the exact
    // match with "AB", then matches the prefix "CD_"; "AB_X" matches neither.
    while (!tuning.empty()) {
        size_t space = tuning.find(' ');
        std::string_view item = tuning.substr(0, space);
        if (item.ends_with('_') ? name.starts_with(item) : name == item) {
            return true;
        }
        tuning = space == std::string_view::npos ? "" : tuning.substr(space + 1);
    }
    return false;
}

// An entry without '=' is all name. The result points into `entry` and must not outlive it.
std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    return text;
}

}  // namespace

bool tunes_heap_or_loader(std::string_view name) {
    // Only the built-in table is searched, as heaps added with --preload have no tuning names.
    return name.starts_with(LOADER_PREFIX) ||
           std::any_of(std::begin(CONTENDERS), std::end(CONTENDERS), [&](const Contender& c) {
               return c.tuning != nullptr && tuned_by(c.tuning, name);
           });
}

WorkerEnvironment worker_environment(const std::vector<std::string>& environment,
                                     const std::vector<std::string>& keep) {
    WorkerEnvironment e;
    for (const std::string& entry : environment) {
        std::string_view name = name_of(entry);
        if (!tunes_heap_or_loader(name)) {
            // A variable that tunes nothing passes here even if it is in `keep`, so `kept` lists
            // only those that would otherwise have been removed.
            e.entries.push_back(entry);
        } else if (name != "LD_PRELOAD" &&
                   std::find(keep.begin(), keep.end(), name) != keep.end()) {
            e.entries.push_back(entry);
            e.kept.push_back(entry);
        } else {
            e.removed.emplace_back(name);
        }
    }
    return e;
}

std::vector<std::string> this_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        // Copies the text, so later changes to the process's environment do not reach the list.
        entries.emplace_back(*e);
    }
    return entries;
}

Result<void> keep_check(std::string_view name) {
    bool variable_name = !name.empty() && name.find('=') == std::string_view::npos &&
                         std::none_of(name.begin(), name.end(), [](char c) {
                             // The cast keeps bytes above 127 from turning negative where char is
                             // signed, which would refuse them as if they were control characters.
                             return c == '\0' || static_cast<unsigned char>(c) <= ' ';
                         });
    if (!variable_name) {
        return fail(std::string("'").append(name).append("' is not the name of a variable"));
    }
    // Must come before the next test, which LD_PRELOAD would pass because of its LD_ prefix.
    if (name == "LD_PRELOAD") {
        return fail("LD_PRELOAD cannot be kept: each contender's run sets its own");
    }
    if (!tunes_heap_or_loader(name)) {
        return fail(std::string(name) +
                    " is not one that the workers go without: it is kept anyway");
    }
    return {};
}

nlohmann::json to_json(const WorkerEnvironment& e) {
    // Made an object at the start so that nothing kept is written as {} and not as null.
    nlohmann::json kept = nlohmann::json::object();
    for (const std::string& entry : e.kept) {
        // Splits at the first '=' only, as a value may hold more:
        // "GLIBC_TUNABLES=glibc.malloc.tcache_count=0" gives the value
        // "glibc.malloc.tcache_count=0".
        size_t equals = entry.find('=');
        kept[entry.substr(0, equals)] =
            equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    }
    return {{"removed", e.removed}, {"kept", kept}};
}

std::string environment_notice(const WorkerEnvironment& e) {
    std::string text;
    if (!e.removed.empty()) {
        text += "removed from the workers' environment: " + joined(e.removed) +
                " (--keep-env keeps one)";
    }
    if (!e.kept.empty()) {
        std::vector<std::string> names;
        for (const std::string& entry : e.kept) {
            names.emplace_back(name_of(entry));
        }
        text += (text.empty() ? "" : "; ") +
                std::string("kept in the workers' environment as asked: ") + joined(names);
    }
    return text;
}
