/*
 * Reads a trace in one forward pass: it checks the header, then each block's head, checksum and
 * contents, and hands a visitor what passed. The bytes come through a TraceBytes source; for a
 * file that is a sliding window, so a fetched pointer may be stale after the next fetch. A
 * malformed block fails the read with an error that names its offset, while a block cut short by
 * the end of the file ends it successfully and is noted in the summary. The summary's running
 * counts are checked against the END block and carried on by a resumed read. Single blocks can be
 * fetched and checked again later by offset.
 */
#include "trace/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_initStaticDCtx: a context in mapped space
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A file is read this much at a time (a block is read whole, however long it is).
constexpr size_t WINDOW_BYTES = size_t{4} << 20;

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
    // The array is sized once for the largest count that block_head_fault lets through, so the
    // decoding loop can index it by record number without growing it. Later blocks find it
    // non-empty and overwrite the same records.
    bool ready() { return records.size() != 0 || records.resize_zeroed(TRACE_MAX_BLOCK_RECORDS); }
};

// A block's header fields.
struct BlockHead {
    uint32_t type;
    uint32_t payload_bytes;
    uint32_t count;
};

// The head is three 32-bit fields at bytes 0, 4 and 8; the checksum at byte 12 is left to
// checksum_fault. The fields are copied out, so they stay valid when a later fetch replaces the
// window.
BlockHead block_head(const unsigned char* block) {
    return {trace_get_u32(block), trace_get_u32(block + 4), trace_get_u32(block + 8)};
}

bool holds_records(uint32_t type) {
    return type == TRACE_BLOCK_RECORDS || type == TRACE_BLOCK_ZSTD;
}

// Checks a block header at `offset` against the limits of its type in a trace of `version`:
// "" when they hold.
std::string block_head_fault(const BlockHead& b, uint32_t version, uint64_t offset,
                             const std::string& where) {
    // An unknown type gets the records limit here, which does no harm because the type test below
    // refuses it before the limit is used.
    uint32_t end_bytes = trace_end_bytes(version);
    uint32_t exec_times_bytes = trace_exec_path_offset(version);
    uint32_t limit = b.type == TRACE_BLOCK_EXEC  ? exec_times_bytes + TRACE_MAX_PATH_BYTES
                     : b.type == TRACE_BLOCK_END ? end_bytes
                                                 : trace_max_block_payload(version);
    // This is a range test, and trace_read_more treats a type that is neither records nor EXEC as
    // END. A type added between the two bounds needs its own branch there and its own limit above.
    if (b.type < TRACE_BLOCK_RECORDS || b.type > TRACE_BLOCK_END) {
        return at_offset(offset, where + "unknown block type " + std::to_string(b.type));
    }
    // This bounds what the caller will fetch for the payload. The fault is placed at the field
    // itself: offset + 4 for the payload length, offset + 8 for the count.
    if (b.payload_bytes > limit) {
        return at_offset(offset + 4, where + "payload of " + std::to_string(b.payload_bytes) +
                                         " bytes, more than the " + std::to_string(limit) +
                                         " its type allows");
    }
    if (holds_records(b.type) && (b.count == 0 || b.count > TRACE_MAX_BLOCK_RECORDS)) {
        return at_offset(offset + 8, where + std::to_string(b.count) + " records, not 1 to " +
                                         std::to_string(TRACE_MAX_BLOCK_RECORDS));
    }
    // encoded_records subtracts the prefix length from the payload length, and a shorter payload
    // would wrap that unsigned difference to a huge size.
    if (holds_records(b.type) && b.payload_bytes < trace_records_prefix_bytes(version)) {
        return at_offset(offset + 4, where + "a payload of " + std::to_string(b.payload_bytes) +
                                         (version < 3 ? " bytes cannot name its thread"
                                                      : " bytes cannot hold its thread and times"));
    }
    if (b.type == TRACE_BLOCK_END && (b.payload_bytes != end_bytes || b.count != 0)) {
        return at_offset(offset + 4, where + "an END block holds " + std::to_string(end_bytes) +
                                         " bytes and no records");
    }
    // The path's length is the payload less the times, so this minimum keeps that subtraction from
    // wrapping. A payload of exactly that length gives an empty path.
    if (b.type == TRACE_BLOCK_EXEC && b.payload_bytes < exec_times_bytes) {
        return at_offset(offset + 4, where + "an EXEC block of " + std::to_string(b.payload_bytes) +
                                         " bytes cannot hold its times");
    }
    return "";
}

