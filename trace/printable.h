// Text that came from outside the program (a worker's words, a library's output, a path) made
// safe to show on a terminal and to put into the JSON.
#pragma once

#include <string>
#include <string_view>

// `text` with every byte that is not part of a valid UTF-8 character written as "\xNN", and
// every control character (C0 but tab, DEL, C1) written as "\xNN" or "\u0085" and the like,
// so that no escape sequence reaches a terminal and the JSON writer never meets invalid UTF-8.
// Backslashes are kept as they are. Valid text without control characters comes back as is.
std::string printable_text(std::string_view text);
