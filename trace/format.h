// The trace file: what the recording library writes and the reader reads. Every byte is
// described in docs/trace-format.md; this header is its one home in the code. Little-endian
// throughout. Header-only and free of the C++ runtime, so that the recording library (which
// must not bring libstdc++ into the programs it records) can include it.
//
//   file    = header, block*                      (a complete trace ends with an END block)
//   header  = magic[8] version:u32 header_bytes:u32 pointer_bytes:u32 pid:u32 parent_pid:u32
//             origin:u32 start_realtime_ns:u64 start_monotonic_ns:u64 command_bytes:u32
//             command[command_bytes] (arguments, each ending in NUL) checksum:u32
//   block   = type:u32 payload_bytes:u32 count:u32 checksum:u32 payload[payload_bytes]
//   RECORDS payload = prefix record[count]                   (the records fill it exactly)
//   ZSTD    payload = prefix, zstd frames that expand to record[count]
//   prefix  = thread:u32 tid:u32 first_ns:u64 last_ns:u64    (versions 1, 2: thread and tid)
//   EXEC    payload = TraceTimes path bytes (count = records written before it; version 1:
//             the path alone)
//   END     payload = TraceEnd (count = 0; version 1: without its times)
//   record  = word:u64 (order:56 kind:4 flags:4), then by kind (trace_record_bytes):
//             free: argument:u64                                             16 bytes
//             malloc, calloc: result:u64 size:u64                            24 bytes
//             aligned kinds: result:u64 size:u64 argument:u64                32 bytes
//             realloc, reallocarray: result size argument old_order:u64      40 bytes
//                                    (versions 1, 2: without old_order, 32 bytes)
//
// The order across threads (version 3): each thread's records are in its order, its blocks
// in file order. An address's calls are in the order of their numbers on its slot (one
// counter per slot, trace_order_slot): `order` on the slot of the block the call handed out
// (result) or freed (a free's argument), `old_order` on the old block's slot for a realloc;
// 0 where there is no block. So a block handed out on one thread and freed on another, or an
// address freed on one and handed out again on another, is in order, and nothing else is
// ordered between threads. Versions 1 and 2 have one order for every call instead: `order`
// is the call's place in the process's one sequence.
//
// Checksums are CRC-32 (zlib's crc32): the header's covers every header byte before it; a
// block's covers its first 12 bytes and then its payload. A file that stops inside a block,
// or after whole blocks without an END block, is cut: its whole blocks are read, the rest
// is not. Anything else out of place (magic, version, a checksum, a count or length beyond
// its limit, a thread index, an order number without its block) is refused.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

inline constexpr char TRACE_MAGIC[8] = {'Z', 'A', 'L', 'O', 'T', 'R', 'C', '\n'};
// The version written. Still read: version 2 (one sequence across threads, no block times)
// and version 1 (besides, no process times in EXEC and END).
inline constexpr uint32_t TRACE_VERSION = 3;
inline constexpr uint32_t TRACE_OLDEST_VERSION = 1;

// The header before the command line, and its checksum after it.
inline constexpr uint32_t TRACE_HEADER_FIXED_BYTES = 60;
inline constexpr uint32_t TRACE_HEADER_CHECKSUM_BYTES = 4;
// The recorder keeps at most this much of /proc/self/cmdline; a reader refuses more.
inline constexpr uint32_t TRACE_MAX_COMMAND_BYTES = 65536;

// How the process whose calls a trace holds came to run the image it records.
enum TraceOrigin : uint32_t {
    TRACE_ORIGIN_EXEC = 0,   // the image started (the first process, or after an exec)
    TRACE_ORIGIN_FORK = 1,   // a child by fork, going on in its parent's image
    TRACE_ORIGIN_CLONE = 2,  // a child that skipped the fork handlers (_Fork, clone)
    TRACE_ORIGIN_COUNT
};

