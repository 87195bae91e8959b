#include "trace/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_initStaticDCtx: a context in mapped space
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trace/mapped.h"

namespace {

std::string at_offset(uint64_t offset, const std::string& what) {
    return "offset " + std::to_string(offset) + ": " + what;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The decoded records of one block, mapped once per read.
struct Decoded {
    MappedArray<TraceRecord> records;
    bool ready() { return records.size() != 0 || records.resize_zeroed(TRACE_MAX_BLOCK_RECORDS); }
};

// A zstd context and an output buffer, both mapped, made at the first compressed block.
struct Decompressor {
    MappedArray<unsigned char> workspace;
    MappedArray<unsigned char> output;
    ZSTD_DCtx* context = nullptr;

    bool ready() {
        if (context != nullptr) {
            return true;
        }
        if (!workspace.resize_zeroed(ZSTD_estimateDCtxSize()) ||
            !output.resize_zeroed(size_t{TRACE_MAX_BLOCK_RECORDS} * TRACE_RECORD_BYTES)) {
            return false;
        }
        context = ZSTD_initStaticDCtx(workspace.data(), workspace.size());
        return context != nullptr;
    }
};

}  // namespace

bool trace_read_bytes(const unsigned char* data, size_t size, TraceVisitor& visitor,
                      TraceSummary& summary, std::string& error) {
    return trace_read_more(data, size, 0, visitor, summary, error);
}

bool trace_read_more(const unsigned char* data, size_t size, uint64_t from, TraceVisitor& visitor,
                     TraceSummary& summary, std::string& error) {
    if (from == 0) {
        summary = TraceSummary{};
    }
    summary.file_bytes = size;
    if (size < sizeof TRACE_MAGIC || std::memcmp(data, TRACE_MAGIC, sizeof TRACE_MAGIC) != 0) {
        error = at_offset(0, size < sizeof TRACE_MAGIC && std::memcmp(data, TRACE_MAGIC, size) == 0
                                 ? "the header is cut: the file ends inside its magic"
                                 : "not a trace: wrong magic");
        return false;
    }
    if (size < 12) {
        error = at_offset(8, "the header is cut: the file ends inside the version");
        return false;
    }
    TraceHeaderFields h{};
    h.version = trace_get_u32(data + 8);
    if (h.version != TRACE_VERSION) {
        error = at_offset(8, "version " + std::to_string(h.version) +
                                 " is not one this reader knows (" + std::to_string(TRACE_VERSION) +
                                 ")");
        return false;
    }
    if (size < TRACE_HEADER_FIXED_BYTES) {
        error = at_offset(size, "the header is cut: " + std::to_string(size) + " of its " +
                                    std::to_string(TRACE_HEADER_FIXED_BYTES) + " fixed bytes");
        return false;
    }
    h = trace_decode_header(data);
    if (h.command_bytes > TRACE_MAX_COMMAND_BYTES) {
        error = at_offset(48, "command line of " + std::to_string(h.command_bytes) +
                                  " bytes, more than the " +
                                  std::to_string(TRACE_MAX_COMMAND_BYTES) + " a header may hold");
        return false;
    }
    if (h.header_bytes != trace_header_bytes(h.command_bytes)) {
        error =
            at_offset(12, "header length " + std::to_string(h.header_bytes) + " does not fit a " +
                              std::to_string(h.command_bytes) + "-byte command line");
        return false;
    }
    if (size < h.header_bytes) {
        error = at_offset(size, "the header is cut: " + std::to_string(size) + " of its " +
                                    std::to_string(h.header_bytes) + " bytes");
        return false;
    }
    uint32_t covered = h.header_bytes - TRACE_HEADER_CHECKSUM_BYTES;
    uint32_t stored = trace_get_u32(data + covered);
    uint32_t computed = trace_checksum(0, data, covered);
    if (stored != computed) {
        error = at_offset(covered, "the header's checksum fails (stored " + hex32(stored) +
                                       ", computed " + hex32(computed) + ")");
        return false;
    }
    if (h.pointer_bytes != 4 && h.pointer_bytes != 8) {
        error = at_offset(16, "pointer width of " + std::to_string(h.pointer_bytes) + " bytes");
        return false;
    }
    if (h.origin >= TRACE_ORIGIN_COUNT) {
        error = at_offset(28, "unknown origin " + std::to_string(h.origin));
        return false;
    }
    if (trace_get_u32(data + 52) != 0 || trace_get_u32(data + 56) != 0) {
        error = at_offset(52, "reserved header bytes are not zero");
        return false;
    }
    summary.header = h;
    summary.command.assign(reinterpret_cast<const char*>(data) + TRACE_HEADER_FIXED_BYTES,
                           h.command_bytes);
    if (from == 0 && !visitor.header(summary, error)) {
        error = at_offset(0, error);
        return false;
    }
    if (from != 0 && (from < h.header_bytes || from > size)) {
        error = at_offset(from, "no block starts here");
        return false;
    }
    summary.cut = false;
    summary.cut_offset = 0;
    summary.cut_block = 0;

    Decompressor decompressor;
    Decoded decoded;
    uint64_t offset = from == 0 ? h.header_bytes : from;
    bool blocks_end = false;
    while (offset < size) {
        if (summary.has_end) {
            error = at_offset(offset, "bytes after the END block");
            return false;
        }
        uint64_t left = size - offset;
        const unsigned char* block = data + offset;
        if (left < TRACE_BLOCK_HEADER_BYTES) {
            blocks_end = true;  // a block header cut short: the recording stopped here
            break;
        }
        uint32_t type = trace_get_u32(block);
        uint32_t payload_bytes = trace_get_u32(block + 4);
        uint32_t count = trace_get_u32(block + 8);
        std::string where = "block " + std::to_string(summary.blocks) + ": ";
        uint32_t limit = type == TRACE_BLOCK_EXEC  ? TRACE_MAX_PATH_BYTES
                         : type == TRACE_BLOCK_END ? TRACE_END_BYTES
                                                   : TRACE_MAX_BLOCK_PAYLOAD;
        if (type < TRACE_BLOCK_RECORDS || type > TRACE_BLOCK_END) {
            error = at_offset(offset, where + "unknown block type " + std::to_string(type));
            return false;
        }
        if (payload_bytes > limit) {
            error = at_offset(offset + 4, where + "payload of " + std::to_string(payload_bytes) +
                                              " bytes, more than the " + std::to_string(limit) +
                                              " its type allows");
            return false;
        }
        bool holds_records = type == TRACE_BLOCK_RECORDS || type == TRACE_BLOCK_ZSTD;
        if (holds_records && (count == 0 || count > TRACE_MAX_BLOCK_RECORDS)) {
            error = at_offset(offset + 8, where + std::to_string(count) + " records, not 1 to " +
                                              std::to_string(TRACE_MAX_BLOCK_RECORDS));
            return false;
        }
        if (holds_records && payload_bytes < TRACE_RECORDS_PREFIX_BYTES) {
            error = at_offset(offset + 4, where + "a payload of " + std::to_string(payload_bytes) +
                                              " bytes cannot name its thread");
            return false;
        }
        if (type == TRACE_BLOCK_END && (payload_bytes != TRACE_END_BYTES || count != 0)) {
            error = at_offset(offset + 4, where + "an END block holds " +
                                              std::to_string(TRACE_END_BYTES) +
                                              " bytes and no records");
            return false;
        }
        if (left < TRACE_BLOCK_HEADER_BYTES + uint64_t{payload_bytes}) {
            blocks_end = true;  // the payload is cut short
            break;
        }
        const unsigned char* payload = block + TRACE_BLOCK_HEADER_BYTES;
        uint32_t block_stored = trace_get_u32(block + 12);
        uint32_t block_computed =
            trace_checksum(trace_checksum(0, block, 12), payload, payload_bytes);
        if (block_stored != block_computed) {
            error = at_offset(offset, where + "checksum fails (stored " + hex32(block_stored) +
                                          ", computed " + hex32(block_computed) + ")");
            return false;
        }
        if (holds_records) {
            uint32_t thread = trace_get_u32(payload);
            uint32_t tid = trace_get_u32(payload + 4);
            if (thread >= TRACE_MAX_THREADS) {
                error =
                    at_offset(offset + TRACE_BLOCK_HEADER_BYTES,
                              where + "thread index " + std::to_string(thread) + " beyond the " +
                                  std::to_string(TRACE_MAX_THREADS) + " a trace may hold");
                return false;
            }
            const unsigned char* encoded = payload + TRACE_RECORDS_PREFIX_BYTES;
            size_t encoded_bytes = payload_bytes - TRACE_RECORDS_PREFIX_BYTES;
            // Where a record's fault is named: in the file, or the block for compressed ones.
            uint64_t encoded_offset =
                offset + TRACE_BLOCK_HEADER_BYTES + TRACE_RECORDS_PREFIX_BYTES;
            if (type == TRACE_BLOCK_ZSTD) {
                summary.compressed = true;
                if (!decompressor.ready()) {
                    error = at_offset(offset,
                                      where + "no memory to decompress: " + std::strerror(errno));
                    return false;
                }
                size_t most = size_t{count} * TRACE_RECORD_BYTES;
                size_t got = ZSTD_decompressDCtx(decompressor.context, decompressor.output.data(),
                                                 most, encoded, encoded_bytes);
                if (ZSTD_isError(got)) {
                    error = at_offset(encoded_offset, where + "compressed records do not expand: " +
                                                          ZSTD_getErrorName(got));
                    return false;
                }
                encoded = decompressor.output.data();
                encoded_bytes = got;
                encoded_offset = offset;
            }
            if (!decoded.ready()) {
                error = at_offset(offset, where + "no memory to decode: " + std::strerror(errno));
                return false;
            }
            size_t at = 0;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t used =
                    trace_decode_record(encoded + at, encoded_bytes - at, decoded.records[i]);
                if (used == 0) {
                    size_t remaining = encoded_bytes - at;
                    uint8_t top = remaining >= 8 ? encoded[at + 7] : 0;
                    bool known = remaining >= 8 && trace_record_bytes(top & 0xF) != 0 &&
                                 ((top >> 4) & ~TRACE_FLAG_OVERFLOW) == 0;
                    std::string what =
                        remaining < 8 || known
                            ? "the records end before their count, " + std::to_string(count)
                            : "unknown kind " + std::to_string(top & 0xF) + " or flags " +
                                  std::to_string(top >> 4);
                    error = at_offset(
                        type == TRACE_BLOCK_RECORDS ? encoded_offset + at : encoded_offset,
                        where + "record " + std::to_string(i) + ": " + what);
                    return false;
                }
                at += used;
            }
            if (at != encoded_bytes) {
                error =
                    at_offset(type == TRACE_BLOCK_RECORDS ? encoded_offset + at : encoded_offset,
                              where + std::to_string(encoded_bytes - at) + " bytes after its " +
                                  std::to_string(count) + " records");
                return false;
            }
            if (!visitor.records(thread, tid, decoded.records.data(), count, encoded, encoded_bytes,
                                 offset, error)) {
                error = at_offset(offset, where + error);
                return false;
            }
            summary.records += count;
            ++summary.record_blocks;
            if (thread + 1 > summary.threads) {
                summary.threads = thread + 1;
            }
            summary.ends_with_exec = false;
        } else if (type == TRACE_BLOCK_EXEC) {
            summary.exec_path.assign(reinterpret_cast<const char*>(payload), payload_bytes);
            ++summary.exec_blocks;
            summary.ends_with_exec = true;
            visitor.exec(summary.exec_path, offset);
        } else {
            TraceEnd end = trace_decode_end(payload);
            std::string problem;
            if (end.ending == 0 || end.ending >= TRACE_ENDED_COUNT || end.reserved != 0) {
                problem = "unknown ending " + std::to_string(end.ending);
            } else if (end.records != summary.records) {
                problem = "says " + std::to_string(end.records) + " records, the blocks hold " +
                          std::to_string(summary.records);
            } else if (end.record_blocks != summary.record_blocks) {
                problem = "says " + std::to_string(end.record_blocks) +
                          " record blocks, the trace holds " +
                          std::to_string(summary.record_blocks);
            } else if (end.threads < summary.threads || end.threads > TRACE_MAX_THREADS) {
                problem = "says " + std::to_string(end.threads) + " threads, the blocks use " +
                          std::to_string(summary.threads);
            } else if (end.ending == TRACE_ENDED_CUT && end.cut_offset == 0) {
                problem = "a cut trace without the offset where it stopped";
            }
            if (!problem.empty()) {
                error = at_offset(offset + TRACE_BLOCK_HEADER_BYTES,
                                  where + "the END block " + problem);
                return false;
            }
            summary.has_end = true;
            summary.end = end;
            summary.ends_with_exec = false;
        }
        ++summary.blocks;
        offset += TRACE_BLOCK_HEADER_BYTES + uint64_t{payload_bytes};
    }
    if (summary.has_end) {
        if (summary.end.ending == TRACE_ENDED_CUT) {
            summary.cut = true;
            summary.cut_offset = summary.end.cut_offset;
            summary.cut_block = summary.blocks - 1;
        }
    } else if (blocks_end || !summary.ends_with_exec) {
        summary.cut = true;
        summary.cut_offset = offset;
        summary.cut_block = summary.blocks;
    }
    return true;
}

bool trace_read_file(const std::string& path, TraceVisitor& visitor, TraceSummary& summary,
                     std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat file {};
    if (fd < 0 || fstat(fd, &file) != 0) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    if (!S_ISREG(file.st_mode)) {
        close(fd);
        error = path + ": not a regular file";
        return false;
    }
    auto size = static_cast<size_t>(file.st_size);
    void* mapped = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (mapped != nullptr) {
        madvise(mapped, size, MADV_SEQUENTIAL | MADV_WILLNEED);  // read once, front to back
    }
    static const unsigned char empty[1] = {0};
    bool ok =
        trace_read_bytes(mapped == nullptr ? empty : static_cast<const unsigned char*>(mapped),
                         size, visitor, summary, error);
    if (mapped != nullptr) {
        munmap(mapped, size);
    }
    if (!ok) {
        error = path + ": " + error;
    }
    return ok;
}

std::string trace_command_text(const std::string& command) {
    std::string text = command;
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return text;
}
