#include "bench/input_record.h"

// The keys that end the wait without yielding a character. Escape yields one on Windows,
// but wine's console delivers it without.
static bool is_key_without_character(WORD virtual_key) {
    return (virtual_key >= VK_PRIOR && virtual_key <= VK_DOWN) ||  // Page Up to the arrows
           virtual_key == VK_INSERT || virtual_key == VK_DELETE || virtual_key == VK_CLEAR ||
           virtual_key == VK_ESCAPE || (virtual_key >= VK_F1 && virtual_key <= VK_F24);
}

bool input_record_ends_wait(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT) {
        return false;
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    return key.bKeyDown &&
           (key.uChar.UnicodeChar != 0 || is_key_without_character(key.wVirtualKeyCode));
}
