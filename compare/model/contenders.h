// The heaps that zalo_compare sets side by side, and where their libraries are.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

// What a contender's runs measure: the kind of heap behind its calls, for the generated
// workload and a trace's replay alike (memory replays no trace).
enum class HeapKind {
    POOL,       // the allocator's phases; the contender the others are measured against
    MEMORY,     // the pool's header reads and writes and its copies, replayed with no allocator
    C_LIBRARY,  // the report's C library phases, over whichever heap malloc comes from
    FLOOR,      // the same draws and slot stores with no allocator: the workload's own cost
};

// One contender: a row of compare/model/contenders.def, or a heap added with --preload.
struct Contender {
    const char* name;
    HeapKind kind;
    // The file preloaded in place of the C library's heap, relative to the system's library
    // directories (the multiarch one, then /usr/lib; "$ARCH" stands for the machine's
    // architecture), or absolute for a heap given with --preload; null: none.
    const char* library;
    const char* package;  // the Debian package that provides the heap; null: none (this
                          // program, or a heap of the user's own)
    // The environment variables that tune it, a name each or a prefix ending in '_', apart by
    // spaces; null: none.
    const char* tuning;
    const char* colour;  // "#rrggbb", in every chart
    const char* about;   // what it is, for --help
};

// A column's text, or null for "".
constexpr const char* contender_text(const char* text) {
    return text[0] == '\0' ? nullptr : text;
}

inline constexpr Contender CONTENDERS[] = {
#define CONTENDER(name, kind, library, package, tuning, colour, about) \
    {name,                                                             \
     HeapKind::kind,                                                   \
     contender_text(library),                                          \
     contender_text(package),                                          \
     contender_text(tuning),                                           \
     colour,                                                           \
     about},
#include "compare/model/contenders.def"
#undef CONTENDER
};

// The colours that heaps added with --preload take, in the order they are added, after those
// of the table.
inline constexpr const char* PRELOADED_COLOURS[] = {"#ff69b4", "#2e8b57", "#b8860b", "#4b0082"};

// "pool", "memory", "C library" or "floor".
const char* kind_name(HeapKind kind);

// The contender of that name, built in or added by add_preloaded_contender, or null.
const Contender* find_contender(std::string_view name);

// Adds a heap of the user's own, `name` preloaded from the absolute `path`, as a contender of
// kind C_LIBRARY, for the rest of the process; the returned one lives as long. A failure
// saying why when the name is not lower-case letters, digits, '-' and '_' (at most 32), is a
// contender's already, or the path is not a readable regular file, or holds a space or a
// colon (which LD_PRELOAD takes as separators).
Result<const Contender*> add_preloaded_contender(const std::string& name, const std::string& path);

// The name a worker is given for `c`: its own, or "preload:NAME" for one added by
// add_preloaded_contender, which the worker cannot look up.
std::string worker_contender_name(const Contender& c);
// The contender a worker is named: a built-in one, or for "preload:NAME" a C library heap of
// that name (its library is preloaded by the parent); null for anything else.
const Contender* worker_contender(std::string_view name);

// A contender's library as it is looked for: its column with "$ARCH" replaced by this
// machine's architecture ("x86_64"), or the absolute path of a heap given with --preload;
// empty for a contender without a library.
std::string library_file(const Contender& c);

// The full path of a contender's installed library; nothing for a contender without a
// library, or one whose library is not installed.
std::optional<std::string> library_path(const Contender& c);

// Whether it can run here: it needs no library, or its library is installed.
bool contender_installed(const Contender& c);

// Each of `contenders` for the JSON: its name, kind, package, library, whether it is
// installed and the package's version.
nlohmann::json describe_contenders(const std::vector<const Contender*>& contenders);

// Those of `contenders` that can run here, in their order; a note for each that cannot
// ("jemalloc: not installed (Debian package libjemalloc2)") is added to `notes`.
std::vector<const Contender*> installed_contenders(const std::vector<const Contender*>& contenders,
                                                   std::vector<std::string>& notes);
