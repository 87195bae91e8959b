// A trace prepared for replay: every heap call of one process image in one order across
// threads (each thread's in its order, the calls on each address in theirs, the threads
// interleaved by time where nothing else decides: docs/trace-format.md), with addresses
// turned into dense block ids. This is what a replayer (zalo_compare --trace) reads, front
// to back, on one thread.
//
// Memory: the calls, the exact-value side table and the thread table live in private
// anonymous mappings (sys/mapped.h), never in the heap, and so does every working table
// of the preparation (the address map, the merge). Preparing a trace in a process therefore
// leaves that process's heap as it found it, save a few short strings (the command line and
// a message). A prepared call is 16 bytes:
//
//   +----------+-----------+----------+------+-------+--------+
//   | block    | old_block | size     | kind | align | thread |
//   | u32      | u32       | u32      | u8   | u8    | u16    |
//   +----------+-----------+----------+------+-------+--------+
//
// How each recorded call becomes a prepared one (NO_BLOCK = 0xFFFFFFFF):
//   kind            block                        old_block                  RELEASES_OLD
//   malloc, calloc,
//   the aligned ones  a new id, or NO_BLOCK        NO_BLOCK                   no
//                     when the call returned null
//   realloc(p, n)     a new id, or NO_BLOCK        id of p                    set when the call
//   reallocarray      when it returned null        (NO_BLOCK for p = null:    ended p: it returned
//                                                  realloc(NULL, n) is a      a block, or it
//                                                  returned malloc)                    null for
//                                                  size 0
//   free(p)           NO_BLOCK                     id of p, NO_BLOCK for      set, except
//   free(NULL)
//                                                  free(NULL)
// So, as glibc does: realloc(p, 0) that returned null freed p (RELEASES_OLD, block NO_BLOCK);
// realloc(p, n > 0) that returned null failed and left p live (no RELEASES_OLD); a realloc
// that returned a block ended p and made a new id, even when the address stayed the same.
// A failed call keeps its kind and size with block NO_BLOCK: a replayer makes the same
// request and need not expect it to fail. free(NULL) and realloc(NULL, n) are kept as they
// were made.
//
// Ids are dense: 0, 1, 2, ... in the order the blocks were handed out, each id handed out
// once; block_ids says how many, so a replayer's id-to-pointer table has block_ids entries.
//
// Left out, and counted (left_out): a free, realloc or reallocarray of an address that the
// trace never handed out (memory from before the recorder started, or handed out in calls
// the recorder missed, or, in a fork child, by the parent). The result of a realloc left
// out is not known to the trace either, so its own later free is left out in turn.
// Left out as well, and counted apart: a free, realloc or reallocarray of a block the trace
// had released already (a double free, or a use after free, which the program's heap let
// pass); an address's release is remembered until the address is handed out again (or, when
// such memories outnumber the live blocks, the map is swept of them).
// An address handed out again while the trace still holds it live (a free the recorder
// missed, a realloc's hold on its old address let go, or, before version 3, two threads'
// calls a hair apart) gets a new id; the old id is never released in the replay (counted in
// reused_live).
//
// size: the bytes asked (calloc and reallocarray: count x size). align: log2 of the
// alignment asked (posix_memalign, aligned_alloc, memalign; the page size for valloc and
// pvalloc), 0 for the others. When the size does not fit in 32 bits, or an alignment is not
// a power of two (the call was refused, or the C library rounded it), the call has
// EXACT set and its true size and alignment are the next entry of `exact`, in call order.
// thread: the recorded thread's index (0 is the first thread that called); indices above
// 65535 read 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/mapped.h"
#include "trace/format.h"

inline constexpr uint32_t NO_BLOCK = 0xFFFFFFFF;

// ReplayCall.kind: the TraceKind in the low 4 bits, these flags above.
inline constexpr uint8_t REPLAY_RELEASES_OLD = 0x10;  // the call ended old_block
inline constexpr uint8_t REPLAY_EXACT = 0x20;         // size and alignment are in `exact`
inline constexpr uint8_t REPLAY_OVERFLOW = 0x40;  // count x size overflowed (calloc, reallocarray)
inline constexpr uint8_t REPLAY_KIND_MASK = 0x0F;

