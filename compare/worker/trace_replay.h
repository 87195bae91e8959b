// Replaying a prepared trace (trace/replay.h) against one heap, on this thread, in the
// trace's one order: the timed loop of zalo_compare --trace, and the hooks through which the
// other passes time single calls, page the memory asked for and sample it.
//
// Use, in the worker whose heap is measured:
//
//   TraceReplay replay;
//   replay.open(trace, HeapKind::POOL);              // tables mapped and touched here
//   TimingHooks hooks;
//   for each round: time { replay.round(hooks, counts); }  replay.end_round(hooks);
//
// A round walks every call front to back and makes it on the heap; end_round (untimed) frees
// what is still live in ascending id order, so the next round starts on a warm heap that
// holds nothing. A trace recorded on several threads is replayed on this one thread, in the
// trace's one order, unless open() is asked to replay it on threads: then the timing pass's
// rounds make each recorded thread's calls on a thread of its own (worker/replay_threads.h),
// for the heaps that take calls from any thread (C_LIBRARY, FLOOR; the pool, which is not
// thread-safe, replays on this one), and the other passes' rounds on this one.
//
// Memory. What the replay itself uses never comes from the heap being measured: the trace's
// arrays are trace_prepare's mappings, and everything else is mapped and touched in the
// open() calls, before the first round:
//
//   trace.calls     16 B a call    read front to back, once per round
//   trace.exact     16 B each      the calls marked REPLAY_EXACT, read in order
//   id table        8 B a block id table[id]: what the heap handed out for id while the
//                                  replay holds it (the pool's base for an aligned request),
//                                  else null; every entry null between rounds
//   LatencyHooks    58 KiB a kind  a Histogram per TraceKind (worker/latency_recorder.h)
//   PagingHooks     16 B a block id, 32 B a sample, 8 B a round (worker/sampler.h)
//
// A round's work per call, beside the heap call: 16 bytes of the trace (32 for an exact one),
// table[old_block] loaded for a free or realloc and nulled, table[block] stored.
//
// What each heap makes of each kind (n: the size asked, count x size for calloc and
// reallocarray; A: the alignment asked; p: table[old_block]; [name]: a ReplayCounts counter):
//
//   kind            C_LIBRARY                  POOL
//   malloc          malloc(n)                  pool_alloc(n)
//   calloc          calloc(1, n)               pool_alloc(n), n bytes zeroed [calloc_zeroed]
//   realloc         realloc(p, n)              pool_realloc(p, n); pool_free(p) for a realloc
//                                              that the trace's heap made a free [realloc_to_free]
//   reallocarray    reallocarray(p, 1, n)      as realloc
//   free            free(p)                    pool_free(p)
//   posix_memalign  posix_memalign(&q, A, n)   A <= 16: pool_alloc(n); else pool_alloc(n + A -
//                                              16), the address aligned inside [aligned_inside]
//   aligned_alloc   aligned_alloc(A, n)        as posix_memalign
//   memalign        memalign(A, n)             as posix_memalign
//   valloc          valloc(n)                  as posix_memalign, A the recorded page size
//   pvalloc         pvalloc(n)                 as valloc, n rounded up to whole pages
//
// - C_LIBRARY is whichever heap LD_PRELOAD put behind those names. Where free is not glibc's,
//   a function that the heap does not define would be glibc's own, which serves from glibc's
//   heap a block that the preloaded free cannot take: valloc and pvalloc are then made
//   through the heap's memalign, as glibc defines them (memalign(A, n), memalign(A, n
//   rounded up to A)) [substituted]; any other such function the trace calls makes open()
//   refuse the heap. glibc's reallocarray is taken as it is: it calls realloc by its name.
// - calloc and reallocarray whose count x size overflowed are made as calloc(2, 2^63) and
//   reallocarray(p, 2, 2^63): a product that overflows again.
// - POOL: realloc only grows (a smaller size keeps the block). A request that no class holds
//   (above MAX_TOTAL - 16 after the adaptation, replay_pool_request) is a null result
//   [no_class], without calling the pool. An alignment that is not a power of two is rounded
//   up to one, as glibc's memalign does. An aligned block's base is what table[] keeps, and
//   what pool_free and pool_realloc get; a realloc gives no alignment, as in the C library.
// - FLOOR makes no heap call: the same walk and the same table stores, with a made-up non-null
//   pointer per block (16 x (id + 1)), so its cost is the replay's own.
//
// Exactness, every heap (for the floor it never applies):
// - A call that returned null in the trace is made again, the same request. If it now hands
//   out a block, that block is freed at once [succeeded_where_trace_failed]; a realloc that
//   failed in the trace and left p live there ends p here, so its new block takes p's place
//   under p's id (counted the same).
// - A call that handed out a block in the trace and gets null here is a refusal [refused]: the
//   round's figures are void. A realloc refused leaves p live under its old id, freed by
//   end_round.
// - realloc(p, 0) answered with null frees p (glibc's rule); when the trace's heap had handed
//   out a block for it, that id holds null here [realloc_zero_null].
// - A free or realloc of an id that holds null here (an earlier call was refused or freed it)
//   is not made [skipped, by kind]: realloc(NULL, n) would be a malloc.
// - free(NULL) is made, as the program made it.
//
// What is counted (ReplayCounts, per round; TraceReplay::total() over the rounds): the calls
// made per kind (the trace's calls less the skipped ones), and each of the [counters] above.
// Not made on the heap and not in `calls`: the frees of end_round and of a result freed at
// once.
//
// Hooks. The round loop is a template over a Hooks type (ReplayHooks: inline no-ops), which
// can (a) wrap each heap call, call(kind, heap_call) returning heap_call(), and (b) see every
// trace call after it, skipped ones included: after(heap, step) with a ReplayStep. At the end
// of each round end_round calls round_ended with what was live. TimingHooks adds nothing: with
// GCC 12 -O3 the loop with it compiles to the loop with the hook calls deleted (for the C
// library the same instructions but one register, for the pool the same work with registers
// spilled otherwise) and takes the same time. LatencyHooks times each heap call; PagingHooks
// writes the pages asked for and samples the memory.
#pragma once