// What is wrong with a version 3 record's order numbers: "" when nothing is. A call has a
// number where it has a block (the one handed out, or a free's), and only there; a realloc
// has one for its old block besides.
std::string order_fault(const TraceRecord& r) {
    // For a free the block is the argument, for the other kinds the result. So free(NULL) and a
    // refused malloc must have sequence 0, and a refused realloc has sequence 0 but still needs
    // the old_sequence of the block it was given.
    bool has_block = (r.kind == TRACE_FREE ? r.argument : r.result) != 0;
    if (has_block != (r.sequence != 0)) {
        return has_block ? "a block without its order number" : "an order number without a block";
    }
    if ((r.kind == TRACE_REALLOC || r.kind == TRACE_REALLOCARRAY) &&
        (r.argument != 0) != (r.old_sequence != 0)) {
        return r.argument != 0 ? "an old block without its order number"
                               : "an old block's order number without an old block";
    }
    return "";
}

// What is wrong with recorded times: "" when nothing is. Unknown times are all 0.
std::string times_fault(const TraceTimes& t) {
    // trace_times takes a wall time of 0 to mean that no times are known, so CPU times beside it
    // would be dropped unnoticed.
    if (t.wall_ns == 0 && (t.user_ns != 0 || t.system_ns != 0)) {
        return "has CPU times without a wall time";
    }
    return "";
}

// The block's checksum against the one it holds: "" when they agree.
std::string checksum_fault(const unsigned char* block, uint32_t payload_bytes, uint64_t offset,
                           const std::string& where) {
    // The stored sum lies at byte 12, between the two parts it covers. The sum of the first 12
    // bytes seeds the sum of the payload, which leaves the stored value itself out.
    uint32_t stored = trace_get_u32(block + 12);
    uint32_t computed = trace_checksum(trace_checksum(0, block, 12),
                                       block + TRACE_BLOCK_HEADER_BYTES, payload_bytes);
    if (stored == computed) {
        return "";
    }
    return at_offset(offset, where + "checksum fails (stored " + hex32(stored) + ", computed " +
                                 hex32(computed) + ")");
}

// The encoded records of a records block whose payload is at `payload`: the payload itself, or
// its zstd frames expanded into `expanded` (room for the block's count of the longest
// records). `encoded_offset` is where a record's fault is named: in the file, or the block's
// offset for compressed ones.
bool encoded_records(const BlockHead& b, uint32_t version, const unsigned char* payload,
                     uint64_t offset, const std::string& where, TraceDecompressor& decompressor,
                     unsigned char* expanded, const unsigned char*& encoded, size_t& encoded_bytes,
                     uint64_t& encoded_offset, std::string& error) {
    uint32_t prefix_bytes = trace_records_prefix_bytes(version);
    encoded = payload + prefix_bytes;
    encoded_bytes = b.payload_bytes - prefix_bytes;
    encoded_offset = offset + TRACE_BLOCK_HEADER_BYTES + prefix_bytes;
    // Uncompressed records are used where they lie in the fetched bytes, without a copy, so
    // `encoded` holds only until the next fetch from the same source.
    if (b.type != TRACE_BLOCK_ZSTD) {
        return true;
    }
    std::string why;
    // The capacity given is what the block's count can need at most, not the size of the whole
    // buffer. Frames that expand to more than that are an error, and nothing is written past it.
    int64_t got = decompressor.expand(encoded, encoded_bytes, expanded,
                                      size_t{b.count} * TRACE_RECORD_BYTES, why);
    if (got < 0) {
        error = at_offset(encoded_offset, where + why);
        return false;
    }
    encoded = expanded;
    encoded_bytes = static_cast<size_t>(got);
    encoded_offset = offset;
    return true;
}

}  // namespace