enum TraceBlockType : uint32_t {
    TRACE_BLOCK_RECORDS = 1,  // one thread's records, as they are
    TRACE_BLOCK_ZSTD = 2,     // one thread's records, compressed as one zstd frame
    TRACE_BLOCK_EXEC = 3,     // the process called exec here; records may follow if it failed
    TRACE_BLOCK_END = 4,      // the last block of a complete or finalized trace
};

inline constexpr uint32_t TRACE_BLOCK_HEADER_BYTES = 16;
inline constexpr uint32_t TRACE_RECORD_BYTES = 40;  // the longest record, of any version
// A records block's prefix: thread and tid, then (version 3) its first and last record's time.
inline constexpr uint32_t trace_records_prefix_bytes(uint32_t version) {
    return version < 3 ? 8 : 24;
}
inline constexpr uint32_t TRACE_RECORDS_PREFIX_BYTES = trace_records_prefix_bytes(TRACE_VERSION);
inline constexpr uint32_t TRACE_MAX_BLOCK_RECORDS = 65536;
inline constexpr uint32_t TRACE_MAX_PATH_BYTES = 4096;  // an EXEC block's path
// The longest records payload in a trace of `version`.
inline constexpr uint32_t trace_max_block_payload(uint32_t version) {
    return trace_records_prefix_bytes(version) +
           TRACE_MAX_BLOCK_RECORDS * (version < 3 ? 32 : TRACE_RECORD_BYTES);
}
inline constexpr uint32_t TRACE_MAX_BLOCK_PAYLOAD = trace_max_block_payload(TRACE_VERSION);
// Thread indices per trace: the recorder gives the threads past the last one its index.
inline constexpr uint32_t TRACE_MAX_THREADS = 1u << 20;
inline constexpr uint64_t TRACE_SEQUENCE_MASK = (uint64_t{1} << 56) - 1;

// The slots of the order across threads (version 3): an address's calls are numbered on its
// slot, 1, 2, 3, ... Within a MiB of addresses the slots follow the addresses, 16 bytes each
// (so that a thread's nearby blocks take nearby counters), and each MiB starts at an offset
// of its own (so that the same places in two threads' own areas, often laid out alike, do
// not share counters).
inline constexpr uint32_t TRACE_ORDER_SLOTS = 1u << 17;
inline constexpr uint32_t trace_order_slot(uint64_t address) {
    uint64_t offset = ((address >> 20) * 0x9E3779B97F4A7C15u) >> 47;
    return static_cast<uint32_t>(((address >> 4) + offset) & (TRACE_ORDER_SLOTS - 1));
}

// The calls a trace records. What a record's size and argument hold for each:
//   kind            size                       argument       result
//   MALLOC          bytes asked                0              the block, or 0
//   CALLOC          count x size (see OVERFLOW) 0             the block, or 0
//   REALLOC         bytes asked                the old block  the block, or 0
//   REALLOCARRAY    count x size (OVERFLOW)    the old block  the block, or 0
//   FREE            0                          the block      0
//   POSIX_MEMALIGN  bytes asked                alignment      the block stored, or 0 on failure
//   ALIGNED_ALLOC   bytes asked                alignment      the block, or 0
//   MEMALIGN        bytes asked                alignment      the block, or 0
//   VALLOC          bytes asked                page size      the block, or 0
//   PVALLOC         bytes asked                page size      the block, or 0
enum TraceKind : uint8_t {
    TRACE_MALLOC = 1,
    TRACE_CALLOC,
    TRACE_REALLOC,
    TRACE_REALLOCARRAY,
    TRACE_FREE,
    TRACE_POSIX_MEMALIGN,
    TRACE_ALIGNED_ALLOC,
    TRACE_MEMALIGN,
    TRACE_VALLOC,
    TRACE_PVALLOC,
    TRACE_KIND_END  // one past the last kind
};
inline constexpr int TRACE_KIND_COUNT = TRACE_KIND_END - 1;

