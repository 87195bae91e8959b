// The heaps that zalo_compare sets side by side, and where their libraries are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a contender's runs measure.
enum class ContenderKind {
    POOL,       // the allocator's phases; the contender the others are measured against
    MEMORY,     // the pool's header reads and writes and its copies, replayed with no allocator
    C_LIBRARY,  // the report's C library phases, over whichever heap malloc comes from
    FLOOR,      // the same draws and slot stores with no allocator: the workload's own cost
};

struct Contender {
    const char* name;
    ContenderKind kind;
    const char* library;  // file preloaded in place of the C library's heap; null: none
    const char* package;  // the Debian package that provides the heap; null: this program
    const char* about;    // what it is, for --help
};

inline constexpr Contender CONTENDERS[] = {
    {"pool", ContenderKind::POOL, nullptr, nullptr, "the size-class allocator"},
    {"memory", ContenderKind::MEMORY, nullptr, nullptr,
     "the pool's header reads, writes and copies alone: its layout's limit"},
    {"libc", ContenderKind::C_LIBRARY, nullptr, "libc6", "the C library's heap"},
    {"jemalloc", ContenderKind::C_LIBRARY, "libjemalloc.so.2", "libjemalloc2", "jemalloc"},
    {"tcmalloc", ContenderKind::C_LIBRARY, "libtcmalloc_minimal.so.4", "libtcmalloc-minimal4",
     "gperftools' tcmalloc"},
    {"mimalloc", ContenderKind::C_LIBRARY, "libmimalloc.so.2", "libmimalloc2.0", "mimalloc"},
    {"floor", ContenderKind::FLOOR, nullptr, nullptr, "the workload with no allocator"},
};

// "pool", "memory", "C library" or "floor".
const char* kind_name(ContenderKind kind);

// The contender of that name, or null.
const Contender* find_contender(std::string_view name);

// The full path of a contender's installed library; nothing for a contender without a
// library, or one whose library is not installed.
std::optional<std::string> library_path(const Contender& c);

// Whether it can run here: it needs no library, or its library is installed.
bool contender_installed(const Contender& c);

// Those of `contenders` that can run here, in their order; a note for each that cannot
// ("jemalloc: not installed (Debian package libjemalloc2)") is added to `notes`.
std::vector<const Contender*> installed_contenders(const std::vector<const Contender*>& contenders,
                                                   std::vector<std::string>& notes);
