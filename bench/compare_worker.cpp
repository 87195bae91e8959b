// One contender's run of the workload, in a process of its own.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "alloc/pool.h"
#include "bench/compare.h"
#include "clock/counter.h"

const Contender* find_contender(const std::string& name) {
    for (const Contender& c : CONTENDERS) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

std::optional<std::string> library_path(const Contender& c) {
    if (c.library == nullptr) {
        return std::nullopt;
    }
#if defined(__x86_64__)
    const char* multiarch = "/usr/lib/x86_64-linux-gnu/";
#elif defined(__aarch64__)
    const char* multiarch = "/usr/lib/aarch64-linux-gnu/";
#else
    const char* multiarch = "/usr/lib64/";
#endif
    for (std::string dir : {multiarch, "/usr/lib/"}) {
        std::string path = dir + c.library;
        if (access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

nlohmann::json to_json(const WorkerFigures& w) {
    auto test = [](const TestFigures& t) {
        return nlohmann::json{{"round_ns", t.round_ns},
                              {"fill", t.fill},
                              {"peak_rss_kb", t.peak_rss_kb},
                              {"drawn_bytes", t.drawn_bytes}};
    };
    return {{"contender", w.contender},
            {"malloc_from", w.malloc_from},
            {"malloc", test(w.malloc_test)},
            {"realloc", test(w.realloc_test)}};
}

WorkerFigures worker_figures_from_json(const nlohmann::json& j) {
    auto test = [](const nlohmann::json& t) {
        TestFigures f;
        f.round_ns = t.at("round_ns").get<std::array<uint64_t, ROUNDS>>();
        f.fill = t.at("fill").get<std::array<double, ROUNDS>>();
        f.peak_rss_kb = t.at("peak_rss_kb").get<uint64_t>();
        f.drawn_bytes = t.at("drawn_bytes").get<uint64_t>();
        return f;
    };
    return {j.at("contender").get<std::string>(), j.at("malloc_from").get<std::string>(),
            test(j.at("malloc")), test(j.at("realloc"))};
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

double cold_ns_per_op(const TestFigures& t) {
    return static_cast<double>(t.round_ns[0]) / ITERATIONS;
}

double steady_ns_per_op(const TestFigures& t) {
    uint64_t sum = 0;
    for (int r = 1; r < ROUNDS; ++r) {
        sum += t.round_ns[static_cast<size_t>(r)];
    }
    return static_cast<double>(sum) / (ITERATIONS * (ROUNDS - 1));
}

namespace {

enum class Side { POOL, LIBC, FLOOR };

// The report runs the C library phase, then the allocator phase, from one generator. Each
// contender here takes the draws that its side takes in the report and skips the others.
void skip_phase_draws() {
    for (uint32_t i = 0; i < 2 * ITERATIONS; ++i) {
        rand_draw();
    }
}

// Counter ticks as nanoseconds, split so that ticks * 10^9 cannot overflow; 0 for a
// counter without a frequency.
int64_t elapsed_ns(int64_t ticks) {
    constexpr int64_t NS_PER_SECOND = 1'000'000'000;
    int64_t frequency = counter_frequency();
    if (frequency <= 0) {
        return 0;
    }
    return ticks / frequency * NS_PER_SECOND + ticks % frequency * NS_PER_SECOND / frequency;
}

// The size last asked for each slot: the phase's draws replayed outside the timed loop,
// from the generator state the phase started with. Both kinds of loop draw one slot and one
// size per operation.
void replay_requests(uint32_t start_state, uint32_t (&requested)[SLOT_COUNT]) {
    uint32_t end_state = rand_state;
    rand_state = start_state;
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        requested[s] = rand_size();
    }
    if (rand_state != end_state) {
        std::abort();  // the replay must take exactly the phase's draws
    }
}

// Requested bytes over the bytes that the heap lets the live blocks use.
double fill_of(Side side, void* const* table, const uint32_t (&requested)[SLOT_COUNT]) {
    uint64_t asked = 0;
    uint64_t usable = 0;
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        if (table[s] == nullptr) {
            continue;
        }
        asked += requested[s];
        usable += side == Side::POOL
                      ? class_capacity(payload_block(table[s])->size_class) - HEADER_SIZE
                      : malloc_usable_size(table[s]);
    }
    return usable > 0 ? static_cast<double>(asked) / static_cast<double>(usable) : 0.0;
}

uint64_t peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

TestFigures run_test(Side side, bool realloc_test) {
    void (*phase)() = side == Side::FLOOR ? floor_phase
                      : side == Side::POOL
                          ? (realloc_test ? pool_realloc_phase : pool_malloc_phase)
                          : (realloc_test ? libc_realloc_phase : libc_malloc_phase);
    void** table = side == Side::FLOOR  ? floor_slots
                   : side == Side::POOL ? (realloc_test ? pool_realloc_slots : pool_slots)
                                        : (realloc_test ? libc_realloc_slots : libc_slots);
    uint32_t requested[SLOT_COUNT] = {};  // each test's tables start empty
    TestFigures figures;
    for (size_t r = 0; r < ROUNDS; ++r) {
        if (side == Side::POOL) {
            skip_phase_draws();
        }
        uint32_t start_state = rand_state;
        int64_t start = counter_read();
        phase();
        int64_t end = counter_read();
        figures.round_ns[r] = static_cast<uint64_t>(elapsed_ns(end - start));
        replay_requests(start_state, requested);
        figures.fill[r] = side == Side::FLOOR ? 0.0 : fill_of(side, table, requested);
        if (side != Side::POOL) {
            skip_phase_draws();
        }
    }
    figures.peak_rss_kb = peak_rss_kb();
    figures.drawn_bytes = pool_fresh_bytes();
    return figures;
}

}  // namespace

WorkerFigures run_worker(const Contender& c) {
    std::string name = c.name;
    Side side = name == "pool" ? Side::POOL : name == "floor" ? Side::FLOOR : Side::LIBC;
    WorkerFigures figures;
    figures.contender = name;
    Dl_info where{};
    void* (*malloc_entry)(size_t) = std::malloc;
    if (dladdr(reinterpret_cast<void*>(malloc_entry), &where) != 0 && where.dli_fname != nullptr) {
        figures.malloc_from = where.dli_fname;
    }
    rand_seed(0);
    figures.malloc_test = run_test(side, false);
    figures.realloc_test = run_test(side, true);
    return figures;
}
