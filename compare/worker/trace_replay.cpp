#include "compare/worker/trace_replay.h"

#include "compare/worker/alignment.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

uint64_t ReplayCounts::all_calls() const {
    uint64_t all = 0;
    for (uint64_t n : calls) {
        all += n;
    }
    return all;
}

void replay_counts_add(ReplayCounts& into, const ReplayCounts& from) {
    for (int k = 0; k < TRACE_KIND_END; ++k) {
        into.calls[k] += from.calls[k];
        into.skipped[k] += from.skipped[k];
    }
    into.refused += from.refused;
    into.failed_as_recorded += from.failed_as_recorded;
    into.succeeded_where_trace_failed += from.succeeded_where_trace_failed;
    into.realloc_zero_null += from.realloc_zero_null;
    into.no_class += from.no_class;
    into.calloc_zeroed += from.calloc_zeroed;
    into.aligned_inside += from.aligned_inside;
    into.realloc_to_free += from.realloc_to_free;
    into.substituted += from.substituted;
}

namespace {

// The object that defines `name` where this process looks it up (the preloaded library first).
struct Origin {
    const void* base = nullptr;  // null: not defined
    const char* file = "";
};

Origin origin_of(const char* name) {
    Dl_info info{};
    void* address = dlsym(RTLD_DEFAULT, name);
    if (address == nullptr || dladdr(address, &info) == 0) {
        return {};
    }
    return {info.dli_fbase, info.dli_fname != nullptr ? info.dli_fname : ""};
}

}  // namespace

Result<void> ReplayCLibraryHeap::open(const KindCounts& used) {
    // A block goes back to the heap behind free. glibc's own functions serve from glibc's
    // heap, so where free is another heap's, each function the trace calls must be defined
    // outside the C library (by the heap, or a shim in front of it).
    Origin heap = origin_of("free");
    Origin libc = origin_of("gnu_get_libc_version");
    bool heap_is_libc = heap.base == libc.base;
    auto reaches_heap = [&](const char* name) {
        Origin o = origin_of(name);
        return o.base != nullptr && (heap_is_libc || o.base != libc.base);
    };
    // The functions each kind calls; valloc and pvalloc have a way round.
    static constexpr const char* NEEDED[TRACE_KIND_END] = {
        nullptr,          "malloc",        "calloc",   "realloc", "realloc", "free",
        "posix_memalign", "aligned_alloc", "memalign", nullptr,   nullptr};
    for (int k = TRACE_MALLOC; k < TRACE_KIND_END; ++k) {
        if (used.calls[k] == 0 || NEEDED[k] == nullptr || reaches_heap(NEEDED[k])) {
            continue;
        }
        return fail(std::string("the trace calls ") + TRACE_KIND_NAMES[k] +
                    ", and the heap behind free (" + heap.file + ") defines no " + NEEDED[k] +
                    ": the C library's own would serve it from its own heap");
    }
    if (!reaches_heap("malloc") || !reaches_heap("free")) {
        return fail(std::string("the heap behind free (") + heap.file + ") defines no malloc");
    }
    // glibc's reallocarray calls realloc by its name, so it reaches the heap's own.
    if (used.calls[TRACE_REALLOCARRAY] != 0 && origin_of("reallocarray").base == nullptr) {
        return fail("the trace calls reallocarray, which nothing in this process defines");
    }
    valloc_by_memalign_ = used.calls[TRACE_VALLOC] != 0 && !reaches_heap("valloc");
    pvalloc_by_memalign_ = used.calls[TRACE_PVALLOC] != 0 && !reaches_heap("pvalloc");
    if ((valloc_by_memalign_ || pvalloc_by_memalign_) && !reaches_heap("memalign")) {
        return fail(std::string("the trace calls ") + (valloc_by_memalign_ ? "valloc" : "pvalloc") +
                    ", and the heap behind free (" + heap.file +
                    ") defines neither it nor memalign");
    }
    usable_known_ = reaches_heap("malloc_usable_size");
    return {};
}

Result<void> PagingHooks::open(const PreparedTrace& trace, uint32_t rounds,
                               uint32_t wanted_samples) {
    if (rounds == 0 || wanted_samples == 0) {
        return fail("the paging pass needs at least one round and one sample");
    }
    rounds_ended_ = 0;
    pages_ = 0;
    if (Result<void> opened =
            sampler_.open(uint64_t{rounds} * trace.calls.size(), trace.block_ids, wanted_samples);
        !opened) {
        return opened;
    }
    if (!rss_after_.resize_zeroed(rounds)) {
        return fail(std::string("no memory for the paging pass's tables: ") + std::strerror(errno));
    }
    return {};
}

void PagingHooks::round_ended(const ReplayRoundEnd& /*end*/) {
    if (rounds_ended_ < rss_after_.size()) {
        rss_after_[rounds_ended_] = sampler_.rss_now();
    }
    ++rounds_ended_;
    sampler_.release_all();  // end_round freed every block without a step for each
}