struct ReplayCall {
    uint32_t block;      // id of the block the call returned, or NO_BLOCK
    uint32_t old_block;  // id of the block freed or resized, or NO_BLOCK
    uint32_t size;       // bytes asked; see REPLAY_EXACT
    uint8_t kind;        // TraceKind | REPLAY_* flags
    uint8_t align_log2;  // log2 of the alignment asked, 0 if none
    uint16_t thread;     // recorded thread index, at most 65535
};
static_assert(sizeof(ReplayCall) == 16, "the replayer reads 16 bytes per call");

inline TraceKind replay_kind(const ReplayCall& call) {
    return static_cast<TraceKind>(call.kind & REPLAY_KIND_MASK);
}

// The true size and alignment of a call marked REPLAY_EXACT.
struct ReplayExact {
    uint64_t size;       // 2^64 - 1 when count x size overflowed
    uint64_t alignment;  // as asked
};

// One recorded thread.
struct ReplayThread {
    uint32_t tid;                // the kernel's thread id, from the thread's last block
    uint64_t calls;              // calls of the prepared trace made on it
    uint64_t freed_of_others;    // its frees of blocks another thread got
    uint64_t resized_of_others;  // its reallocs of blocks another thread got
    uint64_t first_ns;  // CLOCK_MONOTONIC at its first record, and at its last block's writing
    uint64_t last_ns;   // (0 before version 3)
};

// A wait of a replay on threads: before the call at `call`, the call at `after` (on another
// thread) has been made. In call order; a call has at most three.
enum ReplayWaitReason : uint32_t {
    REPLAY_WAIT_START = 0,   // the thread's first call, after the call before it
    REPLAY_WAIT_HANDED = 1,  // a free or realloc of a block another thread handed out
    REPLAY_WAIT_REUSED = 2,  // a block handed out where another thread released one
    REPLAY_WAIT_REASONS
};
struct ReplayWait {
    uint32_t call;
    uint32_t after;
    uint32_t reason;  // ReplayWaitReason
};

// Why calls were left out.
struct ReplayLeftOut {
    uint64_t free_unknown;      // free of an address the trace never handed out
    uint64_t realloc_unknown;   // realloc or reallocarray of such an address
    uint64_t free_released;     // free of a block the trace had released already: a double free
    uint64_t realloc_released;  // realloc or reallocarray of such a block
};

// The most bytes the live blocks asked for at once, over the replay, and where: the
// index of the first call after which they were live, and how many blocks they were.
// Sizes are those asked (calloc: count x size), not what a heap rounds them to. A trace
// with no block has peak_bytes 0 at call 0.
struct LivePeak {
    uint64_t peak_bytes = 0;
    uint64_t at_call = 0;
    uint64_t blocks = 0;
};

// How long the blocks lived, in calls from the one that handed a block out to the one that
// released it, by power of two: bins[0] for 0, bins[k] for 2^(k-1) to 2^k - 1.
struct ReplayLifetimes {
    uint64_t bins[65] = {};
    uint64_t released = 0;  // blocks released in the replay; the others are live at its end
};

