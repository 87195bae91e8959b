/*
 * Turns arbitrary bytes into valid UTF-8 without control characters other than tab. The text is
 * consumed from the front: each step decodes one character, then copies it or writes an escape in
 * its place, so the loop always moves forward.
 */
#include "trace/printable.h"

#include <cstdint>
#include <cstdio>

namespace {

std::string escaped_byte(unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

// The length of the valid UTF-8 character at the start of `text` (no overlong form, no
// surrogate, nothing past U+10FFFF), its code point in `code`; 0 if there is none.
size_t utf8_character(std::string_view text, uint32_t& code) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // Bytes 0x80 to 0xc1 cannot start a character: they are continuation bytes, or leads that only
    // overlong forms would use.
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xc2 && lead <= 0xdf ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || length > text.size()) {
        return 0;
    }
    // The mask keeps the lead's payload bits: for e2 82 ac it is 0x0f, leaving 2, and the loop
    // builds 0x20ac.
    code = static_cast<uint32_t>(length == 1 ? lead : lead & (0x7f >> length));
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3f);
    }
    static constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        uint32_t code = 0;
        size_t length = utf8_character(text, code);
        if (length == 0) {
            out += escaped_byte(static_cast<unsigned char>(text[0]));
            // Only one byte is dropped, so the next gets its own chance: e2 28 a1 keeps its "(".
            text.remove_prefix(1);
            continue;
        }
        bool control =
            (code < 0x20 && code != '\t') || code == 0x7f || (code >= 0x80 && code < 0xa0);
        if (control && code < 0x80) {
            out += escaped_byte(static_cast<unsigned char>(code));
        } else if (control) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
            out += escape;
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
    }
    return out;
}
