// The heaps that zalo_compare sets side by side, and where their libraries are.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a contender's runs measure: the kind of heap behind its calls, for the generated
// workload and a trace's replay alike (memory replays no trace).
enum class HeapKind {
    POOL,       // the allocator's phases; the contender the others are measured against
    MEMORY,     // the pool's header reads and writes and its copies, replayed with no allocator
    C_LIBRARY,  // the report's C library phases, over whichever heap malloc comes from
    FLOOR,      // the same draws and slot stores with no allocator: the workload's own cost
};

struct Contender {
    const char* name;
    HeapKind kind;
    // The file preloaded in place of the C library's heap, relative to the system's library
    // directories (the multiarch one, then /usr/lib), or absolute for a heap given with
    // --preload; null: none.
    const char* library;
    const char* package;  // the Debian package that provides the heap; null: none (this
                          // program, or a heap of the user's own)
    const char* about;    // what it is, for --help
};

// scudo's runtime, where Debian's libclang-rt-14-dev puts it for this machine.
#if defined(__x86_64__)
#define ZALO_SCUDO_LIBRARY \
    "llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.scudo_standalone-x86_64.so"
#elif defined(__aarch64__)
#define ZALO_SCUDO_LIBRARY \
    "llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.scudo_standalone-aarch64.so"
#else
#define ZALO_SCUDO_LIBRARY "libclang_rt.scudo_standalone.so"
#endif

inline constexpr Contender CONTENDERS[] = {
    {"pool", HeapKind::POOL, nullptr, nullptr, "the size-class allocator"},
    {"memory", HeapKind::MEMORY, nullptr, nullptr,
     "the pool's header reads, writes and copies alone: its layout's limit"},
    {"libc", HeapKind::C_LIBRARY, nullptr, "libc6", "the C library's heap"},
    {"jemalloc", HeapKind::C_LIBRARY, "libjemalloc.so.2", "libjemalloc2", "jemalloc"},
    {"tcmalloc", HeapKind::C_LIBRARY, "libtcmalloc_minimal.so.4", "libtcmalloc-minimal4",
     "gperftools' tcmalloc"},
    {"mimalloc", HeapKind::C_LIBRARY, "libmimalloc.so.2", "libmimalloc2.0", "mimalloc"},
    {"tcmalloc-full", HeapKind::C_LIBRARY, "libtcmalloc.so.4", "libgoogle-perftools4",
     "gperftools' full tcmalloc, with its heap checker and profiler hooks"},
    {"scudo", HeapKind::C_LIBRARY, ZALO_SCUDO_LIBRARY, "libclang-rt-14-dev",
     "LLVM's hardened allocator (scudo standalone)"},
    {"tbbmalloc", HeapKind::C_LIBRARY, "libtbbmalloc_proxy.so.2", "libtbbmalloc2",
     "oneTBB's scalable allocator, through its malloc proxy"},
    {"floor", HeapKind::FLOOR, nullptr, nullptr, "the workload with no allocator"},
};

// "pool", "memory", "C library" or "floor".
const char* kind_name(HeapKind kind);

// The contender of that name, built in or added by add_preloaded_contender, or null.
const Contender* find_contender(std::string_view name);

// Adds a heap of the user's own, `name` preloaded from the absolute `path`, as a contender of
// kind C_LIBRARY, for the rest of the process; the returned one lives as long. Nothing, with
// `error` saying why, when the name is not lower-case letters, digits, '-' and '_' (at most
// 32), is a contender's already, or the path is not a readable regular file, or holds a space
// or a colon (which LD_PRELOAD takes as separators).
const Contender* add_preloaded_contender(const std::string& name, const std::string& path,
                                         std::string& error);

// The name a worker is given for `c`: its own, or "preload:NAME" for one added by
// add_preloaded_contender, which the worker cannot look up.
std::string worker_contender_name(const Contender& c);
// The contender a worker is named: a built-in one, or for "preload:NAME" a C library heap of
// that name (its library is preloaded by the parent); null for anything else.
const Contender* worker_contender(std::string_view name);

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