TraceReplay::~TraceReplay() {
    free_all();
}

Result<void> TraceReplay::open(const PreparedTrace& trace, HeapKind heap, bool on_threads) {
    free_all();
    ready_ = false;
    threaded_ = false;
    total_ = ReplayCounts{};
    rounds_ = 0;
    if (heap == HeapKind::MEMORY) {
        return fail("memory replays no trace: it has no calls of its own");
    }
    if (Result<void> checked = replay_check(trace); !checked) {
        return checked;
    }
    if (!table_.resize_zeroed(trace.block_ids)) {
        return fail(std::string("no memory for the replay's id table: ") + std::strerror(errno));
    }
    std::fill(table_.begin(), table_.end(), nullptr);
    kinds_ = trace_kind_counts(trace);
    if (heap == HeapKind::C_LIBRARY) {
        if (Result<void> found = c_library_.open(kinds_); !found) {
            return found;
        }
    }
    // On threads: the heaps that take calls from any thread, for a trace of several.
    if (on_threads && trace.threads.size() > 1 &&
        (heap == HeapKind::C_LIBRARY || heap == HeapKind::FLOOR)) {
        if (Result<void> planned = threads_.open(trace); !planned) {
            return planned;
        }
        if (!exact_index_.resize_zeroed(trace.calls.size()) ||
            !thread_counts_.resize_zeroed(threads_.threads())) {
            return fail(std::string("no memory for the replay's threads: ") + std::strerror(errno));
        }
        uint32_t next = 0;
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            exact_index_[i] = (trace.calls[i].kind & REPLAY_EXACT) != 0 ? next++ : 0;
        }
        threaded_ = true;
    }
    trace_ = &trace;
    heap_ = heap;
    ready_ = true;
    return {};
}

void TraceReplay::finish_round(ReplayCounts& counts) {
    for (int k = TRACE_MALLOC; k < TRACE_KIND_END; ++k) {
        counts.calls[k] = kinds_.calls[k] - counts.skipped[k];
    }
    replay_counts_add(total_, counts);
    ++rounds_;
}

ReplayRoundEnd TraceReplay::free_all() {
    ReplayRoundEnd end;
    if (!round_open_) {
        return end;
    }
    end.usable_known = heap_ == HeapKind::C_LIBRARY ? c_library_.usable_known()
                       : heap_ == HeapKind::POOL    ? ReplayPoolHeap::usable_known()
                                                    : ReplayFloorHeap::usable_known();
    // Each id was handed out by one call, which says what it asked. (A block that took an old
    // one's place keeps the old one's call: its usable bytes count from where that call's
    // alignment would put its address.)
    ReplaySizes size_of(*trace_);
    for (const ReplayCall& c : trace_->calls) {
        ReplayExact asked = size_of(c);
        if (c.block == NO_BLOCK || table_[c.block] == nullptr) {
            continue;
        }
        ++end.blocks;
        end.requested_bytes += asked.size;
        ReplayBlock block{table_[c.block], table_[c.block]};
        switch (heap_) {
            case HeapKind::C_LIBRARY: {
                uint64_t usable = c_library_.usable_bytes(block);
                end.usable_bytes += usable;
                // A block that took an old one's place answers a smaller request, perhaps:
                // what it can hold bounds what it owes.
                uint64_t size = end.usable_known ? std::min(asked.size, usable) : asked.size;
                uint64_t alignment = replay_aligned_kind(replay_kind(c)) ? asked.alignment : 0;
                if (!aligned_as_owed(block.base, size, alignment) && end.misaligned++ == 0) {
                    end.misaligned_block = block.base;
                    end.misaligned_size = asked.size;
                    end.misaligned_asked = alignment;
                }
                break;
            }
            case HeapKind::POOL: {
                uint64_t a = replay_pool_alignment(replay_kind(c), asked.alignment);
                if (a > HEADER_SIZE && a != REPLAY_NO_CLASS) {
                    block.result = ReplayPoolHeap::aligned_inside(block.base, a);
                }
                end.usable_bytes += pool_.usable_bytes(block);
                break;
            }
            case HeapKind::FLOOR:
            case HeapKind::MEMORY:
                break;
        }
    }
    // Ascending ids: the pool's lists then hand out the last-freed, highest id first.
    for (void*& p : table_) {
        if (p == nullptr) {
            continue;
        }
        switch (heap_) {
            case HeapKind::C_LIBRARY:
                c_library_.free(p);
                break;
            case HeapKind::POOL:
                pool_.free(p);
                break;
            case HeapKind::FLOOR:
            case HeapKind::MEMORY:
                break;
        }
        p = nullptr;
    }
    round_open_ = false;
    return end;
}