#include <malloc.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "alloc/pool.h"
#include "clock/cycle_counter.h"
#include "compare/model/contenders.h"
#include "compare/model/trace_rules.h"
#include "compare/stats/histogram.h"
#include "compare/system/resources.h"
#include "compare/worker/latency_recorder.h"
#include "compare/worker/replay_threads.h"
#include "compare/worker/sampler.h"
#include "sys/mapped.h"
#include "trace/replay.h"

// What one or more rounds did.
struct ReplayCounts {
    uint64_t calls[TRACE_KIND_END] = {};    // trace calls made on the heap, per kind (0 unused)
    uint64_t skipped[TRACE_KIND_END] = {};  // free or realloc of an id that holds null here
    uint64_t refused = 0;             // handed out a block in the trace, null here: figures void
    uint64_t failed_as_recorded = 0;  // null in the trace and here
    uint64_t succeeded_where_trace_failed = 0;  // null in the trace, a block here
    uint64_t realloc_zero_null = 0;  // realloc(p, 0): a block in the trace, freed and null here
    uint64_t no_class = 0;         // POOL: requests no class holds (refused or failed as recorded)
    uint64_t calloc_zeroed = 0;    // POOL: callocs served as pool_alloc and memset
    uint64_t aligned_inside = 0;   // POOL: alignments above 16 served by asking more
    uint64_t realloc_to_free = 0;  // POOL: reallocs the trace's heap made frees, as pool_free
    uint64_t substituted = 0;      // C_LIBRARY: valloc or pvalloc through the heap's memalign

    // Every heap call counted in `calls`.
    uint64_t all_calls() const;
};

// Adds `from`'s counts to `into`.
void replay_counts_add(ReplayCounts& into, const ReplayCounts& from);

// Whether figures measured with these counts are void: some call was refused.
inline bool replay_figures_void(const ReplayCounts& counts) {
    return counts.refused != 0;
}

// What was live at the end of a round, taken before end_round freed it.
struct ReplayRoundEnd {
    uint64_t blocks = 0;           // ids holding a block
    uint64_t requested_bytes = 0;  // the bytes their calls asked
    // What the heap lets them use: malloc_usable_size for the C library, capacity - 16 for the
    // pool, less what an aligned block leaves before its aligned address; 0 for the floor.
    uint64_t usable_bytes = 0;
    bool usable_known = false;  // false for the floor, and a heap without malloc_usable_size
    // A C library heap's blocks that miss the alignment they are owed (worker/alignment.h),
    // and the first of them: its address, the size and the alignment its call asked.
    uint64_t misaligned = 0;
    const void* misaligned_block = nullptr;
    uint64_t misaligned_size = 0;
    uint64_t misaligned_asked = 0;
};

