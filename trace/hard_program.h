// What the test program hard_program does that a recorder must survive, shared by the program
// and its tests (trace/recorder_test.cpp): the sizes it marks its calls with and the codes
// it ends with.
#pragma once

#include <cstdint>

// A malloc of this size and its free: a marker the tests find in a trace.
inline constexpr uint64_t HARD_MARK = 777777;
// What the library linked into the program allocates when it is loaded and frees when it is
// unloaded, at the process's exit.
inline constexpr uint64_t AT_EXIT_SIZE = 5555;
// What a child by vfork allocates before its exec, each.
inline constexpr uint64_t VFORK_CHILD_SIZE = 3333;
inline constexpr int VFORK_CHILD_CALLS = 3000;
// What the handler that allocates asks for (the main loop asks for 16 to 1015 bytes).
inline constexpr uint64_t HANDLER_SIZE = 4747;
// The code the handler gives to _exit, and to exit.
inline constexpr int HANDLER_EXIT_CODE = 7;
inline constexpr int HANDLER_EXIT_STATUS = 1;
// The status the program ends with when the signal never landed inside the recorder.
inline constexpr int NEVER_LANDED = 99;
// The file size limit the program sets on itself.
inline constexpr uint64_t HARD_FILE_SIZE_LIMIT = 1 << 20;