struct PreparedTrace {
    TraceHeaderFields header{};
    std::string command;  // the command line, arguments separated by NUL
    MappedArray<ReplayCall> calls;
    MappedArray<ReplayExact> exact;
    MappedArray<ReplayThread> threads;
    // The waits a replay on threads makes, fewest that keep each block's calls and each
    // thread's start in order (a thread waits again for another only past where it waited
    // before, among the first 256 threads); empty for a trace of one thread.
    MappedArray<ReplayWait> waits;
    uint32_t block_ids = 0;  // distinct ids in `calls`
    ReplayLeftOut left_out{};
    uint64_t reused_live = 0;  // addresses handed out again while live: a new id each time
    // Calls the recorder numbered on their address's order slot but whose records were never
    // written (the process ended as they were made): their numbers were skipped to go on.
    uint64_t order_gaps = 0;
    uint64_t missed_calls = 0;  // calls the recorder saw but could not record (its END block)
    uint32_t lost = 0;          // TraceLoss: why some of them were lost, if any were
    // Cut: the process did not finish its recording (killed, say); the calls are those of
    // the whole blocks before `cut_block` (file offset `cut_offset`), in order.
    bool cut = false;
    uint64_t cut_block = 0;
    uint64_t cut_offset = 0;
    uint32_t ending = 0;     // TraceEnding: how the process's recording ended (0 if cut short)
    int32_t exit_code = -1;  // the code given to _exit, or -1
    std::string exec_path;   // what the image exec'd at its end, if it did
    // The recorded image's wall and CPU time, from its recording's start to its end or exec
    // (trace/reader.h's trace_times): none for a trace cut short, or one of version 1.
    std::optional<TraceTimes> times;
    bool compressed = false;  // the file had zstd blocks
    uint64_t file_bytes = 0;
    LivePeak live_peak;         // found as the calls are prepared
    ReplayLifetimes lifetimes;  // likewise
};

// Reads and checks the trace at `path` (trace/reader.h) and prepares it. False with `error`
// naming the file and the offset when the trace is refused; `out` is then empty. Refused
// besides what the reader refuses: calls that cannot be ordered (version 3: a number that
// comes after its slot has passed it, by a cycle of waits or a number used twice; before:
// two records with the same sequence number), more than
// 2^32 - 1 block ids, and a trace whose preparation needs more memory than this process may
// still take (trace_memory_available), before any call is gathered: some 16 bytes a call, the
// exact sizes, the blocks of the threads whose calls interleave, read at once, and the
// address map, checked as it grows. Such refusals start "not enough memory".
//
// How: the file is read twice, never whole into memory. Once to check it and to note where
// each block's records lie, and again to merge the blocks' records: each thread's blocks in
// turn, the threads by their numbers and times (before version 3, the blocks by sequence
// number); a block is expanded only while its records are merged.
bool trace_prepare(const std::string& path, PreparedTrace& out, std::string& error);
// The same within `memory_budget` bytes, whatever this process may take.
bool trace_prepare(const std::string& path, PreparedTrace& out, std::string& error,
                   uint64_t memory_budget);
// The same for a trace in memory (the fuzz target's entry), within the memory this process
// may take.
bool trace_prepare_bytes(const unsigned char* data, size_t size, PreparedTrace& out,
                         std::string& error);
bool trace_prepare_bytes(const unsigned char* data, size_t size, PreparedTrace& out,
                         std::string& error, uint64_t memory_budget);

// The same for a trace read from `bytes`.
class TraceBytes;
bool trace_prepare_read(TraceBytes& bytes, PreparedTrace& out, std::string& error,
                        uint64_t memory_budget);

// The text a refusal for want of memory starts with.
inline constexpr const char* TRACE_NO_MEMORY = "not enough memory";

// The true size asked by each call, in order, with `exact` followed along: call
// `size_of(call)` for every call, front to back.
class ReplaySizes {
  public:
    explicit ReplaySizes(const PreparedTrace& trace) : trace_(trace) {}
    ReplayExact operator()(const ReplayCall& call);

  private:
    const PreparedTrace& trace_;
    size_t next_exact_ = 0;
};

// The most threads whose calls' spans (from their first call to their last, in the
// prepared order) overlap: the threads that ran at once, as far as the calls tell.
uint32_t trace_threads_at_once(const PreparedTrace& trace);

// The trace's live peak (PreparedTrace::live_peak, found as it was prepared).
LivePeak trace_live_peak(const PreparedTrace& trace);

// Calls of each kind (indexed by TraceKind; 0 unused), failed ones included.
struct KindCounts {
    uint64_t calls[TRACE_KIND_END] = {};
    // returned null: every such call but free and a realloc to 0 that freed its block
    uint64_t failed[TRACE_KIND_END] = {};
};
KindCounts trace_kind_counts(const PreparedTrace& trace);
