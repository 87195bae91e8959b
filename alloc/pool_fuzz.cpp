// Fuzz target: the input, seven bytes per operation, drives the reference model.
//   byte 0: the operation; bytes 1-2: which block (little-endian); bytes 3-6: size bits
// Built with libFuzzer (clang -fsanitize=fuzzer), or linked with fuzz_replay.cpp to run
// saved inputs as a regression test in every build.
#include <cstddef>
#include <cstdint>

#include "alloc/pool_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PoolModel model(nullptr);  // the allocator's state carries over between inputs
    constexpr size_t OP_BYTES = 7;
    for (size_t at = 0; at + OP_BYTES <= size; at += OP_BYTES) {
        const uint8_t* op = data + at;
        auto kind = static_cast<ModelOp>(op[0] % static_cast<uint8_t>(ModelOp::COUNT));
        uint32_t pick = op[1] | uint32_t{op[2]} << 8;
        uint32_t bits =
            op[3] | uint32_t{op[4]} << 8 | uint32_t{op[5]} << 16 | uint32_t{op[6]} << 24;
        model.step(kind, pick, model_size(bits), false);
    }
    model.release_all();
    model.check_all();
    return 0;
}
