/*
 * Looks heaps up by name, first in the compiled-in CONTENDERS table and then among those added
 * while the process runs, and works out which can run on this machine. A contender crosses to a
 * worker as text: worker_contender_name writes it in the parent and worker_contender turns it back
 * into a contender, without the library's path. Being installed rests on one chain: library_file
 * gives the file to look for, library_path finds a readable copy, and contender_installed and the
 * list functions build on that. The added heaps are shared state with no lock around them.
 */
#include "compare/model/contenders.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>

#include "compare/system/machine.h"

const char* kind_name(HeapKind kind) {
    switch (kind) {
        case HeapKind::POOL:
            return "pool";
        case HeapKind::MEMORY:
            return "memory";
        case HeapKind::C_LIBRARY:
            return "C library";
        case HeapKind::FLOOR:
            return "floor";
    }
    // Reached only by a value outside the enumerators; as the switch has no default, a compiler
    // can warn when a new kind lacks its case.
    return "unknown";
}

namespace {

// The heaps added with --preload, and the text their fields point to. A deque never moves
// what it holds, so the pointers handed out stay good.
struct PreloadedHeap {
    std::string name;
    std::string path;
    Contender contender;
};
// Entries are only ever appended, since callers hold pointers into them for the rest of the
// process.
std::deque<PreloadedHeap>& preloaded_heaps() {
    static std::deque<PreloadedHeap> heaps;
    return heaps;
}

constexpr std::string_view WORKER_PRELOAD_PREFIX = "preload:";
constexpr size_t MAX_NAME = 32;

}  // namespace

const Contender* find_contender(std::string_view name) {
    for (const Contender& c : CONTENDERS) {
        if (name == c.name) {
            return &c;
        }
    }
    for (const PreloadedHeap& h : preloaded_heaps()) {
        if (name == h.name) {
            return &h.contender;
        }
    }
    return nullptr;
}

Result<const Contender*> add_preloaded_contender(const std::string& name, const std::string& path) {
    // With ':' refused, a name can never itself begin with the worker prefix.
    bool good_name =
        !name.empty() && name.size() <= MAX_NAME &&
        std::all_of(name.begin(), name.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        });
    if (!good_name) {
        return fail("'" + name +
                    "' is not a name of lower-case letters, digits, '-' and '_' (at most " +
                    std::to_string(MAX_NAME) + ")");
    }
    if (find_contender(name) != nullptr) {
        return fail("'" + name + "' is a contender already");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
        return fail("cannot read " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(path + " is not a file");
    }
    // The path is made absolute with its links followed, so the check for separators below sees
    // the final path: a plain link to a file under "/my libs" is refused too.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return fail("cannot resolve " + path + ": " + std::strerror(errno));
    }
    std::string absolute = resolved;
    if (absolute.find_first_of(" :") != std::string::npos) {
        return fail(absolute + " holds a space or a colon, which LD_PRELOAD would take apart");
    }
    // Counted before the new entry goes in, so the first heap takes colour 0; with four colours
    // the fifth has index 4 % 4 = 0 and starts over.
    size_t added = preloaded_heaps().size();
    PreloadedHeap& h = preloaded_heaps().emplace_back(PreloadedHeap{name, absolute, {}});
    // Filled in only once the strings are in their final place: a short string keeps its text
    // inside itself, so pointers taken before the move into the deque would dangle.
    h.contender = {h.name.c_str(),
                   HeapKind::C_LIBRARY,
                   h.path.c_str(),
                   nullptr,
                   nullptr,
                   PRELOADED_COLOURS[added % std::size(PRELOADED_COLOURS)],
                   "a heap of your own, preloaded"};
    return &h.contender;
}

std::string worker_contender_name(const Contender& c) {
    // Tells a built-in contender by its address, not its name, so `c` must be the table's own
    // element; a copy of one would be named as if it were preloaded.
    bool built_in = &c >= std::begin(CONTENDERS) && &c < std::end(CONTENDERS);
    return built_in ? c.name : std::string(WORKER_PRELOAD_PREFIX) + c.name;
}

