/*
 * Reads the process's memory and scheduling figures from getrusage and /proc. resources_read takes
 * a snapshot and resources_delta turns two of them into the counts of a span. RssSampler keeps its
 * file open between samples, so open must succeed before sample_bytes gives anything. The /proc
 * texts are parsed by hand in fixed stack buffers, and a text that is cut short or malformed gives
 * no value instead of a wrong one.
 */
#include "compare/system/resources.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

uint64_t counted(long value) {
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Stops at 0 instead of wrapping if the later figure is the smaller.
uint64_t less(uint64_t after, uint64_t before) {
    return after > before ? after - before : 0;
}

// The second number of a statm line ("size resident shared text lib data dt"), or nothing.
std::optional<uint64_t> resident_pages(const char* text, size_t length) {
    size_t i = 0;
    uint64_t fields[2] = {0, 0};
    // Parses size, then resident: "2500 300 40" fills the fields with 2500 and 300, and 300 is
    // returned.
    for (uint64_t& field : fields) {
        while (i < length && text[i] == ' ') {
            ++i;
        }
        size_t digits = 0;
        for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // Checked before multiplying, so that field × 10 + 9 still fits in 64 bits.
            if (field > (UINT64_MAX - 9) / 10) {
                return std::nullopt;  // more than any memory holds
            }
            field = field * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        if (digits == 0 || (i < length && text[i] != ' ' && text[i] != '\n')) {
            return std::nullopt;
        }
    }
    return fields[1];
}

// The number of the "VmHWM:" line of a /proc/self/status text, or nothing.
std::optional<uint64_t> peak_line_kb(const char* text, size_t length) {
    // The leading newline ties the key to the start of a line, so it cannot match inside another
    // one.
    static constexpr char KEY[] = "\nVmHWM:";
    std::string_view all(text, length);
    size_t at = all.find(KEY);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // sizeof counts the terminating zero, hence the - 1: the search goes on right after the colon.
    size_t i = at + sizeof KEY - 1;
    while (i < length && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    uint64_t kb = 0;
    size_t digits = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (kb > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        kb = kb * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    // Requiring the unit after the digits rejects a number cut off by the end of the buffer.
    return digits > 0 && all.substr(i).starts_with(" kB") ? std::optional<uint64_t>(kb)
                                                          : std::nullopt;
}

}  // namespace

std::optional<uint64_t> resident_peak_kb() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[4096];  // VmHWM comes in the first lines of the file
    ssize_t length = 0;
    do {
        length = read(fd, text, sizeof text);
    } while (length < 0 && errno == EINTR);
    close(fd);
    return length > 0 ? peak_line_kb(text, static_cast<size_t>(length)) : std::nullopt;
}

bool resident_peak_reset() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t written = 0;
    do {
        // Linux takes a 5 written to clear_refs as the request to set the peak resident size back
        // to the current one.
        written = write(fd, "5", 1);
    } while (written < 0 && errno == EINTR);
    close(fd);
    return written == 1;
}

Result<ResourceCounts> resources_read() {
    ResourceCounts counts;
    rusage usage{};
    // RUSAGE_SELF covers all threads of the process, whereas a CounterGroup counts only the thread
    // that opened it.
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return fail(std::string("getrusage: ") + std::strerror(errno));
    }
    counts.minor_faults = counted(usage.ru_minflt);
    counts.major_faults = counted(usage.ru_majflt);
    counts.voluntary_switches = counted(usage.ru_nvcsw);
    counts.involuntary_switches = counted(usage.ru_nivcsw);
    return counts;
}

ResourceCounts resources_now() {
    Result<ResourceCounts> counts = resources_read();
    // A failure becomes a default ResourceCounts and its message is lost; resources_read is the
    // one that tells them apart.
    return counts ? *counts : ResourceCounts{};
}

ResourceCounts resources_delta(const ResourceCounts& before, const ResourceCounts& after) {
    return {less(after.minor_faults, before.minor_faults),
            less(after.major_faults, before.major_faults),
            less(after.voluntary_switches, before.voluntary_switches),
            less(after.involuntary_switches, before.involuntary_switches)};
}

std::optional<double> resources_per_thousand(uint64_t count, uint64_t calls) {
    // No calls means no rate. Otherwise 3 events over 2000 calls give 1.5.
    if (calls == 0) {
        return std::nullopt;
    }
    return static_cast<double>(count) * 1000 / static_cast<double>(calls);
}

RssSampler::~RssSampler() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Result<void> RssSampler::open(const char* path) {
    // A sampler may be opened again; the old descriptor is closed first, so a failure below leaves
    // it closed and not on the old path.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        return fail("the page size is unknown, so resident memory cannot be sampled");
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(std::string("resident memory cannot be sampled: ") + path + ": " +
                    std::strerror(errno));
    }
    fd_ = fd;
    page_bytes_ = static_cast<uint64_t>(page);
    // A trial sample, so that a wrong file is found here and not during a run. page_bytes_ must be
    // set before it, because sample_bytes divides by it.
    if (!sample_bytes()) {
        close(fd_);
        fd_ = -1;
        return fail(std::string("resident memory cannot be sampled: ") + path +
                    " does not hold a resident page count");
    }
    return {};
}

std::optional<uint64_t> RssSampler::sample_bytes() const {
    if (fd_ < 0) {
        return std::nullopt;
    }
    char text[256];
    ssize_t length;
    do {
        // Reading at offset 0 each time gives the current figures from the same descriptor, with
        // no seek or reopening.
        length = pread(fd_, text, sizeof text, 0);
    } while (length < 0 && errno == EINTR);
    // A full buffer may hold only part of the text, so it is refused.
    if (length <= 0 || static_cast<size_t>(length) == sizeof text) {
        return std::nullopt;  // failed, empty, or longer than any statm line
    }
    std::optional<uint64_t> pages = resident_pages(text, static_cast<size_t>(length));
    // Keeps the product within 64 bits. 300 pages of 4096 bytes give 1228800.
    if (!pages || *pages > UINT64_MAX / page_bytes_) {
        return std::nullopt;
    }
    return *pages * page_bytes_;
}
