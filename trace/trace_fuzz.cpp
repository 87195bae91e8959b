// Fuzz target: the input is a trace file. The reader and the replay preparation must refuse
// or accept it without a crash, a read out of bounds or an allocation sized by a bad count;
// an accepted trace is shown. Built with libFuzzer (clang -fsanitize=fuzzer), or linked with
// alloc/fuzz_replay.cpp to run the saved inputs as a regression test in every build.
#include <cstddef>
#include <cstdint>
#include <string>

#include "trace/replay.h"
#include "trace/show.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PreparedTrace trace;
    std::string error;
    if (trace_prepare_bytes(data, size, trace, error)) {
        std::string text = trace_show_text(trace);
        if (text.empty()) {
            __builtin_trap();
        }
    } else if (error.rfind("offset ", 0) != 0 && error.rfind(TRACE_NO_MEMORY, 0) != 0) {
        __builtin_trap();  // every refusal names where, but one for want of memory
    }
    return 0;
}