// Record flags, in bits 4-7 of the top byte.
inline constexpr uint8_t TRACE_FLAG_OVERFLOW = 1;  // count x size overflowed: size is 2^64 - 1

// The callers' names of the kinds, indexed by kind (0 is no kind).
inline constexpr const char* TRACE_KIND_NAMES[TRACE_KIND_END] = {
    "",       "malloc",         "calloc",        "realloc",  "reallocarray",
    "free",   "posix_memalign", "aligned_alloc", "memalign", "valloc",
    "pvalloc"};

// How a process's recording ended, in its END block.
enum TraceEnding : uint32_t {
    TRACE_ENDED_EXIT = 1,       // exit() or a return from main
    TRACE_ENDED_IMMEDIATE = 2,  // _exit() or _Exit()
    TRACE_ENDED_CUT = 3,   // finalized from a trace that stopped short (the process was killed)
    TRACE_ENDED_EXEC = 4,  // finalized from a trace whose image was replaced by exec
    TRACE_ENDED_COUNT
};

// Why calls were lost: forwarded to the heap, their records not written.
enum TraceLoss : uint32_t {
    TRACE_LOST_NONE = 0,
    TRACE_LOST_FILE_SIZE = 1,   // the process's file size limit (RLIMIT_FSIZE) left no room
    TRACE_LOST_WRITE = 2,       // a write failed (a full disk, say)
    TRACE_LOST_DESCRIPTOR = 3,  // no descriptor could be had to write with
    TRACE_LOST_MEMORY = 4,      // no memory for a thread's buffer
    TRACE_LOST_COUNT
};

// What each loss means, for people, indexed by TraceLoss.
inline constexpr const char* TRACE_LOST_TEXTS[TRACE_LOST_COUNT] = {
    "",
    "the process's file size limit (RLIMIT_FSIZE) left the trace no room",
    "a write of the trace failed",
    "the process had no descriptor left to write its trace with",
    "there was no memory for a thread's buffer",
};

// The recorded image's times, from its recording's start (the library's first call, before
// main) to its end (after every other library's destructors) or its exec. wall_ns 0: not
// known (a trace cut short, or one of version 1); the CPU times are then 0 too.
struct TraceTimes {
    uint64_t wall_ns;    // CLOCK_MONOTONIC
    uint64_t user_ns;    // user CPU time of every thread of the image (getrusage RUSAGE_SELF)
    uint64_t system_ns;  // system CPU time, likewise
};
inline constexpr uint32_t TRACE_TIMES_BYTES = 24;

// An END block's payload: what the reader checks the blocks before it against.
struct TraceEnd {
    uint64_t records;        // records in the trace's record blocks
    uint64_t record_blocks;  // RECORDS and ZSTD blocks
    uint64_t missed_calls;   // calls forwarded without a record: made while the recorder was
                             // busy on the same thread (a signal handler's), or lost (`lost`)
    uint64_t cut_offset;     // for TRACE_ENDED_CUT: where the recorded file stopped
    uint32_t threads;        // thread indices used
    uint32_t ending;         // TraceEnding
    int32_t exit_code;       // the code given to _exit, or -1
    uint32_t lost;           // TraceLoss: why the first calls were lost, if any were
    TraceTimes times;        // version 2 on
};

// An END block's payload length in a trace of `version`.
inline constexpr uint32_t trace_end_bytes(uint32_t version) {
    return version == 1 ? 48 : 48 + TRACE_TIMES_BYTES;
}
inline constexpr uint32_t TRACE_END_BYTES = trace_end_bytes(TRACE_VERSION);

// Where an EXEC block's path starts in its payload, in a trace of `version`: after the times.
inline constexpr uint32_t trace_exec_path_offset(uint32_t version) {
    return version == 1 ? 0 : TRACE_TIMES_BYTES;
}
inline constexpr uint32_t TRACE_MAX_EXEC_BYTES =
    trace_exec_path_offset(TRACE_VERSION) + TRACE_MAX_PATH_BYTES;

