// Waiting for one key press on the console.
#pragma once

// Waits for one key on the controlling terminal, not standard input, so redirected input
// does not end the wait, and discards it. Line input, echo and input processing are off
// during the wait, and the terminal's settings are restored exactly afterwards, also when
// a termination signal arrives. A key that sends several bytes (an arrow or function key,
// a non-ASCII character) ends the wait and is read whole, so none of its bytes is left for
// the next program. Returns at once when there is no terminal or reading it fails.
// On Windows the terminal is the console (CONIN$), whose mode is restored also on Ctrl+Break
// or when the console closes, and the key a press that bench/input_record.h accepts.
void wait_for_key();