// A block as a heap call gave it.
struct ReplayBlock {
    void* result = nullptr;  // what the program would use: null for none
    void* base = nullptr;    // what the heap takes back; differs only for the pool's aligned ones
};

// What a hook sees after each trace call.
struct ReplayStep {
    size_t index = 0;  // the call's place in the trace
    TraceKind kind = TRACE_MALLOC;
    uint32_t released = NO_BLOCK;  // the id whose block this call ended here
    uint32_t stored = NO_BLOCK;    // the id the call's block is kept under here
    ReplayBlock block;             // the call's block, null if none (or freed at once)
    uint64_t size = 0;             // the bytes asked (calloc, reallocarray: count x size)
    bool skipped = false;          // not made: its id held null
};

// The heaps, as the round loop calls them. Each returns the block handed out, null for none.

class ReplayCLibraryHeap {
  public:
    static constexpr bool HAS_MEMORY = true;
    // Finds which object defines each function the trace's kinds call, against free's:
    // valloc and pvalloc go through memalign when the heap has none of its own, and any other
    // function that would be glibc's is refused, with a failure naming it.
    Result<void> open(const KindCounts& used);

    ReplayBlock malloc(uint64_t size) const { return same(std::malloc(size)); }
    ReplayBlock calloc(uint64_t size, bool overflow) const {
        return same(overflow ? std::calloc(2, size / 2 + 1) : std::calloc(1, size));
    }
    ReplayBlock realloc(TraceKind kind, void* p, uint64_t size, bool overflow,
                        const ReplayCall&) const {
        if (kind == TRACE_REALLOCARRAY) {
            return same(overflow ? ::reallocarray(p, 2, size / 2 + 1) : ::reallocarray(p, 1, size));
        }
        return same(std::realloc(p, size));
    }
    void free(void* p) const { std::free(p); }
    ReplayBlock aligned(TraceKind kind, uint64_t size, uint64_t alignment) const {
        switch (kind) {
            case TRACE_POSIX_MEMALIGN: {
                void* q = nullptr;
                return same(::posix_memalign(&q, alignment, size) == 0 ? q : nullptr);
            }
            case TRACE_ALIGNED_ALLOC:
                return same(std::aligned_alloc(alignment, size));
            case TRACE_MEMALIGN:
                return same(::memalign(alignment, size));
            case TRACE_VALLOC:
                if (valloc_by_memalign_) [[unlikely]] {
                    ++counts->substituted;
                    return same(::memalign(alignment, size));
                }
                return same(::valloc(size));
            default:  // TRACE_PVALLOC
                if (pvalloc_by_memalign_) [[unlikely]] {
                    ++counts->substituted;
                    if (alignment == 0 || size > UINT64_MAX - (alignment - 1)) {
                        return {};
                    }
                    return same(
                        ::memalign(alignment, (size + alignment - 1) / alignment * alignment));
                }
                return same(::pvalloc(size));
        }
    }
    uint64_t usable_bytes(const ReplayBlock& block) const {
        return usable_known_ ? malloc_usable_size(block.base) : 0;
    }
    bool usable_known() const { return usable_known_; }

    ReplayCounts* counts = nullptr;  // the round's, for [substituted]

  private:
    static ReplayBlock same(void* p) { return {p, p}; }
    bool valloc_by_memalign_ = false;
    bool pvalloc_by_memalign_ = false;
    bool usable_known_ = false;
};

class ReplayPoolHeap {
  public:
    static constexpr bool HAS_MEMORY = true;

