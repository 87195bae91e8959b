/*
 * Measures memory contention by timing a chain of dependent loads, then classifies the figures. A
 * probe must be opened before it can be run: open() maps the buffer and writes the chain into it,
 * and run() only follows the chain against the counter, so repeated runs share one unchanged
 * layout. The functions at the end hold no state: they turn a list of figures into levels, and the
 * two levels around a run into one.
 */
#include "compare/system/contention.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include "clock/counter.h"

namespace {

constexpr uint64_t BATCH_LOADS = 4096;  // loads between two looks at the clock

uint32_t& line_at(unsigned char* buffer, size_t i) {
    return *reinterpret_cast<uint32_t*>(buffer + i * CONTENTION_LINE_BYTES);
}

// Follows the chase `loads` times from `line`; the line it ends on (so the loads cannot be
// dropped).
uint32_t chase(const unsigned char* buffer, uint32_t line, uint64_t loads) {
    for (uint64_t i = 0; i < loads; ++i) {
        line = *reinterpret_cast<const uint32_t*>(buffer + size_t{line} * CONTENTION_LINE_BYTES);
    }
    return line;
}

}  // namespace

ContentionProbe::~ContentionProbe() {
    if (buffer_ != nullptr) {
        // The length is recomputed from lines_, so buffer_ and lines_ must change together.
        munmap(buffer_, lines_ * CONTENTION_LINE_BYTES);
    }
}

Result<void> ContentionProbe::open(size_t bytes, uint64_t seed) {
    // Zero is a multiple of 64, so the lower bound is what refuses it. The upper bound keeps each
    // line index within the uint32_t stored in the lines.
    if (bytes % CONTENTION_LINE_BYTES != 0 || bytes < 2 * CONTENTION_LINE_BYTES ||
        bytes / CONTENTION_LINE_BYTES > UINT32_MAX) {
        return fail("contention probe: " + std::to_string(bytes) +
                    " bytes is not a whole number of 64-byte lines from 2 to 2^32");
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return fail(std::string("contention probe: mapping its buffer: ") + std::strerror(errno));
    }
    // Given before the first write, because pages are only backed by memory once they are touched.
    madvise(mapped, bytes, MADV_NOHUGEPAGE);  // advice only: refused where there is no THP
    // An earlier buffer is released only after the new mapping succeeded, so a failed second
    // open() leaves the old chase usable. lines_ still holds the old length here.
    if (buffer_ != nullptr) {
        munmap(buffer_, lines_ * CONTENTION_LINE_BYTES);
    }
    buffer_ = static_cast<unsigned char*>(mapped);
    lines_ = bytes / CONTENTION_LINE_BYTES;

    // Sattolo's algorithm: a random permutation that is one cycle through every line.
    for (size_t i = 0; i < lines_; ++i) {
        line_at(buffer_, i) = static_cast<uint32_t>(i);
    }
    std::mt19937_64 generator(seed);
    // Each swap with a lower slot joins two separate cycles. With three lines, [0,1,2] becomes
    // [2,1,0] for i=2, j=0, then [1,2,0] for i=1, j=0: 0 to 1 to 2 to 0.
    for (size_t i = lines_ - 1; i > 0; --i) {
        size_t j = static_cast<size_t>(generator() % i);  // below i: never itself
        std::swap(line_at(buffer_, i), line_at(buffer_, j));
    }
    return {};
}

uint32_t ContentionProbe::next_line(size_t i) const {
    return line_at(buffer_, i);
}

std::optional<ContentionProbeFigures> ContentionProbe::run(
    std::chrono::milliseconds duration) const {
    if (buffer_ == nullptr) {
        return std::nullopt;
    }
    int64_t frequency = counter_frequency();
    if (frequency <= 0) {
        return std::nullopt;
    }
    uint32_t line = chase(buffer_, 0, lines_);  // warm: the lines and their pages
    // Milliseconds times ticks per millisecond: 20 ms at 1 GHz is 20 × 1,000,000 ticks.
    int64_t limit_ticks = duration.count() * (frequency / 1000);
    int64_t start = counter_read(), now = start;
    uint64_t loads = 0;
    // The body runs at least once, so loads is never zero in the division below.
    do {
        line = chase(buffer_, line, BATCH_LOADS);
        loads += BATCH_LOADS;
        now = counter_read();
    } while (now - start < limit_ticks);
    // The line ends the chain of loads: hand it to the compiler as used.
    asm volatile("" : : "r"(line) : "memory");

    ContentionProbeFigures f;
    f.loads = loads;
    // In doubles, since ticks × 1e9 would overflow int64_t beyond about 9.2e9 ticks.
    f.elapsed_ns = static_cast<int64_t>(static_cast<double>(now - start) * 1e9 /
                                        static_cast<double>(frequency));
    f.ns_per_load = static_cast<double>(f.elapsed_ns) / static_cast<double>(loads);
    return f;
}

const char* contention_level_name(ContentionLevel level) {
    switch (level) {
        case ContentionLevel::QUIET:
            return "quiet";
        case ContentionLevel::HIGH:
            return "high";
        case ContentionLevel::UNKNOWN:
            break;
    }
    return "unknown";
}

std::vector<ContentionLevel> contention_levels(const std::vector<double>& probes, double factor) {
    auto valid = [](double p) { return std::isfinite(p) && p > 0; };
    // Stays infinite when no probe is valid, but is then never compared.
    double lowest = INFINITY;
    for (double p : probes) {
        if (valid(p)) {
            lowest = std::min(lowest, p);
        }
    }
    std::vector<ContentionLevel> levels;
    for (double p : probes) {
        // Validity comes first: a NaN compares false and would otherwise pass as QUIET.
        levels.push_back(!valid(p)             ? ContentionLevel::UNKNOWN
                         : p > factor * lowest ? ContentionLevel::HIGH
                                               : ContentionLevel::QUIET);
    }
    return levels;
}

ContentionLevel contention_of_run(ContentionLevel before, ContentionLevel after) {
    // HIGH is tested before UNKNOWN, so one high probe decides even when the other failed.
    if (before == ContentionLevel::HIGH || after == ContentionLevel::HIGH) {
        return ContentionLevel::HIGH;
    }
    if (before == ContentionLevel::UNKNOWN || after == ContentionLevel::UNKNOWN) {
        return ContentionLevel::UNKNOWN;
    }
    return ContentionLevel::QUIET;
}
