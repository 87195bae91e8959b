// Writing a trace (trace/format.h): the header, record blocks as they are or compressed
// with zstd, EXEC and END blocks. For the recorder's output once a run is over, and for
// tests that need traces of their own making.
#pragma once

#include <cstdint>
#include <string>

#include "trace/format.h"

// The payload of one thread's records block: compressed with zstd (level 1) when that is
// smaller, else as it is. One compressor per thread that uses it.
class TraceCompressor {
  public:
    TraceCompressor() = default;
    ~TraceCompressor();
    TraceCompressor(const TraceCompressor&) = delete;
    TraceCompressor& operator=(const TraceCompressor&) = delete;
    TraceCompressor(TraceCompressor&& other) noexcept;

    // Puts the payload in `into` (its memory reused): `prefix` as a trace of `version` holds
    // it, then the records; sets `type` to TRACE_BLOCK_ZSTD or TRACE_BLOCK_RECORDS; with
    // `compress` false, always the latter.
    void payload(const TraceBlockPrefix& prefix, uint32_t version, const unsigned char* encoded,
                 size_t bytes, bool compress, std::string& into, uint32_t& type);

  private:
    void* context_ = nullptr;  // ZSTD_CCtx, made at the first compressed block
};

class TraceWriter {
  public:
    // Writes to `fd`, which stays the caller's.
    explicit TraceWriter(int fd) : fd_(fd) {}
    // Appends to `bytes`.
    explicit TraceWriter(std::string& bytes) : bytes_(&bytes) {}
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Each returns false, with errno set, when a write fails.
    // The header: `fields` as given (version, lengths and all), the command line after it.
    // The EXEC and END blocks after it are written as its version has them.
    bool header(const TraceHeaderFields& fields, const std::string& command);
    // One thread's block of `count` records, encoded in `bytes` bytes at `encoded`, its
    // thread and times in `prefix`. With `compress`, a zstd block (level 1) when that is
    // smaller than the records as they are.
    bool records(const TraceBlockPrefix& prefix, const unsigned char* encoded, size_t bytes,
                 uint32_t count, bool compress);
    // The version of the header written.
    uint32_t version() const { return version_; }
    // An EXEC block: the image's times up to the exec (not in a version 1 trace), the path.
    bool exec(const std::string& path, uint32_t records_before, const TraceTimes& times = {});
    bool end(const TraceEnd& end);
    // A block of any type with any payload, for tests.
    bool block(uint32_t type, uint32_t count, const std::string& payload);

    uint64_t bytes_written() const { return written_; }

  private:
    bool put(const void* data, size_t length);

    int fd_ = -1;
    std::string* bytes_ = nullptr;
    uint32_t version_ = TRACE_VERSION;  // the header's
    uint64_t written_ = 0;
    TraceCompressor compressor_;
    std::string payload_;
};

// Header fields for a trace of this process as it is now, with `command` as its command line.
TraceHeaderFields trace_header_fields(uint32_t pid, uint32_t origin, const std::string& command);