    ReplayBlock malloc(uint64_t size) {
        if (size > MAX_TOTAL - HEADER_SIZE) [[unlikely]] {
            ++counts->no_class;
            return {};
        }
        void* p = pool_alloc(static_cast<uint32_t>(size));
        return {p, p};
    }
    ReplayBlock calloc(uint64_t size, bool /*overflow: size is then 2^64 - 1*/) {
        ReplayBlock b = malloc(size);
        if (b.base != nullptr) {
            std::memset(b.base, 0, size);
            ++counts->calloc_zeroed;
        }
        return b;
    }
    ReplayBlock realloc(TraceKind /*kind*/, void* p, uint64_t size, bool /*overflow*/,
                        const ReplayCall& call) {
        if (p == nullptr) {
            return malloc(size);
        }
        if ((call.kind & REPLAY_RELEASES_OLD) != 0 && call.block == NO_BLOCK && size == 0)
            [[unlikely]] {
            pool_free(p);  // as the trace's heap did: realloc(p, 0) freed p
            ++counts->realloc_to_free;
            return {};
        }
        if (size > MAX_TOTAL - HEADER_SIZE) [[unlikely]] {
            ++counts->no_class;
            return {};
        }
        void* q = pool_realloc(p, static_cast<uint32_t>(size));
        // pool_realloc answers a refused move with the old block, which growth in place also
        // returns: past the capacity it can only be the refusal.
        if (q == p && size + HEADER_SIZE > class_capacity(payload_block(p)->size_class))
            [[unlikely]] {
            return {};
        }
        return {q, q};
    }
    void free(void* p) { pool_free(p); }
    ReplayBlock aligned(TraceKind kind, uint64_t size, uint64_t alignment) {
        uint64_t request = replay_pool_request(kind, size, alignment);
        if (request == REPLAY_NO_CLASS) [[unlikely]] {
            ++counts->no_class;
            return {};
        }
        void* base = pool_alloc(static_cast<uint32_t>(request));
        uint64_t a = replay_pool_alignment(kind, alignment);
        if (base == nullptr || a <= HEADER_SIZE) {
            return {base, base};
        }
        ++counts->aligned_inside;
        return {aligned_inside(base, a), base};
    }
    // The first address at or after `base` aligned to `alignment`, a power of two.
    static void* aligned_inside(void* base, uint64_t alignment) {
        uintptr_t at = reinterpret_cast<uintptr_t>(base);
        return static_cast<char*>(base) + ((~at + 1) & (alignment - 1));
    }
    uint64_t usable_bytes(const ReplayBlock& block) const {
        uint64_t offset = static_cast<uint64_t>(static_cast<char*>(block.result) -
                                                static_cast<char*>(block.base));
        return class_capacity(payload_block(block.base)->size_class) - HEADER_SIZE - offset;
    }
    static bool usable_known() { return true; }

    ReplayCounts* counts = nullptr;  // the round's, for the adaptations
};

class ReplayFloorHeap {
  public:
    static constexpr bool HAS_MEMORY = false;  // its pointers lead nowhere

    // The made-up block of the call's id; null when the trace has none.
    static ReplayBlock made_up(const ReplayCall& call) {
        if (call.block == NO_BLOCK) {
            return {};
        }
        void* p = reinterpret_cast<void*>((uintptr_t{call.block} + 1) * 16);
        return {p, p};
    }
    ReplayBlock realloc(TraceKind, void*, uint64_t, bool, const ReplayCall& call) const {
        return made_up(call);
    }
    void free(void*) const {}
    static uint64_t usable_bytes(const ReplayBlock&) { return 0; }
    static bool usable_known() { return false; }

    ReplayCounts* counts = nullptr;
};

// The hooks that do nothing; a hook set derives from it and hides what it does.
struct ReplayHooks {
    // Makes the heap call; a hook may time it.
    template <class HeapCall>
    ReplayBlock call(TraceKind /*kind*/, HeapCall&& heap_call) {
        return heap_call();
    }
    // After each trace call, the skipped ones included.
    template <class Heap>
    void after(const Heap& /*heap*/, const ReplayStep& /*step*/) {}
    // After end_round has freed what was live.
    void round_ended(const ReplayRoundEnd& /*end*/) {}
};

// The timing pass: nothing beside the calls.
struct TimingHooks : ReplayHooks {};

// The timing pass of a replay that writes each block as a program would: the bytes asked for,
// once, as the call hands the block out (a realloc's whole new size), inside the timed round.
// The floor, which has no memory, writes the same bytes to a buffer of its own, reused, so its
// cost stays the replay's own. A round on threads gives each thread a view of its own
// (for_thread), with its own part of the floor's buffer, and adds up what they wrote.
class TouchingHooks : public ReplayHooks {
  public:
    static constexpr unsigned char TOUCH_BYTE = 0x5a;
    static constexpr size_t OWN_BYTES = size_t{1} << 20;  // the floor's buffer, a thread's part

    // What one thread of a round on threads writes with.
    struct OfThread : ReplayHooks {
        unsigned char* own = nullptr;
        uint64_t written = 0;
        template <class Heap>
        void after(const Heap& /*heap*/, const ReplayStep& step) {
            written += touch<Heap>(step, own);
        }
    };

