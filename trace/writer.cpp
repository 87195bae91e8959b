/*
 * Turns records, exec paths and end totals into the bytes of a trace, sent to a descriptor or
 * appended to a string. The header comes first, since it sets the version by which the later
 * blocks are laid out. Each block's payload is built whole in memory, then goes out behind a block
 * header computed from it. Record payloads pass through the compressor, which keeps its zstd
 * context from one block to the next.
 */
#include "trace/writer.h"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <ctime>

#include "sys/write_all.h"

TraceCompressor::~TraceCompressor() {
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context_));
}

// The context has one owner: the source is left null, so its destructor frees nothing and it can
// still make a new context later.
TraceCompressor::TraceCompressor(TraceCompressor&& other) noexcept : context_(other.context_) {
    other.context_ = nullptr;
}

// `records` must not point into `bytes`, which is overwritten before they are read. The prefix
// stays uncompressed in both block types.
void TraceCompressor::payload(const TraceBlockPrefix& prefix, uint32_t version,
                              const unsigned char* records, size_t raw, bool compress,
                              std::string& bytes, uint32_t& type) {
    const uint32_t prefix_bytes = trace_records_prefix_bytes(version);
    bytes.assign(prefix_bytes, '\0');
    trace_encode_prefix(reinterpret_cast<unsigned char*>(bytes.data()), prefix, version);
    // If no context can be made, the block is stored as it is and the next compressed call tries
    // again.
    if (compress && context_ == nullptr) {
        context_ = ZSTD_createCCtx();
    }
    if (compress && context_ != nullptr) {
        size_t bound = ZSTD_compressBound(raw);
        bytes.resize(prefix_bytes + bound);
        size_t packed = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(context_),
                                          bytes.data() + prefix_bytes, bound, records, raw, 1);
        // Equal size counts as no gain: 4096 bytes packed to 4096 are stored raw, packed to 4095
        // they become a zstd block.
        if (!ZSTD_isError(packed) && packed < raw) {
            bytes.resize(prefix_bytes + packed);
            type = TRACE_BLOCK_ZSTD;
            return;
        }
        // Drops the failed or oversized attempt but keeps the prefix, so the raw records follow it
        // directly.
        bytes.resize(prefix_bytes);
    }
    bytes.append(reinterpret_cast<const char*>(records), raw);
    type = TRACE_BLOCK_RECORDS;
}

bool TraceWriter::put(const void* data, size_t length) {
    if (bytes_ != nullptr) {
        bytes_->append(static_cast<const char*>(data), length);
        written_ += length;
        return true;
    }
    if (!sys_write_all(fd_, data, length)) {
        return false;
    }
    // Counted only after the whole write succeeded; a failed one adds nothing, even if part of it
    // went out.
    written_ += length;
    return true;
}

bool TraceWriter::header(const TraceHeaderFields& fields, const std::string& command) {
    version_ = fields.version;
    std::string bytes(TRACE_HEADER_FIXED_BYTES, '\0');
    trace_encode_header(reinterpret_cast<unsigned char*>(bytes.data()), fields);
    bytes += command;
    bytes.append(TRACE_HEADER_CHECKSUM_BYTES, '\0');
    trace_finish_header(reinterpret_cast<unsigned char*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()));
    return put(bytes.data(), bytes.size());
}

bool TraceWriter::block(uint32_t type, uint32_t count, const std::string& payload) {
    unsigned char head[TRACE_BLOCK_HEADER_BYTES];
    trace_encode_block_header(head, type, count, payload.data(),
                              static_cast<uint32_t>(payload.size()));
    return put(head, sizeof head) && put(payload.data(), payload.size());
}

bool TraceWriter::records(const TraceBlockPrefix& prefix, const unsigned char* encoded,
                          size_t bytes, uint32_t count, bool compress) {
    uint32_t type = 0;
    compressor_.payload(prefix, version_, encoded, bytes, compress, payload_, type);
    return block(type, count, payload_);
}

bool TraceWriter::exec(const std::string& path, uint32_t records_before, const TraceTimes& times) {
    std::string payload(trace_exec_path_offset(version_), '\0');
    // The path offset is zero in a version without times, so the payload is then the path alone.
    if (!payload.empty()) {
        trace_encode_times(reinterpret_cast<unsigned char*>(payload.data()), times);
    }
    payload += path.substr(0, TRACE_MAX_PATH_BYTES);
    return block(TRACE_BLOCK_EXEC, records_before, payload);
}

bool TraceWriter::end(const TraceEnd& end) {
    std::string payload(trace_end_bytes(version_), '\0');
    trace_encode_end(reinterpret_cast<unsigned char*>(payload.data()), end, version_);
    return block(TRACE_BLOCK_END, 0, payload);
}

TraceHeaderFields trace_header_fields(uint32_t pid, uint32_t origin, const std::string& command) {
    auto ns = [](clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    };
    TraceHeaderFields h{};
    h.version = TRACE_VERSION;
    h.command_bytes = static_cast<uint32_t>(command.size());
    h.header_bytes = trace_header_bytes(h.command_bytes);
    h.pointer_bytes = sizeof(void*);
    h.pid = pid;
    h.parent_pid = 0;
    h.origin = origin;
    h.start_realtime_ns = ns(CLOCK_REALTIME);
    h.start_monotonic_ns = ns(CLOCK_MONOTONIC);
    return h;
}
