// Waiting for one key press on the console.
#pragma once

// Input that follows the previous input within this gap belongs to the same key press or
// paste, and is discarded with it: a terminal sends a key's bytes together, a console its
// records, and both a paste in quick chunks.
inline constexpr int KEY_WAIT_QUIET_GAP_MS = 100;
// The longest time spent discarding what follows the key: a held key repeats for ever, and a
// mouse moving over a console sends records for as long as it moves.
inline constexpr int KEY_WAIT_DISCARD_LIMIT_MS = 1000;

// Waits for one key on the controlling terminal, not standard input, so redirected input
// does not end the wait, and discards it. Returns at once when there is no terminal, when
// reading it fails, or when `prompt` cannot be shown on it.
//
// - The prompt: when standard output is not that terminal (redirected to a file or a
//   pipe), `prompt` is written to the terminal before the wait, so the user sees what is
//   awaited. When standard output is the terminal, the caller's own prompt is on it and
//   nothing is added.
// - Input: what was typed before the wait begins is discarded, so only a key pressed
//   after the prompt ends the wait. After that key, everything that follows it closely
//   (the rest of a multi-byte key, of a paste, of an escape sequence) is read and
//   discarded too: nothing typed before or during the wait reaches the next program that
//   reads the terminal.
// - One wait at a time: two programs waiting on one terminal (`zalo_bench | zalo_bench`)
//   take it in turn, each for its whole wait: the second saves the terminal's settings and
//   shows its prompt only once the first has put them back. A wait stopped by job control
//   lets go of the terminal while it is stopped.
// - Settings: line input, echo and input processing are off during the wait, and the
//   terminal's settings are restored exactly afterwards. A signal whose default action
//   ends the process restores them before the process dies of that same signal; a stop
//   (job control) restores them before the process stops and applies the wait's settings
//   again when it continues, and the wait goes on. Signals that are ignored, or that have
//   a handler of their own, when the wait begins are left as they are.
//
// On Windows the terminal is the console (CONIN$, and CONOUT$ for the prompt), whose mode
// is restored also on Ctrl+Break or when the console closes, and the key is a press that
// bench/input_record.h accepts.
void wait_for_key(const char* prompt);