    // Maps the floor's buffer, a part for each of `threads` (for any heap: it is small); a
    // failure if the system refuses it.
    Result<void> open(uint32_t threads = 1) {
        parts_ = threads > 0 ? threads : 1;
        if (!own_.resize_zeroed(OWN_BYTES * parts_)) {
            return fail("no memory for the floor's buffer to write blocks into");
        }
        return {};
    }

    template <class Heap>
    void after(const Heap& /*heap*/, const ReplayStep& step) {
        written_ += touch<Heap>(step, own_.data());
    }

    // Thread t's view, t below the threads open was given.
    OfThread for_thread(uint32_t t) { return OfThread{{}, own_.data() + OWN_BYTES * (t % parts_)}; }
    // Once a thread has ended its calls; from any thread.
    void add_written(const OfThread& thread) {
        threads_written_.fetch_add(thread.written, std::memory_order_relaxed);
    }

    uint64_t written_bytes() const {  // over every round so far
        return written_ + threads_written_.load(std::memory_order_relaxed);
    }

  private:
    // Writes the block `step` handed out, or as many bytes to `own`; the bytes written.
    template <class Heap>
    static uint64_t touch(const ReplayStep& step, unsigned char* own) {
        if (step.stored == NO_BLOCK || step.block.result == nullptr) {
            return 0;
        }
        if constexpr (Heap::HAS_MEMORY) {
            std::memset(step.block.result, TOUCH_BYTE, step.size);
        } else {
            for (uint64_t left = step.size; left > 0;) {
                size_t now = left < OWN_BYTES ? static_cast<size_t>(left) : OWN_BYTES;
                std::memset(own, TOUCH_BYTE, now);
                left -= now;
            }
        }
        return step.size;
    }

    MappedArray<unsigned char> own_;
    uint32_t parts_ = 1;
    uint64_t written_ = 0;                      // on this thread
    std::atomic<uint64_t> threads_written_{0};  // by the threads of rounds on threads
};

// The hooks each thread of a round on threads makes its calls with: nothing for the timing
// pass, its own view for the touching one.
inline TimingHooks hooks_of_thread(TimingHooks& /*hooks*/, uint32_t /*t*/) {
    return {};
}
inline TouchingHooks::OfThread hooks_of_thread(TouchingHooks& hooks, uint32_t t) {
    return hooks.for_thread(t);
}
inline void thread_hooks_done(TimingHooks& /*hooks*/, const TimingHooks& /*thread*/) {}
inline void thread_hooks_done(TouchingHooks& hooks, const TouchingHooks::OfThread& thread) {
    hooks.add_written(thread);
}

// The latency pass: each heap call timed on its own (worker/latency_recorder.h), into a
// histogram per TraceKind. Only the trace's calls are timed; a skipped call has no sample.
class LatencyHooks : public ReplayHooks {
  public:
    // Maps the histograms, empty; a failure if the system refuses the memory.
    Result<void> open(const CycleCounter& counter) {
        return recorder_.open(counter, TRACE_KIND_END);
    }

    template <class HeapCall>
    ReplayBlock call(TraceKind kind, HeapCall&& heap_call) {
        return recorder_.time(kind, heap_call);
    }

    // Ticks per call of `kind`, over every round since open (or clear).
    const Histogram& histogram(TraceKind kind) const { return recorder_.histogram(kind); }
    const CycleCounter& counter() const { return recorder_.counter(); }
    void clear() { recorder_.clear(); }
    // The kinds with calls, named as the trace names them.
    LatencyFigures figures() const { return recorder_.figures(TRACE_KIND_NAMES); }

  private:
    LatencyRecorder recorder_;
};

// The paging pass, for the memory figures (worker/sampler.h): each block handed out has its
// requested pages written once; the sampler's holders are the trace's block ids, and a sample
// comes after every `interval` trace calls, counted over the rounds. After each end_round, the
// resident memory left.
class PagingHooks : public ReplayHooks {
  public:
    // For `rounds` rounds of `trace`, the trace it is then used with (its table is by that
    // trace's block ids): interval = ceil(rounds x calls / wanted_samples), at least 1 (a
    // round more than opened for takes no sample). A failure when wanted_samples or rounds is
    // 0, the sampler cannot be opened, or the memory is refused.
    Result<void> open(const PreparedTrace& trace, uint32_t rounds, uint32_t wanted_samples);

