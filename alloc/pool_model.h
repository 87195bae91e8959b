// A reference model of the allocator, for the model test and the fuzzer. Each operation
// runs on the real allocator and on the model, and every result and visible effect is
// checked against the model's prediction: which block a get returns (the front of its
// class's list, or fresh memory that overlaps no block known before), header fields, the
// smallest class that holds the total, 16-byte alignment, contents kept by every resize
// (each block carries a pattern of its own), the front of the list after every release,
// the use sums, and, now and then, the whole lists and the validity walk.
//
// A failed check prints the file, the line, the step and what differed, and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "alloc/pool.h"

enum class ModelOp : uint8_t {
    ALLOC,         // pool_alloc
    FREE,          // pool_free of a live payload
    DOUBLE_FREE,   // pool_free of a payload already released
    REALLOC,       // pool_realloc of a live payload
    REALLOC_NULL,  // pool_realloc(nullptr, size)
    RESIZE,        // block_resize of a live block
    GROW,          // block_grow of a live block
    CHAIN,         // block_get_linked a few times, then block_put_chain
    ACCOUNT,       // pool_account over every live payload
    CHECK,         // compare every list and run the validity walk
    COUNT
};

// A request size from 32 random bits: mostly small, some up to 64 KiB and beyond, some on
// class boundaries, and a few that no class can hold.
uint32_t model_size(uint32_t bits);

// Makes the C library in front of the allocator refuse fresh blocks (true) or serve them
// again (false): the failing heap, in the builds that have one.
using FreshRefusal = void (*)(bool refuse);

class PoolModel {
  public:
    // Takes the allocator's lists as they are. `refusal`: how to refuse fresh memory during
    // an operation; null if it cannot be refused.
    explicit PoolModel(FreshRefusal refusal);

    // Runs one operation. `pick` chooses among the live or released blocks, `size` is the
    // request, `refuse_fresh` refuses fresh memory during it (ignored without a refusal).
    void step(ModelOp op, uint32_t pick, uint32_t size, bool refuse_fresh);

    // Releases every live payload.
    void release_all();

    // Compares every list with the model's and runs the validity walk.
    void check_all();

    uint64_t steps() const { return steps_; }
    size_t live_count() const { return live_.size(); }

  private:
    struct Live {
        BlockHeader* block;
        uint32_t total;     // the recorded total the model expects
        uint32_t writable;  // bytes the caller may use and has filled with its pattern
        uint32_t tag;       // seed of this block's pattern
    };
    // What a get must return, predicted before the real call.
    struct GetPrediction {
        enum { REFUSED, LISTED, FRESH } kind;
        int32_t size_class;
        BlockHeader* listed;  // for LISTED
    };

    GetPrediction predict_get(uint32_t total, bool refuse) const;
    // Checks a get's result against its prediction and takes the block off the model's list
    // or into the known blocks. A fresh block must read as zeros unless the operation
    // `copied_into` it; `check_head`: the class's list is as the model has it.
    void accept_get(const GetPrediction& p, BlockHeader* got, uint32_t total,
                    bool copied_into = false, bool check_head = true);
    void expect_head(int32_t size_class) const;
    void accept_put(BlockHeader* block, int32_t size_class);

    void alloc(uint32_t size, bool refuse, bool through_realloc);
    void free_live(uint32_t pick);
    void double_free(uint32_t pick);
    void resize(uint32_t pick, uint32_t size, bool refuse, bool block_layer);
    void grow(uint32_t pick, uint32_t size, bool refuse);
    void chain(uint32_t pick, uint32_t size, bool refuse);
    void account() const;

    void fill(const Live& h, uint32_t from, uint32_t to) const;
    void expect_pattern(const Live& h, uint32_t length) const;
    void arm_refusal(bool refuse) const;

    FreshRefusal refusal_;
    uint64_t steps_ = 0;
    uint32_t next_tag_ = 1;
    std::vector<Live> live_;
    std::vector<BlockHeader*> lists_[CLASS_COUNT];  // back() is the front of the real list
    std::map<uintptr_t, uint32_t> known_;           // every block seen: address -> capacity
};