const Contender* worker_contender(std::string_view name) {
    if (!name.starts_with(WORKER_PRELOAD_PREFIX)) {
        for (const Contender& c : CONTENDERS) {
            if (name == c.name) {
                return &c;
            }
        }
        return nullptr;
    }
    std::string own(name.substr(WORKER_PRELOAD_PREFIX.size()));
    // A name seen before gives back its existing entry, so asking twice adds no second one.
    if (const Contender* known = find_contender(own)) {
        return known;
    }
    // The parent preloads the library; the worker only needs the name and the kind.
    PreloadedHeap& h = preloaded_heaps().emplace_back(PreloadedHeap{own, "", {}});
    // With a null library, contender_installed holds for this entry in the worker without any file
    // being looked for.
    h.contender = {h.name.c_str(), HeapKind::C_LIBRARY, nullptr, nullptr, nullptr, "", ""};
    return &h.contender;
}

namespace {

#if defined(__x86_64__)
constexpr const char* MULTIARCH = "/usr/lib/x86_64-linux-gnu/";
#elif defined(__aarch64__)
constexpr const char* MULTIARCH = "/usr/lib/aarch64-linux-gnu/";
#else
constexpr const char* MULTIARCH = "/usr/lib64/";
#endif

// The machine's name for its architecture, as `uname -m` gives it.
std::string architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    utsname system{};
    return uname(&system) == 0 ? system.machine : "";
#endif
}

}  // namespace

std::string library_file(const Contender& c) {
    if (c.library == nullptr) {
        return "";
    }
    std::string library = c.library;
    // An absolute path is left as it is, so a user's directory that happens to hold "$ARCH" is not
    // rewritten. The 5 below is the length of "$ARCH", and only its first occurrence is replaced.
    if (size_t at = library.find("$ARCH"); at != std::string::npos && library[0] != '/') {
        library.replace(at, 5, architecture());
    }
    return library;
}

std::optional<std::string> library_path(const Contender& c) {
    std::string library = library_file(c);
    if (library.empty()) {
        return std::nullopt;
    }
    if (library[0] == '/') {
        return access(library.c_str(), R_OK) == 0 ? std::optional<std::string>(library)
                                                  : std::nullopt;
    }
    // The first readable match wins, so a library in both directories is taken from the multiarch
    // one.
    for (std::string dir : {MULTIARCH, "/usr/lib/"}) {
        std::string path = dir + library;
        if (access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

bool contender_installed(const Contender& c) {
    return c.library == nullptr || library_path(c).has_value();
}

std::vector<const Contender*> installed_contenders(const std::vector<const Contender*>& contenders,
                                                   std::vector<std::string>& notes) {
    std::vector<const Contender*> installed;
    for (const Contender* c : contenders) {
        if (contender_installed(*c)) {
            installed.push_back(c);
        } else {
            // Only a contender with a library can get here, as one without counts as installed;
            // c->library is therefore not null when the note falls back on it.
            notes.push_back(std::string(c->name) + ": not installed (" +
                            (c->package != nullptr ? std::string("Debian package ") + c->package
                                                   : std::string(c->library) + " cannot be read") +
                            ")");
        }
    }
    return installed;
}

nlohmann::json describe_contenders(const std::vector<const Contender*>& contenders) {
    nlohmann::json list = nlohmann::json::array();
    for (const Contender* c : contenders) {
        // Asked separately from the path, because a contender without a library is installed and
        // yet has an empty "library".
        bool installed = contender_installed(*c);
        list.push_back({{"name", c->name},
                        {"kind", kind_name(c->kind)},
                        {"package", c->package ? c->package : ""},
                        {"library", library_path(*c).value_or("")},
                        {"installed", installed},
                        {"version", installed ? package_version(c->package) : ""}});
    }
    return list;
}