    template <class Heap>
    void after(const Heap& heap, const ReplayStep& step) {
        uint64_t kept = 0;
        if (step.released != NO_BLOCK) {
            kept = sampler_.release(step.released);
        }
        if (step.stored != NO_BLOCK) {
            // A block that took an old one's place keeps the old one's size: the trace goes on
            // with that block as it was.
            uint64_t bytes = step.stored == step.released ? kept : step.size;
            if constexpr (Heap::HAS_MEMORY) {
                pages_ += MemorySampler::touch(step.block.result, bytes);
            }
            sampler_.hold(step.stored, bytes, heap.usable_bytes(step.block));
        }
        sampler_.called();
    }
    void round_ended(const ReplayRoundEnd& end);

    const MemorySampler& sampler() const { return sampler_; }
    uint64_t interval() const { return sampler_.interval(); }
    size_t sample_count() const { return sampler_.sample_count(); }
    const MemorySample& sample(size_t i) const { return sampler_.sample(i); }
    size_t rounds_ended() const { return rounds_ended_; }
    uint64_t rss_after_round(size_t round) const { return rss_after_[round]; }  // 0: unread
    uint64_t pages_touched() const { return pages_; }
    uint64_t requested_bytes() const { return sampler_.requested_bytes(); }  // live now
    uint64_t usable_bytes() const { return sampler_.usable_bytes(); }

  private:
    MemorySampler sampler_;
    MappedArray<uint64_t> rss_after_;  // by round
    size_t rounds_ended_ = 0;
    uint64_t pages_ = 0;
};

// One trace against one heap, round after round.
class TraceReplay {
  public:
    TraceReplay() = default;
    ~TraceReplay();  // frees what a round left live
    TraceReplay(const TraceReplay&) = delete;
    TraceReplay& operator=(const TraceReplay&) = delete;

    // Gets ready to replay `trace`, which must outlive this, against `heap`: replay_check, the
    // id table mapped and touched, the trace's kinds counted, and for C_LIBRARY the heap's
    // functions found (ReplayCLibraryHeap::open). A failure when any of it fails (ENOMEM in
    // errno for the table), and for MEMORY, which has no calls of its own to replay. With
    // `on_threads`, a trace of several threads is replayed on threads where the heap allows
    // (replays_on_threads()).
    Result<void> open(const PreparedTrace& trace, HeapKind heap, bool on_threads = false);
    // Whether the timing pass's rounds run on threads, one per recorded thread.
    bool replays_on_threads() const { return threaded_; }
    // The threads a timing round runs the calls on: the recorded ones, or this one.
    uint32_t replay_threads() const { return threaded_ ? threads_.threads() : 1; }
    // What those rounds' waits cost.
    const ReplayWaitTotals& wait_totals() const { return threads_.totals(); }
    // Nonzero (pthread_create's answer) when the last round on threads could not start one
    // of them: the calls of those it could not start were not made, and its figures are no
    // replay of the trace.
    int thread_start_error() const { return threaded_ ? threads_.start_error() : 0; }

    // Replays every call once, front to back, with `hooks`; `counts` gets the round's counts.
    // False, doing nothing, unless open succeeded and every earlier round was ended.
    template <class Hooks>
    bool round(Hooks& hooks, ReplayCounts& counts);

    // Untimed: takes what is live (ReplayRoundEnd), frees it in ascending id order, tells
    // `hooks` (round_ended). Nothing to do, and an empty result, when no round is open.
    template <class Hooks>
    ReplayRoundEnd end_round(Hooks& hooks) {
        if (!round_open_) {
            return {};
        }
        ReplayRoundEnd end = free_all();
        hooks.round_ended(end);
        return end;
    }

    const ReplayCounts& total() const { return total_; }  // over the rounds so far
    uint64_t rounds() const { return rounds_; }
    HeapKind heap() const { return heap_; }
    // What the replay holds for `id` now (table[id]); null past the table.
    const void* held(uint32_t id) const { return id < table_.size() ? table_[id] : nullptr; }
    // The id table's bytes, which the process's resident memory includes.
    size_t table_bytes() const { return table_.size() * sizeof(void*); }

  private:
    ReplayRoundEnd free_all();
    void finish_round(ReplayCounts& counts);
    template <class Heap, class Hooks>
    void threaded_round(const Heap& heap, Hooks& hooks, ReplayCounts& counts);