// Returns the number of bytes written to `into`, or -1 with `error` set. The context is made on
// the first call and used again for later blocks.
int64_t TraceDecompressor::expand(const unsigned char* data, size_t length, unsigned char* into,
                                  size_t most, std::string& error) {
    if (context_ == nullptr) {
        // A static context lives inside the memory it is given and allocates nothing itself.
        // workspace_ must therefore not be resized or released while context_ is in use, and the
        // context needs no free of its own. If the set-up fails, context_ stays null and the next
        // call tries again.
        if (!workspace_.resize_zeroed(ZSTD_estimateDCtxSize())) {
            error = std::string("no memory to decompress: ") + std::strerror(errno);
            return -1;
        }
        context_ = ZSTD_initStaticDCtx(workspace_.data(), workspace_.size());
        if (context_ == nullptr) {
            error = "no zstd context";
            return -1;
        }
    }
    // This call expands all the frames that lie one after another in `data`, so a block may hold
    // more than one. Output that would pass `most` comes back as an error code.
    size_t got = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(context_), into, most, data, length);
    if (ZSTD_isError(got)) {
        error = std::string("compressed records do not expand: ") + ZSTD_getErrorName(got);
        return -1;
    }
    return static_cast<int64_t>(got);
}

TraceFileBytes::~TraceFileBytes() {
    // This also closes a descriptor that open() obtained but whose fstat then failed, since open()
    // returns there without closing it.
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool TraceFileBytes::open(const std::string& path, std::string& error) {
    // Another kind of file is refused before it is opened: opening a named pipe would wait
    // for a writer, a device may act on its opening. What is opened is checked again, and
    // O_NONBLOCK keeps a pipe put in its place meanwhile from blocking the open.
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // A path to another kind of file skips the opening and falls through to the test below. For a
    // regular one, fstat overwrites `file`, so the same test then judges what was really opened.
    if (S_ISREG(file.st_mode)) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0 || fstat(fd_, &file) != 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISREG(file.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    // The size is fixed at the opening. Bytes appended later are not seen through this object, and
    // a file that shrinks is reported by fetch.
    size_ = static_cast<uint64_t>(file.st_size);
    return true;
}

// Returns a pointer to at least `length` bytes from `offset`, or null with `error` set. The range
// must lie within size_: beyond it, size_ - offset would wrap. The pointer holds until a fetch
// that misses the window, which overwrites the buffer and may move it.
const unsigned char* TraceFileBytes::fetch(uint64_t offset, size_t length, std::string& error) {
    // The whole request must lie in the window. If it holds bytes 0 to 4194303, a request for 16
    // bytes at 4194300 misses, and the refill starts at 4194300 rather than joining two pieces.
    if (offset >= window_offset_ && offset - window_offset_ + length <= window_bytes_) {
        return window_.data() + (offset - window_offset_);
    }
    // Reads ahead to a full window, or further for a longer request, but not past the end of the
    // file. In a 5 MiB file, a 16-byte request at 4 MiB reads the remaining 1 MiB.
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(std::max(length, WINDOW_BYTES), size_ - offset));
    if (!window_.reserve(want)) {
        error =
            at_offset(offset, std::string("no memory to read the file: ") + std::strerror(errno));
        return nullptr;
    }
    // The window is marked empty before its buffer is overwritten. Otherwise a read that fails
    // midway would leave the old offset and length describing mixed contents.
    window_bytes_ = 0;
    size_t got = 0;
    // pread may deliver less than asked or be interrupted by a signal, so the loop goes on from
    // `got` until all has come or 0 marks the end of the file.
    while (got < want) {
        ssize_t now =
            pread(fd_, window_.data() + got, want - got, static_cast<off_t>(offset + got));
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0) {
            error = at_offset(offset + got, std::string("cannot read: ") + std::strerror(errno));
            return nullptr;
        }
        if (now == 0) {
            break;
        }
        got += static_cast<size_t>(now);
    }
    // Only the bytes asked for are required. A shortfall in the part read ahead is no error here,
    // and window_bytes_ then records what really came.
    if (got < length) {
        error = at_offset(offset + got,
                          "the file ends here: it was cut short while it was read (it "
                          "held " +
                              std::to_string(size_) + " bytes when it was opened)");
        return nullptr;
    }
    window_offset_ = offset;
    window_bytes_ = got;
    return window_.data();
}

bool trace_read(TraceBytes& bytes, TraceVisitor& visitor, TraceSummary& summary,
                std::string& error) {
    return trace_read_more(bytes, 0, visitor, summary, error);
}