// A record as the recorder writes it, decoded.
struct TraceRecord {
    uint64_t sequence;  // version 3: the call's number on its block's slot (0: no block);
                        // versions 1, 2: its place in the process's one order across threads
    uint64_t result;
    uint64_t size;
    uint64_t argument;
    uint8_t kind;               // TraceKind
    uint8_t flags;              // TRACE_FLAG_*
    uint64_t old_sequence = 0;  // version 3, realloc and reallocarray: the number on the old
                                // block's slot (0 for no old block)
};

// Little-endian integers at any address; on a little-endian machine one move each (the
// recorder writes a record per heap call).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr bool TRACE_NATIVE_ORDER = true;
#else
inline constexpr bool TRACE_NATIVE_ORDER = false;
#endif

inline void trace_put_u32(unsigned char* at, uint32_t value) {
    if (TRACE_NATIVE_ORDER) {
        memcpy(at, &value, 4);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

inline void trace_put_u64(unsigned char* at, uint64_t value) {
    if (TRACE_NATIVE_ORDER) {
        memcpy(at, &value, 8);
        return;
    }
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

inline uint32_t trace_get_u32(const unsigned char* at) {
    uint32_t value = 0;
    if (TRACE_NATIVE_ORDER) {
        memcpy(&value, at, 4);
        return value;
    }
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

inline uint64_t trace_get_u64(const unsigned char* at) {
    uint64_t value = 0;
    if (TRACE_NATIVE_ORDER) {
        memcpy(&value, at, 8);
        return value;
    }
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

// CRC-32 of `bytes`, going on from `crc` (0 to start).
inline uint32_t trace_checksum(uint32_t crc, const void* bytes, size_t length) {
    const auto* at = static_cast<const Bytef*>(bytes);
    while (length > 0) {
        auto step = static_cast<uInt>(length > (1u << 30) ? (1u << 30) : length);
        crc = static_cast<uint32_t>(crc32(crc, at, step));
        at += step;
        length -= step;
    }
    return crc;
}

// The bytes a record of `kind` takes in a trace of `version`: only the fields its kind uses
// are stored (a free has no result or size, a malloc or calloc no argument, only a realloc
// an old block's number). 0 for no kind.
inline constexpr uint32_t trace_record_bytes(uint8_t kind, uint32_t version = TRACE_VERSION) {
    return kind == TRACE_FREE                                                      ? 16
           : kind == TRACE_MALLOC || kind == TRACE_CALLOC                          ? 24
           : (kind == TRACE_REALLOC || kind == TRACE_REALLOCARRAY) && version >= 3 ? 40
           : kind >= 1 && kind < TRACE_KIND_END                                    ? 32
                                                                                   : 0;
}

// Writes `record` at `at`, which has room for TRACE_RECORD_BYTES, as a trace of `version`
// holds it; returns the bytes written. The fields its kind does not use are not written.
inline uint32_t trace_encode_record(unsigned char* at, const TraceRecord& record,
                                    uint32_t version = TRACE_VERSION) {
    uint64_t word = (record.sequence & TRACE_SEQUENCE_MASK) |
                    uint64_t{static_cast<uint8_t>(record.kind | record.flags << 4)} << 56;
    trace_put_u64(at, word);
    if (record.kind == TRACE_FREE) {
        trace_put_u64(at + 8, record.argument);
        return 16;
    }
    trace_put_u64(at + 8, record.result);
    trace_put_u64(at + 16, record.size);
    if (record.kind == TRACE_MALLOC || record.kind == TRACE_CALLOC) {
        return 24;
    }
    trace_put_u64(at + 24, record.argument);
    uint32_t bytes = trace_record_bytes(record.kind, version);
    if (bytes == 40) {
        trace_put_u64(at + 32, record.old_sequence);
    }
    return bytes == 0 ? 32 : bytes;  // an unknown kind, for tests of the reader
}

// Reads the record at `at`, of which `available` bytes are there, in a trace of `version`.
// Returns the bytes it takes, or 0 when its kind is unknown, a flag unknown, or it runs past
// `available`.
inline uint32_t trace_decode_record(const unsigned char* at, size_t available, TraceRecord& record,
                                    uint32_t version = TRACE_VERSION) {
    if (available < 8) {
        return 0;
    }
    uint64_t word = trace_get_u64(at);
    record = TraceRecord{};
    record.sequence = word & TRACE_SEQUENCE_MASK;
    record.kind = static_cast<uint8_t>((word >> 56) & 0xF);
    record.flags = static_cast<uint8_t>(word >> 60);
    uint32_t bytes = trace_record_bytes(record.kind, version);
    if (bytes == 0 || bytes > available || (record.flags & ~TRACE_FLAG_OVERFLOW) != 0) {
        return 0;
    }
    if (record.kind == TRACE_FREE) {
        record.argument = trace_get_u64(at + 8);
        return bytes;
    }
    record.result = trace_get_u64(at + 8);
    record.size = trace_get_u64(at + 16);
    if (bytes >= 32) {
        record.argument = trace_get_u64(at + 24);
    }
    if (bytes == 40) {
        record.old_sequence = trace_get_u64(at + 32);
    }
    return bytes;
}

// A records block's prefix, version 3 (versions 1 and 2: thread and tid alone).
struct TraceBlockPrefix {
    uint32_t thread;    // index of the thread in this trace
    uint32_t tid;       // the kernel's id of that thread
    uint64_t first_ns;  // CLOCK_MONOTONIC when the block's first record was made, or before
    uint64_t last_ns;   // when one of its last 64 records was made, after first_ns
};

inline void trace_encode_prefix(unsigned char* at, const TraceBlockPrefix& p,
                                uint32_t version = TRACE_VERSION) {
    trace_put_u32(at, p.thread);
    trace_put_u32(at + 4, p.tid);
    if (version >= 3) {
        trace_put_u64(at + 8, p.first_ns);
        trace_put_u64(at + 16, p.last_ns);
    }
}

inline TraceBlockPrefix trace_decode_prefix(const unsigned char* at,
                                            uint32_t version = TRACE_VERSION) {
    TraceBlockPrefix p{trace_get_u32(at), trace_get_u32(at + 4), 0, 0};
    if (version >= 3) {
        p.first_ns = trace_get_u64(at + 8);
        p.last_ns = trace_get_u64(at + 16);
    }
    return p;
}

// Fills a block header for `payload`, checksum included.
inline void trace_encode_block_header(unsigned char* at, uint32_t type, uint32_t count,
                                      const void* payload, uint32_t payload_bytes) {
    trace_put_u32(at, type);
    trace_put_u32(at + 4, payload_bytes);
    trace_put_u32(at + 8, count);
    uint32_t crc = trace_checksum(0, at, 12);
    trace_put_u32(at + 12, trace_checksum(crc, payload, payload_bytes));
}

inline void trace_encode_times(unsigned char* at, const TraceTimes& times) {
    trace_put_u64(at, times.wall_ns);
    trace_put_u64(at + 8, times.user_ns);
    trace_put_u64(at + 16, times.system_ns);
}

inline TraceTimes trace_decode_times(const unsigned char* at) {
    return {trace_get_u64(at), trace_get_u64(at + 8), trace_get_u64(at + 16)};
}

// Writes `end` as a trace of `version` holds it: trace_end_bytes(version) bytes.
inline void trace_encode_end(unsigned char* at, const TraceEnd& end,
                             uint32_t version = TRACE_VERSION) {
    trace_put_u64(at, end.records);
    trace_put_u64(at + 8, end.record_blocks);
    trace_put_u64(at + 16, end.missed_calls);
    trace_put_u64(at + 24, end.cut_offset);
    trace_put_u32(at + 32, end.threads);
    trace_put_u32(at + 36, end.ending);
    trace_put_u32(at + 40, static_cast<uint32_t>(end.exit_code));
    trace_put_u32(at + 44, end.lost);
    if (version != 1) {
        trace_encode_times(at + 48, end.times);
    }
}

// Reads an END payload of a trace of `version`; a version 1 one has no times (all 0).
inline TraceEnd trace_decode_end(const unsigned char* at, uint32_t version = TRACE_VERSION) {
    TraceEnd end{};
    end.records = trace_get_u64(at);
    end.record_blocks = trace_get_u64(at + 8);
    end.missed_calls = trace_get_u64(at + 16);
    end.cut_offset = trace_get_u64(at + 24);
    end.threads = trace_get_u32(at + 32);
    end.ending = trace_get_u32(at + 36);
    end.exit_code = static_cast<int32_t>(trace_get_u32(at + 40));
    end.lost = trace_get_u32(at + 44);
    if (version != 1) {
        end.times = trace_decode_times(at + 48);
    }
    return end;
}

// The header's fixed fields, decoded.
struct TraceHeaderFields {
    uint32_t version;
    uint32_t header_bytes;   // the whole header, command line and checksum included
    uint32_t pointer_bytes;  // 8 on a 64-bit system
    uint32_t pid;
    uint32_t parent_pid;
    uint32_t origin;              // TraceOrigin
    uint64_t start_realtime_ns;   // CLOCK_REALTIME when the recording started
    uint64_t start_monotonic_ns;  // CLOCK_MONOTONIC then: orders the traces of one run
    uint32_t command_bytes;
};

// Writes the fixed header fields (magic included) to `at`, TRACE_HEADER_FIXED_BYTES long;
// the command line follows, then trace_finish_header's checksum.
inline void trace_encode_header(unsigned char* at, const TraceHeaderFields& h) {
    memcpy(at, TRACE_MAGIC, sizeof TRACE_MAGIC);
    trace_put_u32(at + 8, h.version);
    trace_put_u32(at + 12, h.header_bytes);
    trace_put_u32(at + 16, h.pointer_bytes);
    trace_put_u32(at + 20, h.pid);
    trace_put_u32(at + 24, h.parent_pid);
    trace_put_u32(at + 28, h.origin);
    trace_put_u64(at + 32, h.start_realtime_ns);
    trace_put_u64(at + 40, h.start_monotonic_ns);
    trace_put_u32(at + 48, h.command_bytes);
    trace_put_u32(at + 52, 0);  // reserved
    trace_put_u32(at + 56, 0);  // reserved
}

inline TraceHeaderFields trace_decode_header(const unsigned char* at) {
    TraceHeaderFields h{};
    h.version = trace_get_u32(at + 8);
    h.header_bytes = trace_get_u32(at + 12);
    h.pointer_bytes = trace_get_u32(at + 16);
    h.pid = trace_get_u32(at + 20);
    h.parent_pid = trace_get_u32(at + 24);
    h.origin = trace_get_u32(at + 28);
    h.start_realtime_ns = trace_get_u64(at + 32);
    h.start_monotonic_ns = trace_get_u64(at + 40);
    h.command_bytes = trace_get_u32(at + 48);
    return h;
}

// The header's length for a command line of `command_bytes`.
inline constexpr uint32_t trace_header_bytes(uint32_t command_bytes) {
    return TRACE_HEADER_FIXED_BYTES + command_bytes + TRACE_HEADER_CHECKSUM_BYTES;
}

// Writes the header's checksum after its first `header_bytes - 4` bytes.
inline void trace_finish_header(unsigned char* header, uint32_t header_bytes) {
    uint32_t covered = header_bytes - TRACE_HEADER_CHECKSUM_BYTES;
    trace_put_u32(header + covered, trace_checksum(0, header, covered));
}