    const PreparedTrace* trace_ = nullptr;
    HeapKind heap_ = HeapKind::FLOOR;
    MappedArray<void*> table_;
    KindCounts kinds_{};  // the trace's calls per kind
    ReplayCounts total_{};
    uint64_t rounds_ = 0;
    bool ready_ = false;
    bool round_open_ = false;
    ReplayCLibraryHeap c_library_;
    ReplayPoolHeap pool_;
    ReplayFloorHeap floor_;
    bool threaded_ = false;
    ReplayThreads threads_;
    MappedArray<uint32_t> exact_index_;        // by call: its entry of trace.exact, if EXACT
    MappedArray<ReplayCounts> thread_counts_;  // by replay thread, this round's
};

// ---------------------------------------------------------------------------------------
// The round loop. It keeps to the work stated above: per call a 16-byte load, the table
// entries, the heap call and a branch on its result; every count it takes is on a branch that
// a normal call does not take.

// One trace call, the `i`th, of `size` bytes and `alignment` (its exact ones, for a call
// marked REPLAY_EXACT), on `heap`, its blocks kept in `table` by id.
template <class Heap, class Hooks>
inline void replay_call(size_t i, const ReplayCall& c, uint64_t size, uint64_t alignment,
                        void** table, Heap& heap, Hooks& hooks, ReplayCounts& counts) {
    const TraceKind kind = replay_kind(c);
    const bool overflow = (c.kind & REPLAY_OVERFLOW) != 0;
    // What the call did, for the hooks: the ids it ended and kept, its block.
    uint32_t released = NO_BLOCK;
    uint32_t stored = NO_BLOCK;
    ReplayBlock block;
    // Free and malloc first, the commonest calls, each tried with one compare.
    if (kind == TRACE_FREE) {
        void* p = nullptr;
        if (c.old_block != NO_BLOCK) {
            p = table[c.old_block];
            if (p == nullptr) [[unlikely]] {
                ++counts.skipped[TRACE_FREE];
                hooks.after(heap, ReplayStep{i, kind, released, stored, block, size, true});
                return;
            }
            table[c.old_block] = nullptr;
            released = c.old_block;
        }
        hooks.call(kind, [&] {
            heap.free(p);
            return ReplayBlock{};
        });
        hooks.after(heap, ReplayStep{i, kind, released, stored, block, size, false});
        return;
    }
    if (kind == TRACE_MALLOC) {
        if constexpr (Heap::HAS_MEMORY) {
            block = hooks.call(kind, [&] { return heap.malloc(size); });
        } else {
            block = hooks.call(kind, [&] { return Heap::made_up(c); });
        }
    } else if (kind == TRACE_REALLOC || kind == TRACE_REALLOCARRAY) {
        void* p = nullptr;
        if (c.old_block != NO_BLOCK) {
            p = table[c.old_block];
            if (p == nullptr) [[unlikely]] {
                ++counts.skipped[kind];
                hooks.after(heap, ReplayStep{i, kind, released, stored, block, size, true});
                return;
            }
        }
        block = hooks.call(kind, [&] { return heap.realloc(kind, p, size, overflow, c); });
        if (p != nullptr) {  // else realloc(NULL, n): a malloc
            if (block.base == nullptr) [[unlikely]] {
                if (size == 0 && !overflow) {
                    // realloc(p, 0) answered null: the heap freed p.
                    table[c.old_block] = nullptr;
                    released = c.old_block;
                    if (c.block != NO_BLOCK) {
                        ++counts.realloc_zero_null;
                        table[c.block] = nullptr;
                    }
                    hooks.after(heap, ReplayStep{i, kind, released, stored, block, size, false});
                    return;
                }
                // Failed: p stays live here.
            } else {
                table[c.old_block] = nullptr;  // p ended, moved or resized under a new id
                released = c.old_block;
                if (c.block == NO_BLOCK && (c.kind & REPLAY_RELEASES_OLD) == 0) [[unlikely]] {
                    // Failed in the trace, which goes on with p: the new block takes its
                    // place.
                    ++counts.succeeded_where_trace_failed;
                    table[c.old_block] = block.base;
                    stored = c.old_block;
                    hooks.after(heap, ReplayStep{i, kind, released, stored, block, size, false});
                    return;
                }
            }
        }
    } else if (kind == TRACE_CALLOC) {
        if constexpr (Heap::HAS_MEMORY) {
            block = hooks.call(kind, [&] { return heap.calloc(size, overflow); });
        } else {
            block = hooks.call(kind, [&] { return Heap::made_up(c); });
        }
    } else {  // the aligned kinds: replay_check let no other through
        if constexpr (Heap::HAS_MEMORY) {
            block = hooks.call(kind, [&] { return heap.aligned(kind, size, alignment); });
        } else {
            block = hooks.call(kind, [&] { return Heap::made_up(c); });
        }
    }
    // A call that hands out a block.
    if (c.block != NO_BLOCK) [[likely]] {
        table[c.block] = block.base;
        if (block.base != nullptr) [[likely]] {
            stored = c.block;
        } else {
            ++counts.refused;
        }
    } else if (block.base != nullptr) [[unlikely]] {
        ++counts.succeeded_where_trace_failed;
        heap.free(block.base);
        block = {};
    } else {
        ++counts.failed_as_recorded;
    }
    hooks.after(heap, ReplayStep{i, kind, released, stored, block, size, false});
}