bool trace_read_bytes(const unsigned char* data, size_t size, TraceVisitor& visitor,
                      TraceSummary& summary, std::string& error) {
    TraceMemoryBytes bytes(data, size);
    return trace_read_more(bytes, 0, visitor, summary, error);
}

bool trace_read_more(TraceBytes& bytes, uint64_t from, TraceVisitor& visitor, TraceSummary& summary,
                     std::string& error) {
    // A `from` of 0 starts a fresh read. Any other value continues an earlier one: `summary` must
    // still hold the totals of the blocks before `from`, because the block numbers and the checks
    // of the END block build on them.
    if (from == 0) {
        summary = TraceSummary{};
    }
    uint64_t size = bytes.size();
    summary.file_bytes = size;
    const unsigned char* data =
        size == 0 ? nullptr
                  : bytes.fetch(
                        0, static_cast<size_t>(std::min<uint64_t>(size, TRACE_HEADER_FIXED_BYTES)),
                        error);
    if (size != 0 && data == nullptr) {
        return false;
    }
    // The size is tested before the bytes, which keeps memcmp away from the null `data` of an
    // empty file. A file of three bytes that match the start of the magic is called cut; three
    // other bytes are not a trace.
    if (size < sizeof TRACE_MAGIC || std::memcmp(data, TRACE_MAGIC, sizeof TRACE_MAGIC) != 0) {
        bool magic_begun =
            size < sizeof TRACE_MAGIC && (size == 0 || std::memcmp(data, TRACE_MAGIC, size) == 0);
        error = at_offset(0, magic_begun ? "the header is cut: the file ends inside its magic"
                                         : "not a trace: wrong magic");
        return false;
    }
    if (size < 12) {
        error = at_offset(8, "the header is cut: the file ends inside the version");
        return false;
    }
    TraceHeaderFields h{};
    h.version = trace_get_u32(data + 8);
    // The version is judged before any other field is read, so a file of an unknown version is
    // refused as such and not for a layout that may differ.
    if (h.version < TRACE_OLDEST_VERSION || h.version > TRACE_VERSION) {
        error = at_offset(8, "version " + std::to_string(h.version) +
                                 " is not one this reader knows (" +
                                 std::to_string(TRACE_OLDEST_VERSION) + " to " +
                                 std::to_string(TRACE_VERSION) + ")");
        return false;
    }
    if (size < TRACE_HEADER_FIXED_BYTES) {
        error = at_offset(size, "the header is cut: " + std::to_string(size) + " of its " +
                                    std::to_string(TRACE_HEADER_FIXED_BYTES) + " fixed bytes");
        return false;
    }
    h = trace_decode_header(data);
    // The command length is bounded before trace_header_bytes computes with it, and the header
    // length must then agree with it exactly. That also bounds the fetch of the whole header
    // below.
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
    // The first fetch asked only for the fixed part. This one covers the command line and the
    // checksum, and `data` is taken anew because the buffer may have changed.
    data = bytes.fetch(0, h.header_bytes, error);
    if (data == nullptr) {
        return false;
    }
    uint32_t covered = h.header_bytes - TRACE_HEADER_CHECKSUM_BYTES;
    uint32_t stored = trace_get_u32(data + covered);
    uint32_t computed = trace_checksum(0, data, covered);
    // The checksum comes before the pointer width, origin and reserved bytes, so that a damaged
    // header is reported as damaged rather than as holding an odd value.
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
    // `from` may equal the size: the loop then reads no block, and only the question of a cut
    // ending is settled again from the kept summary.
    if (from != 0 && (from < h.header_bytes || from > size)) {
        error = at_offset(from, "no block starts here");
        return false;
    }
    // Whether the trace is cut is decided anew by each read, since a block that was incomplete at
    // the end of the last one may be whole now.
    summary.cut = false;
    summary.cut_offset = 0;
    summary.cut_block = 0;

    // These three live across the blocks, so their memory is mapped at most once per read, and the
    // expansion buffer only if a compressed block turns up.
    TraceDecompressor decompressor;
    MappedArray<unsigned char> expanded;
    Decoded decoded;
    uint64_t offset = from == 0 ? h.header_bytes : from;
    bool blocks_end = false;
    while (offset < size) {
        // has_end may come from the earlier read too, so a resumed read that finds bytes after an
        // END block refuses them as a full read does.
        if (summary.has_end) {
            error = at_offset(offset, "bytes after the END block");
            return false;
        }
        uint64_t left = size - offset;
        if (left < TRACE_BLOCK_HEADER_BYTES) {
            blocks_end = true;  // a block header cut short: the recording stopped here
            break;
        }
        const unsigned char* block = bytes.fetch(offset, TRACE_BLOCK_HEADER_BYTES, error);
        if (block == nullptr) {
            return false;
        }
        BlockHead b = block_head(block);
        std::string where = "block " + std::to_string(summary.blocks) + ": ";
        error = block_head_fault(b, h.version, offset, where);
        if (!error.empty()) {
            return false;
        }
        // The head was checked first, so a length over its type's limit is an error and only a
        // permitted one can count as a cut. The sum is made in 64 bits and cannot wrap.
        if (left < TRACE_BLOCK_HEADER_BYTES + uint64_t{b.payload_bytes}) {
            blocks_end = true;  // the payload is cut short
            break;
        }
        // This fetch may refill the window, so `block` is replaced and `payload` is derived only
        // from the new pointer.
        block = bytes.fetch(offset, TRACE_BLOCK_HEADER_BYTES + size_t{b.payload_bytes}, error);
        if (block == nullptr) {
            return false;
        }
        // The payload is not interpreted until its checksum agrees, so the faults found further
        // down concern contents that match their checksum.
        error = checksum_fault(block, b.payload_bytes, offset, where);
        if (!error.empty()) {
            return false;
        }
        const unsigned char* payload = block + TRACE_BLOCK_HEADER_BYTES;
        if (holds_records(b.type)) {
            TraceBlockPrefix prefix = trace_decode_prefix(payload, h.version);
            uint32_t thread = prefix.thread;
            if (thread >= TRACE_MAX_THREADS) {
                error =
                    at_offset(offset + TRACE_BLOCK_HEADER_BYTES,
                              where + "thread index " + std::to_string(thread) + " beyond the " +
                                  std::to_string(TRACE_MAX_THREADS) + " a trace may hold");
                return false;
            }
            if (prefix.first_ns > prefix.last_ns) {
                error =
                    at_offset(offset + TRACE_BLOCK_HEADER_BYTES + 8,
                              where + "its first record's time " + std::to_string(prefix.first_ns) +
                                  " is after its last's " + std::to_string(prefix.last_ns));
                return false;
            }
            const unsigned char* encoded = nullptr;
            size_t encoded_bytes = 0;
            uint64_t encoded_offset = 0;
            if (b.type == TRACE_BLOCK_ZSTD) {
                summary.compressed = true;
            }
            if (b.type == TRACE_BLOCK_ZSTD && expanded.size() == 0 &&
                !expanded.resize_zeroed(size_t{TRACE_MAX_BLOCK_RECORDS} * TRACE_RECORD_BYTES)) {
                error =
                    at_offset(offset, where + "no memory to decompress: " + std::strerror(errno));
                return false;
            }
            if (!encoded_records(b, h.version, payload, offset, where, decompressor,
                                 expanded.data(), encoded, encoded_bytes, encoded_offset, error)) {
                return false;
            }
            if (!decoded.ready()) {
                error = at_offset(offset, where + "no memory to decode: " + std::strerror(errno));
                return false;
            }
            // Records differ in length, so `at` advances by what each one used. The count and the
            // bytes must agree exactly: a count of 5 over bytes for 4 fails inside the loop, a
            // count of 3 over the same bytes fails after it.
            size_t at = 0;
            for (uint32_t i = 0; i < b.count; ++i) {
                TraceRecord& record = decoded.records[i];
                uint32_t used =
                    trace_decode_record(encoded + at, encoded_bytes - at, record, h.version);
                uint64_t record_offset =
                    b.type == TRACE_BLOCK_RECORDS ? encoded_offset + at : encoded_offset;
                if (used == 0) {
                    // The decoder returns 0 without a reason, so it is worked out here. Byte 7 of
                    // a record holds the kind in its low four bits and the flags in its high four:
                    // 0x3F would be kind 15 with flags 3. Fewer than 8 bytes left, or a known kind
                    // with no flag but the overflow one, means that the records ran out.
                    size_t remaining = encoded_bytes - at;
                    uint8_t top = remaining >= 8 ? encoded[at + 7] : 0;
                    bool known = remaining >= 8 && trace_record_bytes(top & 0xF) != 0 &&
                                 ((top >> 4) & ~TRACE_FLAG_OVERFLOW) == 0;
                    std::string what =
                        remaining < 8 || known
                            ? "the records end before their count, " + std::to_string(b.count)
                            : "unknown kind " + std::to_string(top & 0xF) + " or flags " +
                                  std::to_string(top >> 4);
                    error = at_offset(record_offset,
                                      where + "record " + std::to_string(i) + ": " + what);
                    return false;
                }
                // Before version 3 the sequence numbers must rise strictly, but only within a
                // block; nothing is compared across blocks. From version 3 on, order_fault checks
                // each record by itself instead.
                if (h.version < 3 && i > 0 && record.sequence <= decoded.records[i - 1].sequence) {
                    error = at_offset(record_offset,
                                      where + "record " + std::to_string(i) + ": sequence number " +
                                          std::to_string(record.sequence) + " after " +
                                          std::to_string(decoded.records[i - 1].sequence) +
                                          ": a block's records rise");
                    return false;
                }
                std::string problem = h.version < 3 ? "" : order_fault(record);
                if (!problem.empty()) {
                    error = at_offset(record_offset,
                                      where + "record " + std::to_string(i) + ": " + problem);
                    return false;
                }
                at += used;
            }
            if (at != encoded_bytes) {
                error =
                    at_offset(b.type == TRACE_BLOCK_RECORDS ? encoded_offset + at : encoded_offset,
                              where + std::to_string(encoded_bytes - at) + " bytes after its " +
                                  std::to_string(b.count) + " records");
                return false;
            }
            // The visitor gets a block only once all its records have decoded. Both arrays are
            // reused for the next block, so it must copy what it wants to keep. The totals below
            // grow only if it accepts.
            if (!visitor.records(prefix, decoded.records.data(), b.count, encoded, encoded_bytes,
                                 offset, error)) {
                error = at_offset(offset, where + error);
                return false;
            }
            summary.records += b.count;
            ++summary.record_blocks;
            // This is the highest thread index plus one, not a count of distinct threads: blocks
            // of thread 4 alone give 5.
            if (thread + 1 > summary.threads) {
                summary.threads = thread + 1;
            }
            summary.ends_with_exec = false;
        } else if (b.type == TRACE_BLOCK_EXEC) {
            uint32_t path_at = trace_exec_path_offset(h.version);
            // A path offset of 0 means that this version's EXEC block has no times, and its whole
            // payload is the path.
            TraceTimes times = path_at == 0 ? TraceTimes{} : trace_decode_times(payload);
            std::string problem = times_fault(times);
            if (!problem.empty()) {
                error = at_offset(offset + TRACE_BLOCK_HEADER_BYTES,
                                  where + "the EXEC block " + problem);
                return false;
            }
            summary.exec_path.assign(reinterpret_cast<const char*>(payload) + path_at,
                                     b.payload_bytes - path_at);
            summary.exec_times = times;
            ++summary.exec_blocks;
            summary.ends_with_exec = true;
            visitor.exec(summary.exec_path, times, offset);
        } else {
            TraceEnd end = trace_decode_end(payload, h.version);
            std::string problem = times_fault(end.times);
            // The first fault found is the one reported: this empty branch keeps a fault in the
            // times from being replaced by a later test.
            if (!problem.empty()) {
            } else if (end.ending == 0 || end.ending >= TRACE_ENDED_COUNT) {
                problem = "unknown ending " + std::to_string(end.ending);
            } else if (end.lost >= TRACE_LOST_COUNT) {
                problem = "unknown loss " + std::to_string(end.lost);
            } else if (end.records != summary.records) {
                // The totals compared are those of the whole trace, which is why a resumed read
                // needs the summary of the blocks before it.
                problem = "says " + std::to_string(end.records) + " records, the blocks hold " +
                          std::to_string(summary.records);
            } else if (end.record_blocks != summary.record_blocks) {
                problem = "says " + std::to_string(end.record_blocks) +
                          " record blocks, the trace holds " +
                          std::to_string(summary.record_blocks);
            } else if (end.threads < summary.threads || end.threads > TRACE_MAX_THREADS) {
                // The END block may state more threads than the blocks show, since a thread
                // without a records block leaves no other mark here, but not fewer.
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
        // The number grows only after a block has passed, so the error texts count blocks from 0.
        ++summary.blocks;
        offset += TRACE_BLOCK_HEADER_BYTES + uint64_t{b.payload_bytes};
    }
    // With an END block, only its own ending can call the trace cut, and the block named is the
    // END block itself. Without one, the trace is whole only if its last complete block is an EXEC
    // and nothing follows: an EXEC block and then 5 stray bytes is a cut at those bytes.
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
    // A cut trace also returns true, so a caller that needs a complete one must look at
    // summary.cut.
    return true;
}

bool trace_read_file(const std::string& path, TraceVisitor& visitor, TraceSummary& summary,
                     std::string& error) {
    TraceFileBytes file;
    if (!file.open(path, error)) {
        return false;
    }
    // Errors from open already begin with the path, while those of the read begin with an offset,
    // so the path is added only here.
    if (!trace_read(file, visitor, summary, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// `into` must have room for `count` records of TRACE_RECORD_BYTES each. The records are left there
// still encoded, and their length goes to `encoded_bytes`.
bool trace_reread_block(TraceBytes& bytes, uint32_t version, uint64_t offset, uint32_t count,
                        TraceDecompressor& decompressor, unsigned char* into, size_t& encoded_bytes,
                        std::string& error) {
    auto changed = [&] {
        error = at_offset(offset,
                          "the block read here before is no longer the same: the file "
                          "changed while it was read");
        return false;
    };
    if (offset + TRACE_BLOCK_HEADER_BYTES > bytes.size()) {
        return changed();
    }
    const unsigned char* block = bytes.fetch(offset, TRACE_BLOCK_HEADER_BYTES, error);
    if (block == nullptr) {
        return false;
    }
    BlockHead b = block_head(block);
    // An earlier read accepted this block, so a head or checksum that fails now is reported as a
    // changed file, and the detailed fault text is dropped. The tests also keep the fetch below
    // within the file.
    if (!holds_records(b.type) || b.count != count ||
        !block_head_fault(b, version, offset, "").empty() ||
        offset + TRACE_BLOCK_HEADER_BYTES + b.payload_bytes > bytes.size()) {
        return changed();
    }
    block = bytes.fetch(offset, TRACE_BLOCK_HEADER_BYTES + size_t{b.payload_bytes}, error);
    if (block == nullptr) {
        return false;
    }
    if (!checksum_fault(block, b.payload_bytes, offset, "").empty()) {
        return changed();
    }
    const unsigned char* encoded = nullptr;
    uint64_t encoded_offset = 0;
    if (!encoded_records(b, version, block + TRACE_BLOCK_HEADER_BYTES, offset, "", decompressor,
                         into, encoded, encoded_bytes, encoded_offset, error)) {
        return false;
    }
    // Compressed records were expanded straight into `into`, while plain ones still lie in the
    // fetched bytes and must be copied. Their length is tested first, because the payload limit
    // does not depend on the count and could exceed the caller's room.
    if (encoded != into) {
        if (encoded_bytes > size_t{count} * TRACE_RECORD_BYTES) {
            return changed();
        }
        std::memcpy(into, encoded, encoded_bytes);
    }
    return true;
}

// The END block's times win; failing that, those of an EXEC block that ends the trace. An EXEC
// block followed by records does not count, as its times no longer describe the end.
std::optional<TraceTimes> trace_times(const TraceSummary& summary) {
    TraceTimes times = summary.has_end          ? summary.end.times
                       : summary.ends_with_exec ? summary.exec_times
                                                : TraceTimes{};
    if (times.wall_ns == 0) {
        return std::nullopt;
    }
    return times;
}

// The arguments are stored one after another, each ended by a NUL: "ls\0-l\0" becomes "ls -l". The
// last NUL is removed first so that it leaves no trailing space. The result is for display only,
// since an argument that contains a space looks like two.
std::string trace_command_text(const std::string& command) {
    std::string text = command;
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();  // the last argument's end
    }
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return text;
}
