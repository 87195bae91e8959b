// Linked into hard_program: allocates when it is loaded and frees when it is unloaded, at the
// process's exit, after the recording library's own end of the process.
#include <stdlib.h>

#include "trace/hard_program.h"

namespace {
void* held;
}

__attribute__((constructor)) static void at_load() {
    held = malloc(AT_EXIT_SIZE);
}

__attribute__((destructor)) static void at_unload() {
    free(held);
}

// Whether the block was allocated; hard_program asks, so that it links the library.
extern "C" __attribute__((visibility("default"))) int hard_program_at_exit_holds() {
    return held != nullptr;
}