template <class Heap, class Hooks>
void replay_calls(const PreparedTrace& trace, void** table, Heap& heap, Hooks& hooks,
                  ReplayCounts& counts) {
    const ReplayCall* calls = trace.calls.data();
    const size_t count = trace.calls.size();
    const ReplayExact* exact = trace.exact.data();
    for (size_t i = 0; i < count; ++i) {
        const ReplayCall& c = calls[i];
        uint64_t size = c.size;
        uint64_t alignment = uint64_t{1} << c.align_log2;
        if ((c.kind & REPLAY_EXACT) != 0) [[unlikely]] {  // ReplaySizes' rule, inline
            size = exact->size;
            alignment = exact->alignment;
            ++exact;
        }
        replay_call(i, c, size, alignment, table, heap, hooks, counts);
    }
}

// A round on threads: each recorded thread's calls on a thread of its own, each with a copy
// of `prototype` counting into that thread's counts and its own view of `hooks`, summed into
// `counts` and `hooks` at the end.
template <class Heap, class Hooks>
void TraceReplay::threaded_round(const Heap& prototype, Hooks& hooks, ReplayCounts& counts) {
    void** table = table_.data();
    const PreparedTrace& trace = *trace_;
    auto body = [&](uint32_t t) {
        ReplayCounts& mine = thread_counts_[t];
        mine = ReplayCounts{};
        Heap heap = prototype;
        heap.counts = &mine;
        auto thread_hooks = hooks_of_thread(hooks, t);
        const uint32_t* calls = threads_.calls_of(t);
        const uint32_t n = threads_.call_count(t);
        for (uint32_t p = 0; p < n; ++p) {
            threads_.wait_before(t, p);
            const uint32_t i = calls[p];
            const ReplayCall& c = trace.calls[i];
            uint64_t size = c.size;
            uint64_t alignment = uint64_t{1} << c.align_log2;
            if ((c.kind & REPLAY_EXACT) != 0) [[unlikely]] {
                const ReplayExact& e = trace.exact[exact_index_[i]];
                size = e.size;
                alignment = e.alignment;
            }
            replay_call(i, c, size, alignment, table, heap, thread_hooks, mine);
            threads_.made(t);
        }
        thread_hooks_done(hooks, thread_hooks);
    };
    threads_.run(body);
    for (uint32_t t = 0; t < threads_.threads(); ++t) {
        replay_counts_add(counts, thread_counts_[t]);
    }
}

template <class Hooks>
bool TraceReplay::round(Hooks& hooks, ReplayCounts& counts) {
    if (!ready_ || round_open_) {
        return false;
    }
    counts = ReplayCounts{};
    round_open_ = true;
    if constexpr (std::is_same_v<Hooks, TimingHooks> || std::is_same_v<Hooks, TouchingHooks>) {
        if (threaded_) {
            if (heap_ == HeapKind::C_LIBRARY) {
                threaded_round(c_library_, hooks, counts);
            } else {
                threaded_round(floor_, hooks, counts);
            }
            finish_round(counts);
            return true;
        }
    }
    switch (heap_) {
        case HeapKind::C_LIBRARY:
            c_library_.counts = &counts;
            replay_calls(*trace_, table_.data(), c_library_, hooks, counts);
            break;
        case HeapKind::POOL:
            pool_.counts = &counts;
            replay_calls(*trace_, table_.data(), pool_, hooks, counts);
            break;
        case HeapKind::FLOOR:
        case HeapKind::MEMORY:  // refused by open
            floor_.counts = &counts;
            replay_calls(*trace_, table_.data(), floor_, hooks, counts);
            break;
    }
    finish_round(counts);
    return true;
}
